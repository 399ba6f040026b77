// Library threads, connect threads and callers meet here: also run under ThreadSanitizer.

#include "Vastrel/MQTTClient.h"

#include "support/FakeConnackBroker.h"
#include "support/MosquittoBroker.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>
#include <mqtt/exception.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

using varnel_test::FakeConnackBroker;
using varnel_test::LogCapture;
using varnel_test::MosquittoBroker;
using varnel_test::RecordingListener;

namespace {

// Deadline for anything a broker, the library or another thread does: long
// enough for a sanitized build on a busy machine, and only reached on failure.
constexpr int Wait = 20000;

#define REQUIRE_BROKER()                                                                    \
    do {                                                                                    \
        if (!MosquittoBroker::available())                                                  \
            GTEST_SKIP() << "mosquitto and its client tools are not installed";              \
    } while (0)

std::string allBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s + std::string("\0\0end", 5);
}

// Connects a fresh client to the URL and waits for the session.
void connectTo(MQTTClient& client, RecordingListener& listener, const std::string& url,
               const std::string& id = "varnel-test-client")
{
    client.setUrl(url);
    client.setClientId(id);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(listener.waitFor("connect", Wait), "connected");
}

} // namespace

TEST(MQTTMemoryPersistence, PutJoinsBuffersAndReplaces)
{
    MQTTMemoryPersistence p;
    std::string a = "ab", b, c = "c";
    p.put("k1", {mqtt::string_view(a), mqtt::string_view(b), mqtt::string_view(c)});
    EXPECT_EQ(p.get("k1"), "abc");
    std::string bin("x\0y", 3);
    p.put("k1", {mqtt::string_view(bin)});
    EXPECT_EQ(p.get("k1"), bin);
    EXPECT_TRUE(p.contains_key("k1"));
    EXPECT_FALSE(p.contains_key("k"));
}

TEST(MQTTMemoryPersistence, MissingKeysThrowCodeMinusTwo)
{
    MQTTMemoryPersistence p;
    try {
        p.get("nope");
        FAIL() << "get of a missing key did not throw";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
        EXPECT_NE(std::string(e.what()).find("MQTTMemoryPersistance::get(): Key not found."),
                  std::string::npos);
    }
    try {
        p.remove("nope");
        FAIL() << "remove of a missing key did not throw";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
    }
}

TEST(MQTTMemoryPersistence, KeysAreSortedAndPerInstance)
{
    MQTTMemoryPersistence p, q;
    EXPECT_TRUE(p.keys().empty());
    std::string v = "v";
    for (const char* k : {"s-2", "c-1", "s-10"})
        p.put(k, {mqtt::string_view(v)});
    q.put("other", {mqtt::string_view(v)});
    auto keys = p.keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], "c-1");
    EXPECT_EQ(keys[1], "s-10");
    EXPECT_EQ(keys[2], "s-2");
    ASSERT_EQ(q.keys().size(), 1u);
    p.remove("c-1");
    EXPECT_FALSE(p.contains_key("c-1"));
    p.clear();
    EXPECT_FALSE(p.contains_key("s-2"));
    EXPECT_TRUE(p.keys().empty());
    EXPECT_TRUE(q.contains_key("other"));
}

// Library threads of two connections use their stores at the same time.
TEST(MQTTMemoryPersistence, ConcurrentUseKeepsEveryEntry)
{
    MQTTMemoryPersistence p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p, t] {
            for (int i = 0; i < 500; ++i) {
                std::string v = std::to_string(i);
                p.put("t" + std::to_string(t) + "-" + v, {mqtt::string_view(v)});
                if (i % 50 == 0)
                    (void)p.keys();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(p.keys().size(), 2000u);
    EXPECT_EQ(p.get("t3-499"), "499");
}

TEST(MQTTClient, OperationsBeforeConnectFail)
{
    LogCapture logs;
    RecordingListener listener;
    MQTTClient client(&listener);
    EXPECT_FALSE(client.publish("a", "b", 0, false));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.wait(0));
    EXPECT_TRUE(logs.lines("Client not connected.").empty()) << "logged with the switch off";

    client.setLogEnabled(true);
    EXPECT_FALSE(client.subscribe("a", 0));
    EXPECT_FALSE(client.unsubscribe("a"));
    EXPECT_FALSE(client.disconnect(0));
    EXPECT_FALSE(client.publish("a", "b", 1, true));
    EXPECT_EQ(logs.lines("[MQTTClient] Client not connected.").size(), 4u);
    EXPECT_TRUE(listener.events().empty());
}

// Payloads carry broker passwords and SAM keys: the debug log shows them only
// through the owner's filter, else by their size.
TEST(MQTTClient, PayloadsReachTheLogOnlyThroughTheFilter)
{
    LogCapture logs;
    MQTTClient client(nullptr);
    client.setLogEnabled(true);
    const std::string secret = R"({"password":"hunter2"})";
    client.publish("config/set", secret, 0, false);
    client.message_arrived(mqtt::make_message("config/set", secret));
    EXPECT_EQ(2u, logs.lines("Data      = (22 bytes)").size());

    client.setPayloadLogFilter([](const std::string& topic, const std::string& payload) {
        return topic + " " + std::to_string(payload.size()) + " masked";
    });
    client.publish("config/set", secret, 0, false);
    client.message_arrived(mqtt::make_message("config/set", secret));
    EXPECT_EQ(2u, logs.lines("Data      = 'config/set 22 masked'").size());
    EXPECT_EQ(std::string::npos, logs.text().find("hunter2"));
}

TEST(MQTTClient, SettingsAccessors)
{
    MQTTClient client(nullptr);
    EXPECT_EQ(client.clientId(), "pexo_mqtt_client");
    EXPECT_EQ(client.url(), "");
    EXPECT_EQ(client.username(), "");
    EXPECT_EQ(client.password(), "");
    client.setClientId("id1");
    client.setUrl("tcp://127.0.0.1:1");
    client.setUsername("user");
    client.setPassword("pw");
    EXPECT_EQ(client.clientId(), "id1");
    EXPECT_EQ(client.url(), "tcp://127.0.0.1:1");
    EXPECT_EQ(client.username(), "user");
    EXPECT_EQ(client.password(), "pw");
}

TEST(MQTTClient, PublishAndSubscribeKeepPayloadBytes)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    RecordingListener listener;
    MQTTClient client(&listener);
    connectTo(client, listener, broker.url());
    EXPECT_TRUE(client.isConnected());

    // Into our client, from mosquitto_pub.
    ASSERT_TRUE(client.subscribe("in/#", 0));
    EXPECT_EQ(listener.waitFor("subscribe", Wait), "subscribed in/#");
    EXPECT_TRUE(client.wait(-1));
    ASSERT_TRUE(broker.publish("in/bytes", allBytes(), 1));
    auto got = listener.waitMessages(1, Wait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "in/bytes");
    EXPECT_EQ(got[0].payload, allBytes());
    EXPECT_EQ(got[0].qos, 0); // granted QoS 0
    EXPECT_FALSE(got[0].retained);

    // Out of our client, to mosquitto_sub.
    auto sub = broker.subscribe("out/#");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(client.publish("out/q1", allBytes(), 1, false));
    ASSERT_TRUE(client.publish("out/q2", "", 2, false));
    ASSERT_TRUE(client.publish("out/q0", "x", 0, false));
    EXPECT_TRUE(listener.waitFor("delivered", Wait).size() > 0);
    auto seen = sub->wait(3, Wait);
    ASSERT_EQ(seen.size(), 3u);
    // Messages of different QoS may overtake each other.
    std::map<std::string, MosquittoBroker::Received> byTopic;
    for (const auto& r : seen)
        byTopic[r.topic] = r;
    EXPECT_EQ(byTopic["out/q1"].payload, allBytes());
    EXPECT_EQ(byTopic["out/q1"].qos, 1);
    EXPECT_EQ(byTopic["out/q2"].payload, "");
    EXPECT_EQ(byTopic["out/q2"].qos, 2);
    EXPECT_EQ(byTopic["out/q0"].payload, "x");
    EXPECT_EQ(byTopic["out/q0"].qos, 0);
    EXPECT_GE(listener.waitCount("sent ", 3, Wait), 3u);

    // A retained message reaches a later subscriber with its flag.
    ASSERT_TRUE(client.publish("keep/me", "kept", 1, true));
    EXPECT_TRUE(client.wait(Wait));
    ASSERT_TRUE(client.subscribe("keep/#", 1));
    auto all = listener.waitMessages(2, Wait);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].payload, "kept");
    EXPECT_TRUE(all[1].retained);
    EXPECT_EQ(all[1].qos, 1);

    ASSERT_TRUE(client.unsubscribe("keep/#"));
    EXPECT_EQ(listener.waitFor("unsubscribed", Wait), "unsubscribed keep/#");
    ASSERT_TRUE(client.disconnect(0));
    EXPECT_EQ(listener.waitFor("disconnected", Wait), "disconnected");
    EXPECT_FALSE(client.isConnected());
}

TEST(MQTTClient, PublishAfterBrokerLossReportsFailure)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    RecordingListener listener;
    MQTTClient client(&listener);
    connectTo(client, listener, broker.url());
    broker.stop();
    ASSERT_EQ(listener.waitFor("disconnected", Wait), "disconnected");
    // Handed to nobody: reported as not sent.
    EXPECT_FALSE(client.publish("a/b", "lost", 1, false));
}

TEST(MQTTClient, WillIsPublishedWhenHolderIsKilled)
{
    REQUIRE_BROKER();
    const std::string holder = std::string(VARNEL_BINARY_DIR) + "/tests/mqtt-will-holder";
    if (access(holder.c_str(), X_OK) != 0)
        GTEST_SKIP() << "build the mqtt-will-holder program first";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sub = broker.subscribe("holder/status");
    ASSERT_TRUE(sub);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(holder.c_str(), holder.c_str(), broker.url().c_str(), "will-holder",
              "holder/status", "{ \"service\": false }", static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool up = broker.waitForLog("as will-holder", Wait);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(up) << broker.log();
    EXPECT_TRUE(broker.waitForLog("Will message specified", Wait)) << broker.log();

    auto seen = sub->wait(1, Wait);
    ASSERT_EQ(seen.size(), 1u) << broker.log();
    EXPECT_EQ(seen[0].topic, "holder/status");
    EXPECT_EQ(seen[0].payload, "{ \"service\": false }");
    // A clean disconnect would not have sent it; the retained copy stays.
    auto later = broker.subscribe("holder/status");
    ASSERT_TRUE(later);
    auto kept = later->wait(1, Wait);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].retained);
}

TEST(MQTTClient, WillSetAfterConnectWaitsForNextConnect)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    RecordingListener listener;
    MQTTClient client(&listener);
    connectTo(client, listener, broker.url(), "will-later");
    EXPECT_TRUE(broker.waitForLog("No will message specified.", Wait));
    client.setWill("w/t", "gone", 1, false);
    EXPECT_EQ(broker.log().find("Will message specified"), std::string::npos);

    const size_t mark = broker.logSize();
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(broker.waitForLog("Will message specified (4 bytes)", Wait, mark)) << broker.log();
}

TEST(MQTTClient, SecondConnectUsesTheNewSettings)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    FakeConnackBroker silent(-1);
    ASSERT_TRUE(silent.listening());
    RecordingListener listener;
    MQTTClient client(&listener);
    client.setUrl(silent.url());
    client.setClientId("first");
    client.connect();
    ASSERT_TRUE(varnel_test::waitUntil([&] { return silent.connects() >= 1; }, Wait));
    client.setUrl(broker.url());
    client.setClientId("second");
    client.connect();
    ASSERT_EQ(listener.waitFor("connect", Wait), "connected");
    EXPECT_TRUE(broker.waitForLog("as second", Wait));
    // The replaced attempt reports nothing, not even its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(listener.count("connect failed"), 0u);
    EXPECT_EQ(listener.count("connected"), 1u);
    EXPECT_TRUE(client.isConnected());
}

TEST(MQTTClient, RefusedLoginAndAcceptedLogin)
{
    REQUIRE_BROKER();
    MosquittoBroker::Options opts;
    opts.withPassword = true;
    MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.start()) << broker.log();

    RecordingListener refused;
    {
        MQTTClient client(&refused);
        client.setUrl(broker.url());
        client.setUsername(opts.username);
        client.setPassword("wrong");
        client.connect();
        const std::string e = refused.waitFor("connect", Wait);
        EXPECT_TRUE(e == "connect failed: Not authorized" ||
                    e == "connect failed: Bad user name or password")
            << e;
    }
    RecordingListener anonymous;
    {
        MQTTClient client(&anonymous);
        client.setUrl(broker.url());
        client.connect();
        EXPECT_NE(anonymous.waitFor("connect", Wait), "connected");
    }
    RecordingListener accepted;
    MQTTClient client(&accepted);
    client.setUrl(broker.url());
    client.setUsername(opts.username);
    client.setPassword(opts.password);
    client.connect();
    EXPECT_EQ(accepted.waitFor("connect", Wait), "connected");
}

TEST(MQTTClient, TlsWithTestCa)
{
    REQUIRE_BROKER();
    MosquittoBroker::Options opts;
    opts.withTls = true;
    MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.start()) << broker.log();

    RecordingListener good;
    MQTTClient client(&good);
    client.setTrustStore(broker.caFile());
    client.setEnableServerCertAuth(true);
    connectTo(client, good, broker.tlsUrl(), "tls-good");
    ASSERT_TRUE(client.subscribe("tls/t", 0));
    ASSERT_EQ(good.waitFor("subscribed", Wait), "subscribed tls/t");
    ASSERT_TRUE(client.publish("tls/t", allBytes(), 1, false));
    auto got = good.waitMessages(1, Wait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, allBytes());

    RecordingListener wrongCa;
    MQTTClient other(&wrongCa);
    other.setTrustStore(broker.otherCaFile());
    other.setEnableServerCertAuth(true);
    other.setUrl(broker.tlsUrl());
    other.setClientId("tls-bad");
    other.connect();
    EXPECT_NE(wrongCa.waitFor("connect", Wait).find("connect failed"), std::string::npos);
    EXPECT_EQ(wrongCa.count("connected"), 0u);
}

struct ConnackCase {
    int code; // < 0: no CONNACK at all
    const char* reason;
    const char* name;
};

void PrintTo(const ConnackCase& c, std::ostream* os)
{
    *os << c.name;
}

class MQTTClientConnack : public ::testing::TestWithParam<ConnackCase>
{
};

TEST_P(MQTTClientConnack, RefusalCodeGivesItsReason)
{
    FakeConnackBroker fake(GetParam().code);
    ASSERT_TRUE(fake.listening());
    RecordingListener listener;
    MQTTClient client(&listener);
    client.setUrl(fake.url());
    client.connect();
    // A silent broker takes the 5 s connect time-out.
    EXPECT_EQ(listener.waitFor("connect", GetParam().code < 0 ? 10000 : Wait),
              std::string("connect failed: ") + GetParam().reason);
    EXPECT_GE(fake.connects(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MQTTClientConnack,
    ::testing::Values(ConnackCase{1, "Unacceptable protocol version", "BadVersion"},
                      ConnackCase{2, "Identifier rejected", "BadId"},
                      ConnackCase{3, "Service unavailable", "Unavailable"},
                      ConnackCase{4, "Bad user name or password", "BadLogin"},
                      ConnackCase{5, "Not authorized", "NotAuthorized"},
                      ConnackCase{7, "Unknown reason", "UnknownCode"},
                      // No CONNACK within the 5 s connect time-out.
                      ConnackCase{-1, "Connection timeout", "Silent"}),
    [](const ::testing::TestParamInfo<ConnackCase>& info) { return info.param.name; });

TEST(MQTTClient, UnusableUrlDoesNotEndTheProcess)
{
    RecordingListener listener;
    MQTTClient client(&listener);
    client.setUrl("nosuchscheme://127.0.0.1:1");
    client.connect();
    EXPECT_NE(listener.waitFor("connect failed", Wait), "");
    EXPECT_FALSE(client.isConnected());
}

// Connects replace the library client while another thread keeps
// publishing through it; under the sanitizers any use of a destroyed client
// shows up here.
TEST(MQTTClient, ReconnectWhilePublishing)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    RecordingListener listener;
    MQTTClient client(&listener);
    connectTo(client, listener, broker.url(), "busy");
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread publisher([&] {
        while (!done) {
            if (client.publish("busy/t", "payload", 1, false))
                ++sent;
            client.isConnected();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 6; ++i) {
        client.connect();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // Past the quiet time, so replaced clients are destroyed while the
    // publisher runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    client.connect();
    EXPECT_TRUE(varnel_test::waitUntil([&] { return client.isConnected(); }, Wait));
    const int before = sent;
    EXPECT_TRUE(varnel_test::waitUntil([&] { return sent > before; }, Wait));
    done = true;
    publisher.join();
    EXPECT_GT(sent, 0);
}

TEST(MQTTClient, DestroyedWhileConnectThreadRuns)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    for (int i = 0; i < 5; ++i) {
        RecordingListener listener;
        MQTTClient client(&listener);
        client.setUrl(broker.url());
        client.setClientId("short-lived-" + std::to_string(i));
        client.connect();
        client.connect();
    }
    SUCCEED();
}

namespace {

// Subscribes and publishes from inside the library's callbacks, as any
// listener may (the command client publishes its error answers there).
class CallingListener : public RecordingListener
{
public:
    MQTTClient* client = nullptr;
    std::atomic<int> connections{0};
    std::atomic<int> received{0};

    void onConnected() override
    {
        client->subscribe("calling/hello", 0);
        client->publish("calling/hello", "x", 0, false);
        ++connections;
    }
    void onMessageReceived(const std::string&, const std::string&, int, bool) override
    {
        client->publish("calling/echo", "x", 0, false);
        ++received;
    }
};

} // namespace

// Each connect replaces the library client while the new one's callbacks
// call back into the client: the connect thread, reaping replaced clients,
// must never hold the client's lock while it asks the library, which holds
// its own lock while it calls back.
TEST(MQTTClient, ReconnectingWhileCallbacksCallInNeverDeadlocks)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    CallingListener listener;
    MQTTClient client(&listener);
    listener.client = &client;
    client.setUrl(broker.url());
    client.setClientId("reconnecting");
    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done) {
            client.publish("calling/load", std::string(512, 'l'), 0, false);
            client.isConnected();
        }
    });
    int reconnections = 0;
    for (; reconnections < 40; ++reconnections) {
        const int connected = listener.connections;
        client.connect();
        if (!varnel_test::waitUntil([&] { return listener.connections > connected; }, Wait))
            break;
        const int before = listener.received;
        client.subscribe("calling/load", 0);
        if (!varnel_test::waitUntil([&] { return listener.received > before; }, Wait))
            break;
    }
    done = true;
    caller.join();
    ASSERT_EQ(40, reconnections) << "stuck after " << reconnections << " reconnections";
    EXPECT_TRUE(varnel_test::waitUntil([&] { return client.isConnected(); }, Wait));
}

namespace {

// The system call a thread of this process is blocked in, as the kernel shows
// it: number and arguments, "running" while it runs, "" once it has ended.
std::string blockedCall(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line;
}

// Brings about in every run the meeting the reconnection test above gets only
// by chance. A failed connect's thread calls onConnectFailed before it tidies
// up the replaced clients; there this listener sends itself a message and
// keeps the callback that receives it, and with it the library's lock, until
// the connect thread has gone on and sleeps on a lock. Only then does the
// callback call in.
class LockHoldingListener : public RecordingListener
{
public:
    MQTTClient* client = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};   // the callback holds the library's lock
    std::atomic<bool> heldOnTime{false};
    std::atomic<bool> released{false};  // the connect thread left onConnectFailed
    std::atomic<bool> calling{false};
    std::atomic<bool> called{false};
    std::atomic<pid_t> connectThread{0};

    void onConnected() override
    {
        // Calls in under the library's lock at each session.
        client->subscribe("holding/trap", 0);
        RecordingListener::onConnected();
    }
    void onConnectFailed(const std::string& reason) override
    {
        RecordingListener::onConnectFailed(reason);
        if (!armed.exchange(false))
            return;
        connectThread = static_cast<pid_t>(syscall(SYS_gettid));
        client->publish("holding/trap", "x", 0, false);
        heldOnTime = varnel_test::waitUntil([this] { return holding.load(); }, Wait);
        released = true;
    }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override
    {
        RecordingListener::onMessageReceived(topic, payload, qos, retained);
        if (topic != "holding/trap" || holding.exchange(true))
            return;
        varnel_test::waitUntil([this] { return released.load(); }, Wait);
        // The same futex wait seen in three reads in a row is one long wait,
        // not short ones; an ended thread waits for nothing.
        std::string last;
        int seen = 0;
        varnel_test::waitUntil(
            [&] {
                const std::string now = blockedCall(connectThread);
                if (now.empty())
                    return true;
                const bool onLock = now.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
                seen = onLock && now == last ? seen + 1 : 0;
                last = now;
                return seen >= 2;
            },
            Wait);
        calling = true;
        client->subscribe("holding/after", 0);
        called = true;
    }
};

} // namespace

// After a failed connect its thread tidies up the replaced clients, asking
// the library about each; meanwhile a callback, holding the library's lock,
// calls in. Asking under the client's own lock deadlocks here in every run.
TEST(MQTTClient, ConnectThreadTidyingUpWhileACallbackCallsInNeverDeadlocks)
{
    REQUIRE_BROKER();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    LockHoldingListener listener;
    MQTTClient client(&listener);
    listener.client = &client;
    client.setUrl(broker.url());
    client.setClientId("holding");
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(1u, listener.waitCount("subscribed holding/trap", 1, Wait));
    // The first client, replaced, stays among the replaced ones until a
    // later connect tidies up.
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(2u, listener.waitCount("subscribed holding/trap", 2, Wait));

    // Refused before any client is built: the session in use stays.
    listener.armed = true;
    client.setUrl("nosuchscheme://127.0.0.1:1");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(varnel_test::waitUntil([&] { return listener.calling.load(); }, 3 * Wait))
        << "the callback never called in; " << listener.waitFor("connect failed", 0)
        << (listener.heldOnTime ? "" : ", the message sent then never came back");
    if (!varnel_test::waitUntil([&] { return listener.called.load(); }, Wait)) {
        // The stuck callback keeps the library's lock for good: no client of
        // this process could end, so neither can the process.
        ADD_FAILURE() << "deadlock: a callback calling in waits for a connect thread "
                         "that holds the client's lock while it waits for the library's";
        broker.stop();
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    EXPECT_TRUE(listener.heldOnTime.load());
    EXPECT_EQ("subscribed holding/after", listener.waitFor("subscribed holding/after", Wait));
    EXPECT_TRUE(client.isConnected());

    // And the next connect still gives a session.
    client.setUrl(broker.url());
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(3u, listener.waitCount("subscribed holding/trap", 3, Wait));
}

// The owner's delayed work: in due order, never on the calling thread, and
// dropped with the client unless it already runs.
TEST(MQTTClient, ScheduledTasksRunInDueOrderAndEndWithTheClient)
{
    RecordingListener listener;
    std::mutex lock;
    std::vector<int> order;
    std::atomic<bool> otherThread{true};
    const auto self = std::this_thread::get_id();
    {
        MQTTClient client(&listener);
        auto note = [&](int n) {
            return [&, n] {
                if (std::this_thread::get_id() == self)
                    otherThread = false;
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(n);
            };
        };
        client.schedule(300, note(3));
        client.schedule(0, note(1));
        client.schedule(0, note(2));
        client.schedule(600000, note(99));
        ASSERT_TRUE(varnel_test::waitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                return order.size() == 3;
            },
            Wait));
        // A running task is waited for by the destructor.
        std::atomic<bool> started{false};
        client.schedule(0, [&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(4);
        });
        ASSERT_TRUE(varnel_test::waitUntil([&] { return started.load(); }, Wait));
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
    EXPECT_TRUE(otherThread);
}
