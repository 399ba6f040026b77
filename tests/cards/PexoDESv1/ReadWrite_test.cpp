// PexoDESv1 read and write against hand-built card images and the MIFARE
// SAM model.

#include "cards/PexoDESv1/Card.h"
#include "cards/PexoDESv1/V1Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV1Test;

// The golden card, read.
struct Golden : V1Bench {
    VariantMap data;

    // Reads the golden card and clears the frame log, so each test sees only the frames of what it
    // does next; data stays empty if the read fails.
    explicit Golden(const json& image = loadJson("golden.card.json")) : V1Bench(image)
    {
        auto card = reader->read(0, 0);
        if (card)
            data = card->data();
        bench.card->clearFrames();
    }
};

TEST(PexoDESv1Read, GoldenCardReadsToTheDataFile)
{
    V1Bench b(loadJson("golden.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_TRUE(std::dynamic_pointer_cast<PexoDESv1::Card>(card));
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));
    // A read takes a single authentication, with key 1.
    EXPECT_EQ(std::vector<int>{1}, b.authentications());
    // The newest entry (next 2: slot 1) in one 16-byte read at 6 + 16.
    const std::vector<DataFrame> reads = {
        {0xBD, 1, 0, 55}, {0xBD, 3, 0, 35}, {0xBD, 2, 0, 6}, {0xBD, 2, 22, 16}};
    // Reads in order: 55 bytes of file 1, 35 of file 3, the 6-byte log header at the start of file
    // 2, then one 16-byte entry.
    EXPECT_EQ(reads, b.dataFrames());
}

TEST(PexoDESv1Read, NewestEntryComesFromTheSlotBeforeNext)
{
    struct Row {
        const char* header;
        unsigned short index;
        unsigned long offset;
        const char* terminal;
    } rows[] = {
        {"007300730000", 0, 1830, "T0002"}, // next 0: slot 114
        {"007300730002", 1, 6, "AB"},
        {"007300730002", 2, 1830, "T0002"},
        {"007300730002", 3, 1814, "T0001"},
        {"007300730002", 115, 22, "T0003"}, // an index equal to the capacity wraps to 0
        {"007300730075", 0, 22, "T0003"}, // next 117 is taken as 117 % 115 = 2
    };
    // Each header gives capacity, size and next, four hex digits each, 0073 being 115; index
    // counts back from the newest entry. The slot is (next - 1 - index) modulo the capacity, at
    // offset 6 + 16 * slot: next 2 with index 3 gives slot 113, offset 6 + 1808 = 1814.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.header) + " index " + std::to_string(r.index));
        V1Bench b(withHeader(loadJson("golden.card.json"), r.header));
        auto card = b.reader->read(0, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        VariantMap data = card->data();
        b.bench.card->clearFrames();
        ASSERT_TRUE(b.reader->readLogEntry(data, r.index)) << b.reader->error().what();
        EXPECT_EQ(r.terminal, data["lastLog/terminalID"].toString());
        // Only one frame is sent: readLogEntry reads the single 16-byte slot and not the header
        // again.
        const std::vector<DataFrame> reads = {{0xBD, 2, r.offset, 16}};
        EXPECT_EQ(reads, b.dataFrames());
    }
}

TEST(PexoDESv1Read, HeaderBeyondTheFileOrEmptyRing)
{
    // Capacity 117 claims slots 115 and 116, which file 2 does not have.
    V1Bench wide(withHeader(loadJson("golden.card.json"), "007500750075"));
    // Slots 115 and 116 would start at 6 + 16 * 115 = 1846 and at 1862, past the 115 slots of file
    // 2, so the read fails with code 202 before any entry frame at offset 6 or more.
    EXPECT_FALSE(wide.reader->read(0, 0));
    EXPECT_EQ(202, wide.reader->error().code());
    EXPECT_NE(std::string::npos, std::string(wide.reader->error().what()).find("readLogEntry")) << wide.reader->error().what();
    for (const DataFrame& f : wide.dataFrames())
        EXPECT_FALSE(f.file == 2 && f.offset >= 6) << f;

    // Size 0 means no entry was ever written, so the read skips the entry, leaving the terminal
    // empty and the amount 0.
    V1Bench empty(withHeader(loadJson("golden.card.json"), "007300000000"));
    auto card = empty.reader->read(0, 0);
    ASSERT_TRUE(card) << empty.reader->error().what();
    EXPECT_EQ("", card->data()["lastLog/terminalID"].toString());
    EXPECT_EQ(0, card->data()["lastLog/amount"].toInt());
    EXPECT_EQ(3u, empty.dataFrames().size()) << "no entry read";
}

TEST(PexoDESv1Write, ChangedMapGivesTheSecondGoldenCard)
{
    Golden g;
    ASSERT_FALSE(g.data.empty());
    // The typed setters change the card the reader holds as active, and its data is then written
    // as a map.
    auto card = std::dynamic_pointer_cast<PexoDESv1::Card>(g.reader->activeCard());
    ASSERT_TRUE(card);
    card->setPassengerName("ANNA M. KOWALSKA");
    card->setBalance(550);
    card->setBlocked(true);
    card->setBlockDate(Date(2024, 5, 11));
    PexoDESv1::LogEntry e;
    e.setTerminalID("T0004");
    // DateTime 2024-05-11 07:05:09 is the moment the manager test writes as 20240511070509.
    e.setTimestamp(DateTime(Date(2024, 5, 11), Time(7, 5, 9)));
    e.setAmount(-450);
    card->setLastLogEntry(e);

    auto written = g.reader->write(card->data());
    ASSERT_TRUE(written) << g.reader->error().what();
    EXPECT_EQ("", g.compare(loadJson("golden-written.card.json")));
    // The golden log is full at size 115 with next 2; the new entry takes slot 2, next becomes 3
    // and size stays at the capacity.
    EXPECT_EQ(3, written->data()["logInfo/next"].toInt());
    EXPECT_EQ(115, written->data()["logInfo/size"].toInt());
    EXPECT_EQ(std::vector<int>{2}, g.authentications()) << "key 2 for the passenger record; the rest under it";

    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back) << g.reader->error().what();
    EXPECT_EQ(written->data(), back->data());
}

TEST(PexoDESv1Write, EachRecordUnderItsKey)
{
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        std::vector<int> keys;      // authentications
        std::vector<uint8_t> value; // value-file commands (debit DC, credit 0C)
        int64_t balance;            // on the card afterwards
    } rows[] = {
        {"passenger record", [](VariantMap& m) { m["cardInfo/studentSN"] = Variant("S-99"); }, {2}, {}, 1000},
        {"balance equal", [](VariantMap& m) { m["balance"] = Variant(1000u); }, {}, {}, 1000},
        {"balance lower", [](VariantMap& m) { m["balance"] = Variant(700u); }, {}, {0xDC}, 700},
        {"balance higher", [](VariantMap& m) { m["balance"] = Variant(1300u); }, {2}, {0x0C}, 1300},
        {"block record", [](VariantMap& m) { m["blockInfo/blocked"] = Variant(true); }, {}, {}, 1000},
    };
    // The passenger record needs key 2; a lower balance is a debit with no further authentication,
    // while a higher one is a credit under key 2; the block record needs no new key.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Golden g;
        VariantMap m = g.data;
        r.change(m);
        CardLogLines log;
        ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
        const auto lines = log.stop();
        EXPECT_EQ(r.keys, g.authentications());
        std::vector<uint8_t> value;
        for (uint8_t c : g.bench.commands())
            if (c == 0xDC || c == 0x0C)
                value.push_back(c);
        EXPECT_EQ(r.value, value);
        // With no value command sent, the log must show value file 00 skipped.
        if (r.value.empty()) {
            EXPECT_TRUE(linesInOrder(lines, {"[PexoDESv1] Skipping file         : id=00"}));
        }
        // The purse value in the image after the write; the golden card starts at 1000.
        EXPECT_EQ(r.balance, g.dump()["applications"][0]["files"][0]["value"].get<int64_t>());
        EXPECT_EQ(0xC7, g.bench.commands().back()) << "ends with the commit";
    }
}

TEST(PexoDESv1Write, UnchangedMapSendsOnlyTheCommit)
{
    Golden g;
    const json before = g.dump();
    auto card = g.reader->write(g.data);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ(g.data, card->data());
    // Even with nothing changed, the write ends with a commit and sends nothing else.
    EXPECT_EQ(std::vector<uint8_t>{0xC7}, g.bench.commands());
    EXPECT_EQ(before, g.dump());
}

TEST(PexoDESv1Write, AppendingAtTheEndOfTheRingWraps)
{
    // Capacity 115, size 115, next 114: the entry takes the last slot.
    Golden g(withHeader(loadJson("golden.card.json"), "007300730072"));
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    VariantMap m = g.data;
    m["lastLog/amount"] = Variant(-30);
    m["lastLog/terminalID"] = Variant("T0009");
    m["lastLog/timestamp"] = Variant("20240601120000");
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    // next 114 + 1 = 115 wraps to 0; size stays at 115, the capacity.
    EXPECT_EQ(0, card->data()["logInfo/next"].toInt());
    EXPECT_EQ(115, card->data()["logInfo/size"].toInt());
    // The entry goes to slot 114 at 6 + 16 * 114 = 1830 first, and the 6-byte header at offset 0
    // after it, so the header is written only once the slot it names holds the entry.
    const std::vector<DataFrame> writes = {{0x3D, 2, 1830, 16}, {0x3D, 2, 0, 6}};
    EXPECT_EQ(writes, g.dataFrames());

    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back) << g.reader->error().what();
    EXPECT_EQ("T0009", back->data()["lastLog/terminalID"].toString());
    EXPECT_EQ(-30, back->data()["lastLog/amount"].toInt());
    // The entry in the last slot reads back as the newest: with next 0, index 0 finds slot (0 - 1)
    // modulo 115 = 114.
    EXPECT_EQ("20240601120000", back->data()["lastLog/timestamp"].toString());
}

TEST(PexoDESv1Write, FreshRingGrows)
{
    Golden g(withHeader(loadJson("golden.card.json"), "007300000000"));
    VariantMap m = g.data;
    m["lastLog/amount"] = Variant(10);
    m["lastLog/terminalID"] = Variant("T1");
    m["lastLog/timestamp"] = Variant("20240601120000");
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ(1, card->data()["logInfo/size"].toInt());
    EXPECT_EQ(1, card->data()["logInfo/next"].toInt());
    // With next 0 the first entry lands in slot 0 at offset 6, and size and next both become 1.
    const std::vector<DataFrame> writes = {{0x3D, 2, 6, 16}, {0x3D, 2, 0, 6}};
    EXPECT_EQ(writes, g.dataFrames());
}

TEST(PexoDESv1Write, InputOfTheWrongFormIsRefusedBeforeTheCard)
{
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        const char* text; // part of the recorded error
    } rows[] = {
        {"no balance", [](VariantMap& m) { m.erase("balance"); }, "writeBalance: Key not found: balance"},
        {"balance no number", [](VariantMap& m) { m["balance"] = Variant("12a"); }, "writeBalance"},
        // The purse would refuse it only after the passenger file, written
        // at once, had its new name.
        {"balance past the purse's limit",
         [](VariantMap& m) {
             m["cardInfo/passengerName"] = Variant("BOB");
             m["balance"] = Variant(16777216u);
         },
         "writeBalance: Invalid value for 'balance': 16777216 (the purse holds 0 to 16777215)"},
        {"changed record lacks a key",
         [](VariantMap& m) {
             m["cardInfo/passengerName"] = Variant("BOB");
             m.erase("cardInfo/studentSN");
         },
         "writePassengerInfo: Key not found: cardInfo/studentSN"},
        {"name of 31 characters", [](VariantMap& m) { m["cardInfo/passengerName"] = Variant(std::string(31, 'N')); },
         "writePassengerInfo: Invalid value for 'cardInfo/passengerName'"},
        {"serial number of 21 characters", [](VariantMap& m) { m["cardInfo/studentSN"] = Variant(std::string(21, '1')); },
         "cardInfo/studentSN"},
        {"group above a byte", [](VariantMap& m) { m["cardInfo/userGroup"] = Variant(256); }, "cardInfo/userGroup"},
        {"expiry date of another form", [](VariantMap& m) { m["cardInfo/expiryDate"] = Variant("31.03.2025"); },
         "cardInfo/expiryDate"},
        {"block date that is no date", [](VariantMap& m) { m["blockInfo/date"] = Variant("2025-02-30"); },
         "writeBlockInfo"},
        {"block record lacks its flag", [](VariantMap& m) {
             m["blockInfo/date"] = Variant("2025-01-01");
             m.erase("blockInfo/blocked");
         },
         "Key not found: blockInfo/blocked"},
        {"time stamp that does not parse", [](VariantMap& m) {
             m["lastLog/amount"] = Variant(-1);
             m["lastLog/timestamp"] = Variant("2024-06-01 12:00");
         },
         "writeLogEntry: Invalid value for 'lastLog/timestamp'"},
        {"amount no number", [](VariantMap& m) { m["lastLog/amount"] = Variant("ten"); }, "lastLog/amount"},
        {"log without slots", [](VariantMap& m) {
             // Capacity 0 leaves no slot for the new entry.
             m["logInfo/capacity"] = Variant(0);
             m["lastLog/amount"] = Variant(-1);
         },
         "writeLogEntry"},
        {"log wider than the file", [](VariantMap& m) {
             // Both capacities exceed the 115 slots of file 2: 117 with a new entry is refused in
             // writeLogEntry, and 116 without one in writeLogHeader.
             m["logInfo/capacity"] = Variant(117);
             m["lastLog/amount"] = Variant(-1);
         },
         "writeLogEntry: Invalid value for 'logInfo/capacity'"},
        {"header wider than the file", [](VariantMap& m) { m["logInfo/capacity"] = Variant(116); },
         "writeLogHeader: Invalid value for 'logInfo/capacity'"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Golden g;
        VariantMap m = g.data;
        m["balance"] = Variant(10u); // a debit that must not happen
        r.change(m);
        const json before = g.dump();
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(202, g.reader->error().code());
        // Only part of the message is matched, so each row names the method or key that must
        // appear in the error.
        EXPECT_NE(std::string::npos, std::string(g.reader->error().what()).find(r.text)) << g.reader->error().what();
        EXPECT_TRUE(g.bench.commands().empty());
        EXPECT_EQ(before, g.dump());
        EXPECT_TRUE(g.reader->activeCard()) << "nothing changed: the active card stays";
    }
}

TEST(PexoDESv1Write, FailedWriteDropsTheActiveCard)
{
    Golden g;
    VariantMap m = g.data;
    m["balance"] = Variant(550u);
    m["blockInfo/blocked"] = Variant(true);
    // The block record is lost on its way: the debit is never committed.
    g.bench.driver->injectFault(noAnswer(0x3D));
    EXPECT_FALSE(g.reader->write(m));
    // After the failed write the reader drops its active card, and the image keeps 1000 because
    // nothing was committed.
    EXPECT_FALSE(g.reader->activeCard());
    EXPECT_EQ(1000, g.dump()["applications"][0]["files"][0]["value"].get<int>());

    // The repeated write reads the card first and debits from what it holds.
    g.bench.card->clearFrames();
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    // The second attempt goes through in full, so both the returned map and the image show 550.
    EXPECT_EQ(550u, card->data()["balance"].toUInt());
    EXPECT_EQ(550, g.dump()["applications"][0]["files"][0]["value"].get<int>());
    EXPECT_EQ(0x5A, g.bench.commands().front()) << "selects and reads first";
}

TEST(PexoDESv1Write, SecondWriteAfterACommit)
{
    Golden g;
    VariantMap m = g.data;
    m["balance"] = Variant(900u);
    auto first = g.reader->write(m);
    ASSERT_TRUE(first) << g.reader->error().what();
    VariantMap n = first->data();
    n["balance"] = Variant(850u);
    g.bench.card->clearFrames();
    auto second = g.reader->write(n);
    ASSERT_TRUE(second) << g.reader->error().what();
    EXPECT_EQ(850, g.dump()["applications"][0]["files"][0]["value"].get<int>());
    // The debit in the first write needed no new key, but after its commit the second write must
    // authenticate with key 1 again.
    EXPECT_EQ(std::vector<int>{1}, g.authentications()) << "the commit ended the authentication";
}

} // namespace
