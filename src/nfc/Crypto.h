#pragma once

#include "nfc/CipherContext.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NFC {

// The cipher toolbox of the card and SAM protocols.
//
// As an object: a cipher mode, a key and an IV; encrypt() and decrypt() run
// CBC and carry the IV from one call to the next, in both directions, so
// consecutive calls continue one chain. The keyed OpenSSL contexts are kept
// for the life of the object (not copied with it) and wiped with it; the key
// and IV are wiped too. An object is a local value of one thread.
//
// As static functions: AES-CMAC, padding, byte helpers, CRCs, HKDF, SHA-2,
// key check values, key splitting, ECDSA and random bytes. They are
// thread-safe, never block and never throw unless stated.
class Crypto
{
public:
    using Bytes = std::vector<uint8_t>;

    enum Mode
    {
        CBC_3DES = 7,    // two-key or three-key triple DES (16 or 24-byte key), 8-byte blocks
        CBC_AES128 = 10, // AES in CBC; the key length (16, 24, 32) picks AES-128, -192, -256
    };

    // Mode CBC_AES128, a 16-byte zero key and a 16-byte zero IV.
    Crypto();
    // The given mode and key, a 16-byte zero IV.
    Crypto(Mode mode, const Bytes& key);
    Crypto(const Crypto& other);
    Crypto(Crypto&& other) noexcept;
    Crypto& operator=(const Crypto& other);
    Crypto& operator=(Crypto&& other) noexcept;
    ~Crypto();

    // Sets mode and key and resets the IV to 16 zero bytes.
    void init(Mode mode, const Bytes& key);
    // IV back to 16 zero bytes.
    void resetIV();

    Mode mode() const { return m_mode; }
    const Bytes& key() const { return m_key; }
    const Bytes& iv() const { return m_iv; }

    // Enciphers in the object's mode. CBC_3DES fills a final partial block
    // with zero bytes; CBC_AES128 pads a partial block by ISO/IEC 9797-1
    // method 2 (aligned data gets no extra block). Empty on failure (a key
    // length the mode refuses, or an unsupported mode, which is logged).
    Bytes encrypt(const Bytes& data);
    // Deciphers in the object's mode and gives the whole plaintext, nothing
    // removed. CBC_3DES gives as many bytes as it was given; CBC_AES128 wants
    // whole 16-byte blocks. Empty on failure, as encrypt().
    Bytes decrypt(const Bytes& data);
    // decrypt() and then unpad() with the mode's block size (8 or 16): for
    // data that the sender padded by ISO/IEC 9797-1 method 2.
    Bytes decryptPadded(const Bytes& data);

    // The mode implementations behind encrypt() and decrypt().
    Bytes encrypt_CBC_3DES(const Bytes& data);
    Bytes decrypt_CBC_3DES(const Bytes& data);
    Bytes encrypt_CBC_AES128(const Bytes& data);
    Bytes decrypt_CBC_AES128(const Bytes& data);

    // AES-CMAC (NIST SP 800-38B, RFC 4493): AES-256 for a 32-byte key,
    // AES-192 for 24 bytes, AES-128 for 16. 16 bytes; empty for any other key
    // length or when the library fails.
    static Bytes CMAC(const Bytes& data, const Bytes& key);
    // The CMAC's bytes 1, 3, 5, ..., 15 (the DESFire EV2 truncated MAC).
    // Throws std::out_of_range when the CMAC failed.
    static Bytes MACt(const Bytes& data, const Bytes& key);

    // ISO/IEC 9797-1 method 2: appends 0x80 and zero bytes up to the next
    // multiple of blockSize when the length is not one; otherwise a copy.
    static Bytes pad(const Bytes& data, size_t blockSize);
    // Removes that padding when the length is a multiple of blockSize, the
    // data ends in 0x80 and zero bytes, and a byte stands before the 0x80;
    // otherwise a copy.
    static Bytes unpad(const Bytes& data, size_t blockSize);

    // The bytes from position n on, then the first n; a copy when n >= size.
    static Bytes rotateLeft(const Bytes& data, size_t n);
    // The last n bytes, then the others; a copy when n >= size.
    static Bytes rotateRight(const Bytes& data, size_t n);
    static Bytes concat(const Bytes& a, const Bytes& b);
    // n bytes, each the XOR of the bytes at the same position of both
    // ranges; both must hold n bytes.
    static Bytes XOR(Bytes::const_iterator first, Bytes::const_iterator second, size_t n);
    // True when the first 8 bytes equal the next 8 (a single-DES key written
    // as a two-key triple-DES key); false for keys shorter than 16 bytes.
    static bool isSingleDESKey(const Bytes& key);

    // CRC_A of ISO/IEC 14443-3 (preset 0x6363, reflected, no final XOR).
    static uint16_t crc16(const Bytes& data);
    // The DESFire CRC32: reflected 0xEDB88320, preset 0xFFFFFFFF, no final
    // XOR (CRC-32/JAMCRC).
    static uint32_t crc32(const Bytes& data);

    // HMAC-SHA-256 keyed with the salt (32 zero bytes when empty) over ikm:
    // 32 bytes; empty when the library fails.
    static Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm);
    // RFC 5869 expand with HMAC-SHA-256: `length` bytes; empty for length 0,
    // above 255 * 32 or when the library fails.
    static Bytes hkdfExpand(const Bytes& prk, const Bytes& info, size_t length);
    // RFC 5869 HKDF with SHA-256 over the bytes of the salt and info texts.
    static Bytes hkdf(const Bytes& ikm, size_t length, const std::string& salt, const std::string& info);

    // SHA-256 of the text's bytes: n = 0 the 32-byte digest, a smaller n its
    // first n bytes, a larger n the digest and zero bytes up to n.
    static Bytes sha256(const std::string& text, size_t n = 0);
    // The same with SHA-224 (28-byte digest).
    static Bytes sha224(const std::string& text, size_t n = 0);
    // Key check value: the first 3 bytes of SHA-256 over the key.
    static Bytes kcv(const Bytes& key);

    // n components whose XOR is the key (n = 0: none); the first n - 1 are
    // random. Empty when the random generator fails.
    static std::vector<Bytes> splitKey(const Bytes& key, size_t n);
    // The XOR of all components over the first one's length (missing bytes
    // of a shorter component count as zero); empty for an empty list.
    static Bytes joinKey(const std::vector<Bytes>& components);

    // ECDSA verification of (r, s), big-endian unsigned integers, over the
    // hash as given, with a DER SubjectPublicKeyInfo EC key. False for an
    // invalid signature and for a key or numbers that cannot be read.
    static bool ecdsaVerify(const Bytes& publicKey, const Bytes& hash, const Bytes& r, const Bytes& s);
    // Signs the hash with a DER EC private key (any form the library detects)
    // and gives r and s left-filled with zero bytes to the byte length of the
    // curve order. False when the key cannot be read or is not EC, or when
    // signing fails; r and s are then unchanged.
    static bool ecdsaSign(const Bytes& privateKey, const Bytes& hash, Bytes& r, Bytes& s);

    // n bytes from the library's cryptographic generator, all 8 bits random.
    // Empty when the generator fails.
    static Bytes random(size_t n);
    // One random byte. Throws std::runtime_error when the generator fails.
    static uint8_t random();

private:
    using Handler = Bytes (Crypto::*)(const Bytes&);

    static const std::map<Mode, Handler> m_encryptors;
    static const std::map<Mode, Handler> m_decryptors;
    // NIST SP 800-38B Rb for 128-bit blocks; the library derives the CMAC
    // subkeys itself.
    static const Bytes const_Rb;

    // Keys the context of one direction for the current mode and key.
    bool prepare(CipherContext& ctx, bool encrypt);
    void wipe();

    // Which context's own chain stands at m_iv (the one that ran last and
    // succeeded): it goes on without setting the IV again.
    enum class Chained
    {
        None,
        Encryptor,
        Decryptor,
    };

    Mode m_mode;
    Bytes m_key;
    Bytes m_iv;
    CipherContext m_encryptor;
    CipherContext m_decryptor;
    Chained m_chained = Chained::None;
};

} // namespace NFC
