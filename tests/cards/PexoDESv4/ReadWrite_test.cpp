// PexoDESv4 read and write against hand-built card images.

#include "cards/PexoDESv4/V4Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV4Test;

// The golden card, read with every log record.
struct Golden : V4Bench {
    VariantMap data;

    explicit Golden(const json& image = loadJson("golden.card.json")) : V4Bench(image)
    {
        auto card = reader->read(10, 10);
        if (card)
            data = card->data();
        bench.card->clearFrames();
    }
};

TEST(PexoDESv4Read, GoldenCardReadsToTheDataFile)
{
    Golden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(g.data).dump(1));
}

TEST(PexoDESv4Read, LogRecordsAreCappedByTheFile)
{
    V4Bench b(loadJson("golden.card.json"));
    auto card = b.reader->read(5, 3);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(2u, card->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(1u, card->data()["topupLog/_size"].toUInt());
    EXPECT_EQ(1u, card->data()["usageLog/0/transType"].toUInt()) << "record 0 is the newest";

    card = b.reader->read(0, 0);
    ASSERT_TRUE(card);
    for (const std::string& key : card->data().keys())
        EXPECT_TRUE(key.rfind("usageLog", 0) != 0 && key.rfind("topupLog", 0) != 0) << key;
}

TEST(PexoDESv4Read, AbsentSectionsAreEmptyMapsAndTheirFilesUnread)
{
    json image = loadJson("golden.card.json");
    // Flags: product 0 only.
    image["applications"][0]["files"][0]["data"] = "01 A9 44 A3 6D 12 45 03 02 03 A9 44 00 00 00 00";
    V4Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    for (const char* section : {"product1", "product2", "balance", "accountToken"}) {
        EXPECT_EQ(Variant::Type::Map, card->data()[section].type()) << section;
        EXPECT_EQ("null", card->data()[section].toString()) << section;
    }
    EXPECT_EQ(5, card->data()["product0/productType"].toInt());
    for (const auto& f : b.bench.card->frames())
        if (f.command.size() >= 2 && f.command[0] == 0xBD) {
            EXPECT_TRUE(f.command[1] != 3 && f.command[1] != 4 && f.command[1] != 12) << int(f.command[1]);
        }
}

TEST(PexoDESv4Write, ChangedMapGivesTheSecondGoldenCard)
{
    Golden g;
    VariantMap m = g.data;
    m["state/status"] = Variant(2);
    m["product0/remainingValue"] = Variant(39);
    m["balance"] = Variant(1400u);
    m["transactionCounter"] = Variant(64999u);
    m["accountToken"] = Variant("0102");
    m["capping-trips/zone2Count"] = Variant(1);
    m["sn"] = Variant("PX-000124");
    // A host adds its new record in front of the two the read gave.
    VariantMap fresh;
    for (const char* k : {"transType", "deviceType"})
        fresh[k] = g.data[std::string("usageLog/0/") + k];
    fresh["transTimestamp"] = Variant("2024-05-09T13:45:06Z");
    fresh["initialTimestamp"] = Variant("2024-05-09T13:45:06Z");
    for (auto [k, v] : {std::pair<const char*, int>{"transCounter", 259}, {"transAmount", 150}, {"deviceId", 772},
                        {"productId", 515}, {"routeExecutionId", 11}, {"routeId", 12}, {"vehicleId", 13},
                        {"boardingStopId", 14}, {"alightingStopId", 16}})
        fresh[k] = Variant(v);
    m.erase("usageLog");
    m.set("usageLog/0", Variant(fresh));
    m.set("usageLog/1", g.data.get("usageLog/0"));
    m.set("usageLog/2", g.data.get("usageLog/1"));
    m["usageLog/_size"] = Variant(3u);

    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ("", g.compare(loadJson("golden-written.card.json")));

    auto back = g.reader->read(10, 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(3u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(259u, back->data()["usageLog/0/transCounter"].toUInt());
    EXPECT_EQ("0102" + std::string(28, '0'), back->data()["accountToken"].toString());
    EXPECT_EQ("PX-000124", back->data()["sn"].toString());
}

TEST(PexoDESv4Write, UnchangedMapWritesNothing)
{
    Golden g;
    const json before = g.dump();
    ASSERT_TRUE(g.reader->write(g.data)) << g.reader->error().what();
    EXPECT_EQ(before, g.dump());
    for (uint8_t c : g.bench.commands())
        EXPECT_TRUE(c != 0x3D && c != 0x3B && c != 0x0C && c != 0xDC) << std::hex << int(c);
}

TEST(PexoDESv4Write, LogEntriesKeepTheirOrder)
{
    V4Bench b(loadJson("created.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    VariantMap m = card->data();
    for (int i = 0; i < 3; ++i)
        m["usageLog/" + std::to_string(i) + "/transAmount"] = Variant(100 + i);
    m["usageLog/_size"] = Variant(3u);
    m["topupLog/0/transAmount"] = Variant(5);
    m["topupLog/_size"] = Variant(1u);
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    auto back = b.reader->read(10, 10);
    ASSERT_TRUE(back);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(100u + i, back->data()["usageLog/" + std::to_string(i) + "/transAmount"].toUInt()) << i;
    EXPECT_EQ("1990-01-01T00:00:00Z", back->data()["usageLog/0/transTimestamp"].toString());
    EXPECT_EQ(5u, back->data()["topupLog/0/transAmount"].toUInt());
}

TEST(PexoDESv4Write, BalanceKeyFollowsTheDirection)
{
    struct Case {
        unsigned balance;
        std::vector<int> keys;
    } cases[] = {{1400, {1}}, {1600, {2}}, {1500, {}}};
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m["balance"] = Variant(k.balance);
        g.reader->clearCache(); // the read's authentication is not taken for the write's
        ASSERT_TRUE(g.reader->write(m)) << k.balance << " " << g.reader->error().what();
        EXPECT_EQ(k.keys, g.authentications()) << k.balance;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(k.balance, back->data()["balance"].toUInt());
    }
}

TEST(PexoDESv4Write, OneKey1AuthenticationForSeveralFiles)
{
    Golden g;
    VariantMap m = g.data;
    m["state/status"] = Variant(5);
    m["product1/status"] = Variant(3);
    m["actionCounter"] = Variant(8u);
    m["capping-epurse/zone1Count"] = Variant(2);
    g.reader->clearCache();
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    EXPECT_EQ(std::vector<int>{1}, g.authentications());
}

TEST(PexoDESv4Write, HigherTransactionCounterIsRefusedByTheCard)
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

TEST(PexoDESv4Write, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"missing key", [](VariantMap& m) { m["state/status"] = Variant(2); m.erase("state/passengerType"); },
         "writeCardState: Key not found: state/passengerType"},
        {"no state key", [](VariantMap& m) { m.erase("state"); },
         "write: Key not found: state/flags/hasProduct0"},
        {"product type too wide", [](VariantMap& m) { m["product0/productType"] = Variant(31); },
         "writeProductFile: Invalid value for 'product0/productType': 31"},
        {"unknown unit", [](VariantMap& m) { m["product2/valueUnit"] = Variant("weeks"); },
         "writeProductFile: Invalid value for 'product2/valueUnit': weeks"},
        {"number that is no number", [](VariantMap& m) { m["info/carrierId"] = Variant("12a"); },
         "writeCardInfo: Invalid value for 'info/carrierId': 12a"},
        {"date-time that does not parse", [](VariantMap& m) { m["state/statusTimestamp"] = Variant("2024-05-09 13:45"); },
         "writeCardState: Invalid value for 'state/statusTimestamp': 2024-05-09 13:45"},
        {"date that does not parse", [](VariantMap& m) { m["capping-trips/date"] = Variant("2024-02-30"); },
         "writeCap0: Invalid value for 'capping-trips/date': 2024-02-30"},
        {"birth date of ten characters that is no date", [](VariantMap& m) { m["info/passengerBirthDate"] = Variant("1985-13-07"); },
         "writeCardInfo: Invalid value for 'info/passengerBirthDate': 1985-13-07"},
        {"serial number too long", [](VariantMap& m) { m["sn"] = Variant(std::string(25, 'S')); },
         "writeSN: Invalid value for 'sn': 25 characters, at most 18"},
        {"token too long", [](VariantMap& m) { m["accountToken"] = Variant(std::string(40, 'A')); },
         "writeABT: Invalid value for 'accountToken': 20 bytes, at most 16"},
        {"token of odd length", [](VariantMap& m) { m["accountToken"] = Variant("012"); }, "writeABT: Odd length!"},
        {"daily capping", [](VariantMap& m) { m["capping-trips/dailySince"] = Variant("2024-05-01"); },
         "writeCap0: Invalid data format in 'capping-trips'"},
        {"daily capping of the e-purse", [](VariantMap& m) { m["capping-epurse/dailySince"] = Variant("2024-05-01"); },
         "writeCap1: Invalid data format in 'capping-epurse'"},
        {"usage entry with a date-time that does not parse",
         [](VariantMap& m) { m["usageLog/2/transTimestamp"] = Variant("soon"); m["usageLog/_size"] = Variant(3u); },
         "writeUsageLog: Invalid value for 'transTimestamp': soon"},
    };
    for (const Case& k : cases) {
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        // A change in front of the wrong value: nothing of it may reach the card.
        m["product0/remainingValue"] = Variant(1);
        m["balance"] = Variant(1u);
        k.change(m);
        EXPECT_FALSE(g.reader->write(m)) << k.what;
        EXPECT_EQ(202, g.reader->error().code()) << k.what;
        EXPECT_EQ(k.error, g.reader->error().what()) << k.what;
        EXPECT_TRUE(g.bench.card->frames().empty()) << k.what;
        EXPECT_EQ(before, g.dump()) << k.what;
    }
}

TEST(PexoDESv4Write, SkippedSectionsKeepTheCardsValuesInTheActiveCard)
{
    Golden g;
    VariantMap m = g.data;
    m["state/flags/hasProduct0"] = Variant(false);
    m["product0/remainingValue"] = Variant(3);
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ(40, card->data()["product0/remainingValue"].toInt());
    EXPECT_FALSE(card->data()["state/flags/hasProduct0"].toBool());

    // The value the card never got is written once the product is back.
    m["state/flags/hasProduct0"] = Variant(true);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(3, back->data()["product0/remainingValue"].toInt());
}

TEST(PexoDESv4Write, SerialNumberFileIsCreatedWhenMissing)
{
    json image = loadJson("golden.card.json");
    auto& files = image["applications"][0]["files"];
    files.erase(files.end() - 1);
    V4Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_TRUE(card->data()["sn"].isNull());
    VariantMap m = card->data();
    m["sn"] = Variant("NEW-1");
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    auto back = b.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ("NEW-1", back->data()["sn"].toString());
    json expected = loadJson("golden.card.json");
    expected["applications"][0]["files"].back()["data"] = "4E 45 57 2D 31";
    EXPECT_EQ("", b.compare(expected));
}

TEST(PexoDESv4Write, BirthDateSubstitutions)
{
    V4Bench b(loadJson("golden.card.json"));
    struct Case {
        const char* text;
        const char* stored;
        const char* warning;
    } cases[] = {
        {"", "1900-01-01", "Birthdate is empty. Setting to 1900-01-01"},
        {"1985-3-7", "1900-01-01", "Birthdate is invalid. Setting to 1900-01-01"},
        {"1850-01-01", "1900-01-01", "Birthdate is less than epoch. Setting to 1900-01-01"},
        {"1985-03-07", "1985-03-07", nullptr},
    };
    for (const Case& k : cases) {
        CardLogLines log;
        EXPECT_EQ(k.stored, b.reader->extractBirthdate(k.text).toString("%Y-%m-%d")) << k.text;
        auto lines = log.stop();
        if (k.warning)
            EXPECT_TRUE(linesInOrder(lines, {k.warning})) << k.text;
        else
            EXPECT_TRUE(noLineWith(lines, "Birthdate")) << k.text;
    }
}

} // namespace
