#pragma once
// The messages one mosquitto_sub saw, handed out one at a time by topic.

#include "support/MosquittoBroker.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace varnel_test {

class TopicWatch
{
public:
    explicit TopicWatch(std::unique_ptr<MosquittoBroker::Subscriber> sub) : m_sub(std::move(sub)) {}

    // The first message not yet handed out on the topic whose payload (as
    // JSON; discarded when it is none) passes the check. Empty topic on
    // time-out.
    MosquittoBroker::Received next(const std::string& topic, int timeoutMs,
                                   const std::function<bool(const nlohmann::json&)>& check = nullptr);

private:
    std::unique_ptr<MosquittoBroker::Subscriber> m_sub;
    std::set<size_t> m_taken;
};

} // namespace varnel_test
