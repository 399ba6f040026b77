// The card manager used from several threads at once: commands while the
// engine polls, the direct operations, LED commands against the manager
// thread's device traffic, and SAM events from a foreign thread.
// also run under ThreadSanitizer

#include "rfid/Manager.h"

#include "rfid/Config.h"
#include "sam/MifareSAM.h"
#include "sam/SAMManager.h"
#include "sim/SimDriver.h"
#include "sim/SimUltralight.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

using namespace rfidtest;
using RFID::Manager;

namespace {

// Counts device operations that overlap: the reader must never let two
// threads into the driver at once.
class OverlapDriver : public SimDriver
{
public:
    OverlapDriver() : SimDriver(2) {}

    mutable std::atomic<int> inside{0};
    mutable std::atomic<int> overlaps{0};
    std::atomic<int> ledCalls{0};

    bool setLEDs(uint8_t mask) override
    {
        Guard g(*this);
        ++ledCalls;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return SimDriver::setLEDs(mask);
    }
    bool setScreen(Screen s) override
    {
        Guard g(*this);
        return SimDriver::setScreen(s);
    }
    bool enableRF() override
    {
        Guard g(*this);
        return SimDriver::enableRF();
    }
    bool disableRF() override
    {
        Guard g(*this);
        return SimDriver::disableRF();
    }
    bool status() override
    {
        Guard g(*this);
        return SimDriver::status();
    }
    bool beep(uint8_t v, uint16_t f, uint16_t on, uint16_t off) override
    {
        Guard g(*this);
        return SimDriver::beep(v, f, on, off);
    }
    bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout) override
    {
        Guard g(*this);
        // Short polls keep the test quick; the overlap window stays open.
        return SimDriver::searchTag(type, uid, ats, std::min(timeout, 50));
    }
    bool ISO14443_checkPresence() override
    {
        Guard g(*this);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return SimDriver::ISO14443_checkPresence();
    }
    Info info() const override
    {
        Guard g(*this);
        return SimDriver::info();
    }

private:
    struct Guard {
        explicit Guard(const OverlapDriver& d) : d(d)
        {
            if (d.inside.fetch_add(1) != 0)
                ++d.overlaps;
        }
        ~Guard() { --d.inside; }
        const OverlapDriver& d;
    };
};

class ManagerConcurrency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SAM records carry dates made with mktime. Without TZ glibc re-reads
        // the zone name on each call under a lock of its own, which
        // ThreadSanitizer cannot see; a fixed TZ keeps that out of the report.
        ::setenv("TZ", "UTC", 0);
        config.setDevice(pty.path());
        config.setSamEnabled(true);
        config.setSamCheckPeriod(50); // probe SAMs often while commands run
        sim->putSam(0, std::make_shared<AtrSam>(NFC::MifareSAM::ExpectedATR_AV2));
        manager = std::make_unique<Manager>(config, readerFor(sim));
        rec.attach(*manager);
        manager->runAsync();
        ASSERT_GE(rec.waitFor("info", 10000), 0);
    }

    void TearDown() override
    {
        manager->stop();
        manager.reset();
    }

    std::shared_ptr<OverlapDriver> sim = std::make_shared<OverlapDriver>();
    Pty pty;
    RFID::Config config;
    Recorder rec;
    FactoryScript factory{"PexoLUC", {"PexoDESv1"}};
    std::unique_ptr<Manager> manager;
};

TEST_F(ManagerConcurrency, CommandsFromSeveralThreadsWhileTheEnginePolls)
{
    ASSERT_TRUE(manager->enableRF(true, 1, 0));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::set<int> allowed = {0, 101, 102, 103, 200, 201, 301, 305};
    std::atomic<int> unexpected{0};

    auto check = [&](bool ok) {
        ++answered;
        int code = manager->error().code();
        if (!ok && !allowed.count(code))
            ++unexpected;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                nlohmann::json result;
                switch ((i + t) % 5) {
                case 0: check(manager->beep(10, 1000, 1, 0)); break;
                case 1: check(bool(manager->readCard(i % 2 ? "auto" : "PexoDESv1", 1, 0))); break;
                case 2: check(manager->enableRF(true, 1, 0)); break;
                case 3: check(manager->samCommand(0, 0, "enable", {}, result)); break;
                case 4: check(manager->enableSam(0)); break;
                }
            }
        });
    }
    // The direct operations, meanwhile.
    threads.emplace_back([&] {
        while (!done) {
            manager->info();
            Manager::Status s = manager->status();
            (void)s;
            manager->error();
            manager->sams();
            manager->setLed(1);
        }
    });
    // A card comes and goes.
    threads.emplace_back([&] {
        auto a = std::make_shared<SimUltralight>(std::vector<uint8_t>{4, 1, 2, 3, 4, 5, 6});
        while (!done) {
            sim->putCard(a);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            sim->removeCard(a);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    // Remote SAM events arrive on a thread of their own.
    threads.emplace_back([&] {
        while (!done) {
            if (auto samManager = RFID::SAMManager::latest())
                if (auto sam = samManager->sam(0))
                    samManager->samChanged.emit(sam);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    for (int t = 0; t < 3; ++t)
        threads[size_t(t)].join();
    done = true;
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(answered.load(), 75);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(sim->overlaps.load(), 0);
    EXPECT_TRUE(manager->beep(10, 1000, 1, 0)); // still serving
}

TEST_F(ManagerConcurrency, LedCommandsTakeTurnsWithTheManagersDeviceCalls)
{
    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    // A DESFire card is watched by presence checks, back to back.
    sim->putCard(std::make_shared<PlainCard>(NFC::Tag::MifareDESFire, std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_GE(rec.waitFor("state 3", 10000), 0);

    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i)
                if (!manager->setLed(uint8_t(i & 3)))
                    ++refused;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GE(sim->ledCalls.load(), 120);
    EXPECT_EQ(sim->overlaps.load(), 0);
}

} // namespace
