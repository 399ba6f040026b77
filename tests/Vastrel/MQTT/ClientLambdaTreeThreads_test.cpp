// Handlers on library threads, change notifications on the emitting thread
// and the owner attaching nodes all meet in one tree: also run under ThreadSanitizer.

#include "Vastrel/MQTT/Client.h"

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using varnel_test::MosquittoBroker;
using varnel_test::startClient;
using Json = nlohmann::json;

namespace {

constexpr int Wait = 30000;

} // namespace

TEST(MQTTLambdaTreeThreads, HandlersNotificationsAndOwnerTogether)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto and its client tools are not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();

    // Guards value, which the getter and setter use on library threads and the emitter thread
    // increments, so each read of n and half sees one value.
    std::mutex valueLock;
    int value = 0;
    Signal<> changed;
    LambdaTree tree;
    tree["v"] = LambdaTree(
        [&] {
            std::lock_guard<std::mutex> g(valueLock);
            // n and half come from the same locked read, so they always agree: a value of 7 gives
            // n 7 and half 3.
            return LambdaTree::Result{true, Json{{"n", value}, {"half", value / 2}}};
        },
        [&](const Json& v) {
            std::lock_guard<std::mutex> g(valueLock);
            // A payload that is not an integer leaves the value as it is but still reports
            // success.
            if (v.is_number_integer())
                value = v.get<int>();
            return LambdaTree::Result{true, nullptr};
        },
        changed);
    LambdaTree extra;
    // This node shares the changed signal, so every emission also reaches nodes the owner thread
    // is attaching and removing under "dyn".
    extra["x"] = LambdaTree([] { return LambdaTree::Result{true, Json::array({1, 2})}; }, changed);

    MQTT::Client server("B", "MQTT");
    ASSERT_TRUE(server.subscribeLambdaTree(tree, "t"));
    // The mark is taken before start so the wait looks only at log lines written after it.
    const size_t mark = broker.logSize();
    ASSERT_TRUE(startClient(server, broker.url(), "server"));
    ASSERT_TRUE(broker.waitForLog("\tB/t/v/set/request/+/+ (QoS 2)", Wait, mark));

    MQTT::Client caller("", "Caller");
    ASSERT_TRUE(startClient(caller, broker.url(), "caller"));
    auto first = caller.rpc("B/t/v/monitor", R"({"active":true})", Wait);
    ASSERT_TRUE(first.first);
    ASSERT_EQ(first.second, R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    // An empty payload enables the monitor of the whole t group, so each emission also publishes
    // from the group.
    caller.publish({"B/t/monitor", "", MQTT::Retained::No, MQTT::QoS::AtMostOnce}, false);

    std::atomic<bool> stop{false};
    std::thread emitter([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            {
                std::lock_guard<std::mutex> g(valueLock);
                ++value;
            }
            changed.emit();
        }
    });
    std::thread owner([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            server.subscribeLambdaTree(extra, "dyn");
            server.unsubscribeLambdaTree("dyn/x");
        }
    });
    for (int i = 0; i < 60; ++i) {
        // The topics cycle through a set to i, a get of v and a get of the group: at i 3 the value
        // becomes 3.
        const std::string topic = i % 3 == 0 ? "B/t/v/set" : (i % 3 == 1 ? "B/t/v/get" : "B/t/get");
        caller.publish({topic, std::to_string(i), MQTT::Retained::No, MQTT::QoS::AtLeastOnce},
                       false);
    }
    // Both threads end before the final set, so no later increment can move n away from 1000.
    emitter.join();
    owner.join();

    // Still serving, and every request so far has been handled before this one.
    auto last = caller.rpc("B/t/v/set", "1000", Wait);
    ASSERT_TRUE(last.first);
    // The set answers with the getter's value, 1000 and 1000/2 = 500; the JSON object lists its
    // keys in sorted order.
    EXPECT_EQ(last.second, R"({"completed":true,"data":{"half":500,"n":1000}})");
}
