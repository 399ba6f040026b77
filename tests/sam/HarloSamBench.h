#pragma once
// A Harlo SAM model in a slot of the simulated reader, with the service's
// NFC::Harlosam on the other end of the slot link.

#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"
#include "sim/HarloSamModel.h"
#include "sim/SimDriver.h"

#include <memory>
#include <string>
#include <vector>

namespace HarloSamTest {

using Bytes = std::vector<uint8_t>;
using Model = Sim::HarloSamModel;
using NFC::Harlosam;

struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<Model> model;
    std::shared_ptr<NFC::ISO7816> link;
    std::shared_ptr<Harlosam> sam;

    explicit Bench(std::shared_ptr<Model> m = Model::make(), int slot = 0) : model(std::move(m))
    {
        driver->putSam(slot, model);
        link = std::make_shared<NFC::ISO7816>(driver, slot);
        Bytes atr;
        link->powerOn(&atr);
        sam = std::make_shared<Harlosam>(link, atr);
    }

    // Selects the application and forgets the frames of doing so.
    bool select()
    {
        Harlosam::SAMinfo info;
        const bool ok = sam->selectFile(info) == Harlosam::Success;
        model->clearFrames();
        return ok;
    }

    // CLA INS P1 P2 P3 and data of every frame the model received.
    std::vector<Bytes> sent() const
    {
        std::vector<Bytes> out;
        for (const auto& f : model->frames())
            out.push_back(f.header());
        return out;
    }
};

inline Bytes seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline Bytes hex(const std::string& text)
{
    Bytes b;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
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

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string toHex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

} // namespace HarloSamTest
