#pragma once
// The read and write checks of the Pexo DESFire versions 2 to 4, as one
// typed test suite. A version's test program instantiates it with the
// version's traits:
//   struct Version {
//       using Reader = ...;                      // the version's CardReader
//       static constexpr const char* Format;     // "PexoDESv2", its test folder and log name
//       static std::vector<FileCommand> goldenUnread();   // never sent reading the golden card
//       static std::pair<const char*, unsigned> newestUsage(); // a field of usage record 0 of the golden card
//       template <class R> static void checkRecordsHeld(R& reader); // after the capped reads
//       static std::vector<std::string> unchangedSkipLines(); // logged by a write of the unchanged map
//       static void changeGolden(VariantMap& m);  // the golden card's data made the written one's
//       static VariantMap freshUsage(const VariantMap& read); // the record a host adds
//       static constexpr const char* CounterField; // usage record field holding 259 there
//       template <class G> static void checkWritten(const G& g, const RFID::Card& card, const VariantMap& m);
//       static void checkWrittenBack(const VariantMap& back);
//       static void inFrontOfWrongInput(VariantMap& m); // a change written before a wrong value
//       static std::vector<WrongInput> wrongInputs();
//       static void infoChange(VariantMap& m);    // a change of the standard information file
//       static std::vector<WrongInput> valueRefusals(); // values the value files would refuse
//       static WithoutState withoutState();
//       static void forBalance(VariantMap& m);   // the map of a balance change, before the balance
//       static std::vector<BalanceCase> balanceCases();
//       static constexpr const char* AmountField;  // a log record's number field
//       static constexpr const char* TimestampField;
//       static constexpr bool TopupHasActionId;
//   };
// Include it in one file of a test program only.

#include "support/CardLogLines.h"
#include "support/PexoCardBench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace PexoDESTest {

using namespace PexoTest;

constexpr uint8_t ReadData = 0xBD, GetValue = 0x6C, WriteData = 0x3D, Credit = 0x0C, Debit = 0xDC,
                  WriteRecord = 0x3B, Commit = 0xC7;

// A card command (first byte) for a file (second byte).
struct FileCommand {
    uint8_t command;
    uint8_t file;
};

// A change of the map that a write refuses, and the error it gives.
struct WrongInput {
    const char* what;
    std::function<void(VariantMap&)> change;
    std::string error;
};

// What a write does with a map that has no "state": a change elsewhere
// written (error empty), or the whole write refused with error.
struct WithoutState {
    const char* key;
    int value;
    std::string error;
};

// A new balance and the card keys its write authenticates.
struct BalanceCase {
    unsigned balance;
    std::vector<int> keys;
};

template <class Version>
json loadVersionJson(const std::string& name)
{
    return loadFormatJson(Version::Format, name);
}

// The golden card of a version, read with every log record.
template <class Version>
struct Golden : PexoBench<typename Version::Reader> {
    VariantMap data;

    explicit Golden(const json& image = loadVersionJson<Version>("golden.card.json"))
        : PexoBench<typename Version::Reader>(image)
    {
        auto card = this->reader->read(10, 10);
        if (card)
            data = card->data();
        this->bench.card->clearFrames();
    }

    // The frames' first bytes that are among codes, in order.
    std::vector<uint8_t> commandsOf(std::initializer_list<uint8_t> codes) const
    {
        std::vector<uint8_t> out;
        for (uint8_t c : this->bench.commands())
            if (std::find(codes.begin(), codes.end(), c) != codes.end())
                out.push_back(c);
        return out;
    }

    // Frames of a command (first byte) for a file (second byte).
    size_t framesFor(uint8_t command, uint8_t file) const
    {
        size_t n = 0;
        for (const auto& f : this->bench.card->frames())
            if (f.command.size() >= 2 && f.command[0] == command && f.command[1] == file)
                ++n;
        return n;
    }
};

template <class Version>
class PexoDESReadWrite : public ::testing::Test
{
protected:
    using Bench = PexoBench<typename Version::Reader>;
    using GoldenCard = Golden<Version>;

    static json load(const std::string& name) { return loadVersionJson<Version>(name); }
};

TYPED_TEST_SUITE_P(PexoDESReadWrite);

TYPED_TEST_P(PexoDESReadWrite, GoldenCardReadsToTheDataFile)
{
    typename TestFixture::Bench b(TestFixture::load("golden.card.json"));
    auto card = b.reader->read(10, 10);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(TestFixture::load("golden.data.json").dump(1), typed(card->data()).dump(1));
    // Sections whose flags are clear, and files never used, are not read.
    for (const FileCommand& unread : TypeParam::goldenUnread())
        for (const auto& f : b.bench.card->frames())
            EXPECT_FALSE(f.command.size() >= 2 && f.command[0] == unread.command && f.command[1] == unread.file)
                << std::hex << int(unread.command) << " " << int(unread.file);
}

TYPED_TEST_P(PexoDESReadWrite, LogRecordsAreCappedByTheFile)
{
    typename TestFixture::Bench b(TestFixture::load("golden.card.json"));
    auto card = b.reader->read(5, 3);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(2u, card->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(1u, card->data()["topupLog/_size"].toUInt());
    const auto [field, value] = TypeParam::newestUsage();
    EXPECT_EQ(value, card->data()[std::string("usageLog/0/") + field].toUInt()) << "record 0 is the newest";

    card = b.reader->read(5, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(2u, card->data()["usageLog/_size"].toUInt());
    for (const std::string& key : card->data().keys())
        EXPECT_NE(0u, key.rfind("topupLog", 0)) << key;

    card = b.reader->read(0, 0);
    ASSERT_TRUE(card);
    for (const std::string& key : card->data().keys())
        EXPECT_TRUE(key.rfind("usageLog", 0) != 0 && key.rfind("topupLog", 0) != 0) << key;
    TypeParam::checkRecordsHeld(*b.reader);
}

TYPED_TEST_P(PexoDESReadWrite, ChangedMapGivesTheSecondGoldenCard)
{
    typename TestFixture::GoldenCard g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    VariantMap m = g.data;
    TypeParam::changeGolden(m);
    // A host adds its new record in front of the two the read gave.
    const VariantMap fresh = TypeParam::freshUsage(g.data);
    m.erase("usageLog");
    m.set("usageLog/0", Variant(fresh));
    m.set("usageLog/1", g.data.get("usageLog/0"));
    m.set("usageLog/2", g.data.get("usageLog/1"));
    m["usageLog/_size"] = Variant(3u);

    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ("", g.compare(TestFixture::load("golden-written.card.json")));
    TypeParam::checkWritten(g, *card, m);

    auto back = g.reader->read(10, 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(3u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(259u, back->data()[std::string("usageLog/0/") + TypeParam::CounterField].toUInt());
    TypeParam::checkWrittenBack(back->data());
}

TYPED_TEST_P(PexoDESReadWrite, UnchangedMapWritesNothing)
{
    typename TestFixture::GoldenCard g;
    const json before = g.dump();
    CardLogLines log;
    ASSERT_TRUE(g.reader->write(g.data)) << g.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), TypeParam::unchangedSkipLines()));
    EXPECT_EQ(before, g.dump());
    for (uint8_t c : g.bench.commands())
        EXPECT_TRUE(c != WriteData && c != WriteRecord && c != Credit && c != Debit) << std::hex << int(c);
}

// The golden card's map with change, then k's change, refused with k's
// error before the card saw a command.
template <class Version>
void expectRefusedUntouched(const WrongInput& k, void (*change)(VariantMap&), Golden<Version>& g)
{
    const json before = g.dump();
    VariantMap m = g.data;
    change(m);
    k.change(m);
    EXPECT_FALSE(g.reader->write(m)) << k.what;
    EXPECT_EQ(202, g.reader->error().code()) << k.what;
    EXPECT_EQ(k.error, g.reader->error().what()) << k.what;
    EXPECT_TRUE(g.bench.card->frames().empty()) << k.what;
    EXPECT_EQ(before, g.dump()) << k.what;
}

TYPED_TEST_P(PexoDESReadWrite, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    for (const WrongInput& k : TypeParam::wrongInputs()) {
        typename TestFixture::GoldenCard g;
        // A change in front of the wrong value: nothing of it may reach the card.
        expectRefusedUntouched(k, &TypeParam::inFrontOfWrongInput, g);
    }
}

// The cyclic log file holds 9 records (10, one kept free). A map read back
// gives at most those 9 and a write adds at most 9 new ones: a longer list,
// or more new entries than the file holds, is no list the card can take and
// is refused before the first card command, however long.
TYPED_TEST_P(PexoDESReadWrite, LogListBeyondTheFileIsRefused)
{
    const std::string amount = TypeParam::AmountField;
    struct Row {
        const char* section;
        const char* operation;
        unsigned size;
        bool newEntries; // every entry of the list new, else the list as read
        const char* why;
    } rows[] = {
        {"usageLog", "writeUsageLog", 19, false,
         "a write gives at most 18 entries: the 9 records the log holds and as many new ones"},
        {"topupLog", "writeTopupLog", 19, false,
         "a write gives at most 18 entries: the 9 records the log holds and as many new ones"},
        {"usageLog", "writeUsageLog", 100000, false,
         "a write gives at most 18 entries: the 9 records the log holds and as many new ones"},
        {"topupLog", "writeTopupLog", 100000, false,
         "a write gives at most 18 entries: the 9 records the log holds and as many new ones"},
        {"usageLog", "writeUsageLog", 10, true, "10 new records, the log holds 9"},
        {"topupLog", "writeTopupLog", 10, true, "10 new records, the log holds 9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.section) + " " + std::to_string(r.size));
        typename TestFixture::GoldenCard g;
        const json before = g.dump();
        VariantMap m = g.data;
        for (unsigned i = 0; r.newEntries && i < r.size; ++i)
            m[std::string(r.section) + "/" + std::to_string(i) + "/" + amount] = Variant(300 + i);
        m[std::string(r.section) + "/_size"] = Variant(r.size);
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(202, g.reader->error().code());
        EXPECT_EQ(std::string(r.operation) + ": Invalid value for '" + r.section + "/_size': " +
                      std::to_string(r.size) + " (" + r.why + ")",
                  g.reader->error().what());
        EXPECT_TRUE(g.bench.card->frames().empty());
        EXPECT_EQ(before, g.dump());
    }
}

// The commonest host write: the map read back with a full log (the 9
// records the file holds) and the new entry in front of them. The read
// entries are known; only the new one is appended.
TYPED_TEST_P(PexoDESReadWrite, FullLogReadBackTakesItsNewEntry)
{
    const std::string amount = TypeParam::AmountField;
    for (const std::string section : {"usageLog", "topupLog"}) {
        SCOPED_TRACE(section);
        typename TestFixture::Bench b(TestFixture::load("created.card.json"));
        auto card = b.reader->read(0, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        VariantMap m = card->data();
        for (int i = 0; i < 9; ++i)
            m[section + "/" + std::to_string(i) + "/" + amount] = Variant(100 + i);
        m[section + "/_size"] = Variant(9u);
        ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
        auto full = b.reader->read(10, 10);
        ASSERT_TRUE(full) << b.reader->error().what();
        ASSERT_EQ(9u, full->data()[section + "/_size"].toUInt());

        VariantMap next = full->data();
        next.erase(section);
        VariantMap fresh;
        fresh[amount] = Variant(200);
        next.set(section + "/0", Variant(fresh));
        for (int i = 0; i < 9; ++i)
            next.set(section + "/" + std::to_string(i + 1), full->data().get(section + "/" + std::to_string(i)));
        next[section + "/_size"] = Variant(10u);
        b.bench.card->clearFrames();
        ASSERT_TRUE(b.reader->write(next)) << b.reader->error().what();
        EXPECT_EQ(1, std::count_if(b.bench.card->frames().begin(), b.bench.card->frames().end(),
                                   [](const auto& f) { return !f.command.empty() && f.command[0] == WriteRecord; }));

        auto back = b.reader->read(10, 10);
        ASSERT_TRUE(back) << b.reader->error().what();
        EXPECT_EQ(9u, back->data()[section + "/_size"].toUInt());
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(i == 0 ? 200u : 99u + i, back->data()[section + "/" + std::to_string(i) + "/" + amount].toUInt())
                << i;
    }
}

// A value a value file would refuse (past its limits, or a credit its
// access rights deny the key) is refused before the card sees a command,
// and the information file, a standard file the card changes at once,
// keeps its old content.
TYPED_TEST_P(PexoDESReadWrite, ValueTheFileRefusesChangesNothing)
{
    for (const WrongInput& k : TypeParam::valueRefusals()) {
        typename TestFixture::GoldenCard g;
        expectRefusedUntouched(k, &TypeParam::infoChange, g);
        // The refused write left the reader's card as it was: the next
        // write of the same change without the refused value goes through.
        VariantMap again = g.data;
        TypeParam::infoChange(again);
        EXPECT_TRUE(g.reader->write(again)) << k.what << ": " << g.reader->error().what();
    }
}

// More new log entries than the file holds, with no read before the
// write (the reader has no records to compare with): the card's records
// are read before anything is written, and the list is refused.
TYPED_TEST_P(PexoDESReadWrite, NewEntriesBeyondTheLogAreRefusedWithoutARead)
{
    const std::string amount = TypeParam::AmountField;
    const VariantMap golden = typename TestFixture::GoldenCard().data;
    for (const std::string section : {"usageLog", "topupLog"}) {
        SCOPED_TRACE(section);
        typename TestFixture::Bench b(TestFixture::load("golden.card.json"));
        const json before = b.dump();
        VariantMap m = golden;
        TypeParam::infoChange(m);
        m.erase(section);
        for (unsigned i = 0; i < 10; ++i)
            m[section + "/" + std::to_string(i) + "/" + amount] = Variant(300 + i);
        m[section + "/_size"] = Variant(10u);
        EXPECT_FALSE(b.reader->write(m));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ((section == "usageLog" ? "writeUsageLog" : "writeTopupLog") + std::string(": Invalid value for '") +
                      section + "/_size': 10 (10 new records, the log holds 9)",
                  b.reader->error().what());
        for (uint8_t c : b.bench.commands())
            EXPECT_TRUE(c != WriteData && c != WriteRecord && c != Credit && c != Debit && c != Commit)
                << std::hex << int(c);
        EXPECT_EQ(before, b.dump());
    }
}

TYPED_TEST_P(PexoDESReadWrite, MapWithoutState)
{
    const WithoutState k = TypeParam::withoutState();
    typename TestFixture::GoldenCard g;
    const json before = g.dump();
    VariantMap m = g.data;
    m.erase("state");
    m[k.key] = Variant(k.value);
    if (!k.error.empty()) {
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(k.error, g.reader->error().what());
        EXPECT_EQ(before, g.dump());
        return;
    }
    // The rest is written all the same.
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(k.value, back->data()[k.key].toInt());
    EXPECT_EQ(1, back->data()["state/status"].toInt());
}

TYPED_TEST_P(PexoDESReadWrite, BalanceKeyFollowsTheDirection)
{
    for (const BalanceCase& k : TypeParam::balanceCases()) {
        typename TestFixture::GoldenCard g;
        VariantMap m = g.data;
        TypeParam::forBalance(m);
        m["balance"] = Variant(k.balance);
        g.reader->clearCache(); // the read's authentication is not taken for the write's
        ASSERT_TRUE(g.reader->write(m)) << k.balance << " " << g.reader->error().what();
        EXPECT_EQ(k.keys, g.authentications()) << k.balance;
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(k.balance, back->data()["balance"].toUInt());
    }
}

TYPED_TEST_P(PexoDESReadWrite, LogEntriesKeepTheirOrder)
{
    const std::string amount = TypeParam::AmountField;
    typename TestFixture::Bench b(TestFixture::load("created.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    VariantMap m = card->data();
    for (int i = 0; i < 3; ++i)
        m["usageLog/" + std::to_string(i) + "/" + amount] = Variant(100 + i);
    m["usageLog/_size"] = Variant(3u);
    m["topupLog/0/" + amount] = Variant(5);
    // A field the version's top-up record lacks is not written.
    if (!TypeParam::TopupHasActionId)
        m["topupLog/0/actionId"] = Variant(9);
    m["topupLog/_size"] = Variant(1u);
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    auto back = b.reader->read(10, 10);
    ASSERT_TRUE(back);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(100u + i, back->data()["usageLog/" + std::to_string(i) + "/" + amount].toUInt()) << i;
    EXPECT_EQ("1990-01-01T00:00:00Z",
              back->data()[std::string("usageLog/0/") + TypeParam::TimestampField].toString());
    EXPECT_EQ(5u, back->data()["topupLog/0/" + amount].toUInt());
    EXPECT_EQ(TypeParam::TopupHasActionId, back->data().exists("topupLog/0/actionId"));
}

REGISTER_TYPED_TEST_SUITE_P(PexoDESReadWrite, GoldenCardReadsToTheDataFile, LogRecordsAreCappedByTheFile,
                            ChangedMapGivesTheSecondGoldenCard, UnchangedMapWritesNothing,
                            WrongInputIsRefusedBeforeTheCardIsTouched, LogListBeyondTheFileIsRefused,
                            FullLogReadBackTakesItsNewEntry, ValueTheFileRefusesChangesNothing,
                            NewEntriesBeyondTheLogAreRefusedWithoutARead,
                            MapWithoutState, BalanceKeyFollowsTheDirection, LogEntriesKeepTheirOrder);

} // namespace PexoDESTest
