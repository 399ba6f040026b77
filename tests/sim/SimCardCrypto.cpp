/*
 * Provides the card models' CRC_A framing, two-key triple DES in CBC mode, random bytes and a
 * one-byte rotation, on OpenSSL or plain loops. crcA underlies withCrcA, which appends the
 * checksum to a frame, and crcAOk, which checks it on a received frame. tdesCbc, randomBytes and
 * rotateLeft stand alone.
 */
#include "sim/SimCardCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace SimCardCrypto {

uint16_t crcA(const uint8_t* data, size_t size)
{
    // Bit by bit, so that it shares nothing with the byte-wise code under test.
    uint16_t crc = 0x6363;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Each of the 8 steps shifts right and XORs 0x8408 when the bit shifted out was set.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint16_t crcA(const std::vector<uint8_t>& data)
{
    return crcA(data.data(), data.size());
}

std::vector<uint8_t> withCrcA(std::vector<uint8_t> data)
{
    uint16_t crc = crcA(data);
    // Low byte first, the order crcAOk compares.
    data.push_back(static_cast<uint8_t>(crc & 0xFF));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    return data;
}

bool crcAOk(const std::vector<uint8_t>& frame)
{
    // A frame shorter than two bytes cannot hold a CRC.
    if (frame.size() < 2)
        return false;
    uint16_t crc = crcA(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::vector<uint8_t> tdesCbc(bool encrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                             const std::vector<uint8_t>& data)
{
    if (key.size() != 16 || iv.size() != 8 || data.size() % 8 != 0)
        throw std::invalid_argument("tdesCbc: bad key, IV or data size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Fetched by name from the default library context; two-key DES-EDE takes the 16-byte key as
    // it is. The IV is not handed back, so calls do not chain.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr),
                                                                   EVP_CIPHER_free);
    if (!ctx || !cipher)
        throw std::runtime_error("tdesCbc: no DES-EDE-CBC");
    // One spare block covers EVP's output bound; the vector is resized to the real total at the
    // end.
    std::vector<uint8_t> out(data.size() + 8);
    int len = 0;
    int total = 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
        throw std::runtime_error("tdesCbc: cipher failed");
    total = len;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1)
        throw std::runtime_error("tdesCbc: cipher failed");
    total += len;
    out.resize(static_cast<size_t>(total));
    return out;
}

std::vector<uint8_t> randomBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    if (count && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("randomBytes: generator failed");
    return bytes;
}

std::vector<uint8_t> rotateLeft(const std::vector<uint8_t>& data)
{
    if (data.empty())
        return data;
    // {1,2,3} becomes {2,3,1}; empty input is returned unchanged.
    std::vector<uint8_t> out(data.begin() + 1, data.end());
    out.push_back(data.front());
    return out;
}

} // namespace SimCardCrypto
