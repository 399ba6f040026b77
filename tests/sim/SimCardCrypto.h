#pragma once
// Crypto for the card models, on OpenSSL directly so that the models never
// share code with the protocol classes they test.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SimCardCrypto {

// ISO/IEC 14443-3 CRC_A (reflected 0x8408, preset 0x6363, no final XOR).
uint16_t crcA(const uint8_t* data, size_t size);
uint16_t crcA(const std::vector<uint8_t>& data);
// The bytes followed by their CRC_A, least significant byte first.
std::vector<uint8_t> withCrcA(std::vector<uint8_t> data);
// True when the frame ends in the CRC_A of the bytes before it.
bool crcAOk(const std::vector<uint8_t>& frame);

// Two-key triple DES in CBC mode without padding (16-byte key; the data a
// multiple of 8 bytes). Throws std::runtime_error when OpenSSL fails.
std::vector<uint8_t> tdesCbc(bool encrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                             const std::vector<uint8_t>& data);

// Bytes from the OpenSSL generator.
std::vector<uint8_t> randomBytes(size_t count);

// The bytes rotated left by one byte.
std::vector<uint8_t> rotateLeft(const std::vector<uint8_t>& data);

} // namespace SimCardCrypto
