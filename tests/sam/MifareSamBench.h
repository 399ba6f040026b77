#pragma once
// A MIFARE SAM model in a slot of the simulated reader, with the service's
// NFC::MifareSAM on the other end of the slot link.

#include "nfc/ISO7816.h"
#include "sam/MifareSAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDriver.h"

#include <memory>
#include <vector>

namespace MifareSamTest {

using Bytes = std::vector<uint8_t>;
using Model = Sim::MifareSamModel;

struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<Model> model;
    std::shared_ptr<NFC::ISO7816> link;
    std::shared_ptr<NFC::MifareSAM> sam;

    explicit Bench(std::shared_ptr<Model> m, int slot = 0) : model(std::move(m))
    {
        driver->putSam(slot, model);
        link = std::make_shared<NFC::ISO7816>(driver, slot);
        Bytes atr;
        link->powerOn(&atr);
        sam = std::make_shared<NFC::MifareSAM>(link, atr);
    }
};

inline Bytes seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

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

// An entry of a key store as personalisation writes it: three 16-byte values.
inline NFC::MifareSAM::KeyEntry entry(const Bytes& key, uint16_t set, uint8_t ver = 0, uint8_t cekNo = 0,
                                      uint8_t cekVer = 0, uint8_t extSet = 0)
{
    NFC::MifareSAM::KeyEntry e;
    e.keyA = e.keyB = e.keyC = key;
    e.verA = ver;
    e.verB = static_cast<uint8_t>(ver + 1);
    e.verC = static_cast<uint8_t>(ver + 2);
    e.keyNoCEK = cekNo;
    e.keyVCEK = cekVer;
    e.refNoKUC = 0xFF;
    e.SET = set;
    e.extSET = extSet;
    return e;
}

// Puts a key straight into the model (a SAM personalised earlier).
inline void storeKey(Model& m, int no, const Bytes& key, uint16_t set, uint8_t ver = 0, uint8_t extSet = 0)
{
    Model::KeyEntry& e = m.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = ver;
    e.verB = static_cast<uint8_t>(ver + 1);
    e.verC = static_cast<uint8_t>(ver + 2);
    e.setSet(set);
    e.extSET = extSet;
    e.used = true;
}

} // namespace MifareSamTest
