// The Quam card through the card manager over the simulated reader, no SAM,
// with application AADE01 in the table of card types.

#include "cards/Quamv1/QuamBench.h"
#include "support/CardManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace QuamTest;

TEST(Quamv1Manager, CreateReadWriteAndReadAgain)
{
    // There is no SAM (nullptr), and one table entry maps application AADE01 to Quamv1. present
    // must put the blank image into the field before the manager is used.
    CardManagerBench m(nullptr, {{0xAADE01, "Quamv1"}});
    ASSERT_TRUE(m.present(BlankCard));
    RFID::Manager& manager = *m.manager;

    auto created = manager.createCard("Quamv1", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("Quamv1", created->name());
    EXPECT_EQ("available", created->data()["info/status"].toString());

    // With "auto", the manager picks the template from what the card holds. Right after the
    // create, the read must return exactly the data the create returned.
    auto read = manager.readCard("auto", 10, 0);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("Quamv1", read->name()) << "chosen by the application AADE01";
    EXPECT_EQ(created->data(), read->data());

    // Adds one usage entry together with a new status, customs id and counter. The uid passed is
    // the blank image's uid, 04A1B2C3D4E580.
    VariantMap data = read->data();
    data["info/status"] = Variant("active");
    data["info/customsId"] = Variant(4660);
    data["usageCounter"] = Variant(1u);
    data["usageLog/0/type"] = Variant("entry");
    data["usageLog/0/timestamp"] = Variant("2024-05-01T08:02:44");
    data["usageLog/0/usageCounter"] = Variant(1u);
    data["usageLog/0/deviceId"] = Variant("GATE-01");
    data["usageLog/_size"] = Variant(1u);
    auto written = manager.writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();

    // A second read through the manager shows every written value landed, including the log
    // entry's device id and timestamp.
    auto again = manager.readCard("auto", 10, 0);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_EQ("active", again->data()["info/status"].toString());
    EXPECT_EQ(4660, again->data()["info/customsId"].toInt());
    EXPECT_EQ(1u, again->data()["usageCounter"].toUInt());
    EXPECT_EQ(1u, again->data()["usageLog/_size"].toUInt());
    EXPECT_EQ("GATE-01", again->data()["usageLog/0/deviceId"].toString());
    EXPECT_EQ("2024-05-01T08:02:44", again->data()["usageLog/0/timestamp"].toString());
}

} // namespace
