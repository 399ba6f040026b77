// What a client of the broker can send the real varnel: a megabyte of text
// in one payload, a retained change of the settings, a base that is no topic
// prefix, a broker address it could not connect with, the password's mask
// with another broker; and what a refused secrets file leaves it able to do
// with a card.

#include "support/RemoteSamFixture.h"
#include "support/TopicWatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::TopicWatch;
using varnel_test::VarnelNode;

// The longest line of a log.
size_t longestLine(const std::string& log)
{
    size_t longest = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        longest = std::max(longest, line.size());
    return longest;
}

class HostInput : public varnel_test::RemoteSamFixture
{
protected:
    void startA(const VarnelNode::Options& options = VarnelNode::Options())
    {
        m_a = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(m_a->start(options)) << m_a->why();
    }

    std::unique_ptr<TopicWatch> watch(const std::string& filter)
    {
        auto sub = m_broker.subscribe(filter);
        EXPECT_TRUE(sub);
        return sub ? std::make_unique<TopicWatch>(std::move(sub)) : nullptr;
    }
};

// A line too long for one syslog datagram makes glibc write it to the
// console while it holds the lock every logging thread waits for; the same
// text published on "error" goes to every host. One megabyte of outside text
// must leave short lines, a short error and a service that still answers.
TEST_F(HostInput, AMegabyteInOnePayloadLeavesShortLinesAndAnAnsweringService)
{
    startA(); // at debug level: payloads are logged too
    const std::string base = m_a->base();
    auto w = watch(base + "/error");
    ASSERT_TRUE(w);

    // An unterminated string: the parser's message quotes all of it.
    const std::string malformed = "\"" + std::string(1 << 20, 'a');
    const std::string valid = json{{"template", std::string(1 << 20, 'b')}}.dump();
    ASSERT_TRUE(m_broker.publish(base + "/card/read", malformed));
    ASSERT_TRUE(m_broker.publish(base + "/card/read", valid));
    // Served after both: an answer says the service thread is through them.
    json alive = call(*m_a, "status/get", json::object());
    EXPECT_EQ(true, alive["completed"]) << "the service still answers";

    auto parseError = w->next(base + "/error", 30000, [](const json& j) {
        return j.value("command", "") == "card/read" && j.value("what", "").find("parse error") != std::string::npos;
    });
    ASSERT_FALSE(parseError.topic.empty());
    EXPECT_LT(parseError.payload.size(), 1024u);
    const std::string what = json::parse(parseError.payload)["what"];
    EXPECT_NE(std::string::npos, what.find("bytes)")) << what;

    ASSERT_TRUE(m_a->waitForLog("Command failed: card/read, reason:", 30000));
    const std::string log = m_a->log();
    EXPECT_NE(std::string::npos, log.find("(" + std::to_string(valid.size()) + " bytes)"))
        << "the valid payload logged by its size";
    EXPECT_LT(longestLine(log), 2048u);
}

// A base that leaves room for the status topic (the will) and for no
// command topic: a topic holds at most 65535 bytes. Every subscription fails
// and is tried again every 2 s; a line holding the whole topic sent 64 kB to
// syslog each time.
TEST_F(HostInput, SubscriptionsUnderABaseTooLongForATopicAreLoggedCut)
{
    VarnelNode node(m_broker);
    VarnelNode::Options options;
    options.base = std::string(65535 - std::string("/status").size(), 'b');
    EXPECT_FALSE(node.start(options)) << "never subscribed";
    ASSERT_TRUE(node.waitForLog("Failed to subscribe to topic '", 30000)) << node.report();
    const std::string log = node.log();
    EXPECT_NE(std::string::npos, log.find("... (" + std::to_string(options.base.size() + 11) + " bytes)"))
        << "the topic's size noted";
    EXPECT_LT(longestLine(log), 2048u);
}

// A retained "config/set" would run again at every start: the service would
// publish under another base while it still listens under its own.
TEST_F(HostInput, ARetainedConfigSetIsRefusedAndABaseMustBeATopicPrefix)
{
    const std::string base = VarnelNode::Options().base;
    ASSERT_TRUE(m_broker.publish(base + "/config/set", R"({"base":"moved/away"})", 1, true));
    auto w = watch("#");
    ASSERT_TRUE(w);
    startA();

    auto refused = w->next(base + "/error", 30000, [](const json& j) { return j.value("command", "") == "config/set"; });
    ASSERT_FALSE(refused.topic.empty());
    EXPECT_EQ("Retained command not executed", json::parse(refused.payload)["what"]);
    json settings = call(*m_a, "config/get", json::object());
    ASSERT_EQ(true, settings["completed"]) << settings;
    EXPECT_EQ(base, settings["data"]["base"]);

    // Each would leave the service reconnecting for ever or publishing where
    // no host listens.
    for (const std::string& bad : {std::string("+"), std::string("pexo/#"), std::string("pexo/+/rfid"),
                                   std::string("pexo//rfid"), std::string("pexo\0rfid", 9)}) {
        SCOPED_TRACE(json(bad).dump());
        json answer = call(*m_a, "config/set", json{{"base", bad}});
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_EQ(-1, answer["error"]["code"]);
        EXPECT_NE(std::string::npos, answer["error"].value("what", "").find("Invalid base")) << answer;
    }
    ASSERT_TRUE(m_broker.publish(base + "/config/set", R"({"base":"a/#"})"));
    auto plain = w->next(base + "/error", 30000, [](const json& j) {
        return j.value("command", "") == "error" && j.value("what", "").find("Invalid base") != std::string::npos;
    });
    EXPECT_FALSE(plain.topic.empty());
    settings = call(*m_a, "config/get", json::object());
    ASSERT_EQ(true, settings["completed"]) << settings;
    EXPECT_EQ(base, settings["data"]["base"]);
}

// Until the broker answers "status/get" of the node again after a
// reconnection; its answer (null when it never did).
json answerAfterReconnection(varnel_test::RpcClient& client, VarnelNode& node)
{
    json answer;
    for (int i = 0; i < 12 && answer.is_null(); ++i)
        answer = client.callJson(node.base() + "/status/get", json::object(), 5000);
    return answer;
}

// The broker address and the base of a "config/set" are used at the next
// connection: one the client cannot connect with, or a base the broker will
// not take, would keep the validator off the broker until it is restarted
// by hand. Refused, and the validator is back after a broker restart.
TEST_F(HostInput, ConfigSetRefusesABrokerAddressOrBaseItCouldNotUse)
{
    startA();
    const std::string base = m_a->base();
    const std::string url = "127.0.0.1:" + std::to_string(m_broker.port());
    struct Row {
        std::string url;
        std::string base;
        const char* what;
    };
    // The base rows last: before this was checked, an accepted base moved
    // the answers away from where the host listens.
    const Row rows[] = {
        {"127.0.0.1:0", base, "Invalid url"},
        {"127.0.0.1:65536", base, "Invalid url"},
        {"127.0.0.1:-1", base, "Invalid url"},
        {"", base, "Invalid url"},
        {"ssl://127.0.0.1:" + std::to_string(m_broker.port()), base, "Invalid url"},
        {"http://127.0.0.1:" + std::to_string(m_broker.port()), base, "Invalid url"},
        {url, std::string(70000, 'a'), "Invalid base"},
        {url, "$SYS/x", "Invalid base"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + " " + row.base.substr(0, 20) + " (" + std::to_string(row.base.size()) + ")");
        json answer = call(*m_a, "config/set", json{{"url", row.url}, {"base", row.base}}, 10000);
        EXPECT_EQ(false, answer["completed"]) << answer.dump().substr(0, 300);
        EXPECT_EQ(-1, answer["error"]["code"]);
        EXPECT_NE(std::string::npos, answer["error"].value("what", "").find(row.what)) << answer.dump().substr(0, 300);
        json settings = call(*m_a, "config/get", json::object(), 10000);
        EXPECT_EQ(url, settings["data"]["url"]) << settings.dump().substr(0, 300);
        EXPECT_EQ(base, settings["data"]["base"]);
    }
    ASSERT_TRUE(m_broker.restart()) << m_broker.log();
    json status = answerAfterReconnection(*m_client, *m_a);
    EXPECT_EQ(true, status["completed"]) << "the validator is back on the broker";
}

// The password held is given for one broker and one user. The mask that
// "config/get" shows in its place must not carry it to a broker that a
// client allowed to publish "config/set" names: each refusal below comes
// after the password has been set again, and the last one would have sent
// it to the other broker at the next connection.
TEST_F(HostInput, TheBrokerPasswordDoesNotFollowAChangedUrlOrUser)
{
    MosquittoBroker::Options collecting;
    collecting.withPassword = true;
    collecting.username = "host";
    collecting.password = "brokerpw";
    MosquittoBroker other(collecting);
    ASSERT_TRUE(other.start()) << other.log();
    VarnelNode::Options options;
    options.mqtt = {{"username", "host"}, {"password", "brokerpw"}};
    startA(options);
    const std::string base = m_a->base();
    const std::string here = "127.0.0.1:" + std::to_string(m_broker.port());
    const std::string there = "127.0.0.1:" + std::to_string(other.port());
    const json held = {{"url", here}, {"username", "host"}, {"password", "brokerpw"}, {"base", base}};

    json kept =
        call(*m_a, "config/set", {{"url", here}, {"username", "host"}, {"password", "********"}, {"base", base}});
    EXPECT_EQ(true, kept["completed"]) << "the mask keeps the password for the same broker and user: " << kept;
    EXPECT_EQ("********", kept["data"]["password"]);

    struct Row {
        const char* name;
        json payload;
        bool refused; // else taken, with no password
    };
    const Row rows[] = {
        {"another user, no password", {{"url", here}, {"username", "other"}, {"base", base}}, false},
        {"another broker, no password", {{"url", there}, {"username", "host"}, {"base", base}}, false},
        {"another user, the mask", {{"url", here}, {"username", "other"}, {"password", "********"}, {"base", base}},
         true},
        {"another broker, the mask", {{"url", there}, {"username", "host"}, {"password", "********"}, {"base", base}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(true, call(*m_a, "config/set", held)["completed"]);
        json answer = call(*m_a, "config/set", row.payload);
        json settings = call(*m_a, "config/get", json::object());
        if (!row.refused) {
            EXPECT_EQ(true, answer["completed"]) << answer;
            EXPECT_EQ("", answer["data"]["password"]) << "left out: no password";
            EXPECT_EQ(row.payload["url"], settings["data"]["url"]) << settings;
            continue;
        }
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_EQ(-1, answer["error"]["code"]);
        EXPECT_NE(std::string::npos, answer["error"].value("what", "").find("Password required")) << answer;
        EXPECT_EQ(here, settings["data"]["url"]) << settings;
        EXPECT_EQ("host", settings["data"]["username"]);
        EXPECT_EQ("********", settings["data"]["password"]);
    }
    ASSERT_EQ(true, call(*m_a, "config/set", held)["completed"]);

    // The next connection goes to the broker held, with the password held.
    ASSERT_TRUE(m_broker.restart()) << m_broker.log();
    json status = answerAfterReconnection(*m_client, *m_a);
    EXPECT_EQ(true, status["completed"]) << "back on its own broker";
    EXPECT_EQ(std::string::npos, other.log().find(" as varnel_")) << other.log();
    EXPECT_EQ(std::string::npos, m_a->log().find("brokerpw")) << "nor in the log";
}

// "config/set" gives the settings whole: what it leaves out takes its
// default, the user name and password included. A host name, user name or
// password no connection can carry is refused, and the settings held stay:
// taken, it would keep the validator off the broker from the next
// connection on.
TEST_F(HostInput, ConfigSetLeavesNoHeldLoginBehindAndRefusesWhatNoConnectionCarries)
{
    VarnelNode::Options options;
    options.mqtt = {{"username", "host"}, {"password", "brokerpw"}};
    startA(options);
    const std::string base = m_a->base();
    const std::string here = "127.0.0.1:" + std::to_string(m_broker.port());

    json answer = call(*m_a, "config/set", {{"url", here}, {"base", base}});
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("", answer["data"]["username"]);
    EXPECT_EQ("", answer["data"]["password"]);
    json settings = call(*m_a, "config/get", json::object());
    EXPECT_EQ(answer["data"], settings["data"]);

    struct Row {
        const char* name;
        json payload;
        const char* what;
    };
    const Row rows[] = {
        {"a host name of 254 bytes", {{"url", std::string(250, 'h') + ".org:1883"}}, "Invalid url: the host name"},
        {"a megabyte of host name", {{"url", std::string(1 << 20, 'h') + ":1883"}}, "Invalid url: longer than"},
        {"a megabyte of user name", {{"url", here}, {"username", std::string(1 << 20, 'u')}}, "Invalid username"},
        {"a password of 65536 bytes", {{"url", here}, {"password", std::string(65536, 'p')}}, "Invalid password"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json payload = row.payload;
        payload["base"] = base;
        json refused = call(*m_a, "config/set", payload, 10000);
        EXPECT_EQ(false, refused["completed"]) << refused.dump().substr(0, 300);
        EXPECT_EQ(-1, refused["error"]["code"]);
        EXPECT_EQ(0u, refused["error"].value("what", "").find(row.what)) << refused.dump().substr(0, 300);
        EXPECT_LT(refused.dump().size(), 1024u);
        EXPECT_EQ(settings, call(*m_a, "config/get", json::object(), 10000)) << "the settings held stay";
    }
    ASSERT_TRUE(m_broker.restart()) << m_broker.log();
    json status = answerAfterReconnection(*m_client, *m_a);
    EXPECT_EQ(true, status["completed"]) << "the validator is back on the broker";
    EXPECT_LT(longestLine(m_a->log()), 2048u);
}

// A secrets file that is there but refused must not leave the built-in keys
// in use: a card created then would carry the keys of every build.
TEST_F(HostInput, ARefusedSecretsFileLeavesNoBuiltInKeyForACreate)
{
    if (!VarnelNode::etcOverlayWorks())
        GTEST_SKIP() << "no private mount namespace with overlay mounts here";
    struct Row {
        const char* name;
        const char* text;
        int mode;
        const char* reason;
    };
    const Row rows[] = {
        {"readable by others", R"({"quamPiccKey": "00112233445566778899AABBCCDDEEFF"})", 0644,
         "is open to group or others"},
        {"a key of the wrong size", R"({"quamPiccKey": "0011"})", 0600, "must hold 16 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VarnelNode::Options options;
        options.scenario = json::parse(R"({"mode":"binary-crc","deviceUID":"54574E3400112233",
            "cards":[{"name":"blank","kind":"desfireEV1","uid":"04C1C2C3C4C5C6"}],
            "sams":[{"slot":0,"kind":"av2"}]})");
        options.etcFiles = {{"varnel/secrets.json", {{"text", row.text}, {"mode", row.mode}}}};
        startA(options);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(m_a->waitForLog("[Secrets] ERROR: Secrets unavailable: '/etc/varnel/secrets.json'", 30000));
        // No built-in unlock key either: the host unlocks the SAM with its own.
        json unlocked = call(*m_a, "sam/unlock",
                             {{"slot", 0}, {"key", {{"position", 0}, {"version", 0}, {"data", std::string(32, '0')}}}});
        ASSERT_EQ(true, unlocked["completed"]) << unlocked;
        ASSERT_TRUE(putInField(*m_a, "blank"));
        const json before = dumpCard(*m_a, "before", "blank");
        ASSERT_FALSE(before.is_null());

        json created = call(*m_a, "card/create", {{"template", "Quamv1"}});
        EXPECT_EQ(false, created["completed"]) << created;
        EXPECT_EQ(202, created["error"]["code"]);
        const std::string what = created["error"].value("what", "");
        EXPECT_EQ(0u, what.find("create: Secrets unavailable: '/etc/varnel/secrets.json'")) << what;
        EXPECT_NE(std::string::npos, what.find(row.reason)) << what;
        EXPECT_EQ(before, dumpCard(*m_a, "after", "blank")) << "the card is as it was";
        m_a.reset();
    }
}

} // namespace
