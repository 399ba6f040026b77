// PexoDESv4 through the card manager: a blank card in the simulated field,
// the MIFARE SAM model in slot 0 brought up by the SAM manager.

#include "support/PexoManagerBench.h"

#include <gtest/gtest.h>

namespace {

// Runs create, automatic read, write and a second read through the card manager against one blank
// card.
TEST(PexoDESv4Manager, CreateReadWriteAndReadAgain)
{
    PexoTest::PexoManagerBench b;
    // start and putCard return an empty string on success.
    ASSERT_EQ("", b.start());
    ASSERT_EQ("", b.putCard(nlohmann::json::parse(R"({"uid": "04A1B2C3D4E580"})")));
    RFID::Manager& manager = *b.manager;

    // The card is created by format name, with an empty map of options.
    auto created = manager.createCard("PexoDESv4", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("PexoDESv4", created->name());
    EXPECT_EQ(65535u, created->data()["transactionCounter"].toUInt());

    // With "auto", the manager picks the format from the card, and it must read exactly what
    // create returned.
    auto read = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("PexoDESv4", read->name()) << "chosen by the application A9C004";
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    // The write turns on the e-purse with balance 250 and adds one usage entry of 30. The card is
    // chosen by its UID.
    data["state/flags/hasEPurse"] = Variant(true);
    data["balance"] = Variant(250u);
    data["usageLog/0/transAmount"] = Variant(30);
    data["usageLog/_size"] = Variant(1u);
    auto written = manager.writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(250u, written->data()["balance"].toUInt());

    auto again = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_TRUE(again->data()["state/flags/hasEPurse"].toBool());
    EXPECT_EQ(250u, again->data()["balance"].toUInt());
    EXPECT_EQ(1u, again->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(30u, again->data()["usageLog/0/transAmount"].toUInt());
}

} // namespace
