// PexoABT: the SAM it takes from the list, and create.

#include "cards/PexoABT/AbtBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoAbtTest;
using SamList = std::vector<std::shared_ptr<NFC::SAM>>;

const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

// A remote MIFARE SAM stands in through the type it reports.
std::shared_ptr<NFC::SAM> samOf(NFC::SAM::Type type)
{
    return NFC::SAM::make(nullptr, {0x3B, static_cast<uint8_t>(type)}, type);
}

TEST(PexoABTCreate, SamIsTheFirstMifareSamOfTheList)
{
    const auto harlo = samOf(NFC::SAM::Harlosam);
    const auto mifare = samOf(NFC::SAM::MifareSAM);
    const auto remote = samOf(NFC::SAM::RemoteMifareSAM);
    const auto remoteHarlo = samOf(NFC::SAM::RemoteHarlosam);
    struct Case {
        const char* what;
        SamList sams;
        std::shared_ptr<NFC::SAM> chosen;
    } cases[] = {
        {"Harlo SAM, MIFARE SAM", {harlo, mifare}, mifare},
        {"remote MIFARE SAM", {remote}, remote},
        {"remote Harlo SAM, remote MIFARE SAM, MIFARE SAM", {remoteHarlo, remote, mifare}, remote},
        {"Harlo SAM", {harlo}, nullptr},
        {"none", {}, nullptr},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.chosen, PexoABT::CardReader::selectSam(k.sams)) << k.what;
}

TEST(PexoABTCreate, WithoutAMifareSamNothingHappens)
{
    for (const SamList& sams : {SamList{samOf(NFC::SAM::Harlosam)}, SamList{}}) {
        Bench bench(SamKind::None, BlankCard);
        PexoABT::CardReader reader(bench.tag, sams);
        bench.card->clearFrames();
        EXPECT_FALSE(reader.create(false));
        EXPECT_EQ(202, reader.error().code());
        EXPECT_EQ("create: No active SAM", reader.error().what());
        EXPECT_TRUE(bench.card->frames().empty());
    }
}

TEST(PexoABTCreate, BlankCardGetsTheSevenFiles)
{
    AbtBench c(BlankCard);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoABT] Creating Card.",
                                          "[PexoABT] New card detected. Writing card master settings.",
                                          "[PexoABT] Reading Card."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
    const VariantMap& d = card->data();
    EXPECT_EQ("PexoABT", card->name());
    EXPECT_EQ(Variant::Type::UInt, d["transactionCounter"].type());
    EXPECT_EQ(0u, d["transactionCounter"].toUInt());
    EXPECT_EQ(0u, d["actionCounter"].toUInt());
    EXPECT_EQ(Variant::Type::UInt, d["usageLog/_size"].type());
    EXPECT_EQ(0u, d["usageLog/_size"].toUInt());
    EXPECT_EQ(std::string(16, '0'), d["accountToken"].toString());
    EXPECT_EQ(std::string(16, '0'), d["sn"].toString());
}

// No container test: a card that refuses the factory PICC key is formatted,
// also when it holds the application already.
TEST(PexoABTCreate, InitialisedCardIsFormattedEvenWithTheApplication)
{
    json used = loadJson("golden.card.json");
    used["applications"].push_back(json::parse(R"({"aid": "123456"})"));
    AbtBench c(used);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoABT] WARN: Card already initialized. Formatting card."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
}

// A create torn after the application was made, its keys still the
// factory's: a read selects it (and fails), the next create formats the
// card from the card level and makes it anew, never "duplicate id".
TEST(PexoABTCreate, HalfMadeApplicationAfterAReadIsMadeAnew)
{
    json torn = loadJson("created.card.json");
    json& app = torn["applications"][0];
    for (json& key : app["keys"])
        key = json::parse(R"({"source": "factory"})");
    app["files"].erase(app["files"].begin() + 2, app["files"].end());
    AbtBench c(torn);
    EXPECT_FALSE(c.reader->read(10, 10));
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
}

} // namespace
