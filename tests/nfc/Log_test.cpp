// The protocol trace: module prefixes and mask, the hex line formats of card
// and SAM exchanges, and the masking of secrets.
#include "nfc/Log.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Ultralight.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"
#include "support/NfcLogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the body with the NFC trace captured, returning its lines, their syslog priorities and
// whether the capture ran sandboxed.
NfcLogCapture capture(const std::function<void()>& body)
{
    return captureNfcLog(body);
}

// Used after capture, so the body has already run; without a private mount namespace no lines were
// caught and the test is skipped rather than failed.
#define SKIP_WITHOUT_SANDBOX(log)                                                                                   \
    if (!(log).sandboxed)                                                                                           \
    GTEST_SKIP() << "no private mount namespace for a syslog sink"

// Newline-joined captured lines, appended to failure messages so the whole trace shows.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST(NfcLog, PrefixesArePaddedToTwelveCharacters)
{
    struct Row {
        NFC::Log::Module module;
        const char* prefix;
    } rows[] = {
        {NFC::Log::Reader, "[NFCReader] "}, {NFC::Log::Crypto, "[NFCCrypto] "}, {NFC::Log::Card, "[Card]      "},
        {NFC::Log::SAM, "[SAM]       "},     {NFC::Log::ISO7816, "[ISO7816]   "}, {NFC::Log::ISO14443, "[ISO14443]  "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.prefix);
        EXPECT_EQ(row.prefix, NFC::Log::prefix(row.module));
        // Each prefix is the bracketed name padded with spaces to twelve characters so trace
        // columns line up, e.g. "[SAM]" gets seven spaces.
        EXPECT_EQ(12u, NFC::Log::prefix(row.module).size());
    }
    // Module values are single bits; 3 sets two of them and so matches no prefix, giving an empty
    // string.
    EXPECT_EQ("", NFC::Log::prefix(static_cast<NFC::Log::Module>(3)));
}

TEST(NfcLog, PrintFiltersByModuleAndLogsAtDebug)
{
    auto log = capture([] {
        NFC::Log::print(NFC::Log::Reader, "Found '%s' device : %s", "Elatec", "TWN4/1.0");
        // Disabling Reader drops only its lines; SAM keeps printing, and re-enabling restores
        // Reader output.
        NFC::Log::disable(NFC::Log::Reader);
        NFC::Log::print(NFC::Log::Reader, "hidden %d", 1);
        NFC::Log::print(NFC::Log::SAM, "still shown");
        NFC::Log::enable(NFC::Log::Reader);
        NFC::Log::print(NFC::Log::Reader, "shown again");
        // Two bits: the mask passes, no single prefix matches.
        NFC::Log::print(static_cast<NFC::Log::Module>(3), "no prefix");
        // The std::string overload prints its text as is, so the percent sign is not read as a
        // format directive.
        NFC::Log::print(NFC::Log::Card, std::string("100% plain"));
    });
    SKIP_WITHOUT_SANDBOX(log);
    std::vector<std::string> expected = {
        "[NFCReader] Found 'Elatec' device : TWN4/1.0", "[SAM]       still shown", "[NFCReader] shown again",
        "no prefix", "[Card]      100% plain",
    };
    EXPECT_EQ(expected, log.lines) << joined(log.lines);
    // Every line goes out at facility local1, level debug: 17 * 8 + 7 = 143.
    for (int priority : log.priorities)
        EXPECT_EQ(8 * 17 + 7, priority); // LOG_LOCAL1, LOG_DEBUG
}

TEST(NfcLog, ContactlessFramesAreTracedWithLengthAndHex)
{
    auto log = capture([] {
        NFC::Log::outgoingPICC({0x60, 0xF8, 0x32});
        NFC::Log::incomingPICC({});
        NFC::Log::incomingPICC(Bytes(120, 0xAB));
    });
    SKIP_WITHOUT_SANDBOX(log);
    ASSERT_EQ(3u, log.lines.size()) << joined(log.lines);
    // A line is prefix, direction (> sent, < received), byte count, then uppercase hex with no
    // separators.
    EXPECT_EQ("[ISO14443]  > (  3) 60F832", log.lines[0]);
    EXPECT_EQ("[ISO14443]  < (  0) ", log.lines[1]);
    std::string hex;
    for (int i = 0; i < 120; ++i)
        hex += "AB";
    // The count is padded to two digits after "( ", so 3 shows as "(  3)" while 120 widens the
    // field to "( 120)"; an empty frame still ends with a space.
    EXPECT_EQ("[ISO14443]  < ( 120) " + hex, log.lines[2]);
}

TEST(NfcLog, SlotExchangesAreTracedAsHeaderDataAndStatus)
{
    auto log = capture([] {
        NFC::Driver::APDUHeader apdu;
        apdu.cla = 0x80;
        apdu.ins = 0x84;
        apdu.hasLe = true;
        apdu.le = 4;
        NFC::Log::outgoingPDU(apdu, nullptr);
        Bytes answer = {0x01, 0x02, 0x03, 0x04};
        // An answer is traced as its data followed by the two status bytes, and the count includes
        // them: four data bytes plus 9000 give 6.
        NFC::Log::incomingPDU(&answer, 0x9000);

        // Only the low byte of Lc shows; no Le without hasLe.
        NFC::Driver::APDUHeader longer;
        longer.cla = 0x80;
        longer.ins = 0x60;
        longer.lc = 0x0105;
        Bytes data = {0xAA, 0xBB};
        // Lc 0x0105 shows as 05, followed by the data: CLA, INS, P1, P2, Lc and two data bytes
        // make 7.
        NFC::Log::outgoingPDU(longer, &data);
        // With no data only the status word is traced, count 2.
        NFC::Log::incomingPDU(nullptr, 0x6A82);

        NFC::Driver::TPDUHeader tpdu{0x00, 0xC0, 0x00, 0x00, 0x2C};
        // A TPDU header is traced as its five bytes, with any data appended after them.
        NFC::Log::outgoingPDU(tpdu, nullptr);
        NFC::Driver::TPDUHeader withData{0x80, 0x18, 0x00, 0x00, 0x02};
        NFC::Log::outgoingPDU(withData, &data);
    });
    SKIP_WITHOUT_SANDBOX(log);
    std::vector<std::string> expected = {
        "[ISO7816]   > (  6) 808400000004", "[ISO7816]   < (  6) 010203049000",
        "[ISO7816]   > (  7) 8060000005AABB", "[ISO7816]   < (  2) 6A82",
        "[ISO7816]   > (  5) 00C000002C", "[ISO7816]   > (  7) 8018000002AABB",
    };
    EXPECT_EQ(expected, log.lines) << joined(log.lines);
}

TEST(NfcLog, SecretsAreMaskedKeepingTheLength)
{
    auto log = capture([] {
        // PWD_AUTH: password and its CRC_A.
        NFC::Log::outgoingPICC({0x1B, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB});
        // WRITE of the Ultralight C key pages and the EV1 password page.
        NFC::Log::outgoingPICC({0xA2, 0x2C, 0x42, 0x52, 0x45, 0x41, 0x11, 0x22});
        // Masked frames keep the command byte and, for these writes, the page number, then print
        // two asterisks per hidden byte so count and width still match; pages 0x2C and 0x27 are
        // masked while page 0x04 below prints in full.
        NFC::Log::outgoingPICC({0xA2, 0x27, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22});
        // An ordinary WRITE stays readable.
        NFC::Log::outgoingPICC({0xA2, 0x04, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22});
        // COMPATIBILITY_WRITE to a key page: the data frame that follows.
        NFC::Log::outgoingPICC({0xA0, 0x2D, 0x11, 0x22});
        // After COMPATIBILITY_WRITE to a key page the command itself prints plainly and only the
        // following data frame is hidden in full; the frame after that is plain again, so masking
        // covers one frame.
        NFC::Log::outgoingPICC(Bytes(18, 0x5A));
        NFC::Log::outgoingPICC({0x30, 0x04, 0x26, 0xEE});
        // DESFire ChangeKey, native and wrapped.
        NFC::Log::outgoingPICC({0xC4, 0x01, 0xDE, 0xAD, 0xBE, 0xEF});
        // ChangeKey keeps its key number visible; in the wrapped form everything up to the key
        // number stays, e.g. 90 C4 00 00 03 01, and the remaining three bytes are masked.
        NFC::Log::outgoingPICC({0x90, 0xC4, 0x00, 0x00, 0x03, 0x01, 0xDE, 0xAD, 0x00});
        // MIFARE SAM ChangeKeyEntry data and DumpSessionKey answer.
        NFC::Driver::APDUHeader change;
        change.cla = 0x80;
        change.ins = 0xC1;
        change.p1 = 0x05;
        change.lc = 3;
        Bytes key = {0x01, 0x02, 0x03};
        NFC::Log::outgoingPDU(change, &key);
        Bytes ok;
        // The answer to ChangeKeyEntry carries no data and prints plainly; only the outgoing key
        // data is hidden.
        NFC::Log::incomingPDU(&ok, 0x9000);
        NFC::Driver::APDUHeader dump;
        dump.cla = 0x80;
        dump.ins = 0xD5;
        dump.hasLe = true;
        NFC::Log::outgoingPDU(dump, nullptr);
        // For DumpSessionKey the answer data is masked, while the status word 9000 still shows.
        NFC::Log::incomingPDU(&key, 0x9000);
        // Any frame under a Secret guard.
        {
            NFC::Log::Secret secret;
            NFC::Log::outgoingPICC({0x30, 0x04, 0x26, 0xEE});
            // Under the guard an outgoing frame keeps only its first byte and an incoming one is
            // hidden entirely; once the guard is gone the same answer prints in full.
            NFC::Log::incomingPICC({0x01, 0x02});
        }
        NFC::Log::incomingPICC({0x01, 0x02});
    });
    SKIP_WITHOUT_SANDBOX(log);
    std::vector<std::string> expected = {
        "[ISO14443]  > (  7) 1B************",
        "[ISO14443]  > (  8) A22C************",
        "[ISO14443]  > (  8) A227************",
        "[ISO14443]  > (  8) A204010203041122",
        "[ISO14443]  > (  4) A02D1122",
        "[ISO14443]  > ( 18) " + std::string(36, '*'),
        "[ISO14443]  > (  4) 300426EE",
        "[ISO14443]  > (  6) C401********",
        "[ISO14443]  > (  9) 90C400000301******",
        "[ISO7816]   > (  8) 80C1050003******",
        "[ISO7816]   < (  2) 9000",
        "[ISO7816]   > (  6) 80D5000000" "00",
        "[ISO7816]   < (  5) ******9000",
        "[ISO14443]  > (  4) 30******",
        "[ISO14443]  < (  2) ****",
        "[ISO14443]  < (  2) 0102",
    };
    EXPECT_EQ(expected, log.lines) << joined(log.lines);
}

TEST(NfcLog, PasswordAuthenticationNeverShowsThePassword)
{
    auto log = capture([] {
        auto driver = SimDriver::make();
        auto card = std::make_shared<SimUltralightEV1>();
        card->setPassword(0x5EC2E7F1u, 0xBEEF);
        driver->putCard(card);
        int type;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        uint16_t pack = 0;
        // The two overloads each trace a command and an answer, giving four lines; no line may
        // contain the password's hex.
        tag.authenticatePass(0x5EC2E7F1u, pack);
        tag.authenticatePass(Bytes{0x5E, 0xC2, 0xE7, 0xF1}, ats);
    });
    SKIP_WITHOUT_SANDBOX(log);
    ASSERT_EQ(4u, log.lines.size()) << joined(log.lines);
    for (const auto& line : log.lines)
        EXPECT_EQ(std::string::npos, line.find("5EC2E7F1")) << line;
    EXPECT_EQ("[ISO14443]  > (  7) 1B************", log.lines[0]);
    EXPECT_EQ("[ISO14443]  > (  7) 1B************", log.lines[2]);
}

TEST(NfcLog, KeyPageWritesNeverShowAKeyByte)
{
    // Distinct bytes, so that any one of them showing up in a line is found.
    const Bytes key = {0xC1, 0xC2, 0xC3, 0xC4, 0xD1, 0xD2, 0xD3, 0xD4};
    auto log = capture([&] {
        auto driver = SimDriver::make();
        auto card = std::make_shared<SimUltralightC>();
        driver->putCard(card);
        int type;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        tag.write(0x2C, Bytes(key.begin(), key.begin() + 4));
        tag.compWrite(0x2D, Bytes(key.begin() + 4, key.end()));
    });
    SKIP_WITHOUT_SANDBOX(log);
    ASSERT_EQ(6u, log.lines.size()) << joined(log.lines);
    for (const auto& line : log.lines) {
        // Received lines are skipped; outgoing hex is compared at byte boundaries only, so a match
        // straddling two bytes is not counted.
        if (line.find("[ISO14443]  >") != 0)
            continue;
        std::string hex = line.substr(line.find(") ") + 2);
        for (uint8_t byte : key)
            for (size_t at = 0; at + 1 < hex.size(); at += 2)
                EXPECT_NE(String::toHex(Bytes{byte}), hex.substr(at, 2)) << line;
    }
    // The fifth line is the data frame after COMPATIBILITY_WRITE, 18 bytes and fully masked.
    EXPECT_EQ("[ISO14443]  > ( 18) " + std::string(36, '*'), log.lines[4]);
}

// Above debug level no trace line goes out, yet the transports still learn
// which frames carry a key, for their own lines at a level that is shown.
TEST(NfcLog, BelowDebugNothingIsTracedAndSecretsAreStillTracked)
{
    auto log = capture([] {
        ::Log::setLevel(::Log::Level::Info);
        // At Info the debug trace and prints are dropped, so only the info line below is captured.
        NFC::Log::print(NFC::Log::Reader, "hidden %d", 1);
        NFC::Log::print(NFC::Log::Card, std::string("hidden too"));
        NFC::Log::outgoingPICC({0xC4, 0x00, 0x11, 0x22}); // DESFire ChangeKey
        const bool keyOut = NFC::Log::masksOutgoing();
        NFC::Log::incomingPICC({0x00});
        // The flag set by ChangeKey lasts until its answer is seen, as the 1 then 0 in the
        // expected line show; DumpSessionKey likewise flags only its own answer.
        const bool afterAnswer = NFC::Log::masksOutgoing();
        NFC::Driver::APDUHeader dump;
        dump.cla = 0x80;
        dump.ins = 0xD5; // DumpSessionKey
        NFC::Log::outgoingPDU(dump, nullptr);
        const bool keyIn = NFC::Log::masksIncoming();
        NFC::Log::incomingPDU(nullptr, 0x9000);
        ::Log::info("masks %d %d %d %d", keyOut, afterAnswer, keyIn, NFC::Log::masksIncoming());
    });
    SKIP_WITHOUT_SANDBOX(log);
    EXPECT_EQ(std::vector<std::string>{"masks 1 0 1 0"}, log.lines) << joined(log.lines);
}

TEST(NfcLog, LinksTraceBothHalvesAlsoWhenTheExchangeFails)
{
    auto log = capture([] {
        auto driver = SimDriver::make();
        NFC::ISO14443 link(driver);
        Bytes answer;
        // No card in the field: the exchange fails, the answer is still traced.
        link.TDX4({0x60}, answer);
        auto card = std::make_shared<SimUltralightEV1>();
        driver->putCard(card);
        int type;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        link.TDX3({0x60, 0xF8, 0x32}, answer);

        NFC::ISO7816 slot(driver, 0);
        NFC::Driver::APDUHeader header;
        header.cla = 0x80;
        header.ins = 0x60;
        int sw = 0;
        Bytes response;
        // The slot traces the five header bytes (Lc shown as 00, no Le) and, for the failed
        // answer, a status of 0000.
        slot.exchangeAPDU(header, nullptr, &response, sw); // empty slot: fails
    });
    SKIP_WITHOUT_SANDBOX(log);
    std::vector<std::string> expected = {
        "[ISO14443]  > (  1) 60",
        "[ISO14443]  < (  0) ",
        "[ISO14443]  > (  3) 60F832",
        "[ISO14443]  < ( 10) 0004030101000E034589",
        "[ISO7816]   > (  5) 8060000000",
        "[ISO7816]   < (  2) 0000",
    };
    EXPECT_EQ(expected, log.lines) << joined(log.lines);
}

} // namespace
