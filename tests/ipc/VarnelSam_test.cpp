// The varnel program with the SAM in a TWN4 module's slot (twn4-sim on a
// link, mosquitto as the broker): a SAM's answer never ends the service,
// and a personalisation at -v leaves no key in the debug log.

#include "sam/Key.h"
#include "support/MosquittoBroker.h"
#include "support/Twn4Control.h"
#include "support/VarnelProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::twn4Control;
using varnel_test::VarnelProcess;

const std::string Varnel = std::string(VARNEL_BINARY_DIR) + "/varnel";
const std::string Sim = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

class VarnelSam : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        char pattern[] = "/tmp/varnel-sam-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
        ASSERT_TRUE(m_broker.start()) << m_broker.log();
        m_base = "test/s" + std::to_string(::getpid());
    }
    void TearDown() override
    {
        m_varnel.kill(SIGKILL);
        m_sim.kill(SIGTERM);
        if (HasFailure()) {
            std::cerr << "--- varnel stderr ---\n" << m_varnel.err().substr(0, 60000) << "\n";
            std::cerr << "--- twn4-sim ---\n" << m_sim.err() << m_sim.out() << "\n";
        }
        m_broker.stop();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    void startSim(const std::string& scenario)
    {
        std::ofstream(m_dir + "/scenario.json") << scenario;
        m_link = m_dir + "/rfid";
        m_control = m_dir + "/control";
        ASSERT_TRUE(m_sim.start(Sim, {"--scenario", m_dir + "/scenario.json", "--control", m_control, m_link}));
        for (int i = 0; i < 250 && ::access(m_control.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(0, ::access(m_link.c_str(), F_OK)) << m_sim.err();
    }

    // At debug level (-v), logging to standard error (-e).
    void startVarnel()
    {
        json conf;
        conf["mqtt"] = {{"url", "127.0.0.1:" + std::to_string(m_broker.port())}, {"base", m_base}};
        conf["tcp"] = json::object();
        conf["rfid"] = {{"device", m_link}, {"samCheckMsec", 600000}, {"samKeyStorePath", m_dir}};
        std::ofstream(m_dir + "/varnel.conf") << conf.dump();
        ASSERT_TRUE(m_varnel.start(Varnel, {"-e", "-v", "-f", m_dir + "/varnel.conf", m_link}));
        ASSERT_TRUE(m_varnel.waitForErr("[MQTT] Connected to MQTT Broker", 20000)) << m_varnel.err();
    }

    // An RPC's response envelope; null when none came.
    json rpc(const std::string& command, const std::string& payload, const std::string& id, int timeoutMs = 20000)
    {
        auto sub = m_broker.subscribe(m_base + "/" + command + "/response/" + id);
        if (!sub || !m_broker.publish(m_base + "/" + command + "/request/" + id, payload))
            return json();
        auto got = sub->wait(1, timeoutMs);
        return got.empty() ? json() : json::parse(got[0].payload, nullptr, false);
    }

    MosquittoBroker m_broker;
    VarnelProcess m_sim;
    VarnelProcess m_varnel;
    std::string m_dir, m_base, m_link, m_control;
};

std::shared_ptr<RFID::Key> key(const std::string& id, int position, uint8_t a, uint8_t b, uint8_t c)
{
    RFID::Key::Entry e;
    e.SET = 0x2000;
    e.keyA = std::vector<uint8_t>(16, a);
    e.keyB = std::vector<uint8_t>(16, b);
    e.keyC = std::vector<uint8_t>(16, c);
    return std::make_shared<RFID::Key>(id, position, e);
}

} // namespace

// A Harlo SAM that answers 00 00 to everything: the identity read at
// start-up fails, the service goes on and answers commands.
TEST_F(VarnelSam, SamAnsweringZeroStatusWordDoesNotEndTheService)
{
    startSim(R"({"mode":"binary-crc","sams":[{"slot":0,"kind":"harlo"}]})");
    ASSERT_EQ("OK", twn4Control(m_control, "sw 0 0000"));
    startVarnel();
    ASSERT_TRUE(m_varnel.waitForErr("Could not read version: (ff02)", 30000)) << m_varnel.err();
    json status = rpc("status/get", "", "st");
    ASSERT_FALSE(status.is_null()) << "the service answers after the SAM's answer";
    EXPECT_EQ(true, status["completed"]) << status;
    EXPECT_EQ(-1, m_varnel.wait(0)) << "still running";
}

// The keys of a personalisation travel to the SAM through the module, whose
// transport logs every frame at -v: none of them shows in the log.
TEST_F(VarnelSam, PersonalisationLeavesNoKeyInTheDebugLog)
{
    startSim(R"({"mode":"binary-crc","sams":[{"slot":0,"kind":"av2"}]})");
    startVarnel();
    ASSERT_TRUE(m_varnel.waitForErr("[SAM-0]", 30000)) << m_varnel.err();

    json keys = json::array();
    keys.push_back(key("MSK", 0, 0xA1, 0xA2, 0xA3)->toJson(true, 2));
    keys.push_back(key("K1", 1, 0xB4, 0xB5, 0xB6)->toJson(true, 2));
    keys.push_back(key("cur/MSK", 0, 0x00, 0x00, 0x00)->toJson(true, 2));
    json request = {{"slot", 0}, {"command", "personalize"}, {"args", {{"keys", keys}}}};
    json r = rpc("sam/command", request.dump(), "p1");
    ASSERT_FALSE(r.is_null()) << m_varnel.err();
    EXPECT_EQ(true, r["completed"]) << r;

    const std::string log = m_varnel.err();
    EXPECT_NE(std::string::npos, log.find("[PRS] > (")) << "the transport logged its frames";
    for (const char* secret : {"A1A1A1A1A1A1", "A2A2A2A2A2A2", "A3A3A3A3A3A3", "B4B4B4B4B4B4", "B5B5B5B5B5B5",
                               "B6B6B6B6B6B6"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}
