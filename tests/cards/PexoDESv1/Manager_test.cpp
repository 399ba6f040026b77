// PexoDESv1 through the card manager over the simulated reader: create,
// read and write without a SAM, and read and write of the golden card with
// the MIFARE SAM model brought up by the SAM manager.

#include "cards/PexoDESv1/V1Bench.h"
#include "support/PexoV1ManagerBench.h"

#include <gtest/gtest.h>

namespace {

using pexov1test::ManagerBench;

// Without a SAM the manager must create, read and write a card given only a UID; the last read
// passes "auto" and must still name the format PexoDESv1.
TEST(PexoDESv1Manager, WithoutSamCreateReadWriteAndReadAgain)
{
    ManagerBench m(false);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.manager->enableRF(false, 0, 0)) << m.manager->error().what();
    ASSERT_TRUE(m.present(m.card(nlohmann::json::parse(R"({"uid": "04A1B2C3D4E580"})"))));

    auto created = m.manager->createCard("PexoDESv1", false, VariantMap());
    ASSERT_TRUE(created) << m.manager->error().what();
    EXPECT_EQ("PexoDESv1", created->name());
    EXPECT_EQ(115, created->data()["logInfo/capacity"].toInt());

    auto read = m.manager->readCard("PexoDESv1", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    data["balance"] = Variant(250u);
    data["lastLog/amount"] = Variant(250);
    data["lastLog/terminalID"] = Variant("T0001");
    // 20240509134507 is 2024-05-09 13:45:07 written as 14 digits, year down to second.
    data["lastLog/timestamp"] = Variant("20240509134507");
    auto written = m.manager->writeCard(data, "PexoDESv1", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();
    EXPECT_EQ(250u, written->data()["balance"].toUInt());

    // "auto" leaves the choice of format to the manager; the test checks that it picks PexoDESv1.
    auto again = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ("PexoDESv1", again->name());
    // The map writeCard returned already equals a fresh read, so write gives back the card's new
    // state.
    EXPECT_EQ(written->data(), again->data());
}

TEST(PexoDESv1Manager, WithSamReadAndWriteTheGoldenCard)
{
    // With the SAM, the golden card is read and written: its balance of 1000 is debited to 550,
    // and the log's next slot moves from 2 to 3.
    ManagerBench m(true);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.manager->enableRF(false, 0, 0)) << m.manager->error().what();
    auto card = m.card(PexoV1Test::loadJson("golden.card.json"));
    ASSERT_TRUE(m.present(card));

    auto read = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ(PexoV1Test::loadJson("golden.data.json").dump(1), PexoV1Test::typed(read->data()).dump(1));

    VariantMap data = read->data();
    data["balance"] = Variant(550u);
    data["lastLog/amount"] = Variant(-450);
    data["lastLog/terminalID"] = Variant("T0004");
    data["lastLog/timestamp"] = Variant("20240511070509");
    auto written = m.manager->writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();

    // The purse on the card itself holds 550 after the write.
    EXPECT_EQ(550, m.balance(card));
    auto again = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ("T0004", again->data()["lastLog/terminalID"].toString());
    EXPECT_EQ(3, again->data()["logInfo/next"].toInt());
}

// Data read from one card is never written to another that took its place.
TEST(PexoDESv1Manager, WriteOnlyToTheExpectedCard)
{
    ManagerBench m(false);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.manager->enableRF(false, 0, 0)) << m.manager->error().what();
    auto first = m.card(PexoV1Test::loadJson("created.card.json"));
    ASSERT_TRUE(m.present(first));
    auto read = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();

    nlohmann::json image = PexoV1Test::loadJson("created.card.json");
    image["uid"] = "04010203040506";
    auto second = m.card(image);
    // The record count is taken before the removal, so waitFor looks only at records after it for
    // the removal event, waiting up to 10000 for it.
    const size_t from = m.rec.size();
    m.sim->removeCard(first);
    ASSERT_GE(m.rec.waitFor("removed", 10000, from), 0) << ::testing::PrintToString(m.rec.texts());
    ASSERT_TRUE(m.present(second));

    VariantMap data = read->data();
    data["balance"] = Variant(300u);
    // The data carries the first card's UID while the second card is in the field, so the write
    // must fail and the second card's purse stays at 0.
    EXPECT_FALSE(m.manager->writeCard(data, "", read->uidstr()));
    EXPECT_EQ(0, m.balance(second));
}

} // namespace
