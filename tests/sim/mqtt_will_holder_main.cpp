// Holds one MQTTClient connection with a will and waits to be killed, so a
// test can check that the broker publishes the will when its holder dies
// without a DISCONNECT.
//
//   mqtt-will-holder <url> <client id> <will topic> <will payload>
//
// Prints "connected" on stdout once the broker accepted the session.

#include "Vastrel/MQTTClient.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

class Listener : public MQTTClientListener
{
public:
    void onConnected() override
    {
        std::printf("connected\n");
        std::fflush(stdout);
    }
    void onDisconnected() override {}
    void onSubscribed(const std::string&) override {}
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string&, const std::string&, int, bool) override {}
    void onConnectFailed(const std::string& reason) override
    {
        std::printf("failed: %s\n", reason.c_str());
        std::fflush(stdout);
    }
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <url> <client id> <will topic> <will payload>\n", argv[0]);
        return 2;
    }
    Listener listener;
    MQTTClient client(&listener);
    client.setUrl(argv[1]);
    client.setClientId(argv[2]);
    client.setWill(argv[3], argv[4], 1, true);
    client.connect();
    // Wait for SIGKILL; a guard in case nobody comes.
    sleep(60);
    return 0;
}
