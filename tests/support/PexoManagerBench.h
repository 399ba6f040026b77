#pragma once
// The card manager over SimDriver with the MIFARE SAM model in slot 0,
// brought up by the SAM manager, holding entries 14 (factory key) and 16 to
// 19: the bench of the Pexo DESFire formats' end-to-end tests.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFireImage.h"
#include "support/DESFireReaderBench.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace PexoTest {

class PexoManagerBench
{
public:
    PexoManagerBench() : m_unlockKeys({unlockKey()})
    {
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        auto model = Sim::MifareSamModel::av2WithMaster(samKey());
        DESFireReaderTest::storeDESFireKey(*model, 14, std::vector<uint8_t>(16, 0));
        for (int entry = 16; entry <= 19; ++entry)
            DESFireReaderTest::storeDESFireKey(*model, entry,
                                               DESFireReaderTest::seq(static_cast<uint8_t>(entry), 16));
        sim->putSam(0, model);
        sams.mifare = model;
    }

    ~PexoManagerBench()
    {
        // Before the pseudo-terminal and the work directory go.
        if (manager)
            manager->stop();
        manager.reset();
    }

    // Starts the manager and enables the field; "" or what went wrong.
    std::string start()
    {
        RFID::Config config;
        config.setDevice(m_pty.path());
        config.setSamEnabled(true);
        config.setSamServer(RFID::Config::SAMServer());
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, rfidtest::readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
        if (rec.waitFor("info", 30000) < 0)
            return "no info event: " + ::testing::PrintToString(rec.texts());
        if (!manager->enableRF(false, 10, 10))
            return "enableRF failed";
        return "";
    }

    // Puts the card of image into the field; "" once the manager found it.
    std::string putCard(const nlohmann::json& image)
    {
        card = SimDESFireImage::make(image, sams);
        const size_t from = rec.size();
        sim->putCard(card);
        if (rec.waitFor("state 3", 30000, from) < 0)
            return "card not found: " + ::testing::PrintToString(rec.texts());
        return "";
    }

    std::string compare(const nlohmann::json& image) const { return SimDESFireImage::compare(*card, image, sams); }

    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    SimDESFireImage::Sams sams;
    std::shared_ptr<SimDESFire> card;
    rfidtest::Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

private:
    static std::vector<uint8_t> samKey() { return std::vector<uint8_t>(16, 0x00); }
    static RFID::Secrets::UnlockKey unlockKey()
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = samKey();
        return unlock;
    }

    samtest::ScopedWorkDir m_work;
    samtest::ScopedUnlockKeys m_unlockKeys;
    rfidtest::Pty m_pty;
};

} // namespace PexoTest
