// The using side of remote SAMs from the outside: validator B, without a SAM
// of its own, finds the MIFARE SAM of validator A through A's retained
// status and works cards through it; two varnel processes on one broker.

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/RemoteSamFixture.h"
#include "support/TopicWatch.h"
#include "support/VarnelNode.h"

#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::VarnelNode;

const std::string CardUid = "04A1B2C3D4E580";

// The SAM model's key entries for PexoDESv4: 14 the factory key, 16 to 19
// keys of their own.
json samScenario(int slot)
{
    json entries = json::array({{{"no", 14}, {"type", "desfire"}, {"key", std::string(32, '0')}}});
    for (int no = 16; no <= 19; ++no) {
        std::string key;
        for (int i = 0; i < 16; ++i) {
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02X", (no + i) & 0xFF);
            key += byte;
        }
        entries.push_back({{"no", no}, {"type", "desfire"}, {"key", key}});
    }
    return {{"slot", slot}, {"kind", "av2"}, {"entries", entries}};
}

using Watch = varnel_test::TopicWatch;

// The JSON of the next message on the topic that passes the check; null on
// time-out.
json next(Watch& w, const std::string& topic, int timeoutMs, const std::function<bool(const json&)>& check = nullptr)
{
    auto r = w.next(topic, timeoutMs, check);
    return r.topic.empty() ? json() : json::parse(r.payload, nullptr, false);
}

bool listsSam(const json& status, int type, const std::string& uid)
{
    if (!status.is_object() || !status["device"].is_object())
        return false;
    for (const json& sam : status["device"]["sams"])
        if (sam["type"] == type && sam["uid"] == uid)
            return true;
    return false;
}

class RemoteSamUsing : public varnel_test::RemoteSamFixture
{
protected:
    // Unlocks the SAM in slot 0 with the model's master key, once the
    // node serves SAM commands.
    bool unlockSam(VarnelNode& node)
    {
        const json key = {{"position", 0}, {"version", 0}, {"data", std::string(32, '0')}};
        for (int i = 0; i < 100; ++i) {
            if (call(node, "sam/unlock", {{"slot", 0}, {"key", key}})["completed"] == true)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    // A: the SAM model in slot 0, unlocked with its master key, serving.
    // A checks its SAM every samCheckMs; a check between the two steps of
    // a card authentication ends that authentication (one SAM, two users).
    void startA(int samCheckMs = 500)
    {
        VarnelNode::Options a;
        a.base = "pexo/a/rfid";
        a.scenario = {{"mode", "binary-crc"}, {"sams", {samScenario(0)}}};
        a.rfid = {{"samCheckMsec", samCheckMs}};
        m_a = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(m_a->start(a)) << m_a->why();
        ASSERT_TRUE(m_a->waitForLog("[SAM-0]", 60000));
        ASSERT_TRUE(unlockSam(*m_a));
        json status = call(*m_a, "status/get", json::object());
        ASSERT_EQ(1u, status["data"]["device"]["sams"].size()) << status;
        m_aUid = status["data"]["device"]["sams"][0]["uid"].get<std::string>();
    }

    // B: a blank DESFire card outside the field; a SAM of its own only when
    // localSam (then no SAM server).
    void startB(std::unique_ptr<VarnelNode>& node, const std::string& base, bool localSam,
                const json& topics = json::array({"pexo/a/rfid"}))
    {
        VarnelNode::Options b;
        b.base = base;
        b.scenario = {{"mode", "binary-crc"},
                      {"cards", {{{"name", "pass"}, {"kind", "desfireEV1"}, {"uid", CardUid}}}},
                      {"sams", localSam ? json::array({samScenario(0)}) : json::array()}};
        b.rfid = {{"samCheckMsec", 500}};
        if (!localSam)
            b.rfid["samServer"] = {{"broker", m_broker.url()}, {"topics", topics}};
        node = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(node->start(b)) << node->why();
    }

    // Creates, reads and writes the card on the node; the three answers and
    // the card's image afterwards.
    json cardRun(VarnelNode& node)
    {
        json out;
        EXPECT_TRUE(putInField(node, "pass"));
        out["create"] = call(node, "card/create", {{"template", "PexoDESv4"}}, 120000);
        out["read"] = call(node, "card/read", json::object(), 120000);
        json data = out["read"]["data"]["data"];
        data["balance"] = 250;
        data["usageLog/0/transAmount"] = 30;
        data["usageLog/_size"] = 1;
        out["write"] = call(node, "card/write", {{"data", data}, {"uid", CardUid}}, 120000);
        out["again"] = call(node, "card/read", json::object(), 120000);
        out["image"] = dumpCard(node, "pass", "pass");
        return out;
    }

    std::string m_aUid;
};

TEST_F(RemoteSamUsing, DiscoveryAndGoingAway)
{
    startA();
    auto sub = m_broker.subscribe("pexo/b/rfid/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    startB(m_b, "pexo/b/rfid", false);

    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/a/rfid)", 60000));
    EXPECT_FALSE(next(w, "pexo/b/rfid/sam/found", 30000, [&](const json& j) { return j.dump().find(m_aUid) != std::string::npos; })
                     .is_null());
    EXPECT_FALSE(next(w, "pexo/b/rfid/status", 30000, [&](const json& j) { return listsSam(j, 3, m_aUid); }).is_null());

    // The SAM taken out of A's reader.
    ASSERT_EQ("OK", m_a->control("pull 0").substr(0, 2));
    EXPECT_FALSE(next(w, "pexo/b/rfid/sam/removed", 30000).is_null());
    EXPECT_FALSE(next(w, "pexo/b/rfid/status", 30000, [&](const json& j) {
                      return j.is_object() && j["device"].is_object() && !listsSam(j, 3, m_aUid);
                  }).is_null());
    auto subA = m_broker.subscribe("pexo/a/rfid/sam/#");
    ASSERT_TRUE(subA);
    Watch wa(std::move(subA));
    ASSERT_EQ("OK", m_a->control("insert 0").substr(0, 2));
    ASSERT_FALSE(next(wa, "pexo/a/rfid/sam/found", 60000).is_null()) << "A has its SAM again";
    // A publishes its status again at its next change of state.
    EXPECT_EQ(true, call(*m_a, "enable", {{"autoread", false}})["completed"]);
    EXPECT_FALSE(next(w, "pexo/b/rfid/sam/found", 60000).is_null()) << "back with A's next status";

    // The broker restarted: B drops the SAM at its next probe and gets it
    // back from the retained status after reconnecting.
    const std::string before = m_b->log();
    ASSERT_TRUE(m_broker.restart());
    auto found = [&] {
        std::string log = m_b->log().substr(before.size());
        return log.find("Found Remote SAM : " + m_aUid) != std::string::npos;
    };
    for (int i = 0; i < 600 && !found(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(found()) << "found again after the restart";
    // The broker keeps nothing over a restart: the status came from A, which
    // publishes it again after reconnecting.

    // A killed: its will drops A's SAM at B.
    auto sub2 = m_broker.subscribe("pexo/b/rfid/#");
    ASSERT_TRUE(sub2);
    Watch w2(std::move(sub2));
    m_a->stop(SIGKILL);
    EXPECT_FALSE(next(w2, "pexo/b/rfid/sam/removed", 60000).is_null());
    EXPECT_TRUE(m_b->running());
}

// The same card work with the SAM model in B's own reader and with the SAM
// in A's reader: equal answers and equal card images, byte for byte.
TEST_F(RemoteSamUsing, CardWorkThroughARemoteSamEqualsLocal)
{
    std::unique_ptr<VarnelNode> local;
    startB(local, "pexo/l/rfid", true);
    ASSERT_TRUE(local->waitForLog("[SAM-0]", 60000));
    ASSERT_TRUE(unlockSam(*local));
    json withLocal = cardRun(*local);
    local->stop(SIGTERM);

    startA(600000);
    startB(m_b, "pexo/b/rfid", false);
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid, 60000));
    json withRemote = cardRun(*m_b);

    for (const char* step : {"create", "read", "write", "again"}) {
        EXPECT_EQ(true, withLocal[step]["completed"]) << step << " " << withLocal[step];
        EXPECT_EQ(withLocal[step], withRemote[step]) << step;
    }
    EXPECT_EQ(30, withRemote["again"]["data"]["data"]["usageLog"][0]["transAmount"]) << withRemote["again"];
    EXPECT_EQ(withLocal["image"], withRemote["image"]);
    EXPECT_FALSE(withRemote["image"].is_null());
    EXPECT_NE(std::string::npos, m_a->log().find("Executing SAM command : authenticatePICCPart1"))
        << "the SAM work was done at A";
}

// Traffic from other clients under the SAM-server topics: a forged peer can
// neither displace, disable nor remove B's own SAM or another peer's.
TEST_F(RemoteSamUsing, ForgedAnnouncementsAndRemovals)
{
    startA();
    // B has a SAM of its own in slot 1 and listens to A and to a forger.
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.scenario = {{"mode", "binary-crc"}, {"sams", {samScenario(1)}}};
    b.rfid = {{"samCheckMsec", 500},
              {"samServer", {{"broker", m_broker.url()}, {"topics", {"pexo/a/rfid", "pexo/f/rfid"}}}}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid, 60000));
    // B's own SAM comes up on its own time (its unlock tries several keys).
    json status;
    std::string localUid;
    for (int i = 0; i < 300 && localUid.empty(); ++i) {
        status = call(*m_b, "status/get", json::object());
        for (const json& sam : status["data"]["device"]["sams"])
            if (sam["type"] == 1)
                localUid = sam["uid"];
        if (localUid.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(localUid.empty()) << status;

    auto entry = [](int slot, const std::string& uid, bool enabled) {
        return json{{"slot", slot}, {"type", 1}, {"uid", uid}, {"enabled", enabled}, {"unlocked", true}, {"atr", "3B"}};
    };
    // Over B's local slot, a local uid disabled, a bad ATR; then a good entry.
    json forged = {{"service", true},
                   {"device",
                    {{"sams", {entry(1, "F0F0F0F0F0F0F0", true), entry(7, localUid, false),
                               {{"slot", 8}, {"type", 1}, {"uid", "F1F1F1F1F1F1F1"}, {"enabled", true}, {"atr", "3G"}},
                               entry(9, "F2F2F2F2F2F2F2", true)}}}}};
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/status", forged.dump(), 1, true));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : F2F2F2F2F2F2F2 (pexo/f/rfid)", 30000))
        << "the entry after the bad one is handled";
    // Removals from the forger of B's own SAM and of A's SAM.
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/sam/removed", entry(1, localUid, true).dump()));
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/sam/removed", entry(0, m_aUid, true).dump()));
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/sam/removed", entry(9, "F2F2F2F2F2F2F2", true).dump()));
    ASSERT_TRUE(m_b->waitForLog("Removing the SAM : F2F2F2F2F2F2F2", 30000)) << "the forger's own SAM goes";

    // The forger's removals leave B's own SAM and A's SAM alone. On a busy
    // machine B's own periodic check may lose its SAM for a moment (and find
    // it again a second later), so the list is read until it holds it.
    EXPECT_EQ(std::string::npos, m_b->log().find("Removing the SAM : " + localUid));
    json local;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        status = call(*m_b, "status/get", json::object());
        for (const json& sam : status["data"]["device"]["sams"]) {
            if (sam["uid"] == localUid)
                local = sam;
        }
        if (!local.is_null() || std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(local.is_null()) << status;
    EXPECT_EQ(1, local["slot"]);
    EXPECT_EQ(true, local["enabled"]);
    bool remote = false;
    for (const json& sam : status["data"]["device"]["sams"]) {
        EXPECT_NE("F0F0F0F0F0F0F0", sam["uid"]) << "no SAM over the local slot";
        if (sam["uid"] == m_aUid)
            remote = true;
    }
    EXPECT_TRUE(remote) << status;
    EXPECT_NE(std::string::npos, m_b->log().find("takes the slot number of a local SAM"));
}

// A peer in the middle: announces A's SAM under its own prefix, passes
// every command on to A under the same id and hands A's answers back, except
// that it spoils the answers to one command when told to.
class SpoilingRelay
{
public:
    SpoilingRelay(const MosquittoBroker& broker, const std::string& prefix, const std::string& target)
        : m_client("", "Relay")
    {
        const std::string ours = prefix + "/sam/command/", theirs = target + "/sam/command/";
        m_client.subscribeCommand(
            ours + "request/+",
            [this, ours, theirs](const MQTT::Message& m) {
                const std::string id = m.topic.substr(ours.size() + 8);
                const json request = json::parse(m.payload, nullptr, false);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_commands[id] = request.is_object() ? request.value("command", "") : "";
                }
                send(theirs + "request/" + id, m.payload);
            },
            true);
        m_client.subscribeCommand(
            theirs + "response/+",
            [this, ours, theirs](const MQTT::Message& m) {
                const std::string id = m.topic.substr(theirs.size() + 9);
                std::string answer = m.payload;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_spoiled && m_commands[id] == m_command)
                        answer = m_spoiled(answer);
                }
                send(ours + "response/" + id, answer);
            },
            true);
        m_connected = varnel_test::startClient(m_client, broker.url(), "relay-" + std::to_string(::getpid()));
    }
    ~SpoilingRelay() { m_client.stop(); }

    bool connected() const { return m_connected; }
    void spoil(const std::string& command, std::function<std::string(const std::string&)> how)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_command = command;
        m_spoiled = std::move(how);
    }

private:
    void send(const std::string& topic, const std::string& payload)
    {
        MQTT::Message message;
        message.topic = topic;
        message.payload = payload;
        m_client.publish(message, false);
    }

    MQTT::Client m_client;
    bool m_connected = false;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_commands;
    std::string m_command;
    std::function<std::string(const std::string&)> m_spoiled;
};

// Answers that cannot be read fail the SAM operation (0xFF01) and with it the
// card operation, which reports the failure; B goes on working.
TEST_F(RemoteSamUsing, MalformedAnswersFailTheCardOperation)
{
    startA(600000);
    json status = call(*m_a, "status/get", json::object());
    SpoilingRelay relay(m_broker, "pexo/f/rfid", "pexo/a/rfid");
    ASSERT_TRUE(relay.connected());
    json announced = {{"service", true}, {"device", {{"sams", status["data"]["device"]["sams"]}}}};
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/status", announced.dump(), 1, true));
    // B: three blank cards, one for each malformed answer.
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.scenario = {{"mode", "binary-crc"}, {"cards", json::array()}};
    for (int i = 0; i < 3; ++i)
        b.scenario["cards"].push_back(
            {{"name", "blank" + std::to_string(i)}, {"kind", "desfireEV1"}, {"uid", "04A1B2C3D4E58" + std::to_string(i)}});
    b.rfid = {{"samCheckMsec", 500}, {"samServer", {{"broker", m_broker.url()}, {"topics", {"pexo/f/rfid"}}}}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/f/rfid)", 60000));
    EXPECT_EQ(true, call(*m_b, "enable", {{"autoread", false}})["completed"]);
    auto inField = [&](bool wanted) {
        for (int i = 0; i < 300; ++i) {
            if ((call(*m_b, "status/get", json::object())["data"]["device"]["state"] == 3) == wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };

    const struct {
        const char* what;
        std::function<std::string(const std::string&)> spoil;
    } cases[] = {
        {"not JSON", [](const std::string&) { return std::string("{\"completed\": tru"); }},
        {"\"completed\" missing",
         [](const std::string& a) {
             json j = json::parse(a, nullptr, false);
             j.erase("completed");
             return j.dump();
         }},
        {"\"data\" not hex",
         [](const std::string& a) {
             json j = json::parse(a, nullptr, false);
             j["data"] = "0G" + j["data"].get<std::string>().substr(2);
             return j.dump();
         }},
    };
    // Creating a card starts with a card authentication through the SAM;
    // a create that fails there leaves the card blank.
    int card = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "blank" + std::to_string(card++);
        ASSERT_EQ("OK", m_b->control("put " + name).substr(0, 2));
        ASSERT_TRUE(inField(true));
        const size_t logBefore = m_b->log().size();
        relay.spoil("authenticatePICCPart1", c.spoil);
        json created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
        EXPECT_EQ(false, created["completed"]) << created;
        EXPECT_NE(std::string::npos, created["error"].value("what", "").find("(ff01)")) << created;
        const std::string log = m_b->log().substr(logBefore);
        EXPECT_NE(std::string::npos, log.find("Unreadable answer from pexo/f/rfid")) << log;

        // A's SAM ran the first half of the authentication and takes the
        // next one for its second half (one SAM state for every user): that
        // create fails at A, the one after it works.
        relay.spoil("", nullptr);
        created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
        EXPECT_EQ(false, created["completed"]) << created;
        created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
        EXPECT_EQ(true, created["completed"]) << created;
        ASSERT_EQ("OK", m_b->control("remove " + name).substr(0, 2));
        ASSERT_TRUE(inField(false));
    }
    EXPECT_TRUE(m_b->running());
}

} // namespace
