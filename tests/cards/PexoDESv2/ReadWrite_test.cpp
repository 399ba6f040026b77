// PexoDESv2 read and write against hand-built card images.

#include "cards/PexoDESv2/V2Bench.h"
#include "support/PexoDESReadWrite.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace PexoV2Test;
using namespace PexoDESTest;

// Traits type for the shared PexoDESReadWrite typed suite, which is instantiated with it below;
// each static member hands that suite one PexoDESv2-specific value, key or expectation, so the
// suite itself stays format-neutral.
struct V2 {
    using Reader = PexoDESv2::CardReader;
    static constexpr const char* Format = "PexoDESv2";

    // Pairs of command and file number that a read of the golden image is expected to leave out.
    static std::vector<FileCommand> goldenUnread()
    {
        return {{ReadData, 2}}; // period pass 0 has no flag
    }

    static std::pair<const char*, unsigned> newestUsage() { return {"deviceType", 7}; }

    // File 8 is the file whose skip line shows up in UsageLogsCommitBetweenRecords when a usage
    // entry is absent; the golden image holds two records there.
    static void checkRecordsHeld(Reader& reader) { EXPECT_EQ(2u, reader.getNumberOfRecords(8)); }

    // Files 5, 6 and 7 are the ones valueRefusals names for the transaction counter, the balance
    // and the remaining journeys; an unchanged value leaves its file skipped.
    static std::vector<std::string> unchangedSkipLines()
    {
        return {"[PexoDESv2] Skipping file          : id=05", "[PexoDESv2] Skipping file          : id=06",
                "[PexoDESv2] Skipping file          : id=07"};
    }

    // Balance 1400 and journeys 11 match the balanceAfter and journeysAfter of freshUsage, which
    // starts from 1500 and 12, so the change is a debit of 100 and one journey.
    static void changeGolden(VariantMap& m)
    {
        m["state/status"] = Variant(2);
        m["periodPass/1/days"] = Variant(31);
        m["storedJourneys/journeys"] = Variant(11);
        // 64999 lies below the 65001 that valueRefusals rejects as a credit, so this value takes
        // the debit side.
        m["transactionCounter"] = Variant(64999u);
        m["balance"] = Variant(1400u);
        m["remainingJourneys"] = Variant(11u);
    }

    static VariantMap freshUsage(const VariantMap& read)
    {
        // The fresh entry is a copy of the newest read entry, so any field not overwritten below
        // keeps the card's value.
        VariantMap fresh = read.get("usageLog/0").toMap();
        // This sets the field named by CounterField; each version stores its counter under its own
        // key.
        fresh["transactionCounter"] = Variant(259);
        fresh["balanceBefore"] = Variant(1500);
        fresh["balanceAfter"] = Variant(1400);
        fresh["journeysBefore"] = Variant(12);
        fresh["journeysAfter"] = Variant(11);
        fresh["toStopId"] = Variant(16);
        return fresh;
    }

    static constexpr const char* CounterField = "transactionCounter";

    // For v2 the card returned by the write must hold exactly the map that was written; the bench
    // argument is not used.
    template <class G>
    static void checkWritten(const G&, const RFID::Card& card, const VariantMap& m)
    {
        EXPECT_EQ(card.data(), m);
    }

    static void checkWrittenBack(const VariantMap& back) { EXPECT_EQ(2, back["periodPass/_size"].toInt()); }

    // Valid changes that go into the same map as each wrong input; version 9 goes into the info
    // file, which brings in key 2.
    static void inFrontOfWrongInput(VariantMap& m)
    {
        m["info/version"] = Variant(9);
        m["balance"] = Variant(1u);
    }

    // Each entry is a case name, a change to the golden map and the exact error text; the text
    // starts with the write step that refuses the change.
    static std::vector<WrongInput> wrongInputs()
    {
        return {
            {"missing key", [](VariantMap& m) { m["state/status"] = Variant(2); m.erase("state/passengerType"); },
             "writeCardState: Key not found: state/passengerType"},
            {"date that does not parse", [](VariantMap& m) { m["info/expiryDate"] = Variant("31.12.2029"); },
             "writeCardInfo: Invalid value for 'info/expiryDate': 31.12.2029"},
            {"days too wide", [](VariantMap& m) { m["periodPass/1/days"] = Variant(70000); },
             "writePeriodPassContract2: Invalid value for 'periodPass/1/days': 70000"},
            {"journeys that are no number", [](VariantMap& m) { m["remainingJourneys"] = Variant("-3"); },
             "writeRemainingJourneysValue: Invalid value for 'remainingJourneys': -3"},
            {"top-up entry with a number too wide",
             [](VariantMap& m) { m["topupLog/0/deviceType"] = Variant(256); m["topupLog/_size"] = Variant(1u); },
             "writeTopupLog: Invalid value for 'deviceType': 256"},
        };
    }

    static void infoChange(VariantMap& m) { m["info/passengerId"] = Variant(305419897u); }

    // Value files check their limits before any command is sent; the message names the file and
    // its range.
    static std::vector<WrongInput> valueRefusals()
    {
        return {
            {"balance past the file's limit", [](VariantMap& m) { m["balance"] = Variant(2147483648u); },
             "writeBalanceValue: Invalid value for 'balance': 2147483648 (file 6 holds 0 to 2147483647)"},
            {"journeys past the file's limit", [](VariantMap& m) { m["remainingJourneys"] = Variant(4294967295u); },
             "writeRemainingJourneysValue: Invalid value for 'remainingJourneys': 4294967295 (file 7 holds 0 to "
             "2147483647)"},
            {"transaction counter raised", [](VariantMap& m) { m["transactionCounter"] = Variant(65001u); },
             "writeTransactionCounter: Invalid value for 'transactionCounter': 65001 (a credit of "
             "file 5, which its access rights refuse)"},
        };
    }

    static WithoutState withoutState() { return {"storedJourneys/status", 6, ""}; }

    // Key 1 is authenticated at the start of every write; a debit goes under it.
    static void forBalance(VariantMap&) {}
    // Each case gives a target balance and the keys authenticated. 1400 is a debit of 100, so only
    // key 1 appears. 1600 is a credit and adds key 2. 1500, the balanceBefore of freshUsage, moves
    // nothing, yet key 1 is still authenticated at the start.
    static std::vector<BalanceCase> balanceCases() { return {{1400, {1}}, {1600, {1, 2}}, {1500, {1}}}; }

    // Usage-log field names differ by version; v3 uses transAmount and transTimestamp here.
    static constexpr const char* AmountField = "balanceAfter";
    static constexpr const char* TimestampField = "timestamp";
    static constexpr bool TopupHasActionId = false;
};

// Every test of the PexoDESReadWrite typed suite runs with V2, under the PexoDESv2 prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(PexoDESv2, PexoDESReadWrite, V2);

using Golden = PexoDESTest::Golden<V2>;

// Keys of each write, on the card's frame record: key 1 once at the start,
// key 2 for file 1 and for credits; a debit of the e-purse goes under the
// key authenticated last.
TEST(PexoDESv2Write, KeysOfAWrite)
{
    // Each case gives a change to the golden map, the key numbers expected from
    // g.authentications() in order, and whether the write succeeds.
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::vector<int> keys;
        bool ok;
    } cases[] = {
        {"state and contracts", [](VariantMap& m) { m["state/status"] = Variant(4); m["periodPass/1/status"] = Variant(2); },
         {1}, true},
        {"lower counter and balance", [](VariantMap& m) { m["transactionCounter"] = Variant(64000u); m["balance"] = Variant(900u); },
         {1}, true},
        {"balance down after file 1", [](VariantMap& m) { m["info/version"] = Variant(3); m["balance"] = Variant(900u); },
         {1, 2}, true},
        {"balance up", [](VariantMap& m) { m["balance"] = Variant(2000u); }, {1, 2}, true},
        // File 5 takes no credit: refused before any key is authenticated.
        {"counter up is refused", [](VariantMap& m) { m["transactionCounter"] = Variant(65001u); }, {}, false},
    };
    for (const Case& k : cases) {
        // A new Golden for each case, so no write or authentication carries over into the next
        // case.
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        k.change(m);
        g.reader->clearCache(); // the read's authentication is not taken for the write's
        EXPECT_EQ(k.ok, bool(g.reader->write(m))) << k.what << " " << g.reader->error().what();
        EXPECT_EQ(k.keys, g.authentications()) << k.what;
        if (!k.ok) {
            // A refused write fails with code 202 and leaves the card image byte for byte as it
            // was.
            EXPECT_EQ(202, g.reader->error().code()) << k.what;
            EXPECT_EQ(before, g.dump()) << k.what;
            continue;
        }
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back) << k.what;
        for (const std::string& key : m.keys()) {
            // Keys starting with usageLog or topupLog are left out of the comparison; every other
            // key must read back as written.
            if (key.rfind("usageLog", 0) != 0 && key.rfind("topupLog", 0) != 0) {
                EXPECT_EQ(m[key], back->data()[key]) << k.what << " " << key;
            }
        }
    }
}

// Records go highest index first with a commit after each but the last,
// which the write's own commit takes; an absent entry is skipped.
TEST(PexoDESv2Write, UsageLogsCommitBetweenRecords)
{
    // Each case lists the usage indices that get an entry, and the WriteRecord and Commit commands
    // expected, in order.
    struct Case {
        const char* what;
        std::vector<int> entries;
        std::vector<uint8_t> order;
    } cases[] = {
        {"three entries", {0, 1, 2}, {WriteRecord, Commit, WriteRecord, Commit, WriteRecord, Commit}},
        {"entry 1 absent", {0, 2}, {WriteRecord, Commit, WriteRecord, Commit}},
    };
    for (const Case& k : cases) {
        V2Bench b(loadJson("created.card.json"));
        auto card = b.reader->read(0, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        VariantMap m = card->data();
        for (int i : k.entries)
            m["usageLog/" + std::to_string(i) + "/balanceAfter"] = Variant(100 + i);
        // The size stays 3 even when index 1 has no entry, which leaves a gap for the write to
        // skip.
        m["usageLog/_size"] = Variant(3u);
        // Frames from the read are dropped, so commands() below covers only the write.
        b.bench.card->clearFrames();
        CardLogLines log;
        ASSERT_TRUE(b.reader->write(m)) << k.what << " " << b.reader->error().what();
        const auto lines = log.stop();
        if (k.entries.size() < 3) {
            EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv2] Skipping file          : id=08"})) << k.what;
        }
        // Only record writes and commits are kept; every other command of the write is filtered
        // out.
        std::vector<uint8_t> order;
        for (uint8_t c : b.bench.commands())
            if (c == WriteRecord || c == Commit)
                order.push_back(c);
        EXPECT_EQ(k.order, order) << k.what;
        auto back = b.reader->read(10, 10);
        ASSERT_TRUE(back) << k.what;
        // An absent entry leaves no record. With entries {0, 2}, two records read back: index 0
        // holds 100 and index 1 holds 102.
        ASSERT_EQ(k.entries.size(), back->data()["usageLog/_size"].toUInt()) << k.what;
        for (size_t i = 0; i < k.entries.size(); ++i)
            EXPECT_EQ(100u + k.entries[i], back->data()["usageLog/" + std::to_string(i) + "/balanceAfter"].toUInt())
                << k.what << " " << i;
    }
}

// A write that fails after a log record was committed has moved the
// balance already: the same write again must not move it twice.
TEST(PexoDESv2Write, RetryAfterAFailureMovesValuesOnce)
{
    Golden g;
    VariantMap m = g.data;
    // 1400 and 14 are the targets. Both must hold after the failed attempt plus the retry, not be
    // applied twice.
    m["balance"] = Variant(1400u);
    m["remainingJourneys"] = Variant(14u);
    m.erase("usageLog");
    m["usageLog/0/balanceAfter"] = Variant(1400);
    m["usageLog/1/balanceAfter"] = Variant(1450);
    m["usageLog/_size"] = Variant(2u);
    // No answer to a WriteRecord, with skip 1 letting one through first, so the write fails after
    // a record has gone in.
    SimFault lost;
    lost.kind = SimFault::NoAnswer;
    lost.command = WriteRecord;
    lost.skip = 1;
    g.bench.driver->injectFault(lost);
    EXPECT_FALSE(g.reader->write(m));
    auto between = g.reader->read(10, 10);
    ASSERT_TRUE(between) << g.reader->error().what();
    // The balance already stands at 1400 between the two attempts, because it was committed along
    // with the first record.
    EXPECT_EQ(1400u, between->data()["balance"].toUInt()) << "committed with the first record";

    // The same map is written again and now succeeds. The values below show the balance and
    // journeys moved only once.
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    auto back = g.reader->read(10, 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(1400u, back->data()["balance"].toUInt());
    EXPECT_EQ(14u, back->data()["remainingJourneys"].toUInt());
    EXPECT_EQ(4u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(1400u, back->data()["usageLog/0/balanceAfter"].toUInt());
    EXPECT_EQ(1450u, back->data()["usageLog/1/balanceAfter"].toUInt());
}

TEST(PexoDESv2Write, TopupEntryWithOnlyABalanceGetsZeros)
{
    V2Bench b(loadJson("created.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    VariantMap m = card->data();
    // The entry carries only balanceAfter, so every other field of the record has to come out as
    // zeros.
    m["topupLog/0/balanceAfter"] = Variant(700);
    m["topupLog/_size"] = Variant(1u);
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    // balanceAfter 700 at offset 16; the missing timestamp is the zero date-time.
    std::string record = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 BC 02 00 00";
    // With the 20 bytes above, the record is 48 bytes long. 700 is 0x02BC, stored low byte first
    // as BC 02 at offset 16.
    for (int i = 0; i < 28; ++i)
        record += " 00";
    json expected = loadJson("created.card.json");
    // Index 9 of the image's files array is replaced by the single expected record. compare()
    // returns an empty string when the card image matches.
    expected["applications"][0]["files"][9]["records"] = json::array({record});
    EXPECT_EQ("", b.compare(expected));
}

} // namespace
