// PexoABT through the card manager over SimDriver.

#include "cards/PexoABT/AbtBench.h"
#include "support/PexoManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoAbtTest;

// Runs the whole cycle through RFID::Manager instead of a reader: create on a factory card, read
// back, write a changed map, then read again to see the written values arrive on the card.
TEST(PexoABTManager, CreateReadWriteAndReadAgain)
{
    PexoManagerBench b;
    ASSERT_EQ("", b.start());
    ASSERT_EQ("", b.putCard(json::parse(R"({"uid": "04A1B2C3D4E580",
        "picc": {"keySettings": "0x0B", "keys": [{"source": "factory"}]}})")));
    RFID::Manager& manager = *b.manager;

    auto created = manager.createCard("PexoABT", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("PexoABT", created->name());
    EXPECT_EQ(0u, created->data()["transactionCounter"].toUInt());
    EXPECT_EQ("", b.compare(loadJson("created.card.json")));

    auto read = manager.readCard("PexoABT", 10, 0);
    ASSERT_TRUE(read) << manager.error().what();
    // A read right after create gives exactly the map that create returned, counters and empty log
    // included.
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    data["transactionCounter"] = Variant(3u);
    data["accountToken"] = Variant("1122334455667788");
    data["usageLog/0/transAmount"] = Variant(30);
    data["usageLog/_size"] = Variant(1u);
    // The write names the format and the UID given to putCard; one usage record is added, so
    // usageLog/_size goes from the created card's 0 to 1.
    auto written = manager.writeCard(data, "PexoABT", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();

    auto again = manager.readCard("PexoABT", 10, 0);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_EQ(3u, again->data()["transactionCounter"].toUInt());
    EXPECT_EQ("1122334455667788", again->data()["accountToken"].toString());
    EXPECT_EQ(1u, again->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(30u, again->data()["usageLog/0/transAmount"].toUInt());
}

} // namespace
