#pragma once

// Starts an MQTT::Client against a test broker and waits until its first
// subscription pass has ended.

#include "Vastrel/MQTT/Client.h"

#include <atomic>
#include <memory>
#include <string>

namespace varnel_test {

class ClientConnectWatch
{
public:
    explicit ClientConnectWatch(MQTT::Client& client);
    // Number of finished subscription passes so far.
    int passes() const { return *m_passes; }
    // Waits until more than `before` passes have ended.
    bool waitPasses(int count, int timeoutMs) const;

private:
    std::shared_ptr<std::atomic<int>> m_passes;
};

// Sets the URL (and a client id when given), starts the client and waits for
// its first subscription pass. False after timeoutMs.
bool startClient(MQTT::Client& client, const std::string& url, const std::string& clientId,
                 int timeoutMs = 8000);

} // namespace varnel_test
