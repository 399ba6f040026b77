#pragma once
// A card manager over the simulated reader with a SAM model in slot 0 (and
// one in slot 1 when given), brought up by the SAM manager with the all-zero
// unlock key, running on its own thread until the bench goes.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sim/SimDriver.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rfidtest {

struct SimManagerBench {
    samtest::ScopedWorkDir work;
    samtest::ScopedUnlockKeys unlockKeys{{unlockKey()}};
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    Pty pty;
    Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

    // templates: the Ultralight template list; none keeps the default.
    // second: a SAM model for slot 1, if any.
    explicit SimManagerBench(std::shared_ptr<SimSam> sam,
                             std::optional<std::vector<std::string>> templates = std::nullopt,
                             std::shared_ptr<SimSam> second = nullptr)
    {
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        sim->putSam(0, std::move(sam));
        if (second)
            sim->putSam(1, std::move(second));
        RFID::Config config;
        config.setDevice(pty.path());
        config.setSamEnabled(true);
        config.setSamServer(RFID::Config::SAMServer());
        if (templates)
            config.setUltralightCardTemplates(*templates);
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }
    ~SimManagerBench() { manager->stop(); }

    static RFID::Secrets::UnlockKey unlockKey()
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = std::vector<uint8_t>(16, 0x00);
        return unlock;
    }
};

} // namespace rfidtest
