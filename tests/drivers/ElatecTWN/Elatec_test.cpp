/*
 * Tests the Elatec command layer directly against one Binary-mode simulator shared by every case.
 * One table checks the parameter bytes each call sends. Another scripts a result and reply per
 * call and checks the verdict and outputs decoded from it, and further tests cover search replies
 * and what outputs hold after failures. The simulator and Elatec object live from SetUpTestSuite
 * to TearDownTestSuite, and SetUp clears the log so heard() sees only the current call. Because
 * the module is shared, each case scripts the reply it depends on rather than relying on earlier
 * state.
 */
#include "drivers/ElatecTWN/Elatec.h"

#include "drivers/ElatecTWN/PRS.h"
#include "sim/Twn4Sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// One module for the whole program: each case scripts the reply it needs
// and reads the parameters the module heard.
class ElatecTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static and shared, so detection runs once for the whole program.
        sim = new Twn4Sim(Twn4Sim::Mode::Binary);
        // Detection gets only the module's short window, which a simulator
        // on a busy machine can miss; try again as the driver's owner does.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            elatec = new Elatec(sim->path());
            // The loop stops when Binary framing is detected or after 30 s. In the second case the
            // last, undetected object is kept, and DetectsTheModuleMode reports it.
            if (elatec->transport().mode() == PRS::Binary || std::chrono::steady_clock::now() >= end)
                break;
            delete elatec;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    static void TearDownTestSuite()
    {
        delete elatec;
        delete sim;
    }
    void SetUp() override { sim->clearCommands(); }

    // The parameters of the only command heard since SetUp.
    static Bytes heard(uint16_t code)
    {
        auto cmds = sim->commands();
        EXPECT_EQ(1u, cmds.size());
        if (cmds.empty())
            return {};
        EXPECT_EQ(code, cmds.back().code);
        return cmds.back().params;
    }

    static Twn4Sim* sim;
    static Elatec* elatec;
};

// Out-of-class definitions of the static members, filled by SetUpTestSuite.
Twn4Sim* ElatecTest::sim = nullptr;
Elatec* ElatecTest::elatec = nullptr;

TEST_F(ElatecTest, DetectsTheModuleMode)
{
    EXPECT_EQ(PRS::Binary, elatec->transport().mode());
}

// Parameter bytes of commands, as the module hears them.
TEST_F(ElatecTest, ParameterEncoding)
{
    struct Case {
        const char* name;
        uint16_t code;
        std::function<bool()> call;
        Bytes params;
    };
    // A nine-byte APDU header with Lc 0x0002 and Le 0x0010 as little-endian pairs, and a flag byte
    // 0x01.
    Bytes header9 = {0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x01};
    Bytes data2 = {0xAA, 0xBB};
    Bytes header5 = {0x00, 0xA4, 0x04, 0x00, 0x02};
    Bytes tx3 = {0x30, 0x04, 0x26};
    Bytes sink;
    int sw = 0, a = 0, b = 0;
    // Multi-byte values go out little-endian: beep frequency 2600 = 0x0A28 as 28 0A, and -2 as FE
    // FF FF FF. ISO 7816 calls start with 0x20 plus the slot. pwdAuth sends only the first four
    // password bytes and the first two PACK bytes. Calls ending in "|| true" discard the result,
    // since only the bytes sent are compared.
    const Case cases[] = {
        {"beep", 0x0407, [] { return elatec->beep(50, 2600, 70, 0); }, {0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00}},
        {"sleep", 0x0007, [] { return elatec->sleep(0x01020304); }, {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {"setTagTypes", 0x0502, [] { return elatec->setTagTypes(0x11223344, 0x00000001); },
         {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00}},
        {"GPIOBlinkBits", 0x0405, [] { return elatec->GPIOBlinkBits(0x03, 0x0102, 0x0304); },
         {0x03, 0x02, 0x01, 0x04, 0x03}},
        {"toogleLED", 0x0413, [] { return elatec->toogleLED(0x05); }, {0x05}},
        {"rng", 0x0101, [&] { uint8_t v; return elatec->rng(v); }, {0x30}},
        {"getVersionString", 0x0004, [] { std::string t; return elatec->getVersionString(t); }, {0xFF}},
        {"searchTag", 0x0500, [&] { RFID::Card::Type t; return elatec->searchTag(sink, t) || true; }, {0xFF}},
        {"ISO7816_getSlotStatus slot 1", 0x1000, [&] { return elatec->ISO7816_getSlotStatus(1, &sink) || true; },
         {0x21}},
        {"ISO7816_IccPowerOn", 0x1001, [&] { return elatec->ISO7816_IccPowerOn(0, &sink, a, b) || true; },
         {0x20, 0xFF, 0x00}},
        {"ISO7816_transceive", 0x1004, [&] { return elatec->ISO7816_transceive(1, &data2, &sink) || true; },
         {0x21, 0x02, 0x00, 0xAA, 0xBB, 0xFF}},
        {"ISO7816_exchangeAPDU", 0x1005,
         [&] { return elatec->ISO7816_exchangeAPDU(0, &header9, &data2, &sink, sw) || true; },
         {0x20, 0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x01, 0x02, 0x00, 0xAA, 0xBB, 0xFF, 0x00}},
        {"ISO7816_exchangeAPDU without data", 0x1005,
         [&] { return elatec->ISO7816_exchangeAPDU(0, &header9, nullptr, &sink, sw) || true; },
         {0x20, 0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00}},
        {"ISO7816_exchangeTPDU", 0x1006,
         [&] { return elatec->ISO7816_exchangeTPDU(1, &header5, &data2, &sink, sw) || true; },
         {0x21, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x02, 0x00, 0xAA, 0xBB, 0x80, 0x00}},
        {"ISO14443_3_TDX", 0x1207, [&] { return elatec->ISO14443_3_TDX(&tx3, &sink) || true; },
         {0x03, 0x30, 0x04, 0x26, 0xFF, 0x30, 0x00}},
        {"ISO14443_4_TDX", 0x1203, [&] { return elatec->ISO14443_4_TDX(&data2, &sink) || true; },
         {0x02, 0xAA, 0xBB, 0xFF}},
        {"MifareClassic_login", 0x0B00,
         [] { return elatec->MifareClassic_login({1, 2, 3, 4, 5, 6}, 0x60, 4) || true; },
         {1, 2, 3, 4, 5, 6, 0x60, 0x04}},
        {"MifareClassic_writeValueBlock", 0x0B04,
         [] { return elatec->MifareClassic_writeValueBlock(5, -2) || true; }, {0x05, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"MifareUltralightEV1_pwdAuth", 0x0C0A,
         [] { return elatec->MifareUltralightEV1_pwdAuth({1, 2, 3, 4, 5}, {6, 7, 8}) || true; },
         {1, 2, 3, 4, 6, 7}},
        {"MifareUltralightC_authenticateSAM", 0x0C03,
         [] { return elatec->MifareUltralightC_authenticateSAM(1, 2, {9, 9}) || true; }, {1, 2, 2, 9, 9}},
        {"Crypto_init", 0x0E00, [] { return elatec->Crypto_init(3, {7, 8}); }, {0x00, 0x03, 0x02, 7, 8}},
        {"setParameters", 0x0009, [] { return elatec->setParameters({0x41, 0x01}) || true; }, {0x02, 0x41, 0x01}},
        {"fs_format", 0x1A01, [] { return elatec->fs_format() || true; }, {0x01, 0x44, 0x6F, 0x49, 0x74}},
        {"fs_open", 0x1A02, [] { return elatec->fs_open(2, 0x0A0B0C0D, 3) || true; },
         {0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x03}},
        {"fs_write", 0x1A08, [&] { return elatec->fs_write(4, &data2) || true; }, {0x04, 0x02, 0x00, 0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearCommands();
        // Unscripted commands the module does not offer get result 1: the
        // bytes sent are what counts here.
        c.call();
        EXPECT_EQ(c.params, heard(c.code));
    }
}

// A password under four bytes or a PACK under two is rejected before anything is sent.
TEST_F(ElatecTest, PasswordTooShortIsNotSent)
{
    EXPECT_FALSE(elatec->MifareUltralightEV1_pwdAuth({1, 2, 3}, {4, 5}));
    EXPECT_FALSE(elatec->MifareUltralightEV1_pwdAuth({1, 2, 3, 4}, {4}));
    EXPECT_TRUE(sim->commands().empty());
}

// Reply decoding: each row scripts one reply and checks the verdict.
TEST_F(ElatecTest, ReplyDecoding)
{
    struct Case {
        const char* name;
        uint16_t code;
        int result;
        Bytes reply;
        std::function<bool()> call;
        bool expected;
    };
    // lf and hf serve as outputs in several rows; rows that check them reset or overwrite them.
    uint32_t lf = 7, hf = 9;
    int value = 0;
    Bytes out;
    // Replies are decoded from the data, where d[0] is usually a success flag. For example, TPDU
    // reply 01, 04 00, CA FE, AF 91 gives length 4, data CA FE and sw 0x91AF. The APDU reply 01,
    // 02 00, 00 90 gives empty data and sw 0x9000. The four-byte variant fails because the
    // announced two bytes are not all there. ATQA needs exactly three data bytes and SAK exactly
    // two.
    const Case cases[] = {
        {"getTagTypes with 8 bytes", 0x0503, 0, {1, 0, 0, 0, 2, 0, 0, 0},
         [&] { return elatec->getTagTypes(lf, hf) && lf == 1 && hf == 2; }, true},
        {"getTagTypes short reply keeps the outputs", 0x0503, 0, {5, 5, 5},
         [&] { lf = 7; hf = 9; return elatec->getTagTypes(lf, hf) && lf == 7 && hf == 9; }, true},
        {"setParameters takes only 1 as true", 0x0009, 0, {0x02}, [] { return elatec->setParameters({1}); }, false},
        {"setParameters 1", 0x0009, 0, {0x01}, [] { return elatec->setParameters({1}); }, true},
        {"writeValueBlock takes any non-zero", 0x0B04, 0, {0x02},
         [] { return elatec->MifareClassic_writeValueBlock(4, 1); }, true},
        {"writeValueBlock false", 0x0B04, 0, {0x00}, [] { return elatec->MifareClassic_writeValueBlock(4, 1); },
         false},
        {"fs_write fewer bytes written", 0x1A08, 0, {0x01, 0x01, 0x00},
         [] { Bytes d = {1, 2}; return elatec->fs_write(1, &d); }, false},
        {"fs_write all written", 0x1A08, 0, {0x01, 0x02, 0x00},
         [] { Bytes d = {1, 2}; return elatec->fs_write(1, &d); }, true},
        {"getATQA with 2 data bytes", 0x1204, 0, {0x01, 0x44},
         [&] { return elatec->ISO14443A_getATQA(&out); }, false},
        {"getATQA with 4 data bytes", 0x1204, 0, {0x01, 0x44, 0x03, 0x00},
         [&] { return elatec->ISO14443A_getATQA(&out); }, false},
        {"getATQA with 3 data bytes", 0x1204, 0, {0x01, 0x44, 0x03},
         [&] { return elatec->ISO14443A_getATQA(&out) && out == Bytes{0x44, 0x03}; }, true},
        {"getSAK with 3 data bytes", 0x1205, 0, {0x01, 0x20, 0x00},
         [&] { return elatec->ISO14443A_getSAK(&out); }, false},
        {"getSAK with 2 data bytes", 0x1205, 0, {0x01, 0x20},
         [&] { return elatec->ISO14443A_getSAK(&out) && out == Bytes{0x20}; }, true},
        {"getSAK with a null output", 0x1205, 0, {0x01, 0x20}, [&] { return elatec->ISO14443A_getSAK(nullptr); },
         false},
        {"non-zero result byte", 0x0005, 3, {0x01}, [] { Elatec::USBType_t t; return elatec->getUSBType(t); },
         false},
        {"getVersionString without data", 0x0004, 0, {}, [] { std::string t; return elatec->getVersionString(t); },
         false},
        {"getVersionString skips the first byte", 0x0004, 0, {0x03, 'A', '/', 'B'},
         [] { std::string t; return elatec->getVersionString(t) && t == "A/B"; }, true},
        {"fastRead count beyond the reply", 0x0C05, 0, {0x01, 0x05, 1, 2},
         [&] { return elatec->MifareUltralightEV1_fastRead(0, 1, out); }, false},
        {"fastRead", 0x0C05, 0, {0x01, 0x02, 1, 2, 3},
         [&] { return elatec->MifareUltralightEV1_fastRead(0, 1, out) && out == Bytes{1, 2}; }, true},
        {"readValueBlock signed", 0x0B03, 0, {0x01, 0xFE, 0xFF, 0xFF, 0xFF},
         [&] { return elatec->MifareClassic_readValueBlock(4, value) && value == -2; }, true},
        {"fs_tell needs d[0] = 1", 0x1A06, 0, {0x02, 1, 0, 0, 0},
         [] { uint32_t o; return elatec->fs_tell(1, 2, o); }, false},
        {"fs_getStorageInfo skips d[1]", 0x1A0D, 0, {0x01, 0xEE, 1, 0, 0, 0, 2, 0, 0, 0},
         [&] { return elatec->fs_getStorageInfo(lf, hf) && lf == 1 && hf == 2; }, true},
        {"IccPowerOn", 0x1001, 0, {0x01, 0x03, 0x3B, 0x01, 0x02, 0x05, 0x06},
         [&] { int a = -1, b = -1; return elatec->ISO7816_IccPowerOn(0, &out, a, b) && out == Bytes{0x3B, 0x01, 0x02} && a == 5 && b == 6; },
         true},
        {"IccPowerOff", 0x1002, 0, {0x01, 0x07, 0x00, 0x09},
         [&] { return elatec->ISO7816_IccPowerOff(0, &out) && out == Bytes{0x07, 0x00, 0x09}; }, true},
        {"exchangeAPDU with 5 data bytes", 0x1005, 0, {0x01, 0x02, 0x00, 0x00, 0x90},
         [&] { int sw = 0; Bytes h(9); out = {1}; return elatec->ISO7816_exchangeAPDU(0, &h, nullptr, &out, sw) && out.empty() && sw == 0x9000; },
         true},
        {"exchangeTPDU answer and status word", 0x1006, 0, {0x01, 0x04, 0x00, 0xCA, 0xFE, 0xAF, 0x91},
         [&] { int sw = 0; Bytes h(5); return elatec->ISO7816_exchangeTPDU(0, &h, nullptr, &out, sw) && out == Bytes{0xCA, 0xFE} && sw == 0x91AF; },
         true},
        {"exchangeAPDU with 4 data bytes", 0x1005, 0, {0x01, 0x02, 0x00, 0x90},
         [&] { int sw = 0; Bytes h(9); return elatec->ISO7816_exchangeAPDU(0, &h, nullptr, &out, sw); }, false},
        {"transceive length beyond the reply", 0x1004, 0, {0x01, 0x04, 0x00, 0xFF, 0x00},
         [&] { Bytes tx = {0xFF}; return elatec->ISO7816_transceive(0, &tx, &out); }, false},
        {"transceive", 0x1004, 0, {0x01, 0x02, 0x00, 0xFF, 0x11, 0xEE},
         [&] { Bytes tx = {0xFF}; return elatec->ISO7816_transceive(0, &tx, &out) && out == Bytes{0xFF, 0x11}; },
         true},
        {"TDX4 skips d[1]", 0x1203, 0, {0x01, 0x02, 0x91, 0x00},
         [&] { Bytes tx = {0x60}; return elatec->ISO14443_4_TDX(&tx, &out) && out == Bytes{0x91, 0x00}; }, true},
        {"presence false", 0x1202, 0, {0x00}, [] { return elatec->ISO14443_4_checkPresence(); }, false},
        {"getLastError", 0x000A, 0, {0x04, 0x03, 0x02, 0x01},
         [] { Elatec::Error_t e = 0; return elatec->getLastError(e) && e == 0x01020304; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts this row's reply before the call, so no row depends on the one before it.
        sim->script(c.code, c.result, c.reply);
        EXPECT_EQ(c.expected, c.call());
    }
}

// A search reply holds d[0] as the found flag, d[1] as the family and d[2] as the UID length in
// bits. The UID starts at d[4].
TEST_F(ElatecTest, SearchReplies)
{
    Bytes uid = {0xEE};
    RFID::Card::Type type = RFID::Card::Type(0);
    // A 7-byte UID is announced as 56 bits and read from d[4].
    sim->script(0x0500, 0, {0x01, 0x80, 56, 0x99, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_TRUE(elatec->searchTag(uid, type));
    EXPECT_EQ(128, type);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7}), uid);

    // 32 bits announced, 7 data bytes: fails, but the family is kept.
    uid = {0xEE};
    type = RFID::Card::Type(0);
    // 32 bits needs four UID bytes from d[4], but only three follow, so uid stays as it was while
    // type becomes 129.
    sim->script(0x0500, 0, {0x01, 0x81, 32, 0x00, 1, 2, 3});
    EXPECT_FALSE(elatec->searchTag(uid, type));
    EXPECT_EQ(129, type);
    EXPECT_EQ(Bytes{0xEE}, uid);

    // Nothing found.
    type = RFID::Card::Type(5);
    // With d[0] = 0 neither output is written.
    sim->script(0x0500, 0, {0x00, 0x80, 32});
    EXPECT_FALSE(elatec->searchTag(uid, type));
    EXPECT_EQ(5, type);
}

TEST_F(ElatecTest, OutputsOnFailure)
{
    // transceive empties rx even when the exchange then fails.
    Bytes rx = {1, 2, 3};
    Bytes tx = {0xFF};
    sim->script(0x1004, 1, {});
    EXPECT_FALSE(elatec->ISO7816_transceive(0, &tx, &rx));
    EXPECT_TRUE(rx.empty());

    rx = {1, 2, 3};
    // A 0x1207 reply whose first data byte is 0 fails, and rx is still emptied.
    sim->script(0x1207, 0, {0x00});
    EXPECT_FALSE(elatec->ISO14443_3_TDX(&tx, &rx));
    EXPECT_TRUE(rx.empty());

    // The device UID is taken from any intact reply, even a refusal.
    Bytes uid = {9};
    // Result 2 makes getDeviceUID return false, yet A1 A2 is copied out.
    sim->script(0x0008, 2, {0xA1, 0xA2});
    EXPECT_FALSE(elatec->getDeviceUID(uid));
    EXPECT_EQ((Bytes{0xA1, 0xA2}), uid);

    // Everything else keeps its contents.
    Bytes ats = {7};
    // An ATS reply of only the flag byte fails and leaves ats as it was.
    sim->script(0x1200, 0, {0x01});
    EXPECT_FALSE(elatec->ISO14443A_getATS(&ats));
    EXPECT_EQ(Bytes{7}, ats);
}

} // namespace
