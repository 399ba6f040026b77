// DunmarDES through the card manager: an issued card in the simulated field,
// the MIFARE SAM model in slot 0 brought up by the SAM manager, the factory
// choosing the reader by the configured application 000005.

#include "cards/DunmarDES/DunmarBench.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using namespace DunmarTest;

TEST(DunmarDESManager, ReadWriteAndReadAgain)
{
    samtest::ScopedWorkDir work;
    RFID::Secrets::UnlockKey unlock;
    unlock.name = "test";
    unlock.value = Bytes(16, 0x00);
    samtest::ScopedUnlockKeys unlockKeys{{unlock}};

    // The bench's SAM model and card, driven by the manager instead.
    DunmarBench b(sealTopups(loadJson("golden.card.json")));
    b.driver->removeAllCards();
    NFC::Driver::Info info;
    info.type = NFC::Driver::Serial;
    info.model = "Sim";
    info.manufacturer = "Acme";
    b.driver->setInfo(info);

    Pty pty;
    RFID::Config config;
    config.setDevice(pty.path());
    config.setSamEnabled(true);
    config.setSamServer(RFID::Config::SAMServer());
    config.setDesfireCardTemplates({{0x000005, "DunmarDES"}});
    RFID::SAMManager::setAfterRestart(true);
    Recorder rec;
    RFID::Manager manager(config, readerFor(b.driver));
    rec.attach(manager);
    manager.runAsync();
    ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager.enableRF(false, 10, 10));

    size_t from = rec.size();
    b.driver->putCard(b.card);
    ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());

    auto read = manager.readCard("auto", 5, 5);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("DunmarDES", read->name());
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typedCardData(read->data()).dump(1));

    VariantMap data = read->data();
    data["counters/storedValue"] = Variant(-500);
    VariantMap topup;
    topup["transactionDate"] = Variant(1694500608u);
    topup["amountCredited"] = Variant(700u);
    data.erase("topupLog");
    data.set("topupLog/0", Variant(topup));
    data["topupLog/_size"] = Variant(1u);
    auto written = manager.writeCard(data, "auto", "04112233445566");
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(-500, written->data()["counters/storedValue"].toInt());

    auto again = manager.readCard("auto", 5, 5);
    ASSERT_TRUE(again) << manager.error().what();
    EXPECT_EQ(-500, again->data()["counters/storedValue"].toInt());
    EXPECT_EQ(3u, again->data()["topupLog/_size"].toUInt());
    EXPECT_EQ(700u, again->data()["topupLog/0/amountCredited"].toUInt());
    EXPECT_EQ(2u, again->data()["usageLog/_size"].toUInt());
    manager.stop();

    // The MAC the SAM made is the one the top-up MAC key gives.
    const Bytes newest = b.records(8).front();
    EXPECT_EQ(sealed(Bytes(newest.begin(), newest.begin() + 27)), newest);
}

} // namespace
