// PexoDESv3 read and write against hand-built card images.

#include "cards/PexoDESv3/V3Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace PexoV3Test;

// The golden card, read with every log record.
struct Golden : V3Bench {
    VariantMap data;

    explicit Golden(const json& image = loadJson("golden.card.json")) : V3Bench(image)
    {
        auto card = reader->read(10, 10);
        if (card)
            data = card->data();
        bench.card->clearFrames();
    }

    // Frames of a command (first byte) for a file (second byte).
    size_t framesFor(uint8_t command, uint8_t file) const
    {
        size_t n = 0;
        for (const auto& f : bench.card->frames())
            if (f.command.size() >= 2 && f.command[0] == command && f.command[1] == file)
                ++n;
        return n;
    }
};

constexpr uint8_t ReadData = 0xBD, GetValue = 0x6C, WriteData = 0x3D, Credit = 0x0C, Debit = 0xDC,
                  WriteRecord = 0x3B;

TEST(PexoDESv3Read, GoldenCardReadsToTheDataFile)
{
    V3Bench b(loadJson("golden.card.json"));
    auto card = b.reader->read(10, 10);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));
    // Product 1 (flag clear) and the unused value files are never read.
    for (const auto& f : b.bench.card->frames()) {
        if (f.command.size() < 2)
            continue;
        EXPECT_FALSE(f.command[0] == ReadData && f.command[1] == 3);
        EXPECT_FALSE(f.command[0] == GetValue && f.command[1] >= 5 && f.command[1] <= 7) << int(f.command[1]);
    }
}

TEST(PexoDESv3Read, NoEPurseGivesNoBalanceKey)
{
    json image = loadJson("golden.card.json");
    image["applications"][0]["files"][0]["data"] = "01 A9 44 A3 6D 12 45 03 2A 03 00 00 00 00 00 00";
    V3Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_FALSE(card->data().exists("balance"));
    EXPECT_TRUE(card->data()["balance"].isNull());
}

TEST(PexoDESv3Write, ChangedMapGivesTheSecondGoldenCard)
{
    Golden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    VariantMap m = g.data;
    m["state/status"] = Variant(2);
    m["info/passengerTypeExpiryDate"] = Variant("2025-01-31");
    m["product0/remainingValue"] = Variant(39);
    // Version 3 takes no flag from the map: product 1 is written all the same.
    const std::pair<const char*, Variant> product1[] = {
        {"productType", Variant(7)}, {"productId", Variant(2571)}, {"status", Variant(3)},
        {"issueTimestamp", Variant("2024-05-09T13:45:06Z")}, {"activationTimestamp", Variant("1990-01-01T00:00:00Z")},
        {"initialValue", Variant(5)}, {"remainingValue", Variant(4)}};
    for (const auto& [k, v] : product1)
        m[std::string("product1/") + k] = v;
    m["balance"] = Variant(1400u);
    m["transactionCounter"] = Variant(64999u);
    // A host adds its new record in front of the two the read gave.
    VariantMap fresh = g.data.get("usageLog/0").toMap();
    fresh["transCounter"] = Variant(259);
    fresh["alightingStopId"] = Variant(16);
    m.erase("usageLog");
    m.set("usageLog/0", Variant(fresh));
    m.set("usageLog/1", g.data.get("usageLog/0"));
    m.set("usageLog/2", g.data.get("usageLog/1"));
    m["usageLog/_size"] = Variant(3u);

    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ("", g.compare(loadJson("golden-written.card.json")));
    EXPECT_EQ(1u, g.framesFor(WriteRecord, 10)) << "the two records the card holds are not appended again";

    auto back = g.reader->read(10, 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(3u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(259u, back->data()["usageLog/0/transCounter"].toUInt());
    EXPECT_FALSE(back->data().exists("product1/productType")) << "its flag is still clear";
}

TEST(PexoDESv3Write, UnchangedMapWritesNothing)
{
    Golden g;
    const json before = g.dump();
    ASSERT_TRUE(g.reader->write(g.data)) << g.reader->error().what();
    EXPECT_EQ(before, g.dump());
    for (uint8_t c : g.bench.commands())
        EXPECT_TRUE(c != WriteData && c != WriteRecord && c != Credit && c != Debit) << std::hex << int(c);
}

TEST(PexoDESv3Write, AbsentValueKeysLeaveTheirFilesAlone)
{
    struct Case {
        const char* key;
        uint8_t file;
        const char* line;
    } cases[] = {{"balance", 8, "[PexoDESv3] Skipping file          : id=08"},
                 {"transactionCounter", 9, "[PexoDESv3] Skipping file          : id=09"}};
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m.erase(k.key);
        m["state/status"] = Variant(7);
        CardLogLines log;
        ASSERT_TRUE(g.reader->write(m)) << k.key << " " << g.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {k.line})) << k.key;
        EXPECT_EQ(0u, g.framesFor(GetValue, k.file) + g.framesFor(Debit, k.file) + g.framesFor(Credit, k.file))
            << k.key;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(g.data[k.key], back->data()[k.key]) << k.key;
        EXPECT_EQ(7, back->data()["state/status"].toInt()) << k.key;
    }
}

TEST(PexoDESv3Write, MapWithoutStateStillWritesTheRest)
{
    Golden g;
    VariantMap m = g.data;
    m.erase("state");
    m["product2/status"] = Variant(4);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(4, back->data()["product2/status"].toInt());
    EXPECT_EQ(1, back->data()["state/status"].toInt());
}

TEST(PexoDESv3Write, ProductTypeIsTheWholeByte)
{
    struct Case {
        int type;
        bool accepted;
    } cases[] = {{200, true}, {255, true}, {256, false}};
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m["product2/productType"] = Variant(k.type);
        EXPECT_EQ(k.accepted, bool(g.reader->write(m))) << k.type;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(k.accepted ? k.type : 49, back->data()["product2/productType"].toInt()) << k.type;
    }
}

TEST(PexoDESv3Write, BalanceKeyFollowsTheDirection)
{
    struct Case {
        unsigned balance;
        std::vector<int> keys;
    } cases[] = {{1400, {1}}, {1600, {2}}, {1500, {}}};
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m.erase("transactionCounter");
        m["balance"] = Variant(k.balance);
        g.reader->clearCache(); // the read's authentication is not taken for the write's
        ASSERT_TRUE(g.reader->write(m)) << k.balance << " " << g.reader->error().what();
        EXPECT_EQ(k.keys, g.authentications()) << k.balance;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(k.balance, back->data()["balance"].toUInt());
    }
}

TEST(PexoDESv3Write, HigherTransactionCounterIsRefusedByTheCard)
{
    Golden g;
    const json before = g.dump();
    VariantMap m = g.data;
    m["transactionCounter"] = Variant(65001u);
    EXPECT_FALSE(g.reader->write(m));
    EXPECT_EQ(202, g.reader->error().code());
    EXPECT_EQ(before, g.dump());
    EXPECT_FALSE(g.reader->activeCard()) << "the next write reads the card first";
}

TEST(PexoDESv3Write, LogEntriesKeepTheirOrderAndTopupsHaveNoActionId)
{
    V3Bench b(loadJson("created.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    VariantMap m = card->data();
    for (int i = 0; i < 3; ++i)
        m["usageLog/" + std::to_string(i) + "/transAmount"] = Variant(100 + i);
    m["usageLog/_size"] = Variant(3u);
    m["topupLog/0/transAmount"] = Variant(5);
    m["topupLog/0/actionId"] = Variant(9);
    m["topupLog/_size"] = Variant(1u);
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    auto back = b.reader->read(10, 10);
    ASSERT_TRUE(back);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(100u + i, back->data()["usageLog/" + std::to_string(i) + "/transAmount"].toUInt()) << i;
    EXPECT_EQ(5u, back->data()["topupLog/0/transAmount"].toUInt());
    EXPECT_FALSE(back->data().exists("topupLog/0/actionId"));
}

TEST(PexoDESv3Write, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"missing key", [](VariantMap& m) { m["state/status"] = Variant(2); m.erase("state/passengerType"); },
         "writeCardState: Key not found: state/passengerType"},
        {"date that does not parse", [](VariantMap& m) { m["info/passengerTypeExpiryDate"] = Variant("2024-02-30"); },
         "writeCardInfo: Invalid value for 'info/passengerTypeExpiryDate': 2024-02-30"},
        {"number too wide", [](VariantMap& m) { m["product0/productId"] = Variant(70000); },
         "writeProductFile: Invalid value for 'product0/productId': 70000"},
        {"balance that is no number", [](VariantMap& m) { m["balance"] = Variant("12a"); },
         "writeBalanceValue: Invalid value for 'balance': 12a"},
        {"usage entry with a date-time that does not parse",
         [](VariantMap& m) { m["usageLog/2/transTimestamp"] = Variant("soon"); m["usageLog/_size"] = Variant(3u); },
         "writeUsageLog: Invalid value for 'transTimestamp': soon"},
    };
    for (const Case& k : cases) {
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        // A change in front of the wrong value: nothing of it may reach the card.
        m["state/status"] = Variant(9);
        m["transactionCounter"] = Variant(1u);
        k.change(m);
        EXPECT_FALSE(g.reader->write(m)) << k.what;
        EXPECT_EQ(202, g.reader->error().code()) << k.what;
        EXPECT_EQ(k.error, g.reader->error().what()) << k.what;
        EXPECT_TRUE(g.bench.card->frames().empty()) << k.what;
        EXPECT_EQ(before, g.dump()) << k.what;
    }
}

} // namespace
