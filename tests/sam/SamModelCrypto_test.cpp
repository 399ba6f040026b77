// Known answers for the SAM model's own cryptography, so that a fault in it
// cannot hide behind the service making the same mistake.
// Sources: RFC 4493 section 4 (AES-CMAC examples 1 to 4), NIST SP 800-38B
// appendix D.4 (three-key TDEA CMAC, examples 1 and 2), and the openssl
// command line for CBC without padding.

#include "sim/SamModelCrypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

namespace SC = Sim::SamCrypto;
using Bytes = SC::Bytes;

namespace {

// Keeps only hex digits, so spaces can group bytes. An odd trailing digit is dropped, because a
// pair needs i + 1 < size.
Bytes hex(const std::string& text)
{
    Bytes b;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// Writes two lower-case digits per byte, which is the form the openssl command line takes for -K.
std::string toHex(const Bytes& b)
{
    std::string s;
    char buf[3];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Runs the openssl command line over data; empty when it is not there.
Bytes opensslEnc(const std::string& cipher, const Bytes& key, const Bytes& data, bool decrypt)
{
    // mkstemp replaces the XXXXXX with a unique name and opens the file. The data is written there
    // because openssl reads it with -in.
    char tmpl[] = "/tmp/samcrypto-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return {};
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // -nopad keeps the output the same length as the input. The all-zero IV is 32 hex digits for
    // aes (16 bytes) and 16 for des (8 bytes). Hiding stderr makes a missing tool give empty
    // output.
    const std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : "") + " -nopad -K " + toHex(key) +
                            " -iv " + std::string(cipher.find("aes") == 0 ? 32 : 16, '0') + " -in " + tmpl +
                            " 2>/dev/null";
    Bytes out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        uint8_t buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.insert(out.end(), buf, buf + n);
        pclose(p);
    }
    // The temporary file is removed whether or not the command ran.
    std::remove(tmpl);
    return out;
}

} // namespace

TEST(SamModelCrypto, AesCmacRfc4493)
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Row {
        size_t len;
        const char* mac;
    };
    // The lengths 0, 16, 40 and 64 cover an empty message, one whole block, a partial last block
    // and whole blocks only.
    for (const Row& r : {Row{0, "bb1d6929e95937287fa37d129b756746"}, Row{16, "070a16b46b4d4144f79bdd9dd04a287c"},
                         Row{40, "dfa66747de9ae63030ca32611497c827"}, Row{64, "51f0bebf7e3b9d92fc49741779363cfe"}}) {
        SCOPED_TRACE(r.len);
        EXPECT_EQ(SC::cmac(SC::Cipher::AES, key, SC::slice(msg, 0, r.len)), hex(r.mac));
    }
}

TEST(SamModelCrypto, TdesCmacSp800_38B)
{
    // Three-key TDEA, examples 1 (empty) and 2 (8 bytes) of SP 800-38B D.4.
    const Bytes key = hex("8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5");
    EXPECT_EQ(SC::cmac(SC::Cipher::TDES, key, {}), hex("b7a688e122ffaf95"));
    EXPECT_EQ(SC::cmac(SC::Cipher::TDES, key, hex("6bc1bee22e409f96")), hex("8e8f293136283797"));
}

TEST(SamModelCrypto, CbcAgreesWithTheOpensslCommandLine)
{
    const Bytes data = hex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f");
    struct Row {
        const char* cli;
        SC::Cipher cipher;
        Bytes key;
    };
    const Row rows[] = {
        {"aes-128-cbc", SC::Cipher::AES, hex("00112233445566778899aabbccddeeff")},
        {"aes-192-cbc", SC::Cipher::AES, hex("000102030405060708090a0b0c0d0e0f1011121314151617")},
        {"des-ede-cbc", SC::Cipher::TDES, hex("0123456789abcdeffedcba9876543210")},
        {"des-ede3-cbc", SC::Cipher::TDES, hex("0123456789abcdeffedcba987654321000112233445566ff")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cli);
        const Bytes expected = opensslEnc(r.cli, r.key, data, false);
        // Empty output from openssl is a failure and not a skip, so the comparison can never pass
        // with nothing checked.
        if (expected.empty()) {
            ADD_FAILURE() << "openssl enc gave nothing";
            continue;
        }
        EXPECT_EQ(SC::cbcEncrypt0(r.cipher, r.key, data), expected);
        EXPECT_EQ(SC::cbcDecrypt0(r.cipher, r.key, expected), data);
        // Decrypting the plaintext as if it were ciphertext, both ways, checks decryption on input
        // that no encryption produced.
        EXPECT_EQ(opensslEnc(r.cli, r.key, data, true), SC::cbcDecrypt0(r.cipher, r.key, data));
    }
}

TEST(SamModelCrypto, ChainedIvContinuesOneCbcRun)
{
    const Bytes key = hex("00112233445566778899aabbccddeeff");
    const Bytes data = hex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f");
    Bytes iv;
    // The iv starts empty and the two calls together must equal one cbcEncrypt0 run. So an empty
    // iv behaves as zeros, and each call leaves its last ciphertext block in iv.
    Bytes first = SC::cbcEncrypt(SC::Cipher::AES, key, iv, SC::slice(data, 0, 16));
    Bytes second = SC::cbcEncrypt(SC::Cipher::AES, key, iv, SC::slice(data, 16, 16));
    EXPECT_EQ(SC::cat(first, second), SC::cbcEncrypt0(SC::Cipher::AES, key, data));
    EXPECT_EQ(iv, second);
}

TEST(SamModelCrypto, CrcsAndRotations)
{
    EXPECT_EQ(SC::crc16({0x00, 0x00}), 0x1EA0);
    // CRC-32/JAMCRC check value of "123456789".
    const std::string check = "123456789";
    EXPECT_EQ(SC::crc32(Bytes(check.begin(), check.end())), 0x340BC6D9u);
    // Rotating left by 1 moves the first byte to the end, and rotating right by 2 moves the last
    // two bytes to the front.
    EXPECT_EQ(SC::rotl(hex("0102030405"), 1), hex("0203040501"));
    EXPECT_EQ(SC::rotr(hex("0102030405"), 2), hex("0405010203"));
}
