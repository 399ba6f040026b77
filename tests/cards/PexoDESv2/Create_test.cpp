// PexoDESv2 create: the card it leaves, by the card it finds.

#include "cards/PexoDESv2/V2Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV2Test;

const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

// The card create returns: status 1, every flag false, the counter full, no
// e-purse, journeys, pass or log keys.
void expectNewCard(const RFID::Card& card)
{
    const VariantMap& d = card.data();
    EXPECT_EQ("PexoDESv2", card.name());
    EXPECT_EQ(Variant::Type::Int, d["state/status"].type());
    EXPECT_EQ(1, d["state/status"].toInt());
    for (const char* flag : {"hasEPurse", "hasPeriodPass0", "hasPeriodPass1", "hasStoredJourneys", "personalized"}) {
        EXPECT_EQ(Variant::Type::Bool, d[std::string("state/cardType/") + flag].type()) << flag;
        EXPECT_FALSE(d[std::string("state/cardType/") + flag].toBool()) << flag;
    }
    EXPECT_EQ(Variant::Type::UInt, d["transactionCounter"].type());
    EXPECT_EQ(65535u, d["transactionCounter"].toUInt());
    for (const std::string& key : d.keys())
        for (const char* absent : {"balance", "remainingJourneys", "periodPass", "storedJourneys", "usageLog",
                                   "topupLog", "state/flags"})
            EXPECT_NE(0u, key.rfind(absent, 0)) << key;
}

// Master key: a blank card keeps its key settings (0x0F here), the new
// PICC key is entry 16.
json createdFromBlank()
{
    json image = loadJson("created.card.json");
    image["picc"]["keySettings"] = "0x0F";
    return image;
}

TEST(PexoDESv2Create, BlankCardGetsTheTenFilesAndStatus1)
{
    V2Bench c(BlankCard);
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv2] Creating Card.",
                                          "[PexoDESv2] New card detected. Writing card master settings.",
                                          "[PexoDESv2] Reading Card."}));
    EXPECT_EQ("", c.compare(createdFromBlank()));
    expectNewCard(*card);
}

TEST(PexoDESv2Create, CardOfAnEarlierCreateIsFormattedAndBuiltAnew)
{
    json used = loadJson("golden.card.json");
    used["applications"].push_back(json::parse(R"({"aid": "123456"})"));
    V2Bench c(used);
    ASSERT_TRUE(c.reader->read(10, 10)) << c.reader->error().what();
    CardLogLines log;
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv2] WARN: Card already initialized. Formatting card."}));
    EXPECT_EQ("", c.compare(loadJson("created.card.json")));
    expectNewCard(*card);
}

// The host gives "state/status" its meaning: 0 can be a state in use, with
// its time and device; only a state file of zero bytes was never written.
TEST(PexoDESv2Create, VekContainerWithTheApplicationIsOnlyRead)
{
    struct Row {
        const char* what;
        const char* state;
        int status;
        int deviceType;
    } rows[] = {
        {"status 5", "05", 5, 0},
        {"status 0 in use", "00 A9 44 A3 6D 12 45 03 00 03", 0, 0x12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        json image = vekContainer(true);
        image["applications"][0]["files"][0]["data"] = r.state;
        V2Bench c(image);
        const json before = c.dump();
        auto card = c.reader->create(false);
        ASSERT_TRUE(card) << c.reader->error().what();
        EXPECT_EQ(before, c.dump());
        EXPECT_EQ(r.status, card->data()["state/status"].toInt());
        EXPECT_EQ(r.deviceType, card->data()["state/statusDeviceType"].toInt());
    }
}

TEST(PexoDESv2Create, VekContainerGetsTheApplicationBesideTheOthers)
{
    V2Bench c(vekContainer(false));
    auto card = c.reader->create(false);
    ASSERT_TRUE(card) << c.reader->error().what();
    EXPECT_EQ("", c.compare(vekContainer(true)));
    expectNewCard(*card);
}

// A create torn after the application was made: our PICC key with the
// factory's settings, the application with some of what create gives it.
// The next create finishes it; it never answers success over it as it is.
TEST(PexoDESv2Create, ApplicationLeftByATornCreateIsFinished)
{
    const json factoryKey = json::parse(R"({"source": "factory"})");
    struct Row {
        const char* what;
        int files;            // of the ten, in layout order
        int factoryKeys;      // keys 0 .. n - 1 still the factory key (0: every key its own)
        bool stateWritten;
        const char* line; // of the create
    } rows[] = {
        {"no file yet", 0, 3, false, "Finishing it."},
        {"four files", 4, 3, false, "Finishing it."},
        {"every file, factory keys", 10, 3, false, "Finishing it."},
        {"key 2 changed", 10, 2, false, "Finishing it."},
        {"keys 1 and 2 changed", 10, 1, false, "Finishing it."},
        {"every key, no state", 10, 0, false, "without its initial content. Writing it."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        json image = createdFromBlank();
        json& app = image["applications"][0];
        app["files"].erase(app["files"].begin() + r.files, app["files"].end());
        // Keys 1 and 2 change before key 0; "factoryKeys" counts from key 0
        // up the order the change leaves them in: 0, then 0 and 2, then all.
        const int order[] = {0, 2, 1};
        for (int i = 0; i < r.factoryKeys; ++i)
            app["keys"][order[i]] = factoryKey;
        if (!r.stateWritten && r.files > 0)
            app["files"][0]["data"] = "00 00 00 00 00 00 00 00 00 00";
        V2Bench c(image);
        CardLogLines log;
        auto card = c.reader->create(false);
        ASSERT_TRUE(card) << c.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv2] WARN: Vek card detected", r.line}));
        EXPECT_EQ("", c.compare(createdFromBlank()));
        expectNewCard(*card);
    }
}

TEST(PexoDESv2Create, WithoutSamNothingHappens)
{
    V2Bench c(BlankCard, SamKind::None);
    EXPECT_FALSE(c.reader->create(false));
    EXPECT_EQ("create: No active SAM", c.reader->error().what());
    EXPECT_TRUE(c.bench.card->frames().empty());
}

} // namespace
