// Library threads, connect threads and callers meet here: also run under ThreadSanitizer.

#include "Vastrel/MQTT/Client.h"

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using varnel_test::LogCapture;
using varnel_test::MosquittoBroker;
using varnel_test::startClient;
using varnel_test::waitUntil;

namespace {

// Deadline for anything a broker, the library or another thread does: long
// enough for a sanitized build on a busy machine, and only reached on failure.
constexpr int Wait = 20000;

// "pexo/rfid/sam/command/request/" followed by a five-digit id from 10000.
bool isRequestTopic(const std::string& topic)
{
    const std::string prefix = "pexo/rfid/sam/command/request/";
    if (topic.size() != prefix.size() + 5 || topic.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string id = topic.substr(prefix.size());
    return id.find_first_not_of("0123456789") == std::string::npos && id[0] != '0';
}
const std::string Target = "pexo/rfid/sam/command";
const std::string Envelope = R"({"completed":true,"data":{"sw":"9000","bytes":"0102\u0000"}})";

// A second connection that serves Target: it answers every request on the
// response topic with the same id, after an optional stray answer.
class Responder
{
public:
    explicit Responder(const MosquittoBroker& broker) : m_client("", "Responder")
    {
        m_client.subscribeCommand(
            Target + "/request/+",
            [this](const MQTT::Message& m) {
                const std::string id = m.topic.substr(m.topic.rfind('/') + 1);
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_ids.push_back(id);
                    m_requests.push_back(m);
                }
                if (!strayTopic.empty())
                    m_client.publish({strayTopic + id, "stray", MQTT::Retained::No,
                                      MQTT::QoS::AtMostOnce},
                                     false);
                if (answer)
                    m_client.publish({Target + "/response/" + id, Envelope, MQTT::Retained::No,
                                      MQTT::QoS::AtMostOnce},
                                     false);
            },
            false);
        // Requests may follow at once: ready once the broker holds the filter.
        ok = startClient(m_client, broker.url(), "responder") &&
             broker.waitForLog("\t" + Target + "/request/+ (QoS 0)", Wait);
    }
    std::vector<std::string> ids()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ids;
    }
    std::vector<MQTT::Message> requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    MQTT::Client& client() { return m_client; }

    bool ok = false;
    bool answer = true;
    std::string strayTopic; // answers here first, with the request's id

private:
    std::mutex m_lock;
    std::vector<std::string> m_ids;
    std::vector<MQTT::Message> m_requests;
    // Last, so it stops before the members its callback uses are gone.
    MQTT::Client m_client;
};

class MQTTRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto and its client tools are not installed";
        ASSERT_TRUE(broker.start()) << broker.log();
        ASSERT_TRUE(startClient(caller, broker.url(), "caller"));
    }
    MosquittoBroker broker;
    MQTT::Client caller{"", "MQTT"};
};

} // namespace

TEST_F(MQTTRpc, ReturnsTheResponderPayloadExactly)
{
    Responder responder(broker);
    ASSERT_TRUE(responder.ok);
    const size_t mark = broker.logSize();
    auto result = caller.rpc(Target, R"({"command":"getVersion","slot":0})", Wait);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, Envelope);

    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, R"({"command":"getVersion","slot":0})");
    EXPECT_TRUE(isRequestTopic(requests[0].topic)) << requests[0].topic;

    // On the wire: the response filter is subscribed before the request goes
    // out at QoS 2, not retained, and is withdrawn afterwards.
    ASSERT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from caller", Wait, mark)) << broker.log();
    const std::string log = broker.log().substr(mark);
    const size_t sub = log.find("\tpexo/rfid/sam/command/response/+ (QoS 0)");
    const size_t pub = log.find("Received PUBLISH from caller (d0, q2, r0");
    const size_t unsub = log.find("Received UNSUBSCRIBE from caller");
    ASSERT_NE(sub, std::string::npos) << log;
    ASSERT_NE(pub, std::string::npos) << log;
    EXPECT_LT(sub, pub);
    EXPECT_LT(pub, unsub);
    EXPECT_NE(log.find("'pexo/rfid/sam/command/request/" + responder.ids()[0] + "'", pub),
              std::string::npos);
}

TEST_F(MQTTRpc, TimesOutWithoutResponderAndWithdraws)
{
    const size_t mark = broker.logSize();
    const auto start = std::chrono::steady_clock::now();
    auto result = caller.rpc(Target, "{}", 2000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "");
    EXPECT_GE(took, 1950);
    EXPECT_LT(took, 20000);
    EXPECT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from caller", Wait, mark));

    // With the filter withdrawn a late answer no longer reaches the client.
    auto errors = broker.subscribe("error");
    ASSERT_TRUE(errors);
    ASSERT_TRUE(broker.publish(Target + "/response/12345", "late"));
    EXPECT_TRUE(errors->wait(1, 1000).empty());
}

TEST_F(MQTTRpc, LateAnswerWhileTargetIsExpectedIsDropped)
{
    LogCapture logs;
    MQTT::Config c = caller.getConfig();
    c.setLogSubscriptions(true);
    // setConfig restarts the client; the old session may still answer
    // isConnected() for a while, so wait for the new session's pass.
    varnel_test::ClientConnectWatch watch(caller);
    caller.setConfig(c);
    ASSERT_TRUE(watch.waitPasses(1, Wait));
    ASSERT_TRUE(caller.subscribeExpectedRpc(Target)) << broker.log();
    ASSERT_TRUE(broker.waitForLog("\tpexo/rfid/sam/command/response/+ (QoS 0)", Wait));
    auto errors = broker.subscribe("error");
    ASSERT_TRUE(errors);
    ASSERT_TRUE(broker.publish(Target + "/response/54321", "late"));
    EXPECT_TRUE(logs.waitFor("Detected RPC response 'pexo/rfid/sam/command' with unexpected id "
                             "'54321', ignoring...",
                             Wait));
    EXPECT_TRUE(errors->wait(1, 500).empty()) << "a dropped answer is not an error";
    EXPECT_TRUE(caller.unsubscribeExpectedRpc(Target));
    EXPECT_TRUE(caller.unsubscribeExpectedRpc(Target)); // absent: true
}

// The answers of a target stay subscribed while anyone holds it: an rpc
// that ends, or one of two holders letting go, does not withdraw them.
TEST_F(MQTTRpc, AnExpectedTargetStaysWhileAnyoneHoldsIt)
{
    Responder responder(broker);
    ASSERT_TRUE(responder.ok);
    LogCapture logs;
    ASSERT_TRUE(caller.subscribeExpectedRpc(Target));
    ASSERT_TRUE(caller.subscribeExpectedRpc(Target));
    ASSERT_TRUE(broker.waitForLog("\t" + Target + "/response/+ (QoS 0)", Wait));
    EXPECT_TRUE(caller.rpc(Target, "{}", Wait).first);
    EXPECT_TRUE(caller.unsubscribeExpectedRpc(Target));
    ASSERT_TRUE(broker.publish(Target + "/response/54321", "late"));
    EXPECT_TRUE(logs.waitFor("with unexpected id '54321', ignoring...", Wait)) << "still taken in";
    EXPECT_EQ(std::string::npos, broker.log().find("Received UNSUBSCRIBE from caller"));
    EXPECT_TRUE(caller.unsubscribeExpectedRpc(Target));
    EXPECT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from caller", Wait));
}

// Requests to several targets go out together and are awaited together:
// each gets its own answer, in the order asked, and those that no one
// answers fail without holding up the others. Four unanswered requests of
// 5 s share one deadline: waiting for each in turn would take 20 s, over
// the 15 s allowed however slow the machine.
TEST_F(MQTTRpc, RequestsAwaitedTogether)
{
    Responder responder(broker);
    ASSERT_TRUE(responder.ok);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {Target, "{\"n\":1}"},
        {"nobody/a/sam/command", "{}"},
        {"nobody/b/sam/command", "{}"},
        {"nobody/c/sam/command", "{}"},
        {"nobody/d/sam/command", "{}"},
        {Target, "{\"n\":2}"}};
    const auto start = std::chrono::steady_clock::now();
    const auto results = caller.rpcAll(requests, 5000);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(requests.size(), results.size());
    EXPECT_TRUE(results[0].first);
    EXPECT_EQ(Envelope, results[0].second);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_FALSE(results[i].first) << i;
        EXPECT_EQ("", results[i].second) << i;
    }
    EXPECT_TRUE(results[5].first);
    EXPECT_EQ(Envelope, results[5].second);
    EXPECT_EQ(2u, responder.requests().size());
    EXPECT_LT(tookMs, 15000) << "waited for each request in turn";
}

// An answer on another expected target that carries the pending id is not
// the answer: only the exact response topic of the request counts.
TEST_F(MQTTRpc, AnswerOnlyOnTheExactResponseTopic)
{
    Responder responder(broker);
    ASSERT_TRUE(responder.ok);
    responder.strayTopic = "other/peer/response/";
    ASSERT_TRUE(caller.subscribeExpectedRpc("other/peer"));
    ASSERT_TRUE(broker.waitForLog("\tother/peer/response/+ (QoS 0)", Wait));
    auto result = caller.rpc(Target, "{}", Wait);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, Envelope);

    // And the stray answer alone never completes a call.
    responder.answer = false;
    result = caller.rpc(Target, "{}", 1000);
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "");
}

TEST_F(MQTTRpc, IdsAreFiveDigitsAndVary)
{
    Responder responder(broker);
    ASSERT_TRUE(responder.ok);
    for (int i = 0; i < 20; ++i) {
        auto result = caller.rpc(Target, std::to_string(i), Wait);
        ASSERT_TRUE(result.first) << i;
    }
    auto ids = responder.ids();
    ASSERT_EQ(ids.size(), 20u);
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_GE(distinct.size(), 18u);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 5u);
        EXPECT_GE(std::stoi(id), 10000);
        EXPECT_LE(std::stoi(id), 99999);
    }
}

TEST_F(MQTTRpc, TargetWithTrailingSlashGivesNoDoubleSlash)
{
    auto sub = broker.subscribe("pexo/rfid/sam/command/request/+");
    ASSERT_TRUE(sub);
    auto result = caller.rpc(Target + "/", "{}", 300);
    EXPECT_FALSE(result.first);
    auto seen = sub->wait(1, Wait);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(isRequestTopic(seen[0].topic)) << seen[0].topic;
    EXPECT_EQ(seen[0].qos, 2);
}

TEST_F(MQTTRpc, CommandWithWildcardResponseTopic)
{
    MQTT::Client peer("", "Peer");
    ASSERT_TRUE(peer.subscribeCommand(
        "dev/cmd",
        [&peer](const MQTT::Message& m) {
            peer.publish({"dev/answer/unit7/ok", "done:" + m.payload, MQTT::Retained::No,
                          MQTT::QoS::AtMostOnce},
                         false);
        },
        false));
    ASSERT_TRUE(startClient(peer, broker.url(), "peer"));
    ASSERT_TRUE(broker.waitForLog("\tdev/cmd (QoS 0)", Wait));
    auto result = caller.command("dev/cmd", "dev/answer/#", "go", Wait);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "done:go");

    const size_t mark = broker.logSize();
    result = caller.command("dev/nobody", "dev/silence/#", "go", 500);
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from caller", Wait, mark));
}

TEST(MQTTRpcOffline, NotRunningWaitsForTheTimeout)
{
    MQTT::Client client("", "MQTT");
    const auto start = std::chrono::steady_clock::now();
    auto result = client.rpc(Target, "{}", 300);
    EXPECT_FALSE(result.first);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    // Nothing of the call remains: the next one adds the target again.
    EXPECT_TRUE(client.subscribeExpectedRpc(Target));
    EXPECT_TRUE(client.unsubscribeExpectedRpc(Target));
}

TEST(MQTTRpcOffline, ParseResponseTopic)
{
    MQTT::Client client("", "MQTT");
    auto d = client.parseRpcTopicResponse("pexo/rfid/sam/command/response/12345");
    EXPECT_EQ(d.issuer, "");
    EXPECT_EQ(d.command, "pexo/rfid/sam/command");
    EXPECT_EQ(d.id, "12345");
    d = client.parseRpcTopicResponse("pexo/rfid/sam/command/request/12345");
    EXPECT_EQ(d.command, "");
    EXPECT_EQ(d.id, "");
    d = client.parseRpcTopicResponse("a/response/");
    EXPECT_EQ(d.command, "a");
    EXPECT_EQ(d.id, "");
}
