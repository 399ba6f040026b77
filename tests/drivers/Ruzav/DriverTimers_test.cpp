// The Ruzav driver's timer functions against the manager thread's calls.
// also run under ThreadSanitizer

#include "FakeHost.h"
#include "RuzavBench.h"

#include "drivers/Ruzav/Driver.h"
#include "support/CryptoCli.h"

#include <atomic>
#include <chrono>
#include <thread>

using ruzav_test::Bytes;

TEST(RuzavDriverTimers, TimerFunctionsAndSearchesNeverInterleave)
{
    RuzavSim sim;
    sim.start();
    CryptoCli::TempDir dir;
    std::string config = (dir.path() / "varnel.conf").string();
    std::ofstream(config) << "{\"rfid\": {}}";
    Ruzav::Driver::setTmsUpdateSucceeded(true);
    Ruzav::Driver::Options options;
    options.terminalAddress = "127.0.0.2";
    options.configPath = config;
    options.initialEnableDelayMs = 20;
    options.transactionMs = 30;
    auto host = std::make_shared<ruzav_test::FakeHost>();
    Ruzav::Driver driver(host, options);
    ASSERT_TRUE(driver.open("/dev/ttyPPP", 115200));

    // The delayed enable fires while this thread searches and asks status.
    ASSERT_TRUE(driver.enableRF());
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        int type = 0;
        Bytes uid, ats;
        driver.searchTag(type, uid, ats, 10);
        EXPECT_TRUE(driver.status());
    }
    EXPECT_TRUE(sim.waitFor([&] { return sim.requests('B', 0x85).size() == 1; }, 30000));

    // Bank taps whose transactions the timer terminates while searches and
    // completions go on; stopping the timer races its firing.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sim.notify({0x50}));
        ASSERT_TRUE(sim.notify({0x53, 0x00, 0x00, 0x00, 0x01, 0x42}));
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver.searchTag(type, uid, ats, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(25 + i * 2));
        std::string trip = "t";
        std::vector<std::string> out;
        int error = 0;
        driver.EMV_completeTransaction(trip, out, error);
        EXPECT_TRUE(driver.status());
        EXPECT_FALSE(driver.EMV_checkPresence());
    }
    EXPECT_TRUE(sim.headerErrors().empty());
    driver.close();
    sim.stop();
    Ruzav::Driver::setTmsUpdateSucceeded(false);
}
