// The SAM manager's map, flags and signals while the card manager's thread
// probes and changes slots, a broker thread adds and removes SAMs, and the
// command services read SAM lists. This file is also run under ThreadSanitizer.

#include "sam/SAMManager.h"

#include "rfid/Config.h"
#include "sim/MifareSamModel.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

using namespace samtest;
using Model = Sim::MifareSamModel;

namespace {

const Bytes MasterKey = seq16(0x10);

TEST(SAMManagerConcurrency, BrokerThreadAndReadersRaceTheProbingThread)
{
    // Every SAM record's dates go through mktime. Without TZ glibc re-reads
    // the zone name on each call under a lock of its own, which
    // ThreadSanitizer cannot see; a fixed TZ keeps that out of the report.
    ::setenv("TZ", "UTC", 0);
    ScopedWorkDir work;
    RFID::Secrets::UnlockKey unlock;
    unlock.name = "builtin-a";
    unlock.value = MasterKey;
    ScopedUnlockKeys keys({unlock});
    RFID::SAMManager::setAfterRestart(true);
    RFID::Config config;
    config.setSamServer(RFID::Config::SAMServer()); // local SAMs: flags are kept

    auto sim = SimDriver::make(4);
    auto model = Model::av2WithMaster(MasterKey);
    sim->putSam(0, model);
    sim->putSam(2, Model::av2WithMaster(MasterKey));
    auto manager = std::make_shared<RFID::SAMManager>(openReader(sim), config);

    // SAMs the broker thread announces: one under a number of its own and one
    // under a reader slot's number.
    auto other = SimDriver::make(8);
    other->putSam(2, Model::av2WithMaster(MasterKey));
    other->putSam(6, Model::av2WithMaster(MasterKey));
    auto otherReader = openReader(other);
    auto remoteOwn = std::make_shared<RFID::SAM>(otherReader->turnOnSam(6));
    auto remoteShared = std::make_shared<RFID::SAM>(otherReader->turnOnSam(2));

    std::mutex eventsMutex;
    std::map<std::string, int> events;
    auto count = [&](const char* what) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        ++events[what];
    };
    manager->samFound.connect([&](std::shared_ptr<RFID::SAM>) { count("found"); });
    manager->samRemoved.connect([&](std::shared_ptr<RFID::SAM> s) {
        count("removed");
        manager->sams(); // a slot may call back into the manager
        (void)s->info();
    });
    manager->samChanged.connect([&](std::shared_ptr<RFID::SAM>) { count("changed"); });

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // the broker thread
        while (!done) {
            manager->addSAM(remoteOwn);
            manager->findSAM(remoteOwn->info().uid);
            manager->addSAM(remoteShared);
            manager->removeSAM(remoteShared);
            manager->removeSAM(remoteOwn);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] { // the command services
        while (!done) {
            for (const auto& s : manager->sams())
                (void)s->info().toJson();
            manager->slots();
            manager->statuses();
            manager->activeSam();
        }
    });
    threads.emplace_back([&] { // a SAM pulled out and put back
        while (!done) {
            sim->removeSam(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            sim->putSam(0, model);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    // The card manager's thread.
    for (int i = 0; i < 40; ++i) {
        manager->probe();
        manager->disableSam(2);
        manager->enableSam(2);
    }
    done = true;
    for (auto& t : threads)
        t.join();

    manager->probe();
    ASSERT_TRUE(manager->sam(2));
    EXPECT_EQ(manager->enableSam(2).code(), 0);
    EXPECT_EQ(manager->statuses(), "1111111111");
    std::lock_guard<std::mutex> lock(eventsMutex);
    EXPECT_GE(events["found"], 2);
    EXPECT_GE(events["changed"], 2);
}

} // namespace
