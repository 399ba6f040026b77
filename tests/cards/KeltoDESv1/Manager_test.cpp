// KeltoDESv1 through the card manager: the card in the simulated field is
// chosen by the configured card type F01010, read automatically and on
// command; the MIFARE SAM model in slot 0 is brought up by the SAM manager.

#include "cards/KeltoDESv1/KeltoBench.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

namespace {

using namespace rfidtest;
using namespace KeltoTest;

// Value of the single unlock key the fixture registers, under the name "test", for as long as the
// fixture lives.
const Bytes SamKey(16, 0x00);

// Members are built in declaration order, so the scoped work directory exists before the manager
// and outlives it. The manager is started in the constructor, so each test only has to wait for
// its events.
struct KeltoManager {
    samtest::ScopedWorkDir work;
    std::unique_ptr<samtest::ScopedUnlockKeys> unlockKeys;
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    std::shared_ptr<Sim::MifareSamModel> model = keltoSamModel();
    Pty pty;
    Recorder rec;
    std::unique_ptr<RFID::Manager> manager;

    KeltoManager()
    {
        RFID::Secrets::UnlockKey unlock;
        unlock.name = "test";
        unlock.value = SamKey;
        // The unlock keys stay registered only while the fixture holds this object.
        unlockKeys = std::make_unique<samtest::ScopedUnlockKeys>(std::vector<RFID::Secrets::UnlockKey>{unlock});
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = "Sim";
        info.manufacturer = "Acme";
        sim->setInfo(info);
        sim->putSam(0, model);

        RFID::Config config;
        config.setDevice(pty.path());
        config.setSamEnabled(true);
        config.setSamServer(RFID::Config::SAMServer());
        // Maps application id 0xF01010 to the template name; the "auto" reads below depend on this
        // mapping to reach KeltoDESv1.
        config.setDesfireCardTemplates({{0xF01010, "KeltoDESv1"}});
        RFID::SAMManager::setAfterRestart(true);
        manager = std::make_unique<RFID::Manager>(config, readerFor(sim));
        // Attached before runAsync so the recorder misses none of the manager's first lines,
        // including the "info" line the tests wait for.
        rec.attach(*manager);
        manager->runAsync();
    }

    // Stops the manager's run before the members it uses are destroyed.
    ~KeltoManager() { manager->stop(); }
};

TEST(KeltoDESv1Manager, FoundReadAutomaticallyAndOnCommand)
{
    KeltoManager m;
    // A negative index means the line did not arrive in time; the recorded texts are printed to
    // show what did.
    ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
    // A true first argument turns on automatic reading, which the "autoread" lines below rely on;
    // the second test passes false and waits for a state line instead.
    ASSERT_TRUE(m.manager->enableRF(true, 0, 0));

    auto card = SimDESFireImage::make(loadJson("golden.card.json"), {m.model, nullptr});
    // Passing this index to waitFor skips every line recorded before the card enters the field.
    size_t from = m.rec.size();
    m.sim->putCard(card);
    ASSERT_GE(m.rec.waitFor("autoread ", 10000, from), 0) << ::testing::PrintToString(m.rec.texts());
    // A zero timeout only searches lines already recorded since the card arrived, after the
    // autoread wait has returned.
    EXPECT_GE(m.rec.waitFor("found 04A1B2C3D4E580", 0, from), 0);
    EXPECT_GE(m.rec.waitFor("autoread 0 KeltoDESv1 04A1B2C3D4E580", 0, from), 0)
        << ::testing::PrintToString(m.rec.texts());
    auto automatic = m.rec.lastAutoReadCard();
    ASSERT_TRUE(automatic);
    EXPECT_EQ(loadJson("golden.data.json"), typed(automatic->data()));

    // With "auto" the manager picks the template from the card's application id; the result must
    // equal the automatic read.
    auto read = m.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read) << m.manager->error().what();
    EXPECT_EQ("KeltoDESv1", read->name());
    EXPECT_EQ(automatic->data(), read->data());

    auto named = m.manager->readCard("KeltoDESv1", 0, 0);
    ASSERT_TRUE(named) << m.manager->error().what();
    EXPECT_EQ(read->data(), named->data());

    VariantMap changed = read->data();
    changed["counter1"] = Variant(4);
    // Changing any value is refused with code 202 and the reader's message, whatever the key.
    EXPECT_FALSE(m.manager->writeCard(changed, "auto", "04A1B2C3D4E580"));
    EXPECT_EQ(202, m.manager->error().code());
    EXPECT_EQ("write: Kelto card data is not written by this system", m.manager->error().what());
}

TEST(KeltoDESv1Manager, CreateWithDataWritesNothingOfTheData)
{
    KeltoManager m;
    ASSERT_GE(m.rec.waitFor("info", 30000), 0) << ::testing::PrintToString(m.rec.texts());
    ASSERT_TRUE(m.manager->enableRF(false, 0, 0));
    // A card holding only its UID, so createCard has to lay out the application itself.
    auto card = SimDESFireImage::make(json{{"uid", "04A1B2C3D4E580"}}, {m.model, nullptr});
    size_t from = m.rec.size();
    m.sim->putCard(card);
    ASSERT_GE(m.rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(m.rec.texts());

    // An empty map lays out the application and returns a card with no data.
    auto created = m.manager->createCard("KeltoDESv1", true, VariantMap());
    ASSERT_TRUE(created) << m.manager->error().what();
    EXPECT_EQ("KeltoDESv1", created->name());
    EXPECT_TRUE(created->data().empty());

    VariantMap data;
    data["env/applicationVersionNumber"] = Variant(1);
    // Any non-empty data is refused with the same code and message as a changed write.
    EXPECT_FALSE(m.manager->createCard("KeltoDESv1", true, data));
    EXPECT_EQ(202, m.manager->error().code());
    EXPECT_EQ("write: Kelto card data is not written by this system", m.manager->error().what());
    std::string difference;
    // compare reports, as text, how the simulated card differs from the expected image; it runs
    // inside inspect.
    m.sim->inspect([&] { difference = SimDESFireImage::compare(*card, loadJson("preperso.card.json"), {m.model, nullptr}); });
    EXPECT_EQ("", difference) << "the card holds the layout and none of the data";
}

TEST(KeltoDESv1Manager, FactoryTakesTheApplicationIdentifier)
{
    KeltoBench b(keltoCard());
    // An application id of 0 falls back to 0xF01010, and any other value is kept as given.
    auto byDefault = std::dynamic_pointer_cast<KeltoDESv1::CardReader>(
        RFID::CardReaderFactory::createFromTemplateName("KeltoDESv1", b.tag, {b.sam}, 0));
    auto given = std::dynamic_pointer_cast<KeltoDESv1::CardReader>(
        RFID::CardReaderFactory::createFromTemplateName("KeltoDESv1", b.tag, {b.sam}, 0x010203));
    ASSERT_TRUE(byDefault && given);
    EXPECT_EQ(0xF01010u, byDefault->aid());
    EXPECT_EQ(0x010203u, given->aid());
    EXPECT_EQ("KeltoDESv1", byDefault->name());
}

} // namespace
