// The Vek container through the card manager: a blank card in the simulated
// field, the MIFARE SAM model in slot 0 brought up by the SAM manager.

#include "support/PexoManagerBench.h"

#include <gtest/gtest.h>

namespace {

TEST(VekManager, CreateWriteOneApplicationAndRead)
{
    PexoTest::PexoManagerBench b;
    // start and putCard return an empty string on success.
    ASSERT_EQ("", b.start());
    ASSERT_EQ("", b.putCard(nlohmann::json::parse(R"({"uid": "04A1B2C3D4E580"})")));
    RFID::Manager& manager = *b.manager;

    // A Vek container is created without pre-perso and starts with no templates.
    auto created = manager.createCard("Vek", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("Vek", created->name());
    EXPECT_EQ(0, created->data()["templates/_size"].toInt());

    // One entry, indexed from 0, with _size giving the count.
    VariantMap data;
    data["templates/0/name"] = Variant("PexoDESv4");
    data["templates/0/aid"] = Variant("a9c004");
    data["templates/_size"] = Variant(1);
    auto written = manager.writeCard(data, "Vek", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();
    // The written card reports its count under _size, not templates/_size.
    EXPECT_EQ(1, written->data()["_size"].toInt());

    auto read = manager.readCard("Vek", 0, 0);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("Vek", read->name());
    // The read lists the application just written, with its name and lower-case aid.
    EXPECT_EQ(1, read->data()["templates/_size"].toInt());
    EXPECT_EQ("PexoDESv4", read->data()["templates/0/name"].toString());
    EXPECT_EQ("a9c004", read->data()["templates/0/aid"].toString());

    // The added application is read as a card of its own format, with state/status 1.
    auto pexo = manager.readCard("PexoDESv4", 0, 0);
    ASSERT_TRUE(pexo) << manager.error().what();
    EXPECT_EQ("PexoDESv4", pexo->name());
    EXPECT_EQ(1, pexo->data()["state/status"].toInt());
}

} // namespace
