// A Harlo SAM shared over the broker, from the outside: validator A holds the
// Harlo SAM model in slot 1 and serves it; validator B, without a SAM of its
// own, finds it in A's retained status and works Tira tickets and Ruv cards
// through it.

#include "cards/TiraLUCv1/TiraBench.h"
#include "sim/HarloSamModel.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimUltralightImage.h"
#include "support/RemoteSamFixture.h"
#include "support/TemplateRun.h"
#include "support/TopicWatch.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>

namespace {

using json = nlohmann::json;
using varnel_test::VarnelNode;

const std::string TicketUid = "045A6B7C8D9E80";

// A Tira ticket issued by the reader with the Harlo SAM model (the same
// model, with the same secret, as twn4-sim's "harlo" SAM), as a card image.
json issuedTicket()
{
    TiraTest::Bench bench;
    if (!bench.reader->create(false))
        return json();
    return SimUltralightImage::dump(*bench.card);
}

// The Ruv card of the acceptance row as the scenario card "card", its AES
// keys as values: those of the Harlo SAM model's keys 51 and 52, so that a
// node without a SAM of its own holds the same card.
json ruvCard(const json& row)
{
    SimDESFireImage::Sams sams;
    sams.harlo = Sim::HarloSamModel::make();
    json image = acceptance::loadTestJson(row["card"]["image"].get<std::string>());
    image["uid"] = row["card"]["uid"];
    const json resolved = SimDESFireImage::dump(*SimDESFireImage::make(image, sams));
    return {{"name", "card"}, {"kind", row["card"]["kind"]}, {"uid", row["card"]["uid"]}, {"image", resolved}};
}

class RemoteHarloSam : public varnel_test::RemoteSamFixture
{
protected:
    // A node; the Harlo SAM model in slot 1 when withSam, else the SAM
    // server on A's prefix; the scenario's cards in the field's reach and
    // the "rfid" settings given.
    std::unique_ptr<VarnelNode> startNode(const std::string& base, bool withSam, const json& cards, json rfid)
    {
        VarnelNode::Options o;
        o.base = base;
        o.scenario = {{"mode", "binary-crc"},
                      {"sams", withSam ? json::array({{{"slot", 1}, {"kind", "harlo"}}}) : json::array()}};
        if (!cards.empty())
            o.scenario["cards"] = cards;
        o.rfid = std::move(rfid);
        if (!withSam)
            o.rfid["samServer"] = {{"broker", m_broker.url()}, {"topics", {"pexo/a/rfid"}}};
        auto node = std::make_unique<VarnelNode>(m_broker);
        EXPECT_TRUE(node->start(o)) << node->why();
        return node;
    }

    // The same with the Tira ticket image, when given, as the card "ticket".
    std::unique_ptr<VarnelNode> startNode(const std::string& base, bool withSam, const json& ticket)
    {
        json cards = json::array();
        if (!ticket.is_null())
            cards.push_back({{"name", "ticket"}, {"kind", "ultralightEV1"}, {"uid", TicketUid}, {"image", ticket}});
        return startNode(base, withSam, cards, {{"cardTypes", {{"ultralight", {"TiraLUCv1"}}}}});
    }

    // B, without a SAM, once it has found A's SAM (uid) and lists it as a
    // remote Harlo SAM, type 5.
    void startB(const std::string& uid, const json& cards, const json& rfid)
    {
        auto sub = m_broker.subscribe("pexo/b/rfid/#");
        ASSERT_TRUE(sub);
        varnel_test::TopicWatch w(std::move(sub));
        m_b = startNode("pexo/b/rfid", false, cards, rfid);
        ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + uid + " (pexo/a/rfid)", 60000));
        auto listed = w.next("pexo/b/rfid/status", 30000, [&](const json& j) {
            if (!j.is_object() || !j["device"].is_object())
                return false;
            for (const json& sam : j["device"]["sams"])
                if (sam["type"] == 5 && sam["uid"] == uid)
                    return true;
            return false;
        });
        EXPECT_FALSE(listed.topic.empty()) << "B lists a remote Harlo SAM, type 5";
    }

    // A with its Harlo SAM selected and announced; its uid.
    std::string startA(const json& rfid = json::object())
    {
        json settings = {{"cardTypes", {{"ultralight", {"TiraLUCv1"}}}}};
        settings.update(rfid);
        m_a = startNode("pexo/a/rfid", true, json::array(), settings);
        const std::string uid = selectedHarloSam(*m_a);
        if (uid.empty())
            ADD_FAILURE() << "A has no selected Harlo SAM";
        return uid;
    }

    bool cardInField(VarnelNode& node, const std::string& card = "ticket") { return putInField(node, card); }

    json dump(VarnelNode& node, const std::string& name, const std::string& card = "ticket")
    {
        return dumpCard(node, name, card);
    }

    // Reads the ticket, writes it with a trip of its own, reads it again;
    // the answers and the ticket's image afterwards.
    json ticketRun(VarnelNode& node)
    {
        json out;
        EXPECT_TRUE(cardInField(node));
        out["read"] = call(node, "card/read", json::object(), 120000);
        json data = out["read"]["data"]["data"];
        data.erase("samMetadata");
        data["value"]["trt"] = 9;
        data["value"]["cardBalance"] = 500;
        data["topupLog"]["trt"] = 9;
        data["topupLog"]["reloadOrPassAmt"] = 500;
        data["transOD"]["startStationId"] = 0x0102;
        data["transOD"]["endStationId"] = 0xA0B0;
        out["write"] = call(node, "card/write", {{"data", data}, {"uid", TicketUid}}, 120000);
        out["again"] = call(node, "card/read", json::object(), 120000);
        out["image"] = dump(node, "after");
        return out;
    }

    // Reads the Ruv card, writes the acceptance row's transaction (amount
    // and profile change), reads it again; the answers and the card's image
    // afterwards.
    json ruvRun(VarnelNode& node, const json& row)
    {
        json out;
        const json logs = {{"usageLogs", row["usageLogs"]}, {"topupLogs", row["topupLogs"]}};
        EXPECT_TRUE(cardInField(node, "card"));
        out["read"] = call(node, "card/read", logs, 120000);
        const json data = acceptance::changed(out["read"]["data"]["data"], row["write"]);
        out["write"] = call(node, "card/write", {{"data", data}, {"uid", row["card"]["uid"]}}, 120000);
        out["again"] = call(node, "card/read", logs, 120000);
        out["image"] = dump(node, "after", "card");
        return out;
    }
};

// Reading and writing a Tira ticket through A's SAM gives what the same run
// gives with the SAM model in B's own reader: answers and ticket images
// equal byte for byte.
TEST_F(RemoteHarloSam, TiraTicketThroughARemoteSamEqualsLocal)
{
    const json ticket = issuedTicket();
    ASSERT_FALSE(ticket.is_null());

    std::unique_ptr<VarnelNode> local = startNode("pexo/l/rfid", true, ticket);
    ASSERT_TRUE(local->waitForLog("[SAM-1]", 60000));
    json withLocal = ticketRun(*local);
    local->stop(SIGTERM);

    const std::string uid = startA();
    ASSERT_FALSE(uid.empty());
    startB(uid, json::array({{{"name", "ticket"}, {"kind", "ultralightEV1"}, {"uid", TicketUid}, {"image", ticket}}}),
           {{"cardTypes", {{"ultralight", {"TiraLUCv1"}}}}});
    if (HasFatalFailure())
        return;
    json withRemote = ticketRun(*m_b);

    for (const char* step : {"read", "write", "again"}) {
        EXPECT_EQ(true, withLocal[step]["completed"]) << step << " " << withLocal[step];
        EXPECT_EQ(withLocal[step]["data"]["data"], withRemote[step]["data"]["data"]) << step;
    }
    EXPECT_EQ(0xA0B0, withRemote["again"]["data"]["data"]["transOD"]["endStationId"]) << withRemote["again"];
    EXPECT_FALSE(withRemote["image"].is_null());
    EXPECT_EQ(withLocal["image"], withRemote["image"]);
    EXPECT_NE(std::string::npos, m_a->log().find("Executing SAM command : checkIssueCertUL48")) << "the SAM work was done at A";
}

// Reading a Ruv card and writing a transaction on it through A's SAM (the
// AES authentications, the SAM's MACs and the signed transaction record)
// gives what the same run gives with the SAM model in B's own reader.
TEST_F(RemoteHarloSam, RuvCardThroughARemoteSamEqualsLocal)
{
    const json row = acceptance::loadRow("RuvDES");
    ASSERT_TRUE(row.is_object());
    const json cards = json::array({ruvCard(row)});

    std::unique_ptr<VarnelNode> local = startNode("pexo/l/rfid", true, cards, row["rfid"]);
    ASSERT_TRUE(local->waitForLog("[SAM-1]", 60000));
    json withLocal = ruvRun(*local, row);
    local->stop(SIGTERM);

    const std::string uid = startA();
    ASSERT_FALSE(uid.empty());
    startB(uid, cards, row["rfid"]);
    if (HasFatalFailure())
        return;
    json withRemote = ruvRun(*m_b, row);

    for (const char* step : {"read", "write", "again"}) {
        EXPECT_EQ(true, withLocal[step]["completed"]) << step << " " << withLocal[step];
        EXPECT_EQ("RuvDES", withRemote[step]["data"]["template"]) << step << " " << withRemote[step];
        EXPECT_EQ(withLocal[step]["data"]["data"], withRemote[step]["data"]["data"]) << step;
    }
    const json& written = withRemote["write"]["data"]["data"];
    EXPECT_EQ(11, written["counter"]) << withRemote["write"];
    EXPECT_TRUE(written["sind"]["sind"].is_number_unsigned()) << withRemote["write"];
    EXPECT_EQ(113, withRemote["again"]["data"]["data"]["profileInfo"]["language"]) << withRemote["again"];
    EXPECT_FALSE(withRemote["image"].is_null());
    EXPECT_EQ(withLocal["image"], withRemote["image"]);
    for (const char* command : {"authenticatePICCPart1", "generateMac", "getSind"})
        EXPECT_NE(std::string::npos, m_a->log().find(std::string("Executing SAM command : ") + command))
            << command << " was done at A";
}

// A's Harlo SAM, set aside by B while A was stopped past the request's
// time-out, comes back once A runs again: B asks A (one cheap request) at
// its checks, and meanwhile card commands find no SAM rather than wait.
TEST_F(RemoteHarloSam, BackOnceThePausedPeerAnswers)
{
    const json ticket = issuedTicket();
    ASSERT_FALSE(ticket.is_null());
    const std::string uid = startA();
    ASSERT_FALSE(uid.empty());
    startB(uid, json::array({{{"name", "ticket"}, {"kind", "ultralightEV1"}, {"uid", TicketUid}, {"image", ticket}}}),
           {{"cardTypes", {{"ultralight", {"TiraLUCv1"}}}}, {"samCheckMsec", 500}});
    if (HasFatalFailure())
        return;
    auto sub = m_broker.subscribe("pexo/b/rfid/sam/#");
    ASSERT_TRUE(sub);
    varnel_test::TopicWatch w(std::move(sub));
    // Each read with the ticket put in anew (a held ticket is read from
    // B's cache); B checks its SAMs while the field is empty.
    auto read = [&] {
        EXPECT_TRUE(cardInField(*m_b));
        json answer = call(*m_b, "card/read", json::object(), 120000);
        EXPECT_TRUE(takeOutOfField(*m_b, "ticket"));
        return answer;
    };
    ASSERT_EQ(true, read()["completed"]);

    struct Resume {
        VarnelNode& node;
        ~Resume() { node.signal(SIGCONT); }
    } resume{*m_a};
    ASSERT_TRUE(m_a->signal(SIGSTOP));
    EXPECT_EQ(false, read()["completed"]);
    ASSERT_FALSE(w.next("pexo/b/rfid/sam/removed", 60000, [&](const json& j) {
                      return j.is_object() && j.value("uid", "") == uid;
                  }).topic.empty());
    ASSERT_TRUE(waitForCount(*m_b, m_b->log().size(), "still does not answer", 2, 60000));
    const json none = read();
    EXPECT_EQ(301, none["error"].value("code", 0)) << none;

    const size_t atA = m_a->log().size();
    ASSERT_TRUE(m_a->signal(SIGCONT));
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + uid + " (pexo/a/rfid), which answers again", 60000));
    json again = read();
    EXPECT_EQ(true, again["completed"]) << again;
    EXPECT_NE(0u, countInLog(*m_a, atA, "Executing SAM command : getIssuerKeyVersion")) << "B's request";
    EXPECT_NE(0u, countInLog(*m_a, atA, "Executing SAM command : checkIssueCertUL48")) << "the read went through A";
}

// Issuing needs the SAM's issuer certificate, which the remote protocol does
// not carry: the create fails with an error and the blank ticket stays blank.
TEST_F(RemoteHarloSam, CreateThroughARemoteSamFailsAndLeavesTheTicket)
{
    const std::string uid = startA();
    ASSERT_FALSE(uid.empty());
    m_b = startNode("pexo/b/rfid", false, json::object());
    ASSERT_TRUE(m_b->waitForLog("Found Remote SAM : " + uid, 60000));
    ASSERT_TRUE(cardInField(*m_b));
    const json before = dump(*m_b, "before");
    json created = call(*m_b, "card/create", {{"template", "TiraLUCv1"}}, 120000);
    EXPECT_EQ(false, created["completed"]) << created;
    EXPECT_TRUE(created["error"].is_object()) << created;
    EXPECT_NE(0, created["error"]["code"]) << created;
    EXPECT_FALSE(before.is_null());
    EXPECT_EQ(before, dump(*m_b, "after"));
    EXPECT_TRUE(m_b->running());
}

// The Harlo command handler at A, as a host or another validator sees it:
// SAM results with the SAM's own status word, arguments tested before the
// SAM is touched, and A serving on after every bad request.
TEST_F(RemoteHarloSam, HandlerFromOutside)
{
    // No periodic SAM check: one falling inside the window where every SAM
    // command fails would take the SAM away for the rest of the test.
    ASSERT_FALSE(startA({{"samCheckMsec", 0}}).empty());
    auto command = [&](const std::string& name, const json& args, int channel = 0) {
        return call(*m_a, "sam/command", {{"command", name}, {"slot", 1}, {"channel", channel}, {"args", args}});
    };
    auto code = [](const json& answer) { return answer["error"]["code"]; };

    ASSERT_EQ("OK", m_a->control("sw 1 6988 5C").substr(0, 2));
    json answer = command("verifyMac", {{"data", "00112233445566778899"}});
    EXPECT_EQ(27016, code(answer)) << answer;
    EXPECT_EQ("(6988) MAC Error.", answer["error"]["what"]);
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));
    ASSERT_EQ("OK", m_a->control("sw 1 6A87 5C").substr(0, 2));
    answer = command("verifyMac", {{"data", "00112233445566778899"}});
    EXPECT_EQ(100, code(answer)) << answer;
    EXPECT_EQ("(6a87) Unknown error code.", answer["error"]["what"]);
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));

    const json good = command("getIssuerKeyVersion", nullptr);
    ASSERT_EQ(true, good["completed"]) << good;
    EXPECT_EQ(good, command("getIssuerKeyVersion", {{"any", 1}}, 3)) << "channel 3 as 0, args ignored";

    // Every SAM command now fails with 6A87: a 306 shows the SAM was not asked.
    ASSERT_EQ("OK", m_a->control("sw 1 6A87").substr(0, 2));
    const json purse = "0102030405060708";
    struct Row {
        const char* name;
        json args;
        int code;
        const char* what; // part of the failure's text; "" for none
    };
    const Row rows[] = {
        {"generateMac", json::object(), 306, ""},
        {"generateMac", {{"data", ""}}, 306, ""},
        {"onlineAuth", {{"samId", purse}, {"sign2", "01020304"}}, 306, ""},
        {"encryptDecryptData",
         {{"IDkey", 1}, {"IDcenter", 1}, {"VKSETissuer", 0}, {"IDep", purse}, {"encDecData", purse}}, 306, ""},
        {"encryptDecryptData",
         {{"IDkey", 1}, {"IDcenter", 1}, {"VKSETissuer", 0}, {"IDep", purse}, {"encrypt", 1}, {"encDecData", purse}},
         306, "type must be boolean"},
        {"authenticatePICCPart2", {{"encRndAI", nullptr}}, 306, "type must be string"},
        {"getSind",
         {{"idCenter", 1}, {"vkset", 0}, {"trt", 1}, {"idEp", "010203040506070"}, {"ntEp", 1}, {"mDa", 2}, {"balEp", 3}},
         306, "Odd length!"},
        // More than one command's data: the SAM layer's own answer, and the
        // SAM is not asked.
        {"generateMac", {{"data", std::string(256 * 2, 'A')}}, 27270, "(6a86) Incorrect value for parameter P1"},
        {"generateMACforReload", {{"data", std::string(256 * 2, 'A')}}, 27270, "(6a86)"},
        {"verifyMac", {{"data", std::string(256 * 2, 'A')}}, 27270, "(6a86)"},
        {"initAddIssuerKey", nullptr, 100, "(6a87) Unknown error code."},
        {"getSAMbalance", {{"any", 1}}, 100, "(6a87) Unknown error code."},
    };
    for (const Row& r : rows) {
        answer = command(r.name, r.args);
        EXPECT_EQ(false, answer["completed"]) << r.name << " " << answer;
        EXPECT_EQ(r.code, code(answer)) << r.name << " " << answer;
        EXPECT_NE(std::string::npos, answer["error"]["what"].get<std::string>().find(r.what)) << r.name << " " << answer;
    }
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));

    // A certificate the SAM accepts: code 0, "data" left null.
    ASSERT_EQ("OK", m_a->control("sw 1 9000 10").substr(0, 2));
    answer = command("checkIssueCertUL48", {{"IDkey", 1},
                                            {"IDcenter", 1},
                                            {"VKSETissuer", 0},
                                            {"uid", "04112233445566"},
                                            {"issueDate", "1234"},
                                            {"issueCert", "ABCD"}});
    EXPECT_EQ((json{{"completed", true}, {"data", nullptr}}), answer);
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));

    // A serves on; the SIND answer carries its numbers as numbers.
    EXPECT_EQ(good, command("getIssuerKeyVersion", nullptr));
    answer = command("getSind",
                     {{"idCenter", 1}, {"vkset", 0}, {"trt", 1}, {"idEp", purse}, {"ntEp", 1}, {"mDa", 2}, {"balEp", 3}});
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_TRUE(answer["data"]["sind"].is_number_unsigned()) << answer;
    EXPECT_EQ(purse, answer["data"]["idEp"]);
    answer = command("getSAMbalance", nullptr);
    EXPECT_EQ((json{{"samTransSN", 1}, {"valueBal", 100000}, {"countBal", 50}, {"daysBal", 365}, {"minutesBal", 6000}}),
              answer["data"])
        << answer;
    EXPECT_TRUE(m_a->running());
}

} // namespace
