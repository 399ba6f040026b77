// The Ruv ticket reader on the simulated Ultralight EV1 with the Harlo SAM
// model in its 16-byte profile: create, read and write, the seal checked
// with a key of the openssl command line, what reached the card, and writes
// and creates torn at each card frame.

#include "RuvBench.h"

#include "sim/SimUltralightImage.h"
#include "support/CardLogLines.h"
#include "support/TearLoop.h"

#include "Vastrel/Base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace RuvTest;
using json = nlohmann::json;

// The Ultralight EV1 WRITE and PWD_AUTH command codes, used to pick frames out of the bench's
// command trace.
constexpr uint8_t Write = 0xA2;
constexpr uint8_t PwdAuth = 0x1B;

// Gives the page address byte (c[1]) of every WRITE frame, in the order sent. After a create on a
// blank ticket this is 4 through 32, then 38, 39, 40, 37.
std::vector<int> writtenPages(const Bench& bench)
{
    std::vector<int> pages;
    for (const Bytes& c : bench.commands(Write))
        pages.push_back(c[1]);
    return pages;
}

// Builds the half-open range [first, end), so range(4, 33) is pages 4 through 32, the 29 record
// pages. It is empty when end <= first.
std::vector<int> range(int first, int end)
{
    std::vector<int> r;
    for (int p = first; p < end; ++p)
        r.push_back(p);
    return r;
}

// Pages 4-35 filled with a pattern, so that zeroing shows.
void scribble(SimUltralightEV1& card)
{
    // Each page gets its own byte value 0xA0 + p: page 4 is A4A4A4A4 and page 35 is C3C3C3C3. A
    // page left unwritten therefore stays visible in an image compare.
    for (int p = 4; p <= 35; ++p)
        card.setPage(p, Bytes(4, static_cast<uint8_t>(0xA0 + p)));
}

// The card's pages 4-32, the record and the two bytes after it.
Bytes recordPages(const SimUltralightEV1& card)
{
    // 29 pages of 4 bytes make 116 bytes: the 114-byte record plus two trailing bytes of page 32.
    // This is why tests compare against Bytes(116, 0x00) or slice the first 114.
    return card.pages(4, 29);
}

// Pages 4-40 of a card, to put a ticket back as it was.
struct SavedPages {
    // 37 pages of 4 bytes make 148 bytes, covering the record pages and the configuration pages 37
    // through 40.
    Bytes pages;

    explicit SavedPages(const SimUltralightEV1& card) : pages(card.pages(4, 37)) {}

    // Page 4 + p is put back from offset p * 4. For example, p = 33 restores page 37 from bytes
    // 132 to 135.
    void restore(SimUltralightEV1& card) const
    {
        for (int p = 0; p < 37; ++p)
            card.setPage(4 + p, slice(pages, static_cast<size_t>(p) * 4, 4));
    }
};

class RuvLUCReader : public KeyFixture
{
protected:
    // Seals with the fixture's key, the same key the tests put in the key directory for the
    // reader's seal check.
    Bytes sealedRecord() const { return RuvTest::sealedRecord(*key); }
};

TEST_F(RuvLUCReader, CreateOnABlankTicket)
{
    Bench bench;
    scribble(*bench.card);
    uint32_t password = 0;
    uint16_t pack = 0;
    // Gives the password and PACK expected for key set 1, the set the log calls prod, so the image
    // and the log can be checked against them.
    bench.derived(1, password, pack);

    // The capture spans only the create, so lines hold just its log.
    CardLogLines capture;
    auto card = bench.reader->create(false);
    const auto lines = capture.stop();
    ASSERT_TRUE(card) << bench.reader->error().what();

    // Pages 4 to 32 become zero, and pages 33 to 35 keep their scribble because create leaves them
    // alone. Page 37 ends as 00000004 (AUTH0 = 4) and page 38 as 00050000.
    Bytes pages(29 * 4, 0x00);
    for (int p = 33; p <= 35; ++p)
        pages.insert(pages.end(), 4, static_cast<uint8_t>(0xA0 + p));
    const json image = {
        {"card", "ultralightEV1"},
        {"pages", {{"4", String::toHex(pages)}, {"37", "00000004 00050000"}}},
        {"pwd", String::format("%08X", password)},
        {"pack", String::format("%04X", pack)},
    };
    EXPECT_EQ(SimUltralightImage::compare(*bench.card, image), "");

    // The record pages are written first, then 38, 39 and 40, with page 37 last. Protection from
    // AUTH0 therefore starts only once the password (39) and PACK (40) are on the card.
    std::vector<int> expected = range(4, 33);
    for (int p : {38, 39, 40, 37})
        expected.push_back(p);
    EXPECT_EQ(writtenPages(bench), expected) << "AUTH0's page last";
    const auto commands = bench.commands();
    ASSERT_FALSE(commands.empty());
    // There is exactly one PWD_AUTH. Create writes the still unprotected pages without one, and
    // only the read that follows the configuration authenticates.
    EXPECT_EQ(bench.commands(PwdAuth).size(), 1u) << "the read after the configuration";

    // The ticket returned is the zero record.
    EXPECT_EQ(card->name(), "RuvLUC");
    EXPECT_EQ(card->data()["raw"].toString(), Base64::encodeV(Bytes(114, 0x00)));
    // A zero record decodes to 14 spaces for tcn and to 56 hex zeros for seal s (28 bytes at 2
    // digits each).
    EXPECT_EQ(card->data()["ticket/tcn"].toString(), std::string(14, ' '));
    EXPECT_EQ(card->data()["ticket/seal_dsa_s"].toString(), std::string(56, '0'));

    EXPECT_TRUE(linesInOrder(lines, {"Creating Card", "Writing initial data to card (all 00s).",
                                     "Writing configuration to card",
                                     "Generating password for " + String::toHex(ticketUid()) + " (vkset=prod)",
                                     "Reading Card", "WARN: Card was just created. Skipping signature verification.",
                                     "Operation completed in"}));
    // The password must not appear in the log in either hex case.
    EXPECT_TRUE(noLineWith(lines, String::format("%08X", password)));
    EXPECT_TRUE(noLineWith(lines, String::format("%08x", password)));
}

// A ticket that already has its password: checked, the record zeroed, the
// configuration left as it is.
TEST_F(RuvLUCReader, CreateOnAProtectedTicket)
{
    Bench bench;
    uint32_t password = 0;
    uint16_t pack = 0;
    bench.derived(1, password, pack);
    // The ticket already holds the derived password with AUTH0 = 4. Every user page is then
    // protected, so a write needs PWD_AUTH first.
    bench.card->setPassword(password, pack);
    // Page 38 holds 00070000, unlike the 00050000 a create on a blank ticket writes. The loop at
    // the end shows create keeps it.
    bench.card->setPage(38, {0x00, 0x07, 0x00, 0x00});
    bench.card->setAuth0(4);
    scribble(*bench.card);
    bench.newReader();
    // This snapshot is taken before the create, to check afterwards that configuration pages 37 to
    // 40 are unchanged.
    const json before = SimUltralightImage::dump(*bench.card);

    auto card = bench.reader->create(false);
    ASSERT_TRUE(card) << bench.reader->error().what();
    EXPECT_EQ(writtenPages(bench), range(4, 33));
    const auto commands = bench.commands();
    ASSERT_FALSE(commands.empty());
    // Finds the first WRITE frame, then checks that some PWD_AUTH comes before it.
    size_t firstWrite = 0;
    while (commands[firstWrite][0] != Write)
        ++firstWrite;
    bool authBefore = false;
    for (size_t i = 0; i < firstWrite; ++i)
        authBefore = authBefore || commands[i][0] == PwdAuth;
    EXPECT_TRUE(authBefore) << "the password before the first write";
    // All 116 bytes are zero: the scribbled pages 4 to 32 are cleared, including the two bytes
    // after the record.
    EXPECT_EQ(recordPages(*bench.card), Bytes(116, 0x00));
    for (int p = 37; p <= 40; ++p)
        EXPECT_EQ(bench.card->page(p), SimUltralightImage::make(before)->page(p)) << p;
}

TEST_F(RuvLUCReader, CreateRefusals)
{
    // zeroWritten says whether the 29 zero record pages reached the card before the failure. In
    // the first test's log, the zero write comes before password generation.
    struct Row {
        const char* what;
        std::function<void(Bench&)> setup;
        bool withSam;
        std::string error;
        bool zeroWritten;
    };
    const Row rows[] = {
        {"no SAM", [](Bench&) {}, false, "create: No active SAM", false},
        {"wrong password on the ticket",
         [](Bench& b) {
             b.card->setPassword(0x01020304, 0x0506);
             b.card->setAuth0(4);
         },
         true, "verifyPassword: Password mismatch", false},
        // The Tira profile answers 8 bytes for the 8-byte input.
        {"short SAM answer", [](Bench& b) { b.model->setCipherProfile(Model::CipherProfile::Tira); }, true,
         "generatePassword: Invalid password size", true},
        {"SAM refuses the key set", [](Bench& b) { b.model->script({0xE4, false, 0x6A88, {}}); }, true,
         "generatePassword: (6a88)", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bench bench(row.withSam);
        row.setup(bench);
        bench.newReader();
        EXPECT_FALSE(bench.reader->create(false));
        // rfind(prefix, 0) == 0 is a prefix test, so the error may carry more text after the
        // listed message.
        EXPECT_EQ(std::string(bench.reader->error().what()).rfind(row.error, 0), 0u) << bench.reader->error().what();
        if (row.zeroWritten)
            EXPECT_EQ(writtenPages(bench), range(4, 33)) << "no configuration page";
        else
            EXPECT_TRUE(writtenPages(bench).empty());
        // Byte 3 of page 37 is AUTH0. It is 4 only for the wrong-password row, whose setup set it.
        // It is 0xFF for every other row, so none of the failed creates wrote the configuration.
        EXPECT_EQ(bench.card->page(37), (Bytes{0, 0, 0, static_cast<uint8_t>(row.withSam && !row.zeroWritten ? 4 : 0xFF)}));
    }
}

// A ticket of another password refuses the read and goes idle; the write
// selects it again, and it refuses that write's password too: nothing is
// written, and the reason is the password, not a silent card.
TEST_F(RuvLUCReader, WriteOverAnotherPasswordIsRefusedByThePassword)
{
    Bench bench;
    bench.card->setPassword(0x01020304, 0x0506);
    bench.card->setAuth0(4);
    bench.newReader();
    // The write must fail at verifyPassword itself, not at some later step.
    EXPECT_FALSE(bench.reader->write(sealedMap(sealedRecord())));
    EXPECT_EQ(std::string(bench.reader->error().what()).rfind("verifyPassword: Password mismatch", 0), 0u)
        << bench.reader->error().what();
    EXPECT_TRUE(writtenPages(bench).empty());
}

TEST_F(RuvLUCReader, SealedRecordWrittenAndReadBack)
{
    Bench bench;
    ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    const Bytes record = sealedRecord();
    const VariantMap data = sealedMap(record);

    // The trace is cleared so only this write's frames are counted.
    bench.driver->clearTrace();
    auto written = bench.reader->write(data);
    ASSERT_TRUE(written) << bench.reader->error().what();
    // The returned card carries the map it was given, not a map decoded from the card.
    EXPECT_EQ(written->data(), data) << "the map as given";
    Bytes expected = record;
    // The record is padded to 116 because pages 4 to 32 run two bytes past it, and those bytes
    // stay zero.
    expected.resize(116, 0x00);
    EXPECT_EQ(String::toHex(recordPages(*bench.card)), String::toHex(expected));
    EXPECT_EQ(writtenPages(bench), range(4, 33)) << "every record page differs from zero";

    // The same map again: every page equals the cache.
    bench.driver->clearTrace();
    ASSERT_TRUE(bench.reader->write(data)) << bench.reader->error().what();
    EXPECT_TRUE(bench.commands(Write).empty());

    // A new reader, as for the next tap.
    bench.newReader();
    CardLogLines capture;
    auto read = bench.reader->read(0, 0);
    const auto lines = capture.stop();
    ASSERT_TRUE(read) << bench.reader->error().what();
    EXPECT_TRUE(linesInOrder(lines, {"Reading Card", "Password verified", "Signature verified"}));
    // Every written key is checked after a fresh read. Booleans are compared as booleans, and
    // ticket/open_text comes back with two trailing spaces.
    for (const std::string& k : data.keys()) {
        SCOPED_TRACE(k);
        if (data[k].type() == Variant::Type::Bool)
            EXPECT_EQ(read->data()[k].toBool(), data[k].toBool());
        else if (k == "ticket/open_text")
            EXPECT_EQ(read->data()[k].toString(), data[k].toString() + "  ");
        else
            EXPECT_EQ(read->data()[k].toString(), data[k].toString());
    }
    EXPECT_EQ(read->data()["raw"].toString(), Base64::encodeV(record));
}

TEST_F(RuvLUCReader, RawOnlyWrite)
{
    Bench bench;
    ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    const Bytes record = sealedRecord();
    VariantMap data;
    data["raw"] = Base64::encodeV(record);
    auto written = bench.reader->write(data);
    ASSERT_TRUE(written) << bench.reader->error().what();
    // A raw-only write hands back only the raw key.
    EXPECT_EQ(written->data().keys(), std::vector<std::string>{"raw"});
    EXPECT_EQ(slice(recordPages(*bench.card), 0, 114), record);
    // Page 32 holds record bytes 112 and 113, followed by two zero bytes.
    EXPECT_EQ(bench.card->page(32), (Bytes{record[112], record[113], 0, 0}));
}

// Nothing is written unless the seal holds.
TEST_F(RuvLUCReader, WritesRefusedBeforeAnyPage)
{
    // When keyFile is false, the row runs with an empty list of key directories, so no public key
    // can be found.
    struct Row {
        const char* what;
        std::function<VariantMap(const Bytes& record)> data;
        bool keyFile;
        std::string error;
    };
    const Row rows[] = {
        {"seal of another body",
         [](const Bytes& record) {
             VariantMap d = sealedMap(record);
             // Changing the body after sealing leaves the seal over a different body.
             d["ticket/number_of_adults"] = 3u;
             return d;
         },
         true, "verifySignature: Signature verification failed: invalid signature"},
        {"no key file", [](const Bytes& record) { return sealedMap(record); }, false,
         "verifySignature: Signature verification failed: public key ssb-ec224-pub.b64 is missing"},
        {"raw not sealed",
         [](const Bytes& record) {
             Bytes other = record;
             // Flips the low bit of byte 113, the last byte of seal s (bytes 86 to 113).
             other[113] ^= 0x01;
             VariantMap d;
             d["raw"] = Base64::encodeV(other);
             return d;
         },
         true, "verifySignature: Signature verification failed: invalid signature"},
        {"value too wide",
         [](const Bytes& record) {
             VariantMap d = sealedMap(record);
             // A value of 200 is too wide for the field, so encodeData fails before any seal
             // check.
             d["ticket/number_of_adults"] = 200u;
             return d;
         },
         true, "encodeData: Invalid value for 'ticket/number_of_adults': 200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bench bench;
        ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
        const Bytes record = sealedRecord();
        // none lives until the end of this iteration, so only this row loses its key directories.
        std::unique_ptr<ScopedKeyDirectories> none;
        if (!row.keyFile)
            none = std::make_unique<ScopedKeyDirectories>(std::vector<std::string>{});
        bench.driver->clearTrace();
        EXPECT_FALSE(bench.reader->write(row.data(record)));
        // This is an exact match on the error, unlike the prefix tests elsewhere.
        EXPECT_EQ(bench.reader->error().what(), row.error);
        EXPECT_TRUE(bench.commands(Write).empty());
        EXPECT_EQ(recordPages(*bench.card), Bytes(116, 0x00));
    }
}

TEST_F(RuvLUCReader, ReadRefusesAnUnsealedTicket)
{
    Bench bench;
    ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    Bytes record = sealedRecord();
    ASSERT_TRUE(bench.reader->write(sealedMap(record))) << bench.reader->error().what();
    // Page 10 holds record bytes 24 to 27 ((10 - 4) * 4 = 24). Overwriting them breaks the seal.
    bench.card->setPage(10, {0x12, 0x34, 0x56, 0x78});
    bench.newReader();
    EXPECT_FALSE(bench.reader->read(0, 0));
    EXPECT_EQ(bench.reader->error().what(),
              std::string("verifySignature: Signature verification failed: invalid signature"));

    ScopedKeyDirectories none({});
    // This puts the original bytes back, so the second failed read comes from the missing key
    // alone.
    bench.card->setPage(10, slice(record, 24, 4));
    bench.newReader();
    EXPECT_FALSE(bench.reader->read(0, 0)) << "no key file";
}

// A write over a sealed ticket torn at each card frame, its read included,
// with the torn frame lost or landed: the ticket reads as before or as
// written, or (one record, one seal) not at all, and the same write again
// gives the ticket as written.
TEST_F(RuvLUCReader, AWriteTornAtEveryFrameIsCompletedByTheNextWrite)
{
    Bench bench;
    ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    const Bytes old = sealedRecord();
    ASSERT_TRUE(bench.reader->write(sealedMap(old))) << bench.reader->error().what();
    // Snapshot of the ticket holding the old sealed record. putBack restores it before each tear.
    const SavedPages written(*bench.card);
    auto putBack = [&] {
        written.restore(*bench.card);
        bench.newReader();
    };

    VariantMap body = sampleBody();
    body["ticket/seat_number"] = "17C";
    body["ticket/coach_number"] = 12u;
    // The next record is a body with a different seat and coach, sealed anew. Its map carries seal
    // r from bytes 58 to 85 and seal s from bytes 86 to 113.
    const Bytes next = RuvTest::sealedRecord(*key, body);
    VariantMap nextMap = body;
    nextMap["ticket/seal_dsa_r"] = String::toHex(slice(next, 58, 28));
    nextMap["ticket/seal_dsa_s"] = String::toHex(slice(next, 86, 28));

    putBack();
    // A dry run counts the card frames of one full write, read included, to give the number of
    // tear points.
    const int frames = tearsweep::cardFramesOf(*bench.driver, [&] {
        ASSERT_TRUE(bench.reader->write(nextMap)) << bench.reader->error().what();
    });
    // For each tear, a fault is injected at that frame and the write must fail. The faults are
    // then cleared and the card is put back in the field.
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        putBack();
        bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(bench.reader->write(nextMap));
        bench.driver->clearFaults();
        bench.driver->putCard(bench.card);

        bench.newReader();
        // A read after the tear may return the old or the next record. It may also fail, but only
        // at the seal check; a mixed record that reads must not occur.
        if (auto read = bench.reader->read(0, 0))
            EXPECT_THAT(read->data()["raw"].toString(),
                        ::testing::AnyOf(Base64::encodeV(old), Base64::encodeV(next)));
        else
            EXPECT_EQ(bench.reader->error().what().rfind("verifySignature: ", 0), 0u)
                << bench.reader->error().what();

        // A second write over any torn state must succeed and read back the next record.
        bench.newReader();
        ASSERT_TRUE(bench.reader->write(nextMap)) << bench.reader->error().what();
        bench.newReader();
        auto read = bench.reader->read(0, 0);
        ASSERT_TRUE(read) << bench.reader->error().what();
        EXPECT_EQ(read->data()["raw"].toString(), Base64::encodeV(next));
    });
}

// A create torn at each card frame, its read back included, with the torn
// frame lost or landed (AUTH0 last): the next create makes the ticket, its
// record zero and its pages protected, and the ticket takes a write.
TEST_F(RuvLUCReader, ACreateTornAtEveryFrameIsCompletedByTheNextCreate)
{
    Bench bench;
    // Snapshot of the unconfigured ticket, restored before each tear.
    const SavedPages blank(*bench.card);
    auto putBack = [&] {
        blank.restore(*bench.card);
        bench.newReader();
    };
    const int frames = tearsweep::cardFramesOf(*bench.driver, [&] {
        ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    });
    // Pages 4 to 40 after one clean create. Every create that follows a tear must reproduce them
    // byte for byte.
    const Bytes created = bench.card->pages(4, 37);
    const Bytes record = sealedRecord();
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        putBack();
        bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(bench.reader->create(false));
        bench.driver->clearFaults();
        bench.driver->putCard(bench.card);

        bench.newReader();
        // The create must succeed whether or not the torn create already left the password and
        // AUTH0 on the card.
        ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
        EXPECT_EQ(String::toHex(bench.card->pages(4, 37)), String::toHex(created));
        bench.newReader();
        ASSERT_TRUE(bench.reader->write(sealedMap(record))) << bench.reader->error().what();
        bench.newReader();
        auto read = bench.reader->read(0, 0);
        ASSERT_TRUE(read) << bench.reader->error().what();
        EXPECT_EQ(read->data()["raw"].toString(), Base64::encodeV(record));
    });
}

// Reads need no password: without a SAM the ticket is read all the same.
TEST_F(RuvLUCReader, ReadWithoutSam)
{
    Bench bench;
    ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
    const Bytes record = sealedRecord();
    ASSERT_TRUE(bench.reader->write(sealedMap(record))) << bench.reader->error().what();
    // The new reader has no SAM, so it has no way to derive a password.
    bench.newReader({});
    auto read = bench.reader->read(0, 0);
    ASSERT_TRUE(read) << bench.reader->error().what();
    // The read sends no PWD_AUTH at all.
    EXPECT_TRUE(bench.commands(PwdAuth).empty());
    EXPECT_EQ(read->data()["raw"].toString(), Base64::encodeV(record));

    uint32_t password = 1;
    uint16_t pack = 2;
    // Without a SAM, generatePassword fails and leaves both outputs as they were (1 and 2).
    EXPECT_FALSE(bench.reader->generatePassword(ticketUid(), password, pack));
    EXPECT_EQ(bench.reader->error().what(), std::string("generatePassword: No active SAM"));
    EXPECT_EQ(password, 1u);
    EXPECT_EQ(pack, 2);
}

// The key set that derives the password: 1 ("prod") when the SAM lists it.
TEST_F(RuvLUCReader, KeySetVersions)
{
    // listed is the key set versions the SAM model reports, and used is the set expected to derive
    // the password. From the rows, 1 is used whenever it is listed, and 0 otherwise, even when 2
    // is listed.
    struct Row {
        Bytes listed;
        uint8_t used;
        const char* name;
    };
    const Row rows[] = {
        {{0x00, 0x01}, 1, "prod"},
        {{0x01}, 1, "prod"},
        {{0x00}, 0, "test"},
        {{0x02, 0x00}, 0, "test"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + std::string(" ") + String::toHex(row.listed));
        Bench bench(true, row.listed);
        EXPECT_EQ(bench.reader->productionKeySet(), row.used == 1);
        CardLogLines capture;
        ASSERT_TRUE(bench.reader->create(false)) << bench.reader->error().what();
        const auto lines = capture.stop();
        uint32_t password = 0;
        uint16_t pack = 0;
        bench.derived(row.used, password, pack);
        // The "%08X" text turned back into bytes puts the password big-endian on page 39. Page 40
        // holds the PACK followed by two zero bytes.
        EXPECT_EQ(bench.card->page(39), String::fromHex(String::format("%08X", password)));
        EXPECT_EQ(bench.card->page(40), String::fromHex(String::format("%04X0000", pack)));
        EXPECT_TRUE(linesInOrder(lines, {std::string("(vkset=") + row.name + ")"}));
    }
}

} // namespace
