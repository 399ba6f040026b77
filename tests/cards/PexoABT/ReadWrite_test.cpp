// PexoABT read and write against hand-built card images.

#include "cards/PexoABT/AbtBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace PexoAbtTest;

// Command bytes looked for in the bench's command log; the tests compare against these to tell
// which card operations a read or write sent.
constexpr uint8_t WriteRecord = 0x3B, Commit = 0xC7, Authenticate = 0x0A, Credit = 0x0C, Debit = 0xDC;

// The golden card, read with every usage record.
struct Golden : AbtBench {
    VariantMap data;

    // Reads the golden card with up to 10 usage records and then clears the frame log, so a test
    // sees only the frames its own write sends; data stays empty if the read fails, which the
    // tests check before relying on it.
    explicit Golden(const json& image = loadJson("golden.card.json")) : AbtBench(image)
    {
        auto card = reader->read(10, 0);
        if (card)
            data = card->data();
        bench.card->clearFrames();
    }
};

TEST(PexoABTRead, GoldenCardReadsToTheDataFile)
{
    AbtBench b(loadJson("golden.card.json"));
    // The first argument is how many usage records to read, as UsageLogsEndAtTheFirstMissingRecord
    // shows; the whole map is then compared, typed, against the expected data file.
    auto card = b.reader->read(10, 10);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));
}

// The counter counts down from file 9's upper limit, whatever it is.
TEST(PexoABTRead, TransactionCounterIsTheLimitMinusTheValue)
{
    json image = loadJson("golden.card.json");
    // File 9 is the fourth file entry of the application in the image; limit and value are set so
    // the counter reads 1000 - 990 = 10.
    json& file9 = image["applications"][0]["files"][3];
    file9["upper"] = 1000;
    file9["value"] = 990;
    AbtBench b(image);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(10u, card->data()["transactionCounter"].toUInt());
    // The reader keeps the upper limit it found in file 9 and gives it back after the read.
    EXPECT_EQ(1000u, b.reader->getTransCounterUpperLimit());
}

// Asking for more records than the card holds ends at the first missing
// one; the card has then dropped its session, and key 1 is taken again for
// the token and the serial number.
TEST(PexoABTRead, UsageLogsEndAtTheFirstMissingRecord)
{
    // The golden card holds 3 usage records. Asking for 10 reads past the third, fails on the
    // fourth and needs a second key-1 authentication, 2 in all; asking for 3, 2 or 0 stops before
    // any missing record and keeps one authentication.
    struct Case {
        unsigned asked;
        unsigned size;
        int authentications;
    } cases[] = {{10, 3, 2}, {3, 3, 1}, {2, 2, 1}, {0, 0, 1}};
    for (const Case& k : cases) {
        AbtBench b(loadJson("golden.card.json"));
        auto card = b.reader->read(k.asked, 0);
        ASSERT_TRUE(card) << k.asked << " " << b.reader->error().what();
        EXPECT_EQ(k.size, card->data()["usageLog/_size"].toUInt()) << k.asked;
        // When size is 0, size - 1 wraps to the largest unsigned value, a key that never exists,
        // which matches size > 0 being false.
        EXPECT_EQ(k.size > 0, card->data().exists("usageLog/" + std::to_string(k.size - 1) + "/transType"))
            << k.asked;
        EXPECT_FALSE(card->data().exists("usageLog/" + std::to_string(k.size) + "/transType")) << k.asked;
        EXPECT_EQ(k.authentications, int(b.authentications().size())) << k.asked;
        EXPECT_EQ("1122334455667788", card->data()["accountToken"].toString()) << k.asked;
    }
}

TEST(PexoABTWrite, ChangedMapGivesTheSecondGoldenCard)
{
    Golden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    VariantMap m = g.data;
    m["state/status"] = Variant(2);
    m["actionCounter"] = Variant(9u);
    m["transactionCounter"] = Variant(12u);
    m["accountToken"] = Variant("0102");
    // The new entry is a copy of the newest record with two fields changed; it goes in at 0 and
    // the three old records move to 1 to 3, so the list grows to 4 with one new record.
    VariantMap fresh = g.data.get("usageLog/0").toMap();
    fresh["transCounter"] = Variant(259);
    fresh["alightingStopId"] = Variant(16);
    m.erase("usageLog");
    m.set("usageLog/0", Variant(fresh));
    for (int i = 0; i < 3; ++i)
        m.set("usageLog/" + std::to_string(i + 1), g.data.get("usageLog/" + std::to_string(i)));
    m["usageLog/_size"] = Variant(4u);

    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ("", g.compare(loadJson("golden-written.card.json")));

    auto back = g.reader->read(10, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(4u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(12u, back->data()["transactionCounter"].toUInt());
    // The short token "0102" is stored left-padded to 8 bytes and so reads back as 16 hex digits.
    EXPECT_EQ("0000000000000102", back->data()["accountToken"].toString());
}

TEST(PexoABTWrite, UnchangedMapWritesNothing)
{
    Golden g;
    // An unchanged map must leave the image exactly as it was and send none of the command codes
    // the loop excludes.
    const json before = g.dump();
    ASSERT_TRUE(g.reader->write(g.data)) << g.reader->error().what();
    EXPECT_EQ(before, g.dump());
    for (uint8_t c : g.bench.commands())
        EXPECT_TRUE(c != 0x3D && c != WriteRecord && c != Credit && c != Debit) << std::hex << int(c);
}

// Value files on the card's frame record: both counters under key 1; a
// transaction counter below the card's asks for a credit of file 9, which
// the card refuses.
TEST(PexoABTWrite, CountersMoveUnderKey1)
{
    struct Case {
        const char* key;
        unsigned value;
        uint8_t command;
    } cases[] = {
        {"transactionCounter", 15, Debit},
        {"actionCounter", 20, Credit},
        {"actionCounter", 2, Debit},
    };
    for (const Case& k : cases) {
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        // The transaction counter is file 9's limit minus its value, so raising it is a debit; the
        // action counter follows its file directly, so 20 is a credit and 2 a debit.
        m[k.key] = Variant(k.value);
        g.reader->clearCache();
        EXPECT_TRUE(g.reader->write(m)) << k.key << " " << k.value << " " << g.reader->error().what();
        // Each counter change must go through with key 1 as the only authentication.
        EXPECT_EQ(std::vector<int>{1}, g.authentications()) << k.key << " " << k.value;
        bool sent = false;
        for (uint8_t c : g.bench.commands())
            sent = sent || c == k.command;
        EXPECT_TRUE(sent) << k.key << " " << k.value;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        // Reading back gives the value written, so the debit or credit amount was taken from what
        // the card held.
        EXPECT_EQ(k.value, back->data()[k.key].toUInt()) << k.key;
    }
}

// The commit between two records makes the base forget key 1: it is
// authenticated again before the second record.
TEST(PexoABTWrite, TwoUsageRecordsCommitOnceAndAuthenticateAgain)
{
    // Starts from a freshly created card whose log is empty, read with no usage records asked for.
    AbtBench b(loadJson("created.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    VariantMap m = card->data();
    m["usageLog/0/transAmount"] = Variant(10);
    m["usageLog/1/transAmount"] = Variant(11);
    m["usageLog/_size"] = Variant(2u);
    b.reader->clearCache();
    b.bench.card->clearFrames();
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    std::vector<uint8_t> order;
    for (uint8_t c : b.bench.commands())
        if (c == WriteRecord || c == Commit || c == Authenticate)
            order.push_back(c);
    // Expected order: two identical authenticate, write, commit triples, one per record, with
    // neither record left to a single shared commit.
    EXPECT_EQ((std::vector<uint8_t>{Authenticate, WriteRecord, Commit, Authenticate, WriteRecord, Commit}), order);
    auto back = b.reader->read(10, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(10u, back->data()["usageLog/0/transAmount"].toUInt());
    EXPECT_EQ(11u, back->data()["usageLog/1/transAmount"].toUInt());
}

TEST(PexoABTWrite, TokenAndSerialNumberAreEightByteValues)
{
    // error holds the exact message for refused input; read holds what the field reads back as,
    // left-padded to 16 hex digits and in upper case, as the "a1b2" case shows.
    struct Case {
        const char* key;
        const char* given;
        const char* error; // empty: accepted
        const char* read;
    } cases[] = {
        {"accountToken", "A1B2C3D4E5F60718", "", "A1B2C3D4E5F60718"},
        {"accountToken", "0102", "", "0000000000000102"},
        {"accountToken", "0102030405060708090A0B0C", "writeABT: Invalid value for 'accountToken': 12 bytes, at most 8",
         nullptr},
        {"accountToken", "012", "writeABT: Odd length!", nullptr},
        {"sn", "a1b2", "", "000000000000A1B2"},
        {"sn", "0102030405060708090A", "writeSN: Invalid value for 'sn': 10 bytes, at most 8", nullptr},
        {"sn", "XY", "writeSN: Not a hex digit!", nullptr},
    };
    for (const Case& k : cases) {
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        m[k.key] = Variant(k.given);
        const bool ok = bool(g.reader->write(m));
        EXPECT_EQ(std::string(k.error).empty(), ok) << k.key << " " << k.given;
        // A refused value must fail before any frame is sent and leave the image untouched.
        if (!ok) {
            EXPECT_EQ(k.error, g.reader->error().what()) << k.given;
            EXPECT_TRUE(g.bench.card->frames().empty()) << k.given;
            EXPECT_EQ(before, g.dump()) << k.given;
            continue;
        }
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(k.read, back->data()[k.key].toString()) << k.given;
    }
}

TEST(PexoABTWrite, PadAndUnpad)
{
    // padBuffer and unpadBuffer are called on the reader directly; no card exchange takes part.
    AbtBench b(loadJson("golden.card.json"));
    const PexoABT::CardReader& r = *b.reader;
    struct PadCase {
        const char* hex;
        unsigned long size;
        Bytes padded;
    } pads[] = {
        {"0102", 16, cat(Bytes(14, 0), {0x01, 0x02})},
        {"1122334455667788", 18, cat(Bytes(10, 0), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"", 16, Bytes(16, 0)},
        {"000102030405060708090A0B0C0D0E0F1011", 16,
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
    };
    // padBuffer turns hex into bytes and pads with zeros on the left up to size: "0102" at 16
    // gives 14 zeros then 01 02; input longer than size keeps its first size bytes, so 18 bytes at
    // 16 lose 10 and 11.
    for (const PadCase& k : pads)
        EXPECT_EQ(k.padded, r.padBuffer(k.hex, k.size)) << k.hex;
    // An odd number of hex digits is refused with std::invalid_argument instead of being padded.
    EXPECT_THROW(r.padBuffer("012", 16), std::invalid_argument);
    struct UnpadCase {
        Bytes bytes;
        const char* hex;
    } unpads[] = {
        {cat(Bytes(10, 0), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), "1122334455667788"},
        {{0xAB, 0xCD}, "ABCD"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, "0203040506070809"},
    };
    // unpadBuffer gives the hex of at most the last 8 bytes: 18 bytes give the trailing 8, 9 bytes
    // lose their leading 01, and 2 bytes stay "ABCD" with nothing added.
    for (const UnpadCase& k : unpads)
        EXPECT_EQ(k.hex, r.unpadBuffer(k.bytes)) << k.hex;
}

TEST(PexoABTWrite, BirthDateSubstitutions)
{
    struct Case {
        const char* text;
        const char* warning;
    } cases[] = {
        {"", "Birthdate is empty. Setting to 1900-01-01"},
        {"1985-3-7", "Birthdate is invalid. Setting to 1900-01-01"},
        {"1850-01-01", "Birthdate is less than epoch. Setting to 1900-01-01"},
    };
    // Each unusable birth date is written as 1900-01-01 with a warning, not refused: an empty one,
    // one without two-digit month and day, and one before 1900.
    for (const Case& k : cases) {
        Golden g;
        VariantMap m = g.data;
        m["info/passengerBirthDate"] = Variant(k.text);
        CardLogLines log;
        ASSERT_TRUE(g.reader->write(m)) << k.text << " " << g.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {std::string("[PexoABT] ") + k.warning})) << k.text;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ("1900-01-01", back->data()["info/passengerBirthDate"].toString()) << k.text;
    }
}

TEST(PexoABTWrite, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"state without the account flag", [](VariantMap& m) { m["state/status"] = Variant(2); m.erase("state/flags/hasAbt"); },
         "writeCardState: Key not found: state/flags/hasAbt"},
        {"counter above the limit", [](VariantMap& m) { m["transactionCounter"] = Variant(7678846u); },
         "writeTransactionCounter: Invalid value for 'transactionCounter': 7678846, at most 7678845"},
        // A lower count is a credit of file 9, which grants no key the
        // read-and-write right: the card would refuse it after the
        // information file was written.
        {"counter lowered", [](VariantMap& m) { m["transactionCounter"] = Variant(5u); },
         "writeTransactionCounter: Invalid value for 'transactionCounter': 5 (a credit of file 9, which its access "
         "rights refuse)"},
        {"action counter past the file's limit", [](VariantMap& m) { m["actionCounter"] = Variant(2147483648u); },
         "writeActionCounter: Invalid value for 'actionCounter': 2147483648 (file 5 holds 0 to 2147483647)"},
        {"usage entry with a date-time that does not parse",
         [](VariantMap& m) { m["usageLog/3/transTimestamp"] = Variant("soon"); m["usageLog/_size"] = Variant(4u); },
         "writeUsageLog: Invalid value for 'transTimestamp': soon"},
        // The cyclic file holds 9 records: a map read back gives at most 9,
        // and a write adds at most 9 new ones.
        {"usage list beyond a read and a write", [](VariantMap& m) { m["usageLog/_size"] = Variant(19u); },
         "writeUsageLog: Invalid value for 'usageLog/_size': 19 (a write gives at most 18 entries: the 9 records "
         "the log holds and as many new ones)"},
        {"usage list of 100000", [](VariantMap& m) { m["usageLog/_size"] = Variant(100000u); },
         "writeUsageLog: Invalid value for 'usageLog/_size': 100000 (a write gives at most 18 entries: the 9 "
         "records the log holds and as many new ones)"},
        {"ten new usage entries",
         [](VariantMap& m) {
             for (unsigned i = 0; i < 10; ++i)
                 m["usageLog/" + std::to_string(i) + "/transAmount"] = Variant(300 + i);
             m["usageLog/_size"] = Variant(10u);
         },
         "writeUsageLog: Invalid value for 'usageLog/_size': 10 (10 new records, the log holds 9)"},
    };
    for (const Case& k : cases) {
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        // Every case also changes the action counter and carrier id, so the write has card work to
        // do; the refusal must still come before any frame and leave the image as it was.
        m["actionCounter"] = Variant(1u);
        m["info/carrierId"] = Variant(1801);
        k.change(m);
        EXPECT_FALSE(g.reader->write(m)) << k.what;
        EXPECT_EQ(k.error, g.reader->error().what()) << k.what;
        EXPECT_TRUE(g.bench.card->frames().empty()) << k.what;
        EXPECT_EQ(before, g.dump()) << k.what;
    }
}

// Ten new usage entries with no read before the write: the card's records
// are read before anything is written, and the list is refused.
TEST(PexoABTWrite, NewEntriesBeyondTheLogAreRefusedWithoutARead)
{
    // The expected map comes from a separate bench, so the bench written here has had no read and
    // the reader starts with nothing known of the card's records.
    const VariantMap golden = Golden().data;
    AbtBench b(loadJson("golden.card.json"));
    const json before = b.dump();
    VariantMap m = golden;
    m["info/carrierId"] = Variant(1801);
    m.erase("usageLog");
    for (unsigned i = 0; i < 10; ++i)
        m["usageLog/" + std::to_string(i) + "/transAmount"] = Variant(300 + i);
    m["usageLog/_size"] = Variant(10u);
    EXPECT_FALSE(b.reader->write(m));
    EXPECT_EQ("writeUsageLog: Invalid value for 'usageLog/_size': 10 (10 new records, the log holds 9)",
              b.reader->error().what());
    // Reading the records to count them is allowed, but none of the excluded codes, commit
    // included, may be sent.
    for (uint8_t c : b.bench.commands())
        EXPECT_TRUE(c != 0x3D && c != WriteRecord && c != Credit && c != Debit && c != Commit) << std::hex << int(c);
    EXPECT_EQ(before, b.dump());
}

} // namespace
