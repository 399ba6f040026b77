// The Ultralight C reader base against the Ultralight C card model and the
// MIFARE SAM model: both authentications, the card key's page order, the
// configuration, OTP and lock pages, the page cache, and that no key or
// authentication value reaches the log in clear.

#include "cards/UltralightCCardReader.h"

#include "nfc/ISO7816.h"
#include "sam/MifareSAM.h"
#include "sam/Secrets.h"
#include "sim/MifareSamModel.h"
#include "sim/SimCardCrypto.h"
#include "sim/SimUltralight.h"
#include "support/CardLogLines.h"
#include "support/UltralightBench.h"

#include <gtest/gtest.h>

namespace {

using namespace ultralighttest;
using RFID::UltralightCCardReader;

// Two different 16-byte keys. The tests write or set KeyA on the card, and use KeyB either as the
// wrong key or as another installation's blank-card key.
const Bytes KeyA = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
const Bytes KeyB = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};

// The least format: the base's operations as they are.
class Reader : public UltralightCCardReader
{
public:
    // The name passed to the base is the prefix the log assertions look for, as in "[DunmarLUC]
    // Writing configuration". The SAM defaults to none because the SAM tests hand their SAM to
    // authenticate directly.
    Reader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam = nullptr)
        : UltralightCCardReader("DunmarLUC", std::move(tag), std::move(sam))
    {
    }
    // These three overrides return nullptr, and no test here calls them. Only the base's page,
    // key, configuration and authentication operations are exercised.
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
};

// Members are built in declaration order. bench must exist before reader, because the reader's
// initializer takes bench.tag.
struct Ulc {
    std::shared_ptr<SimUltralightC> card;
    Bench bench;
    Reader reader;

    // The default is a fresh card model. A test passes a subclass, such as the counterfeit card,
    // to change how the card answers.
    explicit Ulc(std::shared_ptr<SimUltralightC> c = std::make_shared<SimUltralightC>(),
                 std::shared_ptr<NFC::SAM> sam = nullptr)
        : card(c), bench(c), reader(bench.tag, std::move(sam))
    {
    }
};

// A counterfeit card: it takes any answer to its challenge and does not
// prove that it knows RndA (its cryptogram is damaged on the way back).
class CounterfeitUltralightC : public SimUltralightC
{
public:
    // Only frames that start with 0xAF, the reader's second authentication step, are intercepted.
    // Every other frame, including the first step, goes to the real model, so the challenge looks
    // genuine.
    bool transceive3(const Bytes& frame, Bytes& answer) override
    {
        if (frame.empty() || frame[0] != 0xAF)
            return SimUltralightC::transceive3(frame, answer);
        // This is the same fixed nine-byte answer, with CRC_A, whatever the reader sent. The
        // reader's comparison of the returned RndA therefore fails, and it reports "RndA
        // mismatch".
        answer = SimCardCrypto::withCrcA({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
        return true;
    }
};

// Reads the model's page directly, so the check sees what the card holds without going through the
// reader, its cache or the trace.
Bytes page(const std::shared_ptr<SimUltralightC>& card, int p)
{
    return card->page(p);
}

// Splits data into 4-byte pages. A trailing remainder shorter than four bytes is dropped, and
// empty input gives no pages.
std::vector<Bytes> pagesOf(const Bytes& data)
{
    std::vector<Bytes> pages;
    for (size_t at = 0; at + 4 <= data.size(); at += 4)
        pages.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 4));
    return pages;
}

TEST(UltralightCCardReader, AWrittenKeyAuthenticatesAndAnotherDoesNot)
{
    Ulc u;
    ASSERT_TRUE(u.reader.writeAuthKey(KeyA)) << u.reader.error().what();
    EXPECT_EQ(u.card->key(), KeyA);
    EXPECT_TRUE(u.reader.authenticate(KeyA)) << u.reader.error().what();
    EXPECT_TRUE(u.card->authenticated());

    // The real card refuses the second step of a wrong key.
    EXPECT_FALSE(u.reader.authenticate(KeyB));
    // A failed second step must report code 202 and leave the card unauthenticated, even though
    // the first authentication with KeyA had succeeded.
    EXPECT_EQ(u.reader.error().code(), 202);
    EXPECT_EQ(u.reader.error().what(), "authenticate: InvalidArgument");
    EXPECT_FALSE(u.card->authenticated());

    // A card that answers without knowing the key.
    Ulc fake(std::make_shared<CounterfeitUltralightC>());
    // The first step works as on a real card. The failure surfaces only when the reader checks the
    // card's proof of RndA.
    EXPECT_FALSE(fake.reader.authenticate(KeyA));
    EXPECT_EQ(fake.reader.error().what(), "authenticate: Authentication error: RndA mismatch");
}

TEST(UltralightCCardReader, BlankCardsTakeTheDefaultKeySetting)
{
    Ulc u;
    // defaultKey is taken from the installed Secrets, so whatever key the installation declares is
    // the one tried on blank cards.
    EXPECT_EQ(UltralightCCardReader::defaultKey(), RFID::Secrets::current().ultralightCKey());
    EXPECT_TRUE(u.reader.authenticate(UltralightCCardReader::defaultKey())) << u.reader.error().what();

    // An installation whose blank tickets carry another key says so in the secrets.
    const RFID::Secrets previous = RFID::Secrets::current();
    RFID::Secrets site = previous;
    site.setUltralightCKey(KeyB);
    RFID::Secrets::install(site);
    // This is built after the install, and the card's key is set to KeyB. defaultKey() now yields
    // KeyB, so the blank-card authentication must succeed against the other key.
    Ulc other;
    other.card->setKey(KeyB);
    EXPECT_TRUE(other.reader.authenticate(UltralightCCardReader::defaultKey())) << other.reader.error().what();
    RFID::Secrets::install(previous);
}

TEST(UltralightCCardReader, KeyPagesHoldEachHalfReversed)
{
    struct Row {
        int page;
        Bytes bytes;
    };
    // The key bytes are 0x00 to 0x0F. Page 44 must hold bytes 7..4 and page 45 bytes 3..0; pages
    // 46 and 47 take the second half the same way, as 15..12 then 11..8.
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    const Row rows[] = {
        {44, {0x07, 0x06, 0x05, 0x04}},
        {45, {0x03, 0x02, 0x01, 0x00}},
        {46, {0x0F, 0x0E, 0x0D, 0x0C}},
        {47, {0x0B, 0x0A, 0x09, 0x08}},
    };
    Ulc u;
    ASSERT_TRUE(u.reader.writeAuthKey(key));
    std::vector<int> written;
    // Only WRITE frames, opcode 0xA2, are kept, and their second byte is the page number. This
    // pins both which pages are written and their order, 44 to 47.
    for (const Bytes& c : u.bench.commands())
        if (c[0] == 0xA2)
            written.push_back(c[1]);
    EXPECT_EQ(written, (std::vector<int>{44, 45, 46, 47}));
    for (const Row& r : rows)
        EXPECT_EQ(page(u.card, r.page), r.bytes) << "page " << r.page;
}

TEST(UltralightCCardReader, KeysOfAnotherSizeWriteNothing)
{
    // 15 and 17 bytes are one off the required 16, and 0 is empty. Each must fail before any frame
    // reaches the card and leave the model's default key in place.
    for (size_t size : {15u, 17u, 0u}) {
        SCOPED_TRACE(size);
        Ulc u;
        EXPECT_FALSE(u.reader.writeAuthKey(Bytes(size, 0x5A)));
        EXPECT_EQ(u.reader.error().what(), "writeAuthKey: Incorrect key size");
        EXPECT_TRUE(u.bench.commands().empty());
        EXPECT_EQ(u.card->key(), SimUltralightC::DefaultKey);
    }
}

TEST(UltralightCCardReader, AFailingKeyPageEndsTheKeyWrite)
{
    Ulc u;
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = 0xA2;
    // With skip = 1, the first WRITE passes and the second is lost. The error names page 45, and
    // the count of 2 shows that pages 46 and 47 were never attempted.
    fault.skip = 1; // page 44 lands
    u.bench.driver->injectFault(fault);
    EXPECT_FALSE(u.reader.writeAuthKey(KeyA));
    EXPECT_EQ(u.reader.error().what(), "writeAuthKey: Error writing page (45): Timeout");
    size_t writes = 0;
    for (const Bytes& c : u.bench.commands())
        writes += c[0] == 0xA2;
    EXPECT_EQ(writes, 2u);
}

TEST(UltralightCCardReader, KeysAndAuthenticationValuesStayOutOfTheLog)
{
    Ulc u;
    // Capture starts when the CardLogLines object is built, and stop() returns the lines collected
    // since then.
    CardLogLines log;
    ASSERT_TRUE(u.reader.writeAuthKey(KeyA));
    ASSERT_TRUE(u.reader.authenticate(KeyA));
    std::vector<std::string> lines = log.stop();

    // The masked values keep their length: each byte becomes two asterisks. An eight-byte value
    // shows 16 asterisks, and a 16-byte one shows 32.
    EXPECT_TRUE(linesInOrder(lines, {"[DunmarLUC] Writing authentication key : (16) " + std::string(32, '*'),
                                     "-- RndB_enc     : (08) ****************",
                                     "-- RndB         : (08) ****************",
                                     "-- RndB_rot     : (08) ****************",
                                     "-- RndA         : (08) ****************",
                                     "-- RndARndB     : (16) " + std::string(32, '*'),
                                     "-- RndARndB_enc : (16) " + std::string(32, '*'),
                                     "-- RndA_enc     : (08) ****************",
                                     "-- RndA_dec     : (08) ****************",
                                     "-- RndA_rot     : (08) ****************"}));
    EXPECT_TRUE(noLineWith(lines, hex(KeyA)));
    // The key as stored in pages 44 to 47, with its halves reversed, must not appear in the log
    // either.
    for (const Bytes& p : pagesOf(u.card->pages(44, 4)))
        EXPECT_TRUE(noLineWith(lines, hex(p)));
    // Nor the cryptograms that went over the air, in either direction.
    for (const SimFrame& f : u.bench.driver->trace()) {
        // Frames shorter than nine bytes and outgoing frames other than the 0xAF step are skipped.
        // Bytes 1 to 8 of what is left are the eight-byte cryptograms that crossed the air.
        if (f.bytes.size() < 9 || (f.outgoing && f.bytes[0] != 0xAF))
            continue;
        Bytes cryptogram(f.bytes.begin() + 1, f.bytes.begin() + 9);
        EXPECT_TRUE(noLineWith(lines, hex(cryptogram)));
    }
}

TEST(UltralightCCardReader, CardErrorsInTheFirstStep)
{
    Ulc u;
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    // 0x1A opens the authentication. With no answer, the reader must stop at once and report the
    // bare timeout.
    fault.command = 0x1A;
    u.bench.driver->injectFault(fault);
    EXPECT_FALSE(u.reader.authenticate(KeyA));
    EXPECT_EQ(u.reader.error().what(), "authenticate: Timeout");
}

// ------------------------------------------------------------ through a SAM

constexpr uint16_t DesKeySet = 0x0800; // 3DES (ISO 10116) key entry
const Bytes SamMasterKey(16, 0x00);

// Members build in order: the SAM model, then the card, then a bench around that card. The
// constructor then adds the SAM link and a reader that holds the SAM.
struct SamUlc {
    std::shared_ptr<Sim::MifareSamModel> model = Sim::MifareSamModel::av2WithMaster(SamMasterKey);
    std::shared_ptr<SimUltralightC> card = std::make_shared<SimUltralightC>();
    Bench bench{card};
    std::shared_ptr<NFC::MifareSAM> sam;
    std::unique_ptr<Reader> reader;

    explicit SamUlc(const Bytes& entryKey)
    {
        // Entry 0x20 gets the given key in all three slots, with versions 0, 1 and 2. Entry 0x21
        // is left untouched for the error test.
        Sim::MifareSamModel::KeyEntry& e = model->keyEntry(0x20);
        e.keyA = e.keyB = e.keyC = entryKey;
        e.verA = 0;
        e.verB = 1;
        e.verC = 2;
        e.setSet(DesKeySet);
        e.used = true;
        bench.driver->putSam(0, model);
        auto link = std::make_shared<NFC::ISO7816>(bench.driver, 0);
        Bytes atr;
        link->powerOn(&atr);
        sam = std::make_shared<NFC::MifareSAM>(link, atr);
        reader = std::make_unique<Reader>(bench.tag, sam);
        // The card always holds KeyA. Whether the SAM and the card agree therefore depends only on
        // the entryKey the test passes in.
        card->setKey(KeyA);
        // The card trace and the SAM's frames are emptied, so the counts the tests check start
        // with the authentication itself.
        bench.clear();
        model->clearFrames();
    }
};

TEST(UltralightCCardReader, SamAuthenticationWithTheCardsKey)
{
    SamUlc s(KeyA);
    EXPECT_TRUE(s.reader->authenticate(s.sam, 0x20, 0x00, {})) << s.reader->error().what();
    EXPECT_TRUE(s.card->authenticated());
    // Exactly two SAM exchanges are expected, both with instruction 0x0A. The second must end with
    // status 0x9000 when the card accepted the SAM's answer.
    ASSERT_EQ(s.model->frames().size(), 2u);
    EXPECT_EQ(s.model->frames()[0].ins, 0x0A);
    EXPECT_EQ(s.model->frames()[1].ins, 0x0A);
    EXPECT_EQ(s.model->frames()[1].sw, 0x9000);
}

TEST(UltralightCCardReader, ACardThatRefusesTheSamsAnswerEndsTheSamsStepWithZeros)
{
    SamUlc s(KeyB);
    // The SAM holds KeyB while the card holds KeyA. The card rejects the SAM's cryptogram, and the
    // reader must still send the SAM its second frame, filled with eight zero bytes.
    EXPECT_FALSE(s.reader->authenticate(s.sam, 0x20, 0x00, {}));
    EXPECT_EQ(s.reader->error().what(), "authenticate: InvalidArgument");
    ASSERT_EQ(s.model->frames().size(), 2u);
    const auto& last = s.model->frames().back();
    EXPECT_EQ(last.ins, 0x0A);
    EXPECT_EQ(last.data, Bytes(8, 0x00));
    EXPECT_FALSE(s.card->authenticated());
}

TEST(UltralightCCardReader, SamErrorsAndSamsOfAnotherKind)
{
    {
        SamUlc s(KeyA);
        // Entry 0x21 holds no key.
        EXPECT_FALSE(s.reader->authenticate(s.sam, 0x21, 0x00, {}));
        // Only the prefix is checked, because the text after "(" comes from the SAM's status.
        // rfind at position 0 returning 0 means the message starts with that prefix.
        EXPECT_EQ(s.reader->error().what().rfind("authenticate: (", 0), 0u) << s.reader->error().what();
        // The SAM fails on the missing key after the card has answered the first part, so no
        // second frame goes to the card.
        EXPECT_EQ(s.bench.commands().size(), 1u); // part 1 only
    }
    SamUlc s(KeyA);
    // A SAM object of the Harlosam kind with no link. It must be refused before any exchange,
    // which is why no link is needed.
    auto generic = NFC::SAM::make(nullptr, {0x3B, 0x00}, NFC::SAM::Harlosam);
    struct Row {
        const char* name;
        std::shared_ptr<NFC::SAM> sam;
        const char* text;
    } rows[] = {{"none", nullptr, "authenticate: No active SAM"},
                {"not a MIFARE SAM", generic, "authenticate: Unsupported SAM"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(s.reader->authenticate(r.sam, 0x20, 0x00, {}));
        EXPECT_EQ(s.reader->error().what(), r.text);
    }
    // Neither refused call may have sent anything to the card or to the SAM model.
    EXPECT_TRUE(s.bench.commands().empty());
    EXPECT_TRUE(s.model->frames().empty());
}

// ------------------------------------------------ configuration, OTP, locks

TEST(UltralightCCardReader, ConfigurationPages)
{
    Ulc u;
    CardLogLines log;
    // writeConfig puts auth0 in the first byte of page 42 and auth1 in the first byte of page 43.
    // The remaining bytes are written as zero.
    ASSERT_TRUE(u.reader.writeConfig({0x30, 0x00}));
    EXPECT_TRUE(linesInOrder(log.stop(), {"[DunmarLUC] Writing configuration : auth0=0x30 auth1=0x0"}));
    EXPECT_EQ(page(u.card, 42), (Bytes{0x30, 0x00, 0x00, 0x00}));
    EXPECT_EQ(page(u.card, 43), (Bytes{0x00, 0x00, 0x00, 0x00}));

    ASSERT_TRUE(u.reader.writeConfig({0x30, 0x01}));
    UltralightCCardReader::Configuration read;
    ASSERT_TRUE(u.reader.readConfig(read));
    EXPECT_EQ(read.auth0, 0x30);
    EXPECT_EQ(read.auth1, 0x01);

    // The fault's kind is left at its default. With skip = 1, page 42 is written and page 43
    // fails, and that failure is reported with a numeric code rather than "Timeout".
    SimFault fault;
    fault.command = 0xA2;
    fault.skip = 1;
    u.bench.driver->injectFault(fault);
    EXPECT_FALSE(u.reader.writeConfig({0x30, 0x00}));
    EXPECT_EQ(u.reader.error().what(), "writeConfig: Error writing page (43): 253");
    // The same fault object is reused for READ, with no skip, so the very first read of page 42
    // fails.
    fault.command = 0x30;
    fault.skip = 0;
    u.bench.driver->injectFault(fault);
    EXPECT_FALSE(u.reader.readConfig(read));
    EXPECT_EQ(u.reader.error().what(), "readConfig: Error reading page (42): 253");
}

TEST(UltralightCCardReader, OtpAndLockBytes)
{
    Ulc u;
    ASSERT_TRUE(u.reader.writeOTP({0x01, 0x02, 0x04, 0x08}));
    Bytes otp;
    ASSERT_TRUE(u.reader.readOTP(otp));
    EXPECT_EQ(otp, (Bytes{0x01, 0x02, 0x04, 0x08}));

    CardLogLines log;
    // The log pins the page positions. Lock bytes 0 and 1 land in the last two bytes of page 2,
    // and lock bytes 2 and 3 in the first two bytes of page 40.
    ASSERT_TRUE(u.reader.writeLockBytes01(0x80, 0x01));
    ASSERT_TRUE(u.reader.writeLockBytes23(0x02, 0x20));
    EXPECT_TRUE(linesInOrder(log.stop(),
                             {"Writing Lock Bytes 0 and 1 : lockByte0=0x80, lockByte1=0x01", "[0002] : 00008001",
                              "Writing Lock Bytes 2 and 3 : lockByte2=0x02, lockByte3=0x20", "[0040] : 02200000"}));
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    ASSERT_TRUE(u.reader.readLockBytes01(b0, b1));
    ASSERT_TRUE(u.reader.readLockBytes23(b2, b3));
    EXPECT_EQ(b0, 0x80);
    EXPECT_EQ(b1, 0x01);
    EXPECT_EQ(b2, 0x02);
    EXPECT_EQ(b3, 0x20);
    EXPECT_EQ(page(u.card, 40), (Bytes{0x02, 0x20, 0x00, 0x00}));

    struct Row {
        const char* name;
        int command;
        std::function<bool()> call;
        const char* text;
    } rows[] = {
        {"readOTP", 0x30, [&] { return u.reader.readOTP(otp); }, "readOTP: [0003] ERROR  Timeout"},
        {"writeOTP", 0xA2, [&] { return u.reader.writeOTP({1, 0, 0, 0}); }, "writeOTP: [0003] ERROR  Timeout"},
        {"readLockBytes01", 0x30, [&] { return u.reader.readLockBytes01(b0, b1); },
         "readLockBytes01: [0002] ERROR  Timeout"},
        {"readLockBytes23", 0x30, [&] { return u.reader.readLockBytes23(b2, b3); },
         "readLockBytes23: [0040] ERROR  Timeout"},
        {"writeLockBytes01", 0xA2, [&] { return u.reader.writeLockBytes01(0, 0); },
         "writeLockBytes01: [0002] ERROR  Timeout"},
        {"writeLockBytes23", 0xA2, [&] { return u.reader.writeLockBytes23(0, 0); },
         "writeLockBytes23: [0040] ERROR  Timeout"},
    };
    // Each row injects a fresh fault on its own command. The error must name the page that
    // operation uses: page 3 for OTP, page 2 or page 40 for locks.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SimFault fault;
        fault.command = r.command;
        u.bench.driver->injectFault(fault);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(u.reader.error().what(), r.text);
    }
}

// --------------------------------------------------------------- page cache

TEST(UltralightCCardReader, NormalReadCoversWholeReadsAndCachesThem)
{
    Ulc u;
    // Each page's first byte is its number, so any slice of the output shows which pages it came
    // from.
    for (int p = 4; p < 12; ++p)
        u.card->setPage(p, {static_cast<uint8_t>(p), 0, 0, 0});
    Bytes out = {0xEE};
    // Six pages need two READs, because each READ returns four pages. That gives pages 4 to 11, 32
    // bytes, appended after the 0xEE already in out, for 33 bytes in all.
    ASSERT_TRUE(u.reader.normalReadPages(4, 6, out));
    EXPECT_EQ(u.bench.commands(), (std::vector<Bytes>{{0x30, 4}, {0x30, 8}}));
    ASSERT_EQ(out.size(), 33u); // appended: pages 4 to 11
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 5), (Bytes{4, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{11, 0, 0, 0}));

    u.bench.clear();
    CardLogLines log;
    Bytes again;
    // All eight pages came back from the two READs and were cached, so this read sends nothing.
    // The log's range "4 to 12" excludes its end.
    ASSERT_TRUE(u.reader.cacheReadPages(4, 8, again));
    EXPECT_TRUE(u.bench.commands().empty());
    EXPECT_EQ(again, Bytes(out.begin() + 1, out.end()));
    EXPECT_TRUE(linesInOrder(log.stop(), {"Cache reading pages 4 to 12", "[0004] : 04000000 [Cached]",
                                          "[0011] : 0B000000 [Cached]"}));
}

TEST(UltralightCCardReader, CacheReadTakesTheRestWithRead)
{
    Ulc u;
    // Writing pages 4 and 5 caches them. The cache read then serves those two and fetches from
    // page 6 on with a single READ, which returns pages 6 to 9.
    ASSERT_TRUE(u.reader.writePages(4, 2, {1, 1, 1, 1, 2, 2, 2, 2}));
    for (int p = 6; p < 10; ++p)
        u.card->setPage(p, {static_cast<uint8_t>(p), 0, 0, 0});
    u.bench.clear();
    Bytes out;
    ASSERT_TRUE(u.reader.cacheReadPages(4, 4, out));
    EXPECT_EQ(u.bench.commands(), (std::vector<Bytes>{{0x30, 6}}));
    EXPECT_EQ(out, (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0}));
}

// Offsets count bytes from page 4. Offset 5 or 6 falls in page 5 (4 + 5/4 = 5), so one READ there
// returns the bytes. Offset 0 with length 32 takes three READs.
TEST(UltralightCCardReader, ReadDataTakesItsBytesFromWholePages)
{
    struct Row {
        int offset, length;
        std::vector<Bytes> reads;
    } rows[] = {
        {0, 32, {{0x30, 4}, {0x30, 8}, {0x30, 12}}}, // pages 4 to 12
        {5, 3, {{0x30, 5}}},                         // pages 5 and 6
        {6, 2, {{0x30, 5}}},                         // pages 5 and 6
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offset);
        Ulc u;
        Bytes memory(64);
        for (size_t i = 0; i < memory.size(); ++i)
            memory[i] = static_cast<uint8_t>(0x40 + i);
        for (int p = 0; p < 16; ++p)
            u.card->setPage(4 + p, Bytes(memory.begin() + p * 4, memory.begin() + p * 4 + 4));
        Bytes out = {0xEE};
        // out starts as {0xEE} and must end up as exactly the requested bytes, so readData
        // replaces out instead of appending to it.
        ASSERT_TRUE(u.reader.readData(out, r.offset, r.length));
        EXPECT_EQ(u.bench.commands(), r.reads);
        EXPECT_EQ(out, Bytes(memory.begin() + r.offset, memory.begin() + r.offset + r.length));
    }
}

TEST(UltralightCCardReader, WritePagesSkipsWhatTheCacheHolds)
{
    Ulc u;
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // Pages never read or written go to the card even when it holds the bytes.
    u.card->setPage(4, {1, 2, 3, 4});
    // The cache is empty at first, so both pages are sent even though page 4 already holds the
    // same bytes on the card.
    ASSERT_TRUE(u.reader.writePages(4, 2, data));
    EXPECT_EQ(u.bench.commands(), (std::vector<Bytes>{{0xA2, 4, 1, 2, 3, 4}, {0xA2, 5, 5, 6, 7, 8}}));

    u.bench.clear();
    CardLogLines log;
    // Both pages are now cached with this content, so nothing is sent and each page is logged as
    // skipped.
    ASSERT_TRUE(u.reader.writePages(4, 2, data));
    EXPECT_TRUE(u.bench.commands().empty());
    EXPECT_TRUE(linesInOrder(log.stop(), {"[0004] : 01020304 [SKIP]", "[0005] : 05060708 [SKIP]"}));

    // Only the changed page; a failing page stops the rest.
    ASSERT_TRUE(u.reader.writePages(4, 2, {1, 2, 3, 4, 9, 9, 9, 9}));
    EXPECT_EQ(u.bench.commands(), (std::vector<Bytes>{{0xA2, 5, 9, 9, 9, 9}}));
    SimFault fault;
    fault.command = 0xA2;
    u.bench.driver->injectFault(fault);
    u.bench.clear();
    // The first WRITE, to page 6, is lost. The reader must stop there, so page 7 is never sent and
    // only one command appears.
    EXPECT_FALSE(u.reader.writePages(6, 2, Bytes(8, 0x33)));
    EXPECT_EQ(u.reader.error().what(), "writePages: [0006] : ERROR Timeout");
    EXPECT_EQ(u.bench.commands().size(), 1u);
}

TEST(UltralightCCardReader, WritePagesNeverReachesPastItsData)
{
    Ulc u;
    // Six bytes cannot fill two pages, which need eight. This base rejects the call outright and
    // sends nothing.
    EXPECT_FALSE(u.reader.writePages(4, 2, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(u.reader.error().what(), "writePages: Incorrect data length : 6 bytes");
    EXPECT_TRUE(u.bench.commands().empty());
}

TEST(UltralightCCardReader, ReadErrorsAndShortCounts)
{
    Ulc u;
    SimFault fault;
    fault.command = 0x30;
    // With skip = 1, the READ at page 4 succeeds and the READ at page 8 is lost.
    fault.skip = 1;
    u.bench.driver->injectFault(fault);
    Bytes out;
    EXPECT_FALSE(u.reader.normalReadPages(4, 8, out));
    EXPECT_EQ(u.reader.error().what(), "normalReadPages: [0008] : ERROR Timeout");
    // The failure does not roll back what was already read: the 16 bytes of the first READ stay in
    // out.
    EXPECT_EQ(out.size(), 16u); // the first READ stays appended
}

} // namespace
