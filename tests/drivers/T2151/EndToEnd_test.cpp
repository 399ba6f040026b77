// The card manager with the real reader probe against the T2151 simulator on
// a symbolic link: cards found and lost, a silent reader and its return, and
// the firmware pass over ZMODEM to lrzsz rz.

#include "nfc/Reader.h"
#include "nfc/Tag.h"
#include "rfid/Config.h"
#include "rfid/FirmwareInstaller.h"
#include "rfid/Manager.h"
#include "sim/SimUltralight.h"
#include "sim/T2151Sim.h"
#include "support/RfidHarness.h"

#include "Vastrel/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using rfidtest::eventually;
using RFID::FirmwareInstaller;
using RFID::Manager;
using Bytes = std::vector<uint8_t>;

// The seven bytes appear in the manager's events as the hex text 04A1B2C3D4E580, which the found
// and removed waits match.
const Bytes Uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80};

// Each test gets its own temporary directory, a simulator reached through a symbolic link in it,
// and a firmware directory; the installer's sleeps are recorded instead of waited.
class T2151EndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/varnel-t2151-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        link = dir + "/rfid";
        firmwareDir = dir + "/fw";
        ASSERT_EQ(0, ::mkdir(firmwareDir.c_str(), 0755));
        // The simulator serves the link path, which is the device the manager's config names in
        // start().
        sim = std::make_unique<T2151Sim>(115200, link);
        // The lambda captures this and is guarded by the mutex because the test thread reads
        // sleeps while the running manager may call the hook.
        FirmwareInstaller::setSleep([this](int ms) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(ms);
        });
    }

    void TearDown() override
    {
        // The manager is stopped before the simulator is destroyed, so its thread stops working
        // the line first.
        if (manager) {
            manager->stop();
            manager.reset();
        }
        sim.reset();
        // Clearing the hook drops the lambda that captured this fixture, which is destroyed after
        // TearDown.
        FirmwareInstaller::setSleep(nullptr);
        Utils::removePath(dir);
    }

    // The recorder and the card-found handler are connected before runAsync, so events from the
    // first open are not missed.
    void start()
    {
        RFID::Config config;
        config.setDevice(link);
        config.setSamEnabled(false);
        config.setFirmwarePath(firmwareDir);
        manager = std::make_unique<Manager>(config, std::make_shared<NFC::Reader>());
        rec->attach(*manager);
        manager->onCardFound.connect([&](std::shared_ptr<NFC::Tag> tag) {
            std::lock_guard<std::mutex> lock(mutex);
            foundTypes.push_back(static_cast<int>(tag->type()));
        });
        manager->runAsync();
    }

    // A firmware file of random bytes; its content.
    Bytes firmware(const std::string& name, std::size_t size)
    {
        // Seeding with the size makes the content repeatable: the same size always gives the same
        // bytes.
        std::mt19937 gen(static_cast<unsigned>(size));
        Bytes content(size);
        for (auto& b : content)
            b = static_cast<uint8_t>(gen());
        std::ofstream(firmwareDir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return content;
    }

    // Only file names are compared, as a set, so listing order does not matter.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const std::string& p : Utils::listFiles(firmwareDir))
            out.insert(Utils::getFilenameFromFilepath(p));
        return out;
    }

    // The events in this order, each within 30 s.
    testing::AssertionResult events(const std::vector<std::string>& expected)
    {
        // Each search starts after the previous match, so the second "info T2151" in a list must
        // come after the "state 0" before it.
        size_t from = 0;
        for (const std::string& e : expected) {
            int at = rec->waitFor(e, 30000, from);
            if (at < 0)
                return testing::AssertionFailure()
                       << "no \"" << e << "\" in order in " << testing::PrintToString(rec->texts());
            from = size_t(at) + 1;
        }
        return testing::AssertionSuccess();
    }

    // The 9 skips the "progress " prefix, so "progress 42" gives 42.
    std::vector<int> progress() const
    {
        std::vector<int> out;
        for (const std::string& t : rec->texts())
            if (t.rfind("progress ", 0) == 0)
                out.push_back(std::stoi(t.substr(9)));
        return out;
    }

    std::string dir, link, firmwareDir;
    std::unique_ptr<T2151Sim> sim;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<rfidtest::Recorder> rec = std::make_unique<rfidtest::Recorder>();
    std::mutex mutex;
    std::vector<int> sleeps;
    std::vector<int> foundTypes;
};

TEST_F(T2151EndToEnd, CardsComeAndGoAndASilentReaderComesBack)
{
    start();
    ASSERT_GE(rec->waitFor("info T2151", 20000), 0) << testing::PrintToString(rec->texts());
    EXPECT_EQ("T21xx", manager->info().manufacturer());
    EXPECT_EQ("T2151", manager->info().model());
    ASSERT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000));

    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    // Starting from the current size keeps events recorded before the card was put from satisfying
    // the wait.
    size_t from = rec->size();
    auto card = std::make_shared<SimUltralight>(Uid);
    sim->putCard(card);
    ASSERT_GE(rec->waitFor("found 04A1B2C3D4E580", 10000, from), 0) << testing::PrintToString(rec->texts());
    ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> lock(mutex); return !foundTypes.empty(); }, 30000));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(NFC::Tag::MifareUltralight, foundTypes[0]);
    }
    from = rec->size();
    sim->removeCard(card);
    ASSERT_GE(rec->waitFor("removed 04A1B2C3D4E580", 10000, from), 0) << testing::PrintToString(rec->texts());

    // The reader falls silent: Error; it answers again: back in service.
    from = rec->size();
    sim->setMute(true);
    // The wait gives the manager up to 30 s to notice the mute and report state 5.
    ASSERT_GE(rec->waitFor("state 5", 30000, from), 0) << testing::PrintToString(rec->texts());
    from = rec->size();
    sim->setMute(false);
    ASSERT_GE(rec->waitFor("info T2151", 30000, from), 0) << testing::PrintToString(rec->texts());
    EXPECT_TRUE(eventually([&] { return manager->status().state != Manager::Error; }, 30000));
}

TEST_F(T2151EndToEnd, FirmwareReachesTheReaderAndItReboots)
{
    // Version 1.2.3 is newer than the simulator's 1.2.2, so a transfer follows; the "already
    // installed" row names 1.2.2 and sees none.
    Bytes content = firmware("T21xx.app.1.2.3.mfh", 150 * 1024);
    sim->setFirmwareVerdict(0, 1);
    start();
    ASSERT_TRUE(events({"info T2151", "state 4", "state 0"}));
    ASSERT_EQ(1u, sim->firmware().size());
    EXPECT_EQ("T21xx.app.1.2.3.mfh", sim->firmware()[0].name);
    EXPECT_TRUE(content == sim->firmware()[0].content) << "byte-identical";
    // After a successful pass the file is kept under its name with .done appended.
    EXPECT_EQ((std::set<std::string>{"T21xx.app.1.2.3.mfh.done"}), names());
    std::vector<int> p = progress();
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << testing::PrintToString(p);
    EXPECT_LE(p.back(), 100) << testing::PrintToString(p);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The single 60000 ms entry is recorded by the hook, not slept, so the test does not wait
        // a minute.
        EXPECT_EQ(std::vector<int>{60000}, sleeps) << "the reboot wait";
    }
    // Opened and described again after the reboot.
    EXPECT_TRUE(events({"info T2151", "state 4", "state 0", "info T2151"}));
}

TEST_F(T2151EndToEnd, FirmwareOutcomes)
{
    // killAfter of 0 lets rz finish; renamed is the only file expected afterwards and transfers
    // the simulator's count of transfers.
    struct Row {
        const char* name;
        const char* file;
        int verdict;
        std::size_t killAfter;
        const char* renamed;
        int transfers;
    } rows[] = {
        {"refused", "T21xx.app.1.2.3.mfh", 4, 0, "T21xx.app.1.2.3.mfh.failed", 1},
        {"already installed", "T21xx.app.1.2.2.mfh", 0, 0, "T21xx.app.1.2.2.mfh.done", 0},
        {"rz killed", "T21xx.app.1.2.3.mfh", 0, 20000, "T21xx.app.1.2.3.mfh.failed", 1},
    };
    // Every row builds a new simulator, manager and recorder, and removes its renamed file at the
    // end, so the next row sees only its own firmware.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        firmware(row.file, 100 * 1024);
        // The previous row's manager is already stopped, so replacing the simulator on the same
        // link is not seen by a running manager.
        sim = std::make_unique<T2151Sim>(115200, link);
        sim->setFirmwareVerdict(row.verdict, 1);
        sim->killRzAfter(row.killAfter);
        start();
        ASSERT_TRUE(events({"info T2151", "state 4", "state 1"}));
        EXPECT_EQ((std::set<std::string>{row.renamed}), names());
        EXPECT_EQ(row.transfers, sim->transfers());
        // Only a transfer that went through is kept, and reported at 100 %.
        bool through = row.transfers && !row.killAfter;
        EXPECT_EQ(through ? 1u : 0u, sim->firmware().size());
        if (row.killAfter) {
            std::vector<int> p = progress();
            EXPECT_EQ(0, std::count(p.begin(), p.end(), 100)) << testing::PrintToString(p);
        }

        // The line still answers commands.
        // (once the device has let the rest of an aborted transfer pass).
        EXPECT_TRUE(eventually(
            [&] {
                // The LED command's count before the call is the baseline; a rise within 1 s shows
                // the line answers again, retried for up to 20 s.
                std::size_t before = sim->requests(6).size();
                manager->setLed(0x01);
                return sim->waitFor(
                    [&](const std::vector<TlvSim::Request>& all) {
                        return std::count_if(all.begin(), all.end(), [](const TlvSim::Request& r) {
                                   return r.code == 6;
                               }) > static_cast<long>(before);
                    },
                    1000);
            },
            20000));
        EXPECT_EQ(Manager::Idle, manager->status().state);

        manager->stop();
        manager.reset();
        // A fresh recorder keeps the next row's event waits from matching this row's events.
        rec = std::make_unique<rfidtest::Recorder>();
        Utils::removePath(firmwareDir + "/" + row.renamed);
    }
}

} // namespace
