/*
 * Implements the TDES statics over CipherContext. expandKey builds the 24-byte EDE3 key in a
 * KeyBuffer, which wipes it when the function is left. ecb zero-fills the input up to whole 8-byte
 * blocks in the output vector, and cbc keeps an 8-byte chain that starts from and is written back
 * to the caller's IV. The text overloads read the string's bytes in place. Deciphered text passes
 * through a temporary vector that is wiped afterwards.
 */
#include "nfc/TDES.h"

#include "nfc/CipherContext.h"

#include <openssl/crypto.h>

#include <cstring>

using NFC::CipherContext;

namespace {

using Bytes = TDES::Bytes;

// Key bytes on the stack, wiped however the function is left.
struct KeyBuffer
{
    // 24 bytes is the size of the largest expanded key.
    uint8_t bytes[24] = {};
    KeyBuffer() = default;
    // Copying is deleted so the key never has a second copy that would not be wiped.
    KeyBuffer(const KeyBuffer&) = delete;
    KeyBuffer& operator=(const KeyBuffer&) = delete;
    ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void wipe(Bytes& bytes)
{
    // The bytes are wiped before clear, because clear leaves them in the buffer's memory.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// ECB over `data`, appended to `out`: whole blocks, or when `keepLength`
// only as many bytes as the input had.
bool ecb(const uint8_t key24[24], const uint8_t* data, size_t length, bool encrypt, bool keepLength,
         Bytes& out)
{
    // Empty input appends nothing and succeeds without building a cipher context.
    if (length == 0)
        return true;
    CipherContext ctx;
    if (!ctx.init(CipherContext::Algorithm::DES_EDE3_ECB, key24, 24, encrypt))
        return false;
    // Example: 13 input bytes round up to 16, so 3 zero bytes follow the data.
    const size_t padded = (length + 7) / 8 * 8;
    const size_t start = out.size();
    // The input is copied into a zero-filled tail of out, and process then works on that tail.
    // Earlier content of out is kept.
    out.resize(start + padded, 0);
    std::memcpy(out.data() + start, data, length);
    // On failure the partial result is wiped and cut away, leaving out as it was before the call.
    if (!ctx.process(nullptr, out.data() + start, padded)) {
        OPENSSL_cleanse(out.data() + start, padded);
        out.resize(start);
        return false;
    }
    // Example: 13 bytes give a 16-byte block run, which is cut back to 13.
    if (keepLength)
        out.resize(start + length);
    return true;
}

bool cbc(const Bytes& key, const uint8_t* data, size_t length, bool encrypt, Bytes& out, Bytes* iv)
{
    // Without an IV the chain starts from zeros.
    uint8_t chain[8] = {};
    if (iv != nullptr) {
        iv->resize(8, 0);
        std::memcpy(chain, iv->data(), 8);
    }
    out.clear();
    KeyBuffer k;
    // allowSingle is false here, so CBC refuses 8-byte keys.
    if (!TDES::expandKey(key, false, k.bytes))
        return false;
    // Empty input leaves out empty and the IV unchanged, and succeeds.
    if (length == 0)
        return true;
    CipherContext ctx;
    if (!ctx.init(CipherContext::Algorithm::DES_EDE3_CBC, k.bytes, 24, encrypt)
        || !ctx.chainZeroFilled(data, length, chain, out))
        return false;
    // The chain is written back only on success. After a failure the IV keeps its resized old
    // value.
    if (iv != nullptr)
        std::memcpy(iv->data(), chain, 8);
    return true;
}

const uint8_t* bytesOf(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

} // namespace

bool TDES::expandKey(const Bytes& key, bool allowSingle, uint8_t out[24])
{
    // Example: a 16-byte key K1 K2 becomes K1 K2 K1.
    switch (key.size()) {
    case 8:
        if (!allowSingle)
            return false;
        // Single DES is EDE with three equal keys.
        for (size_t i = 0; i < 3; ++i)
            std::memcpy(out + 8 * i, key.data(), 8);
        return true;
    case 16:
        std::memcpy(out, key.data(), 16);
        std::memcpy(out + 16, key.data(), 8);
        return true;
    case 24:
        std::memcpy(out, key.data(), 24);
        return true;
    default:
        return false;
    }
}

bool TDES::encryptECB(const Bytes& key, const Bytes& data, Bytes& out)
{
    out.clear();
    KeyBuffer k;
    if (!expandKey(key, true, k.bytes))
        return false;
    // Enciphering keeps whole blocks.
    return ecb(k.bytes, data.data(), data.size(), true, false, out);
}

bool TDES::encryptECB(const Bytes& key, const std::string& text, Bytes& out)
{
    out.clear();
    KeyBuffer k;
    if (!expandKey(key, true, k.bytes))
        return false;
    return ecb(k.bytes, bytesOf(text), text.size(), true, false, out);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, Bytes& out)
{
    out.clear();
    KeyBuffer k;
    if (!expandKey(key, true, k.bytes))
        return false;
    // Deciphering is cut back to the input length.
    return ecb(k.bytes, data.data(), data.size(), false, true, out);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, std::string& text)
{
    Bytes plain;
    if (!decryptECB(key, data, plain))
        return false;
    text.assign(plain.begin(), plain.end());
    wipe(plain);
    return true;
}

void TDES::encryptECB(const uint8_t* keyBytes, const std::string& text, Bytes& out)
{
    // The raw-key overloads append to the output instead of clearing it, and ignore the success of
    // ecb.
    ecb(keyBytes, bytesOf(text), text.size(), true, false, out);
}

void TDES::decryptECB(const uint8_t* keyBytes, const Bytes& data, std::string& text)
{
    Bytes plain;
    // Unlike the key-vector overload, this one keeps whole blocks, and text is appended only on
    // success.
    if (ecb(keyBytes, data.data(), data.size(), false, false, plain))
        text.append(plain.begin(), plain.end());
    wipe(plain);
}

bool TDES::encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv)
{
    return cbc(key, data.data(), data.size(), true, out, iv);
}

bool TDES::encryptCBC(const Bytes& key, const std::string& text, Bytes& out, Bytes* iv)
{
    return cbc(key, bytesOf(text), text.size(), true, out, iv);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv)
{
    return cbc(key, data.data(), data.size(), false, out, iv);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, std::string& text, Bytes* iv)
{
    Bytes plain;
    if (!cbc(key, data.data(), data.size(), false, plain, iv))
        return false;
    text.assign(plain.begin(), plain.end());
    wipe(plain);
    return true;
}
