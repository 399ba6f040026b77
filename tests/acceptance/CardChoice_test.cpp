// Which card reader serves the card in the field, as a host sees it through
// the built varnel, twn4-sim and mosquitto: a template name without a
// reader, and another card selected after a failed operation.

#include "support/TemplateRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using varnel_test::MosquittoBroker;

constexpr int WaitMs = 60000;

class CardChoice : public ::testing::Test
{
protected:
    void start(const std::string& templateName)
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        m_run = std::make_unique<TemplateRun>(acceptance::loadRow(templateName));
        ASSERT_EQ("", m_run->start());
        ASSERT_EQ(true, m_run->call("enable", {{"autoread", false}})["completed"]);
        m_uid = m_run->row()["card"]["uid"].get<std::string>();
        ASSERT_TRUE(m_run->put("card", m_uid));
    }

    void TearDown() override
    {
        if (HasFailure() && m_run)
            std::cerr << m_run->node().report();
    }

    // The RPC answered false with the code (and the text, when given).
    static void expectRefused(json answer, int code, const std::string& what = "")
    {
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_EQ(code, answer["error"]["code"]) << answer;
        if (!what.empty()) {
            EXPECT_EQ(what, answer["error"]["what"]) << answer;
        }
    }

    std::unique_ptr<TemplateRun> m_run;
    std::string m_uid;
};

// A name the factory has no reader for is refused and leaves the reader
// chosen when the card was found: "auto" goes on reading and writing it.
TEST_F(CardChoice, AnUnknownTemplateNameLeavesTheCardsReaderInForce)
{
    start("PexoDESv1");
    const json logs = {{"usageLogs", 0}, {"topupLogs", 0}};
    json read = m_run->call("card/read", logs);
    ASSERT_EQ(true, read["completed"]) << read;
    const json data = read["data"]["data"];
    const json image = m_run->dump("card");

    const std::string unknown = "PexoDESv4x";
    const json refused[][2] = {
        {"card/read", {{"template", unknown}}},
        {"card/write", {{"template", unknown}, {"data", data}}},
        {"card/create", {{"template", unknown}}},
        {"card/read", {{"template", std::string(100000, 'x')}}},
    };
    for (const auto& row : refused) {
        const std::string command = row[0];
        const std::string name = row[1]["template"];
        SCOPED_TRACE(command + " " + name.substr(0, 20));
        json answer = m_run->call(command, row[1]);
        expectRefused(answer, 201);
        EXPECT_EQ(0u, answer["error"].value("what", "").find("Unknown card template: " + name.substr(0, 10)))
            << answer.dump().substr(0, 300);
        EXPECT_LT(answer.dump().size(), 1024u);

        json again = logs;
        again["template"] = "auto";
        json kept = m_run->call("card/read", again);
        EXPECT_EQ(true, kept["completed"]) << kept;
        EXPECT_EQ("PexoDESv1", kept["data"]["template"]) << kept;
        EXPECT_EQ(m_uid, kept["data"]["uid"]) << kept;
    }
    EXPECT_EQ(image, m_run->dump("card")) << "nothing was written";
    json written = m_run->call("card/write", {{"data", data}, {"uid", m_uid}});
    EXPECT_EQ(true, written["completed"]) << written;
    EXPECT_EQ("PexoDESv1", written["data"]["template"]) << written;
}

// Card A leaves at the first frame of a read, with ticket B in the field
// behind it. The search after the failure finds B: A has left, and B is a
// new card. A write sent right after the failure, for A's UID, is refused,
// never tried on B under A's UID.
TEST_F(CardChoice, AnotherCardFoundAfterAFailedReadIsANewCard)
{
    start("PexoLUC");
    const std::string base = m_run->base();
    const std::string blankUid = m_run->row()["blank"]["uid"].get<std::string>();
    // The row's card A starts blank.
    json created = m_run->call("card/create", {{"template", "PexoLUC"}});
    ASSERT_EQ(true, created["completed"]) << created;
    json read = m_run->call("card/read", json::object());
    ASSERT_EQ(true, read["completed"]) << read;
    ASSERT_EQ("OK", m_run->node().control("put blank").substr(0, 2));
    const json blank = m_run->dump("blank");
    m_run->drain("card/removed");
    m_run->drain("card/found");

    varnel_test::RpcClient sender(m_run->broker(), "sender");
    ASSERT_TRUE(sender.connected());
    ASSERT_EQ("OK", m_run->node().control("tear 1").substr(0, 2));
    // Sent together: the write reaches the card manager right after the
    // failed read, before its next look at the field.
    const json write = {{"data", read["data"]["data"]}, {"uid", m_uid}};
    ASSERT_TRUE(sender.client().publish({base + "/card/read/request/swap1", "{}"}, false));
    ASSERT_TRUE(sender.client().publish({base + "/card/write/request/swap2", write.dump()}, false));

    const auto failed = m_run->watch().next(base + "/card/read/response/swap1", WaitMs);
    ASSERT_FALSE(failed.topic.empty());
    expectRefused(json::parse(failed.payload), 202);
    const auto refused = m_run->watch().next(base + "/card/write/response/swap2", WaitMs);
    ASSERT_FALSE(refused.topic.empty());
    expectRefused(json::parse(refused.payload), 200);

    auto isA = [&](const json& j) { return j.value("uid", "") == m_uid; };
    auto isB = [&](const json& j) { return j.value("uid", "") == blankUid; };
    EXPECT_FALSE(m_run->watch().next(base + "/card/removed", WaitMs, isA).topic.empty());
    EXPECT_FALSE(m_run->watch().next(base + "/card/found", WaitMs, isB).topic.empty());
    EXPECT_EQ(blank, m_run->dump("blank")) << "nothing reached ticket B";
}

} // namespace
