#pragma once
// A card manager running on the simulated reader, with or without the MIFARE
// SAM model (entries 16 to 19 of the PexoDESv1 card images), that takes
// cards holding application 3 for PexoDESv1. The card images live in
// tests/cards/PexoDESv1.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFireImage.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace pexov1test {

using Bytes = std::vector<uint8_t>;

inline nlohmann::json cardImage(const std::string& name)
{
    return cardtest::loadJson("cards/PexoDESv1", name);
}

struct ManagerBench {
    static inline const Bytes SamKey = Bytes(16, 0x00);

    samtest::ScopedWorkDir work;
    std::unique_ptr<samtest::ScopedUnlockKeys> unlockKeys;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    std::shared_ptr<Sim::MifareSamModel> model;
    rfidtest::Pty pty;
    rfidtest::Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

    explicit ManagerBench(bool withSam)
    {
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        RFID::Config config;
        config.setDevice(pty.path());
        config.setSamEnabled(withSam);
        config.setSamServer(RFID::Config::SAMServer());
        config.setDesfireCardTemplates({{3, "PexoDESv1"}});
        if (withSam) {
            RFID::Secrets::UnlockKey unlock;
            unlock.name = "test";
            unlock.value = SamKey;
            unlockKeys = std::make_unique<samtest::ScopedUnlockKeys>(std::vector<RFID::Secrets::UnlockKey>{unlock});
            model = Sim::MifareSamModel::av2WithMaster(SamKey);
            using namespace DESFireReaderTest;
            for (int entry = 16; entry <= 17; ++entry)
                storeDESFireKey(*model, entry, seq(static_cast<uint8_t>(entry), 16));
            storeDESFireKey(*model, 18, Key18);
            storeDESFireKey(*model, 19, Key19);
            sim->putSam(0, model);
            RFID::SAMManager::setAfterRestart(true);
        }
        manager = std::make_unique<RFID::Manager>(config, rfidtest::readerFor(sim));
        rec.attach(*manager);
    }

    ~ManagerBench() { manager->stop(); }

    // Starts the loop and waits for its first information event.
    ::testing::AssertionResult start()
    {
        manager->runAsync();
        if (rec.waitFor("info", 30000) < 0)
            return ::testing::AssertionFailure() << "no info: " << ::testing::PrintToString(rec.texts());
        return ::testing::AssertionSuccess();
    }

    // A card of the image, its keys from the SAM model.
    std::shared_ptr<SimDESFire> card(const nlohmann::json& image) const
    {
        return SimDESFireImage::make(image, {model, nullptr});
    }

    // The card into the field (the field must be on); waits until found.
    ::testing::AssertionResult present(const std::shared_ptr<SimCard>& card)
    {
        const size_t from = rec.size();
        sim->putCard(card);
        if (rec.waitFor("state 3", 30000, from) < 0)
            return ::testing::AssertionFailure() << "no card found: " << ::testing::PrintToString(rec.texts());
        return ::testing::AssertionSuccess();
    }

    // The committed balance of a PexoDESv1 card model.
    int balance(const std::shared_ptr<SimDESFire>& card) const
    {
        int value = 0;
        sim->inspect([&] { value = SimDESFireImage::dump(*card)["applications"][0]["files"][0]["value"].get<int>(); });
        return value;
    }
};

} // namespace pexov1test
