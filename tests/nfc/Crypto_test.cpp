// Known answers: RFC 4493 and NIST SP 800-38B Appendix D.1-D.3 (AES-CMAC),
// NIST SP 800-38A Appendix F.2 (CBC-AES), RFC 5869 Appendix A.1-A.3 (HKDF),
// RFC 4231 (HMAC-SHA-256), FIPS 180-4 example values (SHA-224/256), the CRC
// catalogue (CRC-16/ISO-IEC-14443-3-A, CRC-32/JAMCRC) with ISO/IEC 14443-3
// Annex B, RFC 6979 A.2.4 (ECDSA P-224, SHA-224). The openssl command line
// signs and verifies at test time and cross-checks AES-CBC.
#include "nfc/Crypto.h"

#include "nfc/TDES.h"
#include "support/CryptoCli.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

using CryptoCli::fromHex;
using CryptoCli::toHex;
using NFC::Crypto;
using Bytes = Crypto::Bytes;

namespace {

// Copies the characters as raw bytes, with no terminator added.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Copies the half-open range [from, to). Nothing is checked, so callers must keep to ≤
// bytes.size() and from ≤ to.
Bytes slice(const Bytes& bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// The four SP 800-38A / RFC 4493 message blocks.
const char* const Message64 = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// Keys of 16, 24 and 32 bytes. All of them are used with the CBC_AES128 mode, and the known
// answers below show that the key length picks AES-128, -192 or -256.
const char* const Aes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const Aes192Key = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const Aes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// length is how many leading bytes of Message64 are MACed: 0, 16, 40 or 64, which covers the empty
// message, one full block, a partial last block and four full blocks.
struct CmacVector
{
    const char* name;
    const char* key;
    size_t length;
    const char* mac;
};

const CmacVector CmacVectors[] = {
    {"RFC 4493 example 1", Aes128Key, 0, "bb1d6929e95937287fa37d129b756746"},
    {"RFC 4493 example 2", Aes128Key, 16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {"RFC 4493 example 3", Aes128Key, 40, "dfa66747de9ae63030ca32611497c827"},
    {"RFC 4493 example 4", Aes128Key, 64, "51f0bebf7e3b9d92fc49741779363cfe"},
    {"SP 800-38B D.2 example 5", Aes192Key, 0, "d17ddf46adaacde531cac483de7a9367"},
    {"SP 800-38B D.2 example 6", Aes192Key, 16, "9e99a7bf31e710900662f65e617c5184"},
    {"SP 800-38B D.2 example 7", Aes192Key, 40, "8a1de5be2eb31aad089a82e6ee908b0e"},
    {"SP 800-38B D.2 example 8", Aes192Key, 64, "a1d5df0eed790f794d77589659f39a11"},
    {"SP 800-38B D.3 example 9", Aes256Key, 0, "028962f61b7bf89efc6b551f4667d983"},
    {"SP 800-38B D.3 example 10", Aes256Key, 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
    {"SP 800-38B D.3 example 11", Aes256Key, 40, "aaf3d8f1de5640c232f5b169b9c911e6"},
    {"SP 800-38B D.3 example 12", Aes256Key, 64, "e1992190549f6ed5696a2c056c315410"},
};

} // namespace

TEST(CryptoCmac, KnownAnswersAndTruncatedMac)
{
    const Bytes message = fromHex(Message64);
    for (const CmacVector& v : CmacVectors) {
        SCOPED_TRACE(v.name);
        const Bytes m = slice(message, 0, v.length);
        const Bytes mac = Crypto::CMAC(m, fromHex(v.key));
        EXPECT_EQ(toHex(mac), v.mac);
        // MACt keeps the odd-numbered bytes.
        const Bytes full = fromHex(v.mac);
        Bytes odd;
        for (size_t i = 1; i < 16; i += 2)
            odd.push_back(full[i]);
        EXPECT_EQ(toHex(Crypto::MACt(m, fromHex(v.key))), toHex(odd));
    }
}

TEST(CryptoCmac, OtherKeyLengthsFail)
{
    // CMAC reports a bad key length by returning nothing, while MACt throws std::out_of_range for
    // the same keys.
    for (size_t length : {0u, 8u, 15u, 17u, 33u}) {
        SCOPED_TRACE("key length " + std::to_string(length));
        EXPECT_TRUE(Crypto::CMAC(fromHex("00"), Bytes(length, 1)).empty());
        EXPECT_THROW(Crypto::MACt(fromHex("00"), Bytes(length, 1)), std::out_of_range);
    }
}

namespace {

struct CbcVector
{
    const char* name;
    const char* key;
    const char* cipher;
};

// SP 800-38A F.2.1/F.2.2, F.2.3/F.2.4, F.2.5/F.2.6: IV 000102..0f, plaintext Message64.
const CbcVector CbcVectors[] = {
    {"F.2.1/F.2.2 CBC-AES128", Aes128Key,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3/F.2.4 CBC-AES192", Aes192Key,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5/F.2.6 CBC-AES256", Aes256Key,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

const char* const CbcIv = "000102030405060708090a0b0c0d0e0f";

} // namespace

TEST(CryptoAesCbc, KnownAnswersOfSp80038A)
{
    const Bytes plain = fromHex(Message64);
    for (const CbcVector& v : CbcVectors) {
        SCOPED_TRACE(v.name);
        const Bytes cipher = fromHex(v.cipher);

        // A decipherment leaves its last ciphertext block as the next IV:
        // deciphering the IV block sets the chain to it.
        Crypto enc(Crypto::CBC_AES128, fromHex(v.key));
        // The decrypt result is thrown away; the call is made only so that the chain is set to the
        // IV block, as the assertion checks.
        enc.decrypt(fromHex(CbcIv));
        ASSERT_EQ(toHex(enc.iv()), CbcIv);
        EXPECT_EQ(toHex(enc.encrypt(plain)), v.cipher);
        // After 64 bytes the chain holds the last ciphertext block, bytes 48 to 64.
        EXPECT_EQ(enc.iv(), slice(cipher, 48, 64));

        Crypto dec(Crypto::CBC_AES128, fromHex(v.key));
        dec.decrypt(fromHex(CbcIv));
        EXPECT_EQ(toHex(dec.decrypt(cipher)), toHex(plain));
        EXPECT_EQ(dec.iv(), slice(cipher, 48, 64));

        // Block by block on one object gives the same chain.
        Crypto stepwise(Crypto::CBC_AES128, fromHex(v.key));
        stepwise.decrypt(fromHex(CbcIv));
        Bytes joined;
        // Four separate 16-byte calls on one object must give the same 64 bytes as one call,
        // because each call carries on from the chain the previous one left.
        for (size_t i = 0; i < 64; i += 16) {
            const Bytes block = stepwise.encrypt(slice(plain, i, i + 16));
            joined.insert(joined.end(), block.begin(), block.end());
        }
        EXPECT_EQ(toHex(joined), v.cipher);
    }
}

TEST(CryptoAesCbc, MatchesTheOpensslCommandLineFromAZeroIv)
{
    if (!CryptoCli::available())
        GTEST_SKIP() << "no openssl program on PATH";
    CryptoCli::TempDir dir;
    std::mt19937 rng(7);
    const size_t lengths[] = {1, 15, 16, 20, 33, 64, 1000};
    const size_t keyLengths[] = {16, 24, 32};
    // The fixed seed makes the runs repeat. Key lengths cycle 16, 24, 32 over the seven runs, and
    // the data lengths cover partial, exact and multi-block inputs.
    for (size_t run = 0; run < 7; ++run) {
        Bytes key(keyLengths[run % 3]);
        for (uint8_t& b : key)
            b = static_cast<uint8_t>(rng());
        Bytes data(lengths[run]);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        SCOPED_TRACE("key " + std::to_string(key.size()) + " bytes " + std::to_string(data.size()));

        // Crypto::pad is applied first and openssl is run with -nopad, so openssl ciphers the same
        // padded blocks that encrypt() pads to by itself; 32 '0' characters give a 16-byte zero
        // IV, which a fresh object starts from.
        CryptoCli::writeFile(dir.file("in"), Crypto::pad(data, 16));
        const std::string cipherName = "-aes-" + std::to_string(key.size() * 8) + "-cbc";
        std::string errors;
        ASSERT_TRUE(CryptoCli::openssl({"enc", cipherName, "-nopad", "-K", toHex(key), "-iv",
                                        std::string(32, '0'), "-in", dir.file("in").string(),
                                        "-out", dir.file("out").string()},
                                       &errors))
            << errors;
        Crypto c(Crypto::CBC_AES128, key);
        const Bytes cipher = c.encrypt(data);
        EXPECT_EQ(toHex(cipher), toHex(CryptoCli::readFile(dir.file("out"))));
        Crypto d(Crypto::CBC_AES128, key);
        // decrypt returns the padded blocks, so the expected value is the padded input, not the
        // original.
        EXPECT_EQ(d.decrypt(cipher), Crypto::pad(data, 16));
    }
}

TEST(CryptoAesCbc, PadsPartialBlocksOnly)
{
    const Bytes key = fromHex(Aes128Key);
    const Bytes twenty = fromHex("000102030405060708090a0b0c0d0e0f10111213");
    // 20 bytes get 0x80 and then zeros up to 32, the next multiple of 16.
    Bytes padded = twenty;
    padded.push_back(0x80);
    padded.resize(32, 0);

    Crypto a(Crypto::CBC_AES128, key);
    Crypto b(Crypto::CBC_AES128, key);
    const Bytes out = a.encrypt(twenty);
    EXPECT_EQ(out.size(), 32u);
    EXPECT_EQ(out, b.encrypt(padded));

    Crypto c(Crypto::CBC_AES128, key);
    // A whole block is not padded, so 16 bytes give 16 bytes.
    EXPECT_EQ(c.encrypt(slice(twenty, 0, 16)).size(), 16u);

    Crypto empty(Crypto::CBC_AES128, key);
    empty.decrypt(fromHex(CbcIv));
    // Empty input gives empty output both ways and leaves the chain where decrypt set it.
    EXPECT_TRUE(empty.encrypt(Bytes()).empty());
    EXPECT_TRUE(empty.decrypt(Bytes()).empty());
    EXPECT_EQ(toHex(empty.iv()), CbcIv);
}

TEST(CryptoAesCbc, ConsecutiveCallsContinueOneChain)
{
    const Bytes key = fromHex(Aes128Key);
    const Bytes block = fromHex("00112233445566778899aabbccddeeff");
    Crypto twice(Crypto::CBC_AES128, key);
    Bytes joined = twice.encrypt(block);
    const Bytes second = twice.encrypt(block);
    joined.insert(joined.end(), second.begin(), second.end());

    Crypto once(Crypto::CBC_AES128, key);
    EXPECT_EQ(once.encrypt(Crypto::concat(block, block)), joined);

    // A copy made mid-chain continues from the same point on its own.
    Crypto original(Crypto::CBC_AES128, key);
    original.encrypt(block);
    Crypto copy = original;
    // The copy and the original each produce the same next block, so the copy holds its own chain
    // rather than sharing one.
    EXPECT_EQ(copy.encrypt(block), original.encrypt(block));

    // init() and resetIV() start a new chain.
    original.resetIV();
    // resetIV restarts from the zero IV, so the first block equals the first block of the fresh
    // chain; init does the same and also leaves a 16-byte zero IV.
    EXPECT_EQ(original.encrypt(block), slice(joined, 0, 16));
    original.init(Crypto::CBC_AES128, key);
    EXPECT_EQ(original.iv(), Bytes(16, 0));
    EXPECT_EQ(original.encrypt(block), slice(joined, 0, 16));
}

TEST(CryptoAesCbc, DecipheringGivesTheWholePlaintext)
{
    // Random numbers and card data may end in 0x80 or 0x80 00..; none of it
    // is taken for padding unless the caller asks for it.
    const Bytes key = fromHex(Aes256Key);
    const char* const plains[] = {
        "000102030405060708090a0b0c0d0e80",
        "0001020304050607080900000000800000000000000000000000000000000000",
        "80000000000000000000000000000000",
        "0001020304050607080910111213148000",
    };
    // decrypt keeps every byte, for example all 16 of the first plaintext, which ends in 0x80.
    // decryptPadded runs the unpad rule over it and gives 15 bytes, the same as unpad(pad(plain)).
    for (const char* hexPlain : plains) {
        SCOPED_TRACE(hexPlain);
        const Bytes plain = fromHex(hexPlain);
        Crypto enc(Crypto::CBC_AES128, key);
        const Bytes cipher = enc.encrypt(plain);
        Crypto dec(Crypto::CBC_AES128, key);
        EXPECT_EQ(toHex(dec.decrypt(cipher)), toHex(Crypto::pad(plain, 16)));
        Crypto padded(Crypto::CBC_AES128, key);
        EXPECT_EQ(toHex(padded.decryptPadded(cipher)), toHex(Crypto::unpad(Crypto::pad(plain, 16), 16)));
    }

    // The padded form strips what encrypt() added to a partial block.
    Crypto enc(Crypto::CBC_AES128, key);
    // Five bytes are padded to one 16-byte block on encryption; decryptPadded strips the added
    // 0x80 and zeros back to the five.
    const Bytes cipher = enc.encrypt(fromHex("0102030405"));
    Crypto dec(Crypto::CBC_AES128, key);
    EXPECT_EQ(toHex(dec.decryptPadded(cipher)), "0102030405");
}

TEST(CryptoAesCbc, RefusesKeyAndCiphertextLengths)
{
    for (size_t length : {0u, 8u, 15u, 17u, 31u, 33u}) {
        SCOPED_TRACE("key length " + std::to_string(length));
        // Every refused key length gives empty output both ways and leaves the IV at 16 zero
        // bytes.
        Crypto c(Crypto::CBC_AES128, Bytes(length, 3));
        EXPECT_TRUE(c.encrypt(Bytes(16, 1)).empty());
        EXPECT_TRUE(c.decrypt(Bytes(16, 1)).empty());
        EXPECT_EQ(c.iv(), Bytes(16, 0));
    }
    Crypto c(Crypto::CBC_AES128, fromHex(Aes128Key));
    // An AES ciphertext that is not a multiple of 16 bytes is refused without moving the chain.
    EXPECT_TRUE(c.decrypt(Bytes(17, 1)).empty());
    EXPECT_EQ(c.iv(), Bytes(16, 0));
}

TEST(CryptoTripleDes, BehavesAsTdesCbcWithTheObjectsIv)
{
    const Bytes key = fromHex("0123456789abcdef fedcba9876543210 89abcdef01234567");
    const Bytes key16 = slice(key, 0, 16);
    for (const Bytes& k : {key16, key}) {
        SCOPED_TRACE("key length " + std::to_string(k.size()));
        const Bytes data = fromHex("00112233445566778899aabbccddeeff0011");
        Crypto c(Crypto::CBC_3DES, k);
        const Bytes first = c.encrypt(data);
        // The object starts with a 16-byte zero IV; after a 3DES call only 8 bytes, the DES block
        // size, remain.
        EXPECT_EQ(c.iv().size(), 8u); // the 16-byte IV is cut to 8 bytes
        Bytes expected;
        Bytes iv;
        // The iv argument carries the chain in and out: after the first call it equals the
        // object's chain, and passing it again makes the second call carry on the same chain as
        // c.encrypt.
        ASSERT_TRUE(TDES::encryptCBC(k, data, expected, &iv));
        EXPECT_EQ(first, expected);
        // 18 bytes are padded up to 24, three DES blocks.
        EXPECT_EQ(first.size(), 24u);
        EXPECT_EQ(c.iv(), iv);
        ASSERT_TRUE(TDES::encryptCBC(k, data, expected, &iv));
        EXPECT_EQ(c.encrypt(data), expected);

        // Decipherment gives as many bytes as it was given.
        Crypto d(Crypto::CBC_3DES, k);
        // Unlike AES, 3DES decryption accepts 18 bytes and returns 18. Only the first two whole
        // blocks are checked against the data; the trailing two bytes must match TDES::decryptCBC.
        const Bytes plain = d.decrypt(slice(first, 0, 18));
        ASSERT_EQ(plain.size(), 18u);
        EXPECT_EQ(slice(plain, 0, 16), slice(data, 0, 16));
        Bytes tdesPlain;
        ASSERT_TRUE(TDES::decryptCBC(k, slice(first, 0, 18), tdesPlain));
        EXPECT_EQ(plain, tdesPlain);
    }
}

TEST(CryptoTripleDes, DecipheringThenEncipheringChainsOnTheReceivedBlock)
{
    // The DESFire legacy authentication: decipher the card's block, then
    // encipher the answer chained on it.
    const Bytes key = fromHex("00112233445566778899aabbccddeeff");
    const Bytes received = fromHex("1122334455667788");
    const Bytes answer = fromHex("0102030405060708 090a0b0c0d0e0f10");
    Crypto c(Crypto::CBC_3DES, key);
    // Deciphering the card's 8-byte block leaves that block as the chain, so the answer is
    // enciphered chained on it.
    c.decrypt(received);
    EXPECT_EQ(c.iv(), received);
    const Bytes out = c.encrypt(answer);

    Bytes expected;
    Bytes iv = received;
    ASSERT_TRUE(TDES::encryptCBC(key, answer, expected, &iv));
    EXPECT_EQ(out, expected);
}

TEST(CryptoTripleDes, RefusesKeyLengths)
{
    // Only 16- and 24-byte keys work for 3DES, as the test above shows; a single 8-byte DES key is
    // refused here as well.
    for (size_t length : {0u, 8u, 15u, 17u, 32u}) {
        SCOPED_TRACE("key length " + std::to_string(length));
        Crypto c(Crypto::CBC_3DES, Bytes(length, 0x42));
        EXPECT_TRUE(c.encrypt(Bytes(8, 1)).empty());
        EXPECT_TRUE(c.decrypt(Bytes(8, 1)).empty());
    }
}

TEST(CryptoModes, MixedCallSequencesFollowTheIv)
{
    // Each step is checked against a one-shot computation from the IV the
    // object reports, whatever ran before it on the object.
    std::mt19937 rng(99);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    for (Crypto::Mode mode : {Crypto::CBC_AES128, Crypto::CBC_3DES}) {
        const Bytes key = randomBytes(mode == Crypto::CBC_AES128 ? 16 : 24);
        const size_t block = mode == Crypto::CBC_AES128 ? 16 : 8;
        Crypto c(mode, key);
        for (int step = 0; step < 60; ++step) {
            // Ops 0 and 1 encrypt 1 to 40 bytes, ops 2 and 3 decrypt one to three whole blocks,
            // and op 4 resets the IV.
            const int op = static_cast<int>(rng() % 5);
            SCOPED_TRACE("mode " + std::to_string(mode) + " step " + std::to_string(step) + " op "
                         + std::to_string(op));
            if (op == 4) {
                c.resetIV();
                continue;
            }
            const bool enc = op < 2;
            const size_t length = enc ? 1 + rng() % 40 : block * (1 + rng() % 3);
            const Bytes data = randomBytes(length);
            Bytes ivBefore = c.iv();
            // Cuts the reported IV to one block; for 3DES it can still be 16 bytes long before the
            // first call.
            ivBefore.resize(block, 0);
            const Bytes out = enc ? c.encrypt(data) : c.decrypt(data);

            Bytes expected;
            if (mode == Crypto::CBC_3DES) {
                Bytes iv = ivBefore;
                ASSERT_TRUE(enc ? TDES::encryptCBC(key, data, expected, &iv)
                                : TDES::decryptCBC(key, data, expected, &iv));
                EXPECT_EQ(c.iv(), iv);
            } else {
                Crypto fresh(mode, key);
                // For AES the reference object takes its chain from a thrown-away decrypt of
                // ivBefore, and both objects must end on the same chain as well as give the same
                // output.
                fresh.decrypt(ivBefore); // sets the chain to ivBefore
                expected = enc ? fresh.encrypt(data) : fresh.decrypt(data);
                EXPECT_EQ(c.iv(), fresh.iv());
            }
            EXPECT_EQ(toHex(out), toHex(expected));
        }
    }
}

TEST(CryptoModes, UnsupportedModeLogsAndGivesNothing)
{
    Log::open("varnel-test", true, false);
    // 3 is not one of the two modes used elsewhere; encrypting and decrypting with it return
    // nothing and log one line each.
    Crypto c(static_cast<Crypto::Mode>(3), Bytes(16, 0));
    // The log is opened before the capture starts and closed after it ends, so both lines are
    // written while stderr is being captured.
    testing::internal::CaptureStderr();
    const Bytes enc = c.encrypt(Bytes(16, 1));
    const Bytes dec = c.decrypt(Bytes(16, 1));
    const std::string logged = testing::internal::GetCapturedStderr();
    Log::close();
    EXPECT_TRUE(enc.empty());
    EXPECT_TRUE(dec.empty());
    EXPECT_NE(logged.find("[Crypto] Encryption not supported in this mode: 3"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[Crypto] Decryption not supported in this mode: 3"), std::string::npos)
        << logged;
}

TEST(CryptoModes, DefaultsAndInit)
{
    Crypto c;
    // The defaults are AES mode, a 16-byte zero key and a 16-byte zero IV.
    EXPECT_EQ(c.mode(), Crypto::CBC_AES128);
    EXPECT_EQ(c.key(), Bytes(16, 0));
    EXPECT_EQ(c.iv(), Bytes(16, 0));

    // Switching modes through init() resets the IV to 16 bytes and re-keys.
    c.init(Crypto::CBC_3DES, Bytes(16, 0x11));
    c.encrypt(Bytes(8, 0));
    EXPECT_EQ(c.iv().size(), 8u);
    // Re-initialising with the current key brings back a 16-byte zero IV, so the object then
    // ciphers the same as a new one.
    c.init(Crypto::CBC_AES128, c.key());
    EXPECT_EQ(c.key(), Bytes(16, 0x11));
    EXPECT_EQ(c.iv(), Bytes(16, 0));
    Crypto fresh(Crypto::CBC_AES128, Bytes(16, 0x11));
    EXPECT_EQ(c.encrypt(Bytes(16, 7)), fresh.encrypt(Bytes(16, 7)));
}

TEST(CryptoPadding, PadAndUnpadCases)
{
    struct Case
    {
        const char* in;
        size_t blockSize;
        const char* padded;
        const char* unpadded;
    };
    // pad appends 0x80 and then zeros only when the length is not a multiple of the block, so
    // "418000" becomes "41800080". unpad works only on whole blocks and strips trailing zeros
    // together with the 0x80 before them, so "41008000" becomes "4100". A 0x80 in the first byte
    // stays, a nonzero byte after the 0x80 stops the strip, and a 3-byte input is left as it is.
    const Case cases[] = {
        {"010203", 8, "0102038000000000", "010203"},
        {"0102030405060708", 8, "0102030405060708", "0102030405060708"},
        {"", 16, "", ""},
        {"41800000", 4, "41800000", "41"},
        {"80000000", 4, "80000000", "80000000"},
        {"41000000", 4, "41000000", "41000000"},
        {"41008000", 4, "41008000", "4100"},
        {"41800100", 4, "41800100", "41800100"},
        {"418000", 4, "41800080", "418000"},
        {"00000080", 4, "00000080", "000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " / " + std::to_string(c.blockSize));
        EXPECT_EQ(toHex(Crypto::pad(fromHex(c.in), c.blockSize)), c.padded);
        EXPECT_EQ(toHex(Crypto::unpad(fromHex(c.in), c.blockSize)), c.unpadded);
    }
}

TEST(CryptoBytes, RotationsConcatXorAndSingleDesKeys)
{
    const Bytes abc = fromHex("010203");
    // rotateLeft by n moves the first n bytes to the end, and n equal to the size gives the input
    // back.
    EXPECT_EQ(toHex(Crypto::rotateLeft(abc, 1)), "020301");
    EXPECT_EQ(toHex(Crypto::rotateLeft(abc, 2)), "030102");
    EXPECT_EQ(toHex(Crypto::rotateLeft(abc, 3)), "010203");
    EXPECT_EQ(toHex(Crypto::rotateRight(abc, 1)), "030102");
    EXPECT_EQ(toHex(Crypto::rotateRight(abc, 4)), "010203");
    EXPECT_TRUE(Crypto::rotateLeft(Bytes(), 1).empty());
    EXPECT_EQ(toHex(Crypto::concat(abc, fromHex("ff"))), "010203ff");

    const Bytes a = fromHex("00ff0f0f55");
    const Bytes b = fromHex("ffff00f0aa");
    // XOR combines n bytes from two iterators: 00^ff=ff, ff^ff=00, 0f^00=0f, 0f^f0=ff, 55^aa=ff.
    EXPECT_EQ(toHex(Crypto::XOR(a.begin(), b.begin(), 5)), "ff000fffff");
    EXPECT_EQ(toHex(Crypto::XOR(a.begin() + 1, b.begin(), 2)), "00f0");

    // A 16-byte key whose two halves are equal counts as single DES; an 8-byte key does not.
    EXPECT_TRUE(Crypto::isSingleDESKey(fromHex("0102030405060708 0102030405060708")));
    EXPECT_FALSE(Crypto::isSingleDESKey(fromHex("0102030405060708 0102030405060709")));
    EXPECT_FALSE(Crypto::isSingleDESKey(fromHex("0102030405060708")));
}

TEST(CryptoChecksums, CatalogueAndIso14443Values)
{
    struct Case
    {
        const char* data;
        uint16_t crcA;
    };
    // Values are 16-bit with the low byte sent first on the wire: 0x1EA0 goes out as A0 1E. The
    // empty case shows that the register starts at 0x6363.
    const Case cases[] = {
        {"313233343536373839", 0xBF05}, // catalogue check over "123456789"
        {"0000", 0x1EA0},               // ISO/IEC 14443-3 Annex B: CRC bytes A0 1E
        {"1234", 0xCF26},               // Annex B: CRC bytes 26 CF
        {"5000", 0xCD57},               // HLTA
        {"3000", 0xA802},               // READ page 0
        {"3004", 0xEE26},               // READ block 4
        {"60", 0x32F8},                 // GET_VERSION
        {"", 0x6363},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(Crypto::crc16(fromHex(c.data)), c.crcA);
    }
    EXPECT_EQ(Crypto::crc32(bytesOf("123456789")), 0x340BC6D9u);
    // An empty input returns the initial all-ones register, since no final complement is applied.
    EXPECT_EQ(Crypto::crc32(Bytes()), 0xFFFFFFFFu);
    // JAMCRC is the complement of the common CRC-32 (zlib's 0x414FA339 here).
    EXPECT_EQ(Crypto::crc32(bytesOf("The quick brown fox jumps over the lazy dog")), ~0x414FA339u);
}

namespace {

struct HkdfVector
{
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    size_t length;
    const char* prk;
    const char* okm;
};

// Bytes from, from+1, ..., to-1; a to of 0x100 ends at 0xFF.
Bytes range(int from, int to)
{
    Bytes out;
    for (int i = from; i < to; ++i)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}

} // namespace

TEST(CryptoHkdf, Rfc5869TestCases)
{
    const HkdfVector vectors[] = {
        {"A.1", Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", Bytes(22, 0x0b), Bytes(), Bytes(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const HkdfVector& v : vectors) {
        SCOPED_TRACE(v.name);
        // hkdfExtract takes the salt first. The one-call hkdf takes the salt and info as strings,
        // which are built here from the same bytes.
        const Bytes prk = Crypto::hkdfExtract(v.salt, v.ikm);
        EXPECT_EQ(toHex(prk), v.prk);
        EXPECT_EQ(toHex(Crypto::hkdfExpand(prk, v.info, v.length)), v.okm);
        const std::string salt(v.salt.begin(), v.salt.end());
        const std::string info(v.info.begin(), v.info.end());
        EXPECT_EQ(toHex(Crypto::hkdf(v.ikm, v.length, salt, info)), v.okm);
    }
}

TEST(CryptoHkdf, ExtractIsHmacSha256AndLengthLimits)
{
    // RFC 4231 test cases 1 and 2 (key = salt, data = input keying material).
    EXPECT_EQ(toHex(Crypto::hkdfExtract(Bytes(20, 0x0b), bytesOf("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(toHex(Crypto::hkdfExtract(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty salt extracts with 32 zero bytes.
    EXPECT_EQ(Crypto::hkdfExtract(Bytes(), bytesOf("ikm")), Crypto::hkdfExtract(Bytes(32, 0), bytesOf("ikm")));

    const Bytes prk(32, 0x77);
    EXPECT_TRUE(Crypto::hkdfExpand(prk, Bytes(), 0).empty());
    // At most 255 SHA-256 blocks, 8160 bytes, can be expanded; one byte more, or a length of zero,
    // gives an empty result.
    EXPECT_EQ(Crypto::hkdfExpand(prk, Bytes(), 255 * 32).size(), 255u * 32u);
    EXPECT_TRUE(Crypto::hkdfExpand(prk, Bytes(), 255 * 32 + 1).empty());
    // A shorter output is a prefix of a longer one.
    EXPECT_EQ(Crypto::hkdfExpand(prk, bytesOf("i"), 10), slice(Crypto::hkdfExpand(prk, bytesOf("i"), 70), 0, 10));
}

TEST(CryptoDigest, Fips1804ExamplesTruncationAndKcv)
{
    struct Case
    {
        std::string text;
        const char* sha256;
        const char* sha224;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toHex(Crypto::sha256(c.text)), c.sha256);
        // A length of 0 gives the whole 28-byte SHA-224 digest; kcv is the first 3 bytes (6 hex
        // digits) of the SHA-256 digest.
        EXPECT_EQ(toHex(Crypto::sha224(c.text, 0)), c.sha224);
        EXPECT_EQ(toHex(Crypto::kcv(bytesOf(c.text))), std::string(c.sha256, 6));
    }
    // A shorter length truncates the digest and a longer one appends zero bytes: 40 gives 32
    // digest bytes and then 8 zeros.
    EXPECT_EQ(toHex(Crypto::sha256("abc", 16)), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(toHex(Crypto::sha256("abc", 40)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad0000000000000000");
    EXPECT_EQ(toHex(Crypto::sha224("abc", 30)), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da70000");
    EXPECT_EQ(Crypto::kcv(Bytes()).size(), 3u);
    // The whole std::string is hashed, embedded NUL included, and the default length is the full
    // 32 bytes.
    EXPECT_EQ(Crypto::sha256(std::string("a\0b", 3)), Crypto::sha256(std::string("a\0b", 3), 32));
    EXPECT_NE(Crypto::sha256(std::string("a\0b", 3)), Crypto::sha256("a"));
}

TEST(CryptoKeys, SplitAndJoin)
{
    const Bytes key = fromHex("00112233445566778899aabbccddeeff");
    EXPECT_TRUE(Crypto::splitKey(key, 0).empty());
    EXPECT_TRUE(Crypto::joinKey({}).empty());
    for (size_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE("components " + std::to_string(n));
        // Each of the n parts is as long as the key, joining them gives the key back, and for n >
        // 1 no single part equals the key.
        const std::vector<Bytes> parts = Crypto::splitKey(key, n);
        ASSERT_EQ(parts.size(), n);
        for (const Bytes& p : parts)
            EXPECT_EQ(p.size(), key.size());
        EXPECT_EQ(Crypto::joinKey(parts), key);
        if (n > 1) {
            for (const Bytes& p : parts)
                EXPECT_NE(p, key);
        }
    }
    // The join is as long as the first component.
    EXPECT_EQ(toHex(Crypto::joinKey({fromHex("0f0f"), fromHex("f0f0ff")})), "ffff");
    // Bytes of the first part beyond the end of a shorter part are kept as they are.
    EXPECT_EQ(toHex(Crypto::joinKey({fromHex("0f0f0f"), fromHex("f0")})), "ff0f0f");
}

TEST(CryptoRandom, LengthsAndFullEightBitBytes)
{
    EXPECT_TRUE(Crypto::random(0).empty());
    for (size_t n : {1u, 7u, 8u, 9u, 33u})
        EXPECT_EQ(Crypto::random(n).size(), n);
    const Bytes a = Crypto::random(256);
    const Bytes b = Crypto::random(256);
    EXPECT_NE(a, b);
    // Every bit carries randomness: bytes of even parity and with the lowest
    // bit clear both turn up (each chance of missing is 2^-256).
    size_t evenParity = 0;
    size_t lowBitClear = 0;
    for (uint8_t byte : a) {
        evenParity += __builtin_parity(byte) == 0;
        lowBitClear += (byte & 1) == 0;
    }
    EXPECT_GT(evenParity, 0u);
    EXPECT_GT(lowBitClear, 0u);
    std::set<uint8_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(Crypto::random());
    EXPECT_GT(seen.size(), 1u);
}

namespace {

// RFC 6979 A.2.4: the P-224 key pair as SubjectPublicKeyInfo, and its
// SHA-224 signatures over "sample" and "test".
const char* const Rfc6979PublicKey =
    "304e301006072a8648ce3d020106052b81040021033a0004"
    "00cf08da5ad719e42707fa431292dea11244d64fc51610d94b130d6c"
    "eeab6f3debe455e3dbf85416f7030cbd94f34f2d6f232c69f3c1385a";

struct EcdsaVector
{
    const char* message;
    const char* r;
    const char* s;
};

const EcdsaVector Rfc6979Vectors[] = {
    {"sample", "1cdfe6662dde1e4a1ec4cdedf6a1f5a2fb7fbd9145c12113e6abfd3e",
     "a6694fd7718a21053f225d3f46197ca699d45006c06f871808f43ebc"},
    {"test", "c441ce8e261ded634e4cf84910e4c5d1d22c5cf3b732bb204dbef019",
     "902f42847a63bdc5f6046ada114953120f99442d76510150f372a3f4"},
};

// Drops redundant leading zeros and adds a zero byte when the high bit is set, so the INTEGER
// stays positive. For example, the 28-byte s of "sample" begins with 0xa6 and is encoded as 02 1d
// 00 a6 .... The value must not be empty, and the one-byte length limits it to 127 bytes.
Bytes derInteger(Bytes value)
{
    while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80))
        value.erase(value.begin());
    if (value[0] & 0x80)
        value.insert(value.begin(), 0);
    Bytes out = {0x02, static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// SEQUENCE of r and s with a one-byte length; two P-224 integers come to at most 62 bytes.
Bytes derSignature(const Bytes& r, const Bytes& s)
{
    const Bytes body = Crypto::concat(derInteger(r), derInteger(s));
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

TEST(CryptoEcdsa, Rfc6979P224SignaturesVerify)
{
    const Bytes key = fromHex(Rfc6979PublicKey);
    for (const EcdsaVector& v : Rfc6979Vectors) {
        SCOPED_TRACE(v.message);
        const Bytes hash = Crypto::sha224(v.message);
        const Bytes r = fromHex(v.r);
        const Bytes s = fromHex(v.s);
        EXPECT_TRUE(Crypto::ecdsaVerify(key, hash, r, s));

        Bytes badR = r;
        badR[5] ^= 0x01;
        EXPECT_FALSE(Crypto::ecdsaVerify(key, hash, badR, s));
        Bytes badS = s;
        badS.back() ^= 0x80;
        EXPECT_FALSE(Crypto::ecdsaVerify(key, hash, r, badS));
        Bytes badHash = hash;
        badHash[0] ^= 0x01;
        EXPECT_FALSE(Crypto::ecdsaVerify(key, badHash, r, s));
        // Swapping r and s must fail as well as flipping single bits.
        EXPECT_FALSE(Crypto::ecdsaVerify(key, hash, s, r));
    }
    // The other message's hash does not verify.
    EXPECT_FALSE(Crypto::ecdsaVerify(key, Crypto::sha224("test"), fromHex(Rfc6979Vectors[0].r),
                                     fromHex(Rfc6979Vectors[0].s)));
}

TEST(CryptoEcdsa, UnreadableKeysAndNumbersGiveFalse)
{
    const Bytes key = fromHex(Rfc6979PublicKey);
    const Bytes hash = Crypto::sha224("sample");
    const Bytes r = fromHex(Rfc6979Vectors[0].r);
    const Bytes s = fromHex(Rfc6979Vectors[0].s);
    EXPECT_FALSE(Crypto::ecdsaVerify(Bytes(), hash, r, s));
    // A key cut to 40 bytes, a key with its last point byte changed, a key of another algorithm,
    // an empty r and an all-zero s each give false.
    EXPECT_FALSE(Crypto::ecdsaVerify(slice(key, 0, 40), hash, r, s));
    Bytes offCurve = key;
    offCurve.back() ^= 0x01;
    EXPECT_FALSE(Crypto::ecdsaVerify(offCurve, hash, r, s));
    // An Ed25519 key (RFC 8410 example) is not an EC key.
    const Bytes ed25519 =
        fromHex("302a300506032b657003210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
    EXPECT_FALSE(Crypto::ecdsaVerify(ed25519, hash, r, s));
    EXPECT_FALSE(Crypto::ecdsaVerify(key, hash, Bytes(), s));
    EXPECT_FALSE(Crypto::ecdsaVerify(key, hash, r, Bytes(28, 0)));

    Bytes outR = {1};
    Bytes outS = {2};
    EXPECT_FALSE(Crypto::ecdsaSign(Bytes(), hash, outR, outS));
    // Signing with a public key fails just as signing with no key does, and neither failure
    // changes outR or outS.
    EXPECT_FALSE(Crypto::ecdsaSign(key, hash, outR, outS));
    EXPECT_EQ(outR, Bytes{1});
    EXPECT_EQ(outS, Bytes{2});
}

class CryptoEcdsaCli : public testing::Test
{
protected:
    // Each test gets a fresh secp224r1 key from openssl, kept in DER as a public
    // SubjectPublicKeyInfo and as a private key. A skip here also skips the test body.
    void SetUp() override
    {
        if (!CryptoCli::available())
            GTEST_SKIP() << "no openssl program on PATH";
        std::string errors;
        ASSERT_TRUE(CryptoCli::openssl({"ecparam", "-name", "secp224r1", "-genkey", "-noout", "-out",
                                        file("key.pem")},
                                       &errors))
            << errors;
        ASSERT_TRUE(CryptoCli::openssl(
            {"pkey", "-in", file("key.pem"), "-pubout", "-outform", "DER", "-out", file("pub.der")}, &errors))
            << errors;
        ASSERT_TRUE(
            CryptoCli::openssl({"pkey", "-in", file("key.pem"), "-outform", "DER", "-out", file("priv.der")},
                               &errors))
            << errors;
        publicKey = CryptoCli::readFile(dir.file("pub.der"));
        privateKey = CryptoCli::readFile(dir.file("priv.der"));
    }

    std::string file(const std::string& name) const { return dir.file(name).string(); }

    CryptoCli::TempDir dir;
    Bytes publicKey;
    Bytes privateKey;
};

TEST_F(CryptoEcdsaCli, VerifiesASignatureOfTheCommandLine)
{
    const std::string message = "seal of a ticket: 0123456789";
    CryptoCli::writeFile(dir.file("msg"), bytesOf(message));
    std::string errors;
    // dgst -sha224 -sign hashes the message itself, so verification is fed the SHA-224 of the same
    // text.
    ASSERT_TRUE(CryptoCli::openssl(
        {"dgst", "-sha224", "-sign", file("key.pem"), "-out", file("sig.der"), file("msg")}, &errors))
        << errors;
    Bytes r, s;
    ASSERT_TRUE(CryptoCli::parseDerSignature(CryptoCli::readFile(dir.file("sig.der")), r, s));
    const Bytes hash = Crypto::sha224(message);
    EXPECT_TRUE(Crypto::ecdsaVerify(publicKey, hash, r, s));

    // One altered byte anywhere fails.
    for (size_t i = 0; i < r.size(); i += 9) {
        SCOPED_TRACE("r byte " + std::to_string(i));
        Bytes bad = r;
        bad[i] ^= 0x04;
        EXPECT_FALSE(Crypto::ecdsaVerify(publicKey, hash, bad, s));
    }
    Bytes badS = s;
    badS[s.size() / 2] ^= 0x10;
    EXPECT_FALSE(Crypto::ecdsaVerify(publicKey, hash, r, badS));
    EXPECT_FALSE(Crypto::ecdsaVerify(publicKey, Crypto::sha224(message + "."), r, s));
}

TEST_F(CryptoEcdsaCli, SignaturesVerifyOnTheCommandLine)
{
    const Bytes hash = Crypto::sha224("ticket 42");
    Bytes r, s;
    ASSERT_TRUE(Crypto::ecdsaSign(privateKey, hash, r, s));
    // r and s always come out 28 bytes long, even when a value has leading zero bytes.
    EXPECT_EQ(r.size(), 28u); // the byte length of the P-224 order
    EXPECT_EQ(s.size(), 28u);
    EXPECT_TRUE(Crypto::ecdsaVerify(publicKey, hash, r, s));

    CryptoCli::writeFile(dir.file("hash"), hash);
    CryptoCli::writeFile(dir.file("sig"), derSignature(r, s));
    std::string errors;
    // pkeyutl -verify checks the given bytes as the digest without hashing them again, and the raw
    // r and s are first converted to DER for it.
    EXPECT_TRUE(CryptoCli::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                    file("pub.der"), "-in", file("hash"), "-sigfile", file("sig")},
                                   &errors))
        << errors;

    Bytes badS = s;
    badS[0] ^= 0x01;
    CryptoCli::writeFile(dir.file("sig"), derSignature(r, badS));
    EXPECT_FALSE(CryptoCli::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                     file("pub.der"), "-in", file("hash"), "-sigfile", file("sig")}));
}

TEST(CryptoThreads, StaticFunctionsAndObjectsServeSeveralThreads)
{
    // The fetched ciphers and per-thread MAC contexts are made on first use,
    // possibly by several threads at once.
    const Bytes message = fromHex(Message64);
    std::vector<std::thread> threads;
    // Each thread counts only in its own slot, so the threads never write to a shared counter.
    std::vector<int> failures(6, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // (t + round) % 12 spreads the threads over all twelve CMAC vectors at once.
                const CmacVector& v = CmacVectors[(t + static_cast<size_t>(round)) % 12];
                if (toHex(Crypto::CMAC(slice(message, 0, v.length), fromHex(v.key))) != v.mac)
                    ++failures[t];
                Crypto c(Crypto::CBC_AES128, fromHex(CbcVectors[t % 3].key));
                c.decrypt(fromHex(CbcIv));
                if (toHex(c.encrypt(message)) != CbcVectors[t % 3].cipher)
                    ++failures[t];
                Bytes out;
                if (!TDES::encryptECB(fromHex("0101010101010101"), fromHex("8000000000000000"), out)
                    || toHex(out) != "95f8a5e5dd31d900")
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}
