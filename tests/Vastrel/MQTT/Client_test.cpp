// Library threads, connect threads and callers meet here: also run under ThreadSanitizer.

#include "Vastrel/MQTT/Client.h"

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using varnel_test::ClientConnectWatch;
using varnel_test::LogCapture;
using varnel_test::MosquittoBroker;
using varnel_test::startClient;
using varnel_test::waitUntil;

namespace {

// Deadline for anything a broker, the library or another thread does: long
// enough for a sanitized build on a busy machine, and only reached on failure.
constexpr int Wait = 20000;

// Wrapped in do/while(0) so it reads as one statement; GTEST_SKIP returns from the test body that
// uses it.
#define REQUIRE_BROKER()                                                                    \
    do {                                                                                    \
        if (!MosquittoBroker::available())                                                  \
            GTEST_SKIP() << "mosquitto and its client tools are not installed";              \
    } while (0)

// Messages a handler received, safe to read from the test thread.
class Inbox
{
public:
    // The lambda captures this, so the Inbox must outlive any client that can still call the
    // handler. Library threads call it, hence the lock around each append.
    MQTT::Client::Handler handler()
    {
        return [this](const MQTT::Message& m) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(m);
        };
    }
    // Polls until at least count messages are held or the timeout passes, then returns everything
    // held, which may be fewer on timeout or more than count. The offline tests pass 0 because
    // onMessageReceived has already run the handler by the time it returns.
    std::vector<MQTT::Message> wait(size_t count, int timeoutMs = Wait)
    {
        waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_lock);
                return m_messages.size() >= count;
            },
            timeoutMs);
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::vector<MQTT::Message> m_messages;
};

} // namespace

// The cases fix the MQTT 3.1.1 rules. "+" takes exactly one level, even an empty one ("a/" and
// "a//b"). "#" also matches the parent level ("a" against "a/#"). Wildcards count only as whole
// levels ("a/b+"), and "#" only as the last one. Topics starting with "$" are not matched by a
// leading wildcard, and an empty filter matches nothing.
TEST(MQTTClientTopics, TopicMatchFollowsMqtt311)
{
    struct Case {
        const char* topic;
        const char* filter;
        bool match;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},     {"a/b", "a/+", true},      {"a/b/c", "a/+", false},
        {"a/b/c", "a/#", true},   {"a", "a/#", true},        {"ab", "a/#", false},
        {"x/y", "#", true},       {"a/b", "a/c", false},     {"a/b/c", "+/b/#", true},
        {"x", "+/+/#", false},    {"x", "a/+/#", false},     {"a//b", "a/+", false},
        {"a//b", "a/+/b", true},  {"a/", "a/+", true},       {"/a", "+/a", true},
        {"a/b", "a/b/#", true},   {"a/bx", "a/b+", false},   {"a/b", "a/#/b", false},
        {"$SYS/x", "#", false},   {"$SYS/x", "+/x", false},  {"$SYS/x", "$SYS/#", true},
        {"a", "", false},         {"card/read", "card/read", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " against " + c.filter);
        EXPECT_EQ(MQTT::Client::topicMatch(c.topic, c.filter), c.match);
    }
}

// The part is removed only at the start and only up to a level boundary, so "pexo/rfidx" stays
// whole. A trailing slash on the part makes no difference, a topic equal to the part becomes "",
// and an empty part changes nothing.
TEST(MQTTClientTopics, RemoveTopicPartOnlyAsPrefix)
{
    struct Case {
        const char* topic;
        const char* part;
        const char* result;
    };
    const Case cases[] = {
        {"pexo/rfid/card/read", "pexo/rfid", "card/read"},
        {"pexo/rfid/card/read", "pexo/rfid/", "card/read"},
        {"x/pexo/rfid/y", "pexo/rfid", "x/pexo/rfid/y"},
        {"pexo/rfidx/y", "pexo/rfid", "pexo/rfidx/y"},
        {"pexo/rfid", "pexo/rfid", ""},
        {"card/read", "", "card/read"},
        {"", "pexo", ""},
        {"other/topic", "pexo/rfid", "other/topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " less " + c.part);
        EXPECT_EQ(MQTT::Client::removeTopicPart(c.topic, c.part), c.result);
    }
}

TEST(MQTTClientOffline, ErrorMessageAndConversions)
{
    LogCapture logs;
    MQTT::Client client("pexo/rfid", "MQTT");
    // Error messages go to the relative "error" topic, with the JSON payload keys command and
    // error. Each one also writes exactly one log line quoting the error as JSON.
    MQTT::Message e = client.makeErrorMessage(nlohmann::json("Unknown topic"), "pexo/rfid/x");
    EXPECT_EQ(e.topic, "error");
    EXPECT_EQ(e.payload, R"({"command":"pexo/rfid/x","error":"Unknown topic"})");
    EXPECT_EQ(e.retained, MQTT::Retained::No);
    EXPECT_EQ(e.qos, MQTT::QoS::AtMostOnce);
    EXPECT_EQ(logs.lines("[MQTT::Client] Handling of topic 'pexo/rfid/x' failed: \"Unknown topic\"")
                  .size(),
              1u);

    // Received QoS and retained flag become the enumerators.
    Inbox inbox;
    client.subscribeCommand("card/#", inbox.handler(), true);
    // The base is stripped before dispatch, and the integer QoS 0/1/2 and retained bool become the
    // enumerators.
    client.onMessageReceived("pexo/rfid/card/read", "{}", 1, true);
    client.onMessageReceived("pexo/rfid/card/write", "", 2, false);
    client.onMessageReceived("pexo/rfid/card/x", "", 0, false);
    auto got = inbox.wait(3, 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].topic, "card/read");
    EXPECT_EQ(got[0].qos, MQTT::QoS::AtLeastOnce);
    EXPECT_EQ(got[0].retained, MQTT::Retained::Yes);
    EXPECT_EQ(got[1].qos, MQTT::QoS::ExactlyOnce);
    EXPECT_EQ(got[1].retained, MQTT::Retained::No);
    EXPECT_EQ(got[2].qos, MQTT::QoS::AtMostOnce);

    // A topic outside the base is no internal command, even when its text
    // matches one.
    client.onMessageReceived("card/read", "", 0, false);
    EXPECT_EQ(inbox.wait(4, 0).size(), 3u);

    // Nothing connected: publish says so.
    EXPECT_FALSE(client.publish(e, true));
}

TEST(MQTTClientOffline, RegistrationWhileStopped)
{
    MQTT::Client client("base", "MQTT");
    int first = 0, second = 0;
    EXPECT_TRUE(client.subscribeCommand("a", [&](const MQTT::Message&) { ++first; }, true));
    // A second registration on the same topic still returns true, but dispatch keeps going to the
    // first handler, as the counts below show.
    EXPECT_TRUE(client.subscribeCommand("a", [&](const MQTT::Message&) { ++second; }, true));
    client.onMessageReceived("base/a", "", 0, false);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(client.unsubscribeCommand("a", true));
    EXPECT_FALSE(client.unsubscribeCommand("a", true));
    // "a" was registered base-relative, so it is absent as an absolute topic and this returns
    // false.
    EXPECT_FALSE(client.unsubscribeCommand("a", false));
    client.stop(); // stopped already: nothing
    EXPECT_FALSE(client.isRunning());
}

TEST(MQTTClientOffline, PublishedAndReceivedLogLines)
{
    LogCapture logs;
    MQTT::Client client("b", "Remote");
    MQTT::Config c = client.getConfig();
    c.setLogPublished(true);
    c.setLogReceived(true);
    client.setConfig(c);
    MQTT::Message m{"t/x", "p\"q", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce};
    client.logPublished(Log::Level::Info, m);
    client.logReceived(Log::Level::Info, MQTT::Message{"t/y", "r", MQTT::Retained::No,
                                                       MQTT::QoS::AtMostOnce});
    // Each line is prefixed with "[<client name>::Client]", and the wording depends on whether the
    // message is retained.
    EXPECT_EQ(logs.lines("Publishing"),
              std::vector<std::string>{"[Remote::Client] Publishing retained message (qos=0): t/x"});
    EXPECT_EQ(logs.lines("message received"),
              std::vector<std::string>{"[Remote::Client] New message received (qos=1): t/y"});

    c.setLogfmt(true);
    c.setLogPayload(true);
    client.setConfig(c);
    client.logPublished(Log::Level::Info, m);
    // In logfmt mode the payload is quoted, with its inner quote escaped, and retained prints as
    // true/false.
    EXPECT_EQ(logs.lines("method=publish"),
              std::vector<std::string>{"lib=vastrel module=mqtt class=Client client=\"Remote\" "
                                       "method=publish topic=t/x qos=0 retained=true "
                                       "payload=\"p\\\"q\""});
}

// Each test gets its own broker and is skipped where mosquitto is missing.
class MQTTClientBroker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto and its client tools are not installed";
        ASSERT_TRUE(broker.start()) << broker.log();
    }
    MosquittoBroker broker;
};

TEST_F(MQTTClientBroker, DispatchAndErrorAnswers)
{
    MQTT::Client client("pexo/rfid", "MQTT");
    Inbox internal, external;
    // Registered while stopped: subscribed by the first connection's pass.
    ASSERT_TRUE(client.subscribeCommand("card/read", internal.handler(), true));
    ASSERT_TRUE(client.subscribeCommand("ext/#", external.handler(), false));
    ASSERT_TRUE(client.subscribeCommand(
        "boom", [](const MQTT::Message&) { throw std::runtime_error("broken"); }, true));
    ASSERT_TRUE(startClient(client, broker.url(), "dispatch"));
    ASSERT_TRUE(client.isRunning());
    ASSERT_TRUE(client.isConnected());
    EXPECT_TRUE(client.waitConnected(0));
    // The filter is subscribed but has no handler, so messages on it count as unknown.
    ASSERT_TRUE(client.subscribeExpectedResponse("stray/#")); // subscribed, no handler
    // The pass only sends the subscriptions: publish once the broker holds them.
    for (const char* filter : {"pexo/rfid/card/read", "ext/#", "pexo/rfid/boom", "stray/#"})
        ASSERT_TRUE(broker.waitForLog(std::string("\t") + filter + " (QoS 0)", Wait))
            << filter << "\n" << broker.log();

    auto errors = broker.subscribe("pexo/rfid/error");
    ASSERT_TRUE(errors);
    ASSERT_TRUE(broker.publish("pexo/rfid/card/read", "{\"template\":\"auto\"}", 1));
    ASSERT_TRUE(broker.publish("ext/a/b", "x"));
    // No handler takes it, so an "Unknown topic" error is published on "pexo/rfid/error", under
    // the base.
    ASSERT_TRUE(broker.publish("stray/x", "?"));
    ASSERT_TRUE(broker.publish("pexo/rfid/boom", "!"));

    auto in = internal.wait(1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].topic, "card/read");
    EXPECT_EQ(in[0].payload, "{\"template\":\"auto\"}");
    // Published at QoS 1 but subscribed at QoS 0, so the broker delivers at 0.
    EXPECT_EQ(in[0].qos, MQTT::QoS::AtMostOnce); // subscribed at QoS 0
    EXPECT_EQ(in[0].retained, MQTT::Retained::No);
    auto ex = external.wait(1);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].topic, "ext/a/b");

    // The error answers arrive in publish order: stray first, then the throwing handler's.
    auto answers = errors->wait(2, Wait);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].payload, R"({"command":"stray/x","error":"Unknown topic"})");
    EXPECT_EQ(answers[0].qos, 0);
    EXPECT_FALSE(answers[0].retained);
    EXPECT_EQ(answers[1].payload, R"({"command":"pexo/rfid/boom","error":"broken"})");

    // The client goes on after a failing handler.
    ASSERT_TRUE(broker.publish("pexo/rfid/card/read", "again"));
    EXPECT_EQ(internal.wait(2).size(), 2u);

    // Removing a base-relative handler unsubscribes the topic under the base.
    const size_t mark = broker.logSize();
    EXPECT_TRUE(client.unsubscribeCommand("card/read", true));
    EXPECT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from dispatch", Wait, mark));
    // The unsubscribe names the full topic, with the base in front of the relative "card/read".
    EXPECT_NE(broker.log().find("pexo/rfid/card/read", mark), std::string::npos);
}

TEST_F(MQTTClientBroker, PublishConvertsQosAndRetained)
{
    MQTT::Client client("pexo/rfid", "MQTT");
    ASSERT_TRUE(startClient(client, broker.url(), "publisher"));
    auto sub = broker.subscribe("pexo/rfid/out/#");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(client.publish({"out/q0", "zero", MQTT::Retained::No, MQTT::QoS::AtMostOnce}, true));
    EXPECT_TRUE(client.publish({"out/q1", "one", MQTT::Retained::No, MQTT::QoS::AtLeastOnce}, true));
    EXPECT_TRUE(client.publish({"out/q2", "two", MQTT::Retained::No, MQTT::QoS::ExactlyOnce}, true));
    // With false the topic is taken as given, not put under the base. The out-of-range QoS 7 goes
    // out at QoS 0, as the check below shows.
    EXPECT_TRUE(client.publish({"pexo/rfid/out/abs", "abs", MQTT::Retained::Yes,
                                static_cast<MQTT::QoS>(7)},
                               false));
    auto seen = sub->wait(4, Wait);
    ASSERT_EQ(seen.size(), 4u);
    std::map<std::string, MosquittoBroker::Received> byTopic;
    for (const auto& r : seen)
        byTopic[r.topic] = r;
    EXPECT_EQ(byTopic["pexo/rfid/out/q0"].qos, 0);
    EXPECT_EQ(byTopic["pexo/rfid/out/q1"].qos, 1);
    EXPECT_EQ(byTopic["pexo/rfid/out/q2"].qos, 2);
    EXPECT_EQ(byTopic["pexo/rfid/out/abs"].qos, 0);
    EXPECT_EQ(byTopic["pexo/rfid/out/abs"].payload, "abs");
    // A subscriber that arrives later still gets the message, which shows the broker kept it as
    // retained.
    auto later = broker.subscribe("pexo/rfid/out/abs");
    ASSERT_TRUE(later);
    auto kept = later->wait(1, Wait);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].retained);
}

TEST_F(MQTTClientBroker, EmptyBaseAnswersOnError)
{
    MQTT::Client client("", "MQTT");
    ASSERT_TRUE(startClient(client, broker.url(), ""));
    // An empty client id becomes the process id.
    EXPECT_TRUE(broker.waitForLog("as " + std::to_string(getpid()) + " ", Wait)) << broker.log();
    ASSERT_TRUE(client.subscribeExpectedResponse("peer/status"));
    auto errors = broker.subscribe("error");
    ASSERT_TRUE(errors);
    waitUntil([&] { return broker.log().find("\tpeer/status (QoS 0)") != std::string::npos; }, Wait);
    ASSERT_TRUE(broker.publish("peer/status", "{}"));
    auto answers = errors->wait(1, Wait);
    ASSERT_EQ(answers.size(), 1u);
    // With an empty base the error topic is plain "error".
    EXPECT_EQ(answers[0].payload, R"({"command":"peer/status","error":"Unknown topic"})");
}

// With a slot on strayMessageSignal, a message nobody takes and an RPC answer
// for no pending request go to the slot; nothing is answered on "error".
TEST_F(MQTTClientBroker, StrayMessagesGoToTheirSlotInsteadOfError)
{
    MQTT::Client client("", "MQTT");
    std::mutex lock;
    std::vector<std::string> strays;
    client.strayMessageSignal.connect([&](const std::string& topic) {
        std::lock_guard<std::mutex> guard(lock);
        strays.push_back(topic);
    });
    ASSERT_TRUE(startClient(client, broker.url(), "strays"));
    ASSERT_TRUE(client.subscribeExpectedResponse("peer/status"));
    ASSERT_TRUE(client.subscribeExpectedRpc("peer/sam/command"));
    auto errors = broker.subscribe("error");
    ASSERT_TRUE(errors);
    for (const char* filter : {"\tpeer/status (QoS 0)", "\tpeer/sam/command/response/+ (QoS 0)"})
        ASSERT_TRUE(broker.waitForLog(filter, Wait)) << broker.log();
    ASSERT_TRUE(broker.publish("peer/status", "{}"));
    // A six-digit id matches no pending request, so this answer is stray.
    ASSERT_TRUE(broker.publish("peer/sam/command/response/123456", "{}"));
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return strays.size() == 2;
        },
        Wait));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(strays, (std::vector<std::string>{"peer/status", "peer/sam/command/response/123456"}));
    }
    // Stopping first means no error answer can still arrive after the check below.
    client.stop();
    EXPECT_TRUE(errors->received().empty());
}

// Listeners connect before the client starts so none of its signals are missed; the inbox and
// counters are declared first so they outlive the client.
TEST_F(MQTTClientBroker, ReconnectsEvery2000msAndResubscribes)
{
    // What the signals touch outlives the client, whose destructor signals.
    Inbox inbox;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> failures;
    std::atomic<int> losses{0};
    MQTT::Client client("pexo/rfid", "MQTT");
    ASSERT_TRUE(client.subscribeCommand("card/read", inbox.handler(), true));
    client.connectFailedSignal.connect([&] {
        std::lock_guard<std::mutex> g(lock);
        failures.push_back(std::chrono::steady_clock::now());
    });
    client.disconnectedSignal.connect([&] { ++losses; });
    ClientConnectWatch watch(client);
    ASSERT_TRUE(startClient(client, broker.url(), "reconnecting"));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return losses >= 1; }, Wait));
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return failures.size() >= 3;
        },
        30000));
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 1; i < failures.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 failures[i] - failures[i - 1])
                                 .count();
            SCOPED_TRACE("gap " + std::to_string(i));
            // Gaps between failed attempts must be at least 1900 ms, just under the 2000 ms period
            // to allow for timer jitter. The 10000 ms upper bound still holds on a slow, sanitized
            // build.
            EXPECT_GE(gap, 1900);
            EXPECT_LE(gap, 10000);
        }
    }
    ASSERT_TRUE(broker.start()) << broker.log();
    // The first connect pass is counted too, so two passes mean one reconnect, which resubscribes
    // "card/read".
    ASSERT_TRUE(watch.waitPasses(2, 30000));
    ASSERT_TRUE(broker.waitForLog("\tpexo/rfid/card/read (QoS 0)", Wait)) << broker.log();
    ASSERT_TRUE(broker.publish("pexo/rfid/card/read", "after restart"));
    auto got = inbox.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "after restart");

    // Stopped: no more attempts.
    client.stop();
    const int passes = watch.passes();
    broker.stop();
    ASSERT_TRUE(broker.start());
    // 3000 ms is longer than one retry period, so a retry loop still running would have added a
    // pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(watch.passes(), passes);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(MQTTClientBroker, SetConfigRestartsOnlyOnChange)
{
    // Declared before the client so they still exist when its destructor signals a stop.
    std::atomic<int> stops{0}, starts{0}; // before the client: its destructor signals a stop
    MQTT::Client client("pexo/rfid", "MQTT");
    client.stoppedSignal.connect([&] { ++stops; });
    client.startedSignal.connect([&] { ++starts; });
    ClientConnectWatch watch(client);
    ASSERT_TRUE(startClient(client, broker.url(), "config-a"));
    EXPECT_EQ(starts, 1);
    client.start(); // running: nothing
    EXPECT_EQ(starts, 1);

    // An identical config triggers no stop and no start.
    EXPECT_TRUE(client.setConfig(client.getConfig()));
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(starts, 1);

    MQTT::Config changed = client.getConfig();
    changed.setClientId("config-b");
    // Changing the client id restarts the client once: one stop, then one start under the new id.
    EXPECT_TRUE(client.setConfig(changed));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(watch.waitPasses(2, Wait));
    EXPECT_TRUE(broker.waitForLog("as config-b", Wait));
    EXPECT_EQ(client.getConfig().getClientId(), "config-b");
}

TEST_F(MQTTClientBroker, PasswordIsNeverLogged)
{
    LogCapture logs;
    MQTT::Client client("pexo/rfid", "MQTT");
    MQTT::Config c = client.getConfig();
    c.setUsername("varnel");
    c.setPassword("Pa55-secret");
    c.setLogSubscriptions(true);
    c.setLogLowLevel(true);
    client.setConfig(c);
    ASSERT_TRUE(startClient(client, broker.url(), "quiet"));
    client.getConfig().print();
    // The password must not appear in the connection logs, subscription logs or the printed
    // config.
    EXPECT_EQ(logs.text().find("Pa55-secret"), std::string::npos);
}

TEST(MQTTClientTls, SslUrlChecksTheServerCertificate)
{
    if (!MosquittoBroker::available())
        GTEST_SKIP() << "mosquitto and its client tools are not installed";
    MosquittoBroker::Options opts;
    opts.withTls = true;
    MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.start()) << broker.log();

    // The client sets no trust store of its own: the library's default one
    // is taken from SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", broker.otherCaFile().c_str(), 1);
    {
        std::atomic<int> failed{0}; // before the client, which signals into it
        MQTT::Client client("", "MQTT");
        client.connectFailedSignal.connect([&] { ++failed; });
        // Fails within 4000 ms, and connectFailedSignal fires at least once.
        EXPECT_FALSE(startClient(client, broker.tlsUrl(), "tls-wrong-ca", 4000));
        EXPECT_GE(failed, 1);
    }
    setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    MQTT::Client client("", "MQTT");
    EXPECT_TRUE(startClient(client, broker.tlsUrl(), "tls-right-ca"));
    // setenv changes the whole process, so removing it keeps later tests on the default trust
    // store.
    unsetenv("SSL_CERT_FILE");
}
