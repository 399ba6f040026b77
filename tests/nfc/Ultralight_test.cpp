// MIFARE Ultralight commands: frames and answer codes against a scripted
// card, and whole commands against the Ultralight, Ultralight C and EV1
// models.
#include "nfc/Ultralight.h"

#include "nfc/ISO14443.h"
#include "nfc/TDES.h"
#include "sim/SimCardCrypto.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using Bytes = std::vector<uint8_t>;
using SimCardCrypto::withCrcA;

// A card that answers from a script and remembers what it got.
class ScriptedCard : public SimCard
{
public:
    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareUltralight; }
    std::vector<uint8_t> uid() const override { return {0x04, 1, 2, 3, 4, 5, 6}; }
    // Every frame is recorded before the script is looked at, so a test can check what the tag
    // sent even with nothing queued; with an empty script the exchange fails and answer is left as
    // it was. Queued bytes are copied out even for an answer scripted as failed.
    bool transceive3(const Bytes& frame, Bytes& answer) override
    {
        frames.push_back(frame);
        if (answers.empty())
            return false;
        answer = answers.front().bytes;
        bool ok = answers.front().ok;
        answers.pop_front();
        return ok;
    }
    // Answers are used in the order they were queued, one per exchange; ok false scripts a failed
    // exchange, which the tests below see reported as a timeout (253).
    void answer(const Bytes& bytes, bool ok = true) { answers.push_back({ok, bytes}); }

    struct Answer {
        bool ok;
        Bytes bytes;
    };
    std::deque<Answer> answers;
    // Each frame is kept as sent, CRC_A bytes included, so tests compare against withCrcA of the
    // command bytes.
    std::vector<Bytes> frames;
};

// A tag over a SimDriver whose field holds one card, already selected.
template <typename Card>
struct Field {
    // Each Field owns its own driver, so cards, faults and sessions never carry over from one
    // Field to another.
    std::shared_ptr<SimDriver> driver = SimDriver::make();
    std::shared_ptr<Card> card;
    std::shared_ptr<NFC::Ultralight> tag;

    // The card goes into the field before the search, so tag is usable as soon as the constructor
    // returns.
    explicit Field(std::shared_ptr<Card> c) : card(std::move(c))
    {
        driver->putCard(card);
        search();
    }
    // Every call builds a new Ultralight on a new ISO14443 over the same driver and drops the old
    // tag; the type check passes for the EV1 and C models too, since they report MifareUltralight.
    void search()
    {
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 0));
        EXPECT_EQ(static_cast<int>(NFC::Tag::MifareUltralight), type);
        tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }
    // A card that NAKed is idle: silent until it is selected again.
    void reselectAfterNak()
    {
        Bytes out;
        // The read is expected to time out because the idle card stays silent; only the search
        // that follows brings it back.
        EXPECT_EQ(253, tag->read(0, out));
        search();
    }
};

// Byte i is first + i, wrapping modulo 256: pageBytes(0x10, 4) gives 10 11 12 13.
Bytes pageBytes(uint8_t first, size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// --- frames and answer codes ---------------------------------------------

TEST(Ultralight, CrcAndKnownFrames)
{
    // No answers are queued here, so both calls fail; only the frames they put on the air are
    // checked.
    Field<ScriptedCard> f(std::make_shared<ScriptedCard>());
    // 0xBF05 is the CRC_A check value of the ASCII digits 1 to 9; in frames the CRC follows the
    // command low byte first, as in 30 00 02 A8 for READ of page 0.
    EXPECT_EQ(0xBF05, f.tag->CRC({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    Bytes out;
    f.tag->read(0, out);
    f.tag->getVersion(out);
    EXPECT_EQ((Bytes{0x30, 0x00, 0x02, 0xA8}), f.card->frames.at(0));
    EXPECT_EQ((Bytes{0x60, 0xF8, 0x32}), f.card->frames.at(1));
    EXPECT_EQ(NFC::Tag::MifareUltralight, f.tag->type());
}

TEST(Ultralight, NakTableAndTexts)
{
    Field<ScriptedCard> f(std::make_shared<ScriptedCard>());
    struct Row {
        uint8_t answer;
        int code;
    } rows[] = {{0x0A, 0}, {0x00, 1}, {0x01, 2}, {0x02, 4}, {0x04, 3}, {0x05, 4},
                {0x06, 5}, {0x07, 4}, {0x09, 5}, {0x03, 255}, {0x0B, 255}, {0xFA, 255}};
    // A one-byte answer is decoded through this table with no exchange: the ACK 0x0A gives 0,
    // several NAK values share a code, and values outside the table give 255.
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.answer));
        EXPECT_EQ(row.code, f.tag->checkACK(row.answer));
    }
    struct Text {
        int code;
        const char* text;
    } texts[] = {{0, "None"},      {1, "InvalidArgument"},        {2, "InvalidCrc"}, {3, "CounterOverflow"},
                 {4, "EEPROMWriteError"}, {5, "OtherError"},      {6, "Unkown"},     {100, "Unkown"},
                 {253, "Timeout"}, {254, "InvalidResponseSize"}, {255, "Unknown"}};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.code);
        EXPECT_EQ(text.text, NFC::Ultralight::errorToStr(text.code));
    }
}

TEST(Ultralight, WriteAnswers)
{
    // One-byte answers go through the NAK table; two bytes must be a CRC_A over no data, and 63 63
    // is that CRC, so it counts as success while any other pair is a CRC error; no answer gives
    // 253, any other length 254.
    struct Row {
        const char* name;
        Bytes answer;
        bool ok;
        int code;
    } rows[] = {
        {"ACK", {0x0A}, true, 0},
        {"NAK 0", {0x00}, true, 1},
        {"NAK 5", {0x05}, true, 4},
        {"not in the table", {0x0B}, true, 255},
        {"CRC of nothing", {0x63, 0x63}, true, 0},
        {"two other bytes", {0x12, 0x34}, true, 2},
        {"empty", {}, true, 254},
        {"three bytes", {0x0A, 0x00, 0x00}, true, 254},
        {"no answer", {}, false, 253},
    };
    // A fresh card and tag per row keeps one row's answer out of the next; the frame count shows
    // each answer follows exactly one WRITE frame, with no retry.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = std::make_shared<ScriptedCard>();
        Field<ScriptedCard> f(card);
        card->answer(row.answer, row.ok);
        EXPECT_EQ(row.code, f.tag->write(4, {0x01, 0x02, 0x03, 0x04}));
        ASSERT_EQ(1u, card->frames.size());
        EXPECT_EQ(withCrcA({0xA2, 0x04, 0x01, 0x02, 0x03, 0x04}), card->frames[0]);
    }
}

TEST(Ultralight, ReadAnswers)
{
    // 16 data bytes and a CRC make the 18-byte answer READ expects; flipping a bit of the last CRC
    // byte gives the bad-CRC row and dropping that byte the 17-byte one.
    const Bytes data = pageBytes(0x10, 16);
    Bytes badCrc = withCrcA(data);
    badCrc.back() ^= 0x01;
    Bytes shortAnswer = withCrcA(data);
    shortAnswer.pop_back();
    struct Row {
        const char* name;
        Bytes answer;
        bool ok;
        int code;
    } rows[] = {
        {"good", withCrcA(data), true, 0},  {"bad CRC", badCrc, true, 2},    {"17 bytes", shortAnswer, true, 254},
        {"no answer", {}, false, 253},     {"lone ACK", {0x0A}, true, 254}, {"NAK", {0x00}, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = std::make_shared<ScriptedCard>();
        Field<ScriptedCard> f(card);
        card->answer(row.answer, row.ok);
        // out starts as 0xEE so the check below proves a failed read leaves it untouched, while a
        // good one replaces it with exactly the 16 data bytes.
        Bytes out = {0xEE};
        EXPECT_EQ(row.code, f.tag->read(4, out));
        EXPECT_EQ(row.code == 0 ? data : Bytes{0xEE}, out);
        EXPECT_EQ(withCrcA({0x30, 0x04}), card->frames.at(0));
    }
}

TEST(Ultralight, FastReadFramesAndRange)
{
    auto card = std::make_shared<ScriptedCard>();
    Field<ScriptedCard> f(card);
    // Two answers are queued: 12 bytes that fit three pages, then 16 that do not, which makes the
    // second fastRead fail with 254.
    card->answer(withCrcA(pageBytes(0, 12)));
    card->answer(withCrcA(pageBytes(0, 16)));
    Bytes out;
    EXPECT_EQ(0, f.tag->fastRead(4, 3, out));
    EXPECT_EQ(pageBytes(0, 12), out);
    // FAST_READ names its first and last page, both inclusive: three pages from 4 go out as 3A 04
    // 06.
    EXPECT_EQ(withCrcA({0x3A, 0x04, 0x06}), card->frames.at(0));
    EXPECT_EQ(254, f.tag->fastRead(4, 3, out));
    // No frame can name these ranges.
    EXPECT_EQ(1, f.tag->fastRead(4, 0, out));
    // Page 250 plus 10 pages would end past 255, which one byte cannot name, and a count of 0
    // names no page; both are refused with 1 before any frame, as the frame count of two shows.
    EXPECT_EQ(1, f.tag->fastRead(250, 10, out));
    EXPECT_EQ(2u, card->frames.size());
}

TEST(Ultralight, CounterFrames)
{
    auto card = std::make_shared<ScriptedCard>();
    Field<ScriptedCard> f(card);
    card->answer(withCrcA({0x01, 0x02, 0x03}));
    int value = 0;
    EXPECT_EQ(0, f.tag->readCounter(2, value));
    // The three counter bytes come least significant first: 01 02 03 is 0x030201, which is 197121.
    EXPECT_EQ(197121, value);
    EXPECT_EQ(withCrcA({0x39, 0x02}), card->frames.at(0));

    card->answer({0x0A});
    EXPECT_EQ(0, f.tag->incrCounter(0, 0x123456));
    // INCR_CNT sends the 24-bit value least significant byte first and a fourth byte 00: 0x123456
    // goes out as 56 34 12 00.
    EXPECT_EQ(withCrcA({0xA5, 0x00, 0x56, 0x34, 0x12, 0x00}), card->frames.at(1));
    // A counter is 24 bits: nothing outside goes on the air.
    EXPECT_EQ(1, f.tag->incrCounter(0, -1));
    EXPECT_EQ(1, f.tag->incrCounter(0, 0x1000000));
    EXPECT_EQ(2u, card->frames.size());

    card->answer({0x0A});
    // A bare one-byte answer and a byte followed by its CRC both come back as the flag, as the two
    // calls below show.
    card->answer(withCrcA({0xBD}));
    uint8_t flag = 0;
    EXPECT_EQ(0, f.tag->checkTearingEvent(1, flag));
    EXPECT_EQ(0x0A, flag);
    EXPECT_EQ(0, f.tag->checkTearingEvent(1, flag));
    EXPECT_EQ(0xBD, flag);
    EXPECT_EQ(withCrcA({0x3E, 0x01}), card->frames.at(2));
}

TEST(Ultralight, PasswordGoesMostSignificantByteFirst)
{
    auto card = std::make_shared<ScriptedCard>();
    Field<ScriptedCard> f(card);
    card->answer(withCrcA({0xAB, 0xCD}));
    uint16_t pack = 0;
    EXPECT_EQ(0, f.tag->authenticatePass(0x11223344u, pack));
    EXPECT_EQ(0xABCD, pack);
    // The number goes out most significant byte first, 0x11223344 as 11 22 33 44, and the first
    // PACK byte becomes the high byte.
    EXPECT_EQ(withCrcA({0x1B, 0x11, 0x22, 0x33, 0x44}), card->frames.at(0));

    card->answer(withCrcA({0x12, 0x34}));
    Bytes packBytes;
    // The byte form sends the bytes in the order given, so these reach the card reversed against
    // the number above.
    EXPECT_EQ(0, f.tag->authenticatePass(Bytes{0x44, 0x33, 0x22, 0x11}, packBytes));
    EXPECT_EQ((Bytes{0x12, 0x34}), packBytes);
    EXPECT_EQ(withCrcA({0x1B, 0x44, 0x33, 0x22, 0x11}), card->frames.at(1));

    // A lone ACK carries no PACK.
    card->answer({0x0A});
    // pack is set to 7 first so the check after the call proves a failed exchange leaves it
    // unchanged.
    pack = 7;
    EXPECT_EQ(254, f.tag->authenticatePass(0x11223344u, pack));
    EXPECT_EQ(7, pack);
}

TEST(Ultralight, AuthenticationAnswersNeedTheirStatusByte)
{
    // Each part answers a status byte, eight bytes and a CRC; part 1 must start with AF and part 2
    // with 00, another status gives 255, and an answer without the status byte gives 254.
    const Bytes crypto = pageBytes(0x40, 8);
    Bytes withAF = {0xAF};
    withAF.insert(withAF.end(), crypto.begin(), crypto.end());
    Bytes with00 = {0x00};
    with00.insert(with00.end(), crypto.begin(), crypto.end());
    struct Row {
        const char* name;
        bool part1;
        Bytes answer;
        int code;
    } rows[] = {
        {"part 1 AF", true, withCrcA(withAF), 0},
        {"part 1 other status", true, withCrcA(with00), 255},
        {"part 1 without status", true, withCrcA(crypto), 254},
        {"part 1 NAK", true, {0x00}, 1},
        {"part 2 00", false, withCrcA(with00), 0},
        {"part 2 other status", false, withCrcA(withAF), 255},
        {"part 2 lone ACK", false, {0x0A}, 254},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = std::make_shared<ScriptedCard>();
        Field<ScriptedCard> f(card);
        card->answer(row.answer);
        // out starts as 0x99 so the check proves it is filled only on success, and then with the
        // eight bytes after the status byte.
        Bytes out = {0x99};
        Bytes token = pageBytes(0x80, 16);
        int code = row.part1 ? f.tag->authenticatePart1(out) : f.tag->authenticatePart2(token, out);
        EXPECT_EQ(row.code, code);
        EXPECT_EQ(row.code == 0 ? crypto : Bytes{0x99}, out);
        // Part 1 sends 1A 00; part 2 sends AF followed by the 16-byte token as given.
        Bytes expected = row.part1 ? Bytes{0x1A, 0x00} : Bytes{0xAF};
        if (!row.part1)
            expected.insert(expected.end(), token.begin(), token.end());
        EXPECT_EQ(withCrcA(expected), card->frames.at(0));
    }
}

TEST(Ultralight, GetVersionTellsTheTerminalsDummyApart)
{
    auto card = std::make_shared<ScriptedCard>();
    Field<ScriptedCard> f(card);
    Bytes version;
    SimFault fault;
    fault.kind = SimFault::DeviceError;
    fault.answer = Bytes(8, 0x99);
    // An eight-byte answer delivered with a device error comes back as code 6, a seven-byte one as
    // a timeout, and neither fills version.
    f.driver->injectFault(fault);
    EXPECT_EQ(6, f.tag->getVersion(version));
    fault.answer = Bytes(7, 0x99);
    f.driver->injectFault(fault);
    EXPECT_EQ(253, f.tag->getVersion(version));
    EXPECT_EQ(253, f.tag->getVersion(version)); // the card stays silent
    EXPECT_TRUE(version.empty());
}

TEST(Ultralight, CompatibilityWriteAndVcslFrames)
{
    auto card = std::make_shared<ScriptedCard>();
    Field<ScriptedCard> f(card);
    card->answer({0x0A});
    card->answer({0x0A});
    // COMPATIBILITY_WRITE goes out in two frames, A0 with the page, then a 16-byte block; shorter
    // data is padded with zeros, so 1 2 3 becomes 1 2 3 and thirteen zeros.
    EXPECT_EQ(0, f.tag->compWrite(5, {1, 2, 3}));
    Bytes block = {1, 2, 3};
    block.resize(16, 0);
    EXPECT_EQ(withCrcA({0xA0, 0x05}), card->frames.at(0));
    EXPECT_EQ(withCrcA(block), card->frames.at(1));
    card->answer({0x00});
    // A NAK to the first frame ends the command: no block follows, three frames in all.
    EXPECT_EQ(1, f.tag->compWrite(5, block));
    EXPECT_EQ(3u, card->frames.size());

    card->answer(withCrcA({0x05}));
    uint8_t vctid = 0;
    // VCSL sends 4B, the installation identifier padded with zeros to 16 bytes, then the 32-bit
    // capabilities least significant byte first, 0x01020304 as 04 03 02 01; the one answered byte
    // is the VCTID.
    EXPECT_EQ(0, f.tag->vcsl({0xAA, 0xBB}, 0x01020304, vctid));
    EXPECT_EQ(0x05, vctid);
    Bytes expected = {0x4B, 0xAA, 0xBB};
    expected.resize(17, 0);
    expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01});
    EXPECT_EQ(withCrcA(expected), card->frames.at(3));
}

// --- against the card models ---------------------------------------------

TEST(UltralightEV1Model, VersionReadsWritesAndFastRead)
{
    Field<SimUltralightEV1> f(std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21));
    Bytes version;
    ASSERT_EQ(0, f.tag->getVersion(version));
    EXPECT_EQ((Bytes{0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03}), version);

    for (uint8_t page = 4; page < 8; ++page)
        ASSERT_EQ(0, f.tag->write(page, pageBytes(static_cast<uint8_t>(page * 4), 4)));
    Bytes read;
    ASSERT_EQ(0, f.tag->read(4, read));
    EXPECT_EQ(pageBytes(16, 16), read);
    Bytes fast;
    ASSERT_EQ(0, f.tag->fastRead(4, 4, fast));
    EXPECT_EQ(read, fast);
    EXPECT_EQ(f.card->pages(4, 4), fast);

    // READ rolls over at the end of the memory; FAST_READ refuses to.
    ASSERT_EQ(0, f.tag->read(40, read));
    EXPECT_EQ(f.card->page(40), Bytes(read.begin(), read.begin() + 4));
    EXPECT_EQ(f.card->pages(0, 3), Bytes(read.begin() + 4, read.end()));
    EXPECT_EQ(1, f.tag->fastRead(39, 3, fast));
    // Every NAK leaves the card idle, so each refused command is followed by a new selection
    // before the next one.
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->read(41, read));
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->write(41, {0, 0, 0, 0}));
    f.reselectAfterNak();
    // The UID pages are read-only.
    EXPECT_EQ(1, f.tag->write(0, {0, 0, 0, 0}));
    EXPECT_EQ(SimUltralight::DefaultUid[0], f.card->page(0)[0]);
}

TEST(UltralightEV1Model, CountersOnlyGoUp)
{
    Field<SimUltralightEV1> f(std::make_shared<SimUltralightEV1>());
    EXPECT_EQ(0, f.tag->incrCounter(1, 5));
    // Increments add up: 5 and 0x010000 give 0x010005.
    EXPECT_EQ(0, f.tag->incrCounter(1, 0x010000));
    int value = 0;
    EXPECT_EQ(0, f.tag->readCounter(1, value));
    EXPECT_EQ(0x010005, value);
    f.card->setCounter(2, 0xFFFFFE);
    // An increment past 24 bits is refused with code 3 and the counter keeps its value; reading
    // counter 3 is refused with 1 since this model has no such counter.
    EXPECT_EQ(3, f.tag->incrCounter(2, 2));
    EXPECT_EQ(0xFFFFFE, f.card->counter(2));
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->readCounter(3, value));
    f.reselectAfterNak();
    uint8_t flag = 0;
    EXPECT_EQ(0, f.tag->checkTearingEvent(0, flag));
    // A counter that was never torn reports 0xBD.
    EXPECT_EQ(0xBD, flag);
}

TEST(UltralightEV1Model, PasswordProtectsWritesAndOptionallyReads)
{
    auto card = std::make_shared<SimUltralightEV1>();
    card->setPassword(0x11223344u, 0xABCD);
    // AUTH0 4 protects pages from 4 up; with the default access only writes need the password.
    card->setAuth0(4);
    Field<SimUltralightEV1> f(card);

    EXPECT_EQ(1, f.tag->write(4, {1, 2, 3, 4}));
    f.reselectAfterNak();
    uint16_t pack = 0;
    // The card holds the password bytes 11 22 33 44: the reversed order fails.
    EXPECT_EQ(1, f.tag->authenticatePass(0x44332211u, pack));
    f.reselectAfterNak();
    EXPECT_EQ(0, f.tag->authenticatePass(0x11223344u, pack));
    EXPECT_EQ(0xABCD, pack);
    EXPECT_EQ(0, f.tag->write(4, {1, 2, 3, 4}));

    // The password and PACK pages read as zeros.
    Bytes read;
    // Only the first eight bytes are checked: the page at pwdPage and the one after it.
    ASSERT_EQ(0, f.tag->read(static_cast<uint8_t>(card->pwdPage()), read));
    EXPECT_EQ(Bytes(8, 0), Bytes(read.begin(), read.begin() + 8));

    // A new selection ends the session; PROT protects reads too.
    card->setAccess(0x80);
    f.search();
    EXPECT_EQ(1, f.tag->read(4, read));
    f.reselectAfterNak();
    EXPECT_EQ(0, f.tag->read(0, read));
    EXPECT_EQ(0, f.tag->authenticatePass(0x11223344u, pack));
    EXPECT_EQ(0, f.tag->read(4, read));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(read.begin(), read.begin() + 4));
}

TEST(UltralightEV1Model, AuthenticationLimit)
{
    auto card = std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL11);
    card->setPassword(0xCAFEBABEu, 0x0102);
    // With access 0x02 on this variant two wrong passwords are enough: the third attempt, with the
    // right one, is refused with code 3 and leaves the card unauthenticated.
    card->setAccess(0x02);
    Field<SimUltralightEV1> f(card);
    uint16_t pack = 0;
    EXPECT_EQ(1, f.tag->authenticatePass(1u, pack));
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->authenticatePass(2u, pack));
    f.reselectAfterNak();
    EXPECT_EQ(3, f.tag->authenticatePass(0xCAFEBABEu, pack));
    EXPECT_FALSE(card->authenticated());
}

TEST(UltralightEV1Model, OtpAndLockBitsOnlySet)
{
    Field<SimUltralightEV1> f(std::make_shared<SimUltralightEV1>());
    // Writes to page 3 only set bits: 0F 00 00 01 and then F0 00 00 00 leave FF 00 00 01.
    EXPECT_EQ(0, f.tag->write(3, {0x0F, 0x00, 0x00, 0x01}));
    EXPECT_EQ(0, f.tag->write(3, {0xF0, 0x00, 0x00, 0x00}));
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x00, 0x01}), f.card->page(3));

    // L4 (lock byte 0 bit 4) locks page 4; clearing it again does nothing.
    Bytes page2 = f.card->page(2);
    // Both writes are ACKed; the lock byte keeps 0x10, page 4 refuses writes and page 5 still
    // takes them.
    EXPECT_EQ(0, f.tag->write(2, {0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(0, f.tag->write(2, {0x00, 0x00, 0x00, 0x00}));
    Bytes locked = page2;
    locked[2] = 0x10;
    EXPECT_EQ(locked, f.card->page(2));
    EXPECT_EQ(1, f.tag->write(4, {9, 9, 9, 9}));
    f.reselectAfterNak();
    EXPECT_EQ(0, f.tag->write(5, {9, 9, 9, 9}));
    // Block-locking bit BL 9-4 freezes the lock bits of pages 4 to 9.
    EXPECT_EQ(0, f.tag->write(2, {0x00, 0x00, 0x02, 0x00}));
    // With BL 9-4 (0x02) set, the later 0x20 is ACKed but not stored, so the byte reads 0x10 |
    // 0x02 = 0x12; page 5 stays writable since its own lock bit was never set.
    EXPECT_EQ(0, f.tag->write(2, {0x00, 0x00, 0x20, 0x00}));
    EXPECT_EQ(0x12, f.card->page(2)[2]);
    EXPECT_EQ(0, f.tag->write(5, {8, 8, 8, 8}));
}

TEST(UltralightEV1Model, SignatureAndVcsl)
{
    auto card = std::make_shared<SimUltralightEV1>();
    Bytes signature = pageBytes(0x30, 32);
    // READ_SIG returns the 32 bytes set here.
    card->setSignature(signature);
    Field<SimUltralightEV1> f(card);
    Bytes out;
    EXPECT_EQ(0, f.tag->readSignature(out));
    EXPECT_EQ(signature, out);
    uint8_t vctid = 0;
    EXPECT_EQ(0, f.tag->vcsl(Bytes(16, 0x11), 0, vctid));
    EXPECT_EQ(0x05, vctid);
}

TEST(UltralightEV1Model, LinkFaults)
{
    Field<SimUltralightEV1> f(std::make_shared<SimUltralightEV1>());
    Bytes read;
    SimFault fault;
    fault.kind = SimFault::BadCrc;
    // A bad CRC gives 2 and no answer gives 253; the read right after the second fault succeeds
    // without a new selection.
    f.driver->injectFault(fault);
    EXPECT_EQ(2, f.tag->read(4, read));
    fault.kind = SimFault::NoAnswer;
    f.driver->injectFault(fault);
    EXPECT_EQ(253, f.tag->read(4, read));
    EXPECT_EQ(0, f.tag->read(4, read));

    // Only the second WRITE is hit.
    fault.kind = SimFault::NoAnswer;
    // With command 0xA2 and skip 1 the fault lets the READ and the first WRITE through and hits
    // the second WRITE, which leaves page 5 at zeros; pendingFaults of 0 shows it was used up.
    fault.command = 0xA2;
    fault.skip = 1;
    f.driver->injectFault(fault);
    EXPECT_EQ(0, f.tag->write(4, {1, 1, 1, 1}));
    EXPECT_EQ(0, f.tag->read(4, read));
    EXPECT_EQ(253, f.tag->write(5, {2, 2, 2, 2}));
    EXPECT_EQ(Bytes(4, 0), f.card->page(5));
    EXPECT_EQ(0u, f.driver->pendingFaults());

    // The fault is reset so the last one's command filter and skip don't carry over; once the card
    // leaves, both reads time out and presence checks fail.
    fault = SimFault();
    fault.kind = SimFault::CardLeaves;
    f.driver->injectFault(fault);
    EXPECT_EQ(253, f.tag->read(4, read));
    EXPECT_FALSE(f.tag->iso14443()->checkPresence());
    EXPECT_EQ(253, f.tag->read(4, read));
}

TEST(UltralightEV1Model, TornWriteAndTornCounter)
{
    auto card = std::make_shared<SimUltralightEV1>();
    Field<SimUltralightEV1> f(card);
    ASSERT_EQ(0, f.tag->write(6, {1, 2, 3, 4}));
    ASSERT_EQ(0, f.tag->incrCounter(0, 10));

    SimFault torn;
    torn.kind = SimFault::TornWrite;
    // keptBytes 2 lets the first two bytes change before the tear: 9 9 9 9 over 1 2 3 4 leaves 9 9
    // 3 4, and the write reports 253.
    torn.keptBytes = 2;
    f.driver->injectFault(torn);
    EXPECT_EQ(253, f.tag->write(6, {9, 9, 9, 9}));
    EXPECT_EQ((Bytes{9, 9, 3, 4}), card->page(6));

    // Put back into the field: the counter keeps its old value and says so.
    f.driver->putCard(card);
    f.search();
    f.driver->injectFault(torn);
    EXPECT_EQ(253, f.tag->incrCounter(0, 5));
    f.driver->putCard(card);
    f.search();
    int value = 0;
    EXPECT_EQ(0, f.tag->readCounter(0, value));
    EXPECT_EQ(10, value);
    // flag starts as 0xBD, the untorn value, so the check proves the call wrote another value
    // after the torn increment.
    uint8_t flag = 0xBD;
    EXPECT_EQ(0, f.tag->checkTearingEvent(0, flag));
    EXPECT_NE(0xBD, flag);
}

// Host side of the Ultralight C authentication, on the project's TDES.
struct HostAuth {
    // The reader's random number, A0 to A7.
    Bytes rndA = pageBytes(0xA0, 8);

    int run(NFC::Ultralight& tag, const Bytes& key, bool& cardProved)
    {
        // Cleared first so every early return leaves it false.
        cardProved = false;
        Bytes ekRndB;
        int code = tag.authenticatePart1(ekRndB);
        if (code != 0)
            return code;
        // One iv object, zeros at first, is passed to all three TDES calls, so decrypting
        // ek(RndB), encrypting the token and decrypting the card's answer share one CBC chain.
        Bytes iv(8, 0);
        Bytes rndB;
        EXPECT_TRUE(TDES::decryptCBC(key, ekRndB, rndB, &iv));
        Bytes token = rndA;
        // The token is RndA followed by RndB rotated left by one byte, B0..B7 becoming B1..B7 B0;
        // 16 bytes in all.
        token.insert(token.end(), rndB.begin() + 1, rndB.end());
        token.push_back(rndB.front());
        Bytes ekToken;
        EXPECT_TRUE(TDES::encryptCBC(key, token, ekToken, &iv));
        Bytes ekRndA;
        code = tag.authenticatePart2(ekToken, ekRndA);
        if (code != 0)
            return code;
        Bytes rndA2;
        EXPECT_TRUE(TDES::decryptCBC(key, ekRndA, rndA2, &iv));
        // The card proves the key by returning RndA rotated the same way, A1 to A7 then A0.
        Bytes expected(rndA.begin() + 1, rndA.end());
        expected.push_back(rndA.front());
        cardProved = rndA2 == expected;
        return 0;
    }
};

TEST(UltralightCModel, MutualAuthenticationBothWays)
{
    auto card = std::make_shared<SimUltralightC>();
    Field<SimUltralightC> f(card);
    // The C model does not answer GET_VERSION, so the tag reports a timeout.
    EXPECT_EQ(253, [&] {
        Bytes version;
        return f.tag->getVersion(version);
    }());

    HostAuth host;
    bool cardProved = false;
    // The factory key: the card accepts the reader and proves itself.
    EXPECT_EQ(0, host.run(*f.tag, SimUltralightC::DefaultKey, cardProved));
    EXPECT_TRUE(cardProved);
    EXPECT_TRUE(card->authenticated());

    // A reader with another key is refused and learns nothing.
    Bytes wrong = SimUltralightC::DefaultKey;
    // One key bit changed; the run ends with a NAK (1) before the card's answer is decrypted, so
    // cardProved stays false.
    wrong[3] ^= 0x40;
    EXPECT_EQ(1, host.run(*f.tag, wrong, cardProved));
    EXPECT_FALSE(cardProved);
    EXPECT_FALSE(card->authenticated());
    // The count stays at one, from the run with the factory key.
    EXPECT_EQ(1, card->authentications());
    f.reselectAfterNak();

    // A second part without a first is refused.
    Bytes ekRndA;
    EXPECT_EQ(1, f.tag->authenticatePart2(Bytes(16, 0), ekRndA));
}

TEST(UltralightCModel, ProtectionKeyPagesAndCounter)
{
    auto card = std::make_shared<SimUltralightC>();
    // AUTH0 0x10 protects pages from 0x10 up; with write-only protection off, reads need
    // authentication too.
    card->setAuth0(0x10);
    card->setWriteOnlyProtection(false);
    Field<SimUltralightC> f(card);

    Bytes read;
    EXPECT_EQ(1, f.tag->write(0x10, {1, 2, 3, 4}));
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->read(0x10, read));
    f.reselectAfterNak();
    // Below AUTH0 a read rolls over to page 0 where the protected area starts.
    ASSERT_EQ(0, f.tag->read(0x0E, read));
    EXPECT_EQ(card->pages(0x0E, 2), Bytes(read.begin(), read.begin() + 8));
    EXPECT_EQ(card->pages(0, 2), Bytes(read.begin() + 8, read.end()));
    // Page 0x0F lies below AUTH0, so it takes writes without authentication.
    EXPECT_EQ(0, f.tag->write(0x0F, {1, 2, 3, 4}));

    HostAuth host;
    bool proved = false;
    ASSERT_EQ(0, host.run(*f.tag, SimUltralightC::DefaultKey, proved));
    EXPECT_EQ(0, f.tag->write(0x10, {1, 2, 3, 4}));
    EXPECT_EQ(0, f.tag->read(0x10, read));
    // The key pages are never readable.
    EXPECT_EQ(1, f.tag->read(0x2C, read));
    f.reselectAfterNak();
    ASSERT_EQ(0, host.run(*f.tag, SimUltralightC::DefaultKey, proved));

    // A new key written page by page, each half reversed, takes effect.
    Bytes key = pageBytes(0x01, 16);
    // Key bytes 01 to 10: the first half, 01 to 08, is written reversed over pages 0x2C and 0x2D,
    // the second half, 09 to 10, reversed over 0x2E and 0x2F.
    const uint8_t pages[4][4] = {{8, 7, 6, 5}, {4, 3, 2, 1}, {16, 15, 14, 13}, {12, 11, 10, 9}};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, f.tag->write(static_cast<uint8_t>(0x2C + i), Bytes(pages[i], pages[i] + 4)));
    EXPECT_EQ(key, card->key());
    // After a new selection the factory key is refused and the new key accepted.
    f.search();
    EXPECT_EQ(1, host.run(*f.tag, SimUltralightC::DefaultKey, proved));
    f.reselectAfterNak();
    EXPECT_EQ(0, host.run(*f.tag, key, proved));
    EXPECT_TRUE(proved);

    // The one-way counter: set once, then increments of 0 to 15.
    EXPECT_EQ(0, f.tag->write(0x29, {0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(0, f.tag->write(0x29, {0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(1, f.tag->write(0x29, {0x20, 0x00, 0x00, 0x00}));
    EXPECT_EQ(0x15, card->counter());
}

TEST(UltralightModel, PlainUltralight)
{
    auto card = std::make_shared<SimUltralight>();
    Field<SimUltralight> f(card);
    Bytes out;
    EXPECT_EQ(253, f.tag->getVersion(out));
    // Only the first four of the five bytes land on page 15.
    EXPECT_EQ(0, f.tag->compWrite(15, {7, 7, 7, 7, 7}));
    EXPECT_EQ((Bytes{7, 7, 7, 7}), card->page(15));
    // This card has 16 pages, so READ of page 14 returns pages 14 and 15 then rolls over to 0 and
    // 1, and page 16 is refused.
    ASSERT_EQ(0, f.tag->read(14, out));
    EXPECT_EQ(card->pages(14, 2), Bytes(out.begin(), out.begin() + 8));
    EXPECT_EQ(card->pages(0, 2), Bytes(out.begin() + 8, out.end()));
    EXPECT_EQ(1, f.tag->read(16, out));
    f.reselectAfterNak();
    // Page 1 holds UID bytes and refuses writes.
    EXPECT_EQ(1, f.tag->write(1, {0, 0, 0, 0}));
    f.reselectAfterNak();
    EXPECT_EQ(1, f.tag->write(16, {0, 0, 0, 0}));
}

} // namespace
