// PexoDESv4 create: the card it leaves, by the card it finds.

#include "cards/PexoDESv4/V4Bench.h"
#include "cards/Vek/CardReader.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV4Test;
using Created = V4Bench;

// Images come from the PexoDESv4 test data through loadJson.
json loadImage(const std::string& name)
{
    return loadJson(name);
}

// A blank card: the factory PICC key, with key settings 0x0F.
const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

json vekContainer(bool withApplication)
{
    return PexoTest::vekContainer(loadImage("created.card.json"), withApplication);
}

// The card create returns for an empty application.
void expectEmptyCard(const RFID::Card& card)
{
    const VariantMap& d = card.data();
    EXPECT_EQ("PexoDESv4", card.name());
    // Every flag, hasAbt included, is present as a Bool set to false.
    for (const char* flag : {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2", "personalized", "employee",
                             "hasAbt"}) {
        EXPECT_EQ(Variant::Type::Bool, d[std::string("state/flags/") + flag].type()) << flag;
        EXPECT_FALSE(d[std::string("state/flags/") + flag].toBool()) << flag;
    }
    // Unlike v3, where such keys are absent, the empty sections of v4 come back as empty maps.
    for (const char* section : {"product0", "product1", "product2", "balance", "accountToken"}) {
        EXPECT_EQ(Variant::Type::Map, d[section].type()) << section;
        EXPECT_TRUE(d[section].toMap().empty()) << section;
    }
    EXPECT_TRUE(d["sn"].isNull());
    // A created card starts with transactionCounter 65535 and actionCounter 0.
    EXPECT_EQ(Variant::Type::UInt, d["transactionCounter"].type());
    EXPECT_EQ(65535u, d["transactionCounter"].toUInt());
    EXPECT_EQ(Variant::Type::UInt, d["actionCounter"].type());
    EXPECT_EQ(0u, d["actionCounter"].toUInt());
    EXPECT_EQ(Variant::Type::Int, d["state/status"].type());
    // Unset dates and times read as 1990-01-01, with midnight UTC for timestamps.
    EXPECT_EQ("1990-01-01T00:00:00Z", d["state/statusTimestamp"].toString());
    EXPECT_EQ("1990-01-01", d["state/passengerTypeExpiryDate"].toString());
    EXPECT_EQ(Variant::Type::UInt, d["info/passengerId"].type());
    EXPECT_EQ("1990-01-01", d["capping-trips/date"].toString());
    EXPECT_EQ(0, d["capping-epurse/zone4Count"].toInt());
    // No usage or topup entries exist on a fresh card.
    for (const std::string& key : d.keys()) {
        EXPECT_NE(0u, key.rfind("usageLog", 0)) << key;
        EXPECT_NE(0u, key.rfind("topupLog", 0)) << key;
    }
}

TEST(PexoDESv4Create, BlankCardGetsMasterSettingsApplicationAndKeys)
{
    Created c(BlankCard);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv4] Creating Card.",
                                          "[PexoDESv4] New card detected. Writing card master settings.",
                                          "[PexoDESv4] Reading Card."}));
    EXPECT_EQ("", c.compare(loadImage("created.card.json")));
    expectEmptyCard(*card);
    // The card that create returns is also the reader's active card.
    EXPECT_EQ(card->data(), c.reader->activeCard()->data());
}

TEST(PexoDESv4Create, CardOfAnEarlierCreateIsFormattedAndBuiltAnew)
{
    json used = loadImage("created.card.json");
    // Stale state data and an extra application 123456. After formatting, the image must match
    // created.card.json again, with the extra application gone.
    used["applications"][0]["files"][0]["data"] = "01020304";
    used["applications"].push_back(json::parse(R"({"aid": "123456"})"));
    Created c(used);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv4] WARN: Card already initialized. Formatting card."}));
    EXPECT_EQ("", c.compare(loadImage("created.card.json")));
    expectEmptyCard(*card);
}

TEST(PexoDESv4Create, ForeignPiccKeyLeavesTheCardUnchanged)
{
    json foreign = loadImage("created.card.json");
    // A PICC key that is neither the factory key nor the key create sets.
    foreign["picc"]["keys"] = json::parse(R"([{"source": "value", "value": "00112233445566778899AABBCCDDEEFF"}])");
    Created c(foreign);
    const json before = c.dump();
    EXPECT_FALSE(c.reader->create(false));
    // Failed authentication gives code 202 with a message starting "authenticate", and the image
    // is not touched.
    EXPECT_EQ(202, c.reader->error().code());
    EXPECT_EQ(0u, c.reader->error().what().rfind("authenticate", 0)) << c.reader->error().what();
    EXPECT_EQ(before, c.dump());
}

TEST(PexoDESv4Create, VekContainerGetsTheApplicationBesideTheOthers)
{
    Created c(vekContainer(false));
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv4] WARN: Vek card detected"}));
    // The existing applications stay, and the new one is added beside them.
    EXPECT_EQ("", c.compare(vekContainer(true)));
    expectEmptyCard(*card);
}

TEST(PexoDESv4Create, VekContainerWithTheApplicationIsOnlyRead)
{
    json image = vekContainer(true);
    image["applications"][0]["files"][0]["data"] = "01";  // state/status 1
    Created c(image);
    const json before = c.dump();
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv4] WARN: Vek card detected",
                                          "[PexoDESv4] WARN: Application already present. Skipping creation."}));
    // With the application present, create writes nothing and returns what it reads: status 1,
    // from the 01 byte.
    EXPECT_EQ(before, c.dump());
    EXPECT_EQ(1, card->data()["state/status"].toInt());
}

TEST(PexoDESv4Create, WithoutSamNothingHappens)
{
    Created c(BlankCard, SamKind::None);
    EXPECT_FALSE(c.reader->create(false));
    EXPECT_EQ(202, c.reader->error().code());
    EXPECT_EQ("create: No active SAM", c.reader->error().what());
    // Without a SAM, create sends no frame to the card at all.
    EXPECT_TRUE(c.bench.card->frames().empty());
}

// identify: the PICC's answer to the factory key against the free
// create/delete bit of its key settings.
TEST(VekIdentify, ContainerIsACardThatRefusesTheFactoryKeyAndLetsAnyoneCreate)
{
    // Each case sets the PICC key (factory or own), the key settings byte and whether identify
    // should report a container.
    struct Case {
        const char* what;
        bool factoryKey;
        const char* settings;
        bool container;
    } cases[] = {
        {"factory key, free create", true, "0x0F", false},
        {"factory key, create needs the master key", true, "0x0B", false},
        {"own key, free create", false, "0x0F", true},
        {"own key, create needs the master key", false, "0x0B", false},
    };
    for (const Case& k : cases) {
        json image = BlankCard;
        image["picc"]["keySettings"] = k.settings;
        if (!k.factoryKey)
            image["picc"]["keys"] = json::parse(R"([{"source": "value", "value": "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}])");
        // A plain bench with no SAM, since identify needs only the tag.
        Bench bench(SamKind::None, image);
        // A DESFire session opened on the tag's ISO 14443 channel, with its UID and ATS.
        auto des = std::make_shared<NFC::DESFire>(bench.tag->iso14443(), bench.tag->uid(), bench.tag->ats());
        EXPECT_EQ(k.container, Vek::CardReader::identify(des)) << k.what;
    }
    // A null tag is not a container.
    EXPECT_FALSE(Vek::CardReader::identify(nullptr));
}

} // namespace
