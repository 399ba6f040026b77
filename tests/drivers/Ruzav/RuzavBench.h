/*
 * Connects the driver's three readers to a RuzavSim started for each test. Two B-protocol readers
 * each use a UDP client and server pair on one port: 33333 for b and 33332 for n. The side-channel
 * reader uses one TCP connection on port 33330. SetUp starts the sim, opens the links and waits up
 * to 30 s for the sim to report the side connection; only then does it give each reader a Timing
 * from the shared FakeClock. TearDown closes the side connection before it stops the sim, and
 * writeConfig points b, n and sc alike at one file.
 */
#pragma once
// The Ruzav readers connected to a RuzavSim on 127.0.0.2, as the driver
// connects them, with a clock the test moves.

#include "drivers/Ruzav/BprotocolReader.h"
#include "drivers/Ruzav/BprotocolTransport.h"
#include "drivers/Ruzav/SideChannelReader.h"
#include "drivers/Ruzav/SideChannelTransport.h"
#include "sim/RuzavSim.h"

#include "Vastrel/TCPClient.h"
#include "Vastrel/UDPClient.h"
#include "Vastrel/UDPServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ruzav_test {

using Bytes = std::vector<uint8_t>;

// A NonEMVcardPresent notice of a DESFire card: UID, an ATS 75 77 81, kind 01 01.
inline Bytes desfireRecord(const Bytes& uid)
{
    // Six header bytes, then the UID, then the nine-byte tail: a 7-byte UID gives a 22-byte
    // record, with 7 in the sixth byte.
    Bytes r{0x38, 0, 0, 0, 0, static_cast<uint8_t>(uid.size())};
    r.insert(r.end(), uid.begin(), uid.end());
    Bytes tail{0x02, 0xAA, 0xBB, 0x03, 0x75, 0x77, 0x81, 0x01, 0x01};
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// Monotonic time that advances by stepMs at every reading; sleeps are
// recorded and advance it too.
struct FakeClock {
    std::mutex lock;
    double now = 0;
    double stepMs = 0;
    std::vector<int> sleeps;

    RuzavReader::Timing timing()
    {
        RuzavReader::Timing t;
        // A reading returns the time before it steps, so with stepMs 1000 three readings give 0,
        // 1000 and 2000; the lambdas capture this, so the FakeClock has to outlive each Timing it
        // hands out.
        t.monotonicMillis = [this] {
            std::lock_guard<std::mutex> g(lock);
            double value = now;
            now += stepMs;
            return value;
        };
        t.sleepMillis = [this](int ms) {
            std::lock_guard<std::mutex> g(lock);
            sleeps.push_back(ms);
            now += ms;
        };
        return t;
    }
};

class RuzavLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.start();
        ASSERT_TRUE(bClient.connect("127.0.0.2", 33333));
        ASSERT_TRUE(bServer.listen(33333));
        ASSERT_TRUE(nClient.connect("127.0.0.2", 33332));
        ASSERT_TRUE(nServer.listen(33332));
        side.setConnectTimeout(5000);
        side.connect("127.0.0.2", 33330);
        side.setReadTimeout(10000);
        side.setWriteTimeout(10000);
        ASSERT_TRUE(sim.waitFor([this] { return sim.sideConnected(); }, 30000));
        b.setTiming(clock.timing());
        n.setTiming(clock.timing());
        sc.setTiming(clock.timing());
    }

    void TearDown() override
    {
        side.close();
        sim.stop();
    }

    // Writes a configuration file and points both readers at it.
    std::string writeConfig(const std::string& dir, const std::string& json)
    {
        std::string path = dir + "/test.conf";
        std::ofstream(path) << json;
        n.setConfigPath(path);
        b.setConfigPath(path);
        sc.setConfigPath(path);
        return path;
    }

    static RuzavSim::Reply reply(std::vector<RuzavSim::Field> fields, int type = 1)
    {
        RuzavSim::Reply r;
        r.fields = std::move(fields);
        r.type = type;
        return r;
    }

    RuzavSim sim;
    UDPClient bClient;
    UDPServer bServer;
    UDPClient nClient;
    UDPServer nServer;
    TCPClient side;
    // Members are built in declaration order, so each transport's clients and each reader's
    // transport are declared above it.
    RuzavReader::BprotocolTransport bTransport{bClient, bServer};
    RuzavReader::BprotocolTransport nTransport{nClient, nServer};
    RuzavReader::SideChannelTransport sideTransport{side};
    RuzavReader::BprotocolReader b{bTransport};
    RuzavReader::BprotocolReader n{nTransport};
    RuzavReader::SideChannelReader sc{sideTransport};
    FakeClock clock;
};

} // namespace ruzav_test
