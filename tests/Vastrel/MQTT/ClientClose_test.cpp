// A client that ends while the library still reports on it: also run under ThreadSanitizer.

#include "Vastrel/MQTT/Client.h"

#include "support/FakeConnackBroker.h"
#include "support/MosquittoBroker.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using varnel_test::FakeConnackBroker;
using varnel_test::MosquittoBroker;
using varnel_test::waitUntil;

namespace {

constexpr int Wait = 20000;

// Clients with many command topics on a broker that accepts the session and
// never answers a SUBSCRIBE go, again and again, each while its subscriptions
// still wait: now and then the library reports one failed just as the stop
// has sent the DISCONNECT, while the destruction runs, and the report plans a
// retry on the client's timer. Several clients at a time, so that the reports
// meet every step of a destruction many times over.
TEST(MQTTClientClose, DestroyedWhileItsSubscriptionsHangNothingReachesWhatItFreed)
{
    FakeConnackBroker broker(0);
    ASSERT_TRUE(broker.listening());
    constexpr int Clients = 8;
    constexpr int Rounds = 30;
    std::atomic<int> handled{0}, destroyed{0}, lost{0};
    auto churn = [&](int which) {
        for (int round = 0; round < Rounds; ++round) {
            auto client = std::make_unique<MQTT::Client>("close", "Close");
            MQTT::Config config("close", "Close");
            config.setUrl(broker.url());
            config.setClientId("close-test-" + std::to_string(which) + "-" + std::to_string(round));
            config.setLogSubscriptions(false);
            client->setConfig(config);
            for (int i = 0; i < 200; ++i)
                client->subscribeCommand("topic/" + std::to_string(i), [&](const MQTT::Message&) { ++handled; },
                                         true);
            std::atomic<bool> subscribed{false};
            client->connectedSignal.connect([&] { subscribed = true; });
            client->start();
            if (!waitUntil([&] { return subscribed.load(); }, Wait))
                ++lost;
            client.reset();
            ++destroyed;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back(churn, i);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Clients * Rounds, destroyed.load());
    EXPECT_EQ(0, lost.load()) << "subscription passes that did not end";
    EXPECT_EQ(0, handled.load());
}

// An owner closes its client for good before it frees what the handlers
// use: a later start (a configuration change, a retry of its own) must not
// bring callbacks back, and a second close is harmless.
TEST(MQTTClientClose, AClosedClientStaysClosed)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto and its client tools are not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    MQTT::Client client("closed", "Closed");
    MQTT::Config config("closed", "Closed");
    config.setUrl(broker.url());
    client.setConfig(config);
    std::atomic<int> connects{0};
    client.connectedSignal.connect([&] { ++connects; });
    client.start();
    ASSERT_TRUE(waitUntil([&] { return connects.load() == 1; }, Wait));

    client.close();
    EXPECT_FALSE(client.isRunning());
    client.start();
    EXPECT_FALSE(client.isRunning()) << "a closed client started again";
    client.close();
}

} // namespace

