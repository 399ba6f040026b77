#pragma once

// Block-cipher primitives of the SAM model, written directly on OpenSSL EVP so
// that the model never shares a line of cryptography with the service it tests.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sim::SamCrypto {

using Bytes = std::vector<uint8_t>;

enum class Cipher {
    TDES, // DES (8-byte key), two-key or three-key triple DES; 8-byte blocks
    AES,  // AES-128/192/256 by key length; 16-byte blocks
};

size_t blockSize(Cipher c);

// CBC without padding; data must be a whole number of blocks. The IV is
// updated to the last ciphertext block, so calls can be chained.
// Throws std::runtime_error on a bad key length or unaligned data.
Bytes cbcEncrypt(Cipher c, const Bytes& key, Bytes& iv, const Bytes& data);
Bytes cbcDecrypt(Cipher c, const Bytes& key, Bytes& iv, const Bytes& data);

// Same with an all-zero IV.
Bytes cbcEncrypt0(Cipher c, const Bytes& key, const Bytes& data);
Bytes cbcDecrypt0(Cipher c, const Bytes& key, const Bytes& data);

// One raw block through the cipher (ECB).
Bytes ecbEncrypt(Cipher c, const Bytes& key, const Bytes& block);
Bytes ecbDecrypt(Cipher c, const Bytes& key, const Bytes& block);

// CMAC (NIST SP 800-38B) with a chaining IV: the CBC runs from iv instead of
// zero. With a zero IV this is the standard CMAC (RFC 4493 for AES).
Bytes cmac(Cipher c, const Bytes& key, const Bytes& data, const Bytes& iv = {});

Bytes random(size_t n);

Bytes rotl(const Bytes& b, size_t n);
Bytes rotr(const Bytes& b, size_t n);
Bytes cat(const Bytes& a, const Bytes& b);
Bytes slice(const Bytes& b, size_t from, size_t len);

// CRC_A of ISO/IEC 14443-3 (start 0x6363), also the DESFire native CRC16.
uint16_t crc16(const Bytes& data);
// DESFire EV1 CRC32: IEEE 802.3 polynomial, start 0xFFFFFFFF, no final XOR.
uint32_t crc32(const Bytes& data);

} // namespace Sim::SamCrypto
