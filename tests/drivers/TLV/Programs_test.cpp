// The simulator programs t2151-sim and cvend-sim: scenario file, link or
// port, control socket, and a driver on the other end.

#include "drivers/T2151/Driver.h"
#include "drivers/cVEND/Driver.h"
#include "support/ChildProcess.h"
#include "support/ControlSocket.h"
#include "support/RfidHarness.h"

#include "Vastrel/Utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using rfidtest::eventually;
using varnel_test::askLine;
using varnel_test::Child;
using Bytes = std::vector<uint8_t>;

const std::string Bin = std::string(VARNEL_BINARY_DIR) + "/tests/";

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TlvPrograms : public testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/varnel-tlvsim-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        control = dir + "/control";
        log = dir + "/sim.log";
    }
    void TearDown() override
    {
        child.reset();
        if (HasFailure())
            std::cerr << "simulator output:\n" << readFile(log);
        Utils::removePath(dir);
    }
    void run(const std::string& program, const std::string& scenario, const std::string& target)
    {
        ASSERT_EQ(0, ::access((Bin + program).c_str(), X_OK)) << "build the " << program << " target";
        std::ofstream(dir + "/scenario.json") << scenario;
        int out = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        child = std::make_unique<Child>(
            std::vector<std::string>{Bin + program, "--scenario", dir + "/scenario.json", "--control", control, target},
            "", out);
        ::close(out);
        // A sanitized program on a busy machine can take many seconds to start.
        ASSERT_TRUE(eventually([&] { return exists(control); }, 60000)) << readFile(log);
    }

    // The replies the simulator has written so far.
    int replies() const
    {
        std::smatch m;
        std::string status = askLine(control, "status");
        return std::regex_search(status, m, std::regex(" replies=([0-9]+)")) ? std::stoi(m[1]) : -1;
    }

    std::string dir, control, log;
    std::unique_ptr<Child> child;
};

TEST_F(TlvPrograms, T2151SimOnItsLink)
{
    const std::string link = dir + "/rfid";
    run("t2151-sim", R"({"speed": 57600, "firmware": "1.2.9", "sams": [{"slot": 3, "kind": "av2"}]})", link);
    ASSERT_TRUE(exists(link));

    // Opened again, as the service does, when a busy machine made a ping
    // miss the reader's 50 ms.
    ZavivEzarez::Driver driver;
    ASSERT_TRUE(rfidtest::openWhenReady(driver, link, 115200));
    EXPECT_EQ("1.2.9", driver.info().firmware);
    std::string status = askLine(control, "status");
    EXPECT_NE(std::string::npos, status.find("speed=115200")) << status;
    EXPECT_EQ(2, driver.ISO7816_slotState(3));
    EXPECT_EQ(0, driver.ISO7816_slotState(0));

    EXPECT_EQ("OK card1", askLine(control, "card ultralight 04A1B2C3D4E580"));
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver.searchTag(type, uid, ats, 20000));
    EXPECT_EQ((Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80}), uid);

    EXPECT_EQ("OK", askLine(control, "hw 2"));
    EXPECT_FALSE(driver.status());
    EXPECT_EQ("OK", askLine(control, "mute on"));
    EXPECT_EQ("OK", askLine(control, "hw 0"));
    EXPECT_FALSE(driver.status());
    // Back: asked again while a busy machine makes the reader miss the
    // driver's second; then every one of those asks is answered, so that no
    // late reply stands in for the next one's.
    int before = replies();
    EXPECT_EQ("OK", askLine(control, "mute off"));
    int asked = 0;
    EXPECT_TRUE(eventually([&] { return ++asked, driver.status(); }, 30000));
    EXPECT_TRUE(eventually([&] { return replies() >= before + asked; }, 30000));
    EXPECT_EQ("OK", askLine(control, "omit"));
    EXPECT_FALSE(driver.status());
    EXPECT_EQ(0, askLine(control, "nonsense").rfind("ERR", 0));

    EXPECT_EQ("OK", askLine(control, "quit"));
    EXPECT_EQ(0, child->wait(30));
    EXPECT_FALSE(exists(link)) << "the device is gone";
}

TEST_F(TlvPrograms, CVendSimOnAPort)
{
    run("cvend-sim", R"({"updateResults": ["app ok", "sys ok"], "model": "cVEND plug"})", "0");
    std::smatch m;
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = readFile(log);
            return std::regex_search(text, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
        },
        60000))
        << text;
    int port = std::stoi(m[1]);

    CVendRemote::Driver driver;
    ASSERT_TRUE(rfidtest::openWhenReady(driver, "localhost", port));
    EXPECT_EQ("cVEND plug", driver.info().model);
    EXPECT_EQ("app ok", driver.info().appUpdateResult);
    EXPECT_EQ("OK", askLine(control, "ping 3"));
    ASSERT_TRUE(rfidtest::openWhenReady(driver, "127.0.0.1", port));
    EXPECT_EQ("OK", askLine(control, "quit"));
    EXPECT_EQ(0, child->wait(30));
}

} // namespace
