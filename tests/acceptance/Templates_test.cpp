// Every card template end to end through the MQTT interface: mosquitto, the
// built varnel (-v) and twn4-sim with the template's card image and SAM
// models, driven as a host drives them. One case per template runs the
// template's whole row on one broker, varnel and simulator:
//
//   found      the card entering the field gives "card/found" (UID, type) and,
//              with autoread, "card/autoread" with the golden data
//   read       "card/read" answers the golden data
//   writeBack  the read data written back unchanged leaves the card image
//              unchanged (no log record appended)
//   otherUid   a write naming another card's UID answers 200, writes nothing
//   refused    a write the format refuses answers its code and text, card
//              unchanged ("fresh": the card taken out and put back first,
//              so that the reader writes with no read before)
//   write      the changed map is written: the card image equals the second
//              golden image, and a new read gives back what was written
//   torn       the write torn after each of its frames in turn: a failure,
//              and the next read gives the old data or the new, never a mix
//              (but where the row names the mix its format leaves,
//              "tornMixes")
//   create     "card/create" on a blank card answers the created card or
//              the refusal the format decided
//   secrets    no key value of the SAMs or the card appears in varnel's log
//
// A row without a card image (tickets the format tests build in code) runs
// create first and takes the created card as its golden card. A "named"
// row's template is one the factory never chooses (a container without an
// application of its own): its commands name it, and "found" waits for
// "card/found" alone. "EMV" takes
// no part: twn4-sim has no payment terminal.

#include "support/TemplateRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <string>
#include <vector>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using varnel_test::MosquittoBroker;

// The factory's templates but "EMV".
const std::vector<std::string> Templates = {
    "DunmarDES", "DunmarLUC", "DunmarLUCv2", "PexoDESv1", "PexoDESv2", "PexoDESv3", "PexoDESv4",
    "PexoABT",   "KeltoDESv1", "PexoLUC",   "PexoLUCv2", "Pelix",     "PelixAcc",  "PelixFac",
    "TiraDESv1", "TiraLUCv1", "Vek",        "Quamv1",    "RuvDES",    "RuvLUC"};

class TemplateAcceptance : public ::testing::TestWithParam<std::string>
{
protected:
    // Derived values are compared by the format tests.
    json withoutDerived(const json& data) const { return acceptance::withoutDerived(m_row, data); }

    void SetUp() override
    {
        m_row = acceptance::loadRow(GetParam());
        ASSERT_TRUE(m_row.is_object()) << "no row file for " << GetParam();
        if (m_row.contains("pending"))
            GTEST_SKIP() << m_row["pending"].get<std::string>();
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        if (m_row.contains("keyFiles") && !varnel_test::VarnelNode::privateMountsWork())
            GTEST_SKIP() << "no private mount namespace (unshare) for the key files";
        m_run = std::make_unique<TemplateRun>(m_row);
        const std::string why = m_run->start();
        ASSERT_EQ("", why);
        m_uid = m_row["card"]["uid"].get<std::string>();
        m_logs = {{"usageLogs", m_row.value("usageLogs", 10)}, {"topupLogs", m_row.value("topupLogs", 10)}};
    }

    void TearDown() override
    {
        if (HasFailure() && m_run) {
            std::cerr << m_run->node().report();
            // The whole log, which the report cuts short, when asked for.
            if (const char* path = std::getenv("VARNEL_ACCEPTANCE_LOG"))
                std::ofstream(path) << m_run->node().log();
        }
    }

    json call(const std::string& command, const json& payload) { return m_run->call(command, payload); }

    json write(const json& data, const std::string& uid)
    {
        json payload = {{"data", data}, {"uid", uid}};
        if (named())
            payload["template"] = GetParam();
        return call("card/write", payload);
    }

    // The card's image; a failure when the simulator gives none.
    json dump(const std::string& card = "card")
    {
        json image = m_run->dump(card);
        EXPECT_TRUE(image.is_object()) << "no dump of " << card;
        if (image.is_object())
            m_dumps.push_back(image);
        return image;
    }

    bool named() const { return m_row.value("named", false); }

    json readPayload() const
    {
        json payload = m_logs;
        if (named())
            payload["template"] = GetParam();
        return payload;
    }

    json readData()
    {
        json r = call("card/read", readPayload());
        EXPECT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(GetParam(), r["data"]["template"]) << r;
        return r["data"]["data"];
    }

    // The RPC failed with the code and (when given) the text.
    void expectRefusal(const json& answer, const json& expected)
    {
        EXPECT_EQ(false, answer["completed"]) << answer;
        const json error = answer.is_object() ? answer.value("error", json::object()) : json::object();
        EXPECT_EQ(expected["code"], error.value("code", json())) << answer;
        if (expected.contains("what")) {
            EXPECT_EQ(expected["what"], error.value("what", json())) << answer;
        }
    }

    void found(const std::string& cardName, const json& golden)
    {
        SCOPED_TRACE("found");
        json enable = m_logs;
        enable["autoread"] = !named();
        ASSERT_EQ(true, call("enable", enable)["completed"]);
        ASSERT_EQ("OK", m_run->node().control("put " + cardName).substr(0, 2));
        auto f = m_run->watch().next(m_run->base() + "/card/found", 60000);
        ASSERT_FALSE(f.topic.empty()) << "no card/found";
        json foundMsg = json::parse(f.payload, nullptr, false);
        EXPECT_EQ(m_uid, foundMsg["uid"]) << foundMsg;
        EXPECT_EQ(m_row["type"], foundMsg["type"]) << foundMsg;
        if (named())
            return;
        auto a = m_run->watch().next(m_run->base() + "/card/autoread", 60000);
        ASSERT_FALSE(a.topic.empty()) << "no card/autoread";
        json autoread = json::parse(a.payload, nullptr, false);
        EXPECT_EQ(GetParam(), autoread["template"]) << autoread;
        EXPECT_EQ(m_uid, autoread["uid"]) << autoread;
        EXPECT_FALSE(autoread.contains("error")) << autoread;
        if (!golden.is_null()) {
            EXPECT_EQ(golden.dump(1), autoread["data"].dump(1));
        }
        json off = m_logs;
        off["autoread"] = false;
        EXPECT_EQ(true, call("enable", off)["completed"]);
    }

    // The blank card made into a card of the template, or refused.
    json create()
    {
        SCOPED_TRACE("create");
        const json& c = m_row["create"];
        const std::string blankUid = m_row["blank"]["uid"].get<std::string>();
        EXPECT_TRUE(m_run->remove("card"));
        EXPECT_TRUE(m_run->put("blank", blankUid));
        json payload = c.value("payload", json::object());
        payload["template"] = GetParam();
        const json before = dump("blank");
        json r = call("card/create", payload);
        if (c.contains("refused")) {
            expectRefusal(r, c["refused"]);
            EXPECT_EQ(before, dump("blank")) << "a refused create leaves the card";
            return json();
        }
        EXPECT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(GetParam(), r["data"]["template"]) << r;
        EXPECT_EQ(blankUid, r["data"]["uid"]) << r;
        if (c.contains("image")) {
            // The image as made on the blank card: its UID, keys diversified with it.
            json expected = c["image"].is_string() ? acceptance::loadTestJson(c["image"]) : c["image"];
            expected.erase("uid");
            EXPECT_EQ("", m_run->compareImage(dump("blank"), expected));
        }
        if (!c.value("readBack", true))
            return json();
        json again = readData();
        if (!r["data"]["data"].is_null()) {
            EXPECT_EQ(r["data"]["data"].dump(1), again.dump(1)) << "the created card reads as created";
        }
        return again;
    }

    // The card's data X and the changed Y (or, with "golden", the golden
    // data) written in turn, each write torn at its next card command (the
    // first, then the second, ...) until one runs through: every torn write
    // answers a failure, and the card then reads as X or as Y, never a mix.
    // Row keys: "tornSend" is added to every torn write's map (values the
    // write needs but no read gives); "tornCounter" names a value every
    // landed write moves on by one, so the read is X with it unchanged or Y
    // with it one up; "tornRefused" is the refusal of a read that finds the
    // mix the format rejects, after which X is written again, untorn.
    void tornWrites(const std::string& cardName, const json& golden)
    {
        SCOPED_TRACE("torn");
        m_run->drain("card/removed");
        const json& torn = m_row["torn"];
        const json x = readData();
        const json y = torn.value("golden", false) ? golden : acceptance::changed(x, torn);
        ASSERT_FALSE(sameTorn(x, y));
        auto writeTorn = [&](const json& target) {
            return write(acceptance::changed(target, m_row.value("tornSend", json::object())), m_uid);
        };
        json current = x;
        bool ranThrough = false;
        for (int skip = 0; skip < 200 && !ranThrough; ++skip) {
            SCOPED_TRACE("torn at card command " + std::to_string(skip + 1));
            const json& target = sameTorn(current, x) ? y : x;
            ASSERT_EQ("OK", m_run->node().control("tear 1 skip=" + std::to_string(skip)).substr(0, 2));
            json r = writeTorn(target);
            if (r["completed"] == true) {
                ranThrough = true;
                ASSERT_EQ("OK", m_run->node().control("tear off").substr(0, 2));
                if (m_row.contains("tornCounter")) {
                    const json now = readData();
                    EXPECT_TRUE(sameTorn(now, target)) << now.dump(1);
                    expectCounted(current, now, true);
                }
                break;
            }
            ASSERT_EQ(false, r["completed"]) << r;
            ASSERT_FALSE(m_run->watch().next(m_run->base() + "/card/removed", 60000).topic.empty())
                << "the torn card left the field";
            ASSERT_TRUE(m_run->put(cardName, m_uid)) << "the torn card back in the field";
            json answer = call("card/read", readPayload());
            if (answer["completed"] != true && m_row.contains("tornRefused")) {
                expectRefusal(answer, m_row["tornRefused"]);
                ASSERT_EQ(true, writeTorn(current)["completed"]) << "the refused mix written over";
                answer = call("card/read", readPayload());
                ASSERT_EQ(true, answer["completed"]) << answer;
                ASSERT_TRUE(sameTorn(answer["data"]["data"], current)) << answer["data"]["data"].dump(1);
                current = answer["data"]["data"];
                continue;
            }
            ASSERT_EQ(true, answer["completed"]) << answer;
            const json now = answer["data"]["data"];
            if (m_row.contains("tornMixes") && !sameTorn(now, x) && !sameTorn(now, y)) {
                // A known fault of the format, named in the row.
                std::cerr << "torn at card command " << skip + 1 << ": "
                          << m_row["tornMixes"].get<std::string>() << "\n";
                current = now;
                continue;
            }
            ASSERT_TRUE(sameTorn(now, x) || sameTorn(now, y))
                << "a mix of old and new: " << now.dump(1) << "\nold: " << x.dump(1) << "\nnew: " << y.dump(1);
            if (m_row.contains("tornCounter"))
                expectCounted(current, now, !sameTorn(now, current));
            current = now;
        }
        EXPECT_TRUE(ranThrough) << "the write never ran through";
    }

    // The row's "tornCounter" moved on by one from before to now when the
    // write landed, else not at all.
    void expectCounted(const json& before, const json& now, bool landed) const
    {
        const json::json_pointer at("/" + m_row["tornCounter"].get<std::string>());
        EXPECT_EQ(before.value(at, 0u) + (landed ? 1u : 0u), now.value(at, 0u))
            << (landed ? "the new data without its count" : "the old data with a count that moved");
    }

    bool sameTorn(const json& a, const json& b) const { return acceptance::sameTorn(m_row, a, b); }

    json m_row;
    std::unique_ptr<TemplateRun> m_run;
    std::string m_uid;
    json m_logs;
    std::vector<json> m_dumps;
};

TEST_P(TemplateAcceptance, CreateReadWriteThroughMqtt)
{
    const bool hasImage = m_row["card"].contains("image");
    json golden;
    if (m_row.contains("golden"))
        golden = acceptance::goldenAsAnswer(acceptance::loadTestJson(m_row["golden"]));
    else if (m_row.contains("goldenData"))
        golden = m_row["goldenData"];

    if (!hasImage) {
        // The golden card is the one create makes on the blank ticket.
        ASSERT_TRUE(m_row.contains("create") && !m_row["create"].contains("refused"));
        json enable = m_logs;
        enable["autoread"] = false;
        ASSERT_EQ(true, call("enable", enable)["completed"]);
        json created = create();
        ASSERT_FALSE(created.is_null());
        if (golden.is_null())
            golden = created;
        m_uid = m_row["blank"]["uid"].get<std::string>();
        EXPECT_TRUE(m_run->remove("blank"));
    }
    const std::string cardName = hasImage ? "card" : "blank";
    found(cardName, golden);

    json read;
    {
        SCOPED_TRACE("read");
        read = readData();
        if (!golden.is_null()) {
            EXPECT_EQ(golden.dump(1), read.dump(1));
        }
        // The template named in the command overrides the factory's choice.
        json named = m_logs;
        named["template"] = GetParam();
        json r = call("card/read", named);
        EXPECT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(read.dump(1), r["data"]["data"].dump(1));
    }
    {
        SCOPED_TRACE("writeBack");
        const json before = dump(cardName);
        json r = write(read, m_uid);
        if (m_row.contains("writeBackRefused")) {
            expectRefusal(r, m_row["writeBackRefused"]);
        } else {
            EXPECT_EQ(true, r["completed"]) << r;
        }
        if (m_row.contains("writeBackWrites")) {
            // A known fault of the format, named in the row.
            EXPECT_EQ(read.dump(1), readData().dump(1)) << m_row["writeBackWrites"].get<std::string>();
        } else {
            EXPECT_EQ(before, dump(cardName)) << "an unchanged map changes nothing";
        }
    }
    const json change = m_row.value("write", json::object());
    const json changedData = acceptance::changed(read, change);
    {
        SCOPED_TRACE("otherUid");
        const json before = dump(cardName);
        json r = write(changedData, "04FFFFFFFFFFFF");
        expectRefusal(r, {{"code", 200}, {"what", "Requested to write card with different UID"}});
        EXPECT_EQ(before, dump(cardName));
    }
    for (const json& refused : m_row.value("refused", json::array())) {
        SCOPED_TRACE("refused " + refused.value("case", std::string()));
        if (refused.value("fresh", false)) {
            m_run->drain("card/removed");
            ASSERT_TRUE(m_run->remove(cardName));
            ASSERT_FALSE(m_run->watch().next(m_run->base() + "/card/removed", 60000).topic.empty())
                << "the card left the field";
            ASSERT_TRUE(m_run->put(cardName, m_uid)) << "the card back in the field";
        }
        const json before = dump(cardName);
        const bool hide = refused.value("hideKeyFiles", false);
        if (hide) {
            ASSERT_TRUE(m_run->hideKeyFiles(true));
        }
        json r = write(acceptance::changed(read, refused), m_uid);
        if (hide) {
            ASSERT_TRUE(m_run->hideKeyFiles(false));
        }
        expectRefusal(r, refused);
        EXPECT_EQ(before, dump(cardName)) << "refused input leaves the card";
    }
    if (m_row.contains("write")) {
        SCOPED_TRACE("write");
        json r = write(changedData, m_uid);
        EXPECT_EQ(true, r["completed"]) << r;
        EXPECT_EQ(GetParam(), r["data"]["template"]) << r;
        if (change.contains("image")) {
            EXPECT_EQ("", m_run->compareImage(dump(cardName), acceptance::loadTestJson(change["image"])));
        }
        // What the card holds: the map as sent, with the values the format
        // keeps in its own form ("readBack").
        // A null in "readBack" is a key the read does not give.
        json held = acceptance::changed(changedData, {{"set", change.value("readBack", json::object())}});
        const json readBack = change.value("readBack", json::object());
        for (auto it = readBack.begin(); it != readBack.end(); ++it) {
            if (it.value().is_null())
                held.erase(it.key());
        }
        held = withoutDerived(held);
        const json answered = withoutDerived(r["data"]["data"]);
        EXPECT_TRUE(answered == held || answered == withoutDerived(changedData))
            << "the answer holds the map or what the card holds; from what it holds to the answer: "
            << json::diff(held, answered).dump();
        json again = withoutDerived(readData());
        EXPECT_EQ(held.dump(1), again.dump(1)) << "the read gives back what was written";
    }
    if (m_row.contains("torn"))
        tornWrites(cardName, golden);
    if (hasImage && m_row.contains("create"))
        create();

    SCOPED_TRACE("secrets");
    dump(cardName);
    const std::string shown = acceptance::secretInLog(m_run->node().log(), acceptance::secretsOf(m_row, m_dumps));
    EXPECT_EQ("", shown) << "a key value in the log";
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateAcceptance, ::testing::ValuesIn(Templates),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
