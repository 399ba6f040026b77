/*
 * Starts an MQTT::Client on a given URL and blocks until its connectedSignal has fired, counting
 * each firing in an atomic counter shared with the signal's handler.
 */
#include "support/MqttClientHarness.h"

#include "support/MqttTestSupport.h"

namespace varnel_test {

ClientConnectWatch::ClientConnectWatch(MQTT::Client& client)
    : m_passes(std::make_shared<std::atomic<int>>(0))
{
    // The handler captures its own copy of the shared pointer, so the counter outlives this watch.
    auto passes = m_passes;
    client.connectedSignal.connect([passes] { ++*passes; });
}

bool ClientConnectWatch::waitPasses(int count, int timeoutMs) const
{
    return waitUntil([this, count] { return *m_passes >= count; }, timeoutMs);
}

bool startClient(MQTT::Client& client, const std::string& url, const std::string& clientId,
                 int timeoutMs)
{
    MQTT::Config config = client.getConfig();
    config.setUrl(url);
    if (!clientId.empty())
        config.setClientId(clientId);
    client.setConfig(config);
    ClientConnectWatch watch(client);
    client.start();
    return watch.waitPasses(1, timeoutMs);
}

} // namespace varnel_test
