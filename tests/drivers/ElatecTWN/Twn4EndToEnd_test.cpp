// The card manager with the real reader probe against the twn4-sim program
// on a symbolic link, as a validator runs against /dev/rfid.

#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "support/ControlSocket.h"
#include "support/RfidHarness.h"
#include "support/SamManagerBench.h"

#include "Vastrel/String.h"
#include "nfc/Reader.h"
#include "nfc/Tag.h"
#include "sam/Key.h"
#include "sam/MifareSAM.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using rfidtest::eventually;
using varnel_test::askLine;
using RFID::Manager;

const std::string SimProgram = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

// One run of the twn4-sim program; killed and reaped on every outcome.
class SimProcess
{
public:
    SimProcess(const std::string& link, const std::string& control, const std::string& log,
               const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {SimProgram, "--mode", "binary-crc", "--control", control};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(link);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&m_pid, SimProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            m_pid = -1;
    }
    ~SimProcess() { stop(); }

    bool running() const { return m_pid > 0; }

    // SIGTERM and wait; the exit status, -1 when it was not running.
    int stop()
    {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class Twn4EndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::access(SimProgram.c_str(), X_OK)) << SimProgram << ": build the twn4-sim target";
        char tmpl[] = "/tmp/varnel-twn4-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        link = dir + "/rfid";
        socket = dir + "/control";
        log = dir + "/sim.log";
    }

    void TearDown() override
    {
        if (manager) {
            manager->stop();
            manager.reset();
        }
        sim.reset();
        if (HasFailure())
            std::cerr << "twn4-sim output:\n" << readFile(log);
        ::unlink(log.c_str());
        ::unlink((dir + "/scenario.json").c_str());
        ::unlink(socket.c_str());
        ::unlink(link.c_str());
        ::rmdir(dir.c_str());
    }

    void startSim(const std::vector<std::string>& extra = {})
    {
        sim = std::make_unique<SimProcess>(link, socket, log, extra);
        ASSERT_TRUE(sim->running());
        ASSERT_TRUE(eventually([&] { return exists(link) && exists(socket); }, 30000)) << readFile(log);
    }

    // twn4-sim with an AV2 SAM in slot 1 and the card manager on its link
    // with SAMs enabled (and the default "samCheckMsec" of 600 s); returns
    // once the SAM was found and the manager is idle.
    void startWithSam()
    {
        {
            std::ofstream scenario(dir + "/scenario.json");
            scenario << R"({"sams": [{"slot": 1, "kind": "av2"}]})";
        }
        ASSERT_NO_FATAL_FAILURE(startSim({"--scenario", dir + "/scenario.json"}));
        RFID::Config config;
        config.setDevice(link);
        config.setSamEnabled(true);
        manager = std::make_unique<Manager>(config, std::make_shared<NFC::Reader>());
        rec.attach(*manager);
        manager->runAsync();
        ASSERT_GE(rec.waitFor("samFound 1", 10000), 0) << testing::PrintToString(rec.texts());
        ASSERT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000))
            << testing::PrintToString(rec.texts());
    }

    std::string dir, link, socket, log;
    std::unique_ptr<SimProcess> sim;
    // No card format reader: the cards are only found and lost.
    rfidtest::FactoryScript factory{"", {}};
    // The types of the tags found, as the engine announced them.
    std::mutex typesMutex;
    std::vector<int> foundTypes;
    std::unique_ptr<Manager> manager;
    rfidtest::Recorder rec;
};

TEST_F(Twn4EndToEnd, CardsComeAndGoAndThePulledDeviceComesBack)
{
    startSim();

    RFID::Config config;
    config.setDevice(link);
    config.setSamEnabled(false);
    manager = std::make_unique<Manager>(config, std::make_shared<NFC::Reader>());
    rec.attach(*manager);
    manager->onCardFound.connect([&](std::shared_ptr<NFC::Tag> tag) {
        std::lock_guard<std::mutex> lock(typesMutex);
        foundTypes.push_back(static_cast<int>(tag->type()));
    });
    manager->runAsync();

    // The probe found the module behind the link.
    ASSERT_GE(rec.waitFor("info Elatec", 10000), 0) << testing::PrintToString(rec.texts());
    EXPECT_EQ("Elatec", manager->info().model());
    EXPECT_EQ("TWN4", manager->info().manufacturer());
    EXPECT_EQ(link, manager->info().path());
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000));

    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    EXPECT_EQ(Manager::Searching, manager->status().state);
    // Searching lights LED bit 0, which is the module's LED 0x04.
    EXPECT_TRUE(eventually([&] { return askLine(socket, "status").find("leds=04 rf=1") != std::string::npos; },
                           10000))
        << askLine(socket, "status");

    // A card enters the field.
    size_t from = rec.size();
    ASSERT_EQ("OK card1", askLine(socket, "card ultralight 04A1B2C3D4E580"));
    ASSERT_GE(rec.waitFor("found 04A1B2C3D4E580", 30000, from), 0) << testing::PrintToString(rec.texts());
    // The recorder hears the event first; the type is noted right after.
    ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> lock(typesMutex); return !foundTypes.empty(); }, 30000));
    {
        std::lock_guard<std::mutex> lock(typesMutex);
        EXPECT_EQ(std::vector<int>{NFC::Tag::MifareUltralight}, foundTypes);
    }
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::CardFound; }, 30000));

    // ... and leaves it.
    from = rec.size();
    ASSERT_EQ("OK", askLine(socket, "remove card1"));
    ASSERT_GE(rec.waitFor("removed 04A1B2C3D4E580", 30000, from), 0) << testing::PrintToString(rec.texts());
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::Searching; }, 30000));

    // The device is pulled: the program ends and the link goes with it.
    from = rec.size();
    EXPECT_EQ(0, sim->stop());
    EXPECT_FALSE(exists(link));
    ASSERT_GE(rec.waitFor("state 5", 15000, from), 0) << testing::PrintToString(rec.texts());
    EXPECT_EQ(Manager::Error, manager->status().state);
    EXPECT_FALSE(manager->status().active);

    // A module appears on the same link: the engine opens it again.
    from = rec.size();
    startSim();
    ASSERT_GE(rec.waitFor("info Elatec", 15000, from), 0) << testing::PrintToString(rec.texts());
    EXPECT_TRUE(eventually([&] { return manager->status().state == Manager::Idle; }, 30000))
        << testing::PrintToString(rec.texts());
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    from = rec.size();
    ASSERT_EQ("OK card1", askLine(socket, "card ultralight 04112233445566"));
    ASSERT_GE(rec.waitFor("found 04112233445566", 30000, from), 0) << testing::PrintToString(rec.texts());
}

TEST_F(Twn4EndToEnd, SamInASlotIsFoundAndAuthenticatesThroughTheModule)
{
    ASSERT_NO_FATAL_FAILURE(startWithSam());
    Manager::Status s = manager->status();
    EXPECT_EQ((std::vector<bool>{false, true}), s.slots);
    ASSERT_EQ(1u, manager->sams().size());

    // Host authentication with the SAM's master key: the SAM command set's
    // APDUs, through the reader and the module's slot commands, to the model.
    auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(manager->sams()[0]->nfcSam());
    ASSERT_TRUE(mifare);
    EXPECT_NE(0, int(mifare->authenticateHost(std::vector<uint8_t>(16, 0x11), 0, 0)));
    EXPECT_EQ(0, int(mifare->authenticateHost(std::vector<uint8_t>(16, 0x00), 0, 0)));
}

// A SAM pulled from its slot is noticed at the first command that cannot
// reach it, and found and unlocked again soon after it is back: long before
// the probe period ("samCheckMsec", 600 s here) would look.
TEST_F(Twn4EndToEnd, APulledSamIsNoticedAtItsNextCommandAndFoundAgainWhenBack)
{
    samtest::ScopedWorkDir work; // "ks.dat" and "SAMstatuses"
    RFID::Secrets::UnlockKey zero;
    zero.name = "zero";
    zero.value = std::vector<uint8_t>(16, 0x00);
    samtest::ScopedUnlockKeys keys({zero});
    ASSERT_NO_FATAL_FAILURE(startWithSam());
    ASSERT_EQ(1u, manager->sams().size());
    EXPECT_TRUE(manager->sams()[0]->info().unlocked);
    ASSERT_TRUE(manager->enableRF(false, 0, 0)); // searching, as a validator waits

    // The first pass after the start probes every slot whatever the period,
    // so only the second round shows the command alone bringing the check.
    auto key = std::make_shared<RFID::Key>(0, 0, std::vector<uint8_t>(16, 0x00));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ("OK", askLine(socket, "pull 1"));
        size_t from = rec.size();
        EXPECT_FALSE(manager->unlockSam(1, key)) << "the SAM is gone";
        if (round == 2) {
            EXPECT_EQ(304, manager->error().code()) << "still listed when the command ran";
        }
        ASSERT_GE(rec.waitFor("samRemoved 1", 10000, from), 0) << testing::PrintToString(rec.texts());
        EXPECT_TRUE(manager->sams().empty());
        EXPECT_EQ((std::vector<bool>{false, false}), manager->status().slots);

        from = rec.size();
        ASSERT_EQ("OK", askLine(socket, "insert 1"));
        ASSERT_GE(rec.waitFor("samFound 1", 10000, from), 0) << testing::PrintToString(rec.texts());
        ASSERT_EQ(1u, manager->sams().size());
        EXPECT_TRUE(manager->sams()[0]->info().unlocked);
        EXPECT_EQ(Manager::Searching, manager->status().state);
    }
    manager->stop(); // before the working directory goes
    manager.reset();
}

} // namespace
