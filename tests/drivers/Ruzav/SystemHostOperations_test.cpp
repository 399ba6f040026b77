// The real host operations, with recording stubs named pppd, setserial and
// systemctl first in PATH: arguments arrive as vectors, never through a
// shell, and only the pppd started here is stopped.

#include "drivers/Ruzav/SystemHostOperations.h"
#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class StubPath
{
public:
    StubPath()
    {
        m_oldPath = getenv("PATH") ? getenv("PATH") : "";
        std::string stubs = std::string(VARNEL_SOURCE_DIR) + "/tests/support/host-stubs";
        setenv("PATH", (stubs + ":" + m_oldPath).c_str(), 1);
        m_log = (m_dir.path() / "calls.log").string();
        setenv("VARNEL_HOST_STUB_LOG", m_log.c_str(), 1);
    }
    ~StubPath()
    {
        setenv("PATH", m_oldPath.c_str(), 1);
        unsetenv("VARNEL_HOST_STUB_LOG");
    }
    std::string calls() const
    {
        std::ifstream in(m_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    CryptoCli::TempDir m_dir;
    std::string m_oldPath;
    std::string m_log;
};

} // namespace

TEST(RuzavSystemHost, ArgumentsReachTheProgramsWhole)
{
    StubPath stubs;
    Ruzav::SystemHostOperations host;
    const std::string device = "/dev/ttyS9; touch " + (stubs.dir() / "x").string();
    EXPECT_EQ(0, host.setLowLatency(device));
    EXPECT_EQ(0, host.restartService());
    EXPECT_EQ("setserial\narg:" + device + "\narg:low_latency\nend\n"
              "systemctl\narg:restart\narg:varnel\nend\n",
              stubs.calls());
    EXPECT_FALSE(std::filesystem::exists(stubs.dir() / "x"));
}

TEST(RuzavSystemHost, OnlyThePppdStartedHereIsStopped)
{
    StubPath stubs;
    Ruzav::SystemHostOperations host;
    EXPECT_EQ(0, host.pppdId());
    host.stopPppd(); // none started: nothing happens
    ASSERT_EQ(0, host.startPppd("/dev/ttyS9", 115200));
    pid_t pid = host.pppdId();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ::kill(pid, 0));
    // The stub records its arguments as it starts.
    const std::string expected = "pppd\narg:/dev/ttyS9\narg:115200\narg:nodetach\nend\n";
    ASSERT_TRUE(varnel_test::waitUntil([&] { return stubs.calls() == expected; }, 20000)) << stubs.calls();
    // A second start while it runs starts nothing.
    EXPECT_EQ(0, host.startPppd("/dev/ttyS9", 115200));
    EXPECT_EQ(pid, host.pppdId());
    host.stopPppd();
    EXPECT_EQ(0, host.pppdId());
    EXPECT_NE(0, ::kill(pid, 0)); // killed and reaped
    EXPECT_EQ(expected, stubs.calls());
}

TEST(RuzavSystemHost, InterfacesAndFlags)
{
    Ruzav::SystemHostOperations host;
    EXPECT_TRUE(host.interfaceExists("lo"));
    EXPECT_FALSE(host.interfaceExists("ppp-none-such"));
    std::string flags;
    if (!host.interfaceExists("ppp0")) {
        EXPECT_FALSE(host.readPppFlags(flags));
    }
}
