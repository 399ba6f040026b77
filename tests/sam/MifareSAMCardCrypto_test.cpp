// Card authentication, card data protection and offline keys through
// NFC::MifareSAM and the SAM model, checked against the card side of the
// public protocols: MIFARE Ultralight C (MF0ICU2) with the simulated card,
// DESFire native and DESFire EV1 AES authentication with card computations
// made here, and NXP AN10922 AES-128 key diversification.

#include "MifareSamBench.h"

#include "nfc/Crypto.h"
#include "sim/SimUltralight.h"

#include <gtest/gtest.h>

using namespace MifareSamTest;
using NFC::Crypto;
using NFC::MifareSAM;

namespace {

// Key type codes passed to storeKey; each test pairs one with the card computation it checks.
constexpr uint16_t DESFire4 = 0x0000;
constexpr uint16_t ISO10116 = 0x0800;
constexpr uint16_t AES128 = 0x2000;
// MasterKey is the bench's master key and, in the Ultralight test, the wrong card key; Uid is a
// 7-byte UID used as diversification input.
const Bytes MasterKey = hex("00112233445566778899AABBCCDDEEFF");
const Bytes Uid = hex("04A1B2C3D4E5F6");

// One block through the cipher from a zero IV.
Bytes des(const Bytes& key, const Bytes& block, bool encrypt)
{
    Crypto c(Crypto::CBC_3DES, key);
    return encrypt ? c.encrypt(block) : c.decrypt(block);
}

Bytes xorb(const Bytes& a, const Bytes& b)
{
    // XORs over the shorter length, dropping the longer argument's tail.
    return MifareSAM::XOR(a, b, std::min(a.size(), b.size()));
}

Bytes rotl1(Bytes b)
{
    MifareSAM::rotateLeft(b, 1);
    return b;
}

Bytes sub(const Bytes& b, size_t from, size_t n)
{
    // Callers keep from + n within b.
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first: le(0x1234, 2) gives 34 12.
Bytes le(uint32_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Appends the CRC_A low byte first, as the raw frames sent through ISO14443_TDX3 need.
Bytes withCrcA(Bytes frame)
{
    const uint16_t crc = MifareSAM::crc16(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

struct CardBench : Bench {
    // A fresh model per bench, so no session or counter carries from one case to the next.
    CardBench() : Bench(Model::av2WithMaster(MasterKey)) {}
};

} // namespace

// ---------------------------------------------------------------- Ultralight C

TEST(MifareSAMCardAuth, UltralightCWithTheSimulatedCard)
{
    const Bytes cardKey = hex("49454D4B41455242214E4143554F5946");
    // The card always holds cardKey; the SAM's slot 0x20 gets either the same key or MasterKey.
    for (bool rightKey : {true, false}) {
        SCOPED_TRACE(rightKey ? "right key" : "wrong key");
        CardBench b;
        storeKey(*b.model, 0x20, rightKey ? cardKey : MasterKey, ISO10116, 1, 1);
        auto card = std::make_shared<SimUltralightC>(Uid);
        card->setKey(cardKey);
        b.driver->putCard(card);
        ASSERT_TRUE(b.driver->enableRF());
        int type = 0;
        Bytes uid, ats, answer;
        ASSERT_TRUE(b.driver->searchTag(type, uid, ats, 100));

        // First authentication step: the card answers 0xAF, 8 enciphered random bytes and 2 CRC
        // bytes, 11 in all.
        ASSERT_TRUE(b.driver->ISO14443_TDX3(withCrcA({0x1A, 0x00}), answer));
        ASSERT_EQ(answer.size(), 11u);
        ASSERT_EQ(answer[0], 0xAF);
        Bytes out;
        // Only the 8 enciphered bytes go to the SAM; the last argument is the key version given to
        // storeKey, and the SAM returns 16 bytes for the card.
        ASSERT_EQ(b.sam->authenticatePICCPart1(0x20, 0x00, sub(answer, 1, 8), {}, out, 1), MifareSAM::Success);
        ASSERT_EQ(out.size(), 16u);

        // With the right key the card answers 0x00, 8 enciphered bytes and its CRC.
        ASSERT_TRUE(b.driver->ISO14443_TDX3(withCrcA(join({0xAF}, out)), answer));
        if (rightKey) {
            ASSERT_EQ(answer.size(), 11u);
            ASSERT_EQ(answer[0], 0x00);
            EXPECT_EQ(b.sam->authenticatePICCPart2(sub(answer, 1, 8)), MifareSAM::Success);
            EXPECT_TRUE(card->authenticated());
        } else {
            // After the NAK the SAM is fed 8 zero bytes, which must fail part 2.
            EXPECT_EQ(answer.size(), 1u); // NAK
            EXPECT_FALSE(card->authenticated());
            EXPECT_EQ(b.sam->authenticatePICCPart2(Bytes(8, 0)), MifareSAM::AuthenticationError);
        }
    }
}

// ---------------------------------------------------------------- DESFire native

namespace {

// The card's half of the DESFire native authentication: the card enciphers,
// the reader (here the SAM) deciphers.
struct NativeCard {
    explicit NativeCard(const Bytes& k) : key(k) {}
    // rndB is fixed so every run gives the same frames; rndA is only known after second().
    Bytes key, rndB = seq(0x51, 8), rndA;

    Bytes first() const { return des(key, rndB, true); }
    // Checks the reader's token and answers ek(RndA rotated), or empty.
    Bytes second(const Bytes& token)
    {
        const Bytes t1 = sub(token, 0, 8), t2 = sub(token, 8, 8);
        // The card applies the encipher direction to what the reader deciphered: the first block
        // gives RndA, the second, XORed with the first, gives the rotated RndB.
        rndA = des(key, t1, true);
        const Bytes rndB2 = xorb(des(key, t2, true), t1);
        // The empty answer lets the test tell a refused token from an 8-byte reply.
        if (rndB2 != rotl1(rndB))
            return {};
        return des(key, rotl1(rndA), true);
    }
    Bytes sessionKey() const
    {
        // Bytes 0-3 of RndA, 0-3 of RndB, 4-7 of RndA, 4-7 of RndB.
        return join(join(sub(rndA, 0, 4), sub(rndB, 0, 4)), join(sub(rndA, 4, 4), sub(rndB, 4, 4)));
    }
};

} // namespace

TEST(MifareSAMCardAuth, DESFireNativeAndItsSessionEncipherment)
{
    CardBench b;
    const Bytes key = hex("00102030405060708090A0B0C0D0E0F0");
    storeKey(*b.model, 0x21, key, DESFire4, 0, 1);
    NativeCard card{key};

    Bytes out;
    // Given the card's enciphered RndB the SAM answers the 16-byte token that second() checks;
    // version 0 matches storeKey.
    ASSERT_EQ(b.sam->authenticatePICCPart1(0x21, 0x00, card.first(), {}, out, 0), MifareSAM::Success);
    ASSERT_EQ(out.size(), 16u);
    const Bytes answer = card.second(out);
    ASSERT_EQ(answer.size(), 8u) << "the card refused the SAM's token";
    ASSERT_EQ(b.sam->authenticatePICCPart2(answer), MifareSAM::Success);

    // Full encipherment: data, CRC16 (CRC_A), zero fill, in the send mode.
    const Bytes data = seq(0x01, 11);
    Bytes enc;
    ASSERT_EQ(b.sam->encipherData(data, enc, 0), MifareSAM::Success);
    ASSERT_EQ(enc.size(), 16u);
    const Bytes sk = card.sessionKey();
    Bytes plain, prev(8, 0);
    // Undoes the send mode: each cipher block goes through the encipher direction and is XORed
    // with the previous cipher block, starting from zeros.
    for (size_t i = 0; i < enc.size(); i += 8) {
        const Bytes c = sub(enc, i, 8);
        plain = join(plain, xorb(des(sk, c, true), prev));
        prev = c;
    }
    EXPECT_EQ(plain, join(join(data, le(MifareSAM::crc16(data), 2)), Bytes(3, 0)));

    // The card's enciphered answer: CBC encipherment of data, CRC and fill.
    Bytes answerData = Crypto(Crypto::CBC_3DES, sk).encrypt(plain);
    Bytes back;
    // data.size() tells the SAM where the data ends, so CRC and fill are dropped from the result.
    ASSERT_EQ(b.sam->decipherData(answerData, back, data.size()), MifareSAM::Success);
    EXPECT_EQ(back, data);
    // One flipped bit in the first block is reported as AuthenticationError.
    answerData[3] ^= 0x01;
    back.clear();
    EXPECT_EQ(b.sam->decipherData(answerData, back, data.size()), MifareSAM::AuthenticationError);

    // The native MAC: 4 bytes of DES CBC over the zero-filled data.
    Bytes mac;
    ASSERT_EQ(b.sam->generateMAC(data, mac, 0), MifareSAM::Success);
    // 11 data bytes plus 5 zeros fill two blocks; the MAC is the first 4 bytes of the last block,
    // which starts at offset 8.
    const Bytes cbc = Crypto(Crypto::CBC_3DES, sk).encrypt(join(data, Bytes(5, 0)));
    EXPECT_EQ(mac, sub(cbc, 8, 4));
    EXPECT_EQ(b.sam->verifyMAC(join(data, mac), 0), MifareSAM::Success);
    EXPECT_EQ(b.sam->verifyMAC(join(data, Bytes(4, 0)), 0), MifareSAM::AuthenticationError);
}

TEST(MifareSAMCardAuth, WrongCardAnswerAndRefusals)
{
    CardBench b;
    const Bytes key = hex("00102030405060708090A0B0C0D0E0F0");
    storeKey(*b.model, 0x21, key, DESFire4, 0, 1);
    NativeCard card{key};
    Bytes out;
    ASSERT_EQ(b.sam->authenticatePICCPart1(0x21, 0x00, card.first(), {}, out, 0), MifareSAM::Success);
    // A wrong card answer fails part 2 and leaves no session.
    EXPECT_EQ(b.sam->authenticatePICCPart2(Bytes(8, 0)), MifareSAM::AuthenticationError);
    // Without a session there is nothing to encipher with.
    Bytes enc;
    EXPECT_EQ(b.sam->encipherData(seq(0, 8), enc, 0), MifareSAM::ConditionsOfUseNotSatisfied);

    // Key version 7 is not stored; once the model is locked even the stored version 0 is refused.
    EXPECT_EQ(b.sam->authenticatePICCPart1(0x21, 0x00, card.first(), {}, out, 7), MifareSAM::KeyVersionNotFound);
    b.model->setLocked(true);
    EXPECT_EQ(b.sam->authenticatePICCPart1(0x21, 0x00, card.first(), {}, out, 0),
              MifareSAM::ConditionsOfUseNotSatisfied);
}

TEST(MifareSAMCardAuth, AnotherCommandInsideAnAuthenticationIsRefused)
{
    CardBench b;
    const Bytes key = hex("00102030405060708090A0B0C0D0E0F0");
    storeKey(*b.model, 0x21, key, DESFire4, 0, 1);
    NativeCard card{key};
    Bytes out;
    ASSERT_EQ(b.sam->authenticatePICCPart1(0x21, 0x00, card.first(), {}, out, 0), MifareSAM::Success);
    MifareSAM::Version v;
    // The SAM waits for part 2, so another command is refused once; after that it accepts commands
    // again.
    EXPECT_EQ(b.sam->getVersion(v), MifareSAM::FinalChainedCommandExpected);
    EXPECT_EQ(b.sam->getVersion(v), MifareSAM::Success);
}

// ---------------------------------------------------------------- DESFire EV1 AES

namespace {

// CMAC under the master key over 0x01 followed by the input.
Bytes an10922(const Bytes& key, const Bytes& input)
{
    return Crypto::CMAC(join({0x01}, input), key);
}

// The card's half of the DESFire EV1 AES authentication: one CBC chain over
// all messages, starting from zero.
struct AesCard {
    explicit AesCard(const Bytes& k) : key(k) {}
    Bytes key;
    // chain is built from key, so key has to stay declared above it; the one object carries the
    // CBC IV from first() into second().
    Crypto chain{Crypto::CBC_AES128, key};
    Bytes rndB = seq(0x61, 16), rndA;

    Bytes first() { return chain.encrypt(rndB); }
    Bytes second(const Bytes& token)
    {
        // The deciphered token holds RndA in bytes 0-15 and the rotated RndB in bytes 16-31.
        const Bytes plain = chain.decrypt(token);
        rndA = sub(plain, 0, 16);
        if (sub(plain, 16, 16) != rotl1(rndB))
            return {};
        return chain.encrypt(rotl1(rndA));
    }
    Bytes sessionKey() const
    {
        // Bytes 0-3 of RndA and RndB, then bytes 12-15 of each.
        return join(join(sub(rndA, 0, 4), sub(rndB, 0, 4)), join(sub(rndA, 12, 4), sub(rndB, 12, 4)));
    }
};

} // namespace

TEST(MifareSAMCardAuth, DESFireEV1AesWithDiversifiedKey)
{
    CardBench b;
    const Bytes master = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    storeKey(*b.model, 0x22, master, AES128, 3, 1);
    AesCard card{an10922(master, Uid)};

    Bytes out;
    // With 0x01 and the UID the SAM diversifies the stored master key before use.
    ASSERT_EQ(b.sam->authenticatePICCPart1(0x22, 0x01, card.first(), Uid, out, 3), MifareSAM::Success);
    ASSERT_EQ(out.size(), 32u);
    // The model's last received frame: 25 bytes, starting with key number 0x22 and version 3 and
    // ending with the 7-byte UID.
    const Bytes& sent = b.model->frames().back().data;
    ASSERT_EQ(sent.size(), 25u);
    EXPECT_EQ(sub(sent, 0, 2), hex("2203"));
    EXPECT_EQ(sub(sent, 18, 7), Uid);
    const Bytes answer = card.second(out);
    ASSERT_EQ(answer.size(), 16u) << "the card refused the SAM's token";
    ASSERT_EQ(b.sam->authenticatePICCPart2(answer), MifareSAM::Success);

    // CMAC under the session key, the IV carried from MAC to MAC.
    const Bytes sk = card.sessionKey();
    const Bytes data = seq(0x30, 20);
    Bytes mac;
    ASSERT_EQ(b.sam->generateMAC(data, mac, 0), MifareSAM::Success);
    // Length 0 gives the first 8 bytes of the CMAC.
    const Bytes full = Crypto::CMAC(data, sk);
    EXPECT_EQ(mac, sub(full, 0, 8));
    // Asking for 16 bytes still does not give the CMAC from zero, since this MAC starts from the
    // IV left by the first.
    ASSERT_EQ(b.sam->generateMAC(data, mac, 16), MifareSAM::Success);
    EXPECT_NE(mac, full);

    // The undiversified master key does not open the card.
    CardBench other;
    storeKey(*other.model, 0x22, master, AES128, 3, 1);
    AesCard card2{an10922(master, Uid)};
    // Without 0x01 and the UID the SAM uses the master key itself, which the card with its
    // diversified key refuses.
    ASSERT_EQ(other.sam->authenticatePICCPart1(0x22, 0x00, card2.first(), {}, out, 3), MifareSAM::Success);
    EXPECT_TRUE(card2.second(out).empty());
}

TEST(MifareSAMCardAuth, DESFireEV1AesEnciphersAndChangesKeys)
{
    CardBench b;
    const Bytes key = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    const Bytes newKey = hex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
    storeKey(*b.model, 0x30, key, AES128, 0, 1);
    storeKey(*b.model, 0x31, newKey, AES128, 5, 1);
    AesCard card{key};
    Bytes out;
    ASSERT_EQ(b.sam->authenticatePICCPart1(0x30, 0x00, card.first(), {}, out, 0), MifareSAM::Success);
    ASSERT_EQ(b.sam->authenticatePICCPart2(card.second(out)), MifareSAM::Success);
    const Bytes sk = card.sessionKey();
    // One Crypto object for both decryptions, so its CBC chain runs from the enciphered data into
    // the ChangeKey cryptogram, as the SAM's must.
    Crypto session(Crypto::CBC_AES128, sk);

    const Bytes data = seq(0x01, 13);
    Bytes enc;
    ASSERT_EQ(b.sam->encipherData(data, enc, 0), MifareSAM::Success);
    ASSERT_EQ(enc.size(), 32u);
    // 13 data bytes and a 4-byte CRC32 make 17, filled with 15 zeros to two 16-byte blocks.
    EXPECT_EQ(session.decrypt(enc), join(join(data, le(Crypto::crc32(data), 4)), Bytes(15, 0)));

    // ChangeKey of another key than the authenticated one: the XOR of both,
    // the new key's version, a CRC32 over the command and a CRC32 of the new key.
    ASSERT_EQ(b.sam->changeKeyPICC(0x00, 0x02, false, 0x30, 0, 0x31, 5, {}, out), MifareSAM::Success);
    ASSERT_EQ(out.size(), 32u);
    // 16 XORed key bytes and version 5 make 17; the CRC32 over 0xC4 0x02 and those bytes adds 4,
    // the new key's CRC32 adds 4, and 7 zeros fill up to 32.
    const Bytes body = join(xorb(newKey, key), {0x05});
    const Bytes expected = join(join(join(body, le(Crypto::crc32(join({0xC4, 0x02}, body)), 4)),
                                     le(Crypto::crc32(newKey), 4)),
                                Bytes(7, 0));
    EXPECT_EQ(session.decrypt(out), expected);
}

// ---------------------------------------------------------------- offline keys

TEST(MifareSAMOffline, AesKeyDiversifiedWithTheUid)
{
    CardBench b;
    const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    storeKey(*b.model, 0x15, key, AES128, 0, 4);
    ASSERT_EQ(b.sam->activateOfflineKey(0x15, 0, Uid), MifareSAM::Success);
    const Bytes kx = an10922(key, Uid);

    Bytes enc;
    ASSERT_EQ(b.sam->encipherOfflineData(Uid, enc), MifareSAM::Success);
    // The 7 UID bytes are filled to one 16-byte block; deciphering removes the fill and gives the
    // 7 bytes back.
    EXPECT_EQ(enc, Crypto(Crypto::CBC_AES128, kx).encrypt(Crypto::pad(Uid, 16)));
    Bytes plain;
    ASSERT_EQ(b.sam->decipherOfflineData(enc, plain), MifareSAM::Success);
    EXPECT_EQ(plain, Uid);

    // A 16-byte random as in an EV2 first authentication: nothing stripped.
    Bytes rnd = seq(0x40, 15);
    // A full block ending in 0x00 comes back whole: nothing is taken as fill.
    rnd.push_back(0x00);
    ASSERT_EQ(b.sam->encipherOfflineData(rnd, enc), MifareSAM::Success);
    ASSERT_EQ(b.sam->decipherOfflineData(enc, plain), MifareSAM::Success);
    EXPECT_EQ(plain, rnd);

    Bytes mac;
    // Length 0 gives 8 bytes and 4 the first 4; both are CMACs from zero, so these MACs do not
    // carry their IV as the session MAC above does.
    ASSERT_EQ(b.sam->generateMAC(Uid, mac, 0), MifareSAM::Success);
    EXPECT_EQ(mac, sub(Crypto::CMAC(Uid, kx), 0, 8));
    ASSERT_EQ(b.sam->generateMAC(Uid, mac, 4), MifareSAM::Success);
    EXPECT_EQ(mac, sub(Crypto::CMAC(Uid, kx), 0, 4));
    EXPECT_EQ(b.sam->verifyMAC(join(Uid, mac), 4), MifareSAM::Success);
    mac[0] ^= 1;
    EXPECT_EQ(b.sam->verifyMAC(join(Uid, mac), 4), MifareSAM::AuthenticationError);
}

TEST(MifareSAMOffline, TripleDesKeyWithoutDiversification)
{
    CardBench b;
    const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210");
    storeKey(*b.model, 0x17, key, ISO10116, 2, 4);
    // Version 2 and no diversification input: the stored key is used as it is.
    ASSERT_EQ(b.sam->activateOfflineKey(0x17, 2, {}), MifareSAM::Success);
    Bytes enc;
    ASSERT_EQ(b.sam->encipherOfflineData(seq(1, 20), enc), MifareSAM::Success);
    // 20 bytes filled to 32 and enciphered in 3DES CBC with the 16-byte key.
    EXPECT_EQ(enc, Crypto(Crypto::CBC_3DES, key).encrypt(Crypto::pad(seq(1, 20), 16)));
}

TEST(MifareSAMOffline, LoadedIvServesTheNextOperation)
{
    CardBench b;
    const Bytes key = MasterKey;
    storeKey(*b.model, 0x18, key, AES128, 0, 4);
    ASSERT_EQ(b.sam->activateOfflineKey(0x18, 0, {}), MifareSAM::Success);
    const Bytes iv = seq(0x90, 16);
    // The loaded IV serves the next operation only; the second encipherment starts from zeros
    // again.
    ASSERT_EQ(b.sam->loadInitVector(iv), MifareSAM::Success);
    Bytes enc;
    ASSERT_EQ(b.sam->encipherOfflineData(seq(0, 16), enc), MifareSAM::Success);
    EXPECT_EQ(enc, Crypto(Crypto::CBC_AES128, key).encrypt(xorb(seq(0, 16), iv)));
    ASSERT_EQ(b.sam->encipherOfflineData(seq(0, 16), enc), MifareSAM::Success);
    EXPECT_EQ(enc, Crypto(Crypto::CBC_AES128, key).encrypt(seq(0, 16)));
}

TEST(MifareSAMOffline, RefusedWithoutAKeyOrAfterKillAuthentication)
{
    CardBench b;
    Bytes out;
    // With no offline key active the SAM refuses offline data.
    EXPECT_EQ(b.sam->encipherOfflineData(seq(0, 16), out), MifareSAM::ConditionsOfUseNotSatisfied);
    storeKey(*b.model, 0x15, MasterKey, AES128, 0, 4);
    EXPECT_EQ(b.sam->activateOfflineKey(0x15, 9, {}), MifareSAM::KeyVersionNotFound);
    ASSERT_EQ(b.sam->activateOfflineKey(0x15, 0, {}), MifareSAM::Success);
    // killAuthentication also drops the active offline key.
    ASSERT_EQ(b.sam->killAuthentication(), MifareSAM::Success);
    EXPECT_EQ(b.sam->decipherOfflineData(seq(0, 16), out), MifareSAM::ConditionsOfUseNotSatisfied);
}

TEST(MifareSAMOffline, KeyUsageCounterLimitsTheUses)
{
    CardBench b;
    storeKey(*b.model, 0x19, MasterKey, AES128, 0, 4);
    // The key entry now points to KUC 3; host authentication with the master key is done before
    // changing that counter's limit.
    b.model->keyEntry(0x19).refNoKUC = 3;
    ASSERT_EQ(b.sam->authenticateHost(MasterKey, 0, 0), MifareSAM::Success);
    MifareSAM::KUCEntry limit;
    limit.limit = 2;
    ASSERT_EQ(b.sam->changeKUCEntry(3, limit), MifareSAM::Success);

    // Each activation counts one use against limit 2; the third is refused and curVal stays at 2,
    // so the refused attempt is not counted.
    EXPECT_EQ(b.sam->activateOfflineKey(0x19, 0, {}), MifareSAM::Success);
    EXPECT_EQ(b.sam->activateOfflineKey(0x19, 0, {}), MifareSAM::Success);
    EXPECT_EQ(b.sam->activateOfflineKey(0x19, 0, {}), MifareSAM::ConditionsOfUseNotSatisfied);
    MifareSAM::KUCEntry k;
    ASSERT_EQ(b.sam->getKUCEntry(3, k), MifareSAM::Success);
    EXPECT_EQ(k.limit, 2u);
    EXPECT_EQ(k.curVal, 2u);
}
