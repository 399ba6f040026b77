// A validator that uses a peer's SAM loses its broker sessions again and
// again under message load: its clients reconnect while the library's one
// receive thread is busy with the other client's messages. This file is
// also run under ThreadSanitizer: there varnel itself is built with the
// checker, and a lock-order inversion between our locks and the library's
// shows in its log even in a run where the two threads do not meet.

#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/RemoteSamFixture.h"
#include "support/StrayFlood.h"
#include "support/VarnelNode.h"

#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define VARNEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNEL_UNDER_TSAN 1
#endif
#endif

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::StrayFlood;
using varnel_test::VarnelNode;

const std::string CardUid = "04A1B2C3D4E580";

#ifdef VARNEL_UNDER_TSAN
constexpr bool UnderTsan = true;
#else
constexpr bool UnderTsan = false;
#endif

// The first match of the pattern's group in the log after `from`.
std::string logged(const std::string& log, const std::string& pattern, size_t from = 0)
{
    std::smatch m;
    const std::string tail = log.substr(std::min(from, log.size()));
    return std::regex_search(tail, m, std::regex(pattern)) ? m[1].str() : std::string();
}

class RemoteSamReconnect : public varnel_test::RemoteSamFixture
{
protected:
    // Peers whose retained statuses B reads in at each reconnection.
    static constexpr int Peers = 48;

    // Retained statuses of about 4 kB for every peer "pexo/p/<n>/rfid",
    // listing no SAM; the broker keeps none over a restart.
    bool postPeerStatuses()
    {
        for (int i = 0; i < Peers; ++i) {
            const json status = {{"service", true},
                                 {"device", {{"sams", json::array()}, {"serial", std::string(4000, 'p')}}}};
            if (!m_broker.publish("pexo/p/" + std::to_string(i) + "/rfid/status", status.dump(), 1, true))
                return false;
        }
        return true;
    }

    // The broker's client with this id replaced by a short-lived one, as when
    // another device is given the same id: the broker drops B's session.
    bool takeClientId(const std::string& id)
    {
        return varnel_test::runProgram({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                                        std::to_string(m_broker.port()), "-i", id, "-t", "pexo/kick", "-n"}) == 0;
    }

    // Asks "status/get" until B answers, for up to timeoutMs: the host's
    // own client may itself be reconnecting after a broker restart.
    bool answers(VarnelNode& node, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            if (call(node, "status/get", json::object(), 5000)["completed"] == true)
                return true;
        } while (std::chrono::steady_clock::now() < end && node.running());
        return false;
    }

    // Waits until the text stands in the node's log after `from`; false at
    // once when the node ended (a sanitizer report ends it).
    static bool logAfter(VarnelNode& node, size_t from, const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (node.log(from).find(text) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= end || !node.running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // What a failure adds: B's last lines about its connections (the
    // fixture prints only the start of a long log) and a sanitizer report
    // of either varnel.
    std::string reports()
    {
        std::string text = "\nB's last lines about its connections:";
        std::istringstream lines(m_b ? m_b->log() : std::string());
        std::vector<std::string> last;
        for (std::string line; std::getline(lines, line);)
            if (line.find("[MQTT] ") != std::string::npos ||
                (line.find("::Client] ") != std::string::npos && line.find("onnect") != std::string::npos)) {
                last.push_back(line);
                if (last.size() > 12)
                    last.erase(last.begin());
            }
        for (const std::string& line : last)
            text += "\n  " + line;
        for (auto* node : {m_a.get(), m_b.get()})
            if (node && !sanitizerReport(node->log()).empty())
                text += "\n" + node->base() + ": " + sanitizerReport(node->log());
        return text;
    }
};

#ifdef VARNEL_UNDER_TSAN
// The environment a varnel child runs with, as NAME=value entries.
std::vector<std::string> environmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');)
        entries.push_back(entry);
    return entries;
}
#endif

// B uses A's SAM with both of its clients on one broker, the broker carrying
// thousands of messages a second on A's answer topic and the statuses of
// many peers retained. Over and over, a client takes B's host client id, its
// remote-SAM client id or both, or the broker is restarted on its port: B
// reconnects and answers every time, and reads a card through A's SAM at
// the end.
TEST_F(RemoteSamReconnect, AnswersAfterEveryReconnectionUnderLoad)
{
    startLender();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(postPeerStatuses());
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.scenario = {{"mode", "binary-crc"},
                  {"cards", {{{"name", "pass"}, {"kind", "desfireEV1"}, {"uid", CardUid}}}},
                  {"sams", json::array()}};
    // No checks of A's SAM: one cut short by a reconnection would set the SAM
    // aside, and with it B's subscription to A's answers, which carry the
    // load.
    b.rfid = {{"samCheckMsec", 600000},
              {"samServer", {{"broker", m_broker.url()}, {"topics", {"pexo/a/rfid", "pexo/p/+/rfid"}}}}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    ASSERT_TRUE(logAfter(*m_b, 0, "Found Remote SAM : " + m_lenderUid + " (pexo/a/rfid)", 60000));

#ifdef VARNEL_UNDER_TSAN
    // The checker's options of this run (its suppressions among them) reach
    // varnel: a report there is one that our own checks would give.
    if (const char* options = std::getenv("TSAN_OPTIONS")) {
        const auto env = environmentOf(m_b->pid());
        EXPECT_NE(env.end(), std::find(env.begin(), env.end(), std::string("TSAN_OPTIONS=") + options))
            << "varnel runs without this run's TSAN_OPTIONS";
        const std::string suppressions = logged(options, "suppressions=([^ :]+)");
        if (!suppressions.empty())
            EXPECT_EQ(0, ::access(suppressions.c_str(), R_OK)) << suppressions;
    }
#endif

    // A card made through A's SAM, out of the field again.
    ASSERT_TRUE(putInField(*m_b, "pass"));
    json created = call(*m_b, "card/create", {{"template", "PexoDESv4"}}, 120000);
    ASSERT_EQ(true, created["completed"]) << created;
    ASSERT_TRUE(takeOutOfField(*m_b, "pass"));

    const std::string hostId = logged(m_b->log(), R"(Connecting to MQTT broker \S+ \(clientId=([^)]+)\))");
    const std::string samId = logged(m_b->log(), R"(Connecting to broker:\S+ with clientId: ([^)]+)\))");
    ASSERT_FALSE(hostId.empty()) << "B's host client id in its log";
    ASSERT_FALSE(samId.empty()) << "B's remote-SAM client id in its log";

    // The host client, whose connected callback subscribes, is cut most
    // often.
    enum class Kick { HostId, SamClientId, BothIds, BrokerRestart };
    const struct {
        const char* what;
        Kick kick;
    } kicks[] = {
        {"its host client id taken", Kick::HostId},
        {"both its client ids taken", Kick::BothIds},
        {"its host client id taken", Kick::HostId},
        {"its remote-SAM client id taken", Kick::SamClientId},
        {"its host client id taken", Kick::HostId},
        {"the broker restarted", Kick::BrokerRestart},
    };
    const char* const HostConnected = "[MQTT] Connected to MQTT Broker";
    const char* const SamConnected = "::Client] Connected to broker:";

    // Three thousand answers a second keep the library's receive thread busy
    // whenever a client reconnects (a tenth of it under the checker, which
    // finds a lock-order inversion without the two threads meeting).
    StrayFlood load(m_broker, "pexo/a/rfid", UnderTsan ? 300 : 3000, 256);
    ASSERT_TRUE(load.connected());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(churnSeconds(120));
    auto elapsed = [&] {
        return int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                       .count());
    };
    int rounds = 0;
    for (; std::chrono::steady_clock::now() < end; ++rounds) {
        const auto& k = kicks[rounds % (sizeof kicks / sizeof kicks[0])];
        const size_t mark = m_b->log().size();
        const size_t markA = m_a->log().size();
        const bool host = k.kick != Kick::SamClientId;
        const bool sam = k.kick != Kick::HostId;
        switch (k.kick) {
        case Kick::HostId:
            ASSERT_TRUE(takeClientId(hostId));
            break;
        case Kick::SamClientId:
            ASSERT_TRUE(takeClientId(samId));
            break;
        case Kick::BothIds:
            ASSERT_TRUE(takeClientId(hostId));
            ASSERT_TRUE(takeClientId(samId));
            break;
        case Kick::BrokerRestart:
            ASSERT_TRUE(m_broker.restart()) << m_broker.log();
            ASSERT_TRUE(postPeerStatuses());
            break;
        }
        const std::string when = std::string(" after ") + k.what + " (round " + std::to_string(rounds + 1) + ", " +
                                 std::to_string(elapsed()) + " s)";
        if (host)
            ASSERT_TRUE(logAfter(*m_b, mark, HostConnected, 60000))
                << "B's host client not back" << when << reports();
        if (sam)
            ASSERT_TRUE(logAfter(*m_b, mark, SamConnected, 60000))
                << "B's remote-SAM client not back" << when << reports();
        ASSERT_TRUE(answers(*m_b, 60000)) << "B stopped answering" << when << reports();
        if (k.kick == Kick::BrokerRestart)
            ASSERT_TRUE(logAfter(*m_a, markA, HostConnected, 60000)) << "A not back" << when << reports();
    }
    std::cout << rounds << " rounds of reconnections in " << elapsed() << " s\n";

    // Work goes on: a read through A's SAM once B holds it again (a card
    // command cut by a reconnection may have dropped it until A's status
    // comes again).
    const size_t atA = m_a->log().size();
    bool read = false;
    for (int i = 0; i < 20 && !read; ++i) {
        ASSERT_TRUE(putInField(*m_b, "pass")) << reports();
        read = call(*m_b, "card/read", json::object(), 120000)["completed"] == true;
        ASSERT_TRUE(takeOutOfField(*m_b, "pass")) << reports();
        if (!read)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(read) << "a card read through A's SAM after the reconnections" << reports();
    EXPECT_NE(std::string::npos, m_a->log().find("SAM command executed successfully : authenticatePICCPart2", atA))
        << "the read went through A's SAM";
    EXPECT_TRUE(m_b->running());
    EXPECT_EQ("", sanitizerReport(m_b->log()));
    EXPECT_EQ("", sanitizerReport(m_a->log()));
}

} // namespace
