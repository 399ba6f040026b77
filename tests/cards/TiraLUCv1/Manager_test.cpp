// The Tira ticket through the card manager: a blank Ultralight EV1 in the
// simulated field, the Harlo SAM model in slot 0 brought up by the SAM
// manager, the ticket chosen by the configured Ultralight templates.

#include "TiraBench.h"

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using RFID::Manager;

TEST(TiraLUCv1Manager, CreateReadWriteAndReadAgain)
{
    // A 16-byte unlock key named "test" is installed for the length of this scope.
    samtest::ScopedWorkDir work;
    RFID::Secrets::UnlockKey unlock;
    unlock.name = "test";
    unlock.value = TiraTest::Bytes(16, 0x00);
    samtest::ScopedUnlockKeys unlockKeys{{unlock}};
    auto sim = std::make_shared<SimDriver>(2);
    NFC::Driver::Info info;
    info.type = NFC::Driver::Serial;
    info.model = "Sim";
    info.manufacturer = "Acme";
    sim->setInfo(info);
    auto model = Sim::HarloSamModel::make();
    // The SAM model's value balance is raised to 100000000 before the model goes into slot 0.
    model->balances().valueBal = 100000000;
    sim->putSam(0, model);

    Pty pty;
    RFID::Config config;
    config.setDevice(pty.path());
    config.setSamEnabled(true);
    config.setSamServer(RFID::Config::SAMServer());
    // Only the TiraLUCv1 template is configured, so an Ultralight card can only be read as that
    // ticket.
    config.setUltralightCardTemplates({"TiraLUCv1"});
    // A static setting, made before the manager starts.
    RFID::SAMManager::setAfterRestart(true);
    Recorder rec;
    Manager manager(config, readerFor(sim));
    rec.attach(manager);
    manager.runAsync();
    // Waits up to 30000 for an "info" event; on timeout the failure prints every text recorded so
    // far.
    ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager.enableRF(false, 10, 10));

    auto card = std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21, TiraTest::ticketUid());
    // The wait below starts at this index, so events recorded before the card arrives are not
    // matched.
    size_t from = rec.size();
    sim->putCard(card);
    ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());

    // The blank MF0UL21 is made into a ticket from empty data; the result carries map version 2.
    auto created = manager.createCard("TiraLUCv1", false, VariantMap());
    ASSERT_TRUE(created) << manager.error().what();
    EXPECT_EQ("TiraLUCv1", created->name());
    EXPECT_EQ(2, created->data()["issueData/mapVersion"].toInt());

    auto read = manager.readCard("auto", 0, 0);
    ASSERT_TRUE(read) << manager.error().what();
    EXPECT_EQ("TiraLUCv1", read->name()) << "chosen by the configured Ultralight templates";
    EXPECT_EQ(created->data()["issueData/issueDate"].toString(), read->data()["issueData/issueDate"].toString());

    VariantMap data = TiraTest::sampleData();
    // The sample's issue date is replaced with the one creation wrote, so the write keeps it.
    data["issueData/issueDate"] = read->data()["issueData/issueDate"];
    // The last argument is the ticket's UID in hex, naming the card the write is for.
    auto written = manager.writeCard(data, "auto", String::toHex(TiraTest::ticketUid()));
    ASSERT_TRUE(written) << manager.error().what();
    EXPECT_EQ(8u, written->data()["topUpSign"].toString().size());

    auto again = manager.readCard("auto", 0, 0);
    ASSERT_TRUE(again) << manager.error().what();
    for (const std::string& key : data.keys())
        EXPECT_EQ(data[key].toString(), again->data()[key].toString()) << key;
    // After create, write and reads, counters 1 and 2 of the Ultralight EV1 each stand at 1.
    EXPECT_EQ(1, card->counter(1));
    EXPECT_EQ(1, card->counter(2));
    manager.stop();
}

} // namespace
