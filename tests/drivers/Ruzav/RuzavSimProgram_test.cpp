// The ruzav-sim program: a scenario, the control socket, and the readers
// talking to it as to the terminal.

#include "RuzavBench.h"

#include "support/ChildProcess.h"
#include "support/ControlSocket.h"
#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"

#include <fstream>

using namespace RuzavReader;

namespace {

// VARNEL_BINARY_DIR comes from the build; the program is looked for in its tests directory.
const std::string SimProgram = std::string(VARNEL_BINARY_DIR) + "/tests/ruzav-sim";

} // namespace

TEST(RuzavSimProgram, ServesTheTerminalAndItsControlSocket)
{
    ASSERT_EQ(0, ::access(SimProgram.c_str(), X_OK)) << "build the ruzav-sim target";
    CryptoCli::TempDir dir;
    std::string scenario = (dir.path() / "terminal.json").string();
    std::ofstream(scenario) << R"({"terminalId": "TERM0007", "appVersion": "PAY 9.9",
                                  "sams": [{"slot": 2, "kind": "harlo"}]})";
    std::string control = (dir.path() / "control").string();
    // The child gets the scenario file and the path of the control socket, and the test then
    // speaks to it only through askLine on that path.
    varnel_test::Child sim({SimProgram, "--scenario", scenario, "--control", control}, "");
    // A sanitized program on a busy machine can take many seconds to start.
    ASSERT_TRUE(varnel_test::waitUntil([&] { return varnel_test::askLine(control, "status").rfind("OK", 0) == 0; },
                                       60000));

    UDPClient client;
    UDPServer server;
    ASSERT_TRUE(client.connect("127.0.0.2", 33333));
    ASSERT_TRUE(server.listen(33333));
    BprotocolTransport transport(client, server);
    BprotocolReader reader(transport);
    Info info;
    // The answer comes from the scenario: firmware from appVersion, and terminalId as given.
    ASSERT_EQ(0, reader.getInfo(info));
    EXPECT_EQ("PAY 9.9", info.firmware);
    EXPECT_EQ("TERM0007", info.terminalId);
    std::vector<std::string> card;
    EXPECT_EQ(0, reader.completeEMVtransaction("trip-42", card));
    EXPECT_EQ("OK trip-42", varnel_test::askLine(control, "tripdata"));

    TCPClient side;
    side.setConnectTimeout(30000);
    side.connect("127.0.0.2", 33330);
    SideChannelTransport sideTransport(side);
    SideChannelReader sideReader(sideTransport);
    std::vector<uint8_t> atr;
    // Reader slot 3 is the scenario's slot 2: the reader's SAM slot numbers run one above the
    // terminal's, just as powerOnSAM(2) reaches sim slot 1 in the side-channel tests.
    ASSERT_EQ(0, sideReader.powerOnSAM(3, atr));
    EXPECT_EQ((std::vector<uint8_t>{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}), atr);
    EXPECT_EQ(0, sideReader.setLEDs(0x0A));
    EXPECT_EQ("OK", varnel_test::askLine(control, "notify 0301"));
    // The control command notify 0301 makes the sim push the frame 03 01, which arrives as an
    // unsolicited notice whose Data tag holds 01.
    auto notice = sideTransport.receive(30000);
    ASSERT_TRUE(notice);
    EXPECT_EQ((std::vector<uint8_t>{0x01}), notice->popTAG(TAGs::Data));
    std::string status = varnel_test::askLine(control, "status");
    EXPECT_NE(std::string::npos, status.find("leds=0A")) << status;
    EXPECT_EQ("OK", varnel_test::askLine(control, "silent on"));
    // With the sim silenced, disableRF gets no answer and returns 202.
    EXPECT_EQ(202, reader.disableRF());
    EXPECT_EQ(0, varnel_test::askLine(control, "bogus").rfind("ERR", 0));
    side.close();
    EXPECT_EQ("OK", varnel_test::askLine(control, "quit"));
    EXPECT_EQ(0, sim.wait(30));
}
