/*
 * Implements the SAM model's ciphers, CMAC, random bytes, byte helpers and two CRCs on OpenSSL
 * EVP. Every CBC and ECB entry point goes through run(). run() widens DES keys with tdesKey, picks
 * the EVP cipher from the key length, ciphers without padding and writes the last ciphertext block
 * back into the caller's IV. cmac derives its two subkeys by passing a zero block through
 * ecbEncrypt and doubling it with subkey, then runs CBC from the given IV and keeps the last
 * block. The cipher code uses cat and slice itself, while the CRCs use none of it.
 */
#include "sim/SamModelCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Sim::SamCrypto {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// DES keys of 8 or 16 bytes are widened to three-key form (K1 K1 K1, K1 K2 K1):
// single DES lives in OpenSSL's legacy provider, which we do not load.
Bytes tdesKey(const Bytes& key)
{
    switch (key.size()) {
    case 8:
        return cat(cat(key, key), key);
    case 16:
        // Sixteen bytes K1 K2 become K1 K2 K1, the key followed by its own first 8 bytes.
        return cat(key, slice(key, 0, 8));
    case 24:
        return key;
    default:
        throw std::runtime_error("SAM model: bad DES key length");
    }
}

const EVP_CIPHER* cbcCipher(Cipher c, size_t keyLen)
{
    // DES keys arrive here already widened to 24 bytes, so the three-key cipher serves every DES
    // length.
    if (c == Cipher::TDES)
        return EVP_des_ede3_cbc();
    switch (keyLen) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        throw std::runtime_error("SAM model: bad AES key length");
    }
}

Bytes run(Cipher c, const Bytes& rawKey, Bytes& iv, const Bytes& data, bool enc)
{
    const size_t bs = blockSize(c);
    if (data.size() % bs)
        throw std::runtime_error("SAM model: data not block aligned");
    // An IV of the wrong size, including the empty one the zero-IV wrappers pass, starts from all
    // zeros.
    if (iv.size() != bs)
        iv.assign(bs, 0);
    Bytes key = c == Cipher::TDES ? tdesKey(rawKey) : rawKey;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cbcCipher(c, key.size()), nullptr, key.data(),
                                  iv.data(), enc ? 1 : 0) != 1)
        throw std::runtime_error("SAM model: cipher init failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block covers EVP_CipherUpdate's output bound; with padding off the final call adds
    // nothing, and the resize trims the spare block away.
    Bytes out(data.size() + bs);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw std::runtime_error("SAM model: cipher failed");
    out.resize(static_cast<size_t>(n1 + n2));
    // The chaining value is the last ciphertext block: the output when encrypting, the input when
    // decrypting. For example, 32 AES bytes leave bytes 16 to 31 of the ciphertext in iv.
    if (!data.empty())
        iv = enc ? slice(out, out.size() - bs, bs) : slice(data, data.size() - bs, bs);
    return out;
}

// Shifts the whole string left by one bit, each byte taking the top bit of the next: {0x01, 0x80}
// gives {0x03, 0x00}.
Bytes shiftLeft1(const Bytes& b)
{
    Bytes r(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        r[i] = static_cast<uint8_t>((b[i] << 1) | (i + 1 < b.size() ? b[i + 1] >> 7 : 0));
    return r;
}

// Doubles l: shift left one bit and, when the bit shifted out was set, XOR rb into the last byte.
Bytes subkey(const Bytes& l, uint8_t rb)
{
    Bytes k = shiftLeft1(l);
    if (l[0] & 0x80)
        k.back() ^= rb;
    return k;
}

} // namespace

size_t blockSize(Cipher c)
{
    return c == Cipher::AES ? 16 : 8;
}

Bytes cbcEncrypt(Cipher c, const Bytes& key, Bytes& iv, const Bytes& data)
{
    return run(c, key, iv, data, true);
}

Bytes cbcDecrypt(Cipher c, const Bytes& key, Bytes& iv, const Bytes& data)
{
    return run(c, key, iv, data, false);
}

Bytes cbcEncrypt0(Cipher c, const Bytes& key, const Bytes& data)
{
    Bytes iv;
    return run(c, key, iv, data, true);
}

Bytes cbcDecrypt0(Cipher c, const Bytes& key, const Bytes& data)
{
    Bytes iv;
    return run(c, key, iv, data, false);
}

Bytes ecbEncrypt(Cipher c, const Bytes& key, const Bytes& block)
{
    // CBC from a zero IV over a single block is the plain block cipher.
    return cbcEncrypt0(c, key, block);
}

Bytes ecbDecrypt(Cipher c, const Bytes& key, const Bytes& block)
{
    return cbcDecrypt0(c, key, block);
}

Bytes cmac(Cipher c, const Bytes& key, const Bytes& data, const Bytes& iv)
{
    const size_t bs = blockSize(c);
    const uint8_t rb = c == Cipher::AES ? 0x87 : 0x1B;
    Bytes l = ecbEncrypt(c, key, Bytes(bs, 0));
    Bytes k1 = subkey(l, rb);
    Bytes k2 = subkey(k1, rb);

    Bytes m = data;
    // Empty data counts as incomplete, so it becomes one block of 0x80 followed by zeros and takes
    // K2.
    const bool complete = !m.empty() && m.size() % bs == 0;
    if (!complete) {
        m.push_back(0x80);
        while (m.size() % bs)
            m.push_back(0);
    }
    const Bytes& k = complete ? k1 : k2;
    for (size_t i = 0; i < bs; ++i)
        m[m.size() - bs + i] ^= k[i];
    Bytes v = iv.size() == bs ? iv : Bytes(bs, 0);
    Bytes out = cbcEncrypt(c, key, v, m);
    return slice(out, out.size() - bs, bs);
}

Bytes random(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("SAM model: no random bytes");
    return b;
}

Bytes rotl(const Bytes& b, size_t n)
{
    if (b.empty())
        return b;
    n %= b.size();
    Bytes r(b.begin() + static_cast<long>(n), b.end());
    r.insert(r.end(), b.begin(), b.begin() + static_cast<long>(n));
    return r;
}

Bytes rotr(const Bytes& b, size_t n)
{
    if (b.empty())
        return b;
    // A right rotation is done as the matching left one: rotr({1,2,3}, 1) is rotl by 2, giving
    // {3,1,2}.
    return rotl(b, b.size() - n % b.size());
}

Bytes cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes slice(const Bytes& b, size_t from, size_t len)
{
    // A start past the end gives empty bytes, and a length that runs past the end is cut: 4 bytes
    // sliced from 2 for 10 yield 2.
    if (from > b.size())
        return {};
    len = std::min(len, b.size() - from);
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

uint16_t crc16(const Bytes& data)
{
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        uint8_t b = byte ^ static_cast<uint8_t>(crc & 0xFF);
        b ^= static_cast<uint8_t>(b << 4);
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

uint32_t crc32(const Bytes& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

} // namespace Sim::SamCrypto
