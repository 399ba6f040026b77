/*
 * Gathers the card-side cryptography on top of OpenSSL. A Crypto object holds a mode, a key and an
 * IV, and ciphers with CBC Triple DES or AES through two lazily keyed CipherContexts, one per
 * direction; static helpers give CMAC, HMAC-SHA-256 HKDF, SHA digests, CRCs, padding, key
 * splitting, ECDSA and random bytes. encrypt() and decrypt() pick their handler by mode from two
 * fixed maps. Each handler keys its context on first use through prepare() and records in
 * m_chained which direction last ran, so consecutive calls in one direction continue the CBC
 * chain, while a change of direction restarts it from m_iv. init(), wipe() and both assignments
 * free the contexts, so a new key takes effect on the next call. Many temporaries that hold keys
 * or plaintext are wiped with OPENSSL_cleanse before they are released.
 */
#include "nfc/Crypto.h"

#include "nfc/TDES.h"

#include "Vastrel/Log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace NFC {

namespace {

using Bytes = Crypto::Bytes;

constexpr size_t AesBlock = 16;
constexpr size_t DesBlock = 8;
constexpr size_t Sha256Length = 32;

// A fixed 24-byte key buffer that wipes itself when it leaves scope. Copying is deleted, so the
// bytes exist in one place only.
struct KeyBuffer
{
    uint8_t bytes[24] = {};
    KeyBuffer() = default;
    KeyBuffer(const KeyBuffer&) = delete;
    KeyBuffer& operator=(const KeyBuffer&) = delete;
    ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Skips empty vectors, whose data() may be null.
void cleanse(Bytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Adapts an OpenSSL free function to unique_ptr, so each handle below is released on every early
// return.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

// The CMAC algorithm, fetched once per process.
class CmacAlgorithm
{
public:
    // Null when the library offers no CMAC; CmacContexts then returns null, and CMAC() returns an
    // empty result.
    CmacAlgorithm() : m_mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr)) {}
    ~CmacAlgorithm() { EVP_MAC_free(m_mac); }
    CmacAlgorithm(const CmacAlgorithm&) = delete;
    CmacAlgorithm& operator=(const CmacAlgorithm&) = delete;
    EVP_MAC* get() const { return m_mac; }

private:
    EVP_MAC* m_mac;
};

EVP_MAC* cmacAlgorithm()
{
    static const CmacAlgorithm algorithm;
    return algorithm.get();
}

// One CMAC context per AES key size and thread, with its cipher chosen once:
// setting the cipher by name is a provider look-up that costs more than the
// MAC of a card frame. Each call re-keys the context; the last key schedule
// stays until the next call on the thread and is wiped when the thread ends
// (EVP_MAC_CTX_free clears it).
class CmacContexts
{
public:
    // Maps the key length to a slot and a cipher: 16 gives slot 0 with AES-128-CBC, 24 gives slot
    // 1 and 32 gives slot 2; any other length gives null. A slot is stored only after setting the
    // cipher succeeds, so a failure is tried again on the next call.
    EVP_MAC_CTX* get(size_t keyLength)
    {
        size_t index;
        const char* cipher;
        switch (keyLength) {
        case 16:
            index = 0;
            cipher = "AES-128-CBC";
            break;
        case 24:
            index = 1;
            cipher = "AES-192-CBC";
            break;
        case 32:
            index = 2;
            cipher = "AES-256-CBC";
            break;
        default:
            return nullptr;
        }
        if (!m_ctx[index]) {
            EVP_MAC* mac = cmacAlgorithm();
            if (mac == nullptr)
                return nullptr;
            MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
            if (!ctx)
                return nullptr;
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                OSSL_PARAM_construct_end(),
            };
            if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1)
                return nullptr;
            m_ctx[index] = std::move(ctx);
        }
        return m_ctx[index].get();
    }

private:
    // Lives in a thread_local object inside CMAC(), so no context is shared between threads.
    MacCtxPtr m_ctx[3];
};

// Returns 32 bytes, or an empty vector when the library fails; the partial output is wiped first.
Bytes hmacSha256(const Bytes& key, const Bytes& data)
{
    Bytes out(Sha256Length);
    size_t length = 0;
    // HMAC keyed with no bytes is the same as with zero bytes; some library
    // versions refuse a zero-length key.
    static const uint8_t zeroKey[Sha256Length] = {};
    const uint8_t* k = key.empty() ? zeroKey : key.data();
    const size_t kLength = key.empty() ? sizeof zeroKey : key.size();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, kLength, data.data(), data.size(),
                  out.data(), out.size(), &length)
            == nullptr
        || length != Sha256Length) {
        cleanse(out);
        return {};
    }
    return out;
}

// Returns an empty vector on failure. A non-zero n cuts the digest or pads it with zeros to n
// bytes, so sha256(text, 3) gives 3 bytes and sha256(text, 40) gives the 32 digest bytes and 8
// zeros.
Bytes digest(const char* name, size_t digestLength, const std::string& text, size_t n)
{
    uint8_t md[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_digest(nullptr, name, nullptr, text.data(), text.size(), md, &length) != 1
        || length != digestLength)
        return {};
    Bytes out(md, md + length);
    if (n != 0)
        out.resize(n, 0);
    return out;
}

// Builds the reflected CRC-32 table for polynomial 0xEDB88320: each entry is its index pushed
// through eight shift-and-xor steps.
constexpr std::array<uint32_t, 256> makeCrc32Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

// Built at compile time, so callers on any thread share it without a guard.
constexpr std::array<uint32_t, 256> Crc32Table = makeCrc32Table();

// Reads the bytes as an unsigned big-endian number. BN_bin2bn takes an int length, so longer input
// gives null.
BnPtr toBignum(const Bytes& bytes)
{
    if (bytes.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Lets the ECDSA functions refuse a decoded key of any type other than EC.
bool isEcKey(const EVP_PKEY* key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

} // namespace

// Only the two CBC modes have handlers; encrypt() logs any other mode value and returns an empty
// result, and decrypt() does the same with its own map.
const std::map<Crypto::Mode, Crypto::Handler> Crypto::m_encryptors = {
    {Crypto::CBC_3DES, &Crypto::encrypt_CBC_3DES},
    {Crypto::CBC_AES128, &Crypto::encrypt_CBC_AES128},
};

const std::map<Crypto::Mode, Crypto::Handler> Crypto::m_decryptors = {
    {Crypto::CBC_3DES, &Crypto::decrypt_CBC_3DES},
    {Crypto::CBC_AES128, &Crypto::decrypt_CBC_AES128},
};

// The CMAC subkey constant R_b for 128-bit blocks.
const Crypto::Bytes Crypto::const_Rb = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

// Default state: AES mode with a 16-byte zero key and a zero IV.
Crypto::Crypto() : m_mode(CBC_AES128), m_key(16, 0), m_iv(16, 0) {}

Crypto::Crypto(Mode mode, const Bytes& key) : m_mode(mode), m_key(key), m_iv(16, 0) {}

// Copies mode, key and IV only. The copy's contexts stay unkeyed until prepare() keys them on
// first use.
Crypto::Crypto(const Crypto& other) : m_mode(other.m_mode), m_key(other.m_key), m_iv(other.m_iv) {}

// Moves the keyed contexts and the chain state; the source is left with no chain, so its next call
// would set the IV again.
Crypto::Crypto(Crypto&& other) noexcept
    : m_mode(other.m_mode),
      m_key(std::move(other.m_key)),
      m_iv(std::move(other.m_iv)),
      m_encryptor(std::move(other.m_encryptor)),
      m_decryptor(std::move(other.m_decryptor)),
      m_chained(std::exchange(other.m_chained, Chained::None))
{
}

// wipe() clears the old key, IV and contexts before the new ones are copied in.
Crypto& Crypto::operator=(const Crypto& other)
{
    if (this != &other) {
        wipe();
        m_mode = other.m_mode;
        m_key = other.m_key;
        m_iv = other.m_iv;
    }
    return *this;
}

Crypto& Crypto::operator=(Crypto&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_mode = other.m_mode;
        m_key = std::move(other.m_key);
        m_iv = std::move(other.m_iv);
        m_encryptor = std::move(other.m_encryptor);
        m_decryptor = std::move(other.m_decryptor);
        m_chained = std::exchange(other.m_chained, Chained::None);
    }
    return *this;
}

Crypto::~Crypto()
{
    wipe();
}

// Cleanses key and IV, frees both contexts and forgets the chain, so the next cipher call keys
// afresh from m_key and restarts from m_iv.
void Crypto::wipe()
{
    cleanse(m_key);
    cleanse(m_iv);
    m_encryptor.clear();
    m_decryptor.clear();
    m_chained = Chained::None;
}

void Crypto::init(Mode mode, const Bytes& key)
{
    Bytes newKey(key); // `key` may be m_key itself
    wipe();
    m_mode = mode;
    m_key = std::move(newKey);
    // A new key always starts from a 16-byte zero IV and unkeyed contexts.
    m_iv.assign(16, 0);
}

// The next call in either direction sets the IV again instead of continuing the last chain.
void Crypto::resetIV()
{
    m_iv.assign(16, 0);
    m_chained = Chained::None;
}

// Keys a context on its first use only; after that its schedule is kept until wipe() frees it.
bool Crypto::prepare(CipherContext& ctx, bool encrypt)
{
    if (ctx.isKeyed())
        return true;
    switch (m_mode) {
    case CBC_3DES: {
        // Triple DES keys go through TDES::expandKey into a 24-byte buffer, which is wiped when
        // the case ends, whether or not keying succeeded.
        KeyBuffer k;
        return TDES::expandKey(m_key, false, k.bytes)
               && ctx.init(CipherContext::Algorithm::DES_EDE3_CBC, k.bytes, sizeof k.bytes, encrypt);
    }
    case CBC_AES128: {
        // The key length, not the mode name, picks the AES variant: a 24-byte key in CBC_AES128
        // mode gives AES-192, and lengths other than 16, 24 or 32 fail.
        CipherContext::Algorithm algorithm;
        return CipherContext::aesForKeyLength(m_key.size(), algorithm)
               && ctx.init(algorithm, m_key.data(), m_key.size(), encrypt);
    }
    }
    return false;
}

Bytes Crypto::encrypt(const Bytes& data)
{
    const auto it = m_encryptors.find(m_mode);
    if (it == m_encryptors.end()) {
        Log::error("[Crypto] Encryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    // Calls the member handler through its pointer on this object.
    return (this->*(it->second))(data);
}

Bytes Crypto::decrypt(const Bytes& data)
{
    const auto it = m_decryptors.find(m_mode);
    if (it == m_decryptors.end()) {
        Log::error("[Crypto] Decryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

Bytes Crypto::decryptPadded(const Bytes& data)
{
    Bytes plain = decrypt(data);
    // Unpads by 8-byte blocks for Triple DES and 16 for AES. The deciphered copy is wiped, since
    // unpad returns a new vector.
    Bytes out = unpad(plain, m_mode == CBC_3DES ? DesBlock : AesBlock);
    cleanse(plain);
    return out;
}

// Triple-DES CBC behaves as TDES::encryptCBC/decryptCBC with the object's IV
// (cut to 8 bytes first, even when the key is refused), on a context keyed
// once per object.
Bytes Crypto::encrypt_CBC_3DES(const Bytes& data)
{
    m_iv.resize(DesBlock, 0);
    Bytes out;
    // Restarts from m_iv unless the previous call also enciphered, in which case the context
    // already stands at m_iv. A partial last block is zero-filled, so 5 bytes give 8.
    if (!prepare(m_encryptor, true)
        || !m_encryptor.chainZeroFilled(data.data(), data.size(), m_iv.data(), out,
                                        m_chained != Chained::Encryptor)) {
        // Any failure forgets the chain, so the next call sets the IV from m_iv again.
        m_chained = Chained::None;
        return {};
    }
    m_chained = Chained::Encryptor;
    return out;
}

Bytes Crypto::decrypt_CBC_3DES(const Bytes& data)
{
    m_iv.resize(DesBlock, 0);
    Bytes out;
    // Deciphering gives back as many bytes as data has; the last cipher block is left in m_iv for
    // the next chained call.
    if (!prepare(m_decryptor, false)
        || !m_decryptor.chainZeroFilled(data.data(), data.size(), m_iv.data(), out,
                                        m_chained != Chained::Decryptor)) {
        m_chained = Chained::None;
        return {};
    }
    m_chained = Chained::Decryptor;
    return out;
}

Bytes Crypto::encrypt_CBC_AES128(const Bytes& data)
{
    // Empty data gives an empty result and leaves the chain state as it was.
    if (data.empty() || !prepare(m_encryptor, true))
        return {};
    // With 20 bytes, whole is 16 and rest is 4, so out has 32 bytes. A 32-byte input gets no extra
    // block, since padding is applied only to a partial block.
    const size_t whole = data.size() / AesBlock * AesBlock;
    const size_t rest = data.size() - whole;
    Bytes out(whole + (rest != 0 ? AesBlock : 0));
    // The local copy is zero-filled to 16 bytes, so an m_iv shorter than a block still gives a
    // full IV.
    uint8_t iv[AesBlock] = {};
    std::memcpy(iv, m_iv.data(), std::min(m_iv.size(), AesBlock));
    // When whole is 0, this call only sets the IV, and the padded block below carries the chain on
    // from it.
    bool ok = m_encryptor.process(m_chained == Chained::Encryptor ? nullptr : iv, data.data(), out.data(),
                                  whole);
    if (ok && rest != 0) {
        // ISO/IEC 9797-1 method 2 on the last partial block, which goes on
        // with the chain of the whole blocks.
        uint8_t last[AesBlock] = {};
        std::memcpy(last, data.data() + whole, rest);
        last[rest] = 0x80;
        ok = m_encryptor.process(nullptr, last, out.data() + whole, AesBlock);
        OPENSSL_cleanse(last, sizeof last);
    }
    if (!ok) {
        m_chained = Chained::None;
        cleanse(out);
        return {};
    }
    m_chained = Chained::Encryptor;
    // The last cipher block becomes the IV for the next chained call.
    m_iv.assign(out.end() - AesBlock, out.end());
    return out;
}

Bytes Crypto::decrypt_CBC_AES128(const Bytes& data)
{
    // Accepts only whole 16-byte blocks. The output keeps any 0x80 padding, which decryptPadded()
    // removes.
    if (data.empty() || data.size() % AesBlock != 0 || !prepare(m_decryptor, false))
        return {};
    Bytes out(data.size());
    uint8_t iv[AesBlock] = {};
    std::memcpy(iv, m_iv.data(), std::min(m_iv.size(), AesBlock));
    if (!m_decryptor.process(m_chained == Chained::Decryptor ? nullptr : iv, data.data(), out.data(),
                             out.size())) {
        m_chained = Chained::None;
        cleanse(out);
        return {};
    }
    m_chained = Chained::Decryptor;
    // The last cipher block received is taken from the input, since out now holds plaintext.
    m_iv.assign(data.end() - AesBlock, data.end());
    return out;
}

Bytes Crypto::CMAC(const Bytes& data, const Bytes& key)
{
    // thread_local: each thread keys its own contexts, so calls from several threads never share a
    // schedule.
    static thread_local CmacContexts contexts;
    EVP_MAC_CTX* ctx = contexts.get(key.size());
    if (ctx == nullptr)
        return {};
    Bytes out(AesBlock);
    size_t length = 0;
    // EVP_MAC_init re-keys the context on every call, so no earlier key carries over; any failure
    // returns an empty vector.
    if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1
        || EVP_MAC_update(ctx, data.data(), data.size()) != 1
        || EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != AesBlock)
        return {};
    return out;
}

Bytes Crypto::MACt(const Bytes& data, const Bytes& key)
{
    // The short MAC is the 8 odd-indexed bytes of the 16-byte CMAC (1, 3, …, 15). mac.at throws
    // std::out_of_range when CMAC returned empty.
    const Bytes mac = CMAC(data, key);
    Bytes out(8);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = mac.at(2 * i + 1);
    return out;
}

Bytes Crypto::pad(const Bytes& data, size_t blockSize)
{
    // Data that is already a whole number of blocks, empty data included, comes back unchanged.
    // Otherwise 0x80 and zeros fill the last block: 5 bytes with blockSize 8 become the 5 bytes,
    // 80 and two zeros.
    if (blockSize == 0 || data.size() % blockSize == 0)
        return data;
    Bytes out(data);
    out.push_back(0x80);
    out.resize((data.size() / blockSize + 1) * blockSize, 0);
    return out;
}

Bytes Crypto::unpad(const Bytes& data, size_t blockSize)
{
    if (blockSize == 0 || data.empty() || data.size() % blockSize != 0)
        return data;
    // Walks back over trailing zeros. With the 16 bytes AA BB 80 followed by 13 zeros, i stops at
    // 3, data[2] is 0x80, and the result is AA BB; data without the marker comes back unchanged.
    size_t i = data.size();
    while (i > 0 && data[i - 1] == 0x00)
        --i;
    // i is now one past the last non-zero byte: it must be the 0x80, with a
    // byte of data before it.
    if (i < 2 || data[i - 1] != 0x80)
        return data;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i - 1));
}

Bytes Crypto::rotateLeft(const Bytes& data, size_t n)
{
    // A shift of the whole length or more returns the data unchanged: {1,2,3} with n 1 gives
    // {2,3,1}, and with n 3 it gives {1,2,3}.
    if (n >= data.size())
        return data;
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

Bytes Crypto::rotateRight(const Bytes& data, size_t n)
{
    if (n >= data.size())
        return data;
    // A right rotation by n is a left rotation by size minus n: {1,2,3} with n 1 becomes
    // rotateLeft by 2, which gives {3,1,2}.
    return rotateLeft(data, data.size() - n);
}

Bytes Crypto::concat(const Bytes& a, const Bytes& b)
{
    Bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Both iterators must have n readable bytes; the lengths are not checked here.
Bytes Crypto::XOR(Bytes::const_iterator first, Bytes::const_iterator second, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first[static_cast<std::ptrdiff_t>(i)]
                                      ^ second[static_cast<std::ptrdiff_t>(i)]);
    return out;
}

bool Crypto::isSingleDESKey(const Bytes& key)
{
    // True when bytes 8 to 15 repeat bytes 0 to 7; keys shorter than 16 bytes always give false.
    return key.size() >= 16 && std::memcmp(key.data(), key.data() + 8, 8) == 0;
}

uint16_t Crypto::crc16(const Bytes& data)
{
    // ISO/IEC 14443-3 Annex B, byte-wise form of the reflected x^16 + x^12 + x^5 + 1.
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        uint8_t b = static_cast<uint8_t>(byte ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

uint32_t Crypto::crc32(const Bytes& data)
{
    // Starts with all ones and returns the register after the last byte as it stands.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data)
        crc = (crc >> 8) ^ Crc32Table[(crc ^ byte) & 0xFF];
    return crc;
}

Bytes Crypto::hkdfExtract(const Bytes& salt, const Bytes& ikm)
{
    // The salt is the HMAC key, so an empty salt becomes 32 zero bytes in hmacSha256().
    return hmacSha256(salt, ikm);
}

Bytes Crypto::hkdfExpand(const Bytes& prk, const Bytes& info, size_t length)
{
    // RFC 5869 2.3: the counter is one byte, so at most 255 blocks.
    const size_t blocks = (length + Sha256Length - 1) / Sha256Length;
    // A length of 0 is refused as well. Length 40 needs 2 blocks, so 64 bytes are made and cut to
    // 40; more than 8160 bytes (255 × 32) gives an empty result.
    if (length == 0 || blocks > 255)
        return {};
    Bytes out;
    out.reserve(blocks * Sha256Length);
    Bytes t;
    Bytes input;
    for (size_t i = 1; i <= blocks; ++i) {
        input.clear();
        // Each block is the HMAC over the previous block, info and the counter; the previous block
        // is empty for the first one.
        input.insert(input.end(), t.begin(), t.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(static_cast<uint8_t>(i));
        cleanse(t);
        t = hmacSha256(prk, input);
        if (t.empty()) {
            cleanse(input);
            cleanse(out);
            return {};
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    cleanse(input);
    cleanse(t);
    // Shrink in place: the dropped tail is wiped first.
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

Bytes Crypto::hkdf(const Bytes& ikm, size_t length, const std::string& salt, const std::string& info)
{
    // The salt and info strings are used as raw bytes, and the intermediate key prk is wiped once
    // it has been expanded.
    Bytes prk = hkdfExtract(Bytes(salt.begin(), salt.end()), ikm);
    if (prk.empty())
        return {};
    Bytes out = hkdfExpand(prk, Bytes(info.begin(), info.end()), length);
    cleanse(prk);
    return out;
}

Bytes Crypto::sha256(const std::string& text, size_t n)
{
    return digest("SHA256", 32, text, n);
}

Bytes Crypto::sha224(const std::string& text, size_t n)
{
    return digest("SHA224", 28, text, n);
}

// The check value is the first 3 bytes of the SHA-256 of the raw key; the string copy of the key
// is wiped afterwards.
Bytes Crypto::kcv(const Bytes& key)
{
    std::string bytes(key.begin(), key.end());
    Bytes out = sha256(bytes, 3);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

// Makes n - 1 random components and a last one equal to the key xor all of them, so joinKey()
// gives the key back. With n 3, c1 and c2 are random and c3 = key ^ c1 ^ c2. n 1 gives the key
// itself, n 0 an empty list, and a random failure wipes the parts made so far and returns empty.
std::vector<Bytes> Crypto::splitKey(const Bytes& key, size_t n)
{
    std::vector<Bytes> components;
    if (n == 0)
        return components;
    Bytes last(key);
    for (size_t i = 1; i < n; ++i) {
        Bytes component = random(key.size());
        if (component.size() != key.size()) {
            for (Bytes& c : components)
                cleanse(c);
            cleanse(last);
            return {};
        }
        for (size_t j = 0; j < key.size(); ++j)
            last[j] ^= component[j];
        components.push_back(std::move(component));
    }
    components.push_back(std::move(last));
    return components;
}

// The result has the first component's length: a shorter later component xors only into its
// prefix, and a longer one is cut.
Bytes Crypto::joinKey(const std::vector<Bytes>& components)
{
    if (components.empty())
        return {};
    Bytes out(components.front());
    for (size_t i = 1; i < components.size(); ++i) {
        const Bytes& c = components[i];
        for (size_t j = 0; j < out.size() && j < c.size(); ++j)
            out[j] ^= c[j];
    }
    return out;
}

// The public key is a DER SubjectPublicKeyInfo, and r and s are unsigned big-endian numbers. hash
// goes to the verifier as it is, not hashed again. Any error counts as a failed check.
bool Crypto::ecdsaVerify(const Bytes& publicKey, const Bytes& hash, const Bytes& r, const Bytes& s)
{
    if (publicKey.empty() || publicKey.size() > static_cast<size_t>(LONG_MAX))
        return false;
    const uint8_t* p = publicKey.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
    if (!key || !isEcKey(key.get()))
        return false;

    BnPtr rn = toBignum(r);
    BnPtr sn = toBignum(s);
    SigPtr sig(ECDSA_SIG_new());
    if (!rn || !sn || !sig || ECDSA_SIG_set0(sig.get(), rn.get(), sn.get()) != 1)
        return false;
    // ECDSA_SIG_set0 took ownership on success, so the unique_ptrs let go of r and s to avoid
    // freeing them twice.
    rn.release(); // owned by sig now
    sn.release();

    // r and s are re-encoded as a DER signature, the form EVP_PKEY_verify takes.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* b) { OPENSSL_free(b); });

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), hash.data(), hash.size()) == 1;
}

bool Crypto::ecdsaSign(const Bytes& privateKey, const Bytes& hash, Bytes& r, Bytes& s)
{
    if (privateKey.empty() || privateKey.size() > static_cast<size_t>(LONG_MAX))
        return false;
    const uint8_t* p = privateKey.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateKey.size())));
    if (!key || !isEcKey(key.get()))
        return false;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t derLength = 0;
    // The first sign call, with a null buffer, only reports the largest DER length; the second
    // writes the signature and sets its actual length.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_sign(ctx.get(), nullptr, &derLength, hash.data(), hash.size()) != 1)
        return false;
    Bytes der(derLength);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, hash.data(), hash.size()) != 1)
        return false;

    const uint8_t* q = der.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(derLength)));
    if (!sig)
        return false;
    // The key's bit size sets the fixed width of r and s: 256 bits gives 32 bytes each,
    // left-padded with zeros so a short r keeps that length.
    const int orderBits = EVP_PKEY_get_bits(key.get());
    if (orderBits <= 0)
        return false;
    const int width = (orderBits + 7) / 8;
    Bytes rOut(static_cast<size_t>(width));
    Bytes sOut(static_cast<size_t>(width));
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rOut.data(), width) != width
        || BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), sOut.data(), width) != width)
        return false;
    // r and s are set only after both are converted, so any failure leaves them as they were.
    r = std::move(rOut);
    s = std::move(sOut);
    return true;
}

Bytes Crypto::random(size_t n)
{
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        // RAND_bytes takes an int count, so requests above INT_MAX are filled in chunks; n 0 gives
        // an empty vector without calling it.
        const size_t chunk = std::min(n - done, static_cast<size_t>(INT_MAX));
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            cleanse(out);
            return {};
        }
        done += chunk;
    }
    return out;
}

uint8_t Crypto::random()
{
    const Bytes byte = random(1);
    // Unlike random(n), a failure here throws std::runtime_error, since no byte value could signal
    // it.
    if (byte.size() != 1)
        throw std::runtime_error("random generator failed");
    return byte[0];
}

} // namespace NFC
