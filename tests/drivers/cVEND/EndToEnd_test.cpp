// The card manager with the real reader probe on "127.0.0.1:<port>" against
// the cVEND simulator: the terminal found first, cards found and lost, a
// silent terminal and its return, the firmware pass over the connection.

#include "nfc/Reader.h"
#include "rfid/Config.h"
#include "rfid/FirmwareInstaller.h"
#include "rfid/Manager.h"
#include "sim/CVendSim.h"
#include "sim/SimUltralight.h"
#include "support/RfidHarness.h"

#include "Vastrel/Utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using rfidtest::eventually;
using RFID::FirmwareInstaller;
using RFID::Manager;
using Bytes = std::vector<uint8_t>;

// Each test gets a fresh simulator, its own temporary firmware directory, and a list of every
// sleep the firmware installer asks for.
class CVendEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/varnel-cvend-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        // The installer's sleeps are recorded instead of slept, under the mutex, because the
        // manager runs on its own thread after runAsync.
        FirmwareInstaller::setSleep([this](int ms) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(ms);
        });
    }
    void TearDown() override
    {
        // The manager is stopped before the sleep hook is cleared and the directory removed, so no
        // running manager uses a hook that captures this fixture or a directory that is gone.
        if (manager) {
            manager->stop();
            manager.reset();
        }
        FirmwareInstaller::setSleep(nullptr);
        Utils::removePath(dir);
    }
    void start()
    {
        // The device is the simulator's address, the SAM is off, and the firmware path is the
        // temporary directory, so the installer sees only the files a test writes there.
        RFID::Config config;
        config.setDevice(sim.address());
        config.setSamEnabled(false);
        config.setFirmwarePath(dir);
        manager = std::make_unique<Manager>(config, std::make_shared<NFC::Reader>());
        // The recorder is attached before runAsync so it also sees the first events, such as the
        // "info cVEND" line the tests wait for.
        rec.attach(*manager);
        manager->runAsync();
    }
    // Bare file names, so the expected sets do not depend on the random directory name.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const std::string& p : Utils::listFiles(dir))
            out.insert(Utils::getFilenameFromFilepath(p));
        return out;
    }
    void file(const std::string& name)
    {
        // Each image holds "image " and its own name, for example "image dodad1-app-2.0.tar.gz".
        std::ofstream(dir + "/" + name) << "image " << name;
    }

    CVendSim sim;
    std::string dir;
    std::unique_ptr<Manager> manager;
    rfidtest::Recorder rec;
    std::mutex mutex;
    std::vector<int> sleeps;
};

TEST_F(CVendEndToEnd, CardsComeAndGoAndASilentTerminalComesBack)
{
    start();
    ASSERT_GE(rec.waitFor("info cVEND", 20000), 0) << testing::PrintToString(rec.texts());
    EXPECT_EQ("FEIG", manager->info().manufacturer());
    ASSERT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000));

    // RF is switched on first; a card put into the simulator is expected to be found only after
    // this.
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    // from marks how much has been recorded, so the next waitFor looks only at later events and
    // cannot match an earlier line.
    size_t from = rec.size();
    // The seven UID bytes appear in the events as the hex text "04112233445566".
    auto card = std::make_shared<SimUltralight>(Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    sim.putCard(card);
    ASSERT_GE(rec.waitFor("found 04112233445566", 10000, from), 0) << testing::PrintToString(rec.texts());
    from = rec.size();
    sim.removeCard(card);
    ASSERT_GE(rec.waitFor("removed 04112233445566", 10000, from), 0) << testing::PrintToString(rec.texts());

    from = rec.size();
    // The silent terminal must lead to "state 5", and its return must bring the terminal info
    // again.
    sim.setMute(true);
    ASSERT_GE(rec.waitFor("state 5", 30000, from), 0) << testing::PrintToString(rec.texts());
    from = rec.size();
    sim.setMute(false);
    ASSERT_GE(rec.waitFor("info cVEND", 30000, from), 0) << testing::PrintToString(rec.texts());
}

TEST_F(CVendEndToEnd, FirmwarePassOverTheConnection)
{
    file("dodad1-app-2.0.tar.gz");
    file("dodad2-fw-1.1.tar.gz"); // a system image: not for firmware 1.0.4
    sim.setFirmwareVerdict(0, 0);
    start();
    ASSERT_GE(rec.waitFor("state 4", 20000), 0) << testing::PrintToString(rec.texts());
    ASSERT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000))
        << testing::PrintToString(rec.texts());
    // The installed image is renamed with ".done"; the system image keeps its name because it was
    // not installed.
    EXPECT_EQ((std::set<std::string>{"dodad1-app-2.0.tar.gz.done", "dodad2-fw-1.1.tar.gz"}), names());
    ASSERT_EQ(1u, sim.firmware().size());
    EXPECT_EQ("dodad1-app-2.0.tar.gz", sim.firmware()[0].name);
    // Exactly one such request reached the simulator, and its bytes on the wire are compared
    // whole.
    auto announce = sim.requests(7);
    ASSERT_EQ(1u, announce.size());
    EXPECT_EQ((Bytes{0x1A, 0x00, 0x10, 0x01, 0x00, 0x01, 0x07, 0x10, 0x00, 0x04, 0x00, 0x00, 0x27, 0x10, 0x11, 0x00,
                     0x02, 0x00, 0x01, 0x9F, 0x48}),
              announce[0].wire);
}

} // namespace
