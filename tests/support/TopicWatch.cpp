/*
 * Hands out a subscriber's messages one at a time. next() polls the subscriber's full received
 * list every 20 ms until the deadline. It returns the first message it has not yet handed out that
 * matches the topic and check, and records that message's index in m_taken. This relies on
 * received() keeping earlier messages at the same indexes.
 */
#include "support/TopicWatch.h"

#include <chrono>
#include <thread>

namespace varnel_test {

MosquittoBroker::Received TopicWatch::next(const std::string& topic, int timeoutMs,
                                           const std::function<bool(const nlohmann::json&)>& check)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The do-while always makes at least one pass, so a zero timeout still checks once.
    do {
        auto all = m_sub->received();
        for (size_t i = 0; i < all.size(); ++i) {
            if (m_taken.count(i) || all[i].topic != topic)
                continue;
            if (check) {
                nlohmann::json j = nlohmann::json::parse(all[i].payload, nullptr, false);
                if (!check(j))
                    continue;
            }
            m_taken.insert(i);
            return all[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

} // namespace varnel_test
