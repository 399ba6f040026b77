// PexoDESv2 through the card manager over SimDriver.

#include "cards/PexoDESv2/V2Bench.h"
#include "support/PexoManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV2Test;

// Drives create, an auto-detected read and a write through RFID::Manager against one simulated
// card. Each step must leave what the next step reads.
TEST(PexoDESv2Manager, CreateReadWriteAndReadAgain)
{
    PexoManagerBench b;
    ASSERT_EQ("", b.start());
    // The card starts blank, with the factory PICC key and key settings 0x0B.
    ASSERT_EQ("", b.putCard(json::parse(R"({"uid": "04A1B2C3D4E580",
        "picc": {"keySettings": "0x0B", "keys": [{"source": "factory"}]}})")));
    RFID::Manager& manager = *b.manager;

    auto created = manager.createCard("PexoDESv2", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("PexoDESv2", created->name());
    EXPECT_EQ(1, created->data()["state/status"].toInt());
    EXPECT_EQ(65535u, created->data()["transactionCounter"].toUInt());
    // compare returns an empty string when the card in the field matches the stored image.
    EXPECT_EQ("", b.compare(loadJson("created.card.json")));

    auto read = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("PexoDESv2", read->name()) << "chosen by the application A9C002";
    // A read straight after create returns the same map that create returned.
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    data["state/cardType/hasEPurse"] = Variant(true);
    data["balance"] = Variant(250u);
    // The write counts the counter down from 65535 to 65534 and adds a single usage-log entry,
    // with usageLog/_size giving the number of entries.
    data["transactionCounter"] = Variant(65534u);
    data["usageLog/0/balanceAfter"] = Variant(250);
    data["usageLog/_size"] = Variant(1u);
    // The write goes to the card with this UID, with its type chosen automatically.
    auto written = manager.writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(250u, written->data()["balance"].toUInt());

    auto again = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_TRUE(again->data()["state/cardType/hasEPurse"].toBool());
    EXPECT_EQ(250u, again->data()["balance"].toUInt());
    EXPECT_EQ(65534u, again->data()["transactionCounter"].toUInt());
    EXPECT_EQ(1u, again->data()["usageLog/_size"].toUInt());
    // balanceAfter was written as an Int 250 and is compared here as a UInt 250.
    EXPECT_EQ(250u, again->data()["usageLog/0/balanceAfter"].toUInt());
}

TEST(PexoDESv2Manager, VekContainerHoldingTheApplicationIsReturnedAsRead)
{
    json image = vekContainer(true);
    // A state file holding the single byte 03 reads as state/status 3.
    image["applications"][0]["files"][0]["data"] = "03";  // state/status 3
    PexoManagerBench b;
    ASSERT_EQ("", b.start());
    ASSERT_EQ("", b.putCard(image));
    auto created = b.manager->createCard("PexoDESv2", false, VariantMap());
    ASSERT_TRUE(created) << b.manager->error().what();
    EXPECT_EQ(3, created->data()["state/status"].toInt());
    // create returns the container as it was read, and comparing against the unchanged image shows
    // nothing was written.
    EXPECT_EQ("", b.compare(image));
}

} // namespace
