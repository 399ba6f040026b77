#pragma once
// Answers to requests nobody sent, on a peer's SAM answer topics: the load a
// validator meets when another user shares the peer's SAM.

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"

#include "Vastrel/MQTT/Client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace varnel_test {

// Answers to requests nobody sent (ids out of the range of real ones) on a
// peer's SAM answer topics, about perSecond a second, until stopped; with
// size, answers of that many bytes.
class StrayFlood
{
public:
    StrayFlood(const MosquittoBroker& broker, const std::string& prefix, int perSecond = 200, size_t size = 0)
        : m_client("", "Flood")
    {
        m_connected = varnel_test::startClient(m_client, broker.url(), "flood-" + std::to_string(::getpid()));
        std::string payload = R"({"completed":true,"data":"00"})";
        if (size > payload.size())
            payload = R"({"completed":true,"data":")" + std::string(size - payload.size() + 2, '0') + "\"}";
        const int batch = std::max(1, perSecond / 100);
        m_thread = std::thread([this, prefix, payload, batch] {
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; m_flooding; ++n) {
                MQTT::Message m;
                m.topic = prefix + "/sam/command/response/" + std::to_string(1000000 + n);
                m.payload = payload;
                m_client.publish(m, false);
                if (n % batch == batch - 1) {
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
            }
        });
    }
    ~StrayFlood() { stop(); }

    bool connected() const { return m_connected; }
    void stop()
    {
        m_flooding = false;
        if (m_thread.joinable())
            m_thread.join();
        m_client.stop();
    }

private:
    MQTT::Client m_client;
    bool m_connected = false;
    std::atomic<bool> m_flooding{true};
    std::thread m_thread;
};

} // namespace varnel_test
