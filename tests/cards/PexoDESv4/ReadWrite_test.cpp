// PexoDESv4 read and write against hand-built card images.

#include "cards/PexoDESv4/V4Bench.h"
#include "support/PexoDESReadWrite.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV4Test;
using namespace PexoDESTest;

// Traits type for the typed suite PexoDESReadWrite, instantiated at the end of this block. Each
// static member gives that suite a PexoDESv4 value, key name, expected text or check. Several
// members are deliberately empty or return empty lists.
struct V4 {
    using Reader = PexoDESv4::CardReader;
    static constexpr const char* Format = "PexoDESv4";

    static std::vector<FileCommand> goldenUnread() { return {}; }

    static std::pair<const char*, unsigned> newestUsage() { return {"transType", 1}; }

    static void checkRecordsHeld(Reader&) {}

    static std::vector<std::string> unchangedSkipLines() { return {}; }

    // Changes one value in each of several sections: state, product0, balance, the transaction
    // counter, the token, capping and the serial number. The balance is unsigned (1400u), the
    // token has an even number of hex digits, and the counter stays below the 65535 that
    // valueRefusals refuses.
    static void changeGolden(VariantMap& m)
    {
        m["state/status"] = Variant(2);
        m["product0/remainingValue"] = Variant(39);
        m["balance"] = Variant(1400u);
        m["transactionCounter"] = Variant(64999u);
        m["accountToken"] = Variant("0102");
        m["capping-trips/zone2Count"] = Variant(1);
        m["sn"] = Variant("PX-000124");
    }

    // Builds a usage entry that copies transType and deviceType from the first read entry
    // (usageLog/0/). Both timestamps get the same instant, and every other field gets its own
    // number, so a mix-up between two fields shows as a wrong value.
    static VariantMap freshUsage(const VariantMap& read)
    {
        VariantMap fresh;
        for (const char* k : {"transType", "deviceType"})
            fresh[k] = read[std::string("usageLog/0/") + k];
        fresh["transTimestamp"] = Variant("2024-05-09T13:45:06Z");
        fresh["initialTimestamp"] = Variant("2024-05-09T13:45:06Z");
        // Structured binding over an initializer list of key and int pairs; each int is stored as
        // an int Variant.
        for (auto [k, v] : {std::pair<const char*, int>{"transCounter", 259}, {"transAmount", 150}, {"deviceId", 772},
                            {"productId", 515}, {"routeExecutionId", 11}, {"routeId", 12}, {"vehicleId", 13},
                            {"boardingStopId", 14}, {"alightingStopId", 16}})
            fresh[k] = Variant(v);
        return fresh;
    }

    static constexpr const char* CounterField = "transCounter";

    template <class G>
    static void checkWritten(const G&, const RFID::Card&, const VariantMap&)
    {
    }

    static void checkWrittenBack(const VariantMap& back)
    {
        // The two bytes written come back padded with 14 zero bytes. That gives 32 hex digits, the
        // 16 bytes that wrongInputs names as the token's limit.
        EXPECT_EQ("0102" + std::string(28, '0'), back["accountToken"].toString());
        EXPECT_EQ("PX-000124", back["sn"].toString());
    }

    static void inFrontOfWrongInput(VariantMap& m)
    {
        m["product0/remainingValue"] = Variant(1);
        m["balance"] = Variant(1u);
    }

    static std::vector<WrongInput> wrongInputs()
    {
        // Each entry has a name, a change to the map and the exact error expected, prefixed by the
        // writing function's name. For example, "token too long" sends 40 hex digits, which is 20
        // bytes against a limit of 16. The 100 kB text is expected only in its Log::cut form. The
        // timestamp entry also sets usageLog/_size to 3 so that index 2 exists. Booleans and the
        // largest 64-bit value are refused for the balance.
        return {
            {"missing key", [](VariantMap& m) { m["state/status"] = Variant(2); m.erase("state/passengerType"); },
             "writeCardState: Key not found: state/passengerType"},
            {"no state key", [](VariantMap& m) { m.erase("state"); },
             "write: Key not found: state/flags/hasProduct0"},
            {"product type too wide", [](VariantMap& m) { m["product0/productType"] = Variant(31); },
             "writeProductFile: Invalid value for 'product0/productType': 31"},
            {"unknown unit", [](VariantMap& m) { m["product2/valueUnit"] = Variant("weeks"); },
             "writeProductFile: Invalid value for 'product2/valueUnit': weeks"},
            // A host's text goes into the error cut, its length noted.
            {"unknown unit of 100 kB", [](VariantMap& m) { m["product2/valueUnit"] = Variant(std::string(100000, 'w')); },
             "writeProductFile: Invalid value for 'product2/valueUnit': " + Log::cut(std::string(100000, 'w'))},
            {"number that is no number", [](VariantMap& m) { m["info/carrierId"] = Variant("12a"); },
             "writeCardInfo: Invalid value for 'info/carrierId': 12a"},
            {"balance true", [](VariantMap& m) { m["balance"] = Variant(true); },
             "writeBalanceValue: Invalid value for 'balance': true"},
            {"balance false", [](VariantMap& m) { m["balance"] = Variant(false); },
             "writeBalanceValue: Invalid value for 'balance': false"},
            {"balance wrapped past 64 bits", [](VariantMap& m) { m["balance"] = Variant(18446744073709551615ULL); },
             "writeBalanceValue: Invalid value for 'balance': 18446744073709551615"},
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
    }

    // A valid numeric carrier, unlike the "12a" that wrongInputs refuses.
    static void infoChange(VariantMap& m) { m["info/carrierId"] = Variant(1801); }

    // Limits by file: files 8 and 5 hold 0 to 2147483647 (2^31 - 1), so 2^31 and 2^32 - 1 are
    // refused. File 9 holds 0 to 65535, so 65536 is out of range. 65535 is in range but refused
    // because reaching it would be a credit that the file's access rights refuse.
    static std::vector<WrongInput> valueRefusals()
    {
        return {
            {"balance past the file's limit", [](VariantMap& m) { m["balance"] = Variant(2147483648u); },
             "writeBalanceValue: Invalid value for 'balance': 2147483648 (file 8 holds 0 to 2147483647)"},
            {"balance of 32 bits", [](VariantMap& m) { m["balance"] = Variant(4294967295u); },
             "writeBalanceValue: Invalid value for 'balance': 4294967295 (file 8 holds 0 to 2147483647)"},
            {"action counter past the file's limit", [](VariantMap& m) { m["actionCounter"] = Variant(2147483648u); },
             "writeActionCounter: Invalid value for 'actionCounter': 2147483648 (file 5 holds 0 to 2147483647)"},
            {"transaction counter raised", [](VariantMap& m) { m["transactionCounter"] = Variant(65535u); },
             "writeTransactionCounter: Invalid value for 'transactionCounter': 65535 (a credit of "
             "file 9, which its access rights refuse)"},
            {"transaction counter past the file's limit",
             [](VariantMap& m) { m["transactionCounter"] = Variant(65536u); },
             "writeTransactionCounter: Invalid value for 'transactionCounter': 65536 (file 9 holds 0 to 65535)"},
        };
    }

    // The write takes the products, e-purse and token from the state's flags.
    static WithoutState withoutState()
    {
        // With the state gone, the write fails on the flags before it reaches product2. The
        // expected text is the same as the "no state key" entry.
        return {"product2/status", 4, "write: Key not found: state/flags/hasProduct0"};
    }

    static void forBalance(VariantMap&) {}
    static std::vector<BalanceCase> balanceCases() { return {{1400, {1}}, {1600, {2}}, {1500, {}}}; }

    static constexpr const char* AmountField = "transAmount";
    static constexpr const char* TimestampField = "transTimestamp";
    static constexpr bool TopupHasActionId = true;
};

// Runs every test of the typed suite PexoDESReadWrite with V4, under the prefix PexoDESv4.
INSTANTIATE_TYPED_TEST_SUITE_P(PexoDESv4, PexoDESReadWrite, V4);

using Golden = PexoDESTest::Golden<V4>;

TEST(PexoDESv4Read, AbsentSectionsAreEmptyMapsAndTheirFilesUnread)
{
    json image = loadJson("golden.card.json");
    // Flags: product 0 only.
    image["applications"][0]["files"][0]["data"] = "01 A9 44 A3 6D 12 45 03 02 03 A9 44 00 00 00 00";
    // The bench puts the edited image in the field with the reader and SAM model.
    V4Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    // Each absent section is still present in the data, as an empty map whose text is "null".
    for (const char* section : {"product1", "product2", "balance", "accountToken"}) {
        EXPECT_EQ(Variant::Type::Map, card->data()[section].type()) << section;
        EXPECT_EQ("null", card->data()[section].toString()) << section;
    }
    // Product 0, the one present, is decoded as usual.
    EXPECT_EQ(5, card->data()["product0/productType"].toInt());
    // Any frame whose first byte is 0xBD, the DESFire read-data command, must not name file 3, 4
    // or 12.
    for (const auto& f : b.bench.card->frames())
        if (f.command.size() >= 2 && f.command[0] == 0xBD) {
            EXPECT_TRUE(f.command[1] != 3 && f.command[1] != 4 && f.command[1] != 12) << int(f.command[1]);
        }
}

// The write touches the state, product1, the action counter and e-purse capping. The test expects
// a single authentication in all, with key 1. The cache is cleared first, so the count covers a
// write that starts with nothing cached.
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

// With hasProduct0 false, product0 is not written: the active card keeps the card's 40 rather than
// the 3 from the map.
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
    // The same map, now with the flag set, must write the 3 that was skipped before.
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(3, back->data()["product0/remainingValue"].toInt());
}

TEST(PexoDESv4Write, SerialNumberFileIsCreatedWhenMissing)
{
    json image = loadJson("golden.card.json");
    auto& files = image["applications"][0]["files"];
    // Removes the application's last file, which the expected image below fills with the serial
    // number.
    files.erase(files.end() - 1);
    V4Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    // A missing serial-number file reads as a null sn, not as an error.
    EXPECT_TRUE(card->data()["sn"].isNull());
    VariantMap m = card->data();
    m["sn"] = Variant("NEW-1");
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    auto back = b.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ("NEW-1", back->data()["sn"].toString());
    json expected = loadJson("golden.card.json");
    // The re-created last file holds exactly the five bytes of NEW-1, and every other file matches
    // the golden image.
    expected["applications"][0]["files"].back()["data"] = "4E 45 57 2D 31";
    EXPECT_EQ("", b.compare(expected));
}

// extractBirthdate replaces three kinds of bad input with 1900-01-01 and logs a matching warning
// for each: an empty text, a date without zero-padding, and a date before 1900. A valid date is
// kept and logs no Birthdate line.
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
        // CardLogLines collects log lines from here until stop().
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
