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

#include <map>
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
        RFID::Config config;
        if (templates)
            config.setUltralightCardTemplates(*templates);
        start({{0, std::move(sam)}, {1, std::move(second)}}, std::move(config));
    }

    // The SAM models by slot (null: the slot stays empty) and the settings;
    // the device and the SAM switches are the bench's.
    SimManagerBench(std::map<int, std::shared_ptr<SimSam>> sams, RFID::Config config)
    {
        start(std::move(sams), std::move(config));
    }

    ~SimManagerBench() { manager->stop(); }

private:
    void start(std::map<int, std::shared_ptr<SimSam>> sams, RFID::Config config)
    {
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        for (auto& [slot, sam] : sams)
            if (sam)
                sim->putSam(slot, std::move(sam));
        config.setDevice(pty.path());
        config.setSamEnabled(true);
        config.setSamServer(RFID::Config::SAMServer());
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }

public:
    static RFID::Secrets::UnlockKey unlockKey()
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = std::vector<uint8_t>(16, 0x00);
        return unlock;
    }
};

} // namespace rfidtest
