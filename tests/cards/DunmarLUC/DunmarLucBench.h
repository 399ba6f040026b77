#pragma once
// A Dunmar ticket reader (DunmarLUC, DunmarLUCv2) on the Ultralight C card
// model in the simulated field, with MIFARE SAM models in the slots asked
// for: each holds entry 0x60 (the card key base, two-key triple DES) and
// entry 0x61 (the MAC key). An oracle computes the MACs and the derived card
// key with OpenSSL: a MAC is the first 4 bytes of the two-key triple-DES
// CMAC under entry 0x61, as the SAM model makes it.

#include "cards/DunmarLUC/CardReader.h"
#include "cards/DunmarLUCv2/CardReader.h"
#include "nfc/ISO7816.h"
#include "sam/MifareSAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimUltralight.h"
#include "support/UltralightBench.h"

#include "Vastrel/VariantMap.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace DunmarLucTest {

using Bytes = std::vector<uint8_t>;
using ultralighttest::hex;

// Hex digits to bytes; blanks are skipped.
inline Bytes fromHex(std::string text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The known-answer values: entry 0x60 and the UID they were computed for.
const Bytes CardKeyBase = fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes MacKey = fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Bytes KatUid = fromHex("04782E21801D80");
const Bytes KatDerivedKey = fromHex("78B858403EE27A58 85129ABFE1E59A05");

// ---------------------------------------------------------------- oracle

inline Bytes tdesCmac(const Bytes& key, const Bytes& message)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "DES-EDE-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    Bytes out(8);
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, message.data(), message.size()) && EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok || n != 8)
        throw std::runtime_error("triple-DES CMAC failed");
    return out;
}

// The ticket MAC of data.
inline Bytes mac(const Bytes& data)
{
    Bytes full = tdesCmac(MacKey, data);
    return Bytes(full.begin(), full.begin() + 4);
}

// ---------------------------------------------------------------- bench

constexpr uint16_t TdesKeySet = 0x0800; // two-key triple DES (ISO 10116)

inline void storeKey(Sim::MifareSamModel& model, int no, const Bytes& key)
{
    Sim::MifareSamModel::KeyEntry& e = model.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = 0;
    e.verB = 1;
    e.verC = 2;
    e.setSet(TdesKeySet);
    e.used = true;
}

inline std::shared_ptr<Sim::MifareSamModel> samModel()
{
    auto model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    storeKey(*model, 0x60, CardKeyBase);
    storeKey(*model, 0x61, MacKey);
    return model;
}

// The ticket reader of one version on a card model, with a MIFARE SAM model
// in each of the slots given (in that order in the reader's SAM list).
template <class Reader>
struct Bench {
    std::shared_ptr<SimUltralightC> card;
    ultralighttest::Bench bench;
    std::vector<std::shared_ptr<Sim::MifareSamModel>> models;
    std::vector<std::shared_ptr<NFC::SAM>> sams;
    std::shared_ptr<Reader> reader;

    explicit Bench(std::shared_ptr<SimUltralightC> c = std::make_shared<SimUltralightC>(KatUid),
                   const std::vector<int>& slots = {0, 1})
        : card(std::move(c)), bench(card)
    {
        for (int slot : slots) {
            auto model = samModel();
            bench.driver->putSam(slot, model);
            auto link = std::make_shared<NFC::ISO7816>(bench.driver, slot);
            Bytes atr;
            link->powerOn(&atr);
            sams.push_back(std::make_shared<NFC::MifareSAM>(link, atr));
            models.push_back(model);
        }
        reader = std::make_shared<Reader>(bench.tag, sams);
        clear();
    }

    // A new search (the card's session ends) and a new reader on it.
    void newReader()
    {
        int type = 0;
        Bytes u, ats;
        if (!bench.driver->searchTag(type, u, ats, 20000))
            throw std::runtime_error("the simulated card was not found");
        reader = std::make_shared<Reader>(bench.tag, sams);
        clear();
    }

    void clear()
    {
        bench.clear();
        for (auto& m : models)
            m->clearFrames();
    }

    std::vector<Bytes> commands() const { return bench.commands(); }

    // The pages of the WRITE commands since the last clear.
    std::vector<int> writtenPages() const
    {
        std::vector<int> pages;
        for (const Bytes& c : commands())
            if (!c.empty() && c[0] == 0xA2)
                pages.push_back(c[1]);
        return pages;
    }

    // The card's memory, pages 0-47, as stored.
    Bytes memory() const { return card->pages(0, card->pageCount()); }
};

inline std::vector<int> range(int first, int end)
{
    std::vector<int> r;
    for (int p = first; p < end; ++p)
        r.push_back(p);
    return r;
}

// A ticket map with every key of the version and a distinct value each.
inline VariantMap ticketMap(int version)
{
    VariantMap m;
    auto u = [&](const char* key, unsigned int v) { m[key] = Variant(v); };
    u("blockStatusShortNumber", 0x01020304);
    u("info/cardExpirationTimestamp", 0x11121314);
    u("info/contractId", 0x15161718);
    u("info/contractCategory", 0x19);
    m["info/cardElectronicId"] = Variant("A1B2C3D4E5F607");
    u("info/cardType", 0x1A);
    u("info/cardVersion", 0x1B);
    u("info/issuerId", 0x1C1D);
    u("info/terminalId", 0x1E1F);
    u("info/terminalTypeShortNumber", 0x20);
    u("info/merchantShorthNumber", 0x2122);
    u("info/ptoReference", 0x23);
    if (version == 2)
        u("info/riderType", 0x24);
    u(version == 2 ? "contract/contractExpirationOrStoredValue" : "contract/contractExpirationDateTime", 0x31323334);
    u("counters/transactionCounterShort", 0x3536);
    u("counters/alicShort", 0x37);
    u("counters/contractValue", 0x38);
    u("usageLog/transactionDate", 0x393A3B3C);
    u("usageLog/fareItemCategoryShortNumber", 0x3D);
    u("usageLog/fareItemTypeShortNumber", 0x3E);
    u("usageLog/activityTypeShortNumber", 0x3F);
    u("usageLog/boardingActivityShortNumber", 0x40);
    u("usageLog/boardingStopMachineId", 0x41424344);
    u("usageLog/routeMachineId", 0x4546);
    u("usageLog/terminalId", 0x4748);
    u("usageLog/transactionIdShort", 0x494A);
    u("usageLog/merchantShortNumber", 0x4B4C);
    u("usageLog/terminalTypeShortNumber", 0x4D);
    u("usageLog/ptoReference", 0x4E);
    return m;
}

// The map as key → text, the form in which a read gives every value back.
inline std::map<std::string, std::string> texts(const VariantMap& data)
{
    std::map<std::string, std::string> out;
    for (const std::string& key : data.keys())
        out[key] = data[key].toString();
    return out;
}

} // namespace DunmarLucTest
