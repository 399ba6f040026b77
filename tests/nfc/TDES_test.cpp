// Known answers: NIST SP 800-17 (DES), NIST SP 800-67 Rev. 2 (TDEA ECB
// example), NIST SP 800-38B Appendix D.4/D.5 (TDEA CMAC, run here over the
// CBC functions); the openssl command line cross-checks CBC.
#include "nfc/TDES.h"

#include "support/CryptoCli.h"

#include <gtest/gtest.h>

#include <random>

using CryptoCli::fromHex;
using CryptoCli::toHex;
using Bytes = TDES::Bytes;

namespace {

// One single-DES known answer: key, plaintext and ciphertext as lowercase hex, the form toHex
// produces for comparison.
struct DesVector
{
    const char* key;
    const char* plain;
    const char* cipher;
};

// SP 800-17 variable-plaintext and variable-key tables, and the textbook key.
const DesVector DesVectors[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"0101010101010101", "1000000000000000", "4bd388ff6cd81d4f"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
};

} // namespace

TEST(TDES, SingleDesKnownAnswersInEveryKeyForm)
{
    for (const DesVector& v : DesVectors) {
        SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
        const Bytes k = fromHex(v.key);
        // The 8-byte key is repeated to 16 and 24 bytes. With all parts equal,
        // encrypt-decrypt-encrypt cancels down to one DES pass, so all three key forms must give
        // the same answer.
        Bytes k16 = k;
        k16.insert(k16.end(), k.begin(), k.end());
        Bytes k24 = k16;
        k24.insert(k24.end(), k.begin(), k.end());
        for (const Bytes& key : {k, k16, k24}) {
            SCOPED_TRACE("key length " + std::to_string(key.size()));
            // The same out is reused for encrypting and decrypting, so each call must replace its
            // output rather than add to it.
            Bytes out;
            ASSERT_TRUE(TDES::encryptECB(key, fromHex(v.plain), out));
            EXPECT_EQ(toHex(out), v.cipher);
            ASSERT_TRUE(TDES::decryptECB(key, fromHex(v.cipher), out));
            EXPECT_EQ(toHex(out), v.plain);
        }
    }
}

TEST(TDES, ParityBitsOfTheKeyAreIgnored)
{
    // DESFire keeps the key version in the parity bits.
    const Bytes data = fromHex("0123456789abcdef0123456789abcdef");
    const Bytes key = fromHex("133457799bbcdff1 0e329232ea6d0d73");
    Bytes flipped = key;
    // Flipping the low bit of every byte changes only the DES parity bits, which take no part in
    // the key schedule. ECB and CBC results must therefore match.
    for (uint8_t& b : flipped)
        b ^= 0x01;
    Bytes a, b;
    ASSERT_TRUE(TDES::encryptECB(key, data, a));
    ASSERT_TRUE(TDES::encryptECB(flipped, data, b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(TDES::encryptCBC(key, data, a));
    ASSERT_TRUE(TDES::encryptCBC(flipped, data, b));
    EXPECT_EQ(a, b);
}

TEST(TDES, ThreeKeyEcbExampleOfSp80067)
{
    const Bytes key = fromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    // The text is 24 characters, exactly three 8-byte blocks, so no fill is involved.
    const std::string text = "The qufck brown fox jump";
    const std::string cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";

    // Starting out and back non-empty shows that the key-checked forms replace their output.
    Bytes out = {1, 2, 3};
    ASSERT_TRUE(TDES::encryptECB(key, text, out));
    EXPECT_EQ(toHex(out), cipher);

    std::string back = "old";
    ASSERT_TRUE(TDES::decryptECB(key, out, back));
    EXPECT_EQ(back, text);

    // The raw-key forms append and check nothing.
    Bytes appended = {0xAA};
    TDES::encryptECB(key.data(), text, appended);
    EXPECT_EQ(toHex(appended), "aa" + cipher);
    std::string textOut = ">";
    TDES::decryptECB(key.data(), fromHex(cipher), textOut);
    EXPECT_EQ(textOut, ">" + text);
}

TEST(TDES, KeyStoreTextRoundTripsWithZeroFill)
{
    // The key store enciphers CSV text whose length is rarely a multiple of 8.
    const Bytes key = fromHex("00112233445566778899aabbccddeeff0123456789abcdef");
    const std::string text = "1,2,AES,00112233\n";
    Bytes cipher;
    ASSERT_TRUE(TDES::encryptECB(key, text, cipher));
    // The 17 bytes of text round up to three blocks, 24 bytes.
    EXPECT_EQ(cipher.size(), 24u);
    std::string back;
    ASSERT_TRUE(TDES::decryptECB(key, cipher, back));
    // Deciphering returns whole blocks, so the 7 fill bytes come back as NUL characters (17 + 7 =
    // 24).
    EXPECT_EQ(back, text + std::string(7, '\0'));

    Bytes rawOut;
    TDES::encryptECB(key.data(), text, rawOut);
    // The raw-key form must give the same ciphertext as the key-checked form.
    EXPECT_EQ(rawOut, cipher);
    std::string rawBack;
    TDES::decryptECB(key.data(), cipher, rawBack);
    EXPECT_EQ(rawBack, back);
    // The raw-key form gives whole blocks, also for a partial last chunk.
    rawBack.clear();
    // 12 bytes are one whole block plus 4; the raw-key form returns 16 bytes.
    TDES::decryptECB(key.data(), Bytes(cipher.begin(), cipher.begin() + 12), rawBack);
    EXPECT_EQ(rawBack.size(), 16u);
    // Only the first block is compared, because the second was deciphered from four ciphertext
    // bytes plus fill.
    EXPECT_EQ(rawBack.substr(0, 8), back.substr(0, 8));
}

TEST(TDES, PartialChunksAreZeroFilled)
{
    const Bytes key = fromHex("0123456789abcdeffedcba9876543210");
    const Bytes ten = fromHex("00112233445566778899");
    Bytes cipher;
    // The ten input bytes become 16, the same as enciphering the input with six zero bytes
    // appended.
    ASSERT_TRUE(TDES::encryptECB(key, ten, cipher));
    ASSERT_EQ(cipher.size(), 16u);
    Bytes filled = ten;
    filled.resize(16, 0);
    Bytes expected;
    ASSERT_TRUE(TDES::encryptECB(key, filled, expected));
    EXPECT_EQ(cipher, expected);

    Bytes plain;
    ASSERT_TRUE(TDES::decryptECB(key, cipher, plain));
    // Deciphering keeps the six fill bytes as zeros.
    EXPECT_EQ(plain, filled);

    // 12 bytes: the last 4 are zero-filled, deciphered, and cut to 4.
    Bytes twelve(cipher.begin(), cipher.begin() + 12);
    ASSERT_TRUE(TDES::decryptECB(key, twelve, plain));
    // Unlike the raw-key form above, the key-checked form cuts its output to the input length.
    ASSERT_EQ(plain.size(), 12u);
    // Builds the zero-filled last chunk by hand and deciphers it separately, to give the reference
    // for the last four bytes.
    Bytes tail = {cipher[8], cipher[9], cipher[10], cipher[11], 0, 0, 0, 0};
    Bytes tailPlain;
    ASSERT_TRUE(TDES::decryptECB(key, tail, tailPlain));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), Bytes(filled.begin(), filled.begin() + 8));
    EXPECT_EQ(Bytes(plain.begin() + 8, plain.end()), Bytes(tailPlain.begin(), tailPlain.begin() + 4));
}

TEST(TDES, RefusedKeyLengthsGiveFalseAndEmptyOutput)
{
    const Bytes data = fromHex("0011223344556677");
    // Only 8, 16 and 24 are accepted for ECB; every other length here, including 0 and 32, must
    // fail.
    for (size_t length : {0u, 1u, 7u, 9u, 15u, 17u, 23u, 25u, 32u}) {
        SCOPED_TRACE("key length " + std::to_string(length));
        const Bytes key(length, 0x42);
        // Starting out non-empty shows that a refused key empties byte output, while a string
        // output keeps its text.
        Bytes out = {9, 9};
        EXPECT_FALSE(TDES::encryptECB(key, data, out));
        EXPECT_TRUE(out.empty());
        out = {9};
        EXPECT_FALSE(TDES::decryptECB(key, data, out));
        EXPECT_TRUE(out.empty());
        std::string text = "kept";
        EXPECT_FALSE(TDES::decryptECB(key, data, text));
        EXPECT_EQ(text, "kept");
    }
    // CBC also refuses single DES; the IV is made 8 bytes long all the same.
    for (size_t length : {0u, 8u, 15u, 32u}) {
        SCOPED_TRACE("CBC key length " + std::to_string(length));
        const Bytes key(length, 0x42);
        Bytes out = {9};
        // A 16-byte IV is cut to 8 bytes even when the key is refused.
        Bytes iv(16, 0x11);
        EXPECT_FALSE(TDES::encryptCBC(key, data, out, &iv));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(iv, Bytes(8, 0x11));
        // A one-byte IV is zero-filled to 8 bytes.
        iv = {0x22};
        EXPECT_FALSE(TDES::decryptCBC(key, data, out, &iv));
        EXPECT_EQ(iv, fromHex("2200000000000000"));
        std::string text = "kept";
        EXPECT_FALSE(TDES::decryptCBC(key, data, text));
        EXPECT_EQ(text, "kept");
    }
}

TEST(TDES, EmptyInputGivesEmptyOutput)
{
    // Any valid 24-byte key will do, since no block is ever enciphered.
    const Bytes key(24, 0x5A);
    Bytes out = {1};
    EXPECT_TRUE(TDES::encryptECB(key, Bytes(), out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_TRUE(TDES::decryptECB(key, Bytes(), out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_TRUE(TDES::encryptECB(key, std::string(), out));
    EXPECT_TRUE(out.empty());
    std::string text = "x";
    EXPECT_TRUE(TDES::decryptECB(key, Bytes(), text));
    EXPECT_EQ(text, "");
    Bytes iv = fromHex("0102030405060708");
    out = {1};
    // With no blocks there is nothing to chain on, so the IV stays as given.
    EXPECT_TRUE(TDES::encryptCBC(key, Bytes(), out, &iv));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(toHex(iv), "0102030405060708");
    EXPECT_TRUE(TDES::decryptCBC(key, Bytes(), out, &iv));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(toHex(iv), "0102030405060708");
}

TEST(TDES, CbcChainsAcrossCallsThroughTheIv)
{
    const Bytes key = fromHex("0123456789abcdef23456789abcdef01");
    const Bytes a = fromHex("0011223344556677");
    const Bytes b = fromHex("8899aabbccddeeff");
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());

    Bytes whole;
    Bytes iv(16, 0); // a 16-byte zero IV is used as 8 zero bytes
    ASSERT_TRUE(TDES::encryptCBC(key, ab, whole, &iv));
    ASSERT_EQ(whole.size(), 16u);
    // After enciphering, the IV holds the last cipher block, ready to continue the chain.
    EXPECT_EQ(iv, Bytes(whole.begin() + 8, whole.end()));
    Bytes noIv;
    // Without an IV the chain starts from zero, so the result matches the zero-IV run.
    ASSERT_TRUE(TDES::encryptCBC(key, ab, noIv));
    EXPECT_EQ(noIv, whole);

    Bytes first, second;
    iv.assign(16, 0);
    // Enciphering the halves in two calls, with the IV carried between them, must equal one call
    // over both halves.
    ASSERT_TRUE(TDES::encryptCBC(key, a, first, &iv));
    EXPECT_EQ(iv, first);
    ASSERT_TRUE(TDES::encryptCBC(key, b, second, &iv));
    EXPECT_EQ(first, Bytes(whole.begin(), whole.begin() + 8));
    EXPECT_EQ(second, Bytes(whole.begin() + 8, whole.end()));

    // Deciphering chains on the blocks received.
    Bytes plainA, plainB;
    // An empty IV is zero-filled to 8 bytes, matching the zero IV used for enciphering.
    iv.clear();
    ASSERT_TRUE(TDES::decryptCBC(key, first, plainA, &iv));
    // When deciphering, the IV moves to the last ciphertext block received, not to the plaintext.
    EXPECT_EQ(iv, first);
    ASSERT_TRUE(TDES::decryptCBC(key, second, plainB, &iv));
    EXPECT_EQ(plainA, a);
    EXPECT_EQ(plainB, b);
    EXPECT_EQ(iv, second);

    std::string text;
    ASSERT_TRUE(TDES::decryptCBC(key, whole, text));
    EXPECT_EQ(text, std::string(ab.begin(), ab.end()));
    Bytes fromText;
    ASSERT_TRUE(TDES::encryptCBC(key, std::string(ab.begin(), ab.end()), fromText));
    EXPECT_EQ(fromText, whole);
}

TEST(TDES, CbcDecipheringAPartialChunkChainsOnTheZeroFilledBlock)
{
    const Bytes key = fromHex("00112233445566778899aabbccddeeff");
    // 12 bytes: one block and four more.
    const Bytes cipher = fromHex("0102030405060708 a1a2a3a4");
    Bytes plain;
    Bytes iv(8, 0);
    ASSERT_TRUE(TDES::decryptCBC(key, cipher, plain, &iv));
    EXPECT_EQ(plain.size(), 12u);
    // The next IV is the zero-filled last chunk: a1a2a3a4 followed by four zero bytes.
    EXPECT_EQ(toHex(iv), "a1a2a3a400000000");

    // The same plaintext comes out of the zero-filled ciphertext.
    Bytes filledPlain;
    ASSERT_TRUE(TDES::decryptCBC(key, fromHex("0102030405060708 a1a2a3a400000000"), filledPlain));
    EXPECT_EQ(plain, Bytes(filledPlain.begin(), filledPlain.begin() + 12));
}

namespace {

// One CMAC vector: a label, the hex key, how many leading bytes of CmacMessage to use, and the
// expected MAC.
struct CmacVector
{
    const char* name;
    const char* key;
    size_t messageLength;
    const char* mac;
};

// 32 bytes shared by all vectors; each vector takes its first messageLength bytes.
const char* const CmacMessage = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

// Three-key and two-key vectors. The lengths cover the empty message, one full block, a partial
// last block (20 = 2·8 + 4) and four full blocks.
const CmacVector TdesCmacVectors[] = {
    {"D.4 example 9", "8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5", 0, "b7a688e122ffaf95"},
    {"D.4 example 10", "8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5", 8, "8e8f293136283797"},
    {"D.4 example 11", "8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5", 20, "743ddbe0ce2dc2ed"},
    {"D.4 example 12", "8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5", 32, "33e6b1092400eae5"},
    {"D.5 example 13", "4cf15134a2850dd5 8a3d10ba80570d38", 0, "bd2ebf9a3ba00361"},
    {"D.5 example 14", "4cf15134a2850dd5 8a3d10ba80570d38", 8, "4ff2ab813c53ce83"},
    {"D.5 example 15", "4cf15134a2850dd5 8a3d10ba80570d38", 20, "62dd1b471902bd4e"},
    {"D.5 example 16", "4cf15134a2850dd5 8a3d10ba80570d38", 32, "31b1e431dabc4eb8"},
};

// Doubling in GF(2^64) for the CMAC subkeys (SP 800-38B 6.1, Rb = 0x1B).
Bytes doubled(const Bytes& block)
{
    // Shifts the block left by one bit across byte boundaries: each byte takes its own bits
    // shifted up plus the top bit of the next byte.
    Bytes out(8);
    for (size_t i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(block[i] << 1 | (i + 1 < 8 ? block[i + 1] >> 7 : 0));
    // If the bit shifted out of the top was set, the constant is folded into the last byte. For
    // example, 80 00 … 00 becomes 00 … 00 1B.
    if (block[0] & 0x80)
        out[7] ^= 0x1B;
    return out;
}

// TDEA-CMAC on top of the ECB and CBC functions under test.
Bytes tdesCmac(const Bytes& key, const Bytes& message)
{
    // L is the cipher of an all-zero block, K1 is L doubled and K2 is K1 doubled. A refused key
    // returns an empty MAC, which fails the comparison visibly.
    Bytes l;
    if (!TDES::encryptECB(key, Bytes(8, 0), l))
        return {};
    const Bytes k1 = doubled(l);
    const Bytes k2 = doubled(k1);
    Bytes m = message;
    // An empty message counts as incomplete, so it becomes the single block 80 00 … 00 and uses
    // K2.
    const bool complete = !m.empty() && m.size() % 8 == 0;
    if (!complete) {
        m.push_back(0x80);
        // For example, 20 bytes become 21 after 0x80 and are then zero-filled to 24.
        m.resize((m.size() + 7) / 8 * 8, 0);
    }
    const Bytes& k = complete ? k1 : k2;
    // Only the last block is XORed with the chosen subkey.
    for (size_t i = 0; i < 8; ++i)
        m[m.size() - 8 + i] ^= k[i];
    Bytes chain;
    // CBC with the default zero IV makes its last cipher block the CMAC over the prepared message.
    if (!TDES::encryptCBC(key, m, chain))
        return {};
    return Bytes(chain.end() - 8, chain.end());
}

} // namespace

TEST(TDES, CbcGivesTheCmacExamplesOfSp80038B)
{
    const Bytes message = fromHex(CmacMessage);
    for (const CmacVector& v : TdesCmacVectors) {
        SCOPED_TRACE(v.name);
        const Bytes m(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(v.messageLength));
        EXPECT_EQ(toHex(tdesCmac(fromHex(v.key), m)), v.mac);
    }
}

TEST(TDES, CbcMatchesTheOpensslCommandLine)
{
    // The cross-check needs an openssl program on PATH and is skipped without one.
    if (!CryptoCli::available())
        GTEST_SKIP() << "no openssl program on PATH";
    CryptoCli::TempDir dir;
    // A fixed seed keeps the random keys and data the same on every run.
    std::mt19937 rng(20240611);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    // Each length is a multiple of 8, because -nopad needs whole blocks; no zero fill is involved.
    const size_t lengths[] = {8, 16, 24, 64, 200, 1024};
    for (size_t run = 0; run < 6; ++run) {
        // Even runs use 16-byte keys and odd runs 24-byte keys.
        const Bytes key = randomBytes(run % 2 == 0 ? 16 : 24);
        Bytes key24 = key;
        // des-ede3-cbc takes 24 key bytes, so a two-key key is extended with its first 8 bytes as
        // the third key.
        if (key24.size() == 16)
            key24.insert(key24.end(), key.begin(), key.begin() + 8);
        const Bytes data = randomBytes(lengths[run]);
        const Bytes ivStart = randomBytes(8);
        SCOPED_TRACE("run " + std::to_string(run) + " key " + std::to_string(key.size())
                     + " bytes " + std::to_string(data.size()));
        CryptoCli::writeFile(dir.file("in"), data);
        std::string errors;
        ASSERT_TRUE(CryptoCli::openssl({"enc", "-des-ede3-cbc", "-nopad", "-K", toHex(key24), "-iv",
                                        toHex(ivStart), "-in", dir.file("in").string(), "-out",
                                        dir.file("out").string()},
                                       &errors))
            << errors;
        const Bytes expected = CryptoCli::readFile(dir.file("out"));

        Bytes out;
        Bytes iv = ivStart;
        ASSERT_TRUE(TDES::encryptCBC(key, data, out, &iv));
        EXPECT_EQ(toHex(out), toHex(expected));
        Bytes back;
        // The IV is reset because encryptCBC advanced it to the last cipher block.
        iv = ivStart;
        ASSERT_TRUE(TDES::decryptCBC(key, out, back, &iv));
        EXPECT_EQ(back, data);
    }
}
