#pragma once
// A Pexo limited-use ticket reader (PexoLUC, PexoLUCv2) on an Ultralight EV1
// card model in the simulated field,
// with the MIFARE SAM model in slot 0 holding the three offline keys (AES
// entries 21, 22 and 23), and an oracle that computes the password, PACK
// and MAC with OpenSSL from the model's documented algorithm: the offline
// key is AES-CMAC(entry key, 01 || UID) (NXP AN10922 as the model does it),
// EncipherOfflineData is AES-CBC with a zero IV over the input padded with
// 80 00.., and the MAC is the first 8 bytes of AES-CMAC(offline key, data).

#include "nfc/ISO7816.h"
#include "sam/MifareSAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimUltralight.h"
#include "sim/SimUltralightImage.h"
#include "support/UltralightBench.h"

#include "Vastrel/VariantMap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace PexoLucTest {

using Bytes = std::vector<uint8_t>;
using ultralighttest::hex;

// The entry keys of the SAM model.
const Bytes Key21 = {0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes Key22 = {0x22, 0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88, 0x79, 0x6A, 0x5B, 0x4C, 0x3D, 0x2E, 0x1F};
const Bytes Key23 = {0x23, 0x32, 0x41, 0x50, 0x6F, 0x7E, 0x8D, 0x9C, 0xAB, 0xBA, 0xC9, 0xD8, 0xE7, 0xF6, 0x05, 0x14};

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- oracle

inline Bytes aesCmac(const Bytes& key, const Bytes& message)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    Bytes out(16);
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, message.data(), message.size()) && EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok || n != 16)
        throw std::runtime_error("AES-CMAC failed");
    return out;
}

inline Bytes aesCbcZeroIv(const Bytes& key, const Bytes& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes iv(16, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("AES-CBC failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline Bytes offlineKey(const Bytes& key, const Bytes& uid)
{
    return aesCmac(key, cat({0x01}, uid));
}

// EncipherOfflineData of the UID with key 21.
inline Bytes passwordBlock(const Bytes& uid)
{
    Bytes padded = cat(uid, {0x80});
    padded.resize(16, 0x00);
    return aesCbcZeroIv(offlineKey(Key21, uid), padded);
}

inline uint32_t password(const Bytes& uid)
{
    Bytes b = passwordBlock(uid);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}

inline uint16_t pack(const Bytes& uid)
{
    Bytes b = passwordBlock(uid);
    return static_cast<uint16_t>(b[4] << 8 | b[5]);
}

// The MAC of key 22, 8 bytes or truncated.
inline Bytes mac(const Bytes& uid, const Bytes& data, size_t length = 8)
{
    Bytes full = aesCmac(offlineKey(Key22, uid), data);
    return Bytes(full.begin(), full.begin() + static_cast<long>(length));
}

// ---------------------------------------------------------------- data

// Hex digits to bytes; blanks are skipped.
inline Bytes fromHex(std::string text)
{
    Bytes out;
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A data map as {"key": ["Type", "text"]}, so that types are compared too.
inline nlohmann::json typed(const VariantMap& data)
{
    static const char* const names[] = {"Null", "String", "Int", "UInt", "Double", "Bool", "Map"};
    nlohmann::json out = nlohmann::json::object();
    for (const std::string& key : data.keys()) {
        const Variant& v = data[key];
        out[key] = nlohmann::json::array({names[static_cast<int>(v.type())], v.toString()});
    }
    return out;
}

// ---------------------------------------------------------------- bench

inline void storeAesKey(Sim::MifareSamModel& model, int no, const Bytes& key)
{
    Sim::MifareSamModel::KeyEntry& e = model.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = 0;
    e.verB = 1;
    e.verC = 2;
    e.setSet(4 << 11); // AES-128
    e.used = true;
}

inline std::shared_ptr<Sim::MifareSamModel> samModel()
{
    auto model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    storeAesKey(*model, 21, Key21);
    storeAesKey(*model, 22, Key22);
    storeAesKey(*model, 23, Key23);
    return model;
}

enum class SamKind { Mifare, None, Other };

inline const char* samName(SamKind kind)
{
    switch (kind) {
    case SamKind::Mifare:
        return "MIFARE SAM";
    case SamKind::None:
        return "no SAM";
    case SamKind::Other:
        return "another SAM";
    }
    return "";
}

template <class Reader>
struct TicketBench {
    std::shared_ptr<SimUltralightEV1> card;
    ultralighttest::Bench bench;
    std::shared_ptr<Sim::MifareSamModel> model;
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<Reader> reader;

    explicit TicketBench(std::shared_ptr<SimUltralightEV1> c = std::make_shared<SimUltralightEV1>(),
                      SamKind kind = SamKind::Mifare)
        : card(std::move(c)), bench(card)
    {
        std::vector<std::shared_ptr<NFC::SAM>> sams;
        if (kind == SamKind::Mifare) {
            model = samModel();
            bench.driver->putSam(0, model);
            auto link = std::make_shared<NFC::ISO7816>(bench.driver, 0);
            Bytes atr;
            link->powerOn(&atr);
            sam = std::make_shared<NFC::MifareSAM>(link, atr);
            sams.push_back(sam);
            model->clearFrames();
        } else if (kind == SamKind::Other) {
            sams.push_back(NFC::SAM::make(nullptr, {0x3B, 0x01}, NFC::SAM::Generic));
        }
        m_sams = sams;
        reader = std::make_shared<Reader>(bench.tag, sams);
    }

    Bytes uid() const { return card->uid(); }

    // A new search (the card's session ends) and a new reader on it.
    void newReader()
    {
        int type = 0;
        Bytes u, ats;
        if (!bench.driver->searchTag(type, u, ats, 20000))
            throw std::runtime_error("the simulated card was not found");
        reader = std::make_shared<Reader>(bench.tag, m_sams);
        clear();
    }

    void clear()
    {
        bench.clear();
        if (model)
            model->clearFrames();
    }

    // The card's commands since the last clear, without CRC_A.
    std::vector<Bytes> commands() const { return bench.commands(); }
    // The instruction bytes the SAM model received since the last clear.
    std::vector<uint8_t> samInstructions() const
    {
        std::vector<uint8_t> ins;
        for (const auto& f : model->frames())
            ins.push_back(f.ins);
        return ins;
    }

private:
    std::vector<std::shared_ptr<NFC::SAM>> m_sams;
};

// Without a usable MIFARE SAM (none, or another kind) create, read and
// write fail with error 202 "No active SAM" under their names, and nothing
// reaches the card.
template <class Reader>
void expectNothingWithoutSam(const std::function<std::shared_ptr<SimUltralightEV1>()>& makeCard,
                             const VariantMap& data)
{
    for (SamKind kind : {SamKind::None, SamKind::Other}) {
        SCOPED_TRACE(samName(kind));
        TicketBench<Reader> b(makeCard(), kind);
        const nlohmann::json before = SimUltralightImage::dump(*b.card);
        EXPECT_FALSE(b.reader->create(false));
        EXPECT_EQ(b.reader->error().code(), 202);
        EXPECT_EQ(b.reader->error().what(), "create: No active SAM");
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(b.reader->error().what(), "read: No active SAM");
        EXPECT_FALSE(b.reader->write(data));
        EXPECT_EQ(b.reader->error().what(), "write: No active SAM");
        EXPECT_TRUE(b.commands().empty());
        EXPECT_EQ(SimUltralightImage::dump(*b.card), before);
    }
}

// The first byte of each command.
inline std::vector<uint8_t> codes(const std::vector<Bytes>& commands)
{
    std::vector<uint8_t> out;
    for (const Bytes& c : commands)
        out.push_back(c.empty() ? 0 : c[0]);
    return out;
}

} // namespace PexoLucTest
