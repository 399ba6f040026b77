// The PexoLUC reader's page layer against the Ultralight EV1 model (FAST_READ
// and the cache, the READ fallback, skipped and failing page writes, the
// configuration pages, PWD_AUTH) and its SAM operations against the MIFARE
// SAM model (password and key activation once per reader, the logical
// channel set back after success and failure, no SAM).

#include "cards/PexoLUC/CardReader.h"
#include "support/PexoLucBench.h"

#include "support/CardLogLines.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace PexoLucTest;
using LucBench = TicketBench<PexoLUC::CardReader>;

// Each user page p filled with the byte p.
std::shared_ptr<SimUltralightEV1> numberedCard()
{
    // Pages 4 to 35 each hold four copies of their own page number, so any byte's value shows
    // which page it came from.
    auto card = std::make_shared<SimUltralightEV1>();
    for (int p = 4; p < 36; ++p)
        card->setPage(p, Bytes(4, static_cast<uint8_t>(p)));
    return card;
}

// Expected bytes for pages first to end, end excluded: numbered(4, 26) is 22 pages, or 88 bytes.
Bytes numbered(int first, int end)
{
    Bytes out;
    for (int p = first; p < end; ++p)
        out.insert(out.end(), 4, static_cast<uint8_t>(p));
    return out;
}

// Counts the lines that contain text anywhere, not only at the start.
size_t countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ---------------------------------------------------------------- reading

TEST(PexoLUCPages, OneFastReadThenTheCacheAnswers)
{
    LucBench b(numberedCard());
    Bytes out = {0xEE};
    CardLogLines log;
    // readPages appends to out: the leading 0xEE must survive. Its end is exclusive, while
    // FAST_READ (0x3A) takes an inclusive last page, so pages 4 to 26 go out as 4 to 25.
    ASSERT_TRUE(b.reader->readPages(4, 26, out));
    auto lines = log.stop();
    EXPECT_EQ(out, cat({0xEE}, numbered(4, 26))) << "appended";
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0x3A, 4, 25}}));
    EXPECT_EQ(countLines(lines, "[PexoLUC] ["), 22u);
    EXPECT_TRUE(linesInOrder(lines, {"Reading pages 4 to 26", "[0004] : 04040404", "[0025] : 19191919"}));
    EXPECT_TRUE(noLineWith(lines, "[Cached]"));

    b.clear();
    Bytes again;
    CardLogLines cached;
    // Every page is now cached, so no command is sent and each of the 22 pages logs a [Cached]
    // line.
    ASSERT_TRUE(b.reader->readPages(4, 26, again));
    lines = cached.stop();
    EXPECT_EQ(again, numbered(4, 26));
    EXPECT_TRUE(b.commands().empty());
    EXPECT_EQ(countLines(lines, "[Cached]"), 22u);
}

TEST(PexoLUCPages, OnlyTheUncachedTailIsFastRead)
{
    LucBench b(numberedCard());
    Bytes head;
    // Pages 4 to 9 are cached first, so the later FAST_READ starts at page 10.
    ASSERT_TRUE(b.reader->readPages(4, 10, head));
    b.clear();
    Bytes out;
    ASSERT_TRUE(b.reader->readPages(4, 26, out));
    EXPECT_EQ(out, numbered(4, 26));
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0x3A, 10, 25}}));
}

TEST(PexoLUCPages, ReadFallbackWhenFastReadFails)
{
    LucBench b(numberedCard());
    // The lost FAST_READ makes the reader fall back to READ (0x30). Each READ returns four pages,
    // so six of them, at 4, 8 and on to 24, cover pages 4 to 27.
    b.bench.driver->injectFault(ultralighttest::lostFrame(0x3A));
    Bytes out;
    ASSERT_TRUE(b.reader->readPages(4, 26, out));
    EXPECT_EQ(out, numbered(4, 26));
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0x3A, 4, 25}, {0x30, 4}, {0x30, 8}, {0x30, 12}, {0x30, 16},
                                                {0x30, 20}, {0x30, 24}}));
    // The pages came: the FAST_READ failure is not left as the last error.
    EXPECT_EQ(b.reader->error().code(), 0);

    // The last READ cached pages 26 and 27 too.
    b.clear();
    Bytes tail;
    // Pages 26 and 27 came with the READ at 24 and are answered from the cache.
    ASSERT_TRUE(b.reader->readPages(26, 28, tail));
    EXPECT_EQ(tail, numbered(26, 28));
    EXPECT_TRUE(b.commands().empty());
}

TEST(PexoLUCPages, BothReadsFailing)
{
    LucBench b(numberedCard());
    b.bench.driver->injectFault(ultralighttest::lostFrame(0x3A));
    // The second argument lets the first READ through and loses the next, the one at page 8.
    b.bench.driver->injectFault(ultralighttest::lostFrame(0x30, 1));
    Bytes out = {0xEE};
    // On failure, out is left untouched even though the READ of page 4 succeeded.
    EXPECT_FALSE(b.reader->readPages(4, 26, out));
    EXPECT_EQ(out, Bytes{0xEE}) << "left as it was";
    EXPECT_EQ(b.reader->error().what(), "normalRead: Error reading page (8): 253");
}

// ---------------------------------------------------------------- writing

TEST(PexoLUCPages, UnchangedPagesAreSkipped)
{
    LucBench b(numberedCard());
    Bytes pages;
    ASSERT_TRUE(b.reader->readPages(4, 26, pages));
    b.clear();
    CardLogLines log;
    // Writing back what was read sends no WRITE (0xA2): every page matches its cached copy.
    ASSERT_TRUE(b.reader->writePages(4, 26, pages));
    auto lines = log.stop();
    EXPECT_TRUE(b.commands().empty());
    EXPECT_EQ(countLines(lines, "Skipping page (no changes) : "), 22u);
    EXPECT_TRUE(linesInOrder(lines, {"Skipping page (no changes) : 4", "Skipping page (no changes) : 25"}));

    // A changed page is written; an uncached one always is.
    pages[4 * 3] = 0xAA;
    ASSERT_TRUE(b.reader->writePages(4, 26, pages));
    ASSERT_TRUE(b.reader->writePages(30, 31, Bytes(4, 30)));
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0xA2, 7, 0xAA, 7, 7, 7}, {0xA2, 30, 30, 30, 30, 30}}));
}

TEST(PexoLUCPages, AFailingThirdPageLeavesTheFirstTwoWrittenAndCached)
{
    LucBench b(numberedCard());
    // The third WRITE is lost, so page 6 fails. Pages 4 and 5 are already on the card and page 7
    // is never attempted.
    b.bench.driver->injectFault(ultralighttest::lostFrame(0xA2, 2));
    Bytes data = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    EXPECT_FALSE(b.reader->writePages(4, 8, data));
    EXPECT_EQ(b.reader->error().code(), 202);
    EXPECT_EQ(b.reader->error().what(), "writePages: Error writing page (6): 253");
    EXPECT_EQ(b.card->page(4), (Bytes{1, 1, 1, 1}));
    EXPECT_EQ(b.card->page(5), (Bytes{2, 2, 2, 2}));
    EXPECT_EQ(b.card->page(6), (Bytes{6, 6, 6, 6}));
    EXPECT_EQ(b.card->page(7), (Bytes{7, 7, 7, 7}));

    b.clear();
    // The retry sends only pages 6 and 7: pages 4 and 5 are cached with their new contents.
    ASSERT_TRUE(b.reader->writePages(4, 8, data));
    EXPECT_EQ(codes(b.commands()), (std::vector<uint8_t>{0xA2, 0xA2})) << "pages 4 and 5 were cached";
    EXPECT_EQ(b.commands().front()[1], 6);
}

TEST(PexoLUCPages, TooFewBytesAreRefused)
{
    LucBench b(numberedCard());
    // Four pages need 16 bytes; 15 are refused before any command is sent.
    EXPECT_FALSE(b.reader->writePages(4, 8, Bytes(15, 0x11)));
    EXPECT_EQ(b.reader->error().what(), "writePages: Incorrect buffer length : 15 bytes");
    EXPECT_TRUE(b.commands().empty());
}

// ---------------------------------------------------------------- configuration

TEST(PexoLUCPages, WriteConfigPagesInOrderWithThePasswordMasked)
{
    LucBench b;
    PexoLUC::CardReader::Configuration c;
    c.mirror = 0;
    c.auth0 = 4;
    c.access = 0x80;
    c.vctid = 5;
    c.pwd = 0x8A3B5C1D;
    c.pack = 0xE29F;
    CardLogLines log;
    // Pages go out in the order 38, 39, 40, 37. Page 38 carries access and vctid in bytes 0 and 1,
    // page 39 the password in big-endian order, page 40 the PACK, and page 37 AUTH0 in byte 3.
    ASSERT_TRUE(b.reader->writeConfig(c));
    auto lines = log.stop();
    // AUTH0 last: written first, it would lock pages 38-40 at once.
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0xA2, 38, 0x80, 0x05, 0x00, 0x00},
                                                {0xA2, 39, 0x8A, 0x3B, 0x5C, 0x1D},
                                                {0xA2, 40, 0xE2, 0x9F, 0x00, 0x00},
                                                {0xA2, 37, 0x00, 0x00, 0x00, 0x04}}));
    // The password and PACK pages log only asterisks.
    EXPECT_TRUE(linesInOrder(lines, {"[0038] : 80050000", "[0039] : ********", "[0040] : ********",
                                     "[0037] : 00000004"}));
    EXPECT_TRUE(noLineWith(lines, "8A3B5C1D"));
    // The reader's own lines; the protocol trace shows the PACK, which the
    // card sends in clear at every PWD_AUTH anyway.
    for (const std::string& l : lines) {
        // Only lines beginning with [PexoLUC] are held to hiding the PACK.
        if (l.rfind("[PexoLUC]", 0) == 0) {
            EXPECT_EQ(l.find("E29F"), std::string::npos) << l;
        }
    }

    EXPECT_EQ(b.card->page(37), (Bytes{0x00, 0x00, 0x00, 0x04}));
    EXPECT_EQ(b.card->page(39), (Bytes{0x8A, 0x3B, 0x5C, 0x1D}));
}

TEST(PexoLUCPages, ReadConfig)
{
    auto card = std::make_shared<SimUltralightEV1>();
    card->setPage(37, {0x04, 0x00, 0x00, 0x30});
    card->setPage(38, {0x40, 0x07, 0x00, 0x00});
    card->setPassword(0x11223344, 0xABCD);
    LucBench b(card);
    PexoLUC::CardReader::Configuration r;
    // One READ of page 37 returns pages 37 to 40. Page 37 byte 0 is the mirror and byte 3 is
    // AUTH0; page 38 bytes 0 and 1 are access and vctid.
    ASSERT_TRUE(b.reader->readConfig(r));
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0x30, 37}}));
    EXPECT_EQ(r.mirror, 0x04);
    EXPECT_EQ(r.auth0, 0x30);
    EXPECT_EQ(r.access, 0x40);
    EXPECT_EQ(r.vctid, 0x07);
    EXPECT_EQ(r.pwd, 0u) << "PWD and PACK read as zeros";
    EXPECT_EQ(r.pack, 0u);

    b.bench.driver->injectFault(ultralighttest::lostFrame(0x30));
    EXPECT_FALSE(b.reader->readConfig(r));
    EXPECT_EQ(b.reader->error().what(), "readConfig: Error reading page (37): 253");
}

TEST(PexoLUCPages, WriteConfigStopsAtTheFailingPage)
{
    LucBench b;
    // Lets the first WRITE (page 38) through and loses the second, so writeConfig stops at page 39
    // having sent two commands. Page 37 is never written.
    b.bench.driver->injectFault(ultralighttest::lostFrame(0xA2, 1));
    EXPECT_FALSE(b.reader->writeConfig(PexoLUC::CardReader::Configuration()));
    EXPECT_EQ(b.reader->error().what(), "writeConfig: Error writing page (39): 253");
    EXPECT_EQ(b.commands().size(), 2u);
}

TEST(PexoLUCPages, VerifyPassword)
{
    auto card = std::make_shared<SimUltralightEV1>();
    card->setPassword(0x11223344, 0xABCD);
    LucBench b(card);
    // PWD_AUTH (0x1B) sends the password's four bytes in big-endian order.
    EXPECT_TRUE(b.reader->verifyPassword(0x11223344, 0xABCD));
    EXPECT_EQ(b.commands(), (std::vector<Bytes>{{0x1B, 0x11, 0x22, 0x33, 0x44}}));

    // A correct password with the wrong expected PACK fails with code 202. Both values are masked
    // in the text.
    EXPECT_FALSE(b.reader->verifyPassword(0x11223344, 0xABCE));
    EXPECT_EQ(b.reader->error().code(), 202);
    EXPECT_EQ(b.reader->error().what(), "verifyPassword: Password authenticate mismatch (exp=****, recv=****4x)");

    EXPECT_FALSE(b.reader->verifyPassword(0x11223345, 0xABCD));
    EXPECT_EQ(b.reader->error().what(), "verifyPassword: Error authenticating password : 1");
}

// ---------------------------------------------------------------- SAM

TEST(PexoLUCSam, PasswordDerivedOnceOnChannelOneAndNeverLogged)
{
    LucBench b;
    b.sam->setLogicalChannel(0);
    const Bytes uid = b.uid();
    uint32_t pwd = 0;
    uint16_t pk = 0;
    CardLogLines log;
    // The second call sends nothing to the SAM and logs the masked skip line instead.
    ASSERT_TRUE(b.reader->generatePassword(uid, pwd, pk));
    ASSERT_TRUE(b.reader->generatePassword(uid, pwd, pk));
    auto lines = log.stop();
    EXPECT_EQ(pwd, password(uid));
    EXPECT_EQ(pk, pack(uid));
    // The reader works on channel 1 (class byte 0x81) and sets the SAM back to the channel 0 it
    // found.
    EXPECT_EQ(b.sam->logicalChannel(), 0);

    const auto& frames = b.model->frames();
    ASSERT_EQ(frames.size(), 2u) << "one activation, one encipherment";
    EXPECT_EQ(frames[0].ins, 0x01);
    EXPECT_EQ(frames[0].cla, 0x81);
    EXPECT_EQ(frames[0].p1, 0x01) << "diversified";
    // The activation data is 21, 0 followed by the UID, with P1 0x01 selecting diversification.
    EXPECT_EQ(frames[0].data, cat({21, 0}, uid));
    EXPECT_EQ(frames[1].ins, 0x0E);
    EXPECT_EQ(frames[1].cla, 0x81);

    EXPECT_TRUE(linesInOrder(lines, {"Generating password for " + hex(uid),
                                     "Skipping password generation (pwd=0x********, ack=0x****)"}));
    const std::string pwdText = String::format("%08x", pwd);
    const std::string packText = String::format("%04x", pk);
    // The password, the PACK and the enciphered block must not appear in any line, in any letter
    // case.
    for (const std::string& secret : {pwdText, packText, hex(passwordBlock(uid))}) {
        SCOPED_TRACE(secret);
        for (const std::string& l : lines) {
            std::string lower = l;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            std::string s = secret;
            std::transform(s.begin(), s.end(), s.begin(), ::tolower);
            EXPECT_EQ(lower.find(s), std::string::npos) << l;
        }
    }
}

TEST(PexoLUCSam, EachKeyActivatedOncePerReaderOnItsChannel)
{
    LucBench b;
    b.sam->setLogicalChannel(0);
    const Bytes data(80, 0x5A);
    Bytes cert;
    ASSERT_TRUE(b.reader->generateCert(cert, data));
    EXPECT_EQ(cert, mac(b.uid(), data));
    ASSERT_TRUE(b.reader->verifyCert(cat(data, cert)));
    Bytes enciphered, back;
    ASSERT_TRUE(b.reader->encryptData(enciphered, Bytes(16, 0x33)));
    ASSERT_TRUE(b.reader->decryptData(back, enciphered));
    EXPECT_EQ(back, Bytes(16, 0x33));
    // 16 bytes is a whole AES block, so the ciphertext is plain AES-CBC with a zero IV under key
    // 23 diversified by the UID.
    EXPECT_EQ(enciphered, aesCbcZeroIv(offlineKey(Key23, b.uid()), Bytes(16, 0x33))) << "a whole block: no padding";

    std::vector<std::pair<uint8_t, uint8_t>> seen; // instruction, class byte
    for (const auto& f : b.model->frames())
        seen.emplace_back(f.ins, f.cla);
    // MAC operations use key 22 on channel 2 (0x82) and ciphering uses key 23 on channel 3 (0x83).
    // Each key is activated once (0x01) before its first use and not again.
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{
                        {0x01, 0x82}, {0x7C, 0x82}, {0x5C, 0x82}, {0x01, 0x83}, {0x0E, 0x83}, {0x0D, 0x83}}));
    EXPECT_EQ(b.model->frames()[0].data, cat({22, 0}, b.uid()));
    EXPECT_EQ(b.model->frames()[3].data, cat({23, 0}, b.uid()));
    EXPECT_EQ(b.sam->logicalChannel(), 0);

    // A new reader activates again.
    b.newReader();
    ASSERT_TRUE(b.reader->verifyCert(cat(data, cert)));
    // The new reader activates key 22 again before VerifyMAC (0x5C).
    EXPECT_EQ(b.samInstructions(), (std::vector<uint8_t>{0x01, 0x5C}));
}

TEST(PexoLUCSam, AWrongMacIsRefusedWithTheSamText)
{
    LucBench b;
    // 80 data bytes followed by an 8-byte MAC, all zero.
    Bytes data = cat(Bytes(80, 0x00), Bytes(8, 0x00));
    EXPECT_FALSE(b.reader->verifyCert(data));
    EXPECT_EQ(b.reader->error().code(), 202);
    EXPECT_EQ(b.reader->error().what(),
              "verifyMac: " + NFC::MifareSAM::errorToStr(NFC::MifareSAM::AuthenticationError));
}

// An injected SAM error on each command: the operation fails with the SAM's
// text under its name, and the channel is set back.
TEST(PexoLUCSam, ChannelSetBackAfterASamError)
{
    using Run = std::function<bool(PexoLUC::CardReader&, const Bytes&)>;
    // Adapts generatePassword to the common signature, discarding its outputs.
    const Run password = [](PexoLUC::CardReader& r, const Bytes& uid) {
        uint32_t p = 0;
        uint16_t k = 0;
        return r.generatePassword(uid, p, k);
    };
    struct Case {
        const char* name;
        int activated; // the key activated before the error is injected: 0 none, else its channel
        Run run;
        const char* operation;
    } cases[] = {
        {"activation", 0, password, "activateOfflineKey"},
        {"encipherment", 1, password, "encipherOfflineData"},
        {"generate MAC", 2, [](PexoLUC::CardReader& r, const Bytes&) {
             Bytes m;
             return r.generateCert(m, Bytes(80, 1));
         }, "generateMac"},
        {"verify MAC", 2, [](PexoLUC::CardReader& r, const Bytes&) { return r.verifyCert(Bytes(88, 1)); },
         "verifyMac"},
        {"decipher", 3, [](PexoLUC::CardReader& r, const Bytes&) {
             Bytes o;
             return r.decryptData(o, Bytes(16, 1));
         }, "decipherOfflineData"},
    };
    // Each case gets a fresh bench. The key is activated beforehand (key 20 plus the channel) so
    // that the scripted 0x6985 hits the command the case names rather than an activation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LucBench b;
        b.sam->setLogicalChannel(0);
        if (c.activated) {
            ASSERT_TRUE(b.reader->activateOfflineKey(c.activated, 20 + c.activated, 0));
        }
        b.model->script(Sim::MifareSamModel::Scripted{false, 0x6985, {}});
        EXPECT_FALSE(c.run(*b.reader, b.uid()));
        EXPECT_EQ(b.reader->error().what(),
                  std::string(c.operation) + ": " +
                      NFC::MifareSAM::errorToStr(NFC::MifareSAM::ConditionsOfUseNotSatisfied));
        EXPECT_EQ(b.sam->logicalChannel(), 0);
    }
    // A failed activation is not remembered: the next call activates again.
    LucBench b;
    b.model->script(Sim::MifareSamModel::Scripted{false, 0x6985, {}});
    EXPECT_FALSE(b.reader->activateOfflineKey(2, 22, 0));
    EXPECT_TRUE(b.reader->activateOfflineKey(2, 22, 0));
    EXPECT_EQ(b.samInstructions(), (std::vector<uint8_t>{0x01, 0x01}));
}

TEST(PexoLUCSam, NothingPassesWithoutAMifareSam)
{
    // Both with no SAM and with a SAM of another kind, every operation fails with "No active SAM",
    // sends no card command and leaves cert empty.
    for (auto kind : {SamKind::None, SamKind::Other}) {
        SCOPED_TRACE(samName(kind));
        LucBench b(std::make_shared<SimUltralightEV1>(), kind);
        uint32_t p = 7;
        uint16_t k = 7;
        Bytes cert, out;
        EXPECT_FALSE(b.reader->generatePassword(b.uid(), p, k));
        EXPECT_EQ(b.reader->error().what(), "generatePassword: No active SAM");
        EXPECT_FALSE(b.reader->generateCert(cert, Bytes(80, 0)));
        EXPECT_TRUE(cert.empty());
        EXPECT_EQ(b.reader->error().what(), "generateCert: No active SAM");
        EXPECT_FALSE(b.reader->verifyCert(Bytes(88, 0)));
        EXPECT_EQ(b.reader->error().what(), "verifyCert: No active SAM");
        EXPECT_FALSE(b.reader->encryptData(out, Bytes(16, 0)));
        EXPECT_FALSE(b.reader->activateOfflineKey(2, 22, 0));
        EXPECT_EQ(b.reader->error().what(), "activateOfflineKey: No active SAM");
        EXPECT_TRUE(b.commands().empty());
    }
}

} // namespace
