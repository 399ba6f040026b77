/*
 * Tests the RPC server side of MQTT::Client: splitting request topics against the client's base,
 * building the completed and failed JSON envelopes, and answering real requests through a
 * mosquitto broker. The broker tests register handlers with subscribeRpc while the client is
 * stopped, then serve() starts it and waits until the broker log shows the request filters, so no
 * request is published before it can arrive. Answers are read back through a broker-side
 * subscription on the matching response topics.
 */
#include "Vastrel/MQTT/Client.h"

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using varnel_test::MosquittoBroker;
using varnel_test::startClient;
using varnel_test::waitUntil;
using Json = nlohmann::json;

namespace {

// Milliseconds, used both for broker log waits and for waiting on answers.
constexpr int Wait = 30000;

} // namespace

// The base must be a whole leading level, so "pexo/rfidx" and "other" yield nothing. One segment
// after "request/" is the id; with more, the first is the issuer and the rest the id, so "a/b/c"
// gives issuer "a" and id "b/c". An empty id or empty issuer segment, or no command before
// "request", yields all-empty fields.
TEST(MQTTRpcServer, ParseRequestTopic)
{
    MQTT::Client based("pexo/rfid", "MQTT");
    MQTT::Client bare("", "MQTT");
    const struct {
        MQTT::Client& client;
        std::string topic;
        std::string command, issuer, id;
    } rows[] = {
        {based, "pexo/rfid/card/read/request/12345", "card/read", "", "12345"},
        {based, "pexo/rfid/card/read/request/host1/777", "card/read", "host1", "777"},
        {based, "other/card/read/request/12345", "", "", ""},
        {based, "pexo/rfidx/card/read/request/12345", "", "", ""},
        {based, "pexo/rfid/card/read/request/", "", "", ""},
        {based, "pexo/rfid/card/read/request//5", "", "", ""},
        {based, "pexo/rfid/card/read", "", "", ""},
        {based, "pexo/rfid/request/5", "", "", ""},
        {bare, "card/read/request/12345", "card/read", "", "12345"},
        {bare, "card/read/request/a/b/c", "card/read", "a", "b/c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.topic);
        const auto data = r.client.parseRpcTopicRequest(r.topic);
        EXPECT_EQ(data.command, r.command);
        EXPECT_EQ(data.issuer, r.issuer);
        EXPECT_EQ(data.id, r.id);
    }
}

// Null, empty-object and empty-array data are left out, while "", false and 0 are kept. Object
// keys come out sorted, so {z,a} prints as a then z. In a failed envelope, null or empty error is
// dropped the same way.
TEST(MQTTRpcServer, Envelopes)
{
    const struct {
        std::string made, expected;
    } rows[] = {
        {MQTT::Client::makeRpcCompleted(nullptr), R"({"completed":true})"},
        {MQTT::Client::makeRpcCompleted(""), R"({"completed":true,"data":""})"},
        {MQTT::Client::makeRpcCompleted(Json::object()), R"({"completed":true})"},
        {MQTT::Client::makeRpcCompleted(Json::array()), R"({"completed":true})"},
        {MQTT::Client::makeRpcCompleted(false), R"({"completed":true,"data":false})"},
        {MQTT::Client::makeRpcCompleted(Json{{"z", 1}, {"a", 2}}),
         R"({"completed":true,"data":{"a":2,"z":1}})"},
        {MQTT::Client::makeRpcFailed(nullptr, nullptr), R"({"completed":false})"},
        {MQTT::Client::makeRpcFailed(Json{{"description", "x"}}, 0),
         R"({"completed":false,"data":0,"error":{"description":"x"}})"},
        {MQTT::Client::makeRpcFailed(Json::object(), Json::array({1})),
         R"({"completed":false,"data":[1]})"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.made, r.expected);
}

class MQTTRpcServe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto and its client tools are not installed";
        ASSERT_TRUE(broker.start()) << broker.log();
    }
    // Starts the server and waits until the broker has taken its last
    // request filter (they go out in order on one connection).
    bool serve(const std::string& lastCommand)
    {
        // Only log lines written after this point count, so filters from an earlier start cannot
        // satisfy the wait.
        const size_t mark = broker.logSize();
        return startClient(server, broker.url(), "server") &&
               broker.waitForLog("\tB/" + lastCommand + "/request/+/+ (QoS 2)", Wait, mark);
    }
    MosquittoBroker broker;
    // Base "B", so every request this server takes is under "B/<command>/request/".
    MQTT::Client server{"B", "MQTT"};
};

// Each QoS round sends one plain request and one with issuer "x". Answers accumulate in one
// subscription, so after round n there are 2*(n+1), e.g. 4 after QoS 1, with the new pair at
// indices 2 and 3. Each answer mirrors its request topic with "response", keeps the request's QoS
// and is never retained.
TEST_F(MQTTRpcServe, AnswersAtTheRequestQosNotRetained)
{
    std::vector<std::string> seen;
    std::mutex seenLock;
    ASSERT_TRUE(server.subscribeRpc("k", [&](const std::string& command, const std::string& payload,
                                            const std::string& id) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(command + "|" + payload + "|" + id);
        return "answer to " + payload;
    }));
    ASSERT_TRUE(serve("k")) << broker.log();
    auto answers = broker.subscribe("B/k/response/#");
    ASSERT_TRUE(answers);

    for (int qos : {0, 1, 2}) {
        SCOPED_TRACE(qos);
        const std::string n = std::to_string(qos);
        ASSERT_TRUE(broker.publish("B/k/request/1234" + n, "p" + n, qos));
        ASSERT_TRUE(broker.publish("B/k/request/x/1234" + n, "q" + n, qos));
        // Waits for the running total, not just this round's two answers.
        auto got = answers->wait(2 * (qos + 1), Wait);
        ASSERT_EQ(got.size(), 2u * (qos + 1));
        const auto& plain = got[2 * qos];
        const auto& issued = got[2 * qos + 1];
        EXPECT_EQ(plain.topic, "B/k/response/1234" + n);
        EXPECT_EQ(plain.payload, "answer to p" + n);
        EXPECT_EQ(plain.qos, qos);
        EXPECT_FALSE(plain.retained);
        EXPECT_EQ(issued.topic, "B/k/response/x/1234" + n);
        EXPECT_EQ(issued.payload, "answer to q" + n);
        EXPECT_EQ(issued.qos, qos);
        EXPECT_FALSE(issued.retained);
    }
    std::lock_guard<std::mutex> lock(seenLock);
    // The issued request's id is "12340" without the "x": the issuer is not passed to the handler,
    // and its return value goes out raw, not wrapped in an envelope.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "k|p0|12340");
    EXPECT_EQ(seen[1], "k|q0|12340");
}

// The exception text becomes error.description, and no data key is written.
TEST_F(MQTTRpcServe, ThrowingHandlerAnswersTheFailedEnvelope)
{
    server.subscribeRpc("boom", [](const std::string&, const std::string&, const std::string&)
                                    -> std::string { throw std::runtime_error("no SAM"); });
    ASSERT_TRUE(serve("boom")) << broker.log();
    auto answers = broker.subscribe("B/boom/response/#");
    ASSERT_TRUE(answers);
    ASSERT_TRUE(broker.publish("B/boom/request/77", "{}", 1));
    auto got = answers->wait(1, Wait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "B/boom/response/77");
    EXPECT_EQ(got[0].payload, R"({"completed":false,"error":{"description":"no SAM"}})");
}

TEST_F(MQTTRpcServe, NoAnswerAfterUnsubscribe)
{
    auto echo = [](const std::string& command, const std::string&, const std::string&) {
        return command;
    };
    server.subscribeRpc("k", echo);
    server.subscribeRpc("marker", echo);
    ASSERT_TRUE(serve("marker")) << broker.log();
    // "+" in place of the command catches the answers of both "k" and "marker".
    auto answers = broker.subscribe("B/+/response/#");
    ASSERT_TRUE(answers);
    ASSERT_TRUE(broker.publish("B/k/request/1", "", 1));
    ASSERT_EQ(answers->wait(1, Wait).size(), 1u) << broker.log();

    const size_t mark = broker.logSize();
    EXPECT_TRUE(server.unsubscribeRpc("k"));
    // Nothing is registered under "k" any more, so the second call reports false.
    EXPECT_FALSE(server.unsubscribeRpc("k"));
    // Both filters withdrawn before the next request goes out.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = broker.log().substr(mark);
            const std::string line = "Received UNSUBSCRIBE from server";
            const size_t first = log.find(line);
            // Each command has two request filters, so success needs a second UNSUBSCRIBE line,
            // searched for after the first one.
            return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
        },
        Wait))
        << broker.log();
    ASSERT_TRUE(broker.publish("B/k/request/2", "", 1));
    // The server handles messages in order: once the later marker is
    // answered, an answer to the earlier request would have come before it.
    ASSERT_TRUE(broker.publish("B/marker/request/3", "", 1));
    // The first answer is to request 1; the second must be the marker's, which shows request 2
    // went unanswered.
    auto got = answers->wait(2, Wait);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].topic, "B/marker/response/3");
}
