// PexoDESv3 read and write against hand-built card images.

#include "cards/PexoDESv3/V3Bench.h"
#include "support/PexoDESReadWrite.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace PexoV3Test;
using namespace PexoDESTest;

// Traits type for the same typed suite, with the PexoDESv3 values. Where v2 and v3 differ, the
// differences show up in the expected keys, the counter field name and which writes authenticate.
struct V3 {
    using Reader = PexoDESv3::CardReader;
    static constexpr const char* Format = "PexoDESv3";

    // Product 1 (flag clear) and the unused value files are never read.
    static std::vector<FileCommand> goldenUnread() { return {{ReadData, 3}, {GetValue, 5}, {GetValue, 6}, {GetValue, 7}}; }

    static std::pair<const char*, unsigned> newestUsage() { return {"transType", 1}; }

    // Version 3 has no record count to check.
    static void checkRecordsHeld(Reader&) {}

    // No skip lines are expected when nothing in the value files changes.
    static std::vector<std::string> unchangedSkipLines() { return {}; }

    static void changeGolden(VariantMap& m)
    {
        m["state/status"] = Variant(2);
        m["info/passengerTypeExpiryDate"] = Variant("2025-01-31");
        m["product0/remainingValue"] = Variant(39);
        // Version 3 takes no flag from the map: product 1 is written all the same.
        const std::pair<const char*, Variant> product1[] = {
            {"productType", Variant(7)}, {"productId", Variant(2571)}, {"status", Variant(3)},
            {"issueTimestamp", Variant("2024-05-09T13:45:06Z")}, {"activationTimestamp", Variant("1990-01-01T00:00:00Z")},
            {"initialValue", Variant(5)}, {"remainingValue", Variant(4)}};
        // Each pair is written under the product1/ prefix, even though the golden image leaves
        // that product's flag clear.
        for (const auto& [k, v] : product1)
            m[std::string("product1/") + k] = v;
        m["balance"] = Variant(1400u);
        m["transactionCounter"] = Variant(64999u);
    }

    static VariantMap freshUsage(const VariantMap& read)
    {
        VariantMap fresh = read.get("usageLog/0").toMap();
        fresh["transCounter"] = Variant(259);
        fresh["alightingStopId"] = Variant(16);
        return fresh;
    }

    // The counter inside a usage entry is transCounter. The card-level counter stays
    // transactionCounter.
    static constexpr const char* CounterField = "transCounter";

    // File 10 must receive exactly one WriteRecord: the fresh entry. The two entries the card
    // already holds are not appended again.
    template <class G>
    static void checkWritten(const G& g, const RFID::Card&, const VariantMap&)
    {
        EXPECT_EQ(1u, g.framesFor(WriteRecord, 10)) << "the two records the card holds are not appended again";
    }

    // Product 1 was written by changeGolden, but its flag is still clear, so a read does not
    // return its keys.
    static void checkWrittenBack(const VariantMap& back)
    {
        EXPECT_FALSE(back.exists("product1/productType")) << "its flag is still clear";
    }

    static void inFrontOfWrongInput(VariantMap& m)
    {
        m["state/status"] = Variant(9);
        m["transactionCounter"] = Variant(1u);
    }

    static std::vector<WrongInput> wrongInputs()
    {
        return {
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
    }

    static void infoChange(VariantMap& m) { m["info/carrierId"] = Variant(1801); }

    // Unlike v2, there is no journeys file here. The counter is file 9 and the balance is file 8.
    static std::vector<WrongInput> valueRefusals()
    {
        return {
            {"balance past the file's limit", [](VariantMap& m) { m["balance"] = Variant(2147483648u); },
             "writeBalanceValue: Invalid value for 'balance': 2147483648 (file 8 holds 0 to 2147483647)"},
            {"transaction counter raised", [](VariantMap& m) { m["transactionCounter"] = Variant(65535u); },
             "writeTransactionCounter: Invalid value for 'transactionCounter': 65535 (a credit of "
             "file 9, which its access rights refuse)"},
        };
    }

    static WithoutState withoutState() { return {"product2/status", 4, ""}; }

    // A counter in the map is written under key 1 whatever its value.
    static void forBalance(VariantMap& m) { m.erase("transactionCounter"); }
    // With the counter erased, an unchanged balance of 1500 authenticates nothing. A debit to 1400
    // uses key 1 and a credit to 1600 uses key 2 alone. In v2, by contrast, key 1 is always
    // authenticated.
    static std::vector<BalanceCase> balanceCases() { return {{1400, {1}}, {1600, {2}}, {1500, {}}}; }

    static constexpr const char* AmountField = "transAmount";
    static constexpr const char* TimestampField = "transTimestamp";
    static constexpr bool TopupHasActionId = false;
};

INSTANTIATE_TYPED_TEST_SUITE_P(PexoDESv3, PexoDESReadWrite, V3);

using Golden = PexoDESTest::Golden<V3>;

TEST(PexoDESv3Read, NoEPurseGivesNoBalanceKey)
{
    json image = loadJson("golden.card.json");
    // The golden state file is replaced by this byte image, which the test expects to leave the
    // e-purse flag clear.
    image["applications"][0]["files"][0]["data"] = "01 A9 44 A3 6D 12 45 03 2A 03 00 00 00 00 00 00";
    V3Bench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_FALSE(card->data().exists("balance"));
    // Indexing a key that does not exist gives a null Variant.
    EXPECT_TRUE(card->data()["balance"].isNull());
}

TEST(PexoDESv3Write, AbsentValueKeysLeaveTheirFilesAlone)
{
    struct Case {
        const char* key;
        uint8_t file;
        // Each case gives the value key to erase, its file number and the skip line that must be
        // logged for that file.
        const char* line;
    } cases[] = {{"balance", 8, "[PexoDESv3] Skipping file          : id=08"},
                 {"transactionCounter", 9, "[PexoDESv3] Skipping file          : id=09"}};
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m.erase(k.key);
        // The status change gives the write something to do besides the erased value; its
        // read-back below shows the write went through.
        m["state/status"] = Variant(7);
        CardLogLines log;
        ASSERT_TRUE(g.reader->write(m)) << k.key << " " << g.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {k.line})) << k.key;
        // No GetValue, Debit or Credit frame may reach the skipped file.
        EXPECT_EQ(0u, g.framesFor(GetValue, k.file) + g.framesFor(Debit, k.file) + g.framesFor(Credit, k.file))
            << k.key;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        // The erased key reads back with the golden value, so its file was left untouched.
        EXPECT_EQ(g.data[k.key], back->data()[k.key]) << k.key;
        EXPECT_EQ(7, back->data()["state/status"].toInt()) << k.key;
    }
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
        // A refused write leaves product 2 with the golden type, 49.
        EXPECT_EQ(k.accepted ? k.type : 49, back->data()["product2/productType"].toInt()) << k.type;
    }
}

} // namespace
