// A TWN4 search shares the module with other threads one search command at
// a time: an LED change, a beep or the slot count from a command thread does
// not wait for the whole search, nor does a command queued for the card
// manager while it searches.

#include "drivers/ElatecTWN/Driver.h"
#include "nfc/Reader.h"
#include "nfc/SerialisedDriver.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"
#include "sim/SimUltralight.h"
#include "sim/Twn4Sim.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using rfidtest::eventually;
using rfidtest::openWhenReady;

constexpr uint16_t SearchCommand = 0x0500;
constexpr uint16_t BeepCommand = 0x0407;

class SearchTurns : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(openWhenReady(*inner, sim.path(), 9600, &error)) << error;
        sim.clearCommands();
    }

    Twn4Sim sim{Twn4Sim::Mode::BinaryCrc};
    std::shared_ptr<ElatecTWN::Driver> inner = std::make_shared<ElatecTWN::Driver>();
    NFC::SerialisedDriver device{inner};
};

TEST_F(SearchTurns, OtherCallsGetTheModuleBetweenSearchCommands)
{
    ASSERT_TRUE(device.searchesByCommand());
    std::atomic<bool> searching{true};
    int type = 0;
    Bytes uid, ats;
    bool found = false;
    // Far longer than any wait below: the search ends only when the card comes.
    std::thread searcher([&] {
        found = device.searchTag(type, uid, ats, 120000);
        searching = false;
    });
    // Whatever happens below, the card ends the search.
    auto card = std::make_shared<SimUltralight>();
    std::shared_ptr<void> endSearch(nullptr, [&](void*) {
        sim.putCard(card);
        searcher.join();
    });
    ASSERT_TRUE(sim.waitFor([](const auto& heard) { return heard.size() >= 2; }, 30000));

    auto others = std::async(std::launch::async, [&] {
        return device.ISO7816_slots() == 2 && device.setLEDs(0x01) && device.beep(10, 2000, 1, 0);
    });
    ASSERT_EQ(std::future_status::ready, others.wait_for(std::chrono::seconds(20)))
        << "the calls waited for the whole search";
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(searching) << "answered while the search went on";
    EXPECT_EQ(0x04, sim.leds());
    EXPECT_EQ(1u, sim.beeps().size());
    // ... and it goes on after them.
    EXPECT_TRUE(sim.waitFor(
        [](const std::vector<Twn4Sim::Command>& heard) {
            auto beep = std::find_if(heard.begin(), heard.end(), [](const auto& c) { return c.code == BeepCommand; });
            return std::any_of(beep, heard.end(), [](const auto& c) { return c.code == SearchCommand; });
        },
        10000));

    endSearch.reset();
    EXPECT_TRUE(found);
    EXPECT_EQ(NFC::Tag::MifareUltralight, type);
}

TEST_F(SearchTurns, SearchEndsWithoutATagWhenTheCallerGivesUp)
{
    std::atomic<bool> giveUp{false};
    auto search = std::async(std::launch::async, [&] {
        int type = 0;
        Bytes uid, ats;
        return device.searchTag(type, uid, ats, 120000, [&] { return giveUp.load(); });
    });
    ASSERT_TRUE(sim.waitFor([](const auto& heard) { return !heard.empty(); }, 30000));
    giveUp = true;
    ASSERT_EQ(std::future_status::ready, search.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(search.get());

    // A search of time-out 0 stays one search command.
    sim.clearCommands();
    int type = 0;
    Bytes uid, ats;
    EXPECT_FALSE(device.searchTag(type, uid, ats, 0));
    EXPECT_EQ(1u, sim.commands().size());
}

// The card manager polls the module without a pause while it searches; a
// command queued meanwhile is served after the search command under way.
TEST(SearchTurnsManager, BeepWhileSearchingWaitsForOneSearchCommand)
{
    Twn4Sim sim{Twn4Sim::Mode::BinaryCrc};
    // Each search command waits this long for a card: a whole search of the
    // manager (1000 ms) is several of them.
    sim.setSearchWaitMs(200);
    RFID::Config config;
    config.setDevice(sim.path());
    config.setSamEnabled(false);
    RFID::Manager manager(config, std::make_shared<NFC::Reader>());
    manager.runAsync();
    ASSERT_TRUE(eventually([&] { return manager.status().state == RFID::Manager::Idle; }, 20000));
    ASSERT_TRUE(manager.enableRF(false, 0, 0));
    ASSERT_TRUE(sim.waitFor([](const auto& heard) { return !heard.empty() && heard.back().code == SearchCommand; },
                            10000));

    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const size_t before = sim.commands(SearchCommand).size();
        ASSERT_TRUE(manager.beep(10, 2000, 1, 0));
        auto heard = sim.commands();
        size_t searches = 0;
        size_t beepAt = heard.size();
        for (size_t k = heard.size(); k-- > 0;) {
            if (heard[k].code == BeepCommand) {
                beepAt = k;
                break;
            }
        }
        ASSERT_LT(beepAt, heard.size());
        for (size_t k = 0; k < beepAt; ++k)
            searches += heard[k].code == SearchCommand;
        // The one under way when the beep was queued, and one more that may
        // have started before the queue was looked at.
        EXPECT_LE(searches - before, 2u);
    }
    manager.stop();
}

} // namespace
