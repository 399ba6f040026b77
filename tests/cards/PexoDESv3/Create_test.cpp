// PexoDESv3 create: the card it leaves, by the card it finds.

#include "cards/PexoDESv3/V3Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV3Test;

const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

// The card create returns for an empty application: no key for a section
// whose flag is clear.
void expectEmptyCard(const RFID::Card& card)
{
    const VariantMap& d = card.data();
    EXPECT_EQ("PexoDESv3", card.name());
    for (const char* flag : {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2", "personalized", "employee"}) {
        EXPECT_EQ(Variant::Type::Bool, d[std::string("state/flags/") + flag].type()) << flag;
        EXPECT_FALSE(d[std::string("state/flags/") + flag].toBool()) << flag;
    }
    EXPECT_EQ(Variant::Type::UInt, d["transactionCounter"].type());
    EXPECT_EQ(65535u, d["transactionCounter"].toUInt());
    EXPECT_EQ("1990-01-01", d["info/passengerTypeExpiryDate"].toString());
    for (const std::string& key : d.keys()) {
        for (const char* absent : {"product", "balance", "usageLog", "topupLog", "actionCounter", "accountToken",
                                   "capping", "sn", "state/flags/hasAbt", "state/passengerTypeExpiryDate"})
            EXPECT_NE(0u, key.rfind(absent, 0)) << key;
    }
}

TEST(PexoDESv3Create, BlankCardGetsTheTwelveFiles)
{
    V3Bench c(BlankCard);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv3] Creating Card.",
                                          "[PexoDESv3] New card detected. Writing card master settings.",
                                          "[PexoDESv3] Reading Card."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
    expectEmptyCard(*card);
}

TEST(PexoDESv3Create, CardOfAnEarlierCreateIsFormattedAndBuiltAnew)
{
    json used = loadJson("golden.card.json");
    used["applications"].push_back(json::parse(R"({"aid": "123456"})"));
    V3Bench c(used);
    ASSERT_TRUE(c.reader->read(10, 10)) << c.reader->error().what();
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv3] WARN: Card already initialized. Formatting card."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
    expectEmptyCard(*card);
}

// A create torn between the PICC key change and the key settings: our key
// on a card that still lets anyone create applications. The next create
// writes the settings as well as the application.
TEST(PexoDESv3Create, MasterSettingsLeftByATornCreateAreWritten)
{
    json torn = loadJson("created.card.json");
    torn["picc"]["keySettings"] = "0x0F";
    torn["applications"] = json::array();
    V3Bench c(torn);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv3] WARN: Vek card detected",
                                          "[PexoDESv3] Key settings not written by an earlier create."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
    expectEmptyCard(*card);
}

TEST(PexoDESv3Create, VekContainerGetsTheApplicationBesideTheOthers)
{
    V3Bench c(vekContainer(false));
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_EQ("", c.compare(vekContainer(true)));
    expectEmptyCard(*card);
}

// identify selects the card level behind the base's back: create must not
// take the application read before for still selected.
TEST(PexoDESv3Create, VekContainerWithTheApplicationIsOnlyReadAlsoAfterARead)
{
    json image = vekContainer(true);
    image["applications"][0]["files"][0]["data"] = "01";  // state/status 1
    V3Bench c(image);
    ASSERT_TRUE(c.reader->read(0, 0)) << c.reader->error().what();
    const json before = c.dump();
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv3] WARN: Vek card detected",
                                          "[PexoDESv3] WARN: Application already present. Skipping creation."}));
    EXPECT_EQ(before, c.dump());
    EXPECT_EQ(1, card->data()["state/status"].toInt());
}

TEST(PexoDESv3Create, WithoutSamNothingHappens)
{
    V3Bench c(BlankCard, SamKind::None);
    EXPECT_FALSE(c.reader->create(false));
    EXPECT_EQ("create: No active SAM", c.reader->error().what());
    EXPECT_TRUE(c.bench.card->frames().empty());
}

} // namespace
