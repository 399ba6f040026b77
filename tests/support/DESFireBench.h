/*
 * Test support for the DESFire protocol code: byte helpers, OpenSSL-based reference computations
 * of AES-128 CMAC and CBC, and two simulated cards. ScriptCard replays a queue of canned answers
 * and records each command it receives. TamperCard wraps a SimDESFire model and lets a hook
 * rewrite its answers. Bench puts a card into a SimDriver field, selects it through an ISO14443
 * link, and builds the DESFire tag objects that talk to it.
 */
#pragma once
// A DESFire card model in the field of the simulated reader, with the
// service's NFC::DESFire (or DESFireEV2) on the other end of the link; and a
// scripted card for answers no well-behaved card gives.

#include "nfc/DESFire.h"
#include "nfc/ISO14443.h"
#include "sim/SimDESFire.h"
#include "sim/SimDriver.h"

#include <openssl/evp.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace DESFireTest {

using Bytes = std::vector<uint8_t>;

// Unlike CryptoCli::fromHex, any non-hex character is skipped silently, and a final unpaired digit
// is dropped rather than rejected.
inline Bytes hex(const char* text)
{
    Bytes b;
    int nibble = -1;
    for (const char* p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            b.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return b;
}

// Values wrap modulo 256; seq(0xFE, 3) is FE FF 00.
inline Bytes seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// a is taken by value, so the result is a new vector and the caller's first operand is left
// unchanged.
inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// AES-128 CMAC straight from OpenSSL, as a test oracle.
inline Bytes opensslCmac(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const char
    // pointer.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t n = 0;
    // The && chain stops at the first failing step, and both objects are freed before the throw.
    const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        throw std::runtime_error("CMAC failed");
    return out;
}

// AES-128-CBC without padding straight from OpenSSL, as a test oracle.
inline Bytes opensslAesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 16 spare bytes leave room for a final block; with padding off, the result is then cut to the
    // n + m bytes actually written.
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("AES failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Keeps the eight odd-indexed bytes of the 16-byte CMAC (indices 1, 3, …, 15).
inline Bytes opensslMacT(const Bytes& key, const Bytes& data)
{
    Bytes full = opensslCmac(key, data), r;
    for (size_t i = 1; i < 16; i += 2)
        r.push_back(full[i]);
    return r;
}

// A card that answers from a script and records what it was sent.
class ScriptCard : public SimCard
{
public:
    // Answers are consumed front to back, one for each transceive4 call.
    std::deque<Bytes> answers; // an empty entry: no answer at all
    std::vector<Bytes> received;

    NFC::Tag::Type tagType() const override { return NFC::Tag::MifareDESFire; }
    std::vector<uint8_t> uid() const override { return SimDESFire::DefaultUid; }
    std::vector<uint8_t> ats() const override { return {0x06, 0x75}; }
    bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer) override
    {
        received.push_back(inf);
        // Once the script runs out, every later exchange fails, but the command is still recorded.
        if (answers.empty())
            return false;
        answer = answers.front();
        answers.pop_front();
        // An empty scripted answer makes the exchange report no answer.
        return !answer.empty();
    }
};

// The card model behind a hook that can change answers on their way back.
class TamperCard : public SimCard
{
public:
    explicit TamperCard(SimDESFire::Generation generation = SimDESFire::Generation::EV1)
        : inner(std::make_shared<SimDESFire>(generation))
    {
    }

    std::shared_ptr<SimDESFire> inner;
    std::function<void(const Bytes& command, Bytes& answer)> hook;

    NFC::Tag::Type tagType() const override { return inner->tagType(); }
    std::vector<uint8_t> uid() const override { return inner->uid(); }
    std::vector<uint8_t> ats() const override { return inner->ats(); }
    void activate() override { inner->activate(); }
    void powerOff() override { inner->powerOff(); }
    bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer) override
    {
        // The hook sees only exchanges the model answered, and it can change the answer but not
        // the success flag.
        bool ok = inner->transceive4(inf, answer);
        if (ok && hook)
            hook(inf, answer);
        return ok;
    }
};

template <class Card>
struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<Card> card;
    std::shared_ptr<NFC::ISO14443> link = std::make_shared<NFC::ISO14443>(driver);

    explicit Bench(std::shared_ptr<Card> c) : card(std::move(c))
    {
        driver->putCard(card);
        // The card is selected once at construction, so tag() can be used at once.
        select();
    }

    // Selects the card afresh (its session ends).
    bool select()
    {
        int type = 0;
        Bytes uid, ats;
        // The found type, UID and ATS are thrown away; only whether a tag was found counts.
        return driver->searchTag(type, uid, ats, 0);
    }

    template <class T = NFC::DESFire>
    std::shared_ptr<T> tag()
    {
        // Each call builds a new protocol object over the same link, with the card's UID and ATS.
        return std::make_shared<T>(link, card->uid(), card->ats());
    }

    // Only frames of the PICC4 kind are returned, as the driver recorded them.
    std::vector<Bytes> sent() const { return driver->sent(SimFrame::PICC4); }
};

} // namespace DESFireTest
