// The using side of remote SAMs from the outside: validator B, without a SAM
// of its own, finds the MIFARE SAM of validator A through A's retained
// status and works cards through it; two varnel processes on one broker.

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/RemoteSamFixture.h"
#include "support/StrayFlood.h"
#include "support/TopicWatch.h"
#include "support/VarnelNode.h"

#include "Vastrel/Log.h"
#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <cstdio>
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
using varnel_test::StrayFlood;
using varnel_test::VarnelNode;

const std::string CardUid = "04A1B2C3D4E580";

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
    // A: the SAM model in slot 0, unlocked with its master key, serving.
    // A checks its SAM every samCheckMs; a check between the two steps of
    // a card authentication ends that authentication (one SAM, two users).
    void startA(int samCheckMs = 500)
    {
        startLender(samCheckMs);
        m_aUid = m_lenderUid;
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
                      {"sams", localSam ? json::array({pexoSamScenario(0)}) : json::array()}};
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
    b.scenario = {{"mode", "binary-crc"}, {"sams", {pexoSamScenario(1)}}};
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
    // The forger answers no SAM command, so B's check may have dropped its
    // SAM before the removal came: either way the removal is answered.
    auto forgedGone = [this] {
        const std::string text = m_b->log();
        return text.find("Removing the SAM : F2F2F2F2F2F2F2") != std::string::npos ||
               text.find("SAM already removed : F2F2F2F2F2F2F2") != std::string::npos;
    };
    for (int i = 0; i < 300 && !forgedGone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(forgedGone()) << "the forger's own SAM goes";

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

// Waits until the node's log after `from` holds the text.
bool logAfter(VarnelNode& node, size_t from, const std::string& text, int timeoutMs = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string log = node.log();
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The uids of the remote MIFARE SAMs (type 3) in the node's status.
std::set<std::string> remoteSams(const json& status)
{
    std::set<std::string> uids;
    if (status.is_object() && status["data"].is_object() && status["data"]["device"].is_object())
        for (const json& sam : status["data"]["device"]["sams"])
            if (sam["type"] == 3)
                uids.insert(sam["uid"].get<std::string>());
    return uids;
}

json samEntry(int slot, const std::string& uid)
{
    return {{"slot", slot}, {"type", 1}, {"uid", uid}, {"enabled", true}, {"unlocked", true}, {"atr", "3B"}};
}

// A retained status listing the SAMs under the prefix, through the client
// (no wait for the broker).
void postStatus(MQTT::Client& client, const std::string& prefix, const json& sams)
{
    MQTT::Message m;
    m.topic = prefix + "/status";
    m.payload = json{{"service", true}, {"device", {{"sams", sams}}}}.dump();
    m.retained = MQTT::Retained::Yes;
    m.qos = MQTT::QoS::AtLeastOnce;
    client.publish(m, false);
}

// A peer on the broker that announces MIFARE SAMs in its retained status and,
// while it answers, answers every command for them with a failure of its SAM.
class AnsweringPeer
{
public:
    AnsweringPeer(const MosquittoBroker& broker, const std::string& prefix)
        : m_broker(broker), m_prefix(prefix), m_client("", "Peer")
    {
        const std::string requests = prefix + "/sam/command/request/";
        m_client.subscribeCommand(
            requests + "+",
            [this, requests](const MQTT::Message& m) {
                if (!m_answering)
                    return;
                MQTT::Message answer;
                answer.topic = m_prefix + "/sam/command/response/" + m.topic.substr(requests.size());
                answer.payload = R"({"completed":false,"error":{"code":304,"message":"SAM failure"}})";
                m_client.publish(answer, false);
            },
            true);
        std::string id = "peer";
        for (char c : prefix)
            id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        m_connected =
            varnel_test::startClient(m_client, broker.url(), id.substr(0, 40) + "-" + std::to_string(::getpid()));
    }
    ~AnsweringPeer() { m_client.stop(); }

    bool connected() const { return m_connected; }
    void setAnswering(bool answering) { m_answering = answering; }
    bool announce(const json& sams)
    {
        return m_broker.publish(m_prefix + "/status", json{{"service", true}, {"device", {{"sams", sams}}}}.dump(), 1,
                                true);
    }
    // The same through the peer's own connection, without waiting.
    void post(const json& sams)
    {
        postStatus(m_client, m_prefix, sams);
    }

private:
    const MosquittoBroker& m_broker;
    std::string m_prefix;
    MQTT::Client m_client;
    std::atomic<bool> m_answering{true};
    bool m_connected = false;
};

// A third client announces a SAM under a watched prefix of its own with the
// slot number of A's SAM: B keeps A's SAM, and keeps it when the newcomer
// withdraws again.
TEST_F(RemoteSamUsing, AnAnnouncementDoesNotDisplaceAWorkingSam)
{
    startA();
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/a/rfid", "pexo/f/rfid"}));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/a/rfid)", 60000));

    json sams = call(*m_a, "status/get", json::object())["data"]["device"]["sams"];
    ASSERT_EQ(1u, sams.size());
    sams[0]["uid"] = "F0F0F0F0F0F0F0";
    const size_t before = m_b->log().size();
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/status", json{{"service", true}, {"device", {{"sams", sams}}}}.dump(), 1,
                                 true));
    EXPECT_TRUE(logAfter(*m_b, before,
                         "Remote SAM F0F0F0F0F0F0F0 (pexo/f/rfid) takes the slot number of the SAM " + m_aUid +
                             " (pexo/a/rfid), which answers"));
    EXPECT_EQ(std::string::npos, m_b->log().find("Overwritting", before));
    EXPECT_EQ(std::set<std::string>{m_aUid}, remoteSams(call(*m_b, "status/get", json::object())));

    // The newcomer's will: nothing of A's goes with it.
    const size_t withdrawn = m_b->log().size();
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/status", R"({"service":false})", 1, true));
    ASSERT_TRUE(logAfter(*m_b, withdrawn, "retn=0) : pexo/f/rfid/status"));
    EXPECT_EQ(std::set<std::string>{m_aUid}, remoteSams(call(*m_b, "status/get", json::object())));
    EXPECT_EQ(std::string::npos, m_b->log().find("Removing the SAM", before));
}

// A slot held by a peer's SAM goes to another peer only once the holder
// stops answering; B finds that out at its next check after a command that
// got no answer, and frees the slot.
TEST_F(RemoteSamUsing, ASilentPeerLosesItsSlot)
{
    AnsweringPeer f(m_broker, "pexo/f/rfid"), g(m_broker, "pexo/g/rfid");
    ASSERT_TRUE(f.connected() && g.connected());
    ASSERT_TRUE(f.announce(json::array({samEntry(5, "F1F1F1F1F1F1F1")})));
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/f/rfid", "pexo/g/rfid"}));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : F1F1F1F1F1F1F1 (pexo/f/rfid)", 60000));

    size_t before = m_b->log().size();
    ASSERT_TRUE(g.announce(json::array({samEntry(5, "A1A1A1A1A1A1A1")})));
    EXPECT_TRUE(logAfter(*m_b, before,
                         "Remote SAM A1A1A1A1A1A1A1 (pexo/g/rfid) takes the slot number of the SAM F1F1F1F1F1F1F1 "
                         "(pexo/f/rfid), which answers"));
    EXPECT_EQ(std::set<std::string>{"F1F1F1F1F1F1F1"}, remoteSams(call(*m_b, "status/get", json::object())));

    // F goes silent, still connected: a command through its SAM gets no
    // answer, and the SAM goes at B's next check.
    f.setAnswering(false);
    call(*m_b, "sam/command", {{"slot", 5}, {"command", "getKUCEntry"}, {"args", {{"refNoKUC", 12}}}});
    EXPECT_FALSE(next(w, "pexo/b/rfid/sam/removed", 30000, [](const json& j) {
                     return j.is_object() && j.value("uid", "") == "F1F1F1F1F1F1F1";
                 }).is_null());

    // G's next status takes the free slot.
    before = m_b->log().size();
    ASSERT_TRUE(g.announce(json::array({samEntry(5, "A1A1A1A1A1A1A1")})));
    EXPECT_TRUE(logAfter(*m_b, before, "Found Remote SAM : A1A1A1A1A1A1A1 (pexo/g/rfid)"));
    EXPECT_EQ(std::set<std::string>{"A1A1A1A1A1A1A1"}, remoteSams(call(*m_b, "status/get", json::object())));
}

// A peer names its topic (any level under a watched "+"): a SAM set aside
// because its peer went silent, and tried again, is logged with that name
// cut as every peer's text is. (A uid that long is refused outright.)
TEST_F(RemoteSamUsing, ASilentPeersLongNameIsLoggedCut)
{
    const std::string prefix = "pexo/" + std::string(600, 'f') + "/rfid";
    AnsweringPeer f(m_broker, prefix);
    ASSERT_TRUE(f.connected());
    const std::string uid = "F5F5F5F5F5F5F5";
    ASSERT_TRUE(f.announce(json::array({samEntry(5, uid)})));
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/+/rfid"}));
    const std::string named = "Remote SAM " + uid + " (" + Log::cut(prefix) + ")";
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + uid + " (" + Log::cut(prefix) + ")", 60000));

    const size_t mark = m_b->log().size();
    f.setAnswering(false);
    call(*m_b, "sam/command", {{"slot", 5}, {"command", "getKUCEntry"}, {"args", {{"refNoKUC", 12}}}});
    ASSERT_FALSE(next(w, "pexo/b/rfid/sam/removed", 30000).is_null());
    ASSERT_TRUE(logAfter(*m_b, mark, "WARNING: " + named + " does not answer; set aside"));
    ASSERT_TRUE(waitForCount(*m_b, mark, named + " still does not answer", 1, 60000));
    EXPECT_EQ(std::string::npos, m_b->log().find(prefix)) << "the whole name in a line";
}

// SAMs that a peer withdraws while B still reads them are not added
// afterwards, and a peer listing hundreds of SAMs that never answer does not
// hold up another peer's SAM.
TEST_F(RemoteSamUsing, WithdrawnAndSilentAnnouncements)
{
    AnsweringPeer f(m_broker, "pexo/f/rfid");
    ASSERT_TRUE(f.connected());
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/f/rfid", "pexo/s/rfid"}));
    json fSams = json::array();
    auto silentStatus = [](int first, int count) {
        json sams = json::array();
        for (int i = 0; i < count; ++i) {
            char uid[15];
            std::snprintf(uid, sizeof uid, "5A%012X", first + i);
            sams.push_back(samEntry(10 + first + i, uid));
        }
        return json{{"service", true}, {"device", {{"sams", sams}}}}.dump();
    };
    // One waits for F's answer after S's single SAM, whose reading ends
    // without an answer after S's will has come.
    size_t before = m_b->log().size();
    ASSERT_TRUE(m_broker.publish("pexo/s/rfid/status", silentStatus(0, 1)));
    ASSERT_TRUE(m_broker.publish("pexo/s/rfid/status", R"({"service":false})"));
    fSams.push_back(samEntry(5, "F1F1F1F1F1F1F1"));
    ASSERT_TRUE(f.announce(fSams));
    ASSERT_TRUE(logAfter(*m_b, before, "Found Remote SAM : F1F1F1F1F1F1F1 (pexo/f/rfid)"));

    // Three hundred silent SAMs, then another of F's.
    ASSERT_TRUE(m_broker.publish("pexo/s/rfid/status", silentStatus(1, 300)));
    fSams.push_back(samEntry(6, "F2F2F2F2F2F2F2"));
    ASSERT_TRUE(f.announce(fSams));
    EXPECT_TRUE(logAfter(*m_b, before, "Found Remote SAM : F2F2F2F2F2F2F2 (pexo/f/rfid)"));
    // S's will; F's third SAM is read after anything of S's.
    const size_t withdrawn = m_b->log().size();
    ASSERT_TRUE(m_broker.publish("pexo/s/rfid/status", R"({"service":false})"));
    fSams.push_back(samEntry(7, "F3F3F3F3F3F3F3"));
    ASSERT_TRUE(f.announce(fSams));
    EXPECT_TRUE(logAfter(*m_b, withdrawn, "Found Remote SAM : F3F3F3F3F3F3F3 (pexo/f/rfid)"));

    const std::string log = m_b->log();
    EXPECT_EQ(std::string::npos, log.find("Found Remote SAM : 5A000000000000")) << "withdrawn while read";
    EXPECT_EQ(std::string::npos, log.find("Found Remote SAM : 5A", withdrawn)) << "added after the will";
    for (const std::string& uid : remoteSams(call(*m_b, "status/get", json::object())))
        EXPECT_NE("5A", uid.substr(0, 2));
}

// B's client for A's SAM subscribes A's answers once, when it takes up A's
// SAM: each SAM command of card work is one request and one answer on the
// wire. Answers to requests B did not send (another user of A's SAM, a
// flood) are counted, not answered on "error".
TEST_F(RemoteSamUsing, CardWorkKeepsThePeersAnswersSubscribedAndIgnoresStrayOnes)
{
    startA();
    startB(m_b, "pexo/b/rfid", false);
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/a/rfid)", 60000));
    ASSERT_TRUE(putInField(*m_b, "pass"));
    json created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
    ASSERT_EQ(true, created["completed"]) << created;

    // The broker's name for B's client: the one that subscribed A's answers.
    const std::string brokerLog = m_broker.log();
    const size_t filter = brokerLog.find("\tpexo/a/rfid/sam/command/response/+");
    ASSERT_NE(std::string::npos, filter) << brokerLog;
    const std::string marker = "Received SUBSCRIBE from ";
    const size_t idAt = brokerLog.rfind(marker, filter);
    ASSERT_NE(std::string::npos, idAt);
    const std::string id =
        brokerLog.substr(idAt + marker.size(), brokerLog.find('\n', idAt) - idAt - marker.size());

    // Creating the card again authenticates with it through A's SAM.
    size_t mark = m_broker.logSize();
    created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
    ASSERT_EQ(true, created["completed"]) << created;
    // The broker writes its log lines in order: once a later publication is
    // there, so is all of the create.
    ASSERT_TRUE(m_broker.publish("marker/read", "done"));
    ASSERT_TRUE(m_broker.waitForLog("'marker/read'", 30000, mark));
    const std::string during = m_broker.log().substr(mark);
    EXPECT_NE(std::string::npos, during.find("Received PUBLISH from " + id + " (d0, q2, r0, m"))
        << "the create used A's SAM\n" << during;
    EXPECT_EQ(std::string::npos, during.find("SUBSCRIBE from " + id + "\n")) << during;

    // Stray answers on A's response topics while B works; their ids are
    // out of the range of B's own.
    auto errors = m_broker.subscribe("error");
    ASSERT_TRUE(errors);
    // Taken before the first stray answer can reach B.
    const size_t logMark = m_b->log().size();
    const auto floodStart = std::chrono::steady_clock::now();
    StrayFlood flood(m_broker, "pexo/a/rfid");
    ASSERT_TRUE(flood.connected());
    created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
    flood.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    EXPECT_EQ(true, created["completed"]) << created;
    // One more round trip through B and the broker after the last stray one.
    EXPECT_EQ(true, call(*m_b, "card/read", json::object(), 120000)["completed"]);

    EXPECT_TRUE(errors->received().empty()) << errors->received().size() << " answers on \"error\"";
    const std::string log = m_b->log().substr(logMark);
    size_t warnings = 0;
    for (size_t at = log.find("message(s) for no pending request"); at != std::string::npos;
         at = log.find("message(s) for no pending request", at + 1))
        ++warnings;
    EXPECT_GE(warnings, 1u) << "the stray answers are reported";
    EXPECT_LE(warnings, static_cast<size_t>(seconds) + 3) << "at most one warning a second";
}

// A peer in the middle: announces A's SAM under its own prefix, passes
// every command on to A under the same id and hands A's answers back, except
// that it spoils the answers to one command when told to, or disturbs the
// answers as an unsteady link or peer would.
class SpoilingRelay
{
public:
    enum class Disturbance {
        None,
        DropNext, // the next answer is lost
        DelayNext, // the next answer comes after the request's time-out
        Duplicate, // every answer comes twice
    };
    // Later than the 2000 ms a remote SAM's request waits.
    static constexpr int LateMs = 3500;

    SpoilingRelay(const MosquittoBroker& broker, const std::string& prefix, const std::string& target)
        : m_broker(broker), m_prefix(prefix), m_client("", "Relay")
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
                Disturbance disturbance;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_spoiled && m_commands[id] == m_command)
                        answer = m_spoiled(answer);
                    disturbance = m_disturbance;
                    if (disturbance == Disturbance::DropNext || disturbance == Disturbance::DelayNext)
                        m_disturbance = Disturbance::None;
                }
                if (disturbance == Disturbance::DropNext)
                    return;
                // A slow peer: this answer and everything after it wait.
                if (disturbance == Disturbance::DelayNext)
                    std::this_thread::sleep_for(std::chrono::milliseconds(LateMs));
                send(ours + "response/" + id, answer);
                if (disturbance == Disturbance::Duplicate)
                    send(ours + "response/" + id, answer);
            },
            true);
        m_connected = varnel_test::startClient(m_client, broker.url(), "relay-" + std::to_string(::getpid()));
    }
    ~SpoilingRelay() { m_client.stop(); }

    bool connected() const { return m_connected; }
    // Announces the SAMs (A's) in the relay's retained status.
    bool announce(const json& sams)
    {
        return m_broker.publish(m_prefix + "/status", json{{"service", true}, {"device", {{"sams", sams}}}}.dump(), 1,
                                true);
    }
    void spoil(const std::string& command, std::function<std::string(const std::string&)> how)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_command = command;
        m_spoiled = std::move(how);
    }
    void disturb(Disturbance disturbance)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disturbance = disturbance;
    }

private:
    void send(const std::string& topic, const std::string& payload)
    {
        MQTT::Message message;
        message.topic = topic;
        message.payload = payload;
        m_client.publish(message, false);
    }

    const MosquittoBroker& m_broker;
    std::string m_prefix;
    MQTT::Client m_client;
    bool m_connected = false;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_commands;
    std::string m_command;
    std::function<std::string(const std::string&)> m_spoiled;
    Disturbance m_disturbance = Disturbance::None;
};

// Answers that cannot be read fail the SAM operation (0xFF01) and with it the
// card operation, which reports the failure; B goes on working.
TEST_F(RemoteSamUsing, MalformedAnswersFailTheCardOperation)
{
    startA(600000);
    SpoilingRelay relay(m_broker, "pexo/f/rfid", "pexo/a/rfid");
    ASSERT_TRUE(relay.connected());
    ASSERT_TRUE(relay.announce(call(*m_a, "status/get", json::object())["data"]["device"]["sams"]));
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

// SAMs set aside because their peer went silent come back when it answers
// again, except those the peer withdrew meanwhile (by its status or by a
// removal notice).
TEST_F(RemoteSamUsing, WithdrawnWhileSetAsideStaysAway)
{
    AnsweringPeer f(m_broker, "pexo/f/rfid");
    ASSERT_TRUE(f.connected());
    const std::string one = "F1F1F1F1F1F1F1", two = "F2F2F2F2F2F2F2", three = "F3F3F3F3F3F3F3",
                      four = "F4F4F4F4F4F4F4";
    ASSERT_TRUE(f.announce(json::array({samEntry(5, one), samEntry(6, two), samEntry(7, three), samEntry(8, four)})));
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/f/rfid"}));
    for (const std::string& uid : {one, two, three, four})
        ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + uid + " (pexo/f/rfid)", 60000)) << uid;

    // F goes silent: one command each through three of its SAMs, and B sets
    // them aside at its next check.
    f.setAnswering(false);
    std::set<std::string> gone;
    for (int slot : {5, 7, 8})
        call(*m_b, "sam/command", {{"slot", slot}, {"command", "getKUCEntry"}, {"args", {{"refNoKUC", 12}}}});
    while (gone.size() < 3) {
        const json removed = next(w, "pexo/b/rfid/sam/removed", 30000);
        ASSERT_FALSE(removed.is_null()) << "removed so far: " << gone.size();
        gone.insert(removed.value("uid", ""));
    }
    EXPECT_EQ((std::set<std::string>{one, three, four}), gone);

    // F withdraws the first by its status and the third by a notice, then
    // answers again: only the fourth comes back.
    const size_t mark = m_b->log().size();
    ASSERT_TRUE(f.announce(json::array({samEntry(6, two), samEntry(7, three), samEntry(8, four)})));
    ASSERT_TRUE(logAfter(*m_b, mark, "retn=0) : pexo/f/rfid/status"));
    ASSERT_TRUE(m_broker.publish("pexo/f/rfid/sam/removed", samEntry(7, three).dump()));
    ASSERT_TRUE(logAfter(*m_b, mark, "SAM already removed : " + three));
    f.setAnswering(true);
    EXPECT_TRUE(logAfter(*m_b, mark, "Found Remote SAM : " + four + " (pexo/f/rfid), which answers again", 60000));
    EXPECT_EQ((std::set<std::string>{two, four}), remoteSams(call(*m_b, "status/get", json::object())));
    const std::string log = m_b->log().substr(mark);
    EXPECT_EQ(std::string::npos, log.find("Found Remote SAM : " + one));
    EXPECT_EQ(std::string::npos, log.find("Found Remote SAM : " + three));
}

// A SAM whose peer missed an answer is set aside, not forgotten: whatever
// went wrong on the way (a late answer, a lost one, the peer paused past the
// request's time-out, answers twice, stray answers in between), a card read
// through it works again within a few checks once the peer answers, with
// nothing done at the peer. While the peer does not answer, card commands
// do not wait on it.
TEST_F(RemoteSamUsing, ASamComesBackOnceItsPeerAnswersAgain)
{
    startA(600000);
    SpoilingRelay relay(m_broker, "pexo/f/rfid", "pexo/a/rfid");
    ASSERT_TRUE(relay.connected());
    ASSERT_TRUE(relay.announce(call(*m_a, "status/get", json::object())["data"]["device"]["sams"]));
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/f/rfid"}));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/f/rfid)", 60000));
    ASSERT_TRUE(putInField(*m_b, "pass"));
    json created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
    ASSERT_EQ(true, created["completed"]) << created;

    // B reads a card it holds from its cache, and checks its SAMs only while
    // no card is in the field: each read starts with the card put in (the
    // read authenticates through the SAM) and ends with it taken out.
    auto readAnew = [&] {
        EXPECT_TRUE(putInField(*m_b, "pass"));
        json read = call(*m_b, "card/read", json::object(), 120000);
        EXPECT_TRUE(takeOutOfField(*m_b, "pass"));
        return read;
    };
    ASSERT_TRUE(takeOutOfField(*m_b, "pass"));
    ASSERT_EQ(true, readAnew()["completed"]);
    ASSERT_NE(0u, countInLog(*m_a, 0, "Executing SAM command : authenticatePICCPart1"));

    // Card reads until one works (A's SAM may still hold half of an
    // authentication that a lost answer cut short); the last answer.
    auto readUntilItWorks = [&] {
        json read;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            read = readAnew();
            if (read["completed"] == true || std::chrono::steady_clock::now() >= end)
                return read;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    auto removed = [&] {
        return !next(w, "pexo/b/rfid/sam/removed", 60000, [&](const json& j) {
                    return j.is_object() && j.value("uid", "") == m_aUid;
                }).is_null();
    };
    // A is resumed whatever happens below.
    struct Resume {
        VarnelNode& node;
        ~Resume() { node.signal(SIGCONT); }
    } resume{*m_a};

    enum class Kind { Late, Lost, Paused, Twice, Stray };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"an answer after the time-out", Kind::Late},
        {"a lost answer", Kind::Lost},
        {"the peer paused past the time-out", Kind::Paused},
        {"every answer twice", Kind::Twice},
        {"stray answers", Kind::Stray},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = m_b->log().size();
        const size_t atA = m_a->log().size();
        json read;
        switch (c.kind) {
        case Kind::Late:
        case Kind::Lost:
            relay.disturb(c.kind == Kind::Late ? SpoilingRelay::Disturbance::DelayNext
                                               : SpoilingRelay::Disturbance::DropNext);
            EXPECT_EQ(false, readAnew()["completed"]);
            ASSERT_TRUE(removed()) << "B sets the SAM aside at its next check";
            read = readUntilItWorks();
            break;
        case Kind::Paused: {
            ASSERT_TRUE(m_a->signal(SIGSTOP));
            EXPECT_EQ(false, readAnew()["completed"]);
            ASSERT_TRUE(removed());
            // Tried again at its checks, without an answer: meanwhile card
            // commands find no SAM rather than wait for A.
            ASSERT_TRUE(waitForCount(*m_b, m_b->log().size(), "still does not answer", 2, 60000));
            json none = readAnew();
            EXPECT_EQ(false, none["completed"]) << none;
            EXPECT_EQ(301, none["error"].value("code", 0)) << none;
            EXPECT_EQ(0u, countInLog(*m_b, mark, "Found Remote SAM")) << "not back while A is stopped";
            ASSERT_TRUE(m_a->signal(SIGCONT));
            read = readUntilItWorks();
            break;
        }
        case Kind::Twice:
            relay.disturb(SpoilingRelay::Disturbance::Duplicate);
            read = readUntilItWorks();
            relay.disturb(SpoilingRelay::Disturbance::None);
            break;
        case Kind::Stray: {
            StrayFlood flood(m_broker, "pexo/f/rfid");
            ASSERT_TRUE(flood.connected());
            read = readUntilItWorks();
            break;
        }
        }
        EXPECT_EQ(true, read["completed"]) << read;
        EXPECT_NE(0u, countInLog(*m_a, atA, "SAM command executed successfully : authenticatePICCPart2"))
            << "the read went through A's SAM";
    }
    EXPECT_TRUE(m_b->running());
}

// A step run every periodMs on a thread of its own, with its count, until
// stopped.
class Churn
{
public:
    Churn(int periodMs, std::function<void(int)> step)
        : m_thread([this, periodMs, step] {
              for (int n = 0; m_on; ++n) {
                  step(n);
                  std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
              }
          })
    {
    }
    ~Churn() { stop(); }
    void stop()
    {
        m_on = false;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

class RemoteSamChurn : public RemoteSamUsing
{
protected:
    // A with its SAM, B watching A and every "pexo/f/<n>/rfid" and
    // "pexo/s/<n>/rfid", a card made through A's SAM in B's reader, out of
    // the field.
    void SetUp() override
    {
        RemoteSamUsing::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startA(600000);
        startB(m_b, "pexo/b/rfid", false,
               json::array({"pexo/a/rfid", "pexo/f/+/rfid", "pexo/s/+/rfid"}));
        ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + m_aUid + " (pexo/a/rfid)", 60000));
        ASSERT_TRUE(putInField(*m_b, "pass"));
        json created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
        ASSERT_EQ(true, created["completed"]) << created;
        ASSERT_TRUE(takeOutOfField(*m_b, "pass"));
    }

    // The step runs every periodMs for churnSeconds(seconds) while a thousand 1 kB
    // messages a second flow to A's answer topic (B takes them in and drops
    // them). Meanwhile B must answer "status/get" within 20 s every time,
    // and a card read (the card put in, read through A's SAM, taken out)
    // every few seconds; a failure says when B stopped.
    void churnUnderLoad(int seconds, int periodMs, std::function<void(int)> step)
    {
        StrayFlood load(m_broker, "pexo/a/rfid", 1000, 1024);
        ASSERT_TRUE(load.connected());
        Churn churn(periodMs, std::move(step));
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(churnSeconds(seconds));
        auto elapsed = [&] {
            return int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                           .count());
        };
        int reads = 0, readsDone = 0;
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            json status = call(*m_b, "status/get", json::object(), 20000);
            ASSERT_EQ(true, status["completed"]) << "B stopped answering after " << elapsed() << " s";
            if (n % 5 == 4) {
                EXPECT_EQ("OK", m_b->control("put pass").substr(0, 2));
                json read = call(*m_b, "card/read", json::object(), 60000);
                ASSERT_FALSE(read.is_null()) << "no answer to card/read after " << elapsed() << " s";
                ++reads;
                readsDone += read["completed"] == true;
                EXPECT_EQ("OK", m_b->control("remove pass").substr(0, 2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        churn.stop();
        load.stop();
        std::cout << "churn of " << elapsed() << " s: " << readsDone << " of " << reads << " card reads done\n";
        // Work goes on: a read through A's SAM once B found the card again.
        ASSERT_TRUE(takeOutOfField(*m_b, "pass"));
        bool read = false;
        for (int i = 0; i < 20 && !read; ++i) {
            ASSERT_TRUE(putInField(*m_b, "pass"));
            read = call(*m_b, "card/read", json::object(), 120000)["completed"] == true;
            ASSERT_TRUE(takeOutOfField(*m_b, "pass"));
        }
        EXPECT_TRUE(read) << "a card read through A's SAM after the churn";
    }

    // Waits until B's remote SAMs are exactly these.
    bool remoteSamsBecome(const std::set<std::string>& uids)
    {
        for (int i = 0; i < 600; ++i) {
            if (remoteSams(call(*m_b, "status/get", json::object())) == uids)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Whether B takes in answers under each prefix: a stray answer is
    // published under each, then one under A's (whose SAM B holds); once
    // B logged that last one, it logged each taken-in one before.
    std::map<std::string, bool> answersTakenIn(const std::vector<std::string>& prefixes)
    {
        const size_t mark = m_b->log().size();
        std::map<std::string, bool> taken;
        int id = 7000000;
        for (const std::string& prefix : prefixes)
            EXPECT_TRUE(m_broker.publish(prefix + "/sam/command/response/" + std::to_string(++id), "{}"));
        const std::string last = "pexo/a/rfid/sam/command/response/" + std::to_string(++id);
        EXPECT_TRUE(m_broker.publish(last, "{}"));
        EXPECT_TRUE(logAfter(*m_b, mark, last, 30000));
        id = 7000000;
        for (const std::string& prefix : prefixes)
            taken[prefix] = m_b->log().find(prefix + "/sam/command/response/" + std::to_string(++id), mark) !=
                            std::string::npos;
        return taken;
    }
};

// Sixteen peers whose statuses list a SAM and withdraw it a few times a
// second each, while the broker carries a thousand messages a second: B
// keeps answering throughout (its remote-SAM bookkeeping never waits on its
// MQTT client while holding a lock that the client's callbacks take), and
// afterwards holds the SAMs of the last statuses, with exactly their peers'
// answers subscribed.
TEST_F(RemoteSamChurn, FlappingPeersUnderLoadNeverHangTheValidator)
{
    constexpr int Peers = 16;
    std::vector<std::unique_ptr<AnsweringPeer>> peers;
    std::vector<json> listed;
    std::vector<std::string> prefixes;
    for (int i = 0; i < Peers; ++i) {
        prefixes.push_back("pexo/f/" + std::to_string(i) + "/rfid");
        peers.push_back(std::make_unique<AnsweringPeer>(m_broker, prefixes.back()));
        ASSERT_TRUE(peers.back()->connected());
        char uid[15];
        std::snprintf(uid, sizeof uid, "F%013X", i);
        listed.push_back(json::array({samEntry(5 + i, uid)}));
    }
    churnUnderLoad(90, 100, [&](int n) {
        for (int i = 0; i < Peers; ++i)
            peers[i]->post((n + i) % 2 == 0 ? listed[i] : json::array());
    });
    if (HasFatalFailure())
        return;

    // Last statuses: the even peers list their SAMs, the odd ones none.
    std::set<std::string> expected = {m_aUid};
    for (int i = 0; i < Peers; ++i) {
        ASSERT_TRUE(peers[i]->announce(i % 2 == 0 ? listed[i] : json::array()));
        if (i % 2 == 0)
            expected.insert(listed[i][0]["uid"].get<std::string>());
    }
    ASSERT_TRUE(remoteSamsBecome(expected));
    // The filters follow the SAMs on B's service thread, at once.
    std::map<std::string, bool> taken;
    for (int attempt = 0; attempt < 50; ++attempt) {
        taken = answersTakenIn(prefixes);
        bool right = true;
        for (int i = 0; i < Peers; ++i)
            right = right && taken[prefixes[i]] == (i % 2 == 0);
        if (right)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int i = 0; i < Peers; ++i)
        EXPECT_EQ(i % 2 == 0, taken[prefixes[i]]) << prefixes[i] << (i % 2 == 0 ? ", whose SAM B holds" : ", with no SAM held");
    EXPECT_TRUE(m_b->running());
}

// A peer that never answers announces a SAM under each of two hundred
// prefixes and withdraws them now and then: B reads them in vain, stores,
// drops and sets them aside, and keeps answering throughout under load.
TEST_F(RemoteSamChurn, ASilentPeerUnderHundredsOfPrefixesNeverHangsTheValidator)
{
    MQTT::Client silent("", "Silent");
    ASSERT_TRUE(varnel_test::startClient(silent, m_broker.url(), "silent-" + std::to_string(::getpid())));
    constexpr int Prefixes = 200;
    auto status = [](int i, bool listed) {
        char uid[15];
        std::snprintf(uid, sizeof uid, "5B%012X", i);
        return listed ? json{{"service", true}, {"device", {{"sams", json::array({samEntry(100 + i, uid)})}}}}.dump()
                      : std::string(R"({"service":false})");
    };
    churnUnderLoad(60, 700, [&](int n) {
        for (int i = 0; i < Prefixes; ++i) {
            MQTT::Message m;
            m.topic = "pexo/s/" + std::to_string(i) + "/rfid/status";
            m.payload = status(i, (n + i) % 3 != 2);
            m.retained = MQTT::Retained::Yes;
            silent.publish(m, false);
        }
    });
    if (HasFatalFailure())
        return;

    // Its last statuses withdraw everything.
    for (int i = 0; i < Prefixes; ++i) {
        MQTT::Message m;
        m.topic = "pexo/s/" + std::to_string(i) + "/rfid/status";
        m.payload = status(i, false);
        m.retained = MQTT::Retained::Yes;
        m.qos = MQTT::QoS::AtLeastOnce;
        silent.publish(m, false);
    }
    EXPECT_TRUE(remoteSamsBecome({m_aUid}));
    silent.stop();
    EXPECT_TRUE(m_b->running());
}

// A client that publishes retained statuses for many peers and never
// answers a command.
class SilentAnnouncer
{
public:
    explicit SilentAnnouncer(const MosquittoBroker& broker) : m_client("", "Silent")
    {
        m_connected = varnel_test::startClient(m_client, broker.url(), "announcer-" + std::to_string(::getpid()));
    }
    ~SilentAnnouncer() { m_client.stop(); }
    bool connected() const { return m_connected; }
    void announce(const std::string& prefix, const json& sams)
    {
        postStatus(m_client, prefix, sams);
    }

private:
    MQTT::Client m_client;
    bool m_connected = false;
};

// Peers that never answer, each with one SAM set aside at B, do not hold
// up an honest peer's SAM: once the honest peer answers again (just after
// B's retry of its SAM went unanswered), B has the SAM back within a few of
// its checks, not after a time-out for each silent SAM. VARNEL_SILENT_SAMS
// sets how many (32 here; 128 takes B four minutes to read them in).
TEST_F(RemoteSamUsing, SilentPeersDoNotHoldUpAnHonestPeersSam)
{
    const char* given = std::getenv("VARNEL_SILENT_SAMS");
    const int silentSams = given && std::atoi(given) > 0 ? std::atoi(given) : 32;
    AnsweringPeer honest(m_broker, "pexo/h/rfid");
    ASSERT_TRUE(honest.connected());
    const std::string honestUid = "C1C1C1C1C1C1C1";
    ASSERT_TRUE(honest.announce(json::array({samEntry(5, honestUid)})));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/h/rfid", "pexo/s/+/rfid"}));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + honestUid + " (pexo/h/rfid)", 60000));

    // Each silent SAM is read without an answer (a time-out each), stored,
    // and set aside at B's next check.
    SilentAnnouncer silent(m_broker);
    ASSERT_TRUE(silent.connected());
    const size_t start = m_b->log().size();
    for (int i = 0; i < silentSams; ++i) {
        char uid[15];
        std::snprintf(uid, sizeof uid, "5C%012X", i);
        silent.announce("pexo/s/" + std::to_string(i) + "/rfid", json::array({samEntry(100 + i, uid)}));
    }
    ASSERT_TRUE(waitForCount(*m_b, start, "does not answer; set aside", size_t(silentSams), silentSams * 6000 + 60000));

    // The honest peer misses one answer: its SAM is set aside, and a retry
    // of it goes unanswered.
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    Watch w(std::move(sub));
    honest.setAnswering(false);
    call(*m_b, "sam/command", {{"slot", 5}, {"command", "getKUCEntry"}, {"args", {{"refNoKUC", 12}}}});
    ASSERT_FALSE(next(w, "pexo/b/rfid/sam/removed", 30000, [&](const json& j) {
                     return j.is_object() && j.value("uid", "") == honestUid;
                 }).is_null());
    const size_t aside = m_b->log().size();
    ASSERT_TRUE(waitForCount(*m_b, aside, "Remote SAM " + honestUid + " (pexo/h/rfid) still does not answer", 1,
                             silentSams * 6000 + 60000));

    // It answers again: back within a few checks (B checks every 500 ms and
    // a retry waits 2 s), whatever the silent peers.
    const size_t answering = m_b->log().size();
    const auto resumed = std::chrono::steady_clock::now();
    honest.setAnswering(true);
    EXPECT_TRUE(logAfter(*m_b, answering, "Found Remote SAM : " + honestUid + " (pexo/h/rfid), which answers again",
                         30000));
    std::cout << "back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed)
                     .count()
              << " ms with " << silentSams << " silent SAMs set aside\n";
    json answer = call(*m_b, "sam/command", {{"slot", 5}, {"command", "getKUCEntry"}, {"args", {{"refNoKUC", 12}}}});
    EXPECT_EQ(304, answer["error"].value("code", 0)) << "the honest peer's own answer: " << answer;
}

// Peers announcing more SAMs than B keeps: at most 16 of one peer and 256
// of all peers, set-aside ones included; a SAM already held stays. The
// forged statuses come twice: what the queue of readings could not take the
// first time comes again.
TEST_F(RemoteSamUsing, AnnouncedSamsAreBoundedPerPeerAndInAll)
{
    AnsweringPeer honest(m_broker, "pexo/h/rfid");
    ASSERT_TRUE(honest.connected());
    const std::string honestUid = "C1C1C1C1C1C1C1";
    ASSERT_TRUE(honest.announce(json::array({samEntry(5, honestUid)})));
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/h/rfid", "pexo/x/+/rfid"}));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + honestUid + " (pexo/h/rfid)", 60000));

    // The remote SAMs of B's status once their number stays put for a few
    // seconds.
    auto settled = [&] {
        std::set<std::string> uids, last;
        int steady = 0;
        for (int i = 0; i < 240 && steady < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            uids = remoteSams(call(*m_b, "status/get", json::object()));
            steady = uids == last ? steady + 1 : 0;
            last = uids;
        }
        return uids;
    };

    // One peer with 20 SAMs while all peers keep far fewer than 256: only
    // the bound of one peer stops its last four.
    AnsweringPeer greedy(m_broker, "pexo/x/g/rfid");
    ASSERT_TRUE(greedy.connected());
    json greedySams = json::array();
    for (int k = 0; k < 20; ++k) {
        char uid[15];
        std::snprintf(uid, sizeof uid, "D0%012X", k);
        greedySams.push_back(samEntry(40 + k, uid));
    }
    std::set<std::string> held;
    for (int round = 0; round < 2; ++round) {
        greedy.post(greedySams);
        held = settled();
    }
    EXPECT_EQ(17u, held.size()) << "the honest SAM and 16 of the greedy peer";
    EXPECT_EQ(1u, held.count(honestUid));
    EXPECT_NE(std::string::npos, m_b->log().find("(pexo/x/g/rfid) refused: its peer keeps 16 SAM(s)"));

    // Seventeen forgers: the first with 20 SAMs, the others 16 each.
    constexpr int Forgers = 17;
    std::vector<std::unique_ptr<AnsweringPeer>> forgers;
    std::vector<json> statuses;
    for (int p = 0; p < Forgers; ++p) {
        forgers.push_back(std::make_unique<AnsweringPeer>(m_broker, "pexo/x/" + std::to_string(p) + "/rfid"));
        ASSERT_TRUE(forgers.back()->connected());
        json sams = json::array();
        for (int k = 0; k < (p == 0 ? 20 : 16); ++k) {
            char uid[15];
            std::snprintf(uid, sizeof uid, "E%02X%011X", p, k);
            sams.push_back(samEntry(100 + p * 100 + k, uid));
        }
        statuses.push_back(sams);
    }
    for (int round = 0; round < 2; ++round) {
        for (int p = 0; p < Forgers; ++p)
            forgers[p]->post(statuses[p]);
        settled();
    }
    const json status = call(*m_b, "status/get", json::object());
    const std::set<std::string> uids = remoteSams(status);
    std::map<std::string, int> perPeer;
    for (const std::string& uid : uids)
        ++perPeer[uid.substr(0, 3)];
    std::cout << uids.size() << " remote SAMs, status of " << status.dump().size() << " bytes\n";
    EXPECT_LE(uids.size(), 256u);
    EXPECT_EQ(1u, uids.count(honestUid)) << "the SAM held before stays";
    for (const auto& peer : perPeer)
        EXPECT_LE(peer.second, 16) << peer.first;
    EXPECT_NE(std::string::npos, m_b->log().find("(at most 16 and 256)"));
}

// A peer's SAM whose status entry holds an overlong text is refused, with
// the text cut in the log line; B's status stays small and the peer's
// sound SAM is taken.
TEST_F(RemoteSamUsing, AnEntryWithAnOverlongTextIsRefused)
{
    AnsweringPeer peer(m_broker, "pexo/t/rfid");
    ASSERT_TRUE(peer.connected());
    startB(m_b, "pexo/b/rfid", false, json::array({"pexo/t/rfid"}));
    const struct {
        const char* field;
        size_t size;
    } cases[] = {
        {"uid", 1 << 20},
        {"batch", 64 << 10},
        {"atr", 64 << 10},
        {"version", 4 << 10},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        char uid[15];
        std::snprintf(uid, sizeof uid, "D1D1D1D1D1D1%02X", ++n);
        json forged = samEntry(9, "D0D0D0D0D0D0D0");
        forged[c.field] = std::string(c.size, 'A');
        const size_t mark = m_b->log().size();
        ASSERT_TRUE(peer.announce(json::array({samEntry(8, uid), forged})));
        EXPECT_TRUE(logAfter(*m_b, mark, std::string("refused: \"") + c.field + "\" holds " + std::to_string(c.size)));
        EXPECT_TRUE(logAfter(*m_b, mark, std::string("Found Remote SAM : ") + uid + " (pexo/t/rfid)"));
        const json status = call(*m_b, "status/get", json::object());
        EXPECT_EQ(std::set<std::string>{uid}, remoteSams(status));
        EXPECT_LT(status.dump().size(), 4096u);
    }
    EXPECT_EQ(std::string::npos, m_b->log().find(std::string(1000, 'A'))) << "a whole text in a line";
}

} // namespace
