// The card manager's engine, commands and facade, run against the simulated
// driver behind a real reader facade.

#include "rfid/Manager.h"

#include "Vastrel/String.h"
#include "nfc/Tag.h"
#include "rfid/Config.h"
#include "sam/MifareSAM.h"
#include "sam/SAMManager.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace rfidtest;
using RFID::Manager;

namespace {

// Two different UIDs, so found and removed events can be told apart by their hex text; every check
// compares against String::toHex of these vectors, never against a literal string.
const std::vector<uint8_t> UidA = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80};
const std::vector<uint8_t> UidB = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x80};
// Put into a SAM slot by the retry tests to give a SAM that matches no known kind, which the SAM
// manager then treats as locked.
const std::vector<uint8_t> GenericATR = {0x3B, 0x02, 0x14, 0x50};
// The master key of the SAM models, and the built-in unlock key of the tests.
const std::vector<uint8_t> SamKey(16, 0x00);

// Builds the unlock key named "test" from SamKey. The fixture installs it through
// ScopedUnlockKeys, so it is only in force for the lifetime of one test.
RFID::Secrets::UnlockKey samUnlockKey()
{
    RFID::Secrets::UnlockKey k;
    k.name = "test";
    k.value = SamKey;
    return k;
}

// Each test gets a fresh simulated driver, pty, config and recorder. The Manager itself is created
// only by start() or by the test, so any config or model change must come before that.
class ManagerTest : public ::testing::Test
{
protected:
    // The device path is the pty's path. SAMs are off unless a test switches them on before
    // start().
    void SetUp() override
    {
        config.setDevice(pty.path());
        config.setSamEnabled(false);
        setModel("Sim");
    }

    // The manager is null in tests that fail before creating one. stop() comes before reset() so
    // the loop has ended before the object goes away.
    void TearDown() override
    {
        if (manager) {
            manager->stop();
            manager.reset();
        }
    }

    // Replaces the info the simulated driver reports. Its model is the text of the "info" event
    // (for example "info Sim"), and the Ruzav and Elatec tests get their reader-specific handling
    // through it. Called again after SetUp, it has to precede start().
    void setModel(const std::string& model)
    {
        NFC::Driver::Info info;
        info.type = NFC::Driver::Serial;
        info.model = model;
        info.manufacturer = "Acme";
        info.firmware = "1.2.3";
        info.deviceUID = "CAFE";
        sim->setInfo(info);
    }

    // The recorder is attached before runAsync(): the loop announces "state 1" and "info" straight
    // away, and those would be lost if attach came later.
    void start()
    {
        manager = std::make_unique<Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
    }

    // "info" is the last of the start-up announcements (it follows "state 1"), so waiting for it
    // means the engine is Idle and ready. On failure the assertion prints every recorded text.
    void startIdle()
    {
        start();
        ASSERT_GE(rec.waitFor("info", 30000), 0) << ::testing::PrintToString(rec.texts());
    }

    // The state is already Searching when enableRF returns, so the command is only answered after
    // the state change. The 3 and 2 reach the card reader as the usage-log and top-up-log counts,
    // which AutoReadTest checks as 3 and 2.
    void startSearching(bool autoRead)
    {
        startIdle();
        ASSERT_TRUE(manager->enableRF(autoRead, 3, 2));
        ASSERT_EQ(manager->status().state, Manager::Searching);
    }

    // Puts a card in the field and waits until the engine has announced it.
    void putCard(std::shared_ptr<SimCard> card)
    {
        // Recording the size first makes waitFor skip any earlier "state 3", so only an
        // announcement caused by this card can match.
        size_t from = rec.size();
        sim->putCard(card);
        ASSERT_GE(rec.waitFor("state 3", 30000, from), 0) << ::testing::PrintToString(rec.texts());
    }

    // The SAM manager keeps "ks.dat" and "SAMstatuses" in the working directory.
    samtest::ScopedWorkDir work;
    samtest::ScopedUnlockKeys unlockKeys{{samUnlockKey()}};
    std::shared_ptr<SimDriver> sim = std::make_shared<SimDriver>(2);
    Pty pty;
    RFID::Config config;
    Recorder rec;
    std::unique_ptr<FactoryScript> factory;
    std::unique_ptr<Manager> manager;
};

// The start-up order is "state 1" then "info Sim". In Idle the radio field is off, the LEDs are 0,
// and exactly one beep (the alive test at 2600 Hz for 70 ms) has reached the driver.
TEST_F(ManagerTest, StartsIdleAndDescribesTheReader)
{
    startIdle();
    auto texts = rec.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "state 1");
    EXPECT_EQ(texts[1], "info Sim");
    EXPECT_FALSE(sim->rfEnabled());
    EXPECT_EQ(sim->leds(), 0);
    EXPECT_EQ(sim->lowFrequencyTypes(), 0u);
    EXPECT_EQ(sim->highFrequencyTypes(), 1u);
    ASSERT_EQ(sim->beeps().size(), 1u); // the reader's alive test
    EXPECT_EQ(sim->beeps()[0].frequency, 2600);
    EXPECT_EQ(sim->beeps()[0].onTime, 70);

    RFID::Info info = manager->info();
    EXPECT_EQ(info.path(), pty.path());
    EXPECT_EQ(info.manufacturer(), "Acme");
    EXPECT_EQ(info.model(), "Sim");
    EXPECT_EQ(info.firmware(), "1.2.3");
    EXPECT_EQ(info.type(), "serial");
    EXPECT_EQ(info.deviceUID(), "CAFE");

    // Idle with no error: active is true, the error code is 0, and with SAMs disabled there are no
    // SAMs.
    Manager::Status s = manager->status();
    EXPECT_EQ(s.state, Manager::Idle);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.error.code(), 0);
    EXPECT_TRUE(s.sams.empty());
}

// A failed open gives error 100 with the text "NFC device not found" and leaves the manager
// inactive. When the open succeeds again, the engine returns to Idle and the error is cleared.
TEST_F(ManagerTest, OpenFailureEntersErrorRetriesAndRecovers)
{
    sim->setOpenResult(false);
    start();
    ASSERT_GE(rec.waitFor("error 100 NFC device not found", 10000), 0);
    // State is polled rather than read once, because the error event can be recorded before
    // status() reports the Error state.
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::Error; }, 30000));
    Manager::Status s = manager->status();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.error.code(), 100);
    EXPECT_EQ(s.error.what(), "NFC device not found");
    EXPECT_EQ(manager->error().code(), 100);

    // Every failed attempt (one per 2 s) is announced again.
    int first = rec.waitFor("error 100", 0);
    // Searching from just after the first "error 100" proves that a second failed attempt is
    // announced as well, not only the first one.
    ASSERT_GE(rec.waitFor("error 100", 10000, size_t(first) + 1), 0);

    sim->setOpenResult(true);
    size_t from = rec.size();
    ASSERT_GE(rec.waitFor("state 1", 10000, from), 0);
    ASSERT_GE(rec.waitFor("info Sim", 10000, from), 0);
    EXPECT_EQ(manager->status().error.code(), 0);
}

TEST_F(ManagerTest, MissingDevicePathReportsTheSystemError)
{
    // The path does not exist, so the open fails with the system's text for ENOENT, and that text
    // becomes the error's what().
    config.setDevice("/nonexistent/rfid");
    start();
    ASSERT_GE(rec.waitFor("error 100", 10000), 0);
    EXPECT_EQ(rec.lastError().what(), std::strerror(ENOENT));
}

class DeviceLossTest : public ManagerTest, public ::testing::WithParamInterface<const char*>
{
};

// Runs once per model, because only the Ruzav reader reacts to a device loss with a reset.
TEST_P(DeviceLossTest, LostDeviceIsNoticedAndReopened)
{
    setModel(GetParam());
    startIdle();
    // Let the first device check pass; the next one follows 5 s later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t from = rec.size();
    sim->setStatusResult(false);
    // Finding no error within 3 s shows the loss is not seen at once; it is only noticed at the
    // next periodic device check, which comes after the 3 s window.
    EXPECT_EQ(rec.waitFor("error", 3000, from), -1);
    ASSERT_GE(rec.waitFor("error 100 Device I/O error", 10000, from), 0);
    EXPECT_EQ(manager->status().state, Manager::Error);
    EXPECT_EQ(manager->status().error.what(), "Device I/O error");
    // In the Error state the manager sets LED mask 8 and the Error screen.
    EXPECT_EQ(sim->leds(), 8);
    EXPECT_EQ(sim->screen(), NFC::Driver::Error);
    bool ruzav = std::string(GetParam()) == "Ruzav";
    // The Ruzav reader is reset on the error; no other reader ever is.
    int reset = rec.waitFor("reset", ruzav ? 10000 : 500, from);
    EXPECT_EQ(reset >= 0, ruzav);
    if (ruzav) {
        // With a zero timeout this looks up the index of the error already recorded, so the reset
        // must come after it.
        EXPECT_GT(reset, rec.waitFor("error 100", 0, from)); // after the error
    }

    sim->setStatusResult(true);
    ASSERT_GE(rec.waitFor("state 1", 10000, from), 0);
    // Two beeps because each successful open plays the alive beep once.
    EXPECT_EQ(sim->beeps().size(), 2u); // opened twice
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceLossTest, ::testing::Values("Sim", "Ruzav"));

// Each state maps to driver outputs: Searching turns RF on with LEDs 1 and the Searching screen;
// CardFound gives LEDs 3; after disableRF, Idle gives RF off, LEDs 0 and the Idle screen.
TEST_F(ManagerTest, StatesDriveRadioFieldLedsAndScreen)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    startIdle();
    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    EXPECT_TRUE(sim->rfEnabled());
    EXPECT_EQ(sim->leds(), 1);
    EXPECT_EQ(sim->screen(), NFC::Driver::Searching);

    putCard(std::make_shared<SimUltralight>(UidA));
    EXPECT_EQ(sim->leds(), 3);
    EXPECT_EQ(sim->screen(), NFC::Driver::CardFound);
    EXPECT_TRUE(sim->rfEnabled());

    ASSERT_TRUE(manager->disableRF());
    EXPECT_FALSE(sim->rfEnabled());
    EXPECT_EQ(sim->leds(), 0);
    EXPECT_EQ(sim->screen(), NFC::Driver::Idle);
    EXPECT_EQ(manager->status().state, Manager::Idle);

    // Entering the state it is in changes nothing and announces nothing.
    sim->removeAllCards();
    // In Idle, the first disableRF announces nothing and the first enableRF announces one state.
    // The second enableRF is already Searching, so the count rises by exactly 1.
    size_t before = rec.count("state");
    ASSERT_TRUE(manager->disableRF());
    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    EXPECT_EQ(rec.count("state"), before + 1);
}

TEST_F(ManagerTest, CardFoundAndRemovalAreAnnouncedInOrderOnTheManagerThread)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    // With autoRead false, finding a card triggers no automatic read, so the "autoread" count
    // stays 0.
    startSearching(false);
    auto card = std::make_shared<SimUltralight>(UidA);
    size_t from = rec.size();
    putCard(card);
    sim->removeCard(card);
    // Starting at from+2 skips "found" and "state 3", so this can only match the "state 2" that
    // follows the removal.
    ASSERT_GE(rec.waitFor("state 2", 10000, from + 2), 0);

    auto events = rec.events();
    std::vector<std::string> tail;
    for (size_t i = from; i < events.size(); ++i)
        tail.push_back(events[i].text);
    std::string uid = String::toHex(UidA);
    EXPECT_EQ(tail, (std::vector<std::string>{"found " + uid, "state 3", "removed " + uid, "state 2"}));
    EXPECT_EQ(rec.count("autoread"), 0u);
    // The search-based watch resets the reader's per-card state after each poll.
    EXPECT_GE(factory->last()->resets.load(), 1);

    // events[0] is the start-up "state 1", which the loop emits. Every later event must come from
    // that same thread, and it must not be the test's thread.
    std::thread::id managerThread = events[0].thread;
    EXPECT_NE(managerThread, std::this_thread::get_id());
    for (const auto& e : events)
        EXPECT_EQ(e.thread, managerThread) << e.text;
}

// With A taken out and B put in, the engine announces A's removal, and B is then found as a new
// card.
TEST_F(ManagerTest, SwappedCardIsRemovedThenTheNewOneFound)
{
    startSearching(false);
    auto a = std::make_shared<SimUltralight>(UidA);
    auto b = std::make_shared<SimUltralight>(UidB);
    putCard(a);
    size_t from = rec.size();
    sim->removeCard(a);
    sim->putCard(b);
    ASSERT_GE(rec.waitFor("found " + String::toHex(UidB), 10000, from), 0);
    // A zero timeout only searches what is already recorded. A's removal must be there by the time
    // B's "found" has arrived.
    EXPECT_GE(rec.waitFor("removed " + String::toHex(UidA), 0, from), 0);
}

// After a failed operation an Ultralight tag is searched for again. When
// that search finds another card, the first one has left: announced removed,
// and the other card found as a new one, never read or written under the
// first card's UID.
class SwapAfterFailure : public ManagerTest
{
protected:
    // The first read once armed fails, card A leaving the field with B
    // behind it.
    void armSwap()
    {
        // While armed, the first read clears the flag and reports failure. During that call it
        // takes A out and puts B in, so the failure and the swap happen together; every later read
        // succeeds.
        factory->readFails = [this] {
            if (!armed.exchange(false))
                return false;
            sim->removeCard(a);
            sim->putCard(b);
            return true;
        };
    }

    // The found, removed and automatic read events from index from on.
    std::vector<std::string> cardEvents(size_t from) const
    {
        std::vector<std::string> out;
        auto texts = rec.texts();
        for (size_t i = from; i < texts.size(); ++i)
            if (texts[i].rfind("state", 0) != 0)
                out.push_back(texts[i]);
        return out;
    }

    std::shared_ptr<SimUltralight> a = std::make_shared<SimUltralight>(UidA);
    std::shared_ptr<SimUltralight> b = std::make_shared<SimUltralight>(UidB);
    // Starts armed, so the first read the factory performs is the one that fails.
    std::atomic<bool> armed{true};
    const std::string uidA = String::toHex(UidA);
    const std::string uidB = String::toHex(UidB);
};

TEST_F(SwapAfterFailure, TheAutomaticReadsRetryDoesNotReadTheOtherCard)
{
    // For the Elatec model an automatic read that fails is searched for and read once more. That
    // retry must find B, so A is reported removed instead of B being read under A's UID.
    setModel("Elatec"); // its automatic read searches and reads once more
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    armSwap();
    startSearching(true);
    size_t from = rec.size();
    sim->putCard(a);
    ASSERT_GE(rec.waitFor("autoread 0 PexoLUC " + uidB, 30000, from), 0) << ::testing::PrintToString(rec.texts());
    // A's automatic read fails with 202 under A's UID. Then A is removed, B is found, and B is
    // read successfully under its own UID.
    EXPECT_EQ(cardEvents(from), (std::vector<std::string>{"found " + uidA, "autoread 202 PexoLUC " + uidA,
                                                          "removed " + uidA, "found " + uidB,
                                                          "autoread 0 PexoLUC " + uidB}));
}

TEST_F(SwapAfterFailure, ACommandAfterTheFailureDoesNotReachTheOtherCard)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    // Kept disarmed until A has been announced, so only the readCard below fails and swaps the
    // cards.
    armed = false;
    armSwap();
    startSearching(false);
    putCard(a);
    size_t from = rec.size();
    armed = true;
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(202, manager->error().code());
    // Announced with the failure (the next search may already have found B).
    const std::vector<std::string> now = cardEvents(from);
    ASSERT_FALSE(now.empty()) << "card A is still held";
    EXPECT_EQ("removed " + uidA, now.front());

    VariantMap data;
    data.set("cardInfo/serial", Variant(7));
    // A write naming A's UID fails with 200 once A has gone; it must not land on B.
    EXPECT_FALSE(manager->writeCard(data, "auto", uidA)) << "card A has left";
    EXPECT_EQ(200, manager->error().code());
    ASSERT_GE(rec.waitFor("found " + uidB, 30000, from), 0);
    // From the failure on, exactly A's removal and B's discovery: nothing read or written, and A
    // not found again.
    EXPECT_EQ(cardEvents(from), (std::vector<std::string>{"removed " + uidA, "found " + uidB}));
}

TEST_F(ManagerTest, RemovalWatchByPresenceCheckAndByTheTerminal)
{
    startSearching(false);
    // A DESFire card is watched with the ISO 14443-4 presence check.
    auto desfire = std::make_shared<PlainCard>(NFC::Tag::MifareDESFire, UidA);
    putCard(desfire);
    // The search count does not change while the DESFire card is present, which shows that it is
    // watched by presence checks, not by polling with searches.
    int searches = sim->searches();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->searches(), searches); // no search while present
    size_t from = rec.size();
    sim->removeCard(desfire);
    ASSERT_GE(rec.waitFor("removed " + String::toHex(UidA), 10000, from), 0);

    // A bank card is watched through the payment terminal's own report.
    SimDriver::PaymentTerminal terminal;
    terminal.enabled = true;
    terminal.present = true;
    sim->setPaymentTerminal(terminal);
    auto bank = std::make_shared<PlainCard>(NFC::Tag::EMV, UidB);
    putCard(bank);
    // The card leaves the simulated field, but the terminal still reports it present, so the state
    // stays CardFound until the terminal's report changes.
    sim->removeCard(bank);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(manager->status().state, Manager::CardFound);
    from = rec.size();
    terminal.present = false;
    sim->setPaymentTerminal(terminal);
    ASSERT_GE(rec.waitFor("removed " + String::toHex(UidB), 10000, from), 0);
}

// One automatic-read scenario. A blank chosen means the factory creates no reader. expected is the
// event text without the UID, and reads is how many reads the factory's last reader should have
// done.
struct AutoReadCase {
    const char* name;
    const char* model;
    bool samEnabled;
    const char* chosen; // "" = the factory has no reader
    bool fails;
    const char* expected; // autoread event text without the UID
    int reads;
};

class AutoReadTest : public ManagerTest, public ::testing::WithParamInterface<AutoReadCase>
{
};

TEST_P(AutoReadTest, EveryOutcomeEmitsOneAutomaticRead)
{
    const AutoReadCase& c = GetParam();
    setModel(c.model);
    config.setSamEnabled(c.samEnabled);
    factory = std::make_unique<FactoryScript>(c.chosen, std::vector<std::string>{});
    factory->failReads = c.fails;
    startSearching(true);
    putCard(std::make_shared<SimUltralight>(UidA));
    ASSERT_GE(rec.waitFor("autoread", 10000), 0);
    // Each outcome, success or failure, produces exactly one autoread event for the card.
    EXPECT_EQ(rec.count("autoread"), 1u);
    EXPECT_EQ(rec.texts()[size_t(rec.waitFor("autoread", 0))], std::string(c.expected) + " " + String::toHex(UidA));
    auto card = rec.lastAutoReadCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->type(), 64);
    // No reader was created in the NoReader case, so its read counts are not checked.
    if (factory->last()) {
        EXPECT_EQ(factory->last()->reads.load(), c.reads);
        if (c.reads > 0) {
            // 3 and 2 are the log counts passed by startSearching's enableRF(true, 3, 2).
            EXPECT_EQ(factory->last()->lastUsageLogs, 3u);
            EXPECT_EQ(factory->last()->lastTopupLogs, 2u);
        }
    }
    // The automatic read's own error code: 0 on success. For a success the manager's last error
    // stays untouched, and it is 0 here because nothing failed before.
    int code = rec.lastAutoReadError()->code();
    // A failure becomes the last error; a success leaves it untouched.
    EXPECT_EQ(manager->error().code(), code);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AutoReadTest,
    ::testing::Values(AutoReadCase{"Success", "Sim", false, "PexoLUC", false, "autoread 0 PexoLUC", 1},
                      AutoReadCase{"NoReader", "Sim", false, "", false, "autoread 201 unknown", 0},
                      AutoReadCase{"NoSam", "Sim", true, "PexoLUC", false, "autoread 301 unknown", 0},
                      AutoReadCase{"ReadFails", "Sim", false, "PexoLUC", true, "autoread 202 PexoLUC", 1},
                      AutoReadCase{"ElatecRetry", "Elatec", false, "PexoLUC", true, "autoread 202 PexoLUC", 2}),
    [](const ::testing::TestParamInfo<AutoReadCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, CommandsBeforeTheLoopRunsAreAnsweredAtOnce)
{
    // Before runAsync, commands that need the loop fail at once with 101 without waiting, and
    // samCommand leaves its result untouched. beepOK still reports true, yet no beep reaches the
    // driver.
    manager = std::make_unique<Manager>(config, readerFor(sim));
    EXPECT_FALSE(manager->enableRF(true, 1, 0));
    EXPECT_EQ(manager->error().code(), 101);
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    nlohmann::json result = "untouched";
    EXPECT_FALSE(manager->samCommand(0, 0, "enable", {}, result));
    EXPECT_EQ(result, "untouched");
    EXPECT_FALSE(manager->unlockSam(0, nullptr));
    EXPECT_TRUE(manager->beepOK());
    EXPECT_TRUE(sim->beeps().empty());

    // Stop before the loop runs queues nothing; the loop then runs normally.
    manager->stop();
    rec.attach(*manager);
    manager->runAsync();
    ASSERT_GE(rec.waitFor("info", 10000), 0);
    EXPECT_TRUE(manager->beep(10, 1000, 20, 0));
}

TEST_F(ManagerTest, CommandsAreRefusedInErrorWithTheirCodes)
{
    sim->setOpenResult(false);
    start();
    ASSERT_GE(rec.waitFor("error 100", 10000), 0);

    // One refused command: the call, the error code it must leave behind, and that error's text.
    struct Row {
        const char* name;
        std::function<bool()> call;
        int code;
        const char* text;
    };
    nlohmann::json result;
    std::vector<Row> rows = {
        {"enableRF", [&] { return manager->enableRF(true, 1, 0); }, 101, "Device not initialized"},
        {"disableRF", [&] { return manager->disableRF(); }, 101, "Device not initialized"},
        {"readCard", [&] { return bool(manager->readCard("auto", 1, 0)); }, 101, "Device not initialized"},
        {"writeCard", [&] { return bool(manager->writeCard(VariantMap(), "", "")); }, 101, "Device not initialized"},
        {"createCard", [&] { return bool(manager->createCard("", false, VariantMap())); }, 101,
         "Device not initialized"},
        {"beep", [&] { return manager->beep(50, 2600, 70, 30); }, 101, "Device not initialized"},
        {"samCommand", [&] { return manager->samCommand(0, 0, "enable", {}, result); }, 101,
         "Device not initialized"},
        // Accepted in every state, but there is no SAM manager before the first open.
        {"unlockSam", [&] { return manager->unlockSam(0, nullptr); }, 301, "SAM in requested slot, is not initialized"},
        {"enableSam", [&] { return manager->enableSam(0); }, 301, "SAM in requested slot, is not initialized"},
        {"disableSam", [&] { return manager->disableSam(1); }, 301, "SAM in requested slot, is not initialized"},
    };
    // SCOPED_TRACE names the failing row, because the checks inside the loop all look alike.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(manager->error().code(), row.code);
        EXPECT_EQ(manager->error().what(), row.text);
    }
    // beepError is still accepted in Error, and the state does not change because of it.
    EXPECT_TRUE(manager->beepError());
    EXPECT_EQ(manager->status().state, Manager::Error);
}

TEST_F(ManagerTest, CardCommandsFollowTheReadinessChecks)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{"PexoDESv1"});
    startIdle();
    // The readiness checks come in order: with RF off the code is 102; with RF on and no card,
    // 200; with a card present the read succeeds.
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->error().code(), 102);
    EXPECT_EQ(manager->error().what(), "Device RF not enabled");
    EXPECT_FALSE(manager->writeCard(VariantMap(), "", ""));
    EXPECT_EQ(manager->error().code(), 102);

    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->error().code(), 200);
    EXPECT_EQ(manager->error().what(), "Card not present");

    putCard(std::make_shared<SimUltralight>(UidA));
    // The usage-log count given here (5) reaches the reader unchanged.
    auto card = manager->readCard("auto", 5, 6);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name(), "PexoLUC");
    EXPECT_EQ(card->uidstr(), String::toHex(UidA));
    EXPECT_EQ(factory->last()->lastUsageLogs, 5u);

    // The UID guard compares exactly.
    VariantMap data;
    data.set("cardInfo/serial", Variant(7));
    // The lowercase hex of the right UID is refused with 200, so UID strings are compared exactly
    // as given, with no case folding.
    std::string lower = String::toHex(UidA);
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(manager->writeCard(data, "", lower));
    EXPECT_EQ(manager->error().code(), 200);
    EXPECT_EQ(manager->error().what(), "Requested to write card with different UID");
    // Clearing the LEDs first shows that the successful write sets the CardFound mask 3 again.
    sim->setLEDs(0);
    auto written = manager->writeCard(data, "auto", String::toHex(UidA));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->data(), data);
    EXPECT_EQ(sim->leds(), 3);

    // Create with data answers with the written card.
    auto created = manager->createCard("", true, data);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->data(), data);

    // A template name replaces the reader; an unknown one is refused and
    // leaves the reader in force.
    ASSERT_TRUE(manager->readCard("PexoDESv1", 1, 0));
    EXPECT_EQ(factory->last()->name(), "PexoDESv1");
    EXPECT_FALSE(manager->readCard("Nope", 1, 0));
    EXPECT_EQ(manager->error().code(), 201);
    EXPECT_EQ(manager->error().what(), "Unknown card template: Nope");
    auto kept = manager->readCard("auto", 1, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name(), "PexoDESv1");

    // SAM changes and commands wait until the card has gone.
    EXPECT_FALSE(manager->enableSam(0));
    EXPECT_EQ(manager->error().code(), 103);
    EXPECT_EQ(manager->error().what(), "Cannot change SAM status while processing card");
    nlohmann::json result;
    EXPECT_FALSE(manager->samCommand(0, 0, "enable", {}, result));
    EXPECT_EQ(manager->error().what(), "Cannot execute SAM command while processing card");
}

TEST_F(ManagerTest, CardOperationsNeedASamWhenSamsAreEnabled)
{
    config.setSamEnabled(true);
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    startSearching(false);
    putCard(std::make_shared<SimUltralight>(UidA));
    // SAMs are enabled but none is in a slot, so a read fails with 301 "No active SAM" even though
    // a card is present.
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->error().code(), 301);
    EXPECT_EQ(manager->error().what(), "No active SAM");
}

TEST_F(ManagerTest, BeepsReachTheBuzzer)
{
    startIdle();
    size_t alive = sim->beeps().size();
    EXPECT_TRUE(manager->beepError());
    EXPECT_TRUE(manager->beepOK());
    // beepError adds two beeps at 1300 Hz (the second with a 30 ms off time) and beepOK adds one
    // at 2600 Hz, three in all. The count is polled because beeps are played on the loop.
    ASSERT_TRUE(eventually([&] { return sim->beeps().size() == alive + 3; }, 30000));
    auto beeps = sim->beeps();
    EXPECT_EQ(beeps[alive].frequency, 1300);
    EXPECT_EQ(beeps[alive + 1].frequency, 1300);
    EXPECT_EQ(beeps[alive + 1].offTime, 30);
    EXPECT_EQ(beeps[alive + 2].frequency, 2600);

    // When the driver refuses a beep, the command fails and leaves code 100.
    sim->setBeepResult(false);
    EXPECT_FALSE(manager->beep(50, 2000, 10, 10));
    EXPECT_EQ(manager->error().code(), 100);
}

TEST_F(ManagerTest, ThrowingCardReaderAnswersTheCommandAndTheLoopGoesOn)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    factory->throwReads = true;
    startSearching(true);
    auto card = std::make_shared<SimUltralight>(UidA);
    putCard(card);
    // The automatic read failed with the exception's text.
    ASSERT_GE(rec.waitFor("autoread 900 PexoLUC", 10000), 0);
    EXPECT_NE(rec.lastAutoReadError()->what().find("exploded"), std::string::npos);

    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->error().code(), 900);
    EXPECT_NE(manager->error().what().find("read exploded"), std::string::npos);

    // The loop still polls and answers.
    size_t from = rec.size();
    sim->removeCard(card);
    ASSERT_GE(rec.waitFor("removed", 10000, from), 0);
    EXPECT_TRUE(manager->beep(10, 1000, 10, 0));
}

TEST_F(ManagerTest, ThrowingEventHandlerDoesNotStopTheEngine)
{
    factory = std::make_unique<FactoryScript>("PexoLUC", std::vector<std::string>{});
    // Every state announcement throws in the listener. The engine must keep changing state and
    // serving commands regardless.
    rec.onState = [](Manager::State) { throw std::runtime_error("listener failed"); };
    startIdle();
    EXPECT_TRUE(manager->enableRF(false, 1, 0));
    putCard(std::make_shared<SimUltralight>(UidA));
    EXPECT_TRUE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->status().state, Manager::CardFound);
}

TEST_F(ManagerTest, CommandRefusedByAFullQueueIsAnsweredAtOnce)
{
    // An event handler holds the manager thread while the queue fills up.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> held{false};
    // Only the Searching announcement blocks: the handler marks itself held and then waits on the
    // gate, keeping the manager thread stuck there until the test opens it.
    rec.onState = [&](Manager::State s) {
        if (s != Manager::Searching)
            return;
        held = true;
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return open; });
    };
    startIdle();
    // enableRF runs on its own thread, because it is answered only after the announcement that the
    // handler holds up.
    std::thread enabler([&] { EXPECT_TRUE(manager->enableRF(false, 1, 0)); });
    ASSERT_TRUE(eventually([&] { return held.load(); }, 30000));

    // Each beepError queues two messages, so 50 calls fill 100 places. After that, beep and
    // readCard are refused at once with 104 instead of waiting.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(manager->beepError()); // 100 messages
    EXPECT_FALSE(manager->beep(50, 2600, 70, 30));
    EXPECT_EQ(manager->error().code(), 104);
    EXPECT_FALSE(manager->readCard("auto", 1, 0));
    EXPECT_EQ(manager->error().code(), 104);

    // Counts the beeps played so far, so a rise after the gate opens proves the queued beeps are
    // being played.
    const size_t beeps = sim->beeps().size();
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    enabler.join();
    // Once a queued beep has been played the queue has room again.
    ASSERT_TRUE(eventually([&] { return sim->beeps().size() > beeps; }, 30000));
    EXPECT_TRUE(manager->beep(10, 1000, 1, 0)); // served after the queued ones
}

TEST_F(ManagerTest, StopEndsTheLoopAndLaterCommandsAreAnswered)
{
    manager = std::make_unique<Manager>(config, readerFor(sim));
    rec.attach(*manager);
    // runSync blocks, so it runs on its own thread. A second runSync while the first is running
    // returns at once, and stop() lets the first one return.
    std::thread loop([&] { manager->runSync(); });
    ASSERT_GE(rec.waitFor("info", 10000), 0);
    manager->runSync(); // already running: returns at once
    manager->stop();
    loop.join();
    // After the loop has ended, commands are answered at once with 101.
    EXPECT_FALSE(manager->enableRF(false, 1, 0));
    EXPECT_EQ(manager->error().code(), 101);
}

TEST_F(ManagerTest, SamsAreFoundAnnouncedAndManaged)
{
    config.setSamEnabled(true);
    config.setSamServer(RFID::Config::SAMServer()); // local SAMs: slots can be disabled
    // The SAM status file is created at the first start, so the SAM slot comes up enabled.
    RFID::SAMManager::setAfterRestart(true);        // the status file is made at the first start
    sim->putSam(0, Sim::MifareSamModel::av2WithMaster(SamKey));
    startIdle();
    auto texts = rec.texts();
    ASSERT_GE(texts.size(), 3u);
    // The SAM event and the state it re-announces come before Idle.
    EXPECT_EQ(texts[0], "samFound 0");
    EXPECT_EQ(texts[1], "state 0");
    EXPECT_EQ(texts[2], "state 1");

    Manager::Status s = manager->status();
    ASSERT_EQ(s.sams.size(), 1u);
    // Two slots are reported, and only slot 0 holds a SAM.
    EXPECT_EQ(s.slots, (std::vector<bool>{true, false}));
    EXPECT_EQ(manager->sams().size(), 1u);

    size_t from = rec.size();
    // Disabling a SAM is announced as "samChanged 0" followed directly by "state 1". Slot 1 is
    // empty, so enabling it fails with 301.
    EXPECT_TRUE(manager->disableSam(0));
    ASSERT_GE(rec.waitFor("samChanged 0", 10000, from), 0);
    EXPECT_EQ(rec.texts()[size_t(rec.waitFor("samChanged 0", 0, from)) + 1], "state 1");
    EXPECT_FALSE(manager->sams()[0]->info().enabled);
    EXPECT_FALSE(manager->enableSam(1));
    EXPECT_EQ(manager->error().code(), 301);

    nlohmann::json result = "untouched";
    // The "enable" SAM command re-enables the SAM and sets result to null. An unknown command
    // fails with 305 and leaves result as it was.
    EXPECT_TRUE(manager->samCommand(0, 0, "enable", {}, result));
    EXPECT_TRUE(result.is_null());
    EXPECT_TRUE(manager->sams()[0]->info().enabled);
    result = "untouched";
    EXPECT_FALSE(manager->samCommand(0, 0, "frobnicate", {}, result));
    EXPECT_EQ(manager->error().code(), 305);
    EXPECT_EQ(result, "untouched");

    // An 8-byte key is refused with 307; a key of the same 16-byte length as SamKey unlocks the
    // SAM.
    auto key = std::make_shared<RFID::Key>(0, 0, std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(manager->unlockSam(0, key));
    EXPECT_EQ(manager->error().code(), 307);
    key = std::make_shared<RFID::Key>(0, 0, std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(manager->unlockSam(0, key));
}

// retries is the configured number of initialisation retries, and opens is the number of device
// opens expected with a locked SAM present.
struct RetryCase {
    const char* name;
    int retries;
    size_t opens;
};

class SamRetryTest : public ManagerTest, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(SamRetryTest, LockedOrMissingSamsReinitialiseWithinTheRetries)
{
    config.setSamEnabled(true);
    config.setInitReTries(GetParam().retries);
    // A SAM of no known kind counts as locked.
    sim->putSam(1, std::make_shared<AtrSam>(GenericATR));
    startIdle();
    // Each open plays one alive beep, so zero retries give 1 open and 2 retries give 3. The engine
    // still ends up Idle.
    EXPECT_EQ(sim->beeps().size(), GetParam().opens); // one alive beep per open
    EXPECT_EQ(manager->status().state, Manager::Idle);
}

INSTANTIATE_TEST_SUITE_P(Retries, SamRetryTest,
                         ::testing::Values(RetryCase{"None", 0, 1}, RetryCase{"Two", 2, 3}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A SAM manager replaced by a retried initialisation while another thread
// (an MQTT callback asking for the status) still holds it: when that thread
// lets go, the old manager, whose end joins threads, is destroyed on the
// manager thread, not on the one that let go.
TEST_F(ManagerTest, AReplacedSamManagerIsDestroyedOnTheManagerThread)
{
    config.setSamEnabled(true);
    // With this setting every initialisation is retried, so new SAM managers keep replacing the
    // old ones.
    config.setInitReTries(-1);
    // A SAM of no known kind counts as locked: every initialisation is
    // retried, each with a new SAM manager.
    sim->putSam(1, std::make_shared<AtrSam>(GenericATR));
    start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::shared_ptr<RFID::SAMManager> held;
    // Polls until the first SAM manager exists, then holds it.
    while (!held && std::chrono::steady_clock::now() < deadline) {
        held = RFID::SAMManager::latest();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held);
    bool replaced = false;
    // Waits for a different manager to be published. The test's reference to the new one is
    // dropped each time round, so only the old one stays held.
    while (!replaced && std::chrono::steady_clock::now() < deadline) {
        std::shared_ptr<RFID::SAMManager> now = RFID::SAMManager::latest();
        replaced = now && now != held;
        now.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(replaced);

    // Its signals lost their slots at the replacement; a slot connected now
    // goes with the manager and tells on which thread.
    struct Witness {
        std::mutex mutex;
        std::condition_variable gone;
        bool destroyed = false;
        std::thread::id thread;
    };
    auto witness = std::make_shared<Witness>();
    struct Marker {
        explicit Marker(std::shared_ptr<Witness> w) : witness(std::move(w)) {}
        ~Marker()
        {
            std::lock_guard<std::mutex> lock(witness->mutex);
            witness->destroyed = true;
            witness->thread = std::this_thread::get_id();
            witness->gone.notify_all();
        }
        std::shared_ptr<Witness> witness;
    };
    auto marker = std::make_shared<Marker>(witness);
    // The slot's copy of marker is the only one left after the next two lines, so Marker's
    // destructor runs exactly when the held manager's signal, and with it the manager, is
    // destroyed.
    held->samChanged.connect([marker](std::shared_ptr<RFID::SAM>) {});
    marker.reset();
    // Letting go here must not destroy the old manager on this thread; the wait below shows where
    // its destruction happened.
    held.reset();

    std::unique_lock<std::mutex> lock(witness->mutex);
    ASSERT_TRUE(witness->gone.wait_for(lock, std::chrono::seconds(60), [&] { return witness->destroyed; }))
        << "the replaced SAM manager was never destroyed";
    EXPECT_NE(witness->thread, std::this_thread::get_id());
    // The manager thread: the one that announces the SAMs it finds.
    int found = rec.waitFor("samFound", 0);
    ASSERT_GE(found, 0);
    EXPECT_EQ(witness->thread, rec.events()[size_t(found)].thread);
}

TEST_F(ManagerTest, SamCheckReinitialisesWhenTheSamIsGone)
{
    config.setSamEnabled(true);
    config.setInitReTries(1);
    // A 100 ms SAM check notices the removed SAM quickly. A retry count of 1 means one more
    // initialisation is tried after the start-up one.
    config.setSamCheckPeriod(100);
    sim->putSam(0, Sim::MifareSamModel::av2WithMaster(SamKey));
    startIdle();
    size_t from = rec.size();
    sim->removeSam(0);
    ASSERT_GE(rec.waitFor("samRemoved 0", 10000, from), 0);
    int init = rec.waitFor("state 0", 10000, from);
    ASSERT_GE(init, 0);
    // One retry is left: the next initialisation tries once more, then works without SAMs.
    ASSERT_GE(rec.waitFor("state 1", 10000, size_t(init)), 0);
    EXPECT_TRUE(manager->status().sams.empty());
    EXPECT_EQ(manager->status().slots, (std::vector<bool>{false, false}));
    // With the retries spent, the SAM check no longer leaves Idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Only two "state 0" announcements in all: the start-up re-announcement and the one caused by
    // the removal. Once the retries are spent, later SAM checks leave the state alone.
    EXPECT_EQ(rec.count("state 0"), 2u); // the start-up's re-announcement and this one
}

TEST_F(ManagerTest, SamEventsFromAnotherThreadAreRelayedThere)
{
    config.setSamEnabled(true);
    sim->putSam(0, std::make_shared<AtrSam>(NFC::MifareSAM::ExpectedATR_AV2));
    startIdle();
    auto samManager = RFID::SAMManager::latest();
    ASSERT_TRUE(samManager);
    size_t from = rec.size();
    std::thread::id remote;
    // The signal is emitted on a thread that is not the manager thread. After join both events are
    // already recorded, and both carry that thread's id, so they are relayed on the emitting
    // thread.
    std::thread t([&] {
        remote = std::this_thread::get_id();
        samManager->samChanged.emit(samManager->sam(0));
    });
    t.join();
    auto events = rec.events();
    // Exactly two new events: the SAM change and the "state 1" it re-announces.
    ASSERT_EQ(events.size(), from + 2);
    EXPECT_EQ(events[from].text, "samChanged 0");
    EXPECT_EQ(events[from + 1].text, "state 1");
    EXPECT_EQ(events[from].thread, remote);
    EXPECT_EQ(events[from + 1].thread, remote);
}

} // namespace
