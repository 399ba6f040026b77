// The Dunmar tickets through the card manager over the simulated reader:
// the factory takes a card that does not answer GET_VERSION for an
// Ultralight C and picks the version by lock byte 0 and the configured
// template list; then create, write and read with the TVM SAM model in slot
// 0 and the accreditation SAM model in slot 1.

#include "DunmarLucBench.h"
#include "support/CardLogLines.h"
#include "support/SimManagerBench.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace rfidtest;
using namespace DunmarLucTest;

const std::vector<std::string> BothVersions = {"DunmarLUC", "DunmarLUCv2"};

std::shared_ptr<SimUltralightC> withLockByte(uint8_t lock0)
{
    auto card = std::make_shared<SimUltralightC>(KatUid);
    Bytes page = card->page(2);
    page[2] = lock0;
    card->setPage(2, page);
    return card;
}

TEST(DunmarLUCManager, FactoryChoiceByLockByte)
{
    struct Row {
        uint8_t lock0;
        std::optional<std::vector<std::string>> templates; // none: the default list
        // The automatic read's event: code and template (the blank card keeps
        // the default key, which the TVM SAM's does not open).
        const char* autoread;
        const char* line;     // a log line of the choice
    } rows[] = {
        {0x01, BothVersions, "autoread 202 DunmarLUCv2", "Using template name : DunmarLUCv2"},
        {0x04, BothVersions, "autoread 202 DunmarLUCv2", "Using template name : DunmarLUCv2"},
        {0x07, BothVersions, "autoread 202 DunmarLUCv2", "Using template name : DunmarLUCv2"},
        {0x00, BothVersions, "autoread 202 DunmarLUC ", "Using template name : DunmarLUC"},
        {0xF8, BothVersions, "autoread 202 DunmarLUC ", "Using template name : DunmarLUC"},
        {0x00, std::nullopt, "autoread 201 unknown", "ERROR: Card template not allowed : DunmarLUC"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.lock0));
        SimManagerBench m(samModel(), r.templates, samModel());
        ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
        ASSERT_TRUE(m.manager->enableRF(true, 10, 10));
        CardLogLines log;
        size_t from = m.rec.size();
        m.sim->putCard(withLockByte(r.lock0));
        int at = m.rec.waitFor("autoread", 10000, from);
        auto lines = log.stop();
        ASSERT_GE(at, 0) << ::testing::PrintToString(m.rec.texts());
        const std::string event = m.rec.texts()[static_cast<size_t>(at)];
        EXPECT_EQ(event.rfind(r.autoread, 0), 0u) << event;
        // GET_VERSION unanswered four times: three retries, each after a new search.
        const std::string retry = "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: ";
        EXPECT_TRUE(linesInOrder(lines, {retry + "0)", retry + "1)", retry + "2)", "Detected Ultralight C card.",
                                         r.line}));
        EXPECT_TRUE(noLineWith(lines, retry + "3)"));
    }
}

TEST(DunmarLUCManager, CreateWriteAndReadBothVersions)
{
    SimManagerBench m(samModel(), BothVersions, samModel());
    ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
    ASSERT_TRUE(m.manager->enableRF(false, 10, 10));

    struct Row {
        const char* name;
        int version;
        const char* createAs; // the template the create command names
    } rows[] = {{"DunmarLUC", 1, "auto"}, {"DunmarLUCv2", 2, "DunmarLUCv2"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = std::make_shared<SimUltralightC>(KatUid);
        size_t from = m.rec.size();
        m.sim->putCard(card);
        ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(m.rec.texts());

        auto created = m.manager->createCard(r.createAs, false, VariantMap());
        ASSERT_TRUE(created) << m.manager->error().what();
        EXPECT_EQ(created->name(), r.name);
        EXPECT_EQ(created->data()["counters/alicShort"].toString(), "0");
        EXPECT_EQ(card->page(2)[2], r.version == 2 ? 0x07 : 0x00);

        const VariantMap data = ticketMap(r.version);
        auto written = m.manager->writeCard(data, "auto", hex(card->uid()));
        ASSERT_TRUE(written) << m.manager->error().what();

        // A map without a key of the layout fails; the manager goes on.
        VariantMap lacking = data;
        lacking.erase("counters/alicShort");
        EXPECT_FALSE(m.manager->writeCard(lacking, "auto", hex(card->uid())));
        EXPECT_EQ(m.manager->error().code(), 202);
        EXPECT_EQ(m.manager->error().what(), "encodeCardData: Key not found: counters/alicShort");

        auto read = m.manager->readCard("auto", 10, 10);
        ASSERT_TRUE(read) << m.manager->error().what();
        EXPECT_EQ(texts(read->data()), texts(data));

        // Presented anew: the factory finds the version by the lock byte.
        from = m.rec.size();
        m.sim->removeCard(card);
        ASSERT_GE(m.rec.waitFor("removed", 30000, from), 0);
        from = m.rec.size();
        m.sim->putCard(card);
        ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0);
        auto again = m.manager->readCard("auto", 10, 10);
        ASSERT_TRUE(again) << m.manager->error().what();
        EXPECT_EQ(again->name(), r.name);
        EXPECT_EQ(texts(again->data()), texts(data));

        from = m.rec.size();
        m.sim->removeCard(card);
        ASSERT_GE(m.rec.waitFor("removed", 30000, from), 0);
    }
}

} // namespace
