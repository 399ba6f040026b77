// PexoDESv4 through the card manager: a blank card in the simulated field,
// the MIFARE SAM model in slot 0 brought up by the SAM manager.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFireImage.h"
#include "support/DESFireReaderBench.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include "sam/SAMManager.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using RFID::Manager;
using Bytes = std::vector<uint8_t>;

const Bytes SamKey(16, 0x00);

TEST(PexoDESv4Manager, CreateReadWriteAndReadAgain)
{
    samtest::ScopedWorkDir work;
    RFID::Secrets::UnlockKey unlock;
    unlock.name = "test";
    unlock.value = SamKey;
    samtest::ScopedUnlockKeys unlockKeys{{unlock}};
    auto sim = std::make_shared<SimDriver>(2);
    NFC::Driver::Info info;
    info.type = NFC::Driver::Serial;
    info.model = "Sim";
    info.manufacturer = "Acme";
    sim->setInfo(info);

    auto model = Sim::MifareSamModel::av2WithMaster(SamKey);
    DESFireReaderTest::storeDESFireKey(*model, 14, Bytes(16, 0));
    for (int entry = 16; entry <= 19; ++entry)
        DESFireReaderTest::storeDESFireKey(*model, entry, DESFireReaderTest::seq(static_cast<uint8_t>(entry), 16));
    sim->putSam(0, model);

    Pty pty;
    RFID::Config config;
    config.setDevice(pty.path());
    config.setSamEnabled(true);
    config.setSamServer(RFID::Config::SAMServer());
    RFID::SAMManager::setAfterRestart(true);
    Recorder rec;
    Manager manager(config, readerFor(sim));
    rec.attach(manager);
    manager.runAsync();
    ASSERT_GE(rec.waitFor("info", 5000), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager.enableRF(false, 10, 10));

    auto card = SimDESFireImage::make(nlohmann::json::parse(R"({"uid": "04A1B2C3D4E580"})"));
    size_t from = rec.size();
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("state 3", 5000, from), 0) << ::testing::PrintToString(rec.texts());

    auto created = manager.createCard("PexoDESv4", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("PexoDESv4", created->name());
    EXPECT_EQ(65535u, created->data()["transactionCounter"].toUInt());

    auto read = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("PexoDESv4", read->name()) << "chosen by the application A9C004";
    EXPECT_EQ(created->data(), read->data());

    VariantMap data = read->data();
    data["state/flags/hasEPurse"] = Variant(true);
    data["balance"] = Variant(250u);
    data["usageLog/0/transAmount"] = Variant(30);
    data["usageLog/_size"] = Variant(1u);
    auto written = manager.writeCard(data, "auto", "04A1B2C3D4E580");
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(250u, written->data()["balance"].toUInt());

    auto again = manager.readCard("auto", 10, 10);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_TRUE(again->data()["state/flags/hasEPurse"].toBool());
    EXPECT_EQ(250u, again->data()["balance"].toUInt());
    EXPECT_EQ(1u, again->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(30u, again->data()["usageLog/0/transAmount"].toUInt());
    manager.stop();
}

} // namespace
