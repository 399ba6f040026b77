#include "nfc/CipherContext.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

namespace NFC {

namespace {

constexpr size_t AlgorithmCount = 5;

// Explicit fetches: a cipher from EVP_des_ede3_cbc() and friends is looked
// up again in the provider store on every init, which costs more than
// ciphering a short card frame.
class CipherTable
{
public:
    CipherTable()
    {
        static const char* const names[AlgorithmCount] = {
            "DES-EDE3-ECB", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
        };
        for (size_t i = 0; i < AlgorithmCount; ++i)
            m_ciphers[i] = EVP_CIPHER_fetch(nullptr, names[i], nullptr);
    }
    ~CipherTable()
    {
        for (EVP_CIPHER* cipher : m_ciphers)
            EVP_CIPHER_free(cipher);
    }
    CipherTable(const CipherTable&) = delete;
    CipherTable& operator=(const CipherTable&) = delete;

    const EVP_CIPHER* get(CipherContext::Algorithm algorithm) const
    {
        return m_ciphers[static_cast<size_t>(algorithm)];
    }

private:
    EVP_CIPHER* m_ciphers[AlgorithmCount] = {};
};

} // namespace

CipherContext::~CipherContext()
{
    clear();
}

CipherContext::CipherContext(CipherContext&& other) noexcept
    : m_ctx(std::exchange(other.m_ctx, nullptr)),
      m_encrypt(other.m_encrypt),
      m_blockSize(std::exchange(other.m_blockSize, 0))
{
}

CipherContext& CipherContext::operator=(CipherContext&& other) noexcept
{
    if (this != &other) {
        clear();
        m_ctx = std::exchange(other.m_ctx, nullptr);
        m_encrypt = other.m_encrypt;
        m_blockSize = std::exchange(other.m_blockSize, 0);
    }
    return *this;
}

const EVP_CIPHER* CipherContext::cipher(Algorithm algorithm)
{
    static const CipherTable table;
    return table.get(algorithm);
}

bool CipherContext::aesForKeyLength(size_t keyLength, Algorithm& algorithm)
{
    switch (keyLength) {
    case 16:
        algorithm = Algorithm::AES_128_CBC;
        return true;
    case 24:
        algorithm = Algorithm::AES_192_CBC;
        return true;
    case 32:
        algorithm = Algorithm::AES_256_CBC;
        return true;
    default:
        return false;
    }
}

bool CipherContext::init(Algorithm algorithm, const uint8_t* key, size_t keyLength, bool encrypt)
{
    clear();
    const EVP_CIPHER* evp = cipher(algorithm);
    if (evp == nullptr || key == nullptr
        || static_cast<size_t>(EVP_CIPHER_get_key_length(evp)) != keyLength)
        return false;
    m_ctx = EVP_CIPHER_CTX_new();
    if (m_ctx == nullptr)
        return false;
    if (EVP_CipherInit_ex2(m_ctx, evp, key, nullptr, encrypt ? 1 : 0, nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1) {
        clear();
        return false;
    }
    m_encrypt = encrypt;
    m_blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(evp));
    return true;
}

bool CipherContext::process(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length)
{
    // Block sizes are 8 or 16: a mask in place of a division on this path.
    if (m_ctx == nullptr || (length & (m_blockSize - 1)) != 0)
        return false;
    // A null key keeps the schedule made by init(); only the chain restarts.
    if (iv != nullptr && EVP_CipherInit_ex2(m_ctx, nullptr, nullptr, iv, -1, nullptr) != 1)
        return false;
    // EVP counts in int: feed very long inputs in slices of whole blocks.
    constexpr size_t slice = size_t(1) << 30;
    while (length > 0) {
        const size_t n = length < slice ? length : slice;
        int outLength = 0;
        if (EVP_CipherUpdate(m_ctx, out, &outLength, in, static_cast<int>(n)) != 1
            || static_cast<size_t>(outLength) != n)
            return false;
        in += n;
        out += n;
        length -= n;
    }
    return true;
}

bool CipherContext::chainZeroFilled(const uint8_t* data, size_t length, uint8_t* iv,
                                    std::vector<uint8_t>& out, bool restart)
{
    out.clear();
    if (m_ctx == nullptr)
        return false;
    const size_t bs = m_blockSize;
    const size_t padded = (length + bs - 1) / bs * bs;
    if (padded == 0)
        return true;
    out.assign(padded, 0);
    std::memcpy(out.data(), data, length);
    // Deciphering chains on the cipher block received, which the in-place
    // run overwrites: keep it first.
    uint8_t next[EVP_MAX_BLOCK_LENGTH];
    if (!m_encrypt)
        std::memcpy(next, out.data() + padded - bs, bs);
    if (!process(restart ? iv : nullptr, out.data(), padded)) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    if (m_encrypt) {
        std::memcpy(iv, out.data() + padded - bs, bs);
    } else {
        std::memcpy(iv, next, bs);
        out.resize(length);
    }
    return true;
}

void CipherContext::clear()
{
    // EVP_CIPHER_CTX_free wipes the provider's key schedule.
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_blockSize = 0;
}

} // namespace NFC
