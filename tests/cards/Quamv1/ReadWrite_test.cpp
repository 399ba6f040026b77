// Quamv1 read and write on a card in use: the data the card reads to, the
// bytes each written value leaves, and the input refused before the card
// sees a command.

#include "cards/Quamv1/QuamBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace QuamTest;

// Standard DESFire native command codes: WriteRecord, CommitTransaction, ReadRecords, Credit and
// Debit. Tests count them among the commands the simulated card received.
constexpr uint8_t WriteRecordCmd = 0x3B;
constexpr uint8_t CommitCmd = 0xC7;
constexpr uint8_t ReadRecordsCmd = 0xBB;
constexpr uint8_t CreditCmd = 0x0C;
constexpr uint8_t DebitCmd = 0xDC;

// Counts how many times one command code appears in the list from commands().
size_t countOf(const std::vector<uint8_t>& commands, uint8_t command)
{
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

// The golden card read with its records, ready for a write.
struct ReadGolden : QuamBench {
    // Stays empty when the read fails; EachValueLandsAsTheLayoutSays asserts against that before
    // using it.
    VariantMap data;
    ReadGolden() : QuamBench(loadImage("golden.card.json"))
    {
        auto card = reader->read(10, 0);
        if (card)
            data = card->data();
        // Drops the frames of the preparatory read, so commands() in a test holds only what the
        // write sends.
        bench.card->clearFrames();
    }
};

// Ten records are requested. The data must equal the typed golden.data.json, and the reader must
// also keep the result as its active card.
TEST(Quamv1Read, GoldenCardReadsToTheDataFile)
{
    QuamBench q(loadImage("golden.card.json"));
    CardLogLines log;
    auto card = q.reader->read(10, 0);
    ASSERT_TRUE(card) << q.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Quamv1] Reading Card (usageLogs=10)", "Operation completed in"}));
    EXPECT_EQ("Quamv1", card->name());
    EXPECT_EQ(loadData("golden.data.json"), cardtest::typed(card->data()));
    EXPECT_EQ(card->data(), q.reader->activeCard()->data());
}

TEST(Quamv1Read, RecordCountFollowsTheRequestAndTheLog)
{
    struct Row {
        unsigned int asked;
        unsigned int got;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.asked);
        QuamBench q(loadImage("golden.card.json"));
        auto card = q.reader->read(r.asked, 0);
        ASSERT_TRUE(card) << q.reader->error().what();
        EXPECT_EQ(r.got, card->data()["usageLog/_size"].toUInt());
        EXPECT_EQ(r.got > 0, card->data().exists("usageLog/0/type"));
        EXPECT_EQ(r.got > 1, card->data().exists("usageLog/1/type"));
        // A request for no records must not read file 2 at all.
        if (r.asked == 0) {
            EXPECT_EQ(0u, countOf(q.commands(), ReadRecordsCmd)) << "file 2 not read";
        }
    }
}

TEST(Quamv1Read, CardErrorInTheLogFailsTheRead)
{
    QuamBench q(loadImage("golden.card.json"));
    // One ReadRecords on the log is made to go unanswered. That fails the whole read with code 202
    // and a message starting with readRecord; no shorter log is returned.
    SimFault fault = noAnswer(ReadRecordsCmd);
    fault.skip = 1;
    q.bench.driver->injectFault(fault);
    EXPECT_FALSE(q.reader->read(10, 0));
    EXPECT_EQ(202, q.reader->error().code());
    EXPECT_EQ(0u, q.reader->error().what().rfind("readRecord", 0)) << q.reader->error().what();
}

TEST(Quamv1Read, WrongApplicationKeyFailsTheRead)
{
    json image = loadImage("golden.card.json");
    // Changes the key of applications[1] in the golden image, so authentication with the program's
    // application key fails.
    image["applications"][1]["keys"][0]["value"] = "00112233445566778899AABBCCDDEEFF";
    QuamBench q(image);
    EXPECT_FALSE(q.reader->read(10, 0));
    EXPECT_EQ(0u, q.reader->error().what().rfind("authenticate", 0)) << q.reader->error().what();
}

// One change to the read data per row, what the card holds afterwards, and
// the data a new reader reads back.
TEST(Quamv1Write, EachValueLandsAsTheLayoutSays)
{
    using Check = std::function<void(QuamBench&, const VariantMap& readBack)>;
    // change edits the data read from the golden card. check receives the bench after the write,
    // plus the data a fresh reader reads back.
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        Check check;
    };
    const std::vector<Row> rows = {
        {"status blacklisted", [](VariantMap& d) { d["info/status"] = Variant("blacklisted"); },
         [](QuamBench& q, const VariantMap& back) {
             // The status is byte 1 of file 0: 2 for blacklisted and 0 for available, the same
             // numbers statusFromStr gives.
             EXPECT_EQ(2, q.file(0).data[1]);
             EXPECT_EQ("blacklisted", back["info/status"].toString());
         }},
        {"status available", [](VariantMap& d) { d["info/status"] = Variant("available"); },
         [](QuamBench& q, const VariantMap& back) {
             EXPECT_EQ(0, q.file(0).data[1]);
             EXPECT_EQ("available", back["info/status"].toString());
         }},
        {"customs id 4660", [](VariantMap& d) { d["info/customsId"] = Variant(4660); },
         [](QuamBench& q, const VariantMap& back) {
             // 4660 is 0x1234, stored little-endian in bytes 2 and 3 of file 0 (0x34, then 0x12).
             // Byte 0, the version, keeps its value 3.
             EXPECT_EQ(0x34, q.file(0).data[2]);
             EXPECT_EQ(0x12, q.file(0).data[3]);
             EXPECT_EQ(3, q.file(0).data[0]) << "version kept";
             EXPECT_EQ(4660, back["info/customsId"].toInt());
         }},
        {"counter up", [](VariantMap& d) { d["usageCounter"] = Variant(10u); },
         [](QuamBench& q, const VariantMap& back) {
             // The golden counter is 7, as the counter equal row shows. Going to 10 sends one
             // Credit, going to 2 sends one Debit, and staying at 7 sends neither.
             EXPECT_EQ(10, q.file(1).value);
             EXPECT_EQ(1u, countOf(q.commands(), CreditCmd));
             EXPECT_EQ(10u, back["usageCounter"].toUInt());
         }},
        {"counter down", [](VariantMap& d) { d["usageCounter"] = Variant(2u); },
         [](QuamBench& q, const VariantMap& back) {
             EXPECT_EQ(2, q.file(1).value);
             EXPECT_EQ(1u, countOf(q.commands(), DebitCmd));
             EXPECT_EQ(2u, back["usageCounter"].toUInt());
         }},
        {"counter equal", [](VariantMap& d) { d["usageCounter"] = Variant(7u); },
         [](QuamBench& q, const VariantMap& back) {
             EXPECT_EQ(7, q.file(1).value);
             EXPECT_EQ(0u, countOf(q.commands(), CreditCmd) + countOf(q.commands(), DebitCmd));
             EXPECT_EQ(7u, back["usageCounter"].toUInt());
         }},
        {"two new records",
         [](VariantMap& d) {
             // Entry 0 is the newest. The card receives entry 1 first and entry 0 second, so the
             // two new records end up in front of the golden two.
             d.erase("usageLog");
             d["usageLog/0/type"] = Variant("exit");
             d["usageLog/0/timestamp"] = Variant("2024-06-02T17:45:20");
             d["usageLog/0/usageCounter"] = Variant(9u);
             d["usageLog/0/deviceId"] = Variant("GATE-09");
             d["usageLog/0/location"] = Variant("PORT-EAST");
             d["usageLog/1/type"] = Variant("entry");
             d["usageLog/1/timestamp"] = Variant("2024-06-02T07:10:00");
             d["usageLog/1/usageCounter"] = Variant(8u);
             d["usageLog/1/deviceId"] = Variant("GATE-08");
             d["usageLog/1/location"] = Variant("PORT-WEST");
             d["usageLog/_size"] = Variant(2u);
         },
         [](QuamBench& q, const VariantMap& back) {
             // Entry 1 first, committed, then entry 0 with the write's commit.
             std::vector<uint8_t> appends;
             // Keeps only the append and commit commands. This checks that each of the two records
             // is committed on its own.
             for (uint8_t c : q.commands())
                 if (c == WriteRecordCmd || c == CommitCmd)
                     appends.push_back(c);
             EXPECT_EQ((std::vector<uint8_t>{WriteRecordCmd, CommitCmd, WriteRecordCmd, CommitCmd}), appends);
             // 2 golden records plus 2 new ones make 4. The golden newest record, GATE-07, moves
             // to index 2.
             EXPECT_EQ(4u, back["usageLog/_size"].toUInt());
             EXPECT_EQ("PORT-EAST", back["usageLog/0/location"].toString());
             EXPECT_EQ("2024-06-02T17:45:20", back["usageLog/0/timestamp"].toString());
             EXPECT_EQ("GATE-08", back["usageLog/1/deviceId"].toString());
             EXPECT_EQ("entry", back["usageLog/1/type"].toString());
             EXPECT_EQ("GATE-07", back["usageLog/2/deviceId"].toString());
         }},
        {"empty entry skipped",
         [](VariantMap& d) {
             // Entries 0 and 1 are the golden records as read, so they are not appended again.
             // _size says 4 but entry 3 has no keys, so it counts as empty and is skipped.
             d["usageLog/2/type"] = Variant("exit");
             d["usageLog/2/deviceId"] = Variant("GATE-10");
             d["usageLog/_size"] = Variant(4u);
         },
         [](QuamBench& q, const VariantMap& back) {
             // Only entry 2 is written. It reads back as the newest record, index 0, next to the 2
             // golden records. With no timestamp given, it reads as 1990-01-01T00:00:00.
             EXPECT_EQ(1u, countOf(q.commands(), WriteRecordCmd)) << "only the new entry 2";
             EXPECT_EQ(3u, back["usageLog/_size"].toUInt());
             EXPECT_EQ("GATE-10", back["usageLog/0/deviceId"].toString());
             EXPECT_EQ("exit", back["usageLog/0/type"].toString());
             EXPECT_EQ("1990-01-01T00:00:00", back["usageLog/0/timestamp"].toString()) << "no time stamp";
         }},
        {"exit and a short device id",
         [](VariantMap& d) {
             d.erase("usageLog");
             d["usageLog/0/type"] = Variant("exit");
             d["usageLog/0/deviceId"] = Variant("G12");
             d["usageLog/_size"] = Variant(1u);
         },
         [](QuamBench& q, const VariantMap& back) {
             // Checks the newest record on the card itself. Byte 0 is the type (exit is 1), and
             // bytes 9 to 19 hold the device id: 11 bytes, padded with zeros after G12.
             const std::vector<uint8_t>& newest = q.file(2).records.back();
             EXPECT_EQ(1, newest[0]);
             EXPECT_EQ((std::vector<uint8_t>{'G', '1', '2', 0, 0, 0, 0, 0, 0, 0, 0}),
                       std::vector<uint8_t>(newest.begin() + 9, newest.begin() + 20));
             EXPECT_EQ("G12", back["usageLog/0/deviceId"].toString());
             EXPECT_EQ("exit", back["usageLog/0/type"].toString());
         }},
    };
    // Each row starts from a fresh golden read, so no row sees another row's write.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReadGolden q;
        ASSERT_FALSE(q.data.empty()) << q.reader->error().what();
        VariantMap data = q.data;
        r.change(data);
        auto written = q.reader->write(data);
        ASSERT_TRUE(written) << q.reader->error().what();
        // The read-back uses a new reader on the same tag, so none of the writing reader's state
        // is reused.
        Quamv1::CardReader fresh(q.bench.tag, {});
        auto back = fresh.read(10, 0);
        ASSERT_TRUE(back) << fresh.error().what();
        r.check(q, back->data());
    }
}

TEST(Quamv1Write, EmptyEntryLogsItsSkipLine)
{
    // The data holds only a _size of 1 and no keys for entry 0. That entry is empty: the write
    // logs the skip line and sends no WriteRecord.
    ReadGolden q;
    VariantMap data;
    data["usageLog/_size"] = Variant(1u);
    CardLogLines log;
    ASSERT_TRUE(q.reader->write(data)) << q.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Quamv1] Skipping file          : id=02, record=0"}));
    EXPECT_EQ(0u, countOf(q.commands(), WriteRecordCmd));
}

TEST(Quamv1Write, WritingBackWhatWasReadChangesNothing)
{
    // Writing the read data back unchanged leaves the card image identical and appends no record.
    // The returned card holds the same data.
    ReadGolden q;
    const json before = q.dump();
    auto written = q.reader->write(q.data);
    ASSERT_TRUE(written) << q.reader->error().what();
    EXPECT_EQ(before, q.dump());
    EXPECT_EQ(0u, countOf(q.commands(), WriteRecordCmd));
    EXPECT_EQ(q.data, written->data());
}

TEST(Quamv1Write, RecordsTheLogHoldsAreNotAppendedAgainAfterAReadWithoutRecords)
{
    QuamBench q(loadImage("golden.card.json"));
    // The reader read no records here, yet the entry given equals the golden newest record
    // (GATE-07). The write must recognise it as already on the card, so the image stays the same.
    ASSERT_TRUE(q.reader->read(0, 0));
    VariantMap data;
    data["usageLog/0/type"] = Variant("exit");
    data["usageLog/0/timestamp"] = Variant("2024-05-01T08:30:10");
    data["usageLog/0/usageCounter"] = Variant(7u);
    data["usageLog/0/deviceId"] = Variant("GATE-07");
    data["usageLog/0/location"] = Variant("PORT-NORTH");
    data["usageLog/_size"] = Variant(1u);
    const json before = q.dump();
    ASSERT_TRUE(q.reader->write(data)) << q.reader->error().what();
    EXPECT_EQ(before, q.dump());
}

TEST(Quamv1Write, SectionsNotWrittenKeepTheirValuesOnTheActiveCard)
{
    // Only the counter is written. The returned card and the reader's active card keep the read
    // values for every other key.
    ReadGolden q;
    VariantMap data;
    data["usageCounter"] = Variant(8u);
    auto written = q.reader->write(data);
    ASSERT_TRUE(written) << q.reader->error().what();
    VariantMap expected = q.data;
    expected["usageCounter"] = Variant(8u);
    EXPECT_EQ(expected, written->data());
    EXPECT_EQ(expected, q.reader->activeCard()->data());
}

TEST(Quamv1Write, NothingToWriteSendsOnlyTheCommit)
{
    // An empty map still sends one CommitTransaction and nothing else.
    ReadGolden q;
    auto written = q.reader->write(VariantMap());
    ASSERT_TRUE(written) << q.reader->error().what();
    EXPECT_EQ((std::vector<uint8_t>{CommitCmd}), q.commands());
}

TEST(Quamv1Write, WrongInputIsRefusedBeforeTheFirstCardCommand)
{
    // In every row the write fails with code 202 and the given message prefix, no command reaches
    // the card, and the dump stays unchanged.
    struct Row {
        const char* name;
        const char* key;
        Variant value;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"device id of 12 bytes", "usageLog/0/deviceId", Variant("GATE-0000012"), "writeUsageLog: Invalid value for 'usageLog/0/deviceId'"},
        {"location of 15 bytes", "usageLog/0/location", Variant("PORT-NORTH-EAST"), "writeUsageLog: Invalid value for 'usageLog/0/location'"},
        {"record type in capitals", "usageLog/0/type", Variant("EXIT"), "writeUsageLog: Invalid value for 'usageLog/0/type'"},
        {"time stamp that does not parse", "usageLog/0/timestamp", Variant("2024-13-01T00:00:00"),
         "writeUsageLog: Invalid value for 'usageLog/0/timestamp'"},
        {"record counter not a number", "usageLog/0/usageCounter", Variant("seven"),
         "writeUsageLog: Invalid value for 'usageLog/0/usageCounter'"},
        {"status of no value", "info/status", Variant("ACTIVE"), "writeCardInfo: Invalid value for 'info/status'"},
        {"customs id beyond 16 bits", "info/customsId", Variant(70000), "writeCardInfo: Invalid value for 'info/customsId'"},
        {"version beyond a byte", "info/version", Variant(256), "writeCardInfo: Invalid value for 'info/version'"},
        {"counter not a number", "usageCounter", Variant("-1"), "writeUsageCounter: Invalid value for 'usageCounter'"},
        // The card would refuse these only after the information file.
        {"counter past the file's limit", "usageCounter", Variant(2147483647u),
         "writeUsageCounter: Invalid value for 'usageCounter': 2147483647 (file 1 holds 0 to 16777215)"},
        {"counter one past the file's limit", "usageCounter", Variant(16777216u),
         "writeUsageCounter: Invalid value for 'usageCounter': 16777216 (file 1 holds 0 to 16777215)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReadGolden q;
        const json before = q.dump();
        VariantMap data = q.data;
        // Every other section changes too, so nothing may go before the check.
        data["info/customsId"] = Variant(1);
        data["usageCounter"] = Variant(20u);
        data["usageLog/0/deviceId"] = Variant("GATE-11");
        // The row's key is set last, so its bad value replaces any valid value set above.
        data[r.key] = r.value;
        EXPECT_FALSE(q.reader->write(data));
        EXPECT_EQ(202, q.reader->error().code());
        EXPECT_EQ(0u, q.reader->error().what().rfind(r.error, 0)) << q.reader->error().what();
        EXPECT_TRUE(q.commands().empty());
        EXPECT_EQ(before, q.dump());
    }
}

// A null "usageCounter" is no counter given: the file keeps its value,
// the rest of the write goes through.
TEST(Quamv1Write, NullCounterLeavesTheCounter)
{
    ReadGolden q;
    VariantMap data = q.data;
    data["info/customsId"] = Variant(1);
    // Assigning Variant() makes the counter null rather than absent.
    data["usageCounter"] = Variant();
    ASSERT_TRUE(q.reader->write(data)) << q.reader->error().what();
    EXPECT_EQ(0u, countOf(q.commands(), CreditCmd) + countOf(q.commands(), DebitCmd));
    auto back = q.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(1, back->data()["info/customsId"].toInt());
    // The counter keeps the value it had when read.
    EXPECT_EQ(q.data["usageCounter"].toUInt(), back->data()["usageCounter"].toUInt());
}

TEST(Quamv1Write, InfoWithoutAllItsKeysIsRefused)
{
    // The info section is written whole or not at all. Status alone is refused, naming
    // info/version as the missing key, and no command goes out.
    ReadGolden q;
    VariantMap data;
    data["info/status"] = Variant("blacklisted");
    EXPECT_FALSE(q.reader->write(data));
    EXPECT_EQ("writeCardInfo: Key not found: info/version", q.reader->error().what());
    EXPECT_TRUE(q.commands().empty());
}

TEST(Quamv1Write, WithoutAnActiveCardTheCardIsReadFirst)
{
    // No read comes before the write. The reader reads the card itself, as the counter 7 in the
    // result shows. The given version 4 lands in byte 0 of file 0.
    QuamBench q(loadImage("golden.card.json"));
    VariantMap data;
    data["info/version"] = Variant(4);
    data["info/status"] = Variant("active");
    data["info/customsId"] = Variant(12345);
    auto written = q.reader->write(data);
    ASSERT_TRUE(written) << q.reader->error().what();
    EXPECT_EQ(4, q.file(0).data[0]);
    EXPECT_EQ(7u, written->data()["usageCounter"].toUInt()) << "read before the write";
}

} // namespace
