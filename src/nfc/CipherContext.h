#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NFC {

// One keyed direction of a block cipher over an OpenSSL EVP context. The key
// schedule is made once by init() and reused by every later call, which is
// what keeps short card messages cheap. Move-only; freeing the context wipes
// its key schedule. Not thread-safe: one owner at a time.
class CipherContext
{
public:
    enum class Algorithm
    {
        DES_EDE3_ECB,
        DES_EDE3_CBC,
        AES_128_CBC,
        AES_192_CBC,
        AES_256_CBC,
    };

    CipherContext() = default;
    ~CipherContext();
    CipherContext(CipherContext&& other) noexcept;
    CipherContext& operator=(CipherContext&& other) noexcept;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // The cipher of the default provider, fetched once per process; null when
    // the library does not offer it.
    static const EVP_CIPHER* cipher(Algorithm algorithm);

    // The AES-CBC variant for a 16, 24 or 32-byte key; false for other lengths.
    static bool aesForKeyLength(size_t keyLength, Algorithm& algorithm);

    // Keys the context for one direction, without padding. False (and an
    // unkeyed context) when the library refuses the key length.
    bool init(Algorithm algorithm, const uint8_t* key, size_t keyLength, bool encrypt);

    bool isKeyed() const { return m_ctx != nullptr; }
    bool encrypting() const { return m_encrypt; }
    size_t blockSize() const { return m_blockSize; }

    // Ciphers `length` bytes in place (a whole number of blocks); a CBC chain
    // starts from `iv` (blockSize() bytes), or with a null `iv` goes on from
    // where the last call ended (ECB takes null). False when unkeyed or when
    // the library fails.
    bool process(const uint8_t* iv, uint8_t* data, size_t length) { return process(iv, data, data, length); }
    // The same from `in` to `out`, which are the same buffer or do not overlap.
    bool process(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length);

    // CBC with a final partial block filled with zero bytes. Continues the
    // chain from `iv` (blockSize() bytes) and leaves in it the last cipher
    // block. Enciphering gives whole blocks; deciphering gives as many bytes
    // as `data` has. `out` is replaced; false leaves `out` empty and `iv` as
    // it was. With `restart` false the context is known to stand at `iv`
    // already (where its last call ended) and the IV is not set again.
    bool chainZeroFilled(const uint8_t* data, size_t length, uint8_t* iv, std::vector<uint8_t>& out,
                         bool restart = true);

    // Frees the context (wiping the key schedule); isKeyed() is false after.
    void clear();

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
    bool m_encrypt = true;
    size_t m_blockSize = 0;
};

} // namespace NFC
