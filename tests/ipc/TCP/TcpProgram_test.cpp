// The TCP command service in the built varnel program, against a TWN4 module
// played by twn4-sim with a PexoDESv1 card made for use without a SAM.

#include "ipc/TCP/TcpHost.h"
#include "support/ControlSocket.h"
#include "support/VarnelProcess.h"

#include "Vastrel/TCPServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace {

using json = nlohmann::json;
using tcptest::Bytes;
using tcptest::Host;
using varnel_test::VarnelProcess;

// Both paths are fixed by the build through VARNEL_BINARY_DIR, so the test runs the built varnel
// and the built twn4-sim, not installed copies.
const std::string Varnel = std::string(VARNEL_BINARY_DIR) + "/varnel";
const std::string Sim = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

// Listening on port 0 lets the system pick a free port. The probe reads which port it got and
// closes, so varnel can bind that number through -p.
unsigned short freePort()
{
    TCPServer probe;
    probe.listen(0, "127.0.0.1");
    const unsigned short port = probe.port();
    probe.close();
    return port;
}

class TcpProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal. m_dir only takes the name after the call has filled it in.
        char pattern[] = "/tmp/varnel-tcp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Both children are stopped even when the test passed. Their output is printed only on
        // failure, and varnel's stderr is cut to its first 60000 characters.
        m_varnel.kill(SIGKILL);
        m_sim.kill(SIGTERM);
        if (HasFailure()) {
            std::cerr << "--- varnel stderr ---\n" << m_varnel.err().substr(0, 60000) << "\n";
            std::cerr << "--- twn4-sim ---\n" << m_sim.err() << m_sim.out() << "\n";
        }
        // The single quotes keep the path one shell word.
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Sends one line to the simulator's control socket in the test directory and returns its
    // reply. Callers check only the first two characters for "OK".
    std::string control(const std::string& line) { return varnel_test::askLine(m_dir + "/control", line); }

    VarnelProcess m_sim;
    VarnelProcess m_varnel;
    std::string m_dir;
};

TEST_F(TcpProgram, HostDrivesAPexoDESv1Card)
{
    std::ifstream image(std::string(VARNEL_SOURCE_DIR) + "/tests/cards/PexoDESv1/created.card.json");
    json scenario;
    scenario["mode"] = "binary-crc";
    scenario["cards"] = json::array({{{"name", "v1"}, {"kind", "desfireEV1"}, {"uid", "04A1B2C3D4E580"},
                                      {"image", json::parse(image)}}});
    std::ofstream(m_dir + "/scenario.json") << scenario.dump();
    const std::string link = m_dir + "/rfid";
    // The simulator creates the control socket and the device link. The loop waits up to 500 × 20
    // ms = 10 s for the socket, then the link must exist.
    ASSERT_TRUE(m_sim.start(Sim, {"--scenario", m_dir + "/scenario.json", "--control", m_dir + "/control", link}));
    for (int i = 0; i < 500 && ::access((m_dir + "/control").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, ::access(link.c_str(), F_OK)) << m_sim.err();

    const unsigned short port = freePort();
    json conf;
    conf["mqtt"] = {{"enabled", false}};
    conf["tcp"] = {{"enabled", true}};
    // With samEnabled false no SAM is used. cardTypes maps the DESFire application "000003" to the
    // PexoDESv1 handler.
    conf["rfid"] = {{"device", link},
                    {"samEnabled", false},
                    {"cardTypes", {{"desfire", {{"000003", "PexoDESv1"}}}}}};
    std::ofstream(m_dir + "/varnel.conf") << conf.dump();
    ASSERT_TRUE(m_varnel.start(Varnel, {"-e", "-v", "-p", std::to_string(port), "-f", m_dir + "/varnel.conf", link}));
    // The port is only usable once this line reaches stderr. Connecting earlier could be refused.
    ASSERT_TRUE(m_varnel.waitForErr("[TCP] Listening on 127.0.0.1:" + std::to_string(port) + ".", 20000));

    Host host;
    ASSERT_TRUE(host.connect(port));
    // Each frame is length, opcode, 0, data, two checksum bytes, and next() returns length + 2
    // bytes. A 5-byte frame therefore carries no data, and the 46-byte version frame carries 41
    // bytes with opcode 0xC8.
    host.send(0xEA);
    EXPECT_EQ(5u, host.next().size());
    Bytes version = host.next();
    ASSERT_EQ(46u, version.size());
    EXPECT_EQ(0xC8, version[1]);

    host.send(0xE1);
    EXPECT_EQ(5u, host.next(30000).size());
    // Two frames are read back and thrown away. This round trip only ensures the search is in
    // force before the card enters the field.
    host.send(0xEA); // answered once Search has taken effect
    host.next();
    host.next();
    EXPECT_EQ("OK", control("put v1").substr(0, 2));
    Bytes found = host.next(30000);
    ASSERT_EQ(73u, found.size()) << m_varnel.err();
    EXPECT_EQ(0xC1, found[1]);

    // Credit 1000, then 3 tickets of 150.
    host.send(0xE5, {1, 1, 0x07, 0xE8, 0, 0, 0, 1, 1, 0x07, 0xE9, 0, 0, 0x03, 0xE8, 'T', '0', '0', '0', '1'});
    // The 0xE5 payload follows credit()'s layout: 2024-01-01, 00:00:00, expiry 2025-01-01
    // (0x07E9), amount 0x03E8 = 1000, terminal T0001. Its 5-byte frame comes first, then the empty
    // 0xC3 result.
    EXPECT_EQ(5u, host.next().size());
    EXPECT_EQ(IPC::TCP::Protocol::frame(0xC3, {}), host.next(30000));
    // This payload follows debit()'s layout: 3 tickets, value 0x00000096 = 150, terminal T0001,
    // route 0x1234. The balance becomes 1000 − 3 × 150 = 550.
    host.send(0xE2, {1, 1, 0x07, 0xE8, 0, 0, 0, 3, 0, 0, 0, 150, 'T', '0', '0', '0', '1', 0, 0, 0x12, 0x34});
    EXPECT_EQ(5u, host.next().size());
    EXPECT_EQ(IPC::TCP::Protocol::frame(0xC2, {}), host.next(30000));
    host.send(0xE6);
    host.next();
    Bytes info = host.next();
    ASSERT_EQ(111u, info.size());
    // Bytes 11 to 14 of the info frame hold the balance big-endian: 0x226 = 550.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x02, 0x26}), Bytes(info.begin() + 11, info.begin() + 15)) << "550";

    // The simulator's dump checks that the card's own value file holds 550, not just the service's
    // report.
    ASSERT_EQ("OK", control("dump v1 " + m_dir + "/after.json").substr(0, 2));
    std::ifstream after(m_dir + "/after.json");
    json card = json::parse(after);
    EXPECT_EQ(550, card["applications"][0]["files"][0]["value"]);

    EXPECT_EQ("OK", control("remove v1").substr(0, 2));
    // The service drops its card when the removal reaches it, a moment after
    // the manager reports it.
    ASSERT_TRUE(m_varnel.waitForErr("[TCP] Card removed!", 30000));
    // The 13-byte frame carries 8 data bytes. error[3] is the first of them.
    host.send(0xE6);
    host.next();
    Bytes error = host.next();
    ASSERT_EQ(13u, error.size());
    EXPECT_EQ(0xC0, error[1]);
    EXPECT_EQ(1, error[3]);
}

} // namespace
