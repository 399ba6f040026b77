// NFC::DESFireEV2: AuthenticateEV2First in host and SAM form against the EV2
// card model, session vectors and keys, MACt on requests and responses, and
// the command counter kept in step with the card.
//
// Known answers: the AuthenticateEV2First walk-through of NXP AN12196
// (NTAG 424 DNA features and hints): Kx = 16 zero bytes, RndB, RndA, TI,
// E(Kx, RndB), SV1, SV2, SesAuthENCKey and SesAuthMACKey. The MACt rows use
// that SesAuthMACKey and TI; their values were computed with
// python3-cryptography (AES-CMAC, RFC 4493) and are checked again here with
// OpenSSL's CMAC.

#include "nfc/DESFireEV2.h"

#include "nfc/ISO7816.h"
#include "nfc/Log.h"
#include "sim/MifareSamModel.h"
#include "support/DESFireBench.h"
#include "support/NfcLogCapture.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace DESFireTest;
using NFC::DESFire;
using NFC::DESFireEV2;

namespace {

// Tests the EV2 host driver against a simulated EV2 card, scripted cards and a SAM model.
// Known-answer rows use Probe, which plants a MAC key, TI and counter directly, so request and
// response MACs can be checked against OpenSSL's CMAC without any card exchange. EV2Fixture builds
// one AES application, selects it and clears the frame log. Each test then authenticates, runs
// commands, and compares the host's session keys, TI and command counter with the card's. Scripted
// cards replay fixed answers to reach failure paths, and separate tests cover log redaction,
// reading the version and the SAM form of the authentication.
const Bytes Kx(16, 0x00);
// Key 0 of application 0x00EE01 in the fixture, so authenticating key 0 with Kx must fail with the
// card's 0xAE.
const Bytes AppKey = hex("00CF3BA3E3CC6CC2887CA4115725F521");
// NXP AN12196, AuthenticateEV2First with key 0x00 of all zero bytes.
const Bytes AnRndB = hex("B9E2FC789B64BF237CCCAA20EC7E6E48");
const Bytes AnRndA = hex("13C5DB8A5930439FC3DEF9A4C675360F");
const Bytes AnEncRndB = hex("A04C124213C186F22399D33AC2A30215");
const Bytes AnTI = hex("9D00C4DF");
// SV1 and SV2 differ only in their first two bytes. The tail is RndA[0..1], then RndA[2..7] XOR
// RndB[0..5], then RndB[6..15], then RndA[8..15]. Here DB^B9 = 62 and 8A^E2 = 68 give the 6268
// that follows 13C5.
const Bytes AnSV1 = hex("A55A0001008013C56268A548D8FBBF237CCCAA20EC7E6E48C3DEF9A4C675360F");
const Bytes AnSV2 = hex("5AA50001008013C56268A548D8FBBF237CCCAA20EC7E6E48C3DEF9A4C675360F");
const Bytes AnSesAuthENCKey = hex("1309C877509E5A215007FF0ED19CA564");
// Equals CMAC(Kx, AnSV2); the first test checks this again with OpenSSL.
const Bytes AnSesAuthMACKey = hex("4C1E1B48BD2B2926B1D99D7C56861816");

// Puts a session in place without a card, for the known-answer rows.
class Probe : public DESFireEV2
{
public:
    using DESFireEV2::DESFireEV2;
    // Writes the protected session members directly and marks the object authenticated, so the MAC
    // generators run under a chosen key, TI and counter with no card behind them.
    void session(const Bytes& macKey, const Bytes& ti, uint16_t ctr)
    {
        m_sessionKeyMac = macKey;
        m_transactionId = ti;
        m_commandCounter = ctr;
        m_authenticated = true;
    }
};

// An EV2 card with AES application 0x00EE01: key 0 AppKey, a MACed standard
// file 1 (64 bytes) and a plain one 2 under key 0, a value file 4 and a
// MACed backup file 3.
struct EV2Fixture : ::testing::Test {
    // Members initialise in declaration order. The card reference dereferences wrapper->inner and
    // ev2 is made from the bench, so wrapper must come before both. The wrapper's hook can rewrite
    // any answer before the host sees it.
    std::shared_ptr<TamperCard> wrapper = std::make_shared<TamperCard>(SimDESFire::Generation::EV2);
    Bench<TamperCard> bench{wrapper};
    SimDESFire& card = *wrapper->inner;
    std::shared_ptr<DESFireEV2> ev2 = bench.tag<DESFireEV2>();

    // Files 1 and 3 use comm 1 (MACed) and access 0x0000 (key 0 for every right). Tests that need
    // free access set it to 0xEEEE themselves.
    EV2Fixture()
    {
        card.addApplication(0x00EE01, 0x0F, SimDESFire::KeyType::AES, 2);
        card.setKey(0x00EE01, 0, AppKey);
        SimDESFire::File macFile;
        macFile.comm = 1;
        macFile.access = 0x0000;
        macFile.data = seq(0x30, 64);
        // pendingData starts equal to data, so the uncommitted copy matches the committed one
        // until a write changes it.
        macFile.pendingData = macFile.data;
        card.addFile(0x00EE01, 1, macFile);
        SimDESFire::File value;
        value.type = 2;
        value.access = 0x0000;
        value.value = value.pendingValue = 500;
        value.upper = 10000;
        card.addFile(0x00EE01, 4, value);
        SimDESFire::File backup;
        backup.type = 1;
        backup.comm = 1;
        backup.access = 0x0000;
        backup.data = Bytes(8, 0x00);
        backup.pendingData = backup.data;
        card.addFile(0x00EE01, 3, backup);
        // The select runs without a session. The frame log is cleared afterwards, so frame index 0
        // in each test is that test's own first exchange.
        EXPECT_EQ(0, ev2->selectApplication(0x00EE01));
        card.clearFrames();
    }

    // Builds the request MACt input from the card's current state: command byte, counter low then
    // high byte, TI, then the rest of the header and data. For BD01000000200000 at counter 0 this
    // gives BD 0000 TI 01000000200000. The argument must hold at least one byte.
    Bytes requestMac(const Bytes& cmdHeaderData)
    {
        Bytes in{cmdHeaderData[0]};
        in.push_back(static_cast<uint8_t>(card.commandCounter()));
        in.push_back(static_cast<uint8_t>(card.commandCounter() >> 8));
        in = cat(in, card.transactionId());
        in = cat(in, Bytes(cmdHeaderData.begin() + 1, cmdHeaderData.end()));
        return opensslMacT(card.sessionKeyMac(), in);
    }
};

} // namespace

// The SV2 row of 00..0F and 10..1F makes the interleaving visible: 02^10 = 12 and 04^12 = 16 give
// 121216161212.
TEST(DESFireEV2Vectors, SessionVectorsAndKeysOfTheWorkedExample)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>(SimDESFire::Generation::EV2));
    Probe probe(bench.link, bench.card->uid(), bench.card->ats());
    // The two key generators below take only RndA and RndB, so the key they derive from is set
    // here beforehand.
    probe.setDefaultKey(Kx); // the example's key, outside an authentication

    struct Row {
        const char* name;
        Bytes got, want;
    } rows[] = {
        {"SV1", DESFireEV2::sessionVector(hex("A55A00010080"), AnRndA, AnRndB), AnSV1},
        {"SV2", DESFireEV2::sessionVector(hex("5AA500010080"), AnRndA, AnRndB), AnSV2},
        {"SV2 of 00..0F and 10..1F", DESFireEV2::sessionVector(hex("5AA500010080"), seq(0x00, 16), seq(0x10, 16)),
         hex("5AA500010080 0001 121216161212 161718191A1B1C1D1E1F 08090A0B0C0D0E0F")},
        {"SesAuthENCKey", probe.generateSessionKeyEnc(AnRndA, AnRndB), AnSesAuthENCKey},
        {"SesAuthMACKey", probe.generateSessionKeyMac(AnRndA, AnRndB), AnSesAuthMACKey},
        {"SesAuthMACKey by OpenSSL", opensslCmac(Kx, AnSV2), AnSesAuthMACKey},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Compares hex strings so that a mismatch prints readable bytes.
        EXPECT_EQ(String::toHex(r.want), String::toHex(r.got));
    }
}

// Each row states its MACt input in full: command or status, counter little-endian, TI, then the
// parameters or response data. ReadData's offset 000000 and length 200000 are 3-byte little-endian
// values, 0 and 32.
TEST(DESFireEV2Vectors, TruncatedMacsUnderTheExampleSession)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>(SimDESFire::Generation::EV2));
    Probe probe(bench.link, bench.card->uid(), bench.card->ats());
    struct Row {
        const char* name;
        uint16_t ctr;
        std::function<Bytes()> mac;
        Bytes input;
        Bytes want;
    } rows[] = {
        {"ReadData 32 bytes of file 1", 0, [&] { return probe.generateRequestMAC(0xBD, 1, 0, 32, {}); },
         hex("BD 0000 9D00C4DF 01 000000 200000"), hex("67E0D97FDA8BAA91")},
        {"CommitTransaction", 0, [&] { return probe.generateRequestMAC(0xC7); }, hex("C7 0000 9D00C4DF"),
         hex("F592E8808028E084")},
        {"AbortTransaction", 0, [&] { return probe.generateRequestMAC(0xA7); }, hex("A7 0000 9D00C4DF"),
         hex("889C0C5CA80BAAB5")},
        {"ClearRecordFile 5", 0, [&] { return probe.generateRequestMAC(0xEB, 5); }, hex("EB 0000 9D00C4DF 05"),
         hex("338385A1F47F8372")},
        {"response without data", 1, [&] { return probe.generateResponseMAC(0x00, {}); }, hex("00 0100 9D00C4DF"),
         hex("FC222E5F7A542452")},
        {"response with 32 bytes", 1,
         [&] { return probe.generateResponseMAC(0x00, hex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF")); },
         hex("00 0100 9D00C4DF 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"),
         hex("5341B5AEE3D85CF8")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The session is reset for each row. Response rows use counter 1 because a response is
        // MACed with the counter after the command has counted.
        probe.session(AnSesAuthMACKey, AnTI, r.ctr);
        EXPECT_EQ(String::toHex(r.want), String::toHex(r.mac()));
        // Checks the stated input independently of the driver, so the row's layout and the
        // driver's layout must both give the expected MACt.
        EXPECT_EQ(String::toHex(r.want), String::toHex(opensslMacT(AnSesAuthMACKey, r.input)));
    }
}

TEST_F(EV2Fixture, CardAnswerOfTheWorkedExample)
{
    // Key 1 gets the all-zero key because key 0 holds AppKey. fixRandoms pins RndB and TI, so the
    // card's answers reproduce the worked example.
    card.setKey(0x00EE01, 1, Kx);
    card.fixRandoms(AnRndB, AnTI);
    ASSERT_EQ(0, ev2->authenticateEV2First(1, Kx));
    ASSERT_GE(card.frames().size(), 2u);
    // Command 0x71, key 1, no capability bytes. The answer is 0xAF followed by E(Kx, RndB).
    EXPECT_EQ(hex("710100"), card.frames()[0].command);
    EXPECT_EQ(cat({0xAF}, AnEncRndB), card.frames()[0].answer);
    // 0xAF plus the 32-byte cryptogram of RndA followed by rotated RndB.
    EXPECT_EQ(33u, card.frames()[1].command.size());
    EXPECT_EQ(AnTI, ev2->transactionId());
}

TEST_F(EV2Fixture, HostAuthenticationSharesKeysTIAndCounterWithTheCard)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    EXPECT_TRUE(ev2->authenticated());
    EXPECT_EQ(card.sessionKeyMac(), ev2->sessionKeyMac());
    EXPECT_EQ(card.sessionKeyEnc(), ev2->sessionKeyEnc());
    EXPECT_EQ(card.transactionId(), ev2->transactionId());
    EXPECT_EQ(0, ev2->commandCounter());
    // A key that matched CMAC under Kx of 32 zero bytes would mean the derivation ignored the
    // authenticating key.
    EXPECT_NE(ev2->sessionKeyMac(), opensslCmac(Kx, Bytes(32, 0))) << "keys come from the key that authenticated";

    EXPECT_EQ(0xAE, ev2->authenticateEV2First(0, Kx)) << "a wrong key";
    // Key 5 does not exist in the application. The card's status byte is returned unchanged.
    EXPECT_EQ(0x40, ev2->authenticateEV2First(5, AppKey));
}

TEST_F(EV2Fixture, ReadDataUnderASessionIsMACedBothWays)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    card.clearFrames();
    Bytes out;
    ASSERT_EQ(0, ev2->readData(1, 0, 32, out, false));
    EXPECT_EQ(seq(0x30, 32), out);
    EXPECT_EQ(1, ev2->commandCounter());
    EXPECT_EQ(1, card.commandCounter());
    ASSERT_EQ(1u, card.frames().size());
    const Bytes& sent = card.frames()[0].command;
    // 8 header bytes (BD, file, 3-byte offset, 3-byte length) followed by the 8-byte MACt.
    ASSERT_EQ(16u, sent.size());
    const Bytes header = hex("BD01000000200000");
    EXPECT_EQ(header, Bytes(sent.begin(), sent.begin() + 8));
    // MACt over BD, CmdCtr 0000, TI, 01, 000000, 200000.
    Bytes macIn = cat(cat(hex("BD0000"), card.transactionId()), hex("01000000200000"));
    EXPECT_EQ(opensslMacT(card.sessionKeyMac(), macIn), Bytes(sent.begin() + 8, sent.end()));
    // Status byte, 32 data bytes, 8-byte MACt.
    EXPECT_EQ(1u + 32 + 8, card.frames()[0].answer.size());

    // A long read spans frames; the MAC is the tail of all of them.
    out.clear();
    ASSERT_EQ(0, ev2->readData(1, 0, 64, out, false));
    EXPECT_EQ(seq(0x30, 64), out);
    // The multi-frame read counts as a single command: the counter goes from 1 to 2.
    EXPECT_EQ(2, ev2->commandCounter());
}

TEST_F(EV2Fixture, TamperedOrShortResponseMacIsRefused)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    // Flips the last byte of the answer's MACt. The size test leaves answers of status plus MAC
    // only untouched.
    wrapper->hook = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[0] == 0xBD && answer.size() > 9)
            answer.back() ^= 0x01;
    };
    Bytes out{0x77};
    // out held 0x77 beforehand; the failed check must leave it empty, not partly filled.
    EXPECT_EQ(0xFFFB, ev2->readData(1, 0, 32, out, false));
    EXPECT_TRUE(out.empty()) << "data under a failed MAC is not handed out";

    wrapper->hook = [](const Bytes& cmd, Bytes& answer) {
        // Six bytes are too short to hold status plus an 8-byte MACt, which gives 0xFFFE rather
        // than a MAC failure.
        if (cmd[0] == 0xBD)
            answer.resize(6);
    };
    out = {0x77};
    EXPECT_EQ(0xFFFE, ev2->readData(1, 0, 4, out, false));
    EXPECT_TRUE(out.empty());

    wrapper->hook = [](const Bytes& cmd, Bytes& answer) {
        // A 9-byte commit answer is status plus MACt; flipping byte 3 corrupts the MACt.
        if (cmd[0] == 0xC7 && answer.size() == 9)
            answer[3] ^= 0x80;
    };
    // A new session is taken before the write, so only the commit's tampered answer can cause the
    // expected failure.
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    ASSERT_EQ(0, ev2->writeData(3, 0, seq(1, 8), false, false, {}));
    EXPECT_EQ(0xFFFB, ev2->commitTransaction());
}

TEST_F(EV2Fixture, WritesAreSplitAfterTheMacIsAppended)
{
    card.file(0x00EE01, 1).data = Bytes(200, 0);
    card.file(0x00EE01, 1).pendingData = Bytes(200, 0);
    // Without a session: 108 bytes, 60 then 0xAF + 48 (the file is free to write).
    card.file(0x00EE01, 1).access = 0xEEEE;
    // Plain write of 100 bytes plus 8 header bytes is 108: 60 in the first frame, then 0xAF plus
    // the remaining 48, giving 49.
    ASSERT_EQ(0, ev2->writeData(1, 0, seq(0, 100), false, false, {}));
    ASSERT_EQ(2u, card.frames().size());
    EXPECT_EQ(60u, card.frames()[0].command.size());
    EXPECT_EQ(49u, card.frames()[1].command.size());

    card.file(0x00EE01, 1).access = 0x0000;
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    card.clearFrames();
    // Under a session the 8-byte MACt is added first, giving 116: 60 in the first frame, then 0xAF
    // plus 56, giving 57.
    ASSERT_EQ(0, ev2->writeData(1, 0, seq(0x50, 100), false, false, {}));
    ASSERT_EQ(2u, card.frames().size());
    EXPECT_EQ(60u, card.frames()[0].command.size());
    EXPECT_EQ(57u, card.frames()[1].command.size());
    EXPECT_EQ(0xAF, card.frames()[1].command[0]);
    EXPECT_EQ(seq(0x50, 100), Bytes(card.file(0x00EE01, 1).data.begin(), card.file(0x00EE01, 1).data.begin() + 100));
    EXPECT_EQ(card.commandCounter(), ev2->commandCounter());
}

// Each completed command counts once, in this order: getValue 1, getFileSettings 2, credit 3,
// writeData 4, commit 5, readData 6, getValue 7.
TEST_F(EV2Fixture, CounterStaysInStepOverInheritedCommands)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    uint32_t v = 0;
    DESFire::FileSettings fs;
    Bytes out;
    ASSERT_EQ(0, ev2->getValue(4, v, false));
    EXPECT_EQ(500u, v);
    ASSERT_EQ(0, ev2->getFileSettings(1, fs));
    ASSERT_EQ(0, ev2->credit(4, 25, false, false, false, {}));
    ASSERT_EQ(0, ev2->writeData(3, 0, seq(9, 8), false, false, {}));
    EXPECT_EQ(card.commandCounter(), ev2->commandCounter());
    // The commit's MAC carries the counter: a drift would fail here.
    ASSERT_EQ(0, ev2->commitTransaction());
    ASSERT_EQ(0, ev2->readData(3, 0, 8, out, false));
    EXPECT_EQ(seq(9, 8), out);
    ASSERT_EQ(0, ev2->getValue(4, v, false));
    EXPECT_EQ(525u, v);
    EXPECT_EQ(7, ev2->commandCounter());
    EXPECT_EQ(card.commandCounter(), ev2->commandCounter());
}

TEST_F(EV2Fixture, RecordsUnderASession)
{
    SimDESFire::File records;
    records.type = 4;
    records.comm = 1;
    records.access = 0x0000;
    records.recordSize = 6;
    records.maxRecords = 4;
    card.addFile(0x00EE01, 9, records);
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    // Each record is committed before the next is written: four writes and four commits bring the
    // counter to 8.
    for (uint8_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(0, ev2->writeRecord(9, 0, Bytes(6, i), false, false)) << int(i);
        ASSERT_EQ(0, ev2->commitTransaction());
    }
    Bytes out;
    // Offset 0 with count 2 returns the last two records written, oldest first: the threes, then
    // the fours.
    ASSERT_EQ(0, ev2->readRecords(9, 0, 2, 6, out, false));
    EXPECT_EQ(cat(Bytes(6, 3), Bytes(6, 4)), out);
    ASSERT_EQ(0, ev2->clearRecordFile(9));
    ASSERT_EQ(0, ev2->commitTransaction());
    // Reading an empty record file returns the card's 0xBE. After the read (9), clear (10) and
    // commit (11), the failed read does not count, so the counter stays at 11.
    EXPECT_EQ(0xBE, ev2->readRecords(9, 0, 1, 6, out, false));
    EXPECT_EQ(card.commandCounter(), ev2->commandCounter());
    EXPECT_EQ(11, ev2->commandCounter());
}

TEST_F(EV2Fixture, CommitWithoutChangesKeepsTheCounter)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    // A commit with nothing pending gets 0x0C from the card, and neither counter moves.
    EXPECT_EQ(0x0C, ev2->commitTransaction());
    EXPECT_EQ(0, ev2->commandCounter());
    EXPECT_EQ(0, card.commandCounter());
    ASSERT_EQ(0, ev2->abortTransaction());
    // An abort counts even with nothing pending; the write and commit that follow bring the
    // counter to 3.
    EXPECT_EQ(1, ev2->commandCounter());
    ASSERT_EQ(0, ev2->writeData(3, 0, seq(2, 8), false, false, {}));
    ASSERT_EQ(0, ev2->commitTransaction());
    EXPECT_EQ(3, ev2->commandCounter());
}

TEST_F(EV2Fixture, FailedReauthenticationKeepsTheOldSession)
{
    ASSERT_EQ(0, ev2->authenticateEV2First(0, AppKey));
    Bytes out;
    ASSERT_EQ(0, ev2->readData(1, 0, 8, out, false));
    const Bytes macKey = ev2->sessionKeyMac(), ti = ev2->transactionId();
    // The card's RndA' comes back changed.
    wrapper->hook = [](const Bytes& cmd, Bytes& answer) {
        // Matches only the last authentication answer: status plus the 32-byte cryptogram holding
        // RndA'. Flipping one byte makes the host's RndA' check fail.
        if (cmd[0] == 0xAF && cmd.size() == 33 && answer.size() == 33)
            answer[5] ^= 0x01;
    };
    EXPECT_EQ(0xFFFA, ev2->authenticateEV2First(0, AppKey));
    EXPECT_EQ(macKey, ev2->sessionKeyMac());
    EXPECT_EQ(ti, ev2->transactionId());
    // The old session still stands, including the count of 1 from the earlier read.
    EXPECT_EQ(1, ev2->commandCounter());
}

TEST_F(EV2Fixture, WithoutSessionNothingIsMACedButTheCounterMoves)
{
    // Free access lets the read run without a session, so the frame carries no MACt. The counter
    // still advances.
    card.file(0x00EE01, 1).access = 0xEEEE;
    Bytes out;
    ASSERT_EQ(0, ev2->readData(1, 0, 16, out, false));
    EXPECT_EQ(seq(0x30, 16), out);
    ASSERT_EQ(1u, card.frames().size());
    EXPECT_EQ(hex("BD01000000100000"), card.frames()[0].command);
    EXPECT_EQ(1, ev2->commandCounter());
    EXPECT_FALSE(ev2->authenticated());
}

TEST(DESFireEV2Scripted, WriteTheCardDidNotTakeWholeIsAFailureAndCountedAsTheCardCounts)
{
    auto script = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(script);
    Probe probe(bench.link, script->uid(), script->ats());
    // Starts at counter 5 so a move, or its absence, is easy to see.
    probe.session(AnSesAuthMACKey, AnTI, 5);

    // The card still asks for data after the last piece: nothing was
    // written, and an unfinished command moves no counter.
    script->answers = {{0xAF}};
    // 10 data bytes plus header and MACt fit in one frame. An answer of 0xAF still asks for more,
    // so the write is unfinished and 0xAF is returned.
    EXPECT_EQ(0xAF, probe.writeData(1, 0, seq(0, 10), false, false, {}));
    EXPECT_EQ(5, probe.commandCounter());

    // The card ends the command on the first of two pieces: a failure, but
    // the card has counted a command completed with 0x00, so the host does
    // too (or every later MAC of the session fails).
    script->received.clear();
    // One answer only: status 0x00 and 8 zero bytes of MACt, given to the first of the two pieces.
    script->answers = {cat({0x00}, Bytes(8, 0x00))};
    EXPECT_EQ(0xFFFE, probe.writeData(1, 0, seq(0, 100), false, false, {}));
    EXPECT_EQ(1u, script->received.size()) << "the second piece is not sent";
    EXPECT_EQ(6, probe.commandCounter());
}

TEST(DESFireEV2Scripted, CardThatNeverStopsAskingForMoreFramesIsRefused)
{
    auto script = std::make_shared<ScriptCard>();
    Bench<ScriptCard> bench(script);
    DESFireEV2 ev2(bench.link, script->uid(), script->ats());
    // Every answer asks for another frame; the host must give up long before the script runs out.
    script->answers.assign(3000, hex("AF00"));
    Bytes out{0x55};
    EXPECT_EQ(0xFFFE, ev2.readData(1, 0, 0, out, false));
    EXPECT_GE(2000u, script->received.size()) << "the frames are bounded";
    // Here out is left as it was, unlike the failed MAC checks above, which emptied it.
    EXPECT_EQ(Bytes{0x55}, out);
}

TEST(DESFireEV2Log, RandomNumbersCryptogramsAndSessionKeysNeverReachTheLog)
{
    int keys[2];
    // Carries the session keys out of the capture lambda without writing them to the log under
    // test.
    ASSERT_EQ(0, pipe(keys));
    NfcLogCapture cap = captureNfcLog([&] {
        NFC::Log::enable(NFC::Log::Card);
        NFC::Log::enable(NFC::Log::ISO14443);
        Bench<SimDESFire> bench(std::make_shared<SimDESFire>(SimDESFire::Generation::EV2));
        bench.card->addApplication(0x00EE01, 0x0F, SimDESFire::KeyType::AES, 1);
        bench.card->fixRandoms(AnRndB, AnTI);
        auto ev2 = bench.tag<DESFireEV2>();
        // On failure nothing is written to the pipe, and the 64-byte check below reports it.
        if (ev2->selectApplication(0x00EE01) != 0 || ev2->authenticateEV2First(0, Kx) != 0)
            return;
        // The random session keys go back to the test by a pipe, not the log.
        const std::string text = String::toHex(ev2->sessionKeyMac()) + String::toHex(ev2->sessionKeyEnc());
        (void)!write(keys[1], text.data(), text.size());
    });
    // Closing the write end first makes the read return 0 instead of blocking when the lambda
    // wrote nothing.
    close(keys[1]);
    char buf[64] = {};
    const ssize_t n = read(keys[0], buf, sizeof buf);
    close(keys[0]);
    if (!cap.sandboxed)
        GTEST_SKIP() << "no private log sink could be set up";
    // Two 16-byte keys as hex make 64 characters, 32 for each key.
    ASSERT_EQ(64, n) << "the authentication failed";
    const std::string macKey(buf, 32), encKey(buf + 32, 32);
    // RndB rotated left by one byte, the form the host sends back.
    const Bytes rndBRot = cat(Bytes(AnRndB.begin() + 1, AnRndB.end()), {AnRndB[0]});
    const std::string secrets[] = {macKey, encKey, String::toHex(AnRndB), String::toHex(rndBRot),
                                   String::toHex(AnEncRndB)};
    bool sawRndLine = false;
    for (const auto& line : cap.lines) {
        for (const auto& s : secrets)
            EXPECT_EQ(std::string::npos, line.find(s.substr(0, 12))) << line;
        const size_t at = line.find("-- Rnd");
        if (at != std::string::npos) {
            sawRndLine = true;
            const size_t colon = line.find(") ", at);
            ASSERT_NE(std::string::npos, colon) << line;
            // Anything after ") " on a Rnd line must consist of asterisks only.
            EXPECT_EQ(std::string::npos, line.find_first_not_of('*', colon + 2)) << line;
        }
    }
    EXPECT_TRUE(sawRndLine);
}

TEST(DESFireEV2Version, ReadOverTheLinkAlone)
{
    Bench<SimDESFire> bench(std::make_shared<SimDESFire>(SimDESFire::Generation::EV2));
    // Reads the version with a static call over the link, with no tag object.
    DESFire::Version v = DESFireEV2::version(bench.link);
    EXPECT_EQ(0x12, v.hardware.majorVersion);
    EXPECT_EQ(0x02, v.software.majorVersion);
    EXPECT_EQ(SimDESFire::DefaultUid, v.uid);
    EXPECT_EQ(5u, v.batch.size());
    // Stored as 0x19 and printed as 2019 in the text below.
    EXPECT_EQ(0x19, v.productionYear);
    EXPECT_NE(std::string::npos, v.toString().find("--- DESFire EV2 (4K) -------------------------\n"));
    EXPECT_NE(std::string::npos, v.toString().find("Storage size : 4096 byte(s)\n"));
    EXPECT_NE(std::string::npos, v.toString().find("Production   : 2019 (wk 37)\n"));

    auto script = std::make_shared<ScriptCard>();
    Bench<ScriptCard> scripted(script);
    // The only answer, 0xAF, asks for more frames and none follow. The result is a Version with
    // zero fields and an empty UID.
    script->answers = {{0xAF}};
    DESFire::Version empty = DESFireEV2::version(scripted.link);
    EXPECT_EQ(0, empty.hardware.vendorId);
    EXPECT_EQ(0, empty.software.majorVersion);
    EXPECT_TRUE(empty.uid.empty());
}

// --- SAM form ---

namespace {

struct SamEV2Fixture : EV2Fixture {
    // An AV2 SAM model created with an all-zero master key.
    std::shared_ptr<Sim::MifareSamModel> model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    std::shared_ptr<NFC::MifareSAM> sam;

    SamEV2Fixture()
    {
        // SAM entry 5: the AES master of the application keys, diversified
        // with the card UID (AN10922: CMAC over 0x01 and the UID).
        const Bytes master = hex("F1E2D3C4B5A69788796A5B4C3D2E1F00");
        Sim::MifareSamModel::KeyEntry& e = model->keyEntry(5);
        e.keyA = e.keyB = e.keyC = master;
        e.verA = 0;
        e.verB = 1;
        e.verC = 2;
        e.setSet(0x2000);
        e.used = true;
        // The card's key 0 is the master diversified with the card UID. The SAM must derive the
        // same key from entry 5 for authentication to succeed.
        card.setKey(0x00EE01, 0, opensslCmac(master, cat({0x01}, card.uid())));
        bench.driver->putSam(0, model);
        // The SAM sits in driver slot 0 and is reached over an ISO 7816 link. It is powered on
        // before the MifareSAM object is built from its ATR.
        auto link = std::make_shared<NFC::ISO7816>(bench.driver, 0);
        Bytes atr;
        EXPECT_TRUE(link->powerOn(&atr));
        sam = std::make_shared<NFC::MifareSAM>(link, atr);
        ev2->assignMifareSAM(sam);
    }
};

} // namespace

TEST_F(SamEV2Fixture, AuthenticationThroughTheSamsOfflineKey)
{
    // Authenticates card key 0 with SAM key entry 5. errorstr(0xFFFC) is printed on failure to
    // help diagnose it.
    ASSERT_EQ(0, ev2->authenticateEV2First(0, 5, sam)) << ev2->errorstr(0xFFFC);
    EXPECT_EQ(card.sessionKeyMac(), ev2->sessionKeyMac());
    EXPECT_EQ(card.sessionKeyEnc(), ev2->sessionKeyEnc());
    Bytes out;
    ASSERT_EQ(0, ev2->readData(1, 0, 16, out, false));
    EXPECT_EQ(seq(0x30, 16), out);
}

TEST_F(SamEV2Fixture, SamFailuresAndAMissingSam)
{
    card.clearFrames();
    // A null SAM is refused before any frame reaches the card.
    EXPECT_EQ(0xFFFF, ev2->authenticateEV2First(0, 5, nullptr));
    EXPECT_TRUE(card.frames().empty()) << "the card is not touched without a SAM";

    // Entry 9 is unused, so the failure comes from the SAM side with a message distinct from the
    // null SAM's.
    EXPECT_EQ(0xFFFC, ev2->authenticateEV2First(0, 9, sam)) << "an empty key entry";
    EXPECT_NE(ev2->errorstr(0xFFFC), ev2->errorstr(0xFFFF));
    EXPECT_FALSE(ev2->authenticated());

    card.setKey(0x00EE01, 0, AppKey); // not what the SAM derives
    // The SAM derives a key the card no longer holds, so the card answers 0xAE and no session is
    // set.
    EXPECT_EQ(0xAE, ev2->authenticateEV2First(0, 5, sam));
    EXPECT_FALSE(ev2->authenticated());
}
