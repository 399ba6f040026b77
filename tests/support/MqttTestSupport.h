#pragma once

// Helpers shared by the MQTT tests: a listener that records what an
// MQTTClient reports, and a capture of the log lines copied to stderr.

#include "Vastrel/MQTTClientListener.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace varnel_test {

class RecordingListener : public MQTTClientListener
{
public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos;
        bool retained;
    };

    void onConnected() override { add("connected"); }
    void onDisconnected() override { add("disconnected"); }
    void onSubscribed(const std::string& topic) override { add("subscribed " + topic); }
    void onUnsubscribed(const std::string& topic) override { add("unsubscribed " + topic); }
    void onMessageSent(int id) override { add("sent " + std::to_string(id)); }
    void onMessageDelivered(int id) override { add("delivered " + std::to_string(id)); }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override { add("connect failed: " + reason); }
    void onSubscribeFailed(const std::string& topic) override { add("subscribe failed " + topic); }
    void onUnsubscribeFailed(const std::string& topic) override
    {
        add("unsubscribe failed " + topic);
    }
    void onMessageSendFailed(int id) override { add("send failed " + std::to_string(id)); }

    // Waits until an event that starts with `prefix` was recorded; returns
    // it, or "" after timeoutMs.
    std::string waitFor(const std::string& prefix, int timeoutMs);
    // Waits until `count` messages arrived.
    std::vector<Message> waitMessages(size_t count, int timeoutMs);
    std::vector<std::string> events();
    size_t count(const std::string& prefix);
    // Waits until `count` events start with `prefix`; returns how many do.
    size_t waitCount(const std::string& prefix, size_t count, int timeoutMs);

private:
    void add(const std::string& event);
    size_t countLocked(const std::string& prefix) const;

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::string> m_events;
    std::vector<Message> m_messages;
};

// Sends the process log to stderr (debug level) and collects what is written
// to stderr while the object lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    // Log lines (without the syslog identity and time prefix) holding `part`.
    std::vector<std::string> lines(const std::string& part) const;
    // Waits up to timeoutMs until some line holds `part`.
    bool waitFor(const std::string& part, int timeoutMs) const;

private:
    int m_savedFd = -1;
    std::string m_path;
};

// Polls `done` every 10 ms for up to timeoutMs.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace varnel_test
