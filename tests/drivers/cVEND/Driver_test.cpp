// CVendRemote::Driver against the cVEND simulator on a loopback port:
// which device strings it takes, the ping, the description, the firmware
// transfer over the connection.

#include "drivers/cVEND/Driver.h"
#include "sim/CVendSim.h"
#include "support/RfidHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using rfidtest::openWhenReady;

// The open pings with the terminal's 200 ms, which a busy machine can miss;
// the service opens again, reusing the connection, and so do the tests.
bool open(CVendRemote::Driver& driver, const CVendSim& sim, std::string* error = nullptr)
{
    return openWhenReady(driver, "127.0.0.1", sim.port(), error);
}

TEST(CVendDriver, DeviceStrings)
{
    CVendSim sim;
    CVendRemote::Driver driver;
    std::string error = "untouched";
    // Refused before any connection is tried, so no connect time-out runs:
    // not even "127.1", which a resolver would take to the simulator.
    EXPECT_FALSE(driver.open("/dev/rfid", 1973, &error));
    EXPECT_FALSE(driver.open("terminal.example", sim.port(), &error)) << "host names are not resolved";
    EXPECT_FALSE(driver.open("127.1", sim.port(), &error)) << "nor short forms";
    EXPECT_EQ("untouched", error);

    ASSERT_TRUE(openWhenReady(driver, "localhost", sim.port(), &error)) << error;
    EXPECT_TRUE(driver.isOpen());
    // The simulator takes connections in order: the one this ping came on
    // is its first, so none of the refused strings reached it.
    ASSERT_GE(sim.requests().size(), 2u) << "ping and description";
    EXPECT_EQ(1, sim.requests()[0].connection) << "no traffic from the refusals";
    EXPECT_EQ((TlvSim::Tlvs{{1, {9}}, {21, {0xDE, 0xAD, 0xBE, 0xEF}}}), sim.requests()[0].tlvs);
    EXPECT_TRUE(driver.close());
    EXPECT_FALSE(driver.isOpen());
}

TEST(CVendDriver, RefusedConnectionGivesTheClientsText)
{
    // A port nobody listens on: bound, never listening.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
    CVendRemote::Driver driver;
    std::string error;
    EXPECT_FALSE(driver.open("127.0.0.1", ntohs(a.sin_port), &error));
    EXPECT_FALSE(error.empty());
    ::close(s);
}

TEST(CVendDriver, PingAnsweredThreeIsAccepted)
{
    CVendSim sim;
    sim.setPingResult(3);
    CVendRemote::Driver driver;
    EXPECT_TRUE(open(driver, sim));
}

// A silent ping fails the open and leaves the connection, which the next
// open on the same driver goes on using.
TEST(CVendDriver, SilentPingKeepsTheConnectionForTheNextOpen)
{
    CVendSim sim;
    CVendRemote::Driver driver;
    sim.setMute(true);
    EXPECT_FALSE(driver.open("127.0.0.1", sim.port()));
    EXPECT_FALSE(driver.isOpen());
    sim.setMute(false);
    EXPECT_TRUE(open(driver, sim));
    auto requests = sim.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(1, requests[1].connection) << "the silent ping's connection";
}

// A reply without tag 2 is a failed operation, never an exception.
TEST(CVendDriver, ReplyWithoutResultFailsWithoutThrowing)
{
    CVendSim sim;
    CVendRemote::Driver driver;
    sim.omitResult();
    bool opened = true;
    EXPECT_NO_THROW(opened = driver.open("127.0.0.1", sim.port()));
    EXPECT_FALSE(opened);
    ASSERT_TRUE(open(driver, sim));
    sim.omitResult();
    EXPECT_NO_THROW(EXPECT_FALSE(driver.status()));
    sim.omitResult();
    EXPECT_NO_THROW(EXPECT_FALSE(driver.setLEDs(1)));
    EXPECT_TRUE(driver.status());
}

TEST(CVendDriver, UpdateResultTexts)
{
    CVendSim sim;
    CVendRemote::Driver driver;
    sim.setUpdateResults({std::string("app 1.0.5\0junk", 14), "sys ok"});
    ASSERT_TRUE(open(driver, sim));
    NFC::Driver::Info info = driver.info();
    EXPECT_EQ("FEIG", info.manufacturer);
    EXPECT_EQ("app 1.0.5", info.appUpdateResult) << "up to the zero byte";
    EXPECT_EQ("sys ok", info.sysUpdateResult);
    EXPECT_EQ("n/a", info.deviceUID);

    // One text: the second keeps its value; none: both keep theirs.
    sim.setUpdateResults({"app again"});
    ASSERT_TRUE(open(driver, sim));
    EXPECT_EQ("app again", driver.info().appUpdateResult);
    EXPECT_EQ("sys ok", driver.info().sysUpdateResult);
    sim.setUpdateResults({});
    ASSERT_TRUE(open(driver, sim));
    EXPECT_EQ("app again", driver.info().appUpdateResult);
}

class CVendFirmware : public testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/varnel-cvend-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        file = dir + "/dodad1-app-2.0.tar.gz";
        std::mt19937 gen(7);
        content.resize(120 * 1024);
        for (auto& b : content)
            b = static_cast<uint8_t>(gen());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(open(driver, sim));
        sim.clearRequests();
    }
    void TearDown() override
    {
        std::remove(file.c_str());
        ::rmdir(dir.c_str());
    }

    CVendSim sim;
    CVendRemote::Driver driver;
    std::string dir, file;
    Bytes content;
};

TEST_F(CVendFirmware, AnnouncedThenTransferredThenVerdict)
{
    sim.setFirmwareVerdict(0, 1);
    bool reboot = false;
    std::vector<int> percents;
    ASSERT_TRUE(driver.updateFirmware(file, reboot, [&](int p, int, int) { percents.push_back(p); }));
    EXPECT_TRUE(reboot);
    auto announce = sim.requests(7);
    ASSERT_EQ(1u, announce.size());
    EXPECT_EQ((Bytes{0x1A, 0x00, 0x10, 0x01, 0x00, 0x01, 0x07, 0x10, 0x00, 0x04, 0x00, 0x00, 0x27, 0x10, 0x11,
                     0x00, 0x02, 0x00, 0x01, 0x9F, 0x48}),
              announce[0].wire);
    ASSERT_EQ(1u, sim.firmware().size());
    EXPECT_EQ("dodad1-app-2.0.tar.gz", sim.firmware()[0].name);
    EXPECT_TRUE(content == sim.firmware()[0].content);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(0, percents.front());
    EXPECT_EQ(100, percents.back());

    // Without tag 17 the flag is left as it was.
    sim.setFirmwareVerdict(0, -1);
    reboot = true;
    ASSERT_TRUE(driver.updateFirmware(file, reboot, nullptr));
    EXPECT_TRUE(reboot);
    sim.setFirmwareVerdict(0, 0);
    ASSERT_TRUE(driver.updateFirmware(file, reboot, nullptr));
    EXPECT_FALSE(reboot);

    sim.setFirmwareVerdict(9, 1);
    EXPECT_FALSE(driver.updateFirmware(file, reboot, nullptr)) << "refused";
    EXPECT_TRUE(driver.status()) << "and the connection still serves";
}

TEST_F(CVendFirmware, KilledReceiverFailsAndTheLineAnswersAgain)
{
    sim.killRzAfter(20000);
    bool reboot = false;
    std::vector<int> percents;
    EXPECT_FALSE(driver.updateFirmware(file, reboot, [&](int p, int, int) { percents.push_back(p); }));
    EXPECT_TRUE(sim.firmware().empty());
    EXPECT_EQ(0, std::count(percents.begin(), percents.end(), 100)) << "no 100 % for a failed transfer";
    // Once the device has let the rest of the aborted transfer pass.
    bool answered = false;
    for (auto end = Clock::now() + std::chrono::seconds(20); !answered && Clock::now() < end;)
        answered = driver.status();
    EXPECT_TRUE(answered);
}

} // namespace
