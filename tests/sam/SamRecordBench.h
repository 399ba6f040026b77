/*
 * Fixtures that place simulated SAM models into slots of a simulated driver, power each slot on
 * through an ISO 7816 link, and build a protocol object from the ATR that power-on returns. Each
 * bench holds the driver, the model and the protocol object in shared pointers, so a test can look
 * at the model after commands have run. StderrLog captures standard error for checking log output.
 * setTemplate stores a name in model entries.
 */
#pragma once
// SAM records over SAM models in the simulated reader's slots.

#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sam/SAM.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDriver.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace SamRecordTest {

using Bytes = std::vector<uint8_t>;
using Model = Sim::MifareSamModel;
using Harlo = Sim::HarloSamModel;

// A MIFARE SAM model in slot 1 and the protocol object over it; the record
// is made on demand, since making it sends commands.
struct MifareBench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(3);
    std::shared_ptr<Model> model;
    std::shared_ptr<NFC::MifareSAM> sam;

    explicit MifareBench(std::shared_ptr<Model> m, int slot = 1) : model(std::move(m))
    {
        driver->putSam(slot, model);
        auto link = std::make_shared<NFC::ISO7816>(driver, slot);
        Bytes atr;
        link->powerOn(&atr);
        // The ATR from powerOn is passed in here, so the slot must be powered before the protocol
        // object exists.
        sam = std::make_shared<NFC::MifareSAM>(link, atr);
    }
    // Each call makes a new record over the current protocol object, so a record made after
    // restart() uses the new one.
    std::shared_ptr<RFID::SAM> record() { return std::make_shared<RFID::SAM>(sam); }
    // Power cycle, as when the service starts again.
    void restart()
    {
        // The same link is reused, so the model stays in its slot; only the protocol object is
        // rebuilt from the fresh ATR.
        auto link = sam->iso7816();
        link->powerOff();
        Bytes atr;
        link->powerOn(&atr);
        sam = std::make_shared<NFC::MifareSAM>(link, atr);
    }
};

struct HarloBench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(3);
    std::shared_ptr<Harlo> model = Harlo::make();
    std::shared_ptr<NFC::Harlosam> sam;

    explicit HarloBench(int slot = 2)
    {
        driver->putSam(slot, model);
        auto link = std::make_shared<NFC::ISO7816>(driver, slot);
        Bytes atr;
        link->powerOn(&atr);
        sam = std::make_shared<NFC::Harlosam>(link, atr);
    }
};

struct StderrLog {
    StderrLog()
    {
        Log::open("varnel-test", true, false);
        Log::setLevel(Log::Level::Debug);
        // Capture starts only after the log is opened; text() returns what was logged since then
        // and ends the capture.
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

inline void setTemplate(Model& m, const std::string& name)
{
    // The name is padded or cut to 16 bytes and packed little-endian, four bytes per word, into
    // the limits of entries 12 to 15; e.g. "AB" gives entry 12 the limit 0x4241 and entries 13 to
    // 15 zero.
    std::string t = name;
    t.resize(16, '\0');
    for (int i = 0; i < 4; ++i) {
        uint32_t limit = 0;
        for (int b = 0; b < 4; ++b)
            limit |= static_cast<uint32_t>(static_cast<uint8_t>(t[static_cast<size_t>(i * 4 + b)])) << (8 * b);
        m.kucEntry(12 + i).limit = limit;
    }
}

} // namespace SamRecordTest
