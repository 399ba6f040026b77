#pragma once

#include <cstdint>
#include <string>
#include <vector>

// DES and triple DES (EDE) in ECB and CBC mode over OpenSSL EVP. Single DES
// runs as three-key triple DES with three equal keys, so no legacy provider
// is needed. Key parity bits are ignored (DESFire keeps its key version in
// them). Data goes in 8-byte chunks; a final shorter chunk is filled up with
// zero bytes before ciphering. Stateless and thread-safe; nothing blocks or
// throws except on memory exhaustion.
//
// Key lengths: ECB takes 8 (DES), 16 (K1 K2 K1) or 24 bytes (K1 K2 K3);
// CBC takes 16 or 24. Any other length gives false and an empty output.
class TDES
{
public:
    using Bytes = std::vector<uint8_t>;

    // Enciphers into `out` (cleared first): 8 bytes per chunk.
    static bool encryptECB(const Bytes& key, const Bytes& data, Bytes& out);
    // The same over the bytes of `text`.
    static bool encryptECB(const Bytes& key, const std::string& text, Bytes& out);
    // Deciphers into `out` (cleared first): per chunk as many bytes as the
    // chunk had, so the output is as long as `data`.
    static bool decryptECB(const Bytes& key, const Bytes& data, Bytes& out);
    // The same into a text; `text` is left unchanged on failure.
    static bool decryptECB(const Bytes& key, const Bytes& data, std::string& text);

    // Three-key triple DES under the 24 bytes at `keyBytes`; appends 8 bytes
    // per chunk to the output and checks nothing.
    static void encryptECB(const uint8_t* keyBytes, const std::string& text, Bytes& out);
    static void decryptECB(const uint8_t* keyBytes, const Bytes& data, std::string& text);

    // CBC. `iv` null: a zero IV that is not reported back. Otherwise it is
    // first cut or zero-extended to 8 bytes (also when the key is refused),
    // starts the chain and ends holding the last cipher block, so the next
    // call continues the same chain. Enciphering gives 8 bytes per chunk;
    // deciphering gives as many bytes as `data` has.
    static bool encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);
    static bool encryptCBC(const Bytes& key, const std::string& text, Bytes& out, Bytes* iv = nullptr);
    static bool decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);
    // The same into a text; `text` is left unchanged on failure.
    static bool decryptCBC(const Bytes& key, const Bytes& data, std::string& text, Bytes* iv = nullptr);

    // The 24-byte EDE3 key of an 8-, 16- or 24-byte key (8 only when
    // allowSingle); false for other lengths. Callers wipe `out`.
    static bool expandKey(const Bytes& key, bool allowSingle, uint8_t out[24]);
};
