// The Ultralight EV1 reader base against the Ultralight EV1 card model:
// FAST_READ and the page cache, byte access to user memory, page writes
// (pad, cut, skip), the configuration pages, the password check, the lock
// bytes and the counters with their cache.

#include "cards/UltralightEV1CardReader.h"

#include "sim/SimUltralight.h"
#include "support/CardLogLines.h"
#include "support/UltralightBench.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace ultralighttest;
using RFID::UltralightEV1CardReader;

// The name given to the base is the log prefix that the password test expects, as in "[PexoLUCv2]
// Password verified".
class Reader : public UltralightEV1CardReader
{
public:
    explicit Reader(std::shared_ptr<NFC::Tag> tag) : UltralightEV1CardReader("PexoLUCv2", std::move(tag), nullptr) {}
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
};

// What pages first to first + count - 1 hold when each user page p is
// filled with the byte p.
Bytes numbered(int first, int count)
{
    // Each page contributes four copies of its own number. For example, numbered(4, 2) is 04 04 04
    // 04 05 05 05 05.
    Bytes out;
    for (int p = first; p < first + count; ++p)
        out.insert(out.end(), 4, static_cast<uint8_t>(p));
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bench wraps this card, and the reader uses the bench's tag, so the declaration order
// matters. The constructor numbers pages 4 to 35, so numbered(4, n) matches the card's user
// memory.
struct Ev1 {
    std::shared_ptr<SimUltralightEV1> card = std::make_shared<SimUltralightEV1>();
    Bench bench{card};
    Reader reader{bench.tag};

    Ev1()
    {
        for (int p = 4; p < 36; ++p)
            card->setPage(p, Bytes(4, static_cast<uint8_t>(p)));
    }
};

// Builds a fault that lets skip matching frames through and then gives no answer to the next frame
// with this command.
SimFault lost(int command, int skip = 0)
{
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = command;
    fault.skip = skip;
    return fault;
}

// ---------------------------------------------------------------- reading

TEST(UltralightEV1CardReader, FastReadCachesAndTheCacheAnswersAfterwards)
{
    Ev1 e;
    Bytes out = {0xEE};
    CardLogLines log;
    ASSERT_TRUE(e.reader.fastReadPages(4, 4, out));
    // fastReadPages overwrites out, so the 0xEE is gone. The FAST_READ frame gives its last page
    // inclusively: 4 to 7 for four pages.
    EXPECT_EQ(out, numbered(4, 4)); // replaced, not appended
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0x3A, 4, 7}}));

    e.bench.clear();
    Bytes again = {0xEE};
    ASSERT_TRUE(e.reader.cacheReadPages(4, 4, again));
    EXPECT_TRUE(e.bench.commands().empty());
    // cacheReadPages appends instead, which keeps the leading 0xEE. Both log headers give ranges
    // that exclude their end, "4 to 8".
    EXPECT_EQ(again, cat({0xEE}, numbered(4, 4))); // appended
    EXPECT_TRUE(linesInOrder(log.stop(), {"Fast reading pages 4 to 8", "[0004] : 04040404", "[0007] : 07070707",
                                          "Cache reading pages 4 to 8", "[0004] : 04040404 [Cached]",
                                          "[0007] : 07070707 [Cached]"}));
}

TEST(UltralightEV1CardReader, CacheReadSplitsBetweenCacheAndOneFastRead)
{
    struct Row {
        const char* name;
        std::function<void(Ev1&)> prepare;
        int first, count;
        std::vector<Bytes> sent;
    } rows[] = {
        {"pages 4 and 5 cached", [](Ev1& e) { ASSERT_TRUE(e.reader.writePages(4, 2, numbered(4, 2))); }, 4, 4,
         {{0x3A, 6, 7}}},
        {"nothing cached", [](Ev1&) {}, 4, 4, {{0x3A, 4, 7}}},
        // Only the leading cached pages count: from the first gap on, all is read.
        {"page 5 cached only", [](Ev1& e) { ASSERT_TRUE(e.reader.writePages(5, 1, numbered(5, 1))); }, 4, 4,
         {{0x3A, 4, 7}}},
    };
    // Each row starts from a fresh card. Only the frames of the cache read are compared, because
    // the setup traffic is cleared first.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ev1 e;
        r.prepare(e);
        e.bench.clear();
        Bytes out;
        ASSERT_TRUE(e.reader.cacheReadPages(r.first, r.count, out));
        EXPECT_EQ(e.bench.commands(), r.sent);
        EXPECT_EQ(out, numbered(r.first, r.count));
    }
}

TEST(UltralightEV1CardReader, ReadDataPageArithmetic)
{
    struct Row {
        int offset, length;
        Bytes fastRead; // FAST_READ first and last page
    } rows[] = {
        {0, 32, {0x3A, 4, 12}}, // nine pages, one more than needed
        {5, 3, {0x3A, 5, 6}},
        {6, 5, {0x3A, 5, 6}},
        {127, 1, {0x3A, 35, 36}},
    };
    // The extra pages follow from the arithmetic. Offset 0 with length 32 needs pages 4 to 11 but
    // reads to 12. Offset 127 lies in page 4 + 127/4 = 35, and the read runs to 36. Offset 6 with
    // length 5 covers bytes 6 to 10, which are pages 5 and 6.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offset);
        Ev1 e;
        Bytes out = {0xEE};
        ASSERT_TRUE(e.reader.readData(out, r.offset, r.length)) << e.reader.error().what();
        EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{r.fastRead}));
        // This covers pages 4 to 36, so even offset 127 with length 1 is inside it. Page 36 is
        // never set, but its bytes are never compared.
        Bytes memory = numbered(4, 33);
        EXPECT_EQ(out, Bytes(memory.begin() + r.offset, memory.begin() + r.offset + r.length));
    }
}

TEST(UltralightEV1CardReader, FastReadAndReadErrors)
{
    Ev1 e;
    Bytes out;
    // Beyond the last page the card refuses FAST_READ.
    EXPECT_FALSE(e.reader.fastReadPages(40, 2, out));
    EXPECT_EQ(e.reader.error().what(), "fastRead: ERROR: InvalidArgument");
    e.bench.select();
    // Nothing is cached, so the cache read goes straight to FAST_READ and reports its error under
    // that name.
    EXPECT_FALSE(e.reader.cacheReadPages(40, 2, out));
    EXPECT_EQ(e.reader.error().what(), "fastRead: ERROR: InvalidArgument");
    e.bench.select();

    // The READ at page 4 succeeds and the READ at page 8 is lost, so out keeps pages 4 to 7.
    e.bench.driver->injectFault(lost(0x30, 1));
    out.clear();
    EXPECT_FALSE(e.reader.normalReadPages(4, 6, out));
    EXPECT_EQ(e.reader.error().what(), "normalReadPages: [0008] : ERROR Timeout");
    EXPECT_EQ(out, numbered(4, 4));
}

TEST(UltralightEV1CardReader, NormalReadReturnsWholeReads)
{
    Ev1 e;
    Bytes out;
    // Six pages cost two READs of four pages each. All eight returned pages are kept, and all of
    // them are cached, which is why the later cache read sends nothing.
    ASSERT_TRUE(e.reader.normalReadPages(4, 6, out));
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0x30, 4}, {0x30, 8}}));
    EXPECT_EQ(out, numbered(4, 8));
    e.bench.clear();
    Bytes cached;
    ASSERT_TRUE(e.reader.cacheReadPages(4, 8, cached));
    EXPECT_TRUE(e.bench.commands().empty());
}

// ---------------------------------------------------------------- writing

TEST(UltralightEV1CardReader, WritePagesPadsCutsAndSkips)
{
    struct Row {
        const char* name;
        Bytes data;
        std::vector<Bytes> sent;
    } rows[] = {
        {"five bytes are padded", {1, 2, 3, 4, 5}, {{0xA2, 4, 1, 2, 3, 4}, {0xA2, 5, 5, 0, 0, 0}}},
        {"nine bytes are cut", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {{0xA2, 4, 1, 2, 3, 4}, {0xA2, 5, 5, 6, 7, 8}}},
        {"four bytes for two pages never read past", {1, 2, 3, 4}, {{0xA2, 4, 1, 2, 3, 4}, {0xA2, 5, 0, 0, 0, 0}}},
        // Never read or written: sent although the card holds the same bytes.
        {"same bytes as the card", numbered(4, 2), {{0xA2, 4, 4, 4, 4, 4}, {0xA2, 5, 5, 5, 5, 5}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ev1 e;
        // Short data is padded with zeros and long data is cut to count × 4 bytes. A never-cached
        // page is always sent.
        ASSERT_TRUE(e.reader.writePages(4, 2, r.data));
        EXPECT_EQ(e.bench.commands(), r.sent);
        // Written pages are cached: the same content again sends nothing.
        e.bench.clear();
        CardLogLines log;
        ASSERT_TRUE(e.reader.writePages(4, 2, r.data));
        EXPECT_TRUE(e.bench.commands().empty());
        // The expected SKIP lines use the data as it was written: padded with zeros, or cut to
        // eight bytes.
        Bytes padded = r.data;
        padded.resize(8);
        EXPECT_TRUE(linesInOrder(log.stop(), {"[0004] : " + hex(Bytes(padded.begin(), padded.begin() + 4)) + " [SKIP]",
                                              "[0005] : " + hex(Bytes(padded.begin() + 4, padded.end())) + " [SKIP]"}));
    }
}

TEST(UltralightEV1CardReader, WritePagesStopsAtTheFirstFailingPage)
{
    Ev1 e;
    // Page 4 is written, page 5 is lost, and page 6 is never attempted, which gives two commands.
    e.bench.driver->injectFault(lost(0xA2, 1));
    EXPECT_FALSE(e.reader.writePages(4, 3, Bytes(12, 0x77)));
    EXPECT_EQ(e.reader.error().what(), "writePages: [0005] : ERROR Timeout");
    EXPECT_EQ(e.bench.commands().size(), 2u);
    // Page 4 is written and cached.
    e.bench.clear();
    ASSERT_TRUE(e.reader.writePages(4, 1, Bytes(4, 0x77)));
    EXPECT_TRUE(e.bench.commands().empty());
}

TEST(UltralightEV1CardReader, WriteDataChangesOnlyTheBytesItCovers)
{
    Ev1 e;
    // Bytes 6 and 7 are positions 2 and 3 of page 5. The reader fast-reads pages 5 and 6, merges
    // the new bytes in, and writes only page 5, because page 6 is unchanged.
    ASSERT_TRUE(e.reader.writeData({0xAA, 0xBB}, 6));
    // Pages 5 and 6 read, only page 5 changed.
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0x3A, 5, 6}, {0xA2, 5, 5, 5, 0xAA, 0xBB}}));
    EXPECT_EQ(e.card->page(5), (Bytes{5, 5, 0xAA, 0xBB}));

    e.bench.clear();
    // Offset 5 spans the last three bytes of page 5 and the first byte of page 6. Both pages are
    // cached from the previous read, so no FAST_READ comes first.
    ASSERT_TRUE(e.reader.writeData({0xCC, 0xAA, 0xBB, 0xDD}, 5));
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0xA2, 5, 5, 0xCC, 0xAA, 0xBB}, {0xA2, 6, 0xDD, 6, 6, 6}}));

    e.bench.driver->injectFault(lost(0x3A));
    e.bench.clear();
    // Offset 40 falls in page 14, which is not cached. The lost FAST_READ therefore ends the call
    // before any WRITE.
    EXPECT_FALSE(e.reader.writeData({1}, 40));
    EXPECT_EQ(e.bench.commands().size(), 1u); // the read only
}

// ------------------------------------------------------ configuration etc.

TEST(UltralightEV1CardReader, ConfigurationBytePositions)
{
    Ev1 e;
    UltralightEV1CardReader::Configuration c;
    c.mirror = 0x04;
    c.auth0 = 0xFE;
    c.access = 0x05;
    c.vctid = 0x06;
    c.pwd = 0x11223344;
    c.pack = 0xABCD;
    // The expected frames pin the layout. Page 37 holds mirror in byte 0 and auth0 in byte 3, and
    // page 38 holds access and vctid. Page 39 holds the password big-endian, and page 40 holds
    // PACK big-endian. Page 37 is written last.
    ASSERT_TRUE(e.reader.writeConfig(c)) << e.reader.error().what();
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0xA2, 38, 0x05, 0x06, 0x00, 0x00},
                                                      {0xA2, 39, 0x11, 0x22, 0x33, 0x44},
                                                      {0xA2, 40, 0xAB, 0xCD, 0x00, 0x00},
                                                      {0xA2, 37, 0x04, 0x00, 0x00, 0xFE}}));
    // Past the cache both ways: a second write sends everything again.
    e.bench.clear();
    // Configuration writes bypass the cache, so writing identical values again still sends all
    // four pages.
    ASSERT_TRUE(e.reader.writeConfig(c));
    EXPECT_EQ(e.bench.commands().size(), 4u);

    UltralightEV1CardReader::Configuration read;
    e.bench.clear();
    // One READ at page 37 returns four pages, which is enough to fill mirror, auth0, access and
    // vctid.
    ASSERT_TRUE(e.reader.readConfig(read));
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0x30, 37}}));
    EXPECT_EQ(read.mirror, 0x04);
    EXPECT_EQ(read.auth0, 0xFE);
    EXPECT_EQ(read.access, 0x05);
    EXPECT_EQ(read.vctid, 0x06);
    // The password works: the card took PWD and PACK from those positions.
    EXPECT_TRUE(e.reader.verifyPassword(0x11223344, 0xABCD)) << e.reader.error().what();
}

TEST(UltralightEV1CardReader, ConfigurationErrors)
{
    Ev1 e;
    UltralightEV1CardReader::Configuration c;
    c.auth0 = 0xFF;
    // The fault skips two writes, so pages 38 and 39 land and page 40 is lost. Page 37, with
    // auth0, is never written.
    e.bench.driver->injectFault(lost(0xA2, 2));
    EXPECT_FALSE(e.reader.writeConfig(c));
    EXPECT_EQ(e.reader.error().what(), "writeConfig: Error writing page (40): 253");
    EXPECT_EQ(e.bench.commands().size(), 3u);

    UltralightEV1CardReader::Configuration read;
    read.vctid = 0x42;
    e.bench.driver->injectFault(lost(0x30));
    // A failed read must leave the structure untouched; the 0x42 placed in vctid shows this.
    EXPECT_FALSE(e.reader.readConfig(read));
    EXPECT_EQ(e.reader.error().what(), "readConfig: Error reading page (37): 253");
    EXPECT_EQ(read.vctid, 0x42); // unchanged
}

TEST(UltralightEV1CardReader, PasswordCheck)
{
    Ev1 e;
    e.card->setPassword(0x11223344, 0xABCD);
    struct Row {
        uint32_t password;
        uint16_t pack;
        bool ok;
        const char* text;
    } rows[] = {
        {0x11223344, 0xABCD, true, ""},
        // Neither PACK is shown: the expected one lets a clone pass as this ticket.
        {0x11223344, 0x1234, false, "verifyPassword: Password ACK mismatch (exp=****, recv=****4x)"},
        {0x11223345, 0xABCD, false, "verifyPassword: Password mismatch : (1) InvalidArgument"},
    };
    // The same card serves every row. The log must never show the password or either PACK, in any
    // letter case, whether the check passes or fails.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        CardLogLines log;
        EXPECT_EQ(e.reader.verifyPassword(r.password, r.pack), r.ok);
        std::vector<std::string> lines = log.stop();
        if (r.ok) {
            EXPECT_TRUE(linesInOrder(lines, {"[PexoLUCv2] Password verified"}));
        } else {
            EXPECT_EQ(e.reader.error().what(), r.text);
        }
        EXPECT_TRUE(noLineWith(lines, "11223344"));
        for (const char* pack : {"1234", "abcd", "ABCD"})
            EXPECT_TRUE(noLineWith(lines, pack)) << pack;
    }
}

TEST(UltralightEV1CardReader, OtpPage)
{
    Ev1 e;
    CardLogLines log;
    // The OTP page is page 3. Every write and every read logs its value.
    ASSERT_TRUE(e.reader.writeOTP({0x02, 0x00, 0x00, 0x00}));
    Bytes otp;
    ASSERT_TRUE(e.reader.readOTP(otp));
    ASSERT_TRUE(e.reader.readOTP(otp));
    EXPECT_EQ(otp, (Bytes{0x02, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[OTP ] : 02000000", "[OTP ] : 02000000", "[OTP ] : 02000000"}));
    // No cache: every read goes to the card.
    EXPECT_EQ(e.bench.commands(), (std::vector<Bytes>{{0xA2, 3, 2, 0, 0, 0}, {0x30, 3}, {0x30, 3}}));

    // A lost frame is reported with the page number, for reads and for writes alike.
    e.bench.driver->injectFault(lost(0x30));
    EXPECT_FALSE(e.reader.readOTP(otp));
    EXPECT_EQ(e.reader.error().what(), "readOTP: [0003] ERROR  Timeout");
    e.bench.driver->injectFault(lost(0xA2));
    EXPECT_FALSE(e.reader.writeOTP({1, 0, 0, 0}));
    EXPECT_EQ(e.reader.error().what(), "writeOTP: [0003] ERROR  Timeout");
}

TEST(UltralightEV1CardReader, LockByteGroups)
{
    struct Row {
        const char* name;
        std::map<int, uint8_t> bytes;
        std::vector<Bytes> sent;
    } rows[] = {
        {"both groups", {{0, 0x10}, {1, 0x20}, {2, 0x01}, {3, 0x02}, {4, 0x03}},
         {{0xA2, 2, 0, 0, 0x10, 0x20}, {0xA2, 36, 0x01, 0x02, 0x03, 0x00}}},
        {"keys 2-4 only", {{2, 0x01}, {3, 0x02}, {4, 0x03}}, {{0xA2, 36, 0x01, 0x02, 0x03, 0x00}}},
        {"an incomplete group", {{0, 0x10}, {2, 0x01}, {3, 0x02}}, {}},
        {"empty", {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ev1 e;
        // Keys 0 and 1 fill the last two bytes of page 2, and keys 2 to 4 fill the first three
        // bytes of page 36. A group is written only when all its keys are present. The call still
        // succeeds when it writes nothing.
        ASSERT_TRUE(e.reader.writeLockBytes(r.bytes));
        EXPECT_EQ(e.bench.commands(), r.sent);
    }

    Ev1 e;
    ASSERT_TRUE(e.reader.writeLockBytes({{0, 0x10}, {1, 0x20}, {2, 0x01}, {3, 0x02}, {4, 0x03}}));
    // The read merges into the map. Key 7, which no lock byte uses, must survive both reads.
    std::map<int, uint8_t> read = {{7, 0x99}};
    CardLogLines log;
    ASSERT_TRUE(e.reader.readLockBytes01(read));
    ASSERT_TRUE(e.reader.readLockBytes24(read));
    EXPECT_TRUE(linesInOrder(log.stop(), {"Reading lock bytes 0-1", "[0002] : ", "Reading lock bytes 2-4",
                                          "[0036] : 01020300"}));
    EXPECT_EQ(read, (std::map<int, uint8_t>{{0, 0x10}, {1, 0x20}, {2, 0x01}, {3, 0x02}, {4, 0x03}, {7, 0x99}}));

    e.bench.driver->injectFault(lost(0x30));
    EXPECT_FALSE(e.reader.readLockBytes24(read));
    EXPECT_EQ(e.reader.error().what(), "readLockBytes24: Error reading page (36): 253");
    e.bench.driver->injectFault(lost(0x30));
    EXPECT_FALSE(e.reader.readLockBytes01(read));
    EXPECT_EQ(e.reader.error().what(), "readLockBytes01: Error reading page (2): 253");
    // The write to page 2 lands and the write to page 36 is lost, so the error names page 36.
    e.bench.driver->injectFault(lost(0xA2, 1));
    EXPECT_FALSE(e.reader.writeLockBytes({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    EXPECT_EQ(e.reader.error().what(), "writeLockBytes: [0036] ERROR  Timeout");
}

// --------------------------------------------------------------- counters

size_t countOf(const std::vector<Bytes>& commands, uint8_t code)
{
    // Counts the commands whose first byte is the given code. Empty frames are ignored.
    size_t n = 0;
    for (const Bytes& c : commands)
        n += !c.empty() && c[0] == code;
    return n;
}

TEST(UltralightEV1CardReader, CounterCache)
{
    Ev1 e;
    e.card->setCounter(1, 10);
    int value = 0;
    CardLogLines log;
    ASSERT_TRUE(e.reader.readCounter(1, value));
    EXPECT_EQ(value, 10);
    ASSERT_TRUE(e.reader.readCounter(1, value));
    EXPECT_EQ(value, 10);
    // 0x39 reads a counter, and the second read of counter 1 is served from the cache.
    EXPECT_EQ(countOf(e.bench.commands(), 0x39), 1u);

    // An increment of a counter that was read moves the cached value.
    ASSERT_TRUE(e.reader.incrCounter(1, 5));
    ASSERT_TRUE(e.reader.readCounter(1, value));
    EXPECT_EQ(value, 15);
    EXPECT_EQ(e.card->counter(1), 15);
    EXPECT_EQ(countOf(e.bench.commands(), 0x39), 1u);
    EXPECT_TRUE(linesInOrder(log.stop(), {"[CNT1] : 10", "[CNT1] : 10       [CACHED]", "[CNT1] : +5 = 15",
                                          "[CNT1] : 15       [CACHED]"}));
}

TEST(UltralightEV1CardReader, AnIncrementOfAnUnreadCounterLeavesItOutOfTheCache)
{
    Ev1 e;
    e.card->setCounter(2, 100);
    // Counter 2 was never read, so the increment caches nothing. The next read must fetch the
    // card's 103, not report just the increment of 3.
    ASSERT_TRUE(e.reader.incrCounter(2, 3));
    int value = 0;
    ASSERT_TRUE(e.reader.readCounter(2, value));
    EXPECT_EQ(value, 103); // the card's value, not the increment alone
    EXPECT_EQ(countOf(e.bench.commands(), 0x39), 1u);
}

TEST(UltralightEV1CardReader, WriteCounterOnlyCountsUp)
{
    struct Row {
        int target;
        bool ok;
        size_t increments;
        int after;
    } rows[] = {
        {7, true, 0, 7},
        {6, false, 0, 7},
        {12, true, 1, 12},
    };
    // writeCounter reads the counter, which holds 7, and increments by the difference. A target of
    // 7 sends nothing, 12 sends one increment of 5, and 6 fails because a counter cannot go down.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        Ev1 e;
        e.card->setCounter(0, 7);
        EXPECT_EQ(e.reader.writeCounter(0, r.target), r.ok);
        EXPECT_EQ(countOf(e.bench.commands(), 0xA5), r.increments);
        EXPECT_EQ(e.card->counter(0), r.after);
        if (!r.ok) {
            EXPECT_EQ(e.reader.error().what(), "writeCounter: [CNT0] : ERROR: Cannot decrement counter.");
        }
    }
}

TEST(UltralightEV1CardReader, CounterErrors)
{
    Ev1 e;
    int value = 0;
    e.bench.driver->injectFault(lost(0x39));
    EXPECT_FALSE(e.reader.readCounter(1, value));
    EXPECT_EQ(e.reader.error().what(), "readCounter: [CNT1] : ERROR Timeout");
    // writeCounter reads the counter first. The card refuses counter 5, so the error comes from
    // that read and no increment is sent.
    EXPECT_FALSE(e.reader.writeCounter(5, 1)); // no such counter: the card says no
    EXPECT_EQ(e.reader.error().what(), "readCounter: [CNT5] : ERROR InvalidArgument");
    // The refusal was a NAK, so the ticket is selected again before the next command.
    e.bench.select();
    e.card->setCounter(0, 0xFFFFFE);
    // 0xFFFFFE + 2 exceeds the largest value a 24-bit counter can hold, so the card reports the
    // overflow and the reader passes it on.
    EXPECT_FALSE(e.reader.incrCounter(0, 2));
    EXPECT_EQ(e.reader.error().what(), "incrCounter: [CNT0] : ERROR CounterOverflow");
}

} // namespace
