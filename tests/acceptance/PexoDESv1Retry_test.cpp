// A PexoDESv1 debit sent again through the MQTT interface, as a host does
// when an answer goes missing or the card is pulled away mid-write: the
// built varnel, mosquitto and twn4-sim with the golden card. After each
// retry the card's balance and its log agree: the debit landed once, its
// entry is the newest and the header moved on by one.

#include "support/TemplateRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using varnel_test::MosquittoBroker;

class PexoDESv1Retry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        m_run = std::make_unique<TemplateRun>(acceptance::loadRow("PexoDESv1"));
        ASSERT_EQ("", m_run->start());
        m_uid = m_run->row()["card"]["uid"].get<std::string>();
        ASSERT_EQ(true, m_run->call("enable", {{"autoread", false}})["completed"]);
        ASSERT_TRUE(m_run->put("card", m_uid));
    }

    void TearDown() override
    {
        if (HasFailure() && m_run)
            std::cerr << m_run->node().report();
    }

    json read()
    {
        json r = m_run->call("card/read", {{"usageLogs", 0}, {"topupLogs", 0}});
        EXPECT_EQ(true, r["completed"]) << r;
        return r["data"]["data"];
    }

    json write(const json& data) { return m_run->call("card/write", {{"data", data}, {"uid", m_uid}}); }

    // The host's debit of 10 with its entry, made from the data it read.
    static json debit(const json& read, unsigned balance, const std::string& terminal)
    {
        return acceptance::changed(read, {{"set",
                                           {{"balance", balance},
                                            {"lastLog/amount", -10},
                                            {"lastLog/terminalID", terminal},
                                            {"lastLog/timestamp", "20240601120000"}}}});
    }

    // The card read afresh holds the debit once, its entry the newest.
    void expectLanded(unsigned balance, const std::string& terminal, int next)
    {
        const json now = read();
        EXPECT_EQ(balance, now.value("balance", 0u)) << now.dump(1);
        EXPECT_EQ(terminal, now["lastLog"].value("terminalID", "")) << now.dump(1);
        EXPECT_EQ(-10, now["lastLog"].value("amount", 0)) << now.dump(1);
        EXPECT_EQ(next, now["logInfo"].value("next", -1)) << now.dump(1);
        EXPECT_EQ(115, now["logInfo"].value("size", -1)) << now.dump(1);
    }

    std::unique_ptr<TemplateRun> m_run;
    std::string m_uid;
};

TEST_F(PexoDESv1Retry, DebitSentTwiceLandsOnce)
{
    const json before = read();
    ASSERT_EQ(2, before["logInfo"].value("next", -1)) << before.dump(1);
    const json d = debit(before, 990, "T0100");
    json r = write(d);
    ASSERT_EQ(true, r["completed"]) << r;
    // The same message again, as a host repeats a write whose answer it lost.
    r = write(d);
    ASSERT_EQ(true, r["completed"]) << r;
    EXPECT_EQ(3, r["data"]["data"]["logInfo"].value("next", -1)) << r;
    expectLanded(990, "T0100", 3);
}

TEST_F(PexoDESv1Retry, DebitTornAtEachCardCommandThenSentAgain)
{
    unsigned balance = read().value("balance", 0u);
    int next = 2;
    bool ranThrough = false;
    for (int skip = 0; skip < 30 && !ranThrough; ++skip) {
        // A whole frame lands, and a log header with only capacity and size.
        for (const char* kept : {"", " kept=4"}) {
            SCOPED_TRACE("torn at card command " + std::to_string(skip + 1) + kept);
            const json d = debit(read(), balance - 10, (*kept ? "K" : "T") + std::to_string(1000 + skip));
            m_run->drain("card/removed");
            ASSERT_EQ("OK", m_run->node().control("tear 1 skip=" + std::to_string(skip) + kept).substr(0, 2));
            json r = write(d);
            if (r["completed"] == true) {
                // No command left to tear: the write ran through.
                ASSERT_EQ("OK", m_run->node().control("tear off").substr(0, 2));
                ranThrough = true;
            } else {
                ASSERT_FALSE(m_run->watch().next(m_run->base() + "/card/removed", 60000).topic.empty())
                    << "the torn card left the field";
                ASSERT_TRUE(m_run->put("card", m_uid)) << "the torn card back in the field";
                // The host sends the same map again.
                r = write(d);
                ASSERT_EQ(true, r["completed"]) << r;
            }
            balance -= 10;
            next = (next + 1) % 115;
            expectLanded(balance, d["lastLog"]["terminalID"].get<std::string>(), next);
            if (ranThrough)
                break;
        }
    }
    EXPECT_TRUE(ranThrough) << "the write never ran through";
}

} // namespace
