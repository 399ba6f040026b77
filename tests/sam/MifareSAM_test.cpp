// NFC::MifareSAM transport, identification, error texts, key entries, key usage
// counters and the framing of the chained and card-side commands, checked
// against the frames the SAM model received.

#include "MifareSamBench.h"

#include "Vastrel/Log.h"
#include "nfc/Log.h"
#include "sim/SamModelCrypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace MifareSamTest;
using NFC::MifareSAM;

namespace {

// Tests the rest of MifareSAM against the SAM model: construction and answers to reset, GetVersion
// and GetRandom, how link failures and status words become ErrorCodes, the error texts, key
// entries and key usage counters with their byte orders, and how long inputs are split into
// chained frames. Each test builds a Bench from a Model factory, may script replies, calls the
// sam, and compares the returned code with the frames the model recorded or the raw APDUs the
// driver sent. frameText puts a recorded header into one string, so a whole frame is checked in
// one assertion.
const Bytes MasterKey = hex("00112233445566778899AABBCCDDEEFF");
// Key-type bits of the SET word, as in the host authentication tests.
constexpr uint16_t AES128 = 0x2000;

// Formats CLA, INS, P1 and P2 as two hex digits each, the data length as Lc, and Le as present or
// not, for example "80 60 00 00 Lc=0 Le=yes".
std::string frameText(const Model::Frame& f)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X Lc=%zu Le=%s", f.cla, f.ins, f.p1, f.p2, f.data.size(),
                  f.hasLe ? "yes" : "no");
    return buf;
}

} // namespace

// ---------------------------------------------------------------- construction and identification

TEST(MifareSAMTransport, AnswersToResetMatchTheModels)
{
    EXPECT_EQ(MifareSAM::ExpectedATR_AV2, Model::atrAV2());
    EXPECT_EQ(MifareSAM::ExpectedATR_AV3, Model::atrAV3());
    // Bytes 12 to 26 of each ATR hold a readable name of 15 characters.
    EXPECT_EQ(std::string(MifareSAM::ExpectedATR_AV2.begin() + 12, MifareSAM::ExpectedATR_AV2.begin() + 27),
              "MIFARE Plus SAM");
    EXPECT_EQ(std::string(MifareSAM::ExpectedATR_AV3.begin() + 12, MifareSAM::ExpectedATR_AV3.begin() + 27),
              "MIFARE SAM AV30");
}

TEST(MifareSAMTransport, ConstructionSendsNothing)
{
    Bench b(Model::av2WithMaster(MasterKey));
    EXPECT_EQ(b.sam->type(), NFC::SAM::MifareSAM);
    EXPECT_EQ(b.sam->logicalChannel(), 0);
    EXPECT_FALSE(b.sam->unlocked());
    EXPECT_EQ(b.sam->atr(), Model::atrAV2());
    // Building a MifareSAM only stores the link and ATR; it sends no frame and starts locked on
    // channel 0.
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(MifareSAMTransport, GetVersionFillsTheRecord)
{
    Bench b(Model::freshAV3());
    MifareSAM::Version v;
    ASSERT_EQ(b.sam->getVersion(v), MifareSAM::Success);
    EXPECT_EQ(v.hwVendorId, 0x04);
    EXPECT_EQ(v.hwMajorVersion, 0x04);
    EXPECT_EQ(v.uid.size(), 7u);
    EXPECT_EQ(v.batchNo, hex("1020304050"));
    EXPECT_EQ(v.prodDay, 15);
    EXPECT_EQ(v.prodMonth, 3);
    EXPECT_EQ(v.prodYear, 24);
    EXPECT_EQ(v.mode, Model::ModeAV3);
    ASSERT_EQ(b.model->frames().size(), 1u);
    const auto& f = b.model->frames()[0];
    EXPECT_EQ(frameText(f), "80 60 00 00 Lc=0 Le=yes");
    // GetVersion sends Le 00, so the SAM may answer in full.
    EXPECT_EQ(f.le, 0);
}

TEST(MifareSAMTransport, GetVersionLengthRule)
{
    struct Row {
        int delta;
        MifareSAM::ErrorCode expected;
    };
    // A reply longer than expected by 5 is accepted, but one byte short is refused.
    for (const Row r : {Row{0, MifareSAM::Success}, Row{5, MifareSAM::Success}, Row{-1, MifareSAM::WrongResponseSize}}) {
        SCOPED_TRACE(r.delta);
        Bench b(Model::av2WithMaster(MasterKey));
        b.model->setVersionLengthDelta(r.delta);
        MifareSAM::Version v;
        // The marker value shows that a refused reply writes no field of the record.
        v.prodDay = 77;
        EXPECT_EQ(b.sam->getVersion(v), r.expected);
        // In these rows, check() succeeds exactly when GetVersion does.
        EXPECT_EQ(b.sam->check(), r.expected == MifareSAM::Success);
        if (r.expected != MifareSAM::Success) {
            EXPECT_EQ(v.prodDay, 77); // untouched
        }
    }
}

TEST(MifareSAMTransport, ResultMappingOfOneFrameCommands)
{
    struct Row {
        const char* name;
        Model::Scripted script;
        MifareSAM::ErrorCode expected;
    };
    const Row rows[] = {
        {"link failure", {true, 0, {}}, MifareSAM::TransmitFailed},
        {"status word passed on", {false, 0x6A82, {}}, MifareSAM::KeyVersionNotFound},
        {"more-frames status is an error here", {false, 0x90AF, {}}, static_cast<MifareSAM::ErrorCode>(0x90AF)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::av2WithMaster(MasterKey));
        b.model->script(r.script);
        EXPECT_EQ(b.sam->killAuthentication(), r.expected);
        b.model->script(r.script);
        MifareSAM::KeyEntry e;
        EXPECT_EQ(b.sam->getKeyEntry(1, e), r.expected);
        b.model->script(r.script);
        EXPECT_FALSE(b.sam->check());
    }
}

// 00 00 is no status word of the SAM's: every command that meets it fails
// instead of taking the missing answer for a success.
TEST(MifareSAMTransport, ZeroStatusWordIsAMalformedAnswer)
{
    using Code = MifareSAM::ErrorCode;
    struct Row {
        const char* name;
        std::function<Code(MifareSAM&)> call;
    };
    const Row rows[] = {
        {"getVersion", [](MifareSAM& s) { MifareSAM::Version v; return s.getVersion(v); }},
        {"getRandom", [](MifareSAM& s) { int v = 0; return s.getRandom(v); }},
        {"killAuthentication", [](MifareSAM& s) { return s.killAuthentication(); }},
        {"getKeyEntry", [](MifareSAM& s) { MifareSAM::KeyEntry e; return s.getKeyEntry(1, e); }},
        {"getKUCEntry", [](MifareSAM& s) { MifareSAM::KUCEntry e; return s.getKUCEntry(1, e); }},
        {"authenticateHost", [](MifareSAM& s) { return s.authenticateHost(MasterKey, 0, 0); }},
        {"lockUnlock", [](MifareSAM& s) { return s.lockUnlock(MasterKey, 0, 0, false, false); }},
        {"authenticateHostAV1mode",
         [](MifareSAM& s) { Bytes k; return s.authenticateHostAV1mode(Bytes(16, 0), 0, 0, k); }},
        {"authenticatePICCPart1",
         [](MifareSAM& s) { Bytes o; return s.authenticatePICCPart1(1, 0, Bytes(8, 1), {}, o, 0); }},
        {"changeKeyPICC",
         [](MifareSAM& s) { Bytes o; return s.changeKeyPICC(0, 1, false, 1, 0, 2, 0, {}, o); }},
        {"generateMAC", [](MifareSAM& s) { Bytes o; return s.generateMAC(Bytes(8, 1), o, 0); }},
        {"encipherData", [](MifareSAM& s) { Bytes o; return s.encipherData(Bytes(8, 1), o, 0); }},
        {"decipherData", [](MifareSAM& s) { Bytes o; return s.decipherData(Bytes(16, 1), o, 8); }},
        {"encipherOfflineData", [](MifareSAM& s) { Bytes o; return s.encipherOfflineData(Bytes(8, 1), o); }},
        {"decipherOfflineData", [](MifareSAM& s) { Bytes o; return s.decipherOfflineData(Bytes(16, 1), o); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::av2WithMaster(MasterKey));
        // Only the first reply is replaced, so multi-frame commands meet 00 00 on their first
        // frame.
        b.model->script({false, 0x0000, {}});
        EXPECT_EQ(r.call(*b.sam), MifareSAM::WrongResponseSize);
        // No command that fails this way may leave the SAM unlocked.
        EXPECT_FALSE(b.sam->unlocked());
    }
}

TEST(MifareSAMTransport, LogicalChannelIsReadForEachFrame)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // The channel is read when each frame is built, not fixed at the first command, so the two
    // commands go out with CLA 82 and 83.
    b.sam->setLogicalChannel(2);
    MifareSAM::Version v;
    ASSERT_EQ(b.sam->getVersion(v), MifareSAM::Success);
    b.sam->setLogicalChannel(3);
    ASSERT_EQ(b.sam->killAuthentication(), MifareSAM::Success);
    const auto out = b.driver->sent(SimFrame::SlotAPDU);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], hex("82 60 00 00 00 00")); // Lc byte of the trace, then Le
    EXPECT_EQ(b.model->frames()[0].cla, 0x82);
    // KillAuthentication carries neither data nor Le.
    EXPECT_EQ(frameText(b.model->frames()[1]), "83 CA 00 00 Lc=0 Le=no");
}

TEST(MifareSAMTransport, GetRandomAsksTwiceAndReadsBigEndian)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // The four answer bytes 12 34 56 78 must read as 0x12345678.
    b.model->script({false, 0x9000, hex("12345678")});
    int value = 0;
    ASSERT_EQ(b.sam->getRandom(value), MifareSAM::Success);
    EXPECT_EQ(value, 0x12345678);
    // Two identical frames, each asking for exactly 4 bytes.
    ASSERT_EQ(b.model->frames().size(), 2u);
    for (const auto& f : b.model->frames()) {
        EXPECT_EQ(frameText(f), "80 84 00 00 Lc=0 Le=yes");
        EXPECT_EQ(f.le, 4);
    }
    b.model->script({false, 0x9000, hex("123456")});
    // A 3-byte answer is too short for the 4-byte value.
    EXPECT_EQ(b.sam->getRandom(value), MifareSAM::WrongResponseSize);
}

TEST(MifareSAMTransport, DefaultPPSSelectsT1)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // The PPS and the new settings both reach the model, and s.protocol reports 1.
    ASSERT_TRUE(b.sam->setDefaultPPS());
    EXPECT_EQ(b.model->lastPPS(), hex("FF 11 18 F6"));
    ASSERT_TRUE(b.model->commSettingsSet());
    const auto& s = b.model->commSettings();
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.mode, 5);
    EXPECT_EQ(Bytes(s.protocolData, s.protocolData + 7), hex("18 00 00 43 00 FE 00"));
}

TEST(MifareSAMTransport, FailedPPSLeavesTheSettingsAlone)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // When the PPS fails, the comm settings are never changed.
    b.model->failPPS(true);
    EXPECT_FALSE(b.sam->setDefaultPPS());
    EXPECT_FALSE(b.model->commSettingsSet());
}

TEST(MifareSAMTransport, WithoutALinkNothingIsSent)
{
    // A null link makes each command fail without sending anything.
    NFC::MifareSAM sam(nullptr, Model::atrAV2());
    MifareSAM::Version v;
    EXPECT_EQ(sam.getVersion(v), MifareSAM::TransmitFailed);
    EXPECT_FALSE(sam.setDefaultPPS());
    EXPECT_FALSE(sam.check());
}

// ---------------------------------------------------------------- error texts

TEST(MifareSAMErrors, Texts)
{
    struct Row {
        int32_t code;
        const char* text;
    };
    // The code is printed in lowercase hex, padded to four digits and longer when needed, then the
    // text. Codes outside the table, 9000 among them, get "Unknown error code.".
    const Row rows[] = {
        {0x6985, "(6985) Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "(6986) Command not allowed in current conditions."},
        {0x6982, "(6982) Security status not satisfied (cryptogram incorrect)."},
        {0x901E, "(901e) Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0xFF01, "(ff01) APDU transmit failed or no response received."},
        {0xFF08, "(ff08) SAM authentication failed, received RndA does not match calculated RndA."},
        {0x9000, "(9000) Unknown error code."},
        {0, "(0000) Unknown error code."},
        {0x12, "(0012) Unknown error code."},
        {0x123456, "(123456) Unknown error code."},
    };
    for (const Row& r : rows)
        EXPECT_EQ(MifareSAM::errorToStr(static_cast<MifareSAM::ErrorCode>(r.code)), r.text);
}

// All 28 table codes must have a text of their own.
TEST(MifareSAMErrors, EveryTableCodeHasItsOwnText)
{
    const int32_t codes[] = {0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6982, 0x6984, 0x6985,
                             0x6986, 0x6A80, 0x6A82, 0x6A84, 0x6A86, 0x6C00, 0x6D00, 0x6E00, 0x6F00, 0x901E,
                             0xFF01, 0xFF02, 0xFF03, 0xFF04, 0xFF05, 0xFF06, 0xFF07, 0xFF08};
    std::set<std::string> seen;
    for (int32_t c : codes) {
        const std::string t = MifareSAM::errorToStr(static_cast<MifareSAM::ErrorCode>(c));
        EXPECT_EQ(t.find("Unknown error code."), std::string::npos) << t;
        seen.insert(t);
    }
    // A set size of 28 proves that no two codes share a text.
    EXPECT_EQ(seen.size(), 28u);
}

// ---------------------------------------------------------------- key entries

TEST(MifareSAMKeyEntry, RoundTripKeepsEveryFieldAndTheSettingsByteOrder)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // Host authentication with the master key is needed before entry 9 may be changed.
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    for (uint16_t set : {uint16_t(0x2401), uint16_t(0x0800), uint16_t(0x3000), uint16_t(0x2C02)}) {
        SCOPED_TRACE(set);
        auto e = entry(hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"), set, 4, 0, 0, 0x05);
        e.keyB = hex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
        e.keyC = hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
        e.dfAID = 0x123456;
        e.dfKeyNo = 0x0D;
        e.refNoKUC = 0x07;
        ASSERT_EQ(b.sam->changeKeyEntry(9, e), MifareSAM::Success);

        const auto& sent = b.model->frames().back();
        // ChangeKeyEntry sends 61 data bytes with the entry number in P1 and FF in P2.
        EXPECT_EQ(frameText(sent), "80 C1 09 FF Lc=61 Le=no");
        // The DF AID 0x123456 goes out as 12 34 56, most significant byte first.
        EXPECT_EQ(Bytes(sent.data.begin() + 48, sent.data.begin() + 51), hex("123456"));
        // SET 0x2401 goes out as 01 24.
        EXPECT_EQ(sent.data[55], set & 0xFF); // low byte first, as GetKeyEntry answers
        EXPECT_EQ(sent.data[56], set >> 8);

        MifareSAM::KeyEntry back;
        back.keyA = hex("01"); // the reply carries no key values: kept as they were
        ASSERT_EQ(b.sam->getKeyEntry(9, back), MifareSAM::Success);
        EXPECT_EQ(back.SET, set);
        EXPECT_EQ(back.keyType(), e.keyType());
        EXPECT_EQ(back.SET & 0x0400, set & 0x0400);
        EXPECT_EQ(back.verA, 4);
        EXPECT_EQ(back.verB, 5);
        EXPECT_EQ(back.verC, 6);
        EXPECT_EQ(back.dfAID, 0x123456);
        EXPECT_EQ(back.dfKeyNo, 0x0D);
        EXPECT_EQ(back.keyNoCEK, 0);
        EXPECT_EQ(back.refNoKUC, 0x07);
        EXPECT_EQ(back.extSET, 0x05);
        EXPECT_EQ(back.keyA, hex("01"));
        // The key values are checked in the model, because the reply carries none.
        EXPECT_EQ(b.model->keyEntry(9).keyB, e.keyB);

        // Written back unchanged, the entry keeps its type and unlock bit.
        back.keyA = back.keyB = back.keyC = e.keyA;
        // Changing an entry with what GetKeyEntry returned must give the same SET back.
        ASSERT_EQ(b.sam->changeKeyEntry(9, back), MifareSAM::Success);
        EXPECT_EQ(b.model->keyEntry(9).set(), set);
    }
}

TEST(MifareSAMKeyEntry, ReplyLengthRules)
{
    {
        SCOPED_TRACE("AV1 mode answers 12 bytes: no extended settings");
        Bench b(Model::blankAV2());
        // The model's extended settings are filled in, but an AV1-mode reply does not carry them.
        b.model->keyEntry(0).extSET = 0x44;
        MifareSAM::KeyEntry e;
        e.extSET = 0x99;
        ASSERT_EQ(b.sam->getKeyEntry(0, e), MifareSAM::Success);
        EXPECT_EQ(b.model->frames().back().reply.size(), 12u);
        // The 0x99 is overwritten with 0, not kept, when the reply has no extended settings.
        EXPECT_EQ(e.extSET, 0);
    }
    {
        SCOPED_TRACE("11 bytes are too few");
        Bench b(Model::av2WithMaster(MasterKey));
        b.model->script({false, 0x9000, seq(1, 11)});
        MifareSAM::KeyEntry e;
        e.verA = 0x42;
        EXPECT_EQ(b.sam->getKeyEntry(0, e), MifareSAM::WrongResponseSize);
        // A short reply leaves the caller's entry as it was.
        EXPECT_EQ(e.verA, 0x42);
    }
}

TEST(MifareSAMKeyEntry, ChangeNeedsTheEntrysChangeKey)
{
    Bench b(Model::av2WithMaster(MasterKey));
    const Bytes changeKey = hex("CC00CC00CC00CC00CC00CC00CC00CC00");
    // Entry 2 holds the change key, version 1, and entry 6 names it as its change key.
    storeKey(*b.model, 2, changeKey, AES128, 1);
    b.model->keyEntry(6).keyNoCEK = 2;
    b.model->keyEntry(6).keyVCEK = 1;
    const auto e = entry(seq(0x70, 16), AES128);

    // Without host authentication, and after host authentication with the master key, the change
    // is refused; only the change key itself allows it.
    EXPECT_EQ(b.sam->changeKeyEntry(6, e), MifareSAM::SecurityStatusNotSatisfied);
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    EXPECT_EQ(b.sam->changeKeyEntry(6, e), MifareSAM::SecurityStatusNotSatisfied);
    ASSERT_EQ(b.sam->authenticateHost(changeKey, 2, 1), MifareSAM::Success);
    EXPECT_EQ(b.sam->changeKeyEntry(6, e), MifareSAM::Success);
    EXPECT_EQ(b.model->keyEntry(6).keyA, seq(0x70, 16));
}

TEST(MifareSAMKeyEntry, KeyValuesOfTheWrongLengthAreRefusedUnsent)
{
    const Bytes sessionKey(16, 0);
    // Each lambda gives one key value a wrong length: 24, 15 or 0 bytes.
    const std::function<void(MifareSAM::KeyEntry&)> spoil[] = {
        [](MifareSAM::KeyEntry& e) { e.keyA = Bytes(24, 1); },
        [](MifareSAM::KeyEntry& e) { e.keyB = Bytes(15, 1); },
        [](MifareSAM::KeyEntry& e) { e.keyC.clear(); },
    };
    int row = 0;
    for (const auto& f : spoil) {
        SCOPED_TRACE(row++);
        Bench b(Model::av2WithMaster(MasterKey));
        auto e = entry(seq(0x10, 16), AES128);
        f(e);
        // Both forms refuse with WrongLength before building a frame.
        EXPECT_EQ(b.sam->changeKeyEntry(4, e), MifareSAM::WrongLength);
        EXPECT_EQ(b.sam->changeKeyEntryAV1Mode(4, e, sessionKey), MifareSAM::WrongLength);
        EXPECT_TRUE(b.model->frames().empty());
    }
    Bench b(Model::blankAV2());
    // An 8-byte session key is refused the same way in the AV1 form.
    EXPECT_EQ(b.sam->changeKeyEntryAV1Mode(0, entry(seq(0, 16), AES128), Bytes(8, 0)), MifareSAM::WrongLength);
    EXPECT_TRUE(b.model->frames().empty());
}

TEST(MifareSAMKeyEntry, AV1ModeCarriesTheCrcTheModelChecks)
{
    Bench b(Model::blankAV2());
    Bytes sessionKey;
    ASSERT_EQ(b.sam->authenticateHostAV1mode(Bytes(16, 0), 0, 0, sessionKey), MifareSAM::Success);
    auto e = entry(MasterKey, 0x2401, 1);
    ASSERT_EQ(b.sam->changeKeyEntryAV1Mode(0, e, sessionKey), MifareSAM::Success);
    // The AV1 form sends 64 bytes where the AV2 form sends 61.
    EXPECT_EQ(frameText(b.model->frames().back()), "80 C1 00 FF Lc=64 Le=no");
    // Under another session key the CRC does not come out right.
    const Bytes wrongSession(16, 0x33);
    // The model deciphers with its own session key, so a frame enciphered under another key fails
    // its CRC check.
    EXPECT_EQ(b.sam->changeKeyEntryAV1Mode(0, e, wrongSession), MifareSAM::SecurityStatusNotSatisfied);

    // The plain bytes: the 60 of the AV2 form, CRC_A low byte first, 00 00.
    const Bytes plain = Sim::SamCrypto::cbcDecrypt0(Sim::SamCrypto::Cipher::TDES, sessionKey,
                                                    b.model->frames()[b.model->frames().size() - 2].data);
    const uint16_t crc = MifareSAM::crc16(Bytes(plain.begin(), plain.begin() + 60));
    EXPECT_EQ(plain[60], crc & 0xFF);
    EXPECT_EQ(plain[61], crc >> 8);
    EXPECT_EQ(plain[62], 0);
    EXPECT_EQ(plain[63], 0);
    // SET 0x2401 sits at bytes 55 and 56, low byte first, as in the AV2 form.
    EXPECT_EQ(plain[55], 0x01);
    EXPECT_EQ(plain[56], 0x24);
}

TEST(MifareSAMKeyEntry, ClassAndTypeTexts)
{
    // extSET values 0, 1, 2, 4, 6 and 5 have names; 0x0B and 0x07 give "Unknown".
    const char* classes[] = {"Host", "PICC", "OfflineChange", "Unknown", "OfflineCrypto", "OfflinePerso", "Unknown"};
    const uint8_t ext[] = {0x00, 0x01, 0x02, 0x0B, 0x04, 0x06, 0x07};
    for (size_t i = 0; i < 7; ++i) {
        MifareSAM::KeyEntry e;
        e.extSET = ext[i];
        EXPECT_EQ(e.keyClass(), classes[i]) << int(ext[i]);
    }
    MifareSAM::KeyEntry e;
    e.extSET = 5;
    EXPECT_EQ(e.keyClass(), "OfflineUpload");
    const char* types[] = {"TDEA DESFire4", "TDEA ISO10116", "MIFARE", "3TDEA ISO10116",
                           "AES128",        "AES192",        "TDEA ISO10116", "Unknown"};
    // The key type is SET bits 11 to 13; values 1 and 6 share a name, and 7 is unknown.
    for (uint16_t t = 0; t < 8; ++t) {
        e.SET = static_cast<uint16_t>(t << 11 | 0x0401);
        EXPECT_EQ(e.keyType(), types[t]) << t;
    }
    // 0x2401 shifted right by 11 is 4, which is AES128; the 0x0400 bit is left set.
    e.SET = 0x2401;
    EXPECT_EQ(e.keyType(), "AES128");
    EXPECT_TRUE(e.SET & 0x0400);
}

// ---------------------------------------------------------------- key usage counters

TEST(MifareSAMKUC, RoundTripAndByteOrder)
{
    Bench b(Model::av2WithMaster(MasterKey));
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    MifareSAM::KUCEntry k;
    k.limit = 0x41424344;
    k.keyNoCKUC = 0;
    k.keyVCKUC = 2;
    k.curVal = 99; // never sent
    ASSERT_EQ(b.sam->changeKUCEntry(12, k), MifareSAM::Success);
    const auto& f = b.model->frames().back();
    // ChangeKUCEntry sends the counter number in P1, 80 in P2, and six data bytes.
    EXPECT_EQ(frameText(f), "80 CC 0C 80 Lc=6 Le=no");
    // The limit 0x41424344 goes out low byte first as 44 43 42 41, then the change key number 00
    // and version 02.
    EXPECT_EQ(f.data, hex("44434241 00 02"));

    // The current value is set in the model, so the read shows it comes from the reply.
    b.model->kucEntry(12).curVal = 0x01020304;
    MifareSAM::KUCEntry back;
    ASSERT_EQ(b.sam->getKUCEntry(12, back), MifareSAM::Success);
    EXPECT_EQ(back.limit, 0x41424344u);
    EXPECT_EQ(back.keyNoCKUC, 0);
    EXPECT_EQ(back.keyVCKUC, 2);
    EXPECT_EQ(back.curVal, 0x01020304u);
}

TEST(MifareSAMKUC, CounterNumberIsCutToFourBitsWhenRead)
{
    Bench b(Model::av2WithMaster(MasterKey));
    b.model->kucEntry(1).limit = 7;
    MifareSAM::KUCEntry k;
    // Counter 17 goes out as P1 01: only the low four bits are kept.
    ASSERT_EQ(b.sam->getKUCEntry(17, k), MifareSAM::Success);
    EXPECT_EQ(frameText(b.model->frames().back()), "80 6C 01 00 Lc=0 Le=yes");
    EXPECT_EQ(k.limit, 7u);
    // Nine bytes are one too few for the 4-byte limit, two key bytes and 4-byte current value.
    b.model->script({false, 0x9000, seq(0, 9)});
    k.limit = 5;
    EXPECT_EQ(b.sam->getKUCEntry(1, k), MifareSAM::WrongResponseSize);
    EXPECT_EQ(k.limit, 5u);
}

TEST(MifareSAMKUC, ChangeNeedsItsKeyAndTakesRawBytes)
{
    Bench b(Model::av2WithMaster(MasterKey));
    MifareSAM::KUCEntry k;
    k.limit = 1;
    // Changing a counter needs host authentication first.
    EXPECT_EQ(b.sam->changeKUCEntry(3, k), MifareSAM::SecurityStatusNotSatisfied);
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    // The raw-bytes form sends the bytes as given; 0A 00 00 00 sets the limit to 10.
    ASSERT_EQ(b.sam->changeKUCEntry(3, hex("0A000000 00 00")), MifareSAM::Success);
    EXPECT_EQ(b.model->kucEntry(3).limit, 10u);
    EXPECT_EQ(b.sam->changeKUCEntry(3, hex("0A00")), MifareSAM::WrongLength);
    // The raw form does no length check itself: the 2-byte frame is sent, and the model's refusal
    // comes back.
    EXPECT_EQ(b.model->frames().back().data, hex("0A00"));
}

// ---------------------------------------------------------------- framing of the card-side commands

namespace {

// One expected frame: header bytes, data length and whether Le is present.
struct Expect {
    uint8_t ins, p1, p2;
    size_t lc;
    bool hasLe;
};

// run drives the sam, frames lists the expected frames in order, and a non-empty firstDataPrefix
// must match the start of the first frame's data.
struct FramingRow {
    const char* name;
    std::function<void(MifareSAM&)> run;
    std::vector<Expect> frames;
    Bytes firstDataPrefix;
};

} // namespace

TEST(MifareSAMFraming, FramesMatchTheCommandTable)
{
    const Bytes uid = hex("04112233445566");
    // MAC input is sent in chunks of 255 bytes, encipherData in chunks of 246, and decipherData in
    // chunks of 248 after a 3-byte little-endian length. Not-last frames carry P1 AF. The MAC
    // option goes only into the last frame, with bit 0x20 cleared, so 0x24 becomes 04 and 0x34
    // becomes 14. For decipherData of 300 bytes, the frames hold 3+248 = 251 bytes, then 52. Empty
    // input sends nothing.
    const FramingRow rows[] = {
        {"generateMAC of 255 bytes", [](MifareSAM& s) { Bytes o; s.generateMAC(Bytes(255, 1), o, 0x08); },
         {{0x7C, 0x00, 0x08, 255, true}}, {}},
        {"generateMAC of 256 bytes", [](MifareSAM& s) { Bytes o; s.generateMAC(Bytes(256, 1), o, 0x08); },
         {{0x7C, 0xAF, 0x00, 255, false}, {0x7C, 0x00, 0x08, 1, true}}, {}},
        {"generateMAC truncation 0x24", [](MifareSAM& s) { Bytes o; s.generateMAC(Bytes(10, 1), o, 0x24); },
         {{0x7C, 0x00, 0x04, 10, true}}, {}},
        {"generateMAC of 511 bytes", [](MifareSAM& s) { Bytes o; s.generateMAC(Bytes(511, 1), o, 0); },
         {{0x7C, 0xAF, 0x00, 255, false}, {0x7C, 0xAF, 0x00, 255, false}, {0x7C, 0x00, 0x00, 1, true}}, {}},
        {"verifyMAC of 256 bytes", [](MifareSAM& s) { s.verifyMAC(Bytes(256, 1), 0x34); },
         {{0x5C, 0xAF, 0x00, 255, false}, {0x5C, 0x00, 0x14, 1, false}}, {}},
        {"empty MAC input", [](MifareSAM& s) { Bytes o; s.generateMAC({}, o, 0); s.verifyMAC({}, 0); }, {}, {}},
        {"encipherData of 246 bytes", [](MifareSAM& s) { Bytes o; s.encipherData(Bytes(246, 1), o, 0x13); },
         {{0xED, 0x00, 0x03, 246, true}}, {}},
        {"encipherData of 247 bytes", [](MifareSAM& s) { Bytes o; s.encipherData(Bytes(247, 1), o, 0x13); },
         {{0xED, 0xAF, 0x03, 246, true}, {0xED, 0x00, 0x03, 1, true}}, {}},
        {"empty encipherData", [](MifareSAM& s) { Bytes o; s.encipherData({}, o, 0); }, {}, {}},
        {"decipherData of 248 bytes", [](MifareSAM& s) { Bytes o; s.decipherData(Bytes(248, 1), o, 240); },
         {{0xDD, 0x00, 0x00, 251, true}}, hex("F00000")},
        {"decipherData of 300 bytes", [](MifareSAM& s) { Bytes o; s.decipherData(Bytes(300, 1), o, 0x012345); },
         {{0xDD, 0xAF, 0x00, 251, true}, {0xDD, 0x00, 0x00, 52, true}}, hex("452301")},
        {"empty decipherData", [](MifareSAM& s) { Bytes o; s.decipherData({}, o, 8); }, {}, {}},
        {"encipherOfflineData of 20 bytes", [](MifareSAM& s) { Bytes o; s.encipherOfflineData(Bytes(20, 1), o); },
         {{0x0E, 0x00, 0x00, 32, true}}, {}},
        {"encipherOfflineData of 16 bytes", [](MifareSAM& s) { Bytes o; s.encipherOfflineData(Bytes(16, 1), o); },
         {{0x0E, 0x00, 0x00, 16, true}}, {}},
        {"decipherOfflineData", [](MifareSAM& s) { Bytes o; s.decipherOfflineData(Bytes(32, 1), o); },
         {{0x0D, 0x00, 0x00, 32, true}}, {}},
        {"activateOfflineKey without input", [](MifareSAM& s) { s.activateOfflineKey(0x15, 0, {}); },
         {{0x01, 0x00, 0x00, 2, false}}, hex("1500")},
        {"activateOfflineKey with a UID", [uid](MifareSAM& s) { s.activateOfflineKey(0x16, 2, uid); },
         {{0x01, 0x01, 0x00, 9, false}}, hex("160204112233445566")},
        {"loadInitVector", [](MifareSAM& s) { s.loadInitVector(Bytes(16, 0)); }, {{0x71, 0x00, 0x00, 16, false}}, {}},
        {"changeKeyPICC of the master key", [](MifareSAM& s) { Bytes o; s.changeKeyPICC(0x01, 0x13, true, 1, 2, 3, 4, {}, o); },
         {{0xC4, 0x01, 0x13, 4, true}}, hex("01020304")},
        {"changeKeyPICC of key 3", [uid](MifareSAM& s) { Bytes o; s.changeKeyPICC(0x06, 0x13, false, 1, 2, 3, 4, uid, o); },
         {{0xC4, 0x06, 0x03, 11, true}}, hex("0102030404112233445566")},
        {"authenticatePICCPart1 without diversification",
         [uid](MifareSAM& s) { Bytes o; s.authenticatePICCPart1(0x20, 0x00, Bytes(8, 9), uid, o, 1); },
         {{0x0A, 0x00, 0x00, 10, true}}, hex("2001")},
        {"authenticatePICCPart1 with diversification",
         [uid](MifareSAM& s) { Bytes o; s.authenticatePICCPart1(0x20, 0x01, Bytes(8, 9), uid, o, 1); },
         {{0x0A, 0x01, 0x00, 17, true}}, hex("2001")},
        {"authenticatePICCPart2", [](MifareSAM& s) { s.authenticatePICCPart2(Bytes(8, 0)); },
         {{0x0A, 0x00, 0x00, 8, false}}, {}},
    };
    for (const FramingRow& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::av2WithMaster(MasterKey));
        r.run(*b.sam);
        const auto& got = b.model->frames();
        // The frame count must match first, so the loop below never reads past either vector.
        ASSERT_EQ(got.size(), r.frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const Expect& e = r.frames[i];
            EXPECT_EQ(got[i].cla, 0x80);
            EXPECT_EQ(got[i].ins, e.ins);
            EXPECT_EQ(got[i].p1, e.p1);
            EXPECT_EQ(got[i].p2, e.p2);
            EXPECT_EQ(got[i].data.size(), e.lc);
            EXPECT_EQ(got[i].hasLe, e.hasLe);
            // Every frame with Le asks for the full answer with 00.
            if (e.hasLe) {
                EXPECT_EQ(got[i].le, 0);
            }
        }
        if (!r.firstDataPrefix.empty()) {
            ASSERT_FALSE(got.empty());
            // Compares only as many bytes as the prefix holds, for example the length F0 00 00 for
            // 240.
            EXPECT_EQ(Bytes(got[0].data.begin(), got[0].data.begin() + static_cast<long>(r.firstDataPrefix.size())),
                      r.firstDataPrefix);
        }
    }
}

TEST(MifareSAMFraming, OfflinePaddingIsAppendedOnlyToPartialBlocks)
{
    Bench b(Model::av2WithMaster(MasterKey));
    Bytes o;
    // Twenty bytes are padded with 80 and zeros up to 32, and a whole 16-byte block gets no
    // padding.
    b.sam->encipherOfflineData(seq(1, 20), o);
    Bytes expected = seq(1, 20);
    expected.push_back(0x80);
    expected.resize(32, 0x00);
    EXPECT_EQ(b.model->frames()[0].data, expected);
    b.sam->encipherOfflineData(seq(1, 16), o);
    EXPECT_EQ(b.model->frames()[1].data, seq(1, 16));
}

TEST(MifareSAMFraming, ChainsStopAtTheFirstRefusal)
{
    struct Row {
        const char* name;
        std::function<MifareSAM::ErrorCode(MifareSAM&, Bytes&)> run;
    };
    // 600 bytes need more than one frame, so a refusal on frame two can stop the chain.
    const Row rows[] = {
        {"generateMAC", [](MifareSAM& s, Bytes& o) { return s.generateMAC(Bytes(600, 1), o, 0); }},
        {"verifyMAC", [](MifareSAM& s, Bytes&) { return s.verifyMAC(Bytes(600, 1), 0); }},
        {"encipherData", [](MifareSAM& s, Bytes& o) { return s.encipherData(Bytes(600, 1), o, 0); }},
        {"decipherData", [](MifareSAM& s, Bytes& o) { return s.decipherData(Bytes(600, 1), o, 500); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::av2WithMaster(MasterKey));
        b.model->script({false, 0x90AF, hex("AA")});
        b.model->script({false, 0x6A80, hex("BB")});
        Bytes out = hex("01");
        // The 6A80 of the second frame ends the chain after two frames and becomes
        // IncorrectDataField.
        EXPECT_EQ(r.run(*b.sam, out), MifareSAM::IncorrectDataField);
        EXPECT_EQ(b.model->frames().size(), 2u);
        b.model->clearFrames();
        b.model->clearScript();
        // A link failure on the first frame stops the chain after one frame.
        b.model->script({true, 0, {}});
        EXPECT_EQ(r.run(*b.sam, out), MifareSAM::TransmitFailed);
        EXPECT_EQ(b.model->frames().size(), 1u);
    }
}

TEST(MifareSAMFraming, EncipherAndDecipherAppendEveryAnswer)
{
    Bench b(Model::av2WithMaster(MasterKey));
    b.model->script({false, 0x90AF, hex("A1A2")});
    b.model->script({false, 0x9000, hex("B1")});
    Bytes out = hex("00");
    ASSERT_EQ(b.sam->encipherData(Bytes(300, 1), out, 0), MifareSAM::Success);
    // Answers are appended to what out already held, across frames and across calls.
    EXPECT_EQ(out, hex("00A1A2B1"));
    b.model->script({false, 0x9000, hex("C1C2")});
    ASSERT_EQ(b.sam->decipherData(Bytes(16, 1), out, 8), MifareSAM::Success);
    EXPECT_EQ(out, hex("00A1A2B1C1C2"));
}

TEST(MifareSAMFraming, AuthenticatePICCPart1OutputAndLengthRule)
{
    Bench b(Model::av2WithMaster(MasterKey));
    b.model->script({false, 0x90AF, seq(0, 15)});
    Bytes out;
    EXPECT_EQ(b.sam->authenticatePICCPart1(1, 0, Bytes(8, 0), {}, out, 0), MifareSAM::WrongResponseSize);
    // The 15-byte answer is still written to out, though the call fails on length.
    EXPECT_EQ(out, seq(0, 15));
    b.model->script({false, 0x9000, seq(0, 16)});
    // A 16-byte answer with 9000 instead of 90AF comes back as that status.
    EXPECT_EQ(b.sam->authenticatePICCPart1(1, 0, Bytes(8, 0), {}, out, 0), static_cast<MifareSAM::ErrorCode>(0x9000));
    b.model->script({false, 0x90AF, seq(0, 16)});
    EXPECT_EQ(b.sam->authenticatePICCPart1(1, 0, Bytes(8, 0), {}, out, 0), MifareSAM::Success);
    b.model->script({false, 0x6982, {}});
    EXPECT_EQ(b.sam->changeKeyPICC(0, 1, false, 1, 0, 2, 0, {}, out), MifareSAM::SecurityStatusNotSatisfied);
    // A refused changeKeyPICC leaves out empty and does not keep the earlier 16 bytes.
    EXPECT_TRUE(out.empty());
}

TEST(MifareSAMFraming, DecipherOfflineDataUnpadsAndKeepsOutputOnFailure)
{
    Bench b(Model::av2WithMaster(MasterKey));
    Bytes answer = seq(1, 13);
    answer.push_back(0x80);
    answer.push_back(0x00);
    answer.push_back(0x00);
    b.model->script({false, 0x9000, answer});
    Bytes out;
    ASSERT_EQ(b.sam->decipherOfflineData(Bytes(16, 0), out), MifareSAM::Success);
    // The trailing 80 00 00 padding is stripped, leaving 13 bytes.
    EXPECT_EQ(out, seq(1, 13));
    b.model->script({false, 0x6985, {}});
    EXPECT_EQ(b.sam->decipherOfflineData(Bytes(16, 0), out), MifareSAM::ConditionsOfUseNotSatisfied);
    // A failed call keeps the previous output.
    EXPECT_EQ(out, seq(1, 13));
}

// ---------------------------------------------------------------- secrets stay out of the trace

TEST(MifareSAMSecrets, KeyValuesNeverReachTheLog)
{
    Log::open("varnel-test", true, false);
    // Debug level turns on the frame trace, so the key-carrying frames would reach stderr.
    Log::setLevel(Log::Level::Debug);
    const Bytes secretKey = hex("5EC7E75EC7E75EC7E75EC7E75EC7E75E");
    testing::internal::CaptureStderr();
    {
        // Runs every command that carries a key value: AV1 authentication and key change,
        // activation, host authentication, key change, and offline ciphering of the key itself.
        Bench b(Model::blankAV2());
        Bytes sessionKey;
        ASSERT_EQ(b.sam->authenticateHostAV1mode(Bytes(16, 0), 0, 0, sessionKey), MifareSAM::Success);
        ASSERT_EQ(b.sam->changeKeyEntryAV1Mode(0, entry(secretKey, AES128 | 0x0400), sessionKey), MifareSAM::Success);
        ASSERT_EQ(b.sam->lockUnlock(secretKey, 0, 0, true, false), MifareSAM::Success);
        ASSERT_EQ(b.sam->authenticateHost(secretKey, 0, 0), MifareSAM::Success);
        ASSERT_EQ(b.sam->changeKeyEntry(5, entry(secretKey, AES128)), MifareSAM::Success);
        storeKey(*b.model, 6, secretKey, AES128, 0, 4);
        ASSERT_EQ(b.sam->activateOfflineKey(6, 0, {}), MifareSAM::Success);
        Bytes out;
        ASSERT_EQ(b.sam->encipherOfflineData(secretKey, out), MifareSAM::Success);
        ASSERT_EQ(b.sam->decipherOfflineData(out, out), MifareSAM::Success);
        EXPECT_EQ(out, secretKey);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Sets the level back, so later tests do not run with the debug trace.
    Log::setLevel(Log::Level::Info);
    // Without the trace, the absence check below would prove nothing.
    EXPECT_NE(log.find("[ISO7816]"), std::string::npos) << "the trace should be on";
    EXPECT_EQ(log.find("5EC7E75EC7E7"), std::string::npos) << log;
}
