#include "Vastrel/MQTT/Client.h"

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using varnel_test::ClientConnectWatch;
using varnel_test::LogCapture;
using varnel_test::MosquittoBroker;
using varnel_test::startClient;
using Json = nlohmann::json;

namespace {

constexpr int Wait = 30000;

// What the tree exposes: a settable level, a constant and a counter that
// announces its changes.
struct Device {
    std::mutex lock;
    int level = 5;
    int setCalls = 0;
    int count = 0;
    Json shape = Json{{"a", 1}, {"b", 2}};
    Signal<> countChanged;
    Signal<> shapeChanged;

    LambdaTree tree()
    {
        LambdaTree t;
        t["level"] = LambdaTree(
            [this] {
                std::lock_guard<std::mutex> g(lock);
                return LambdaTree::Result{true, level};
            },
            [this](const Json& v) {
                std::lock_guard<std::mutex> g(lock);
                ++setCalls;
                if (!v.is_number_integer())
                    return LambdaTree::Result{false, "not a number"};
                level = v.get<int>();
                return LambdaTree::Result{true, nullptr};
            });
        t["name"] = LambdaTree(LambdaTree::Get, Json("varnel"));
        t["count"] = LambdaTree(
            [this] {
                std::lock_guard<std::mutex> g(lock);
                return LambdaTree::Result{true, count};
            },
            countChanged);
        t["shape"] = LambdaTree(
            [this] {
                std::lock_guard<std::mutex> g(lock);
                return LambdaTree::Result{true, shape};
            },
            shapeChanged);
        return t;
    }
    void bump()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            ++count;
        }
        countChanged.emit();
    }
};

class MQTTLambdaTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto and its client tools are not installed";
        MQTT::Client::setMonitorClock([this] { return now.load(); });
        ASSERT_TRUE(broker.start()) << broker.log();
        ASSERT_TRUE(server.subscribeLambdaTree(device.tree(), "app"));
        // The whole tree, the "app" group with it, as the one-time update
        // after a connection registers it; that update runs only for the
        // first client of the process, which may be another test's.
        ASSERT_TRUE(server.updateLambdaTreeSubscriptions("", false));
        const size_t mark = broker.logSize();
        ASSERT_TRUE(startClient(server, broker.url(), "server"));
        ASSERT_TRUE(waitServed(mark)) << broker.log();
    }
    void TearDown() override { MQTT::Client::setMonitorClock(nullptr); }

    // The server subscribes its filters in table order on one connection:
    // once the broker has taken the last one, every tree topic is served.
    bool waitServed(size_t mark)
    {
        return broker.waitForLog("\tB/app/shape/monitor/request/+/+ (QoS 2)", Wait, mark);
    }

    // Publishes and waits for `count` messages on the watched filter.
    std::vector<MosquittoBroker::Received> ask(MosquittoBroker::Subscriber& sub, size_t count,
                                               const std::string& topic,
                                               const std::string& payload)
    {
        EXPECT_TRUE(broker.publish(topic, payload, 1));
        return sub.wait(count, Wait);
    }

    std::atomic<double> now{0};
    Device device;
    MosquittoBroker broker;
    MQTT::Client server{"B", "MQTT"};
};

} // namespace

TEST_F(MQTTLambdaTree, PlainGetAndSet)
{
    auto values = broker.subscribe("B/app/+");
    auto errors = broker.subscribe("B/error");
    ASSERT_TRUE(values && errors);

    auto got = ask(*values, 1, "B/app/level/get", "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "B/app/level");
    EXPECT_EQ(got[0].payload, "5");
    EXPECT_EQ(got[0].qos, 0);
    EXPECT_FALSE(got[0].retained);

    got = ask(*values, 2, "B/app/name/get", "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].topic, "B/app/name");
    EXPECT_EQ(got[1].payload, "\"varnel\"");

    got = ask(*values, 3, "B/app/level/set", "7");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].payload, "7");
    EXPECT_EQ(device.setCalls, 1);

    // Empty: republished only.
    got = ask(*values, 4, "B/app/level/set", "");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].payload, "7");
    EXPECT_EQ(device.setCalls, 1);

    // Not JSON: refused, nothing set or published.
    auto errs = ask(*errors, 1, "B/app/level/set", "{oops");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].payload, R"({"command":"app/level/set","error":"Malformed json"})");
    EXPECT_EQ(device.setCalls, 1);

    // A setter's refusal goes out under the node's path; the value still does.
    errs = ask(*errors, 2, "B/app/level/set", "\"x\"");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[1].payload, R"({"command":"app/level/set","error":{"app/level":"not a number"}})");
    got = values->wait(5, Wait);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].payload, "7") << "the malformed request published nothing";

    // A group refuses an array and changes nothing below it.
    errs = ask(*errors, 3, "B/app/set", "[1,2]");
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_EQ(Json::parse(errs[2].payload)["error"].begin().key(), "app");
    EXPECT_EQ(device.setCalls, 2);
}

TEST_F(MQTTLambdaTree, RpcForms)
{
    auto answers = broker.subscribe("B/app/+/+/response/#");
    ASSERT_TRUE(answers);
    const struct {
        std::string topic, payload, answer;
    } rows[] = {
        {"B/app/level/get/request/1", "", R"({"completed":true,"data":5})"},
        {"B/app/level/set/request/2", "8", R"({"completed":true,"data":8})"},
        {"B/app/level/set/request/3", "{oops",
         R"({"completed":false,"error":{"description":"Malformed json"}})"},
        {"B/app/level/set/request/4", "true",
         R"({"completed":false,"data":8,"error":{"app/level":"not a number"}})"},
        {"B/app/level/set/request/5", "", R"({"completed":true,"data":8})"},
        {"B/app/count/monitor/request/6", R"({"active":true,"skipChangesForMs":250})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":250}})"},
        {"B/app/count/monitor/request/7", R"({"active":"yes"})",
         R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"B/app/count/monitor/request/8", R"({"active":true,"skipChangesForMs":-5})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"B/app/count/monitor/request/9", R"({"active":true,"skipChangesForMs":1.5})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"B/app/count/monitor/request/10", R"({"active":false})",
         R"({"completed":true,"data":{"active":false}})"},
        {"B/app/name/get/request/11", "", R"({"completed":true,"data":"varnel"})"},
    };
    size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.topic);
        auto got = ask(*answers, ++n, r.topic, r.payload);
        ASSERT_EQ(got.size(), n);
        std::string response = r.topic;
        response.replace(response.find("/request/"), 9, "/response/");
        EXPECT_EQ(got.back().topic, response);
        EXPECT_EQ(got.back().payload, r.answer);
        EXPECT_EQ(got.back().qos, 1);
    }
    EXPECT_EQ(device.level, 8);
}

TEST_F(MQTTLambdaTree, PlainMonitor)
{
    LogCapture logs;
    auto values = broker.subscribe("B/app/count");
    auto errors = broker.subscribe("B/error");
    ASSERT_TRUE(values && errors);

    auto errs = ask(*errors, 1, "B/app/count/monitor", R"({"active":"yes"})");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].payload, R"({"command":"app/count/monitor","error":"'active' must be boolean"})");
    errs = ask(*errors, 2, "B/app/count/monitor", "nope");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[1].payload, R"({"command":"app/count/monitor","error":"Malformed json"})");

    // Enabling publishes the value; each change then publishes it.
    auto got = ask(*values, 1, "B/app/count/monitor", "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "0");
    now = 10;
    device.bump(); // the first change of the kind only starts the period
    now = 20;
    device.bump();
    got = values->wait(2, Wait);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload, "2");

    // Enabling again replaces the monitor: one publication per change.
    got = ask(*values, 3, "B/app/count/monitor", R"({"active":true})");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(logs.waitFor("Monitor 'app/count' already enabled. Disabling", Wait));
    now = 30;
    device.bump();
    got = ask(*values, 5, "B/app/count/get", "");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].payload, "3");
    EXPECT_EQ(got[4].payload, "3");

    // Disabled: changes publish nothing, so the next message is the get.
    ASSERT_TRUE(broker.publish("B/app/count/monitor", R"({"active":false})", 1));
    ASSERT_TRUE(logs.waitFor("Stopping monitor 'app/count'", Wait));
    now = 40;
    device.bump();
    got = ask(*values, 6, "B/app/count/get", "");
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5].payload, "4");
}

TEST_F(MQTTLambdaTree, SkipPeriod)
{
    auto values = broker.subscribe("B/app/count");
    ASSERT_TRUE(values);
    auto got = ask(*values, 1, "B/app/count/monitor", R"({"active":true,"skipChangesForMs":1000})");
    ASSERT_EQ(got.size(), 1u);
    const struct {
        double at;
        bool published;
    } changes[] = {
        {0, false},    // starts the period
        {1000, false}, // not more than the period
        {1500, true},
        {1700, false}, // 200 ms after the last published change
        {2700, true},  // 1200 ms after it
    };
    std::vector<std::string> expected = {"0"};
    for (const auto& c : changes) {
        now = c.at;
        device.bump();
        if (c.published)
            expected.push_back(std::to_string(device.count));
    }
    // A get after the changes bounds what they published.
    got = ask(*values, expected.size() + 1, "B/app/count/get", "");
    expected.push_back(std::to_string(device.count));
    std::vector<std::string> payloads;
    for (const auto& m : got)
        payloads.push_back(m.payload);
    EXPECT_EQ(payloads, expected);
}

// Topics of nodes that go, by the tree's own update or by removal, are
// withdrawn from the broker and from the tables; the rest are served again
// after the broker comes back.
TEST_F(MQTTLambdaTree, WithdrawnTopicsStayWithdrawnAcrossReconnection)
{
    auto answers = broker.subscribe("B/app/#");
    ASSERT_TRUE(answers);
    const size_t mark = broker.logSize();
    // Values of "shape" and its children reach the server through
    // app/shape/a and app/shape/b.
    {
        std::lock_guard<std::mutex> g(device.lock);
        device.shape = Json{{"a", 1}};
    }
    EXPECT_TRUE(server.updateLambdaTreeSubscriptions("app/shape", true));
    EXPECT_TRUE(server.unsubscribeLambdaTree("app/level"));
    EXPECT_FALSE(server.unsubscribeLambdaTree("app/level"));
    EXPECT_FALSE(server.unsubscribeLambdaTree(""));
    for (const char* topic : {"B/app/shape/b/monitor", "B/app/shape/b/monitor/request/+",
                              "B/app/shape/b/monitor/request/+/+", "B/app/shape/b/get",
                              "B/app/level/set", "B/app/level/set/request/+"})
        EXPECT_TRUE(broker.waitForLog(topic, Wait, mark)) << topic;

    auto check = [&](size_t& seen) {
        // Requests for nodes that are gone find no subscriber; the marker
        // after them is answered, and nothing before it.
        for (const char* topic : {"B/app/shape/b/monitor", "B/app/shape/b/monitor/request/1",
                                  "B/app/level/get", "B/app/level/set/request/2"})
            ASSERT_TRUE(broker.publish(topic, R"({"active":true})", 1));
        ASSERT_TRUE(broker.publish("B/app/shape/a/get/request/3", "", 1));
        seen += 6; // the five requests themselves and the answer
        auto got = answers->wait(seen, Wait);
        ASSERT_EQ(got.size(), seen);
        EXPECT_EQ(got.back().topic, "B/app/shape/a/get/response/3");
        EXPECT_EQ(got.back().payload, R"({"completed":true,"data":1})");
    };
    size_t seen = 0;
    check(seen);

    ClientConnectWatch watch(server);
    const size_t restartMark = broker.logSize();
    ASSERT_TRUE(broker.restart()) << broker.log();
    ASSERT_TRUE(watch.waitPasses(1, 3 * Wait));
    ASSERT_TRUE(waitServed(restartMark)) << broker.log();
    answers = broker.subscribe("B/app/#");
    ASSERT_TRUE(answers);
    seen = 0;
    check(seen);
}
