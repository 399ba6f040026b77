#pragma once
// The card manager over the simulated reader, with a SAM model in slot 0 (or
// none) brought up by the SAM manager and the DESFire card types given; a
// card image then enters the field.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sam/Secrets.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimDriver.h"
#include "sim/SimSam.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

struct CardManagerBench {
    samtest::ScopedWorkDir work;
    std::unique_ptr<samtest::ScopedUnlockKeys> unlockKeys;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    rfidtest::Pty pty;
    rfidtest::Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

    // A MIFARE SAM model is unlocked with the zero master key.
    CardManagerBench(std::shared_ptr<SimSam> sam, const std::map<int, std::string>& desfireTemplates)
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = std::vector<uint8_t>(16, 0);
        unlockKeys = std::make_unique<samtest::ScopedUnlockKeys>(std::vector<RFID::Secrets::UnlockKey>{unlock});
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        if (sam)
            sim->putSam(0, sam);

        RFID::Config config;
        config.setDevice(pty.path());
        config.setSamEnabled(sam != nullptr);
        config.setSamServer(RFID::Config::SAMServer());
        config.setDesfireCardTemplates(desfireTemplates);
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, rfidtest::readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }

    ~CardManagerBench()
    {
        if (manager)
            manager->stop();
    }

    // Ready with the field on; then the card of the image enters it.
    ::testing::AssertionResult present(const nlohmann::json& image, const SimDESFireImage::Sams& sams = {})
    {
        if (rec.waitFor("info", 30000) < 0)
            return ::testing::AssertionFailure() << "no info event";
        if (!manager->enableRF(false, 10, 10))
            return ::testing::AssertionFailure() << "enableRF: " << manager->error().what();
        auto card = SimDESFireImage::make(image, sams);
        size_t from = rec.size();
        sim->putCard(card);
        if (rec.waitFor("state 3", 30000, from) < 0)
            return ::testing::AssertionFailure() << "no CardFound state";
        return ::testing::AssertionSuccess();
    }
};
