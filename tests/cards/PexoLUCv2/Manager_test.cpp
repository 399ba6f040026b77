// PexoLUCv2 through the card manager over the simulated reader: the
// factory's choice for an Ultralight EV1 by the card version in the OTP page
// and the configured template list, then create, read, write and read again.

#include "cards/PexoLUCv2/CardReader.h"
#include "sim/SimUltralightImage.h"
#include "support/CardLogLines.h"
#include "support/PexoLucBench.h"
#include "support/SimManagerBench.h"
#include "V2Images.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using namespace rfidtest;
using namespace PexoLucTest;
using namespace PexoLucV2Test;

// A ticket of the SAM model's keys, as the factory finds it.
std::shared_ptr<SimUltralightEV1> v2Ticket()
{
    const Bytes uid = SimUltralight::DefaultUid;
    const Bytes layout = fromHex(LayoutHex);
    const Bytes copy = cat(layout, mac(uid, layout, 4));
    nlohmann::json image = {
        {"card", "ultralightEV1"},
        {"otp", "02000000"},
        {"pages", {{"4", hex(cat(cat(fromHex(StaticHex), copy), copy))}, {"37", "00000004 80050000"}}},
        {"pwd", String::format("%08X", password(uid))},
        {"pack", String::format("%04X", pack(uid))},
    };
    return std::dynamic_pointer_cast<SimUltralightEV1>(SimUltralightImage::make(image));
}

std::shared_ptr<SimUltralightEV1> withVersion(uint8_t version)
{
    auto card = std::make_shared<SimUltralightEV1>();
    card->setPage(3, {version, 0x00, 0x00, 0x00});
    return card;
}

TEST(PexoLUCv2Manager, FactoryChoiceByCardVersion)
{
    struct Row {
        const char* name;
        std::function<std::shared_ptr<SimUltralightEV1>()> card;
        std::optional<std::vector<std::string>> templates; // none: the default list
        bool readUnanswered;
        const char* autoread; // the automatic read's event: code and template
        const char* line;     // a log line of the choice
    } rows[] = {
        {"version 2, default list", v2Ticket, std::nullopt, false, "autoread 0 PexoLUCv2",
         "Using template name : PexoLUCv2"},
        {"version 1, default list", [] { return withVersion(1); }, std::nullopt, false, "autoread 202 PexoLUC ",
         "Using template name : PexoLUC"},
        {"version 2, only PexoLUC allowed", v2Ticket, std::vector<std::string>{"PexoLUC"}, false,
         "autoread 201 unknown", "ERROR: Card template not allowed : PexoLUCv2"},
        // Its zero user memory reads as a just-created Ruv ticket.
        {"version 1, RuvLUC first", [] { return withVersion(1); },
         std::vector<std::string>{"RuvLUC", "PexoLUCv2"}, false, "autoread 0 RuvLUC", "Template RuvLUC found!"},
        {"READ unanswered: version 0", v2Ticket, std::nullopt, true, "autoread 202 PexoLUC ",
         "Template PexoLUC found!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SimManagerBench m(samModel(), r.templates);
        ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
        ASSERT_TRUE(m.manager->enableRF(true, 10, 10));
        if (r.readUnanswered)
            m.sim->injectFault(ultralighttest::lostFrame(0x30));
        CardLogLines log;
        size_t from = m.rec.size();
        m.sim->putCard(r.card());
        int at = m.rec.waitFor("autoread", 10000, from);
        auto lines = log.stop();
        ASSERT_GE(at, 0) << ::testing::PrintToString(m.rec.texts());
        EXPECT_EQ(m.rec.texts()[static_cast<size_t>(at)].rfind(r.autoread, 0), 0u) << m.rec.texts()[static_cast<size_t>(at)];
        EXPECT_TRUE(linesInOrder(lines, {r.line}));
    }
}

TEST(PexoLUCv2Manager, CreateReadWriteAndReadAgain)
{
    SimManagerBench m(samModel());
    ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
    ASSERT_TRUE(m.manager->enableRF(false, 10, 10));
    auto card = std::make_shared<SimUltralightEV1>();
    size_t from = m.rec.size();
    m.sim->putCard(card);
    ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(m.rec.texts());

    auto created = m.manager->createCard("PexoLUCv2", false, VariantMap());
    ASSERT_TRUE(created) << m.manager->error().what();
    EXPECT_EQ("PexoLUCv2", created->name());
    EXPECT_EQ(3, created->data()["info/version"].toInt());
    EXPECT_EQ(2, card->page(3)[0]);

    auto read = m.manager->readCard("auto", 10, 10);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("PexoLUCv2", read->name());
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = expectedMap();
    auto written = m.manager->writeCard(data, "auto", hex(card->uid()));
    ASSERT_TRUE(written) << m.manager->error().what();
    EXPECT_EQ(0, card->page(11)[0]) << "layout A, after B of the new ticket";

    // Presented anew: the factory now finds a version 2 ticket.
    from = m.rec.size();
    m.sim->removeCard(card);
    ASSERT_GE(m.rec.waitFor("removed", 30000, from), 0);
    from = m.rec.size();
    m.sim->putCard(card);
    ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0);
    auto again = m.manager->readCard("auto", 10, 10);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ("PexoLUCv2", again->name());
    EXPECT_EQ(typed(again->data()), typed(data));
}

// A ticket whose create stopped before its password: a read refuses it (the
// ticket NAKs the password and goes idle), and a create sent right after is
// served on the ticket the manager found again, and finishes it.
TEST(PexoLUCv2Manager, CreateRightAfterARefusedReadFinishesTheTicket)
{
    SimManagerBench m(samModel());
    ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
    ASSERT_TRUE(m.manager->enableRF(false, 10, 10));
    auto card = withVersion(2);
    size_t from = m.rec.size();
    m.sim->putCard(card);
    ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(m.rec.texts());

    EXPECT_FALSE(m.manager->readCard("auto", 10, 10));
    EXPECT_EQ(m.manager->error().what().rfind("verifyPassword: ", 0), 0u) << m.manager->error().what();
    auto created = m.manager->createCard("PexoLUCv2", false, VariantMap());
    ASSERT_TRUE(created) << m.manager->error().what();
    EXPECT_EQ(3, created->data()["info/version"].toInt());
    EXPECT_EQ(0x04, card->page(card->cfg0Page())[3]) << "protected at last";
    auto read = m.manager->readCard("auto", 10, 10);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ(created->data(), read->data());
}

} // namespace
