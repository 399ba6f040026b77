// The card manager with the real reader probe on a pseudo-terminal, against
// the simulated Ruzav terminal, with the machine's PPP link and service
// manager recorded: the terminal found after the other candidates, transit
// and bank taps, a SAM in a terminal slot, a terminal that falls silent, the
// restart after a SAM time-out and the terminal's download.

#include "FakeHost.h"

#include "drivers/Ruzav/Driver.h"
#include "nfc/Reader.h"
#include "nfc/Tag.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sam/SAMManager.h"
#include "sim/MifareSamModel.h"
#include "sim/RuzavSim.h"
#include "sim/SimDESFire.h"
#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using rfidtest::eventually;
using RFID::Manager;
using ruzav_test::FakeHost;
using varnel_test::LogCapture;
using Bytes = std::vector<uint8_t>;

const Bytes UnlockKey = samtest::seq16(0x40);

struct Found {
    int type = 0;
    std::string uid;
};

class RuzavThroughManager : public testing::Test
{
protected:
    void SetUp() override
    {
        Ruzav::Driver::setTmsUpdateSucceeded(false);
        // The terminal's address comes from the "rfid" settings, as in service.
        Ruzav::Driver::Options options;
        options.initialEnableDelayMs = 200;
        options.transactionMs = 1500;
        // The terminal's reboot wait passes at once, recorded.
        options.timing.sleepMillis = [this](int ms) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(ms);
        };
        Ruzav::Driver::setDefaults(host, options);
        fw = (dir.path() / "fw").string();
        std::filesystem::create_directory(fw);
        conf = (dir.path() / "varnel.conf").string();
        std::ofstream(conf) << "{\"rfid\": {}}";
        sim.start();
    }

    void TearDown() override
    {
        stop();
        sim.stop();
        Ruzav::Driver::resetDefaults();
        Ruzav::Driver::setTmsUpdateSucceeded(false);
    }

    void start(bool samEnabled = false)
    {
        RFID::Config config;
        config.setDevice(pty.path());
        config.fromJson({{"ruzavAddress", "127.0.0.2"}});
        config.setConfigPath(conf);
        config.setFirmwarePath(fw);
        config.setSamEnabled(samEnabled);
        config.setSamServer(RFID::Config::SAMServer());
        RFID::SAMManager::setAfterRestart(true);
        rec = std::make_unique<rfidtest::Recorder>();
        manager = std::make_unique<Manager>(config, std::make_shared<NFC::Reader>());
        rec->attach(*manager);
        manager->onCardFound.connect([this](std::shared_ptr<NFC::Tag> tag) {
            std::lock_guard<std::mutex> lock(mutex);
            found.push_back({static_cast<int>(tag->type()), String::toHex(tag->uid())});
        });
        manager->runAsync();
    }

    void stop()
    {
        if (manager) {
            manager->stop();
            manager.reset();
        }
    }

    // The events in this order, each within 60 s, from event index from on.
    testing::AssertionResult events(const std::vector<std::string>& expected, size_t from = 0)
    {
        for (const std::string& e : expected) {
            int at = rec->waitFor(e, 60000, from);
            if (at < 0)
                return testing::AssertionFailure()
                       << "no \"" << e << "\" in order in " << testing::PrintToString(rec->texts());
            from = size_t(at) + 1;
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult idle()
    {
        testing::AssertionResult described = events({"info Ruzav"});
        if (!described)
            return described;
        if (eventually([this] { return manager->status().state == Manager::Idle; }, 30000))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not Idle: " << testing::PrintToString(rec->texts());
    }

    // The cards the test's own slot has seen, once it has seen count of them:
    // it runs after the recorder's slot on the manager's thread, so a "found"
    // event can be there before the card is in this list.
    std::vector<Found> cards(size_t count)
    {
        eventually(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return found.size() >= count;
            },
            30000);
        std::lock_guard<std::mutex> lock(mutex);
        return found;
    }

    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const std::string& p : Utils::listFiles(fw))
            out.insert(Utils::getFilenameFromFilepath(p));
        return out;
    }

    bool hostCalled(const std::string& call)
    {
        auto calls = host->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    samtest::ScopedWorkDir work; // the SAM manager's files
    samtest::ScopedUnlockKeys noKeys{{}};
    CryptoCli::TempDir dir;
    std::string fw;
    std::string conf;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    rfidtest::Pty pty;
    RuzavSim sim;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<rfidtest::Recorder> rec;
    std::mutex mutex;
    std::vector<Found> found;
    std::vector<int> sleeps;
};

TEST_F(RuzavThroughManager, FoundLastByTheProbeAndServesATransitCard)
{
    LogCapture log;
    start();
    ASSERT_TRUE(idle());
    EXPECT_EQ("Ruzav", manager->info().model());
    EXPECT_EQ("Terminal Technologies", manager->info().manufacturer());
    EXPECT_EQ("RZV00042", manager->info().deviceUID());
    // The TWN4 module and the T2151 reader were tried on the line first and
    // got no answer.
    const std::string text = log.text();
    const auto twn4 = text.find("[PRS] ERROR: Could not detect Elatec communication mode");
    const auto t2151 = text.find("[T2151] Failed to find suitable baud rate.");
    const auto ruzav = text.find("[Ruzav] Inside initPPPd()");
    ASSERT_NE(std::string::npos, ruzav);
    EXPECT_LT(twn4, t2151);
    EXPECT_LT(t2151, ruzav);
    // "ppp0" is up: nothing of the machine's was started or stopped.
    EXPECT_TRUE(host->calls().empty()) << testing::PrintToString(host->calls());
    EXPECT_TRUE(sim.headerErrors().empty()) << testing::PrintToString(sim.headerErrors());

    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    auto card = std::make_shared<SimDESFire>();
    card->addApplication(0xA9C002, 0x0F, SimDESFire::KeyType::AES, 1);
    sim.putCard(card);
    size_t from = rec->size();
    ASSERT_TRUE(sim.tapCard());
    const std::string uid = String::toHex(card->uid());
    ASSERT_TRUE(events({"found " + uid}, from));
    const std::vector<Found> seen = cards(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(256, seen[0].type);
    EXPECT_EQ(uid, seen[0].uid);
    // The card reader factory asked for the applications through the
    // pass-through, and the card answered.
    ASSERT_TRUE(sim.waitFor(
        [&] {
            for (const auto& r : sim.sideRequests(0x41))
                if (r.data.size() >= 2 && r.data[0] == 0x90 && r.data[1] == 0x6A)
                    return true;
            return false;
        },
        30000));
    EXPECT_TRUE(log.waitFor("Application IDs found : 1", 30000));

    from = rec->size();
    sim.removeCard();
    ASSERT_TRUE(events({"removed " + uid, "state 2"}, from));
    // The terminal is told that the card is done with.
    EXPECT_FALSE(sim.sideRequests(0x39).empty());
}

TEST_F(RuzavThroughManager, BankTapWithoutAWriteEndsInTheTerminal)
{
    LogCapture log;
    start();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(manager->enableRF(true, 0, 0));
    // The delayed first enable has reached the terminal.
    ASSERT_TRUE(sim.waitFor([this] { return sim.tapMode(); }, 30000));

    const Bytes token{0xDE, 0xC0, 0xDE, 0x5E, 0xC2, 0xE7};
    size_t from = rec->size();
    ASSERT_TRUE(sim.tapBank(0, token));
    ASSERT_TRUE(events({"found", "state 3"}, from));
    const std::vector<Found> seen = cards(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(512, seen[0].type);

    // Read automatically through the bank-card template.
    ASSERT_TRUE(events({"autoread 0 EMV"}, from)) << log.text();
    auto card = rec->lastAutoReadCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(String::toHex(token), card->data().get("EMVtoken").toString());

    // No write: the terminal's transaction is closed without trip data.
    ASSERT_TRUE(events({"removed", "state 2"}, from));
    EXPECT_TRUE(log.waitFor("EMV transaction concluded", 30000));
    auto polls = sim.requests('B', 0x87);
    ASSERT_EQ(1u, polls.size());
    EXPECT_FALSE(polls[0].hasSubField('F'));
    EXPECT_TRUE(sim.tripData().empty());
    EXPECT_EQ(Manager::Searching, manager->status().state);

    // The tapped token reached the host, and no log line; nor did the one
    // the terminal's poll answer carries, as text or in a hex trace.
    for (const std::string& secret : {String::toHex(token), std::string("T0KEN5EC4E7"),
                                      String::toHex(Bytes{'T', '0', 'K', 'E', 'N', '5', 'E', 'C', '4', 'E', '7'})})
        EXPECT_TRUE(log.lines(secret).empty()) << secret << ": " << testing::PrintToString(log.lines(secret));
}

TEST_F(RuzavThroughManager, MifareSamInATerminalSlotIsFoundAndUnlocked)
{
    samtest::ScopedUnlockKeys keys({{"test", 1, 0, UnlockKey}});
    auto model = Sim::MifareSamModel::av2WithMaster(samtest::seq16(0x10));
    Sim::MifareSamModel::KeyEntry& entry = model->keyEntry(1);
    entry.keyA = entry.keyB = entry.keyC = UnlockKey;
    entry.verB = 1;
    entry.verC = 2;
    entry.setSet(samtest::AesUnlockSet);
    entry.used = true;
    model->setLocked(true);
    sim.putSam(2, model);

    start(true);
    ASSERT_TRUE(events({"samFound 2", "info Ruzav"}));
    ASSERT_TRUE(idle());
    auto sams = manager->sams();
    ASSERT_EQ(1u, sams.size());
    EXPECT_EQ(2, sams[0]->info().slot);
    EXPECT_TRUE(sams[0]->info().unlocked);
    EXPECT_EQ((std::vector<bool>{false, false, true, false}), manager->status().slots);
    // The exchanges went to terminal slot 3.
    auto apdus = sim.sideRequests(0x62);
    ASSERT_FALSE(apdus.empty());
    for (const auto& r : apdus)
        EXPECT_EQ(3, r.data.at(0));
}

TEST_F(RuzavThroughManager, SilentTerminalBringsErrorAndTheResetSignal)
{
    start();
    ASSERT_TRUE(idle());
    size_t from = rec->size();
    sim.setSilent(true);
    ASSERT_TRUE(events({"state 5", "error 100", "reset"}, from));
    EXPECT_EQ(Manager::Error, manager->status().state);
    EXPECT_EQ(100, manager->status().error.code());

    // It answers again: opened and in service again.
    from = rec->size();
    sim.setSilent(false);
    ASSERT_TRUE(events({"info Ruzav"}, from));
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000));
    EXPECT_TRUE(host->calls().empty()) << testing::PrintToString(host->calls());
}

TEST_F(RuzavThroughManager, DisplayStateFourAfterASamTimeOutRestartsTheService)
{
    samtest::ScopedUnlockKeys keys({{"test", 0, 0, samtest::seq16(0x10)}});
    sim.putSam(0, Sim::MifareSamModel::av2WithMaster(samtest::seq16(0x10)));
    LogCapture log;
    start(true);
    ASSERT_TRUE(events({"samFound 0", "info Ruzav"}));
    ASSERT_TRUE(idle());

    // A SAM command gets no answer, and the SAM has gone when the manager
    // checks it: nothing answers in the slot after the time-out.
    RuzavSim::SideReply silent;
    silent.silent = true;
    sim.scriptSide(0x62, {silent});
    sim.removeSam(0);
    nlohmann::json result;
    EXPECT_FALSE(manager->samCommand(0, 0, "getKeyEntry", {{"keyNo", 0}}, result));
    ASSERT_TRUE(events({"samRemoved 0"}));
    EXPECT_TRUE(log.waitFor("[Ruzav] SAM command timeout ===> Set m_SAMcmdTimeout", 30000));

    // The delayed first enable, then a later one that goes out at once: the
    // terminal shows state 4 right then, so the search that follows reads it.
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    ASSERT_TRUE(sim.waitFor([this] { return sim.requests('B', 0x85).size() == 1; }, 30000));
    ASSERT_TRUE(manager->disableRF());
    sim.notifyOn('B', 0x85, {0x03, 0x04});
    EXPECT_TRUE(host->calls().empty());
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    EXPECT_TRUE(eventually([&] { return hostCalled("restartService"); }, 30000))
        << testing::PrintToString(host->calls());
    EXPECT_EQ((std::vector<std::string>{"restartService"}), host->calls());
    EXPECT_TRUE(log.waitFor("[Ruzav] State 0x04 received after SAM command timeout ===> RESTART RFID!", 30000));
    EXPECT_TRUE(log.waitFor("[Ruzav] system(systemctl restart varnel) returned: 0", 30000));
}

TEST_F(RuzavThroughManager, FirmwareFileRunsTheTerminalsDownload)
{
    struct Row {
        const char* name;
        bool willReboot;
        std::vector<std::string> states;
        std::vector<int> sleeps;
    } rows[] = {
        // The download at the open, then the one the file asks for.
        {"no reboot", false, {"info Ruzav", "state 4", "state 1"}, {}},
        // The terminal reboots (a minute's wait): the next open downloads again.
        {"will reboot", true, {"info Ruzav", "state 4", "state 0", "info Ruzav"}, std::vector<int>(6, 10000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(fw + "/RuzavFW.mfh") << "ask";
        sim.clearRecords();
        if (row.willReboot) {
            // Downloaded at an earlier open in this process.
            Ruzav::Driver::setTmsUpdateSucceeded(true);
            RuzavSim::Reply reboot;
            reboot.type = 0;
            reboot.fields = {{'R', "099"}, {'g', "Will reboot"}};
            RuzavSim::Reply done;
            done.fields = {{'R', "000"}};
            sim.script('N', 0x90, {reboot, done});
        }
        start();
        ASSERT_TRUE(events(row.states));
        ASSERT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000));
        EXPECT_EQ((std::set<std::string>{"RuzavFW.mfh.done"}), names());
        EXPECT_EQ(2u, sim.requests('N', 0x90).size());
        EXPECT_TRUE(Ruzav::Driver::tmsUpdateSucceeded());
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(row.sleeps, sleeps);
            sleeps.clear();
        }
        stop();
        Utils::removePath(fw + "/RuzavFW.mfh.done");
        Ruzav::Driver::setTmsUpdateSucceeded(false);
    }
}

} // namespace
