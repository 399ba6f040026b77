#pragma once
// The card manager over the simulated reader, with or without the Pelix SAM
// in slot 0 (brought up by the SAM manager) and the Pelix applications in
// the table of card types.

#include "cards/Pelix/PelixBench.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sim/SimDESFireImage.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

#include <memory>

namespace PelixTest {

struct PelixManager {
    samtest::ScopedWorkDir work;
    std::unique_ptr<samtest::ScopedUnlockKeys> unlockKeys;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    std::shared_ptr<Sim::MifareSamModel> model = pelixSamModel();
    rfidtest::Pty pty;
    rfidtest::Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

    explicit PelixManager(bool withSam)
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = Bytes(16, 0); // the model's master key
        unlockKeys = std::make_unique<samtest::ScopedUnlockKeys>(std::vector<RFID::Secrets::UnlockKey>{unlock});
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        if (withSam)
            sim->putSam(0, model);

        RFID::Config config;
        config.setDevice(pty.path());
        config.setSamEnabled(withSam);
        config.setSamServer(RFID::Config::SAMServer());
        config.setDesfireCardTemplates({{0xF0EEF0, "Pelix"}, {0xF1EEF0, "PelixAcc"}, {0xF2EEF0, "PelixFac"}});
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, rfidtest::readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }

    ~PelixManager()
    {
        if (manager)
            manager->stop();
    }

    // Ready with the field on; then the card of the image enters it.
    ::testing::AssertionResult present(const json& image)
    {
        if (rec.waitFor("info", 5000) < 0)
            return ::testing::AssertionFailure() << "no info event";
        if (!manager->enableRF(false, 10, 10))
            return ::testing::AssertionFailure() << "enableRF: " << manager->error().what();
        auto card = SimDESFireImage::make(image, {model, nullptr});
        size_t from = rec.size();
        sim->putCard(card);
        if (rec.waitFor("state 3", 5000, from) < 0)
            return ::testing::AssertionFailure() << "no CardFound state";
        return ::testing::AssertionSuccess();
    }
};

} // namespace PelixTest
