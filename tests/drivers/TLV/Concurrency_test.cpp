// Card exchanges on one thread and LED changes from another on the same TLV
// driver: no frame is split, every answer belongs to its request.
// also run under ThreadSanitizer

#include "drivers/T2151/Driver.h"
#include "drivers/cVEND/Driver.h"
#include "sim/CVendSim.h"
#include "sim/T2151Sim.h"
#include "sim/Twn4SimScenario.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<Twn4SimScriptedCard> card()
{
    auto c = std::make_shared<Twn4SimScriptedCard>();
    c->uidBytes = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    c->atsBytes = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    c->answers[{0x6A}] = {0x00, 0xA9, 0xC0, 0x05};
    c->answers[{0x60}] = {0xAF, 0x04, 0x01, 0x01};
    return c;
}

void exchangeWhileLedsChange(NFC::Driver& driver, TlvSim& sim)
{
    sim.putCard(card());
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver.searchTag(type, uid, ats, 20000));

    constexpr int Rounds = 40;
    std::atomic<int> ledFailures{0};
    std::thread leds([&] {
        for (int i = 0; i < Rounds; ++i)
            if (!driver.setLEDs(static_cast<uint8_t>(i & 0x0F)))
                ++ledFailures;
    });
    int wrong = 0;
    for (int i = 0; i < Rounds; ++i) {
        Bytes out;
        bool odd = i % 2;
        if (!driver.ISO14443_TDX4(odd ? Bytes{0x60} : Bytes{0x6A}, out) ||
            out != (odd ? Bytes{0xAF, 0x04, 0x01, 0x01} : Bytes{0x00, 0xA9, 0xC0, 0x05}))
            ++wrong;
    }
    leds.join();
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, ledFailures.load());
    EXPECT_EQ(static_cast<std::size_t>(Rounds), sim.requests(6).size());
}

TEST(TlvConcurrency, SerialDriver)
{
    T2151Sim sim;
    ZavivEzarez::Driver driver;
    // Opened again when a busy machine made the open miss the device's
    // short ping, as the service does.
    ASSERT_TRUE(rfidtest::openWhenReady(driver, sim.path(), 115200));
    exchangeWhileLedsChange(driver, sim);
}

TEST(TlvConcurrency, NetworkDriver)
{
    CVendSim sim;
    CVendRemote::Driver driver;
    ASSERT_TRUE(rfidtest::openWhenReady(driver, "127.0.0.1", sim.port()));
    exchangeWhileLedsChange(driver, sim);
}

} // namespace
