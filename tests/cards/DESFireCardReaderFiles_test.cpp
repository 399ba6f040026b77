// The file, value, record, application and key operations of the DESFire
// card reader base against the DESFire card model behind the simulated
// reader: the cache and state table, the skip rules, reads and writes of part
// of a data file, and how each communication setting travels with and
// without a SAM. Every read is checked against the card model's bytes.

#include "cards/DESFireCardReader.h"

#include "support/CardLogLines.h"
#include "support/DESFireReaderBench.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

using namespace DESFireReaderTest;

namespace {

// Runs the DESFire reader's file, value, record, application and key operations against the
// simulated card and checks three things for each: what comes back, which frames reach the card
// model, and what the reader keeps afterwards. The reader keeps a selected AID, an authenticated
// pair, and caches of file settings, data and values. Each test builds its own Bench or Ready, so
// no cache survives from one case to the next. Frames are cleared after setup so that only the
// operation under test is counted. None is the expected selected() or pair() when the reader holds
// neither.
constexpr uint32_t None = 0xFFFFFFFF;
using Files = std::set<uint32_t>;

// A bench with the MIFARE SAM, App selected and card key 1 authenticated.
struct Ready {
    // Declared first because reader and card are initialised from it. Members are built in
    // declaration order, so moving bench below them would read a bench not yet constructed.
    Bench bench;
    std::shared_ptr<TestReader> reader = bench.reader();
    SimDESFire& card = *bench.card;

    // Mifare by default. SamKind::None gives a bench with no SAM, where only card key 0 is
    // authenticated, with 0 in place of 18.
    explicit Ready(SamKind kind = SamKind::Mifare) : bench(kind)
    {
        EXPECT_TRUE(reader->selectApplication(App));
        EXPECT_TRUE(kind == SamKind::None ? reader->authenticate(0, 0, false, 0x00, false, 0)
                                          : reader->authenticate(1, 18, false, 0x00, false, 0))
            << reader->error().what();
        // The select and authenticate frames are dropped here, so tests that check frames() or
        // commands() see only their own operation.
        bench.card->clearFrames();
    }
};

} // namespace

// Each row seeds the same state on a fresh bench, runs one operation, then compares the result,
// the selection, the pair and the three cache sets with the row. This shows which operations keep,
// extend or empty each piece of state.
TEST(DESFireCardReaderFiles, CacheAndStateTable)
{
    // Before every row: App selected, pair 0x0112, settings of files 1 and 4,
    // data of file 1, value of file 3 (card-level rows: the card level
    // selected with PICC key 0 and the same cache entries).
    struct Row {
        // Used as the trace label; it shows in the failure output when a row breaks.
        const char* name;
        // True runs the row at card level: AID 0 selected and PICC key 0 authenticated with 14, so
        // the starting pair is C rather than P.
        bool cardLevel;
        // Takes the bench too, so a row can alter the card model or inject a driver fault before
        // calling the reader.
        std::function<bool(TestReader&, Bench&)> op;
        bool result;
        // Expected after the operation, with None meaning the reader holds no selection or no
        // pair.
        uint32_t selected, pair;
        // The file ids expected in the settings, data and value caches after the operation.
        Files settings, data, values;
    };
    // The table's pairs put the key number in the high byte and the authenticate's second argument
    // in the low byte. Key 1 with 18 gives 0x0112, key 2 with 19 gives 0x0213, and key 0 with 14
    // gives 0x000E.
    const uint32_t P = 0x0112, C = 0x000E;
    // The cache contents seedCaches installs before every row: settings of files 1 and 4, data of
    // file 1, value of file 3.
    const Files S{1, 4}, D{1}, V{3};
    // out, fs and value are captured by reference in the [&] rows, so they must live in the test's
    // scope and outlive the table.
    Bytes out;
    NFC::DESFire::FileSettings fs;
    uint32_t value = 0;
    const std::vector<Row> rows = {
        {"setError of a format", false, [](TestReader& r, Bench&) { r.setError("readCardInfo", "x"); return true; },
         true, None, None, S, D, V},
        {"selectApplication of the same AID", false, [](TestReader& r, Bench&) { return r.selectApplication(App); },
         true, App, P, S, D, V},
        {"selectApplication of another AID", false,
         [](TestReader& r, Bench&) { return r.selectApplication(OtherApp); }, true, OtherApp, None, {}, {}, {}},
        {"selectApplication failing", false, [](TestReader& r, Bench&) { return r.selectApplication(0x0BADAD); },
         false, None, None, S, D, V},
        {"clearCache", false, [](TestReader& r, Bench&) { r.clearCache(); return true; }, true, None, None, {}, {},
         {}},
        {"format", true, [](TestReader& r, Bench&) { return r.format(); }, true, 0, C, {}, {}, {}},
        {"createApplication", true, [](TestReader& r, Bench&) { return r.createApplication(0x0A0B0C, 2, false); },
         true, 0, C, {}, {}, {}},
        {"deleteApplication", true, [](TestReader& r, Bench&) { return r.deleteApplication(OtherApp); }, true, 0, C,
         S, D, V},
        {"commitTransaction with nothing to commit (0x0C)", false,
         [](TestReader& r, Bench&) { return r.commitTransaction(); }, true, None, None, S, D, V},
        {"commitTransaction of a debit (0x00)", false,
         [](TestReader& r, Bench& b) {
             // A pending value with the dirty flag gives the commit something to commit. The card
             // then answers 0x00 rather than the 0x0C of the row before, and selection and pair
             // are still forgotten while the caches stay.
             b.card->file(App, 3).pendingValue = 990;
             b.card->file(App, 3).dirty = true;
             return r.commitTransaction();
         },
         true, None, None, S, D, V},
        {"commitTransaction failing", false,
         [](TestReader& r, Bench& b) {
             // The commit command 0xC7 gets no answer. The failed commit forgets selection and
             // pair and empties all three caches.
             b.driver->injectFault(noAnswer(0xC7));
             return r.commitTransaction();
         },
         false, None, None, {}, {}, {}},
        {"readRecord beyond the records (0xBE)", false,
         [&](TestReader& r, Bench&) { return r.readRecord(4, 3, 16, out, false) && out.empty(); }, true, App, None, S,
         D, V},
        {"readRecord", false, [&](TestReader& r, Bench&) { return r.readRecord(4, 0, 16, out, false); }, true, App,
         P, S, D, V},
        {"authenticate", false,
         [](TestReader& r, Bench&) { return r.authenticate(2, 19, false, 0x11, false, 0); }, true, App, 0x0213, S, D,
         V},
        {"authenticate with a fixed key", false, [](TestReader& r, Bench&) { return r.authenticate(0, ZeroKey); },
         true, App, P, S, D, V},
        {"getFileSettings", false, [&](TestReader& r, Bench&) { return r.getFileSettings(2, fs); }, true, App, P,
         {1, 2, 4}, D, V},
        {"writeRecord", false,
         [](TestReader& r, Bench&) { return r.writeRecord(4, 16, seq(0xA0, 16), false, false); }, true, App, P, {1},
         D, V},
        {"clearRecords", false, [](TestReader& r, Bench&) { return r.clearRecords(4); }, true, App, P, {1}, D, V},
        {"readDataFile", false, [&](TestReader& r, Bench&) { return r.readDataFile(2, 32, out, 0, false); }, true,
         App, P, S, {1, 2}, V},
        {"writeDataFile", false,
         [](TestReader& r, Bench&) { return r.writeDataFile(2, 8, seq(0xB0, 8), 0, false, false, {}); }, true, App, P,
         S, {1, 2}, V},
        {"writeDataFile failing", false,
         [](TestReader& r, Bench&) { return r.writeDataFile(2, 8, seq(0xB0, 8), 30, false, false, {}); }, false,
         None, None, S, D, V},
        {"createDataFile", false,
         [](TestReader& r, Bench&) { return r.createDataFile(10, 16, NFC::DESFire::Plain, 0x1110); }, true, App, P, S,
         {1, 10}, V},
        {"createBackupDataFile", false,
         [](TestReader& r, Bench&) { return r.createBackupDataFile(11, 16, NFC::DESFire::Plain, 0x1110); }, true, App,
         P, S, {1, 11}, V},
        {"readValueFile", false, [&](TestReader& r, Bench&) { return r.readValueFile(7, value, true); }, true, App, P,
         S, D, {3, 7}},
        {"debitValueFile", false,
         [](TestReader& r, Bench&) { return r.debitValueFile(7, 5, true, false, false, {}); }, true, App, P, S, D,
         {3, 7}},
        {"creditValueFile", false,
         [](TestReader& r, Bench&) { return r.creditValueFile(7, 5, true, false, false, {}); }, true, App, P, S, D,
         {3, 7}},
        {"writeValueFile", false, [](TestReader& r, Bench&) { return r.writeValueFile(7, 400); }, true, App, P, S, D,
         {3, 7}},
        {"createValueFile", false,
         [](TestReader& r, Bench&) {
             // The arguments run file id, initial value, lower limit, upper limit, as the log line
             // of CreatedFilesAreAnsweredFromTheCache shows. Creating a value file adds it to the
             // value cache; creating a record file adds nothing.
             return r.createValueFile(12, 5, 0, 100, NFC::DESFire::Plain, 0x1110, false, false);
         },
         true, App, P, S, D, {3, 12}},
        {"createLinearRecordFile", false,
         [](TestReader& r, Bench&) { return r.createLinearRecordFile(13, 8, 3, NFC::DESFire::Plain, 0x1110); }, true,
         App, P, S, D, V},
        {"createCyclicRecordFile", false,
         [](TestReader& r, Bench&) { return r.createCyclicRecordFile(14, 8, 3, NFC::DESFire::Plain, 0x1110); }, true,
         App, P, S, D, V},
        {"getKeySettings", false,
         [](TestReader& r, Bench&) {
             // Reading key settings changes none of the reader's state.
             NFC::DESFire::KeySettings1 s1;
             NFC::DESFire::KeySettings2 s2;
             return r.getKeySettings(s1, s2);
         },
         true, App, P, S, D, V},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bench per row, so a row that empties caches or drops the pair cannot affect the
        // next one.
        Bench bench;
        auto reader = bench.reader();
        ASSERT_TRUE(reader->selectApplication(row.cardLevel ? 0 : App));
        ASSERT_TRUE(row.cardLevel ? reader->authenticate(0, 14, false, 0x00, false, 0)
                                  : reader->authenticate(1, 18, false, 0x00, false, 0));
        // Seeded after select and authenticate, because those steps could themselves touch the
        // caches.
        reader->seedCaches(S, D, V);
        // The error text is printed only to explain a mismatch. Rows expecting false still check
        // the state that follows.
        EXPECT_EQ(row.result, row.op(*reader, bench)) << reader->error().what();
        EXPECT_EQ(row.selected, reader->selected());
        EXPECT_EQ(row.pair, reader->pair());
        EXPECT_EQ(row.settings, reader->settingsFiles());
        EXPECT_EQ(row.data, reader->dataFiles());
        EXPECT_EQ(row.values, reader->valueFiles());
    }
}

// A 64-byte whole-file read takes two frames: 0xBD, then the 0xAF continuation. A second identical
// read is answered from the cache with no frame at all.
TEST(DESFireCardReaderFiles, WholeFileReadsAreCachedAndShortAnswersLeaveNoEntry)
{
    Ready r;
    Bytes out;
    // Created before the reads so it records both the Reading and the Cached lines.
    CardLogLines log;
    ASSERT_TRUE(r.reader->readDataFile(1, 64, out, 0, false)) << r.reader->error().what();
    EXPECT_EQ(r.card.file(App, 1).data, out);
    EXPECT_EQ((std::vector<uint8_t>{0xBD, 0xAF}), r.bench.commands()) << "59 bytes, then 5";
    r.card.clearFrames();
    out.clear();
    ASSERT_TRUE(r.reader->readDataFile(1, 64, out, 0, false));
    EXPECT_EQ(r.card.file(App, 1).data, out);
    EXPECT_TRUE(r.card.frames().empty());
    EXPECT_TRUE(linesInOrder(log.stop(), {"[DESFireTest] Reading  'Data' file   : id=01, size=  64",
                                          "[DESFireTest] Cached   'Data' file   : id=01, size=  64"}));

    // An answer cut short on its way.
    Ready s;
    // The hook cuts the answer to any ReadData command (0xBD) to 20 bytes before the reader sees
    // it, which is shorter than the 32 asked for.
    s.bench.wrapper->hook = [](const Bytes& command, Bytes& answer) {
        if (command[0] == 0xBD)
            answer.resize(20);
    };
    // A sentinel byte. The failed read must leave the caller's buffer exactly as it was, not
    // cleared or partly filled.
    Bytes before{0xEE};
    EXPECT_FALSE(s.reader->readDataFile(2, 32, before, 0, false));
    EXPECT_EQ("readDataFile: Invalid response size", s.reader->error().what());
    EXPECT_EQ(Bytes{0xEE}, before);
    // A short answer makes no cache entry, so the next read of file 2 goes to the card again.
    EXPECT_FALSE(s.reader->dataEntry(2));
}

// Writes compare the bytes with the cached entry. Equal bytes send nothing. Any difference sends
// the whole range given, not just the bytes that changed.
TEST(DESFireCardReaderFiles, WritesSkipUnchangedBytesAndSendTheWholeVector)
{
    Ready r;
    Bytes out;
    ASSERT_TRUE(r.reader->readDataFile(1, 64, out, 0, false));
    r.card.clearFrames();
    CardLogLines log;
    // The same ten bytes the cache holds at offset 20, so the write is skipped and logged as
    // Skipping.
    EXPECT_TRUE(r.reader->writeDataFile(1, 10, slice(out, 20, 10), 20, false, false, {}));
    EXPECT_TRUE(r.card.frames().empty());

    Bytes changed = slice(out, 20, 10);
    // Only the last byte differs, yet the single frame carries all ten bytes.
    changed[9] ^= 0xFF;
    EXPECT_TRUE(r.reader->writeDataFile(1, 10, changed, 20, false, false, {})) << r.reader->error().what();
    ASSERT_EQ(1u, r.card.frames().size());
    // WriteData 0x3D, file 1, offset 20 as three little-endian bytes (20,0,0), length 10 as three
    // little-endian bytes (10,0,0), then the data.
    EXPECT_EQ(cat({0x3D, 0x01, 20, 0, 0, 10, 0, 0}, changed), r.card.frames()[0].command);
    EXPECT_TRUE(linesInOrder(log.stop(), {"Skipping 'Data'  file  : id=01, size=  10, offset=20",
                                          "Writing  'Data'  file  : id=01, size=  10, offset=20"}));
    EXPECT_EQ(changed, slice(r.card.file(App, 1).data, 20, 10));

    // A short write at offset 0 of the cached file keeps the entry whole.
    const Bytes head = seq(0xF0, 8);
    // Eight bytes written at offset 0 of the cached 64-byte file. The entry keeps its 64 bytes
    // with the head replaced, and still equals the card.
    ASSERT_TRUE(r.reader->writeDataFile(1, 8, head, 0, false, false, {}));
    ASSERT_TRUE(r.reader->dataEntry(1));
    EXPECT_EQ(64u, r.reader->dataEntry(1)->size());
    EXPECT_EQ(r.card.file(App, 1).data, *r.reader->dataEntry(1));

    // Without an entry, a write at 0 makes one; the same write again is skipped.
    r.card.clearFrames();
    // File 2 has no entry. The first write goes to the card and leaves an 8-byte entry, and the
    // second identical write matches it and is skipped, so only one frame is seen.
    ASSERT_TRUE(r.reader->writeDataFile(2, 8, head, 0, false, false, {}));
    ASSERT_TRUE(r.reader->writeDataFile(2, 8, head, 0, false, false, {}));
    EXPECT_EQ(1u, r.card.frames().size());
    EXPECT_EQ(head, *r.reader->dataEntry(2));
}

// A size of 7 or 9 against 8 data bytes is refused before any frame, with the card's file and the
// cache untouched.
TEST(DESFireCardReaderFiles, WriteWhoseSizeDiffersFromItsDataIsRefused)
{
    Ready r;
    for (unsigned long size : {7ul, 9ul}) {
        SCOPED_TRACE(size);
        r.card.clearFrames();
        EXPECT_FALSE(r.reader->writeDataFile(1, size, seq(1, 8), 0, false, false, {}));
        EXPECT_EQ("writeDataFile: Data length differs from the size to write", r.reader->error().what());
        EXPECT_TRUE(r.card.frames().empty());
        EXPECT_EQ(seq(0x01, 64), r.card.file(App, 1).data);
        EXPECT_FALSE(r.reader->dataEntry(1));
        // Each round ends by selecting App and authenticating again, so the second size runs on
        // the state Ready left.
        ASSERT_TRUE(r.reader->selectApplication(App));
        ASSERT_TRUE(r.reader->authenticate(1, 18, false, 0x00, false, 0));
    }
}

// Rows trace how a partial range meets a cache entry that always starts at offset 0. For example,
// entry 6 and a read of 6..22 joins it into 22 bytes. Entry 6 and a read at 22 would leave a gap,
// so the entry stays 6. Entry 22 and a read of 20..24 grows it to 24.
TEST(DESFireCardReaderFiles, PartialRangesYieldTheCardsBytesAndNeverPoseAsTheFileStart)
{
    // Each row: an entry made first (none, or by a read or write from 0),
    // then a read or write of a range; the bytes read are the card's, the
    // card is asked only when the entry does not cover the range, and a whole
    // read afterwards gives the card's file.
    struct Row {
        const char* name;
        unsigned long entry;   // bytes read from offset 0 first (0: no entry)
        bool write;            // the range is written (changed bytes), else read
        // The range is offset to offset plus size within file 1's 64 bytes.
        unsigned long offset, size;
        // Whether any frame reached the card for the range itself.
        bool reachesCard;
        size_t entryAfter;     // 0: no entry
    };
    const std::vector<Row> rows = {
        {"read at 0 without entry", 0, false, 0, 6, true, 6},
        {"read elsewhere without entry", 0, false, 6, 16, true, 0},
        {"read joining the entry", 6, false, 6, 16, true, 22},
        {"read beyond the entry", 6, false, 22, 16, true, 6},
        {"read inside the entry", 22, false, 6, 16, false, 22},
        {"read reaching past the entry", 22, false, 20, 4, true, 24},
        {"read inside the whole file", 64, false, 40, 24, false, 64},
        {"read of the last byte", 64, false, 63, 1, false, 64},
        {"write at 0 without entry", 0, true, 0, 8, true, 8},
        {"write elsewhere without entry", 0, true, 6, 16, true, 0},
        {"write joining the entry", 6, true, 6, 16, true, 22},
        {"write beyond the entry", 6, true, 22, 16, true, 6},
        {"write inside the whole file", 64, true, 22, 16, true, 64},
        {"write to the end of the entry", 22, true, 10, 30, true, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ready r;
        // A reference into the card model, so it shows the bytes after the write as well as
        // before.
        const Bytes& file = r.card.file(App, 1).data;
        Bytes out;
        if (row.entry) {
            ASSERT_TRUE(r.reader->readDataFile(1, row.entry, out, 0, false));
        }
        r.card.clearFrames();
        if (row.write) {
            // These bytes differ from the card's, so even a write inside the whole cached file
            // reaches the card.
            const Bytes data = seq(0xC3, row.size);
            ASSERT_TRUE(r.reader->writeDataFile(1, row.size, data, row.offset, false, false, {}))
                << r.reader->error().what();
            EXPECT_EQ(data, slice(file, row.offset, row.size));
        } else {
            ASSERT_TRUE(r.reader->readDataFile(1, row.size, out, row.offset, false)) << r.reader->error().what();
            EXPECT_EQ(slice(file, row.offset, row.size), out);
        }
        // A read inside the entry must not reach the card. Every write of changed bytes must.
        EXPECT_EQ(row.reachesCard, !r.card.frames().empty());
        const std::optional<Bytes> entry = r.reader->dataEntry(1);
        // An entry must always equal the card's file from offset 0 up to its length. A range read
        // elsewhere never becomes an entry that claims to start at 0.
        EXPECT_EQ(row.entryAfter, entry ? entry->size() : 0u);
        if (entry) {
            EXPECT_EQ(slice(file, 0, entry->size()), *entry);
        }
        out.clear();
        // A whole read at the end must give the card's file. This catches any stale or misplaced
        // cache bytes the row left behind.
        ASSERT_TRUE(r.reader->readDataFile(1, 64, out, 0, false));
        EXPECT_EQ(file, out);
    }
}

// writeValueFile turns a target value into a debit or credit of the difference from the cached
// 500. For example, 420 gives a debit of 80 (0xDC), 530 a credit of 30 (0x0C), and 500 sends
// nothing.
TEST(DESFireCardReaderFiles, ValueWritesChooseDebitCreditOrNothing)
{
    struct Row {
        const char* name;
        uint32_t value;
        std::vector<uint8_t> commands;
        const char* line;
        int32_t onCard; // pending value
    };
    const std::vector<Row> rows = {
        {"lower", 420, {0xDC}, "Debit    'Value' file  : id=07, value=80", 420},
        {"higher", 530, {0x0C}, "Credit   'Value' file  : id=07, value=30", 530},
        {"equal", 500, {}, "Skipping 'Value' file  : id=07, value=0", 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ready r;
        uint32_t v = 0;
        // The read puts 500 in the value cache, and the write computes its difference from that.
        ASSERT_TRUE(r.reader->readValueFile(7, v, true)) << r.reader->error().what();
        EXPECT_EQ(500u, v);
        r.card.clearFrames();
        CardLogLines log;
        ASSERT_TRUE(r.reader->writeValueFile(7, row.value)) << r.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {row.line}));
        EXPECT_EQ(row.commands, r.bench.commands());
        if (!row.commands.empty()) {
            // The command byte and file id, then 8 bytes for the enciphered amount with no MAC
            // appended. File 7 is the enciphered value file.
            EXPECT_EQ(2u + 8, r.card.frames()[0].command.size()) << "the amount enciphered, no MAC";
        }
        // Without a commit the card holds the change only as its pending value.
        EXPECT_EQ(row.onCard, r.card.file(App, 7).pendingValue);
        // The cache already holds the target value.
        EXPECT_EQ(row.value, r.reader->valueEntry(7));
    }
}

// A debit of a value the cache does not hold first sends GetValue (0x6C), then the debit. Here 500
// minus 25 gives 475. The credit that follows works from the cache, giving 480, and needs only
// 0x0C.
TEST(DESFireCardReaderFiles, DebitOfAnUnreadValueReadsItFirst)
{
    Ready r;
    CardLogLines log;
    ASSERT_TRUE(r.reader->debitValueFile(7, 25, true, false, false, {})) << r.reader->error().what();
    EXPECT_EQ((std::vector<uint8_t>{0x6C, 0xDC}), r.bench.commands());
    EXPECT_EQ(475u, r.reader->valueEntry(7));
    EXPECT_TRUE(linesInOrder(log.stop(), {"Reading  'Value' file  : id=07", "Debit    'Value' file  : id=07, value=25"}));
    r.card.clearFrames();
    ASSERT_TRUE(r.reader->creditValueFile(7, 5, true, false, false, {}));
    EXPECT_EQ((std::vector<uint8_t>{0x0C}), r.bench.commands());
    EXPECT_EQ(480u, r.reader->valueEntry(7));
    // The card's committed value becomes 480 only after the commit.
    ASSERT_TRUE(r.reader->commitTransaction());
    EXPECT_EQ(480, r.card.file(App, 7).value);

    // A refused debit leaves the entry as it was.
    Ready s;
    uint32_t v = 0;
    ASSERT_TRUE(s.reader->readValueFile(3, v, false));
    // File 3 holds 1000, and a debit of 5000 goes past its limits, so the card refuses it and the
    // cached 1000 is kept.
    EXPECT_FALSE(s.reader->debitValueFile(3, 5000, false, false, false, {}));
    EXPECT_EQ("debitValueFile: Attempt to read/write data beyond the file's/record's limits", s.reader->error().what());
    EXPECT_EQ(1000u, s.reader->valueEntry(3));
}

TEST(DESFireCardReaderFiles, RecordsAndTheirSettingsEntry)
{
    Ready r;
    Bytes out;
    // File 4 holds two records. Index 0 is the newest, so it gives seq(0x90), and index 1 gives
    // seq(0x80).
    ASSERT_TRUE(r.reader->readRecord(4, 0, 16, out, false));
    EXPECT_EQ(seq(0x90, 16), out) << "record 0 is the newest";
    ASSERT_TRUE(r.reader->readRecord(4, 1, 16, out, false));
    EXPECT_EQ(seq(0x80, 16), out);

    CardLogLines log;
    // Seeded non-empty to show that a missing record empties out while the call still returns
    // true.
    out = {1};
    ASSERT_TRUE(r.reader->readRecord(4, 2, 16, out, false));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(linesInOrder(log.stop(), {"Reading  'Record' file : id=04, size=  16, record= 2",
                                          "Record not found. Aborting."}));
    r.card.clearFrames();
    // After the card's 0xBE answer the reader no longer holds the pair. Authenticating again sends
    // the full exchange, as the table's 0xBE row also shows.
    ASSERT_TRUE(r.reader->authenticate(1, 18, false, 0x00, false, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xAF}), r.bench.commands()) << "the pair was forgotten";

    // Asking 12 bytes of a 16-byte record is refused as a wrong response size.
    EXPECT_FALSE(r.reader->readRecord(4, 0, 12, out, false));
    EXPECT_EQ("readRecord: Wrong response size", r.reader->error().what());

    // The record count changes: the next settings read goes to the card.
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clearRecords" : "writeRecord");
        Ready s;
        NFC::DESFire::FileSettings fs;
        ASSERT_TRUE(s.reader->getFileSettings(4, fs));
        EXPECT_EQ(2u, fs.currentRecords);
        s.card.clearFrames();
        ASSERT_TRUE(s.reader->getFileSettings(4, fs));
        EXPECT_TRUE(s.card.frames().empty());
        ASSERT_TRUE(clear ? s.reader->clearRecords(4) : s.reader->writeRecord(4, 16, seq(0xA0, 16), false, false));
        s.card.clearFrames();
        ASSERT_TRUE(s.reader->getFileSettings(4, fs));
        EXPECT_EQ((std::vector<uint8_t>{0xF5}), s.bench.commands());
        // The record change reaches the card's records only on commit: three after writeRecord,
        // none after clearRecords.
        ASSERT_TRUE(s.reader->commitTransaction());
        EXPECT_EQ(clear ? 0u : 3u, s.card.file(App, 4).records.size());
    }
}

// A commit forgets the selection, even with nothing to commit. A failed commit also empties every
// cache.
TEST(DESFireCardReaderFiles, CommitForgetsTheStateAndAFailedOneTheCaches)
{
    Ready r;
    Bytes out;
    ASSERT_TRUE(r.reader->readDataFile(1, 64, out, 0, false));
    CardLogLines log;
    EXPECT_TRUE(r.reader->commitTransaction()) << "0x0C: nothing to commit";
    EXPECT_TRUE(linesInOrder(log.stop(), {"Commit transaction."}));
    r.card.clearFrames();
    // After the commit the selection goes to the card (0x5A). That selection empties the caches,
    // unlike selecting an AID the reader still holds.
    ASSERT_TRUE(r.reader->selectApplication(App));
    EXPECT_EQ((std::vector<uint8_t>{0x5A}), r.bench.commands());
    EXPECT_FALSE(r.reader->dataEntry(1)) << "the selection that reached the card emptied the caches";

    Ready s;
    ASSERT_TRUE(s.reader->readDataFile(1, 64, out, 0, false));
    // The card's bytes change behind the reader. The final read must show the change, which proves
    // the failed commit dropped the data cache.
    s.card.file(App, 1).data[0] ^= 0xFF;
    s.bench.driver->injectFault(noAnswer(0xC7));
    EXPECT_FALSE(s.reader->commitTransaction());
    EXPECT_EQ("commitTransaction: Timeout waiting for transponder response", s.reader->error().what());
    EXPECT_TRUE(s.reader->dataFiles().empty());
    EXPECT_TRUE(s.reader->settingsFiles().empty());
    EXPECT_TRUE(s.reader->valueFiles().empty());
    ASSERT_TRUE(s.reader->selectApplication(App));
    ASSERT_TRUE(s.reader->authenticate(1, 18, false, 0x00, false, 0));
    ASSERT_TRUE(s.reader->readDataFile(1, 64, out, 0, false));
    EXPECT_EQ(s.card.file(App, 1).data, out);
}

// Creating a file also stores what its fresh content will be. The data file's zero bytes and the
// value file's initial value are then answered without a frame.
TEST(DESFireCardReaderFiles, CreatedFilesAreAnsweredFromTheCache)
{
    Ready r;
    CardLogLines log;
    ASSERT_TRUE(r.reader->createDataFile(20, 32, NFC::DESFire::Plain, 0x1110)) << r.reader->error().what();
    ASSERT_TRUE(r.reader->createBackupDataFile(21, 16, NFC::DESFire::Enciphered, 0x1110));
    ASSERT_TRUE(r.reader->createValueFile(22, 7, 0, 1000, NFC::DESFire::MACed, 0x1110, true, false));
    ASSERT_TRUE(r.reader->createLinearRecordFile(23, 8, 4, NFC::DESFire::Plain, 0x1110));
    ASSERT_TRUE(r.reader->createCyclicRecordFile(24, 8, 4, NFC::DESFire::Plain, 0xEEEE));
    // commSet follows the communication setting: Plain logs 0, MACed 1 and Enciphered 3.
    EXPECT_TRUE(linesInOrder(
        log.stop(),
        {"Creating Data file (fileID=20, size=32, commSet=0, accessRights=0x1110).",
         "Creating Backup Data file (fileID=21, size=16, commSet=3, accessRights=0x1110).",
         "Creating Value file (fileID=22, commSet=1, accessRights=0x1110, limitEnabled=1, freeGetValue=0).",
         "File counter data   (initialValue=0x00000007, lowerLimit=0x00000000, upperLimit=0x000003E8)",
         "Creating Linear Record file (fileID=23, size=8, max=4, commSet=0, accessRights=0x1110).",
         "Creating Cyclic Record file (fileID=24, size=8, max=4, commSet=0, accessRights=0xEEEE)."}));
    // Checked in the card model, so the create commands did reach the card and did not only fill
    // the cache.
    const auto& files = r.card.application(App).files;
    EXPECT_EQ(32u, files.at(20).data.size());
    EXPECT_EQ(3, files.at(21).comm);
    EXPECT_EQ(7, files.at(22).value);
    EXPECT_EQ(3u, files.at(23).type);
    EXPECT_EQ(4u, files.at(24).type);

    r.card.clearFrames();
    Bytes out;
    uint32_t value = 0;
    ASSERT_TRUE(r.reader->readDataFile(20, 32, out, 0, false));
    EXPECT_EQ(Bytes(32, 0), out);
    ASSERT_TRUE(r.reader->readValueFile(22, value, false));
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(r.card.frames().empty());
}

// Every step's effect is checked once at the end by comparing the card model with the expected
// image. Applications absent from expected, such as 0DDBA1 and the used card's A9C004 and 445566,
// must be gone.
TEST(DESFireCardReaderFiles, ApplicationAndKeyOperationsLeaveTheCardOfTheImage)
{
    // A used card is formatted and laid out anew: two applications, one
    // created and deleted again, keys changed through the SAM's cryptograms
    // and on the host, key settings changed, the PICC master key replaced.
    const nlohmann::json used = nlohmann::json::parse(R"({
        "uid": "04A1B2C3D4E580",
        "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]},
        "applications": [
            {"aid": "A9C004", "keys": [{"source": "mifareSam", "entry": 17}],
             "files": [{"no": 0, "kind": "standard", "size": 8, "data": "0102030405060708"}]},
            {"aid": "445566"}
        ]})");
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "uid": "04A1B2C3D4E580",
        "picc": {"keySettings": "0x0F", "keys": [{"source": "mifareSam", "entry": 16, "mode": "0x11"}]},
        "applications": [
            {"aid": "BEEF00", "keySettings": "0x0F",
             "keys": [{"source": "value", "value": "5C636A71787F868D949BA2A9B0B7BEC5"}]},
            {"aid": "C0FFEE", "keySettings": "0x03",
             "keys": [{"source": "mifareSam", "entry": 17, "mode": "0x11"},
                      {"source": "mifareSam", "entry": 18, "mode": "0x11"},
                      {"source": "mifareSam", "entry": 19, "mode": "0x11"}]}
        ]})");
    Bench bench(SamKind::Mifare, used);
    auto reader = bench.reader();

    ASSERT_TRUE(reader->selectApplication(0));
    // PICC key 0 with 14, as the card-level rows of the state table use, is needed before format.
    ASSERT_TRUE(reader->authenticate(0, 14, false, 0x00, false, 0)) << reader->error().what();
    ASSERT_TRUE(reader->format()) << reader->error().what();
    CardLogLines log;
    // Three keys with false gives the logged flags: freeCreateDelete 0 and changeKeyAccessRights
    // 0.
    ASSERT_TRUE(reader->createApplication(0xC0FFEE, 3, false)) << reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"Creating Application ID #c0ffee.", "allowChangeMasterKey  = 1.",
                                          "freeDirectoryList     = 1.", "freeCreateDelete      = 0.",
                                          "changeKeyAccessRights = 0.", "numberOfKeys          = 3."}));
    ASSERT_TRUE(reader->createApplication(0xBEEF00, 1, true));
    // Created and deleted again, so a successful delete leaves no trace in the final image.
    ASSERT_TRUE(reader->createApplication(0x0DDBA1, 1, true));
    ASSERT_TRUE(reader->deleteApplication(0x0DDBA1)) << reader->error().what();

    ASSERT_TRUE(reader->selectApplication(0xC0FFEE));
    ASSERT_TRUE(reader->authenticate(0, 14, false, 0x00, false, 0));
    // Application keys 1 and 2 of C0FFEE are changed to SAM entries 18 and 19, matching the
    // image's second and third keys.
    ASSERT_TRUE(reader->changeKeyPICC(0x02, 1, false, 14, 0, 18, 0)) << reader->error().what();
    ASSERT_TRUE(reader->changeKeyPICC(0x02, 2, false, 14, 0, 19, 0)) << reader->error().what();
    NFC::DESFire::KeySettings1 s1;
    NFC::DESFire::KeySettings2 s2;
    ASSERT_TRUE(reader->getKeySettings(s1, s2));
    // 0x0B read back. Clearing configurationChangeable gives the image's 0x03, because 0x0B with
    // bit 3 cleared is 0x03.
    EXPECT_EQ(0x0B, s1.encode());
    EXPECT_EQ(3, s2.numberOfKeys & 0x0F);
    s1.configurationChangeable = false;
    ASSERT_TRUE(reader->changeKeySettings(s1)) << reader->error().what();
    ASSERT_TRUE(reader->changeKeyPICC(0x03, 0, false, 14, 0, 17, 0)) << reader->error().what();
    // Authenticating key 0 with 17 after the change is what proves the new application master key
    // is in place.
    EXPECT_TRUE(reader->authenticate(0, 17, true, 0x11, false, 0)) << reader->error().what();

    ASSERT_TRUE(reader->selectApplication(0xBEEF00));
    // BEEF00's key is changed on the host from the empty fixed key, with no SAM cryptogram
    // involved.
    ASSERT_TRUE(reader->authenticate(0, Bytes()));
    ASSERT_TRUE(reader->changeKeyPICC(0, seq(0x5C, 16), Bytes())) << reader->error().what();

    ASSERT_TRUE(reader->selectApplication(0));
    ASSERT_TRUE(reader->authenticate(0, 14, false, 0x00, false, 0));
    // Back at card level, the PICC master key is replaced with entry 16, as the image's picc keys
    // expect.
    ASSERT_TRUE(reader->changeKeyPICC(0x03, 0, true, 14, 0, 16, 0)) << reader->error().what();

    EXPECT_EQ("", SimDESFireImage::compare(*bench.card, expected, bench.sams()));

    // A second delete of the same AID fails with the card's not-present error.
    EXPECT_FALSE(reader->deleteApplication(0x0DDBA1));
    EXPECT_EQ("deleteApplication: Requested Application ID not present on PICC", reader->error().what());
}

TEST(DESFireCardReaderFiles, FileList)
{
    Ready r;
    Bytes ids;
    CardLogLines log;
    // The bench's application holds files 1 to 9, so 10 is not found.
    ASSERT_TRUE(r.reader->getFileIds(ids));
    EXPECT_TRUE(linesInOrder(log.stop(), {"Gettting File IDs"}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), ids);
    EXPECT_TRUE(r.reader->findFileId(9));
    EXPECT_FALSE(r.reader->findFileId(10));
}

// Whether data travels plain, MACed or enciphered depends on the SAM and on whether the settings
// cache knows the file. Unknown MACed or enciphered files are taken as plain, so their answers
// have the wrong size. Without a SAM, any file known to need MACing or enciphering is refused
// before sending.
TEST(DESFireCardReaderFiles, CommunicationSettingDecidesHowDataTravels)
{
    // Rows over the SAM, the file's setting as the settings cache knows it
    // (or not) and the operation. Files: 9 plain, 5 MACed, 6 enciphered, 8
    // enciphered with free access, 7 an enciphered value (Bench). Without a
    // SAM card key 0 is authenticated; files 5 to 7 take key 0 here.
    struct Row {
        const char* name;
        SamKind sam;
        uint32_t file;
        bool known;         // getFileSettings first
        bool enciphered;    // the caller's flag
        bool write;
        std::string error;  // empty: success with the card's bytes
    };
    const std::vector<Row> rows = {
        {"no SAM, plain file, enciphered flag", SamKind::None, 9, false, true, false, ""},
        {"no SAM, plain file known, enciphered flag", SamKind::None, 9, true, true, false, ""},
        {"no SAM, MACed file known", SamKind::None, 5, true, false, false, "readDataFile: No active SAM"},
        {"no SAM, MACed file not known", SamKind::None, 5, false, false, false, "readDataFile: Invalid response size"},
        {"no SAM, enciphered file known", SamKind::None, 6, true, true, false, "readDataFile: No active SAM"},
        {"no SAM, enciphered file not known", SamKind::None, 6, false, true, false,
         "readDataFile: Invalid response size"},
        {"no SAM, free access", SamKind::None, 8, true, true, false, ""},
        {"unsupported SAM, MACed file known", SamKind::Unsupported, 5, true, false, false,
         "readDataFile: Unsupported SAM"},
        {"no SAM, write of a plain file, encipher flag", SamKind::None, 9, false, true, true, ""},
        {"no SAM, write of an enciphered file known", SamKind::None, 6, true, true, true,
         "writeDataFile: No active SAM"},
        {"MIFARE SAM, MACed file known", SamKind::Mifare, 5, true, false, false, ""},
        {"MIFARE SAM, MACed file not known", SamKind::Mifare, 5, false, false, false,
         "readDataFile: Invalid response size"},
        {"MIFARE SAM, enciphered file known, flag not set", SamKind::Mifare, 6, true, false, false, ""},
        {"MIFARE SAM, enciphered file not known", SamKind::Mifare, 6, false, true, false, ""},
        {"MIFARE SAM, plain file known, enciphered flag", SamKind::Mifare, 9, true, true, false, ""},
        {"MIFARE SAM, free access known, enciphered flag", SamKind::Mifare, 8, true, true, false, ""},
        {"MIFARE SAM, write of an enciphered file", SamKind::Mifare, 6, true, true, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Access 0x0000 lets card key 0 reach files 5, 6, 7 and 9, so rows without a SAM can
        // authenticate key 0 and still be allowed.
        Bench bench(row.sam, [](SimDESFire& c) {
            for (uint8_t f : {5, 6, 7, 9})
                c.file(App, f).access = 0x0000;
        });
        auto reader = bench.reader();
        ASSERT_TRUE(reader->selectApplication(App));
        if (row.sam == SamKind::Unsupported) {
            // An unsupported SAM cannot authenticate through itself, so the fixed empty key is
            // used instead.
            ASSERT_TRUE(reader->authenticate(0, Bytes()));
        } else {
            ASSERT_TRUE(reader->authenticate(0, 14, false, 0x00, false, 0)) << reader->error().what();
        }
        NFC::DESFire::FileSettings fs;
        if (row.known) {
            ASSERT_TRUE(reader->getFileSettings(row.file, fs));
        }
        const Bytes& file = bench.card->file(App, static_cast<uint8_t>(row.file)).data;
        // A sentinel. Every failing row also checks that out still holds just 0xEE.
        Bytes out{0xEE};
        bool ok;
        if (row.write) {
            // Sixteen bytes at offset 4. A successful write is confirmed against the card model's
            // bytes.
            ok = reader->writeDataFile(row.file, 16, seq(0xD0, 16), 4, row.enciphered, false, {});
            if (ok) {
                EXPECT_EQ(seq(0xD0, 16), slice(file, 4, 16));
            }
        } else {
            ok = reader->readDataFile(row.file, 20, out, 4, row.enciphered);
            if (ok) {
                EXPECT_EQ(slice(file, 4, 20), out);
            }
        }
        if (row.error.empty()) {
            EXPECT_TRUE(ok) << reader->error().what();
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(row.error, reader->error().what());
            EXPECT_EQ(Bytes{0xEE}, out);
        }
    }
}

// With files 3 and 4 set to MACed and their settings read first, the MACs on the value and the
// record are taken off and checked. The caller gets just the data.
TEST(DESFireCardReaderFiles, MACedValuesAndRecordsAreCheckedWhenTheirSettingIsKnown)
{
    Bench bench(SamKind::Mifare, [](SimDESFire& c) {
        c.file(App, 3).comm = 1;
        c.file(App, 4).comm = 1;
    });
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    NFC::DESFire::FileSettings fs;
    ASSERT_TRUE(reader->getFileSettings(3, fs));
    ASSERT_TRUE(reader->getFileSettings(4, fs));
    uint32_t value = 0;
    ASSERT_TRUE(reader->readValueFile(3, value, false)) << reader->error().what();
    EXPECT_EQ(1000u, value);
    Bytes out;
    ASSERT_TRUE(reader->readRecord(4, 0, 16, out, false)) << reader->error().what();
    EXPECT_EQ(seq(0x90, 16), out);

    // Without the setting the MAC would come back behind the record.
    ASSERT_TRUE(reader->selectApplication(OtherApp));
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x00, false, 0));
    EXPECT_FALSE(reader->readRecord(4, 0, 16, out, false));
    EXPECT_EQ("readRecord: Wrong response size", reader->error().what());
}

TEST(DESFireCardReaderFiles, WithoutSamValuesOfPlainFilesPassUnchanged)
{
    // Access 0x0000 on files 3 and 7 lets them be written with no SAM.
    Bench bench(SamKind::None, [](SimDESFire& c) {
        c.file(App, 3).access = 0x0000;
        c.file(App, 7).access = 0x0000;
    });
    auto reader = bench.reader();
    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x11, false, 0));
    ASSERT_TRUE(reader->writeValueFile(3, 900)) << reader->error().what();
    // A plain value passes without a SAM: the write sets 900, the credit adds 10, and the commit
    // gives 910.
    ASSERT_TRUE(reader->creditValueFile(3, 10, true, true, false, {})) << reader->error().what();
    ASSERT_TRUE(reader->commitTransaction());
    EXPECT_EQ(910, bench.card->file(App, 3).value);

    ASSERT_TRUE(reader->selectApplication(App));
    ASSERT_TRUE(reader->authenticate(1, 18, false, 0x11, false, 0));
    NFC::DESFire::FileSettings fs;
    ASSERT_TRUE(reader->getFileSettings(7, fs));
    uint32_t value = 0;
    // With file 7 known as enciphered, writeValueFile must read the value first, and that read is
    // refused for lack of a SAM. So the error names readValueFile and the pending value stays 500.
    EXPECT_FALSE(reader->writeValueFile(7, 400));
    EXPECT_EQ("readValueFile: No active SAM", reader->error().what());
    EXPECT_EQ(500, bench.card->file(App, 7).pendingValue);
    EXPECT_FALSE(reader->readValueFile(7, value, false));
}
