// Host authentication, LockUnlock and AV1-mode authentication of NFC::MifareSAM
// against the SAM model, and the known-answer values of their helpers.
// Known answers: RFC 4493 (AES-CMAC example 2), ISO/IEC 14443-3 CRC_A of 00 00.

#include "MifareSamBench.h"

#include "sim/SamModelCrypto.h"

#include <gtest/gtest.h>

using namespace MifareSamTest;
using NFC::MifareSAM;
namespace SC = Sim::SamCrypto;

namespace {

// Checks MifareSAM's static helpers against fixed answers, then runs host authentication,
// LockUnlock and AV1-mode authentication against a simulated SAM model. Each test builds a fresh
// Bench from a Model factory (av2WithMaster, freshAV3 or blankAV2) and may queue scripted replies.
// A scripted reply is a link-failure flag, a status word and data, and it replaces the model's own
// answer. The test then checks the returned ErrorCode, the sam's unlocked() flag, and what the
// model recorded: frames, host authentication per channel, lock and activation state.
const Bytes MasterKey = hex("00112233445566778899AABBCCDDEEFF");
// A second 16-byte key: wrong when entry 0 holds MasterKey, and stored in other entries by the
// LockUnlock and AV1 tests.
const Bytes OtherKey = hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
// Key-type bits ORed into the SET word given to storeKey and entry.
constexpr uint16_t AES128 = 0x2000;
// Entries without this bit are refused by lockUnlock with ConditionsOfUseNotSatisfied, as the
// refusal test shows.
constexpr uint16_t UnlockBit = 0x0400;

} // namespace

// ---------------------------------------------------------------- known answers

TEST(MifareSAMHelpers, Crc16OfTwoZeroBytes)
{
    // Empty input must give back 0x6363 unchanged, so no byte may be folded in when the input is
    // empty.
    EXPECT_EQ(MifareSAM::crc16({0x00, 0x00}), 0x1EA0);
    EXPECT_EQ(MifareSAM::crc16({}), 0x6363);
}

TEST(MifareSAMHelpers, MACtOfRfc4493Example)
{
    const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes msg = hex("6BC1BEE22E409F96E93D7E117393172A");
    // CMAC 070A16B46B4D4144F79BDD9DD04A287C; MACt keeps bytes 1, 3, ..., 15.
    EXPECT_EQ(MifareSAM::MACt(msg, key), hex("0AB44D449B9D4A7C"));
}

// Inputs shorter than a block are filled with zero bytes and not with a 0x80 marker, and longer
// inputs are cut to 16 bytes.
TEST(MifareSAMHelpers, MACtZeroFillsAndCutsToOneBlock)
{
    const Bytes key = MasterKey;
    const Bytes twelve = seq(0x10, 12);
    Bytes thirteen = twelve;
    thirteen.push_back(0x00);
    // 12 bytes and the same 12 bytes plus one 00 give the same MAC, which is only true if the
    // short input is zero-filled to 16.
    EXPECT_EQ(MifareSAM::MACt(twelve, key), MifareSAM::MACt(thirteen, key));
    // 16 bytes and 20 bytes with the same first 16 match, so bytes past the first block never
    // reach the MAC.
    EXPECT_EQ(MifareSAM::MACt(seq(0, 16), key), MifareSAM::MACt(seq(0, 20), key));
    // Guards the two equalities above against a MACt that returns a constant.
    EXPECT_NE(MifareSAM::MACt(twelve, key), MifareSAM::MACt(seq(0x11, 12), key));
}

TEST(MifareSAMHelpers, SessionKeyOf16ByteKeyEnciphersTheSV)
{
    const Bytes rndA = seq(0x00, 12), rndB = seq(0x10, 12);
    // With rndA = 00..0B and rndB = 10..1B, the SV is rndA bytes 7..11, then rndB bytes 7..11,
    // then five bytes that are all 10 because every rndA byte XOR its rndB byte is 0x10 here, then
    // the constant 91. It is enciphered once under the key.
    const Bytes sv = hex("0708090A0B 1718191A1B 1010101010 91");
    EXPECT_EQ(MifareSAM::generateSessionKey(MasterKey, rndA, rndB), SC::cbcEncrypt0(SC::Cipher::AES, MasterKey, sv));
}

TEST(MifareSAMHelpers, SessionKeyOf24ByteKeyJoinsTwoSVs)
{
    const Bytes key = seq(0x40, 24);
    const Bytes rndA = seq(0x00, 12), rndB = seq(0x10, 12);
    // A 24-byte key needs two SVs: this one ends in 93 and takes bytes 7..11 of each random.
    const Bytes e1 = SC::cbcEncrypt0(SC::Cipher::AES, key, hex("0708090A0B 1718191A1B 1010101010 93"));
    // The second SV ends in 94 and takes bytes 6..10 of each random.
    const Bytes e2 = SC::cbcEncrypt0(SC::Cipher::AES, key, hex("060708090A 161718191A 1010101010 94"));
    // The 24-byte session key is e1[0..7], then e1[8..15] XOR e2[0..7], then e2[8..15].
    Bytes expected = SC::slice(e1, 0, 8);
    for (size_t i = 0; i < 8; ++i)
        expected.push_back(e1[8 + i] ^ e2[i]);
    expected = SC::cat(expected, SC::slice(e2, 8, 8));
    EXPECT_EQ(MifareSAM::generateSessionKey(key, rndA, rndB), expected);
}

// AV1 session keys are cut from the randoms alone in these cases.
TEST(MifareSAMHelpers, AV1SessionKeys)
{
    const Bytes rndA8 = seq(0xA0, 8), rndB8 = seq(0xB0, 8);
    // With 8-byte randoms, rndA[0..3] and rndB[0..3] appear twice, so both halves are equal.
    EXPECT_EQ(MifareSAM::generateSessionKeyAV1mode(Bytes(16, 0x5A), rndA8, rndB8),
              hex("A0A1A2A3 B0B1B2B3 A0A1A2A3 B0B1B2B3"));
    const Bytes rndA16 = seq(0xA0, 16), rndB16 = seq(0xB0, 16);
    // With 16-byte randoms, the second half takes rndA[12..15] and rndB[12..15] instead.
    EXPECT_EQ(MifareSAM::generateSessionKeyAV1mode(MasterKey, rndA16, rndB16),
              hex("A0A1A2A3 B0B1B2B3 ACADAEAF BCBDBEBF"));
}

TEST(MifareSAMHelpers, RotationsXorAndSingleDesKeys)
{
    Bytes b = seq(1, 5);
    MifareSAM::rotateLeft(b, 2);
    // Rotating 01 02 03 04 05 left by 2 moves the first two bytes to the end, and rotateRight by 2
    // undoes it.
    EXPECT_EQ(b, hex("0304050102"));
    MifareSAM::rotateRight(b, 2);
    EXPECT_EQ(b, seq(1, 5));
    // XOR works bytewise over the given count: FF^0F=F0, 00^0F=0F, F0^0F=FF.
    EXPECT_EQ(MifareSAM::XOR(hex("FF00F0"), hex("0F0F0F"), 3), hex("F00FFF"));
    EXPECT_TRUE(MifareSAM::isSingleDESKey(Bytes(16, 0)));
    EXPECT_FALSE(MifareSAM::isSingleDESKey(MasterKey));
    // Sixteen zero bytes count as a single-DES key because their halves match, but eight zero
    // bytes do not, so the length matters too.
    EXPECT_FALSE(MifareSAM::isSingleDESKey(Bytes(8, 0)));
}

TEST(MifareSAMHelpers, EncHostAndRndAAreInverseWithoutPadding)
{
    // A challenge whose plaintext ends like padding must survive whole.
    const Bytes key = MasterKey;
    Bytes rndB = seq(0x20, 14);
    rndB.push_back(0x80);
    rndB.push_back(0x00);
    // The challenge is enciphered the way the SAM sends it, so calculateEncHost has to decipher it
    // back to rndB.
    const Bytes enc = SC::cbcEncrypt0(SC::Cipher::AES, key, rndB);
    Bytes rndA = seq(0x30, 15);
    rndA.push_back(0x80);
    const Bytes data = MifareSAM::calculateEncHost(key, enc, rndA);
    // The result is 32 bytes, rndA followed by rndB rotated left by 2, with no padding block
    // added.
    ASSERT_EQ(data.size(), 32u);
    const Bytes plain = SC::cbcDecrypt0(SC::Cipher::AES, key, data);
    EXPECT_EQ(SC::slice(plain, 0, 16), rndA);
    EXPECT_EQ(SC::slice(plain, 16, 16), SC::rotl(rndB, 2));
    // calculateRndA takes the SAM's enciphered rotl(rndA, 2) and must decipher it and rotate it
    // right by 2 to get rndA back, keeping the trailing 80.
    EXPECT_EQ(MifareSAM::calculateRndA(key, SC::cbcEncrypt0(SC::Cipher::AES, key, SC::rotl(rndA, 2))), rndA);
}

// ---------------------------------------------------------------- AV2 host authentication

TEST(MifareSAMHostAuth, SucceedsWithAes128AndAes192Keys)
{
    // A 16-byte and a 24-byte key, so the AES128 and AES192 paths both run.
    for (const Bytes& key : {MasterKey, seq(0x61, 24)}) {
        SCOPED_TRACE(key.size());
        Bench b(Model::av2WithMaster(key));
        EXPECT_EQ(b.sam->authenticateHost(key, 0, 0), MifareSAM::Success);
        EXPECT_TRUE(b.sam->unlocked());
        EXPECT_TRUE(b.model->hostAuthenticated(0));
        // The exchange is exactly three frames, all on one instruction with Le: a 3-byte opening,
        // a 20-byte part 2 and a 32-byte part 3 like calculateEncHost's output.
        ASSERT_EQ(b.model->frames().size(), 3u);
        for (const auto& f : b.model->frames()) {
            EXPECT_EQ(f.cla, 0x80);
            EXPECT_EQ(f.ins, 0xA4);
            EXPECT_TRUE(f.hasLe);
        }
        EXPECT_EQ(b.model->frames()[0].data, (Bytes{0, 0, 0}));
        EXPECT_EQ(b.model->frames()[1].data.size(), 20u);
        EXPECT_EQ(b.model->frames()[2].data.size(), 32u);
    }
}

TEST(MifareSAMHostAuth, RunsOnTheLogicalChannel)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // The channel number goes into the CLA (0x80 becomes 0x82), and the model tracks
    // authentication separately for each channel.
    b.sam->setLogicalChannel(2);
    EXPECT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    EXPECT_TRUE(b.model->hostAuthenticated(2));
    EXPECT_FALSE(b.model->hostAuthenticated(0));
    EXPECT_EQ(b.model->frames()[0].cla, 0x82);
}

// The part 1 answer must be 90AF with exactly 12 bytes, part 2 needs 24 bytes, and any other
// status word comes back as the ErrorCode. Every failure must leave unlocked() false.
TEST(MifareSAMHostAuth, FailuresGiveTheirCodesAndLeaveTheSamLocked)
{
    struct Row {
        const char* name;
        Bytes key;
        uint8_t ver;
        std::vector<Model::Scripted> script;
        MifareSAM::ErrorCode expected;
    };
    const Row rows[] = {
        {"wrong key", OtherKey, 0, {}, MifareSAM::SecurityStatusNotSatisfied},
        {"unknown key version", MasterKey, 9, {}, MifareSAM::KeyVersionNotFound},
        {"part 1 answered 9000", MasterKey, 0, {{false, 0x9000, seq(0, 12)}}, static_cast<MifareSAM::ErrorCode>(0x9000)},
        {"part 1 of 11 bytes", MasterKey, 0, {{false, 0x90AF, seq(0, 11)}}, MifareSAM::WrongResponseSize},
        {"part 1 of 13 bytes", MasterKey, 0, {{false, 0x90AF, seq(0, 13)}}, MifareSAM::WrongResponseSize},
        {"part 1 not exchanged", MasterKey, 0, {{true, 0, {}}}, MifareSAM::TransmitFailed},
        {"part 2 too short",
         MasterKey,
         0,
         {{false, 0x90AF, seq(0, 12)}, {false, 0x90AF, seq(0, 23)}},
         MifareSAM::WrongResponseSize},
        {"part 2 answered 9000", MasterKey, 0, {{false, 0x90AF, seq(0, 12)}, {false, 0x9000, seq(0, 24)}},
         static_cast<MifareSAM::ErrorCode>(0x9000)},
        {"final answer does not prove the key",
         MasterKey,
         0,
         {{false, 0x90AF, seq(0, 12)}, {false, 0x90AF, seq(0, 24)}, {false, 0x9000, seq(0, 16)}},
         MifareSAM::HostAuthenticationFailed},
        {"key of 8 bytes", Bytes(8, 1), 0, {}, MifareSAM::HostAuthenticationFailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::av2WithMaster(MasterKey));
        ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
        for (const auto& s : r.script)
            b.model->script(s);
        // The frame count before the call lets the 8-byte-key row show that nothing was sent.
        const size_t before = b.model->frames().size();
        EXPECT_EQ(b.sam->authenticateHost(r.key, 0, r.ver), r.expected);
        EXPECT_FALSE(b.sam->unlocked());
        // Only the 8-byte row has a key that is not 16 bytes. It is refused before any frame is
        // sent.
        if (r.key.size() != 16) {
            EXPECT_EQ(b.model->frames().size(), before); // refused before anything is sent
        } else if (r.script.empty()) {
            // With no script, the model's own refusal also drops channel 0's earlier
            // authentication.
            EXPECT_FALSE(b.model->hostAuthenticated(0));
        }
    }
}

TEST(MifareSAMHostAuth, AFreshAV3MustBeActivatedFirst)
{
    Bench b(Model::freshAV3());
    // A fresh AV3 refuses host authentication until lockUnlock has activated it.
    EXPECT_EQ(b.sam->authenticateHost(Bytes(16, 0), 0, 0), MifareSAM::ConditionsOfUseNotSatisfied);
}

// ---------------------------------------------------------------- LockUnlock

TEST(MifareSAMLockUnlock, UnlockLockAndUnlockAgain)
{
    Bench b(Model::av2WithMaster(MasterKey));
    // Entry 5 holds OtherKey, version 3, with the unlock bit, so it can unlock the SAM without the
    // master key.
    storeKey(*b.model, 5, OtherKey, AES128 | UnlockBit, 3);
    b.model->setLocked(true);

    // Arguments are key, key number, version, activate and lock; both flags false means unlock.
    EXPECT_EQ(b.sam->lockUnlock(OtherKey, 5, 3, false, false), MifareSAM::Success);
    EXPECT_TRUE(b.sam->unlocked());
    EXPECT_FALSE(b.model->locked());
    // Other commands, failing ones included, leave the flag alone.
    EXPECT_EQ(b.sam->killAuthentication(), MifareSAM::Success);
    MifareSAM::KeyEntry e;
    EXPECT_EQ(b.sam->getKeyEntry(200, e), MifareSAM::KeyReferenceInvalid);
    EXPECT_TRUE(b.sam->unlocked());

    // Locking with the master key clears the flag, and the model then refuses offline ciphering.
    EXPECT_EQ(b.sam->lockUnlock(MasterKey, 0, 0, false, true), MifareSAM::Success);
    EXPECT_FALSE(b.sam->unlocked());
    EXPECT_TRUE(b.model->locked());
    Bytes out;
    EXPECT_EQ(b.sam->encipherOfflineData(seq(0, 16), out), MifareSAM::ConditionsOfUseNotSatisfied);

    // Unlocking must still work after a lock.
    EXPECT_EQ(b.sam->lockUnlock(OtherKey, 5, 3, false, false), MifareSAM::Success);
    EXPECT_TRUE(b.sam->unlocked());
}

TEST(MifareSAMLockUnlock, FramesCarryP1AndTheMacExtensionTheModelChecks)
{
    struct Row {
        bool activate, lock;
        uint8_t p1;
        Bytes firstData;
        bool unlockedAfter;
    };
    // P1 is 00 to unlock, 01 to lock and 03 to activate. When activating, the lock flag makes no
    // difference and the SAM ends unlocked. Activation's first frame carries 5 bytes instead of 2.
    const Row rows[] = {
        {false, false, 0x00, {0x00, 0x00}, true},
        {false, true, 0x01, {0x00, 0x00}, false},
        {true, false, 0x03, {0x00, 0x00, 0x00, 0x00, 0x00}, true},
        {true, true, 0x03, {0x00, 0x00, 0x00, 0x00, 0x00}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.p1));
        // Only a fresh AV3 can be activated, and its key 0 is sixteen zero bytes.
        auto model = r.activate ? Model::freshAV3() : Model::av2WithMaster(MasterKey);
        const Bytes key = r.activate ? Bytes(16, 0) : MasterKey;
        Bench b(model);
        ASSERT_EQ(b.sam->lockUnlock(key, 0, 0, r.activate, r.lock), MifareSAM::Success);
        EXPECT_EQ(b.sam->unlocked(), r.unlockedAfter);
        const auto& f = b.model->frames();
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].ins, 0x10);
        EXPECT_EQ(f[0].p1, r.p1);
        EXPECT_EQ(f[0].data, r.firstData);
        // After the first frame, LockUnlock runs the same 20-byte and 32-byte exchange as host
        // authentication.
        EXPECT_EQ(f[1].p1, 0x00);
        EXPECT_EQ(f[1].data.size(), 20u);
        EXPECT_EQ(f[2].p1, 0x00);
        EXPECT_EQ(f[2].data.size(), 32u);
        EXPECT_EQ(b.model->locked(), !r.unlockedAfter);
        if (r.activate) {
            EXPECT_TRUE(b.model->activated());
        }
    }
}

TEST(MifareSAMLockUnlock, RefusalsAndWrongKeys)
{
    {
        SCOPED_TRACE("wrong key");
        Bench b(Model::av2WithMaster(MasterKey));
        ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
        // The earlier successful host authentication must not keep the flag set after LockUnlock
        // fails.
        EXPECT_EQ(b.sam->lockUnlock(OtherKey, 0, 0, false, false), MifareSAM::SecurityStatusNotSatisfied);
        EXPECT_FALSE(b.sam->unlocked());
    }
    {
        SCOPED_TRACE("entry without the LockUnlock bit");
        Bench b(Model::av2WithMaster(MasterKey));
        storeKey(*b.model, 7, OtherKey, AES128);
        EXPECT_EQ(b.sam->lockUnlock(OtherKey, 7, 0, false, false), MifareSAM::ConditionsOfUseNotSatisfied);
    }
    {
        SCOPED_TRACE("second activation");
        Bench b(Model::freshAV3());
        ASSERT_EQ(b.sam->lockUnlock(Bytes(16, 0), 0, 0, true, false), MifareSAM::Success);
        // Activation succeeds only once, and the refusal leaves the SAM locked.
        EXPECT_EQ(b.sam->lockUnlock(Bytes(16, 0), 0, 0, true, false), MifareSAM::ConditionsOfUseNotSatisfied);
        EXPECT_FALSE(b.sam->unlocked());
    }
    {
        SCOPED_TRACE("wrong final answer to a lock");
        Bench b(Model::av2WithMaster(MasterKey));
        // These three scripted answers pass the length and status checks, but the last one does
        // not prove the key.
        b.model->script({false, 0x90AF, seq(0, 12)});
        b.model->script({false, 0x90AF, seq(0, 24)});
        b.model->script({false, 0x9000, seq(0, 16)});
        EXPECT_EQ(b.sam->lockUnlock(MasterKey, 0, 0, false, true), MifareSAM::HostAuthenticationFailed);
        EXPECT_FALSE(b.sam->unlocked());
    }
}

TEST(MifareSAMLockUnlock, PowerCycleKeepsTheLockButEndsTheSession)
{
    Bench b(Model::av2WithMaster(MasterKey));
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    ASSERT_EQ(b.sam->lockUnlock(MasterKey, 0, 0, false, true), MifareSAM::Success);
    // Cycling power must keep the model's lock but end host authentication on channel 0.
    b.link->powerOff();
    b.link->powerOn(nullptr);
    EXPECT_TRUE(b.model->locked());
    EXPECT_FALSE(b.model->hostAuthenticated(0));
}

// ---------------------------------------------------------------- AV1 mode

TEST(MifareSAMAV1, BlankSamTakesItsMasterKeyAndSwitchesToAV2)
{
    Bench b(Model::blankAV2());
    // A blank AV2 starts in AV1 mode with sixteen zero bytes as key 0.
    ASSERT_EQ(b.model->mode(), Model::ModeAV1);

    Bytes sessionKey;
    ASSERT_EQ(b.sam->authenticateHostAV1mode(Bytes(16, 0), 0, 0, sessionKey), MifareSAM::Success);
    EXPECT_TRUE(b.sam->unlocked());
    ASSERT_EQ(sessionKey.size(), 16u);
    // The 3DES session key has equal halves, as generateSessionKeyAV1mode gives for 8-byte
    // randoms.
    EXPECT_TRUE(MifareSAM::isSingleDESKey(sessionKey)); // triple DES with two equal halves
    ASSERT_EQ(b.model->frames().size(), 2u);
    EXPECT_EQ(b.model->frames()[0].data, (Bytes{0, 0}));
    // AV1 authentication takes two frames: a 2-byte opening and a 16-byte answer.
    EXPECT_EQ(b.model->frames()[1].data.size(), 16u);

    // Writes MasterKey with the unlock bit into entry 0; the later calls use key version 1.
    const auto msk = entry(MasterKey, AES128 | UnlockBit, 1, 0, 1);
    ASSERT_EQ(b.sam->changeKeyEntryAV1Mode(0, msk, sessionKey), MifareSAM::Success);
    // The AV1-form ChangeKeyEntry frame is 64 bytes, enciphered under the session key.
    EXPECT_EQ(b.model->frames().back().data.size(), 64u);
    EXPECT_EQ(b.model->keyEntry(0).keyA, MasterKey);
    EXPECT_EQ(b.model->keyEntry(0).set(), AES128 | UnlockBit);

    // Activating from AV1 mode switches the model to AV2, and AV2 host authentication with the new
    // key then works.
    ASSERT_EQ(b.sam->lockUnlock(MasterKey, 0, 1, true, false), MifareSAM::Success);
    EXPECT_EQ(b.model->mode(), Model::ModeAV2);
    EXPECT_TRUE(b.sam->unlocked());
    EXPECT_EQ(b.sam->authenticateHost(MasterKey, 0, 1), MifareSAM::Success);
}

TEST(MifareSAMAV1, AesKeyRunsWith16ByteChallenges)
{
    auto model = Model::blankAV2();
    // An AES entry in AV1 mode uses 16-byte challenges, so the reply and the second frame are
    // larger than with 3DES.
    storeKey(*model, 3, OtherKey, AES128, 2);
    Bench b(model);
    Bytes sessionKey;
    ASSERT_EQ(b.sam->authenticateHostAV1mode(OtherKey, 3, 2, sessionKey), MifareSAM::Success);
    EXPECT_EQ(b.model->frames()[0].reply.size(), 16u);
    EXPECT_EQ(b.model->frames()[1].data.size(), 32u);
    EXPECT_EQ(sessionKey.size(), 16u);
    // An AES session key built from 16-byte randoms has differing halves.
    EXPECT_FALSE(MifareSAM::isSingleDESKey(sessionKey));
}

TEST(MifareSAMAV1, FailuresGiveTheirCodes)
{
    struct Row {
        const char* name;
        Bytes key;
        std::vector<Model::Scripted> script;
        MifareSAM::ErrorCode expected;
    };
    const Row rows[] = {
        {"wrong key", Bytes(16, 0x11), {}, MifareSAM::SecurityStatusNotSatisfied},
        {"part 1 not exchanged", Bytes(16, 0), {{true, 0, {}}}, MifareSAM::TransmitFailed},
        {"part 1 answered 9000", Bytes(16, 0), {{false, 0x9000, seq(0, 8)}}, static_cast<MifareSAM::ErrorCode>(0x9000)},
        {"part 1 not whole blocks", Bytes(16, 0), {{false, 0x90AF, seq(0, 7)}}, MifareSAM::WrongResponseSize},
        {"final answer does not prove the key",
         Bytes(16, 0),
         {{false, 0x90AF, seq(0, 8)}, {false, 0x9000, seq(0, 8)}},
         MifareSAM::HostAuthenticationFailed},
        {"key of 24 bytes", Bytes(24, 0), {}, MifareSAM::HostAuthenticationFailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b(Model::blankAV2());
        for (const auto& s : r.script)
            b.model->script(s);
        Bytes sessionKey;
        EXPECT_EQ(b.sam->authenticateHostAV1mode(r.key, 0, 0, sessionKey), r.expected);
        EXPECT_FALSE(b.sam->unlocked());
        // The session key stays empty on every failure, so a caller never gets a half-made key.
        EXPECT_TRUE(sessionKey.empty());
    }
}
