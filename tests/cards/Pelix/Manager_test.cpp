// The Pelix student card through the card manager.

#include "cards/Pelix/PelixManager.h"

#include <gtest/gtest.h>

namespace {

using namespace PelixTest;

TEST(PelixManager, ReadWriteAndReadAgain)
{
    // The flag puts the Pelix SAM model into slot 0, and the manager's table maps application
    // F0EEF0 to Pelix, F1EEF0 to PelixAcc and F2EEF0 to PelixFac.
    PelixManager m(true);
    ASSERT_TRUE(m.present(loadJson("Pelix", "golden.card.json")));

    // With "auto" the manager picks the card type from the applications it finds on the card, not
    // from a given name.
    auto read = m.manager->readCard("auto", 10, 10);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("Pelix", read->name()) << "chosen by the application F0EEF0";
    EXPECT_EQ("Παπαδοπούλου", read->data()["profile3/lastName"].toString());

    VariantMap data = read->data();
    data["profile2/department"] = Variant(77);
    data["profile3/erasmus"] = Variant(false);
    auto written = m.manager->writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << m.manager->error().what();

    auto again = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(again) << m.manager->error().what();
    EXPECT_EQ(77, again->data()["profile2/department"].toInt());
    EXPECT_FALSE(again->data()["profile3/erasmus"].toBool());
    // Only profiles 2 and 3 changed, so profile 1's raw bytes must come through the write
    // unchanged.
    EXPECT_EQ(read->data()["profile1/rawdata"], again->data()["profile1/rawdata"]);
}

TEST(PelixManager, CreateWithoutASamThenRead)
{
    PelixManager m(false);
    ASSERT_TRUE(m.present(json::parse(R"({"uid": "04A1B2C3D4E580"})")));

    auto created = m.manager->createCard("Pelix", false, VariantMap());
    ASSERT_TRUE(created) << m.manager->error().what();
    EXPECT_EQ("Pelix", created->name());
    // Twenty keys make up the full Pelix map, the same count the reader's own create gives.
    EXPECT_EQ(20u, created->data().size());

    auto read = m.manager->readCard("Pelix", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ(created->data(), read->data());
}

} // namespace
