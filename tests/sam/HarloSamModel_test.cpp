// NFC::Harlosam against the Harlo SAM model end to end: the card side of the
// DESFire EV1 authentication and secure messaging is played here from the
// public protocol, so a card model that holds the model's card key agrees
// with the SAM; signatures, certificates and ticket blocks round-trip;
// balances and the administration changes behave as a host expects.

#include "HarloSamBench.h"

#include "Vastrel/Log.h"
#include "sim/SamModelCrypto.h"

#include <gtest/gtest.h>

using namespace HarloSamTest;
namespace Crypto = Sim::SamCrypto;
using Code = Harlosam::ErrorCode;

namespace {

// The tests rely on an ErrorCode holding the two status bytes read as one number, so sw(0x6985) is
// the code for SW1 69, SW2 85, and a refusal can be compared without naming an enum member.
Code sw(int v)
{
    return static_cast<Code>(v);
}

// Eight diversification bytes, D0 to D7. The part-1 frame and cardKey both take them, so the card
// and the SAM derive the same key only while they use the same Div.
const Bytes Div = seq(0xD0, 8);
// SamKey, Centre and KeySet are the inputs the model knows. The refusal tests depend on centre 9
// and key sets 7 and 9 not being known to it.
constexpr uint8_t SamKey = 0x35;
constexpr uint8_t Centre = 1;
constexpr uint8_t KeySet = 1;

// Big-endian, most significant byte first: be32(1500) is 00 00 05 DC. The CRC32 values below are
// laid out the other way round.
Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Copies n bytes starting at from, with no bounds check. The caller must keep from + n within b.
Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The card's half of a DESFire EV1 authentication (ISO 0x1A with two-key
// triple DES, or AES 0xAA), with the key the card holds.
struct Card {
    // The 16-byte card key, which is used as a two-key triple DES key when aes is false.
    Bytes key;
    bool aes;
    // rndA and rndB hold the two challenges once answer has run. iv is the chaining value that
    // challenge, answer and mac reset or advance. session is the 16-byte key built in answer.
    Bytes rndA, rndB, iv, session;

    Card(Bytes k, bool a) : key(std::move(k)), aes(a) {}

    Crypto::Cipher cipher() const { return aes ? Crypto::Cipher::AES : Crypto::Cipher::TDES; }
    // The cipher block size: 8 for triple DES and 16 for AES.
    size_t bs() const { return aes ? 16 : 8; }

    // First answer: the enciphered RndB.
    Bytes challenge()
    {
        // RndB is a fixed counting sequence, 20.. for triple DES and 40.. for AES, so every run
        // sees the same challenge. The IV starts from a zero block for each new authentication.
        rndB = seq(aes ? 0x40 : 0x20, bs());
        iv = Bytes(bs(), 0);
        return Crypto::cbcEncrypt(cipher(), key, iv, rndB);
    }

    // Takes the reader's RndA || RndB'; answers the enciphered RndA', or
    // nothing when RndB' is wrong.
    Bytes answer(const Bytes& fromSam)
    {
        // fromSam must be two blocks. The second block has to equal RndB rotated left by one byte,
        // or the card answers empty and Selected::authenticate reports the rejection.
        const Bytes plain = Crypto::cbcDecrypt(cipher(), key, iv, fromSam);
        if (slice(plain, bs(), bs()) != Crypto::rotl(rndB, 1))
            return {};
        rndA = slice(plain, 0, bs());
        // The session key is the first four bytes of RndA and of RndB, then the last four of each.
        // For AES, RndB 40..4F gives 40 41 42 43 first and 4C 4D 4E 4F later. For triple DES, RndB
        // 20..27 contributes 20..23 and 24..27, which is all eight bytes.
        Bytes sk = cat(slice(rndA, 0, 4), slice(rndB, 0, 4));
        session = cat(cat(sk, slice(rndA, bs() - 4, 4)), slice(rndB, bs() - 4, 4));
        const Bytes out = Crypto::cbcEncrypt(cipher(), key, iv, Crypto::rotl(rndA, 1));
        // The IV is zeroed after the cryptogram, so the first MAC and the first encipherment of
        // the session both start from a zero block.
        iv = Bytes(bs(), 0);
        return out;
    }

    // EV1 CMAC over a command or an answer; the IV follows every MAC.
    Bytes mac(const Bytes& data)
    {
        // The full CMAC becomes the IV of the next MAC, and only its first eight bytes are sent.
        // The card and the SAM must MAC the same messages in the same order, or their chains
        // diverge.
        const Bytes full = Crypto::cmac(cipher(), session, data, iv);
        iv = full;
        return slice(full, 0, 8);
    }
};

// The constructor selects the application, and select clears the recorded frames, so sent()[0] is
// the first frame the test itself causes.
struct Selected : Bench {
    Selected()
    {
        EXPECT_TRUE(select());
    }

    // Part 1 and 2 against the card; the SAM codes of both steps.
    std::pair<Code, Code> authenticate(Card& card, uint8_t key = SamKey, uint8_t centre = Centre,
                                       uint8_t keySet = KeySet)
    {
        Bytes out;
        // When part 1 fails, the card is not asked and the second code is a placeholder Success.
        // Callers that test a refusal look only at .first.
        Code first = sam->authenticatePICCPart1(key, card.challenge(), Div, centre, keySet, out);
        if (first != Harlosam::Success)
            return {first, Harlosam::Success};
        // Part 1 returns RndA || RndB' enciphered, which is two blocks: 16 bytes for triple DES
        // and 32 for AES.
        EXPECT_EQ(out.size(), 2 * card.bs());
        const Bytes answer = card.answer(out);
        EXPECT_FALSE(answer.empty()) << "the card rejected the SAM's cryptogram";
        return {first, sam->authenticatePICCPart2(answer)};
    }
};

} // namespace

// ---------------------------------------------------------------- card authentication

TEST(HarloSamModelCard, AuthenticationAgreesWithTheCard)
{
    // Each cipher gets a fresh bench, so no session or MAC chain carries over from the previous
    // pass.
    for (bool aes : {false, true}) {
        SCOPED_TRACE(aes ? "AES" : "two-key triple DES");
        Selected b;
        // The card holds the key the model derives from the same inputs the SAM command carries.
        // Agreement therefore shows that the SAM derives the same key.
        Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), aes);
        const auto [part1, part2] = b.authenticate(card);
        ASSERT_EQ(part1, Harlosam::Success);
        ASSERT_EQ(part2, Harlosam::Success);
        EXPECT_TRUE(b.model->sessionActive());
        // The expected frame is CLA 80, INS 0A, P1 the key number, P2 00, then Lc = 10 + block
        // size: 2 bytes of centre and key set, 8 of Div and one enciphered block. That gives 0x12
        // for triple DES and 0x1A for AES. The first 15 bytes checked are these 7 header and data
        // bytes plus the 8 of Div.
        const Bytes header = {0x80, 0x0A, SamKey, 0x00, static_cast<uint8_t>(10 + card.bs()), Centre, KeySet};
        EXPECT_EQ(slice(b.sent()[0], 0, 15), cat(header, Div));
        // The second frame is an ISO 7816 GET RESPONSE (00 C0) for the two blocks of part 1's
        // answer.
        EXPECT_EQ(b.sent()[1], (Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(2 * card.bs())}));

        // MACs: the SAM's on a command, then the card's on its answer.
        const Bytes command = {0xDC, 0x1A, 0x01, 0x00, 0x00, 0x00};
        Bytes samMac;
        ASSERT_EQ(b.sam->generateMAC(command, samMac), Harlosam::Success);
        // Both MAC chains advance here, which is why the answer MAC below still agrees.
        EXPECT_EQ(samMac, card.mac(command));
        const Bytes data = {0x11, 0x22};
        // A card answer is laid out as status 00, then the data, then an 8-byte MAC. The card
        // computes that MAC over the data followed by the status, not in frame order.
        Bytes answer = cat(Bytes{0x00}, data);
        answer = cat(answer, card.mac(cat(data, Bytes{0x00})));
        EXPECT_EQ(b.sam->verifyMAC(answer), Harlosam::Success);

        // A forged answer fails, and so does the chain after it.
        Bytes forged = cat(Bytes{0x00}, data);
        forged = cat(forged, card.mac(cat(data, Bytes{0x00})));
        // Flipping one data bit makes the MAC check fail with 6988.
        forged[1] ^= 0x01;
        EXPECT_EQ(b.sam->verifyMAC(forged), sw(0x6988));
    }
}

TEST(HarloSamModelCard, EnciphermentAgreesWithTheCard)
{
    Selected b;
    Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), true);
    ASSERT_EQ(b.authenticate(card).second, Harlosam::Success);

    // The SAM enciphers data with its CRC32 for the card...
    const Bytes plain = seq(0x61, 20);
    Bytes cipher;
    // 20 data bytes plus a 4-byte CRC make 24 bytes, which are padded to two AES blocks, 32 bytes.
    ASSERT_EQ(b.sam->encipherData(plain, cipher, 0), Harlosam::Success);
    ASSERT_EQ(cipher.size(), 32u);
    // card.iv is still the zero block set at the end of answer, because no MAC has run in this
    // test.
    const Bytes opened = Crypto::cbcDecrypt(Crypto::Cipher::AES, card.session, card.iv, cipher);
    EXPECT_EQ(slice(opened, 0, 20), plain);
    const uint32_t crc = Crypto::crc32(plain);
    // The CRC32 is appended least significant byte first.
    EXPECT_EQ(slice(opened, 20, 4), (Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                           static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}));

    // ...and deciphers what the card sends, CRC over data and status, in
    // one frame or in several (all with P1 00).
    for (size_t size : {size_t(10), size_t(300)}) {
        SCOPED_TRACE(size);
        const Bytes body = seq(0x71, size);
        // Data from the card carries a CRC over the data followed by the status byte 00.
        const uint32_t crc2 = Crypto::crc32(cat(body, Bytes{0x00}));
        Bytes sealed = cat(body, Bytes{static_cast<uint8_t>(crc2), static_cast<uint8_t>(crc2 >> 8),
                                       static_cast<uint8_t>(crc2 >> 16), static_cast<uint8_t>(crc2 >> 24)});
        // Zero padding up to whole AES blocks. For 10 bytes, 10 + 4 = 14 rounds up to 16. For 300
        // bytes, 300 + 4 = 304 is already 19 blocks, so nothing is added.
        sealed.resize((sealed.size() + 15) / 16 * 16, 0x00);
        const Bytes fromCard = Crypto::cbcEncrypt(Crypto::Cipher::AES, card.session, card.iv, sealed);
        Bytes out;
        // The expected length tells the SAM where the data ends and the CRC and padding begin. The
        // 304-byte case is the one that spans several frames.
        ASSERT_EQ(b.sam->decipherData(fromCard, out, body.size()), Harlosam::Success);
        EXPECT_EQ(out, body);
    }
}

TEST(HarloSamModelCard, RefusedAuthentications)
{
    {
        // The card answers with another key than the SAM's.
        Selected b;
        // A key unrelated to the model's, so the SAM's cryptogram cannot check out on the card
        // side.
        Card card(seq(0x01, 16), false);
        Bytes out;
        ASSERT_EQ(b.sam->authenticatePICCPart1(SamKey, card.challenge(), Div, Centre, KeySet, out),
                  Harlosam::Success);
        // Eight arbitrary bytes as part 2 give 901E and leave no session, so a later MAC request
        // is refused with 6985.
        EXPECT_EQ(b.sam->authenticatePICCPart2(seq(0x99, 8)), sw(0x901E));
        EXPECT_FALSE(b.model->sessionActive());
        Bytes mac;
        EXPECT_EQ(b.sam->generateMAC(Bytes{1}, mac), sw(0x6985));
    }
    {
        // Zero bytes drop an unfinished authentication.
        Selected b;
        Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), true);
        Bytes out;
        ASSERT_EQ(b.sam->authenticatePICCPart1(SamKey, card.challenge(), Div, Centre, KeySet, out),
                  Harlosam::Success);
        EXPECT_EQ(b.sam->authenticatePICCPart2(Bytes(16, 0)), Harlosam::Success);
        EXPECT_FALSE(b.model->sessionActive());
    }
    {
        Selected b;
        // The card is built for centre 9. Each authenticate call fails in part 1, before the card
        // is asked to answer.
        Card card(b.model->cardKey(SamKey, 9, KeySet, Div), false);
        EXPECT_EQ(b.authenticate(card, SamKey, 9).first, sw(0x91A2)) << "unknown issue centre";
        EXPECT_EQ(b.authenticate(card, SamKey, Centre, 7).first, sw(0x9111)) << "unknown key set";
    }
    {
        // A plain Bench skips selection, so the SAM refuses part 1 with 6985.
        Bench b; // not selected
        Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), false);
        Bytes out;
        EXPECT_EQ(b.sam->authenticatePICCPart1(SamKey, card.challenge(), Div, Centre, KeySet, out), sw(0x6985));
    }
}

TEST(HarloSamModelCard, KeysDependOnEveryInput)
{
    // A model is built here without a bench. The checks show that cardKey is deterministic and
    // that changing any one input, or the model's secret, changes the 16-byte key.
    Model m;
    const Bytes k = m.cardKey(SamKey, Centre, KeySet, Div);
    EXPECT_EQ(k.size(), 16u);
    EXPECT_EQ(k, m.cardKey(SamKey, Centre, KeySet, Div));
    EXPECT_NE(k, m.cardKey(SamKey + 1, Centre, KeySet, Div));
    EXPECT_NE(k, m.cardKey(SamKey, Centre + 1, KeySet, Div));
    EXPECT_NE(k, m.cardKey(SamKey, Centre, KeySet + 1, Div));
    EXPECT_NE(k, m.cardKey(SamKey, Centre, KeySet, seq(0xD1, 8)));
    Model other;
    other.setSecret(seq(0, 16));
    EXPECT_NE(k, other.cardKey(SamKey, Centre, KeySet, Div));
}

// ---------------------------------------------------------------- reload

TEST(HarloSamModelCard, ReloadAgreesWithTheCard)
{
    Selected b;
    const uint32_t before = b.model->balances().valueBal;
    const uint32_t sn = b.model->balances().samTransSN;
    Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), false);
    Bytes out;
    // The 16-byte answer is two triple DES blocks, because the card uses triple DES in this test.
    ASSERT_EQ(b.sam->initSAMforCardReload(SamKey, card.challenge(), Div, Centre, KeySet, 2, out), Harlosam::Success);
    ASSERT_EQ(out.size(), 16u);
    const Bytes answer = card.answer(out);
    ASSERT_FALSE(answer.empty());
    // The amount F4 01 00 00 is read least significant byte first, 0x01F4 = 500. That matches the
    // drop in valueBal expected below.
    const Bytes credit = {0x0C, 0x05, 0xF4, 0x01, 0x00, 0x00}; // credit file 5 by 500
    Bytes reload;
    ASSERT_EQ(b.sam->debitSAMforCardReload(Centre, KeySet, 2, Div, be32(6), be32(1500), answer, credit, reload),
              Harlosam::Success);
    // The 52 bytes are laid out as 39 signed bytes, a 4-byte signature at 39, and the 8-byte card
    // MAC at 43.
    ASSERT_EQ(reload.size(), 52u);
    EXPECT_EQ(slice(reload, 39, 4), b.model->purseSignature(Centre, KeySet, slice(reload, 0, 39)));
    // card.mac(credit) also moves the card's IV forward, which keeps the reload MAC and the answer
    // check below in step with the SAM.
    EXPECT_EQ(slice(reload, 43, 8), card.mac(credit)) << "the card accepts the ready-made MAC";
    EXPECT_EQ(b.model->balances().valueBal, before - 500);
    EXPECT_EQ(b.model->balances().samTransSN, sn + 1);

    // The reload session goes on: the reload MAC and the card's answer.
    const Bytes next = {0x0C, 0x0C, 0x01, 0x00, 0x00, 0x00};
    Bytes mac;
    ASSERT_EQ(b.sam->generateMACforReload(next, mac), Harlosam::Success);
    EXPECT_EQ(mac, card.mac(next));
    // An answer with no data is the status 00 followed by the MAC over that one status byte.
    EXPECT_EQ(b.sam->verifyMAC(cat(Bytes{0x00}, card.mac(Bytes{0x00}))), Harlosam::Success);
}

TEST(HarloSamModelCard, ReloadRefusals)
{
    Selected b;
    Bytes out, mac;
    // No reload MAC without a reload session, and no debit without its start.
    EXPECT_EQ(b.sam->generateMACforReload(Bytes{1}, mac), sw(0x6985));
    EXPECT_EQ(b.sam->debitSAMforCardReload(Centre, KeySet, 2, Div, be32(1), be32(1), seq(0, 8), {}, out),
              sw(0x9103));

    // The SAM refuses the type that has no coding.
    Card card(b.model->cardKey(SamKey, Centre, KeySet, Div), false);
    // The session is started with type 9, but the debit names type 5, which the SAM refuses with
    // 9114.
    ASSERT_EQ(b.sam->initSAMforCardReload(SamKey, card.challenge(), Div, Centre, KeySet, 9, out), Harlosam::Success);
    EXPECT_EQ(b.sam->debitSAMforCardReload(Centre, KeySet, 5, Div, be32(1), be32(1), card.answer(out), {}, out),
              sw(0x9114));

    // A product the SAM cannot pay for.
    b.model->balances().valueBal = 10;
    // A new card is used for a new reload start, because the refused debit ended the previous one.
    Card again(b.model->cardKey(SamKey, Centre, KeySet, Div), false);
    ASSERT_EQ(b.sam->initSAMforCardReload(SamKey, again.challenge(), Div, Centre, KeySet, 9, out), Harlosam::Success);
    EXPECT_EQ(b.sam->debitSAMforCardReload(Centre, KeySet, 9, Div, be32(1), be32(11), again.answer(out), {}, out),
              sw(0x910C));
    // The refusal leaves the purse unchanged.
    EXPECT_EQ(b.model->balances().valueBal, 10u);
}

// ---------------------------------------------------------------- purse signature and balances

TEST(HarloSamModelPurse, SindSignsTheTransaction)
{
    Selected b;
    Harlosam::SindRequest req;
    req.idCenter = Centre;
    req.vkset = KeySet;
    req.trt = 2;
    req.idEp = seq(0xE0, 8);
    req.ntEp = 41;
    req.mDa = 250;
    req.balEp = 0;
    Harlosam::SindResponse r;
    ASSERT_EQ(b.sam->getSind(req, r), Harlosam::Success);
    EXPECT_EQ(r.idCenter, Centre);
    EXPECT_EQ(r.trt, 2);
    EXPECT_EQ(r.idEp, req.idEp);
    EXPECT_EQ(r.ntEp, 41u);
    EXPECT_EQ(r.mDa, 250u);
    EXPECT_EQ(r.idSam, b.model->uid());
    EXPECT_EQ(r.ntSam, b.model->balances().samTransSN);
    EXPECT_EQ(r.balSam, b.model->balances().valueBal);

    // The signed bytes are rebuilt as centre, key set and type, then the card id, its counter, the
    // amount and the card balance, then the SAM id, the SAM counter and the SAM balance. The
    // numbers are big-endian, and the 4-byte signature is compared through be32.
    Bytes signedPart = {r.idCenter, r.vkset, r.trt};
    for (const Bytes& part : {r.idEp, be32(r.ntEp), be32(r.mDa), be32(r.balEp), r.idSam, be32(r.ntSam),
                              be32(r.balSam)})
        signedPart = cat(signedPart, part);
    EXPECT_EQ(be32(r.sind), b.model->purseSignature(Centre, KeySet, signedPart));

    Harlosam::SindResponse second;
    ASSERT_EQ(b.sam->getSind(req, second), Harlosam::Success);
    // Each signature raises the SAM's transaction number by one, and this is enough to change the
    // signature for an otherwise equal request.
    EXPECT_EQ(second.ntSam, r.ntSam + 1);
    EXPECT_NE(second.sind, r.sind);

    req.vkset = 9;
    // A key set the model does not hold is refused with 9111.
    EXPECT_EQ(b.sam->getSind(req, second), sw(0x9111));
}

TEST(HarloSamModelPurse, BalancesFollowTheModel)
{
    Selected b;
    b.model->balances().valueBal = 4321;
    b.model->balances().minutesBal = 77;
    Harlosam::SAMbalanceData d;
    ASSERT_EQ(b.sam->getSAMbalance(d), Harlosam::Success);
    EXPECT_EQ(d.valueBal, 4321u);
    EXPECT_EQ(d.minutesBal, 77u);
    EXPECT_EQ(d.countBal, b.model->balances().countBal);
}

// ---------------------------------------------------------------- ticket ciphers

TEST(HarloSamModelTicket, IssuerCertificateRoundTrip)
{
    Selected b;
    const Bytes uid = seq(0x04, 7);
    const Bytes date = {0x2A, 0x51};
    // Issued as the Tira ticket does: 01, key set, UID, date.
    Bytes cert;
    // The data issued is centre, key set, the 7-byte UID and the 2-byte date, 11 bytes in all. The
    // certificate is 2 bytes.
    ASSERT_EQ(b.sam->generateIssuerCert(Centre, KeySet, 0x20, cat(cat(Bytes{Centre, KeySet}, uid), date), cert),
              Harlosam::Success);
    ASSERT_EQ(cert.size(), 2u);
    EXPECT_EQ(b.sam->checkIssueCertUL48(0x20, Centre, KeySet, uid, date, cert), Harlosam::Success);

    Bytes other = cert;
    other[0] ^= 0x80;
    // A changed certificate, UID, date or key number each give 9131.
    EXPECT_EQ(b.sam->checkIssueCertUL48(0x20, Centre, KeySet, uid, date, other), sw(0x9131));
    EXPECT_EQ(b.sam->checkIssueCertUL48(0x20, Centre, KeySet, seq(0x05, 7), date, cert), sw(0x9131));
    EXPECT_EQ(b.sam->checkIssueCertUL48(0x20, Centre, KeySet, uid, Bytes{0x2A, 0x52}, cert), sw(0x9131));
    EXPECT_EQ(b.sam->checkIssueCertUL48(0x21, Centre, KeySet, uid, date, cert), sw(0x9131));
}

TEST(HarloSamModelTicket, PasswordDerivation)
{
    Selected b;
    // The diversifier is 88 followed by seven UID bytes, one 8-byte block. It is also the block
    // being enciphered.
    const Bytes div = cat(Bytes{0x88}, seq(0x04, 7));
    Bytes password, again, other;
    ASSERT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, div, true, div, password), Harlosam::Success);
    EXPECT_EQ(password.size(), 8u);
    ASSERT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, div, true, div, again), Harlosam::Success);
    EXPECT_EQ(password, again);
    const Bytes otherDiv = cat(Bytes{0x88}, seq(0x05, 7));
    ASSERT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, otherDiv, true, otherDiv, other), Harlosam::Success);
    EXPECT_NE(password, other);

    // A block enciphered one way comes back the other way.
    Bytes back;
    ASSERT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, div, false, password, back), Harlosam::Success);
    EXPECT_EQ(back, div);
    // A 12-byte block is refused with 9113, while the 8-byte blocks above are accepted.
    EXPECT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, div, true, seq(0, 12), back), sw(0x9113));
}

TEST(HarloSamModelTicket, PassBlockIsBoundToUidAndCounter)
{
    Selected b;
    const Bytes uid = seq(0x04, 7);
    const Bytes plain = seq(0xA0, 12);
    Bytes block;
    ASSERT_EQ(b.sam->encryptTpassData(0x21, Centre, KeySet, 9, uid, be32(8), plain, block), Harlosam::Success);
    // The 12 plain bytes come back as one 16-byte block.
    ASSERT_EQ(block.size(), 16u);
    Bytes out;
    ASSERT_EQ(b.sam->decryptTpassData(0x21, Centre, KeySet, uid, be32(8), block, out), Harlosam::Success);
    EXPECT_EQ(out, plain);
    // The block opens only with the UID and the counter it was sealed with. Either one changed
    // gives 915B.
    EXPECT_EQ(b.sam->decryptTpassData(0x21, Centre, KeySet, uid, be32(9), block, out), sw(0x915B));
    EXPECT_EQ(b.sam->decryptTpassData(0x21, Centre, KeySet, seq(0x05, 7), be32(8), block, out), sw(0x915B));
    // The ticket's transaction types only.
    EXPECT_EQ(b.sam->encryptTpassData(0x21, Centre, KeySet, 2, uid, be32(8), plain, block), sw(0x9114));
}

TEST(HarloSamModelTicket, ValueBlockCarriesTheTopUpSignature)
{
    Selected b;
    const uint32_t before = b.model->balances().valueBal;
    const Bytes uid = seq(0x04, 7);
    const Bytes plain = seq(0xC0, 12);
    Bytes reply;
    ASSERT_EQ(b.sam->encryptTvalueData(0x21, Centre, KeySet, 9, uid, be32(300), be32(10), plain, reply),
              Harlosam::Success);
    // The reply is 60 bytes: the enciphered block in the first 16, then signed bytes up to 55, and
    // the signature at 55.
    ASSERT_EQ(reply.size(), 60u);
    EXPECT_EQ(slice(reply, 55, 4), b.model->purseSignature(Centre, KeySet, slice(reply, 0, 55)));
    // The purse drops by the 300 given in the call.
    EXPECT_EQ(b.model->balances().valueBal, before - 300);

    Bytes out;
    ASSERT_EQ(b.sam->decryptTvalueData(0x21, Centre, KeySet, uid, be32(3), slice(reply, 0, 16), out),
              Harlosam::Success);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(b.sam->decryptTvalueData(0x21, Centre, KeySet, seq(0x05, 7), be32(3), slice(reply, 0, 16), out),
              sw(0x915B));

    b.model->balances().valueBal = 299;
    // With 299 left, the 300 cannot be paid, and the SAM answers 910C.
    EXPECT_EQ(b.sam->encryptTvalueData(0x21, Centre, KeySet, 9, uid, be32(300), be32(10), plain, reply), sw(0x910C));
}

// ---------------------------------------------------------------- administration

TEST(HarloSamModelAdmin, KeySetLoading)
{
    Selected b;
    const Bytes key28 = seq(0x30, 28);
    Bytes out;
    // Without its challenge the SAM refuses the change.
    EXPECT_EQ(b.sam->addUpdateKeySet(true, true, 1, b.model->uid(), 1, 2, 2, 0x10, 1, key28, out), sw(0x9103));

    Harlosam::SAMinitData init;
    ASSERT_EQ(b.sam->initializeSAM(4, init), Harlosam::Success);
    EXPECT_EQ(init.samId, b.model->uid());
    EXPECT_EQ(init.keyType, 0x10);
    // The number passed to initializeSAM is the first byte of the signed data, before the SAM's
    // fields, its id, its big-endian transaction number and its random.
    Bytes signedPart = {4, init.issuerId, init.keyVer, init.algoId, init.keyType, init.samType};
    signedPart = cat(cat(cat(signedPart, init.samId), be32(init.transSeq)), init.randomNum);
    EXPECT_EQ(init.sign1, b.model->hostSignature(signedPart));

    // Key set version 2 is unknown until loaded.
    Bytes block;
    EXPECT_EQ(b.sam->encryptDecryptData(0x23, Centre, 2, Div, true, seq(0, 8), block), sw(0x9111));
    // The count of 2 goes with two 28-byte blocks concatenated, 56 bytes.
    ASSERT_EQ(b.sam->addUpdateKeySet(true, true, 1, b.model->uid(), 1, 2, 2, 0x10, 2, cat(key28, key28), out),
              Harlosam::Success);
    ASSERT_EQ(b.model->keyBlocks().size(), 2u);
    EXPECT_EQ(b.model->keyBlocks()[1].block, key28);
    EXPECT_EQ(b.sam->encryptDecryptData(0x23, Centre, 2, Div, true, seq(0, 8), block), Harlosam::Success);

    // An update needs a key set that exists.
    ASSERT_EQ(b.sam->initializeSAM(6, init), Harlosam::Success);
    // Updating key set version 3, which does not exist, gives 9111. Updating version 2 is
    // accepted.
    EXPECT_EQ(b.sam->addUpdateKeySet(false, true, 1, b.model->uid(), 1, 2, 3, 0x10, 1, key28, out), sw(0x9111));
    EXPECT_EQ(b.sam->addUpdateKeySet(false, true, 1, b.model->uid(), 1, 2, 2, 0x10, 1, key28, out),
              Harlosam::Success);
    // Another SAM's id is refused.
    EXPECT_EQ(b.sam->addUpdateKeySet(false, true, 1, seq(0, 8), 1, 2, 2, 0x10, 1, key28, out), sw(0x9101));
}

TEST(HarloSamModelAdmin, SignedChanges)
{
    Selected b;
    const Bytes id = b.model->uid();
    Harlosam::SAMinitData init;
    Bytes answer;

    // Issuer: signed over the SAM's random, the SAM id and the new issuer.
    ASSERT_EQ(b.sam->initializeSAM(2, init), Harlosam::Success);
    // The signature covers the SAM's latest random, its id and the new issuer byte, in that order.
    const Bytes sign2 = b.model->hostSignature(cat(cat(init.randomNum, id), Bytes{7}));
    ASSERT_EQ(b.sam->updateIssuer(id, 7, sign2, answer), Harlosam::Success);
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(b.model->issuerId(), 7);
    EXPECT_EQ(b.sam->updateIssuer(id, 7, sign2, answer), sw(0x9103)) << "a challenge serves one change";

    // Online authentication, with a wrong signature first.
    ASSERT_EQ(b.sam->initializeSAM(10, init), Harlosam::Success);
    EXPECT_EQ(init.authRequired, 1);
    EXPECT_EQ(init.authMaxCnt, 100u);
    const Bytes hostRandom = seq(0x60, 8);
    // The zero signature is refused with 6982. The challenge is renewed before the correct
    // attempt.
    EXPECT_EQ(b.sam->onlineAuth(id, hostRandom, Bytes(4, 0), answer), sw(0x6982));
    ASSERT_EQ(b.sam->initializeSAM(10, init), Harlosam::Success);
    ASSERT_EQ(b.sam->onlineAuth(id, hostRandom, b.model->hostSignature(cat(cat(init.randomNum, id), hostRandom)),
                                answer),
              Harlosam::Success);
    EXPECT_EQ(b.model->onlineAuthCount(), 1u);

    // Parameter.
    ASSERT_EQ(b.sam->initializeSAM(7, init), Harlosam::Success);
    const Bytes paramId = {0x00, 0x05}, value = seq(0x10, 64), sn = hex("CAFEBABE");
    // The parameter signature covers the random, the SAM id, the type 02, the parameter id, the
    // value, the host random and the serial bytes, in that order.
    Bytes signedPart = cat(id, Bytes{0x02});
    for (const Bytes& p : {paramId, value, hostRandom, sn})
        signedPart = cat(signedPart, p);
    ASSERT_EQ(b.sam->updateParameter(id, 0x02, paramId, value, hostRandom, sn,
                                     b.model->hostSignature(cat(init.randomNum, signedPart)), answer),
              Harlosam::Success);
    EXPECT_EQ(b.model->lastParameter(), cat(paramId, value));
}

TEST(HarloSamModelAdmin, LoadAndUnload)
{
    Selected b;
    auto& bal = b.model->balances();
    bal.valueBal = 1000;
    bal.countBal = 5;
    Harlosam::SAMinitReloadData init;
    ASSERT_EQ(b.sam->initReloadSAM(true, 0x03, init), Harlosam::Success);
    EXPECT_EQ(init.samId, b.model->uid());
    EXPECT_EQ(init.valueBal, 1000u);
    EXPECT_EQ(init.countBal, 5u);
    EXPECT_EQ(init.valueMaxBal, bal.valueMaxBal);
    EXPECT_EQ(init.transSubType, 0x03);

    Harlosam::SAMreloadReq req;
    req.valueBal = 500;
    req.countBal = 10;
    req.hostTransSN = 77;
    req.date = hex("20240315101112");
    req.hostRandom = seq(0x60, 8);
    // The signed fields are the two amounts, two zero words and the host transaction number, all
    // big-endian, then the date. They sit between the SAM's random and the host random.
    Bytes signedPart = cat(cat(be32(500), be32(10)), cat(be32(0), be32(0)));
    signedPart = cat(cat(signedPart, be32(77)), req.date);
    req.sign2 = b.model->hostSignature(cat(cat(init.random, signedPart), req.hostRandom));
    Harlosam::SAMreloadResp resp;
    ASSERT_EQ(b.sam->reloadSAM(true, 0x03, req, resp), Harlosam::Success);
    EXPECT_EQ(resp.loadType, 0x03);
    // The load adds to the purse: 1000 + 500 = 1500 and 5 + 10 = 15.
    EXPECT_EQ(resp.valueBal, 1500u);
    EXPECT_EQ(resp.countBal, 15u);
    EXPECT_EQ(resp.transValueBal, 500u);
    EXPECT_EQ(resp.hostTransSN, 77u);
    EXPECT_EQ(resp.date, req.date);
    EXPECT_EQ(resp.samId, b.model->uid());
    EXPECT_EQ(bal.valueBal, 1500u);

    // The next challenge shows this load as the last one.
    ASSERT_EQ(b.sam->initReloadSAM(false, 0x03, init), Harlosam::Success);
    EXPECT_EQ(init.lastLoadRec.transValueBal, 500u);
    EXPECT_EQ(init.lastLoadRec.hostTransSN, 77u);
    EXPECT_EQ(init.lastLoadRec.date, req.date);

    // Unloading more than the SAM holds.
    req.valueBal = 2000;
    req.countBal = 0;
    signedPart = cat(cat(be32(2000), be32(0)), cat(be32(0), be32(0)));
    signedPart = cat(cat(signedPart, be32(77)), req.date);
    req.sign2 = b.model->hostSignature(cat(cat(init.random, signedPart), req.hostRandom));
    // Unloading 2000 from a purse of 1500 is refused with 910C, and the balance stays 1500.
    EXPECT_EQ(b.sam->reloadSAM(false, 0x03, req, resp), sw(0x910C));
    EXPECT_EQ(bal.valueBal, 1500u);
    EXPECT_EQ(b.sam->reloadSAM(false, 0x03, req, resp), sw(0x9103)) << "no second try on one challenge";
}

// ---------------------------------------------------------------- secrets stay out of the trace

TEST(HarloSamModelSecrets, KeysAndPasswordsNeverReachTheLog)
{
    // The level is Debug so that the link trace is written. The test reads the trace from stderr.
    Log::open("varnel-test", true, false);
    Log::setLevel(Log::Level::Debug);
    // A 28-byte key, searched below by its first twelve hex digits in the upper case that toHex
    // would print.
    const Bytes secretKey = hex("5EC7E75EC7E75EC7E75EC7E75EC7E75EC7E75EC7E75EC7E75EC7E75E");
    std::string passwordHex;
    testing::internal::CaptureStderr();
    {
        Selected b;
        Harlosam::SAMinitData init;
        ASSERT_EQ(b.sam->initializeSAM(3, init), Harlosam::Success);
        Bytes out;
        ASSERT_EQ(b.sam->addUpdateKeySet(true, false, 0, b.model->uid(), 1, 2, 1, 0x10, 1, secretKey, out),
                  Harlosam::Success);
        const Bytes div = cat(Bytes{0x88}, seq(0x04, 7));
        Bytes password;
        ASSERT_EQ(b.sam->encryptDecryptData(0x23, 1, KeySet, div, true, div, password), Harlosam::Success);
        passwordHex = toHex(password);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    Log::setLevel(Log::Level::Info);
    // The trace must be present, so an empty log cannot pass the two searches below.
    EXPECT_NE(log.find("[ISO7816]"), std::string::npos) << "the trace should be on";
    EXPECT_EQ(log.find("5EC7E75EC7E7"), std::string::npos) << log;
    EXPECT_EQ(log.find(passwordHex), std::string::npos) << log;
}
