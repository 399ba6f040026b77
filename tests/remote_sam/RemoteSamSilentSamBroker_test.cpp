// A validator whose remote-SAM broker accepts connections but answers no
// subscription: the remote-SAM client's pending subscriptions fail whenever
// its session ends, and their failures come on the library's one thread,
// which the host client shares. Neither the client going away meanwhile nor
// the retries may harm the validator or its host client.

#include "support/FakeConnackBroker.h"
#include "support/MosquittoBroker.h"
#include "support/RemoteSamFixture.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using varnel_test::FakeConnackBroker;
using varnel_test::VarnelNode;
using Clock = std::chrono::steady_clock;

int secondsSince(Clock::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// A successful RPC answer; a time-out gives null.
bool completed(const json& answer)
{
    return answer.is_object() && answer.value("completed", false) == true;
}

// The end of a long log, where a crash leaves its report.
std::string tail(const std::string& log, size_t bytes = 6000)
{
    return log.size() <= bytes ? log : log.substr(log.size() - bytes);
}

class RemoteSamSilentSamBroker : public varnel_test::RemoteSamFixture
{
protected:
    // Logged by each init of the card manager as it builds a SAM manager.
    static constexpr const char* Rebuilt = "Starting SAMManager...";

    // Sixteen peers watched: 32 subscriptions hang in each session. Held two
    // seconds for each of their failures, the library's thread would miss
    // the host client's keep-alive (20 s, which the broker stretches to
    // 30 s).
    static json samServer(const FakeConnackBroker& broker)
    {
        json topics = json::array();
        for (int peer = 1; peer <= 16; ++peer)
            topics.push_back("pexo/v" + std::to_string(peer) + "/rfid");
        return {{"broker", broker.url()}, {"topics", topics}};
    }

    // Why the node is no longer up, with its log's end; empty while it runs.
    std::string ended(Clock::time_point start, const FakeConnackBroker& samBroker)
    {
        if (m_b->running())
            return std::string();
        const int status = m_b->stop(SIGKILL);
        const std::string log = m_b->log();
        const std::string report = sanitizerReport(log);
        return "varnel ended " + std::to_string(secondsSince(start)) + " s after it started, exit status " +
               std::to_string(status) + ", after " + std::to_string(countInLog(*m_b, 0, Rebuilt)) +
               " SAM managers and " + std::to_string(samBroker.connects()) +
               " connections to the SAM broker\n" + (report.empty() ? tail(log) : report);
    }
};

// Without a local SAM and with endless init retries, every init of the card
// manager builds a new SAM manager, whose remote-SAM client connects and
// subscribes, and drops the previous one while its subscriptions still hang
// on the silent broker. Ending such a client fails those subscriptions on
// the library's thread while the client goes: the validator stays up for a
// minute of such rebuilds and ends on SIGINT without a sanitizer report.
TEST_F(RemoteSamSilentSamBroker, SamManagersRebuiltWhileTheirSubscriptionsHangDoNotBringTheValidatorDown)
{
    FakeConnackBroker samBroker(0);
    ASSERT_TRUE(samBroker.listening());
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.scenario = {{"mode", "binary-crc"}, {"sams", json::array()}};
    b.rfid = {{"initReTries", -1}, {"samServer", samServer(samBroker)}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    const auto start = Clock::now();

    const auto end = start + std::chrono::seconds(churnSeconds(60));
    int answers = 0;
    while (Clock::now() < end) {
        const std::string why = ended(start, samBroker);
        ASSERT_TRUE(why.empty()) << why;
        // Not a measure of speed: the host is still served. Asked often, as
        // a busy host does: the library's thread takes up a new client's
        // connection when it next wakes, and a quiet host leaves most
        // clients without their CONNECT sent before the next init drops
        // them (asked every half second, a few in a minute got it out).
        if (completed(call(*m_b, "status/get", json::object(), 20000))) {
            ++answers;
        } else {
            const std::string gone = ended(start, samBroker);
            ASSERT_TRUE(gone.empty()) << gone;
            ADD_FAILURE() << "no answer to \"status/get\" " << secondsSince(start) << " s after start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string why = ended(start, samBroker);
    ASSERT_TRUE(why.empty()) << why;

    // The rebuilds went on all along, each with a client of its own.
    const size_t managers = countInLog(*m_b, 0, Rebuilt);
    EXPECT_LE(20u, managers) << "SAM managers built";
    EXPECT_LE(20, samBroker.connects()) << "connections to the SAM broker";
    EXPECT_LE(20u, countInLog(*m_b, 0, "ERROR No SAM Found. Re-Initiating"));

    const int status = m_b->stop(SIGINT);
    const std::string log = m_b->log();
    EXPECT_EQ(128 + SIGINT, status) << tail(log);
    EXPECT_EQ("", sanitizerReport(log));
    std::cout << managers << " SAM managers built, " << samBroker.connects() << " connections to the SAM broker, "
              << answers << " answers to \"status/get\" in " << secondsSince(start) << " s\n";
}

// The remote-SAM client's broker answers CONNECT, never a SUBSCRIBE, and
// drops each session a second later, so the client's subscriptions fail
// again and again and it retries them; the host client is on a healthy
// broker. A retry must never wait on the library's thread: the host answers
// "status/get" in its usual time throughout, and its broker never misses
// its keep-alive.
TEST_F(RemoteSamSilentSamBroker, HostAnswersInItsUsualTimeWhileTheSamBrokerDropsEverySession)
{
    FakeConnackBroker samBroker(0, 1000);
    ASSERT_TRUE(samBroker.listening());
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.scenario = {{"mode", "binary-crc"}, {"sams", json::array()}};
    b.rfid = {{"samServer", samServer(samBroker)}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    const auto start = Clock::now();
    const size_t brokerLogFrom = m_broker.logSize();

    // Milliseconds on a loaded machine; a pause of two seconds on the
    // library's thread shows as a slower answer or none.
    const auto bound = std::chrono::milliseconds(1500);
    std::vector<long> times;
    std::string slow;
    const auto end = start + std::chrono::seconds(churnSeconds(75));
    while (Clock::now() < end) {
        const std::string why = ended(start, samBroker);
        ASSERT_TRUE(why.empty()) << why;
        const auto asked = Clock::now();
        const bool answered = completed(call(*m_b, "status/get", json::object(), 30000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        times.push_back(answered ? long(took.count()) : -1);
        if ((!answered || took > bound) && slow.size() < 2000)
            slow += "  " + std::to_string(secondsSince(start)) + " s after start: " +
                    (answered ? std::to_string(took.count()) + " ms" : "no answer in 30 s") +
                    " (the SAM broker had dropped " + std::to_string(samBroker.drops()) + " sessions)\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Answered ones only; a missing answer stands in `slow`.
    std::vector<long> sorted;
    for (long t : times)
        if (t >= 0)
            sorted.push_back(t);
    std::sort(sorted.begin(), sorted.end());
    const long median = sorted.empty() ? -1 : sorted[sorted.size() / 2];
    const long slowest = sorted.empty() ? -1 : sorted.back();
    EXPECT_EQ("", slow) << "answers to \"status/get\" over " << bound.count() << " ms or missing, of "
                        << times.size() << " requests (median " << median << " ms)";

    // The host client kept its session: never dropped, no keep-alive missed.
    const std::string log = m_b->log();
    EXPECT_EQ(std::string::npos, log.find("[MQTT] Disconnected from MQTT Broker"))
        << "the host client lost its broker";
    const std::string brokerLog = m_broker.log().substr(brokerLogFrom);
    const size_t expired = brokerLog.find("exceeded timeout");
    if (expired != std::string::npos) {
        const size_t line = brokerLog.rfind('\n', expired);
        const size_t from = line == std::string::npos ? 0 : line + 1;
        ADD_FAILURE() << "the broker missed the host client's keep-alive: "
                      << brokerLog.substr(from, brokerLog.find('\n', expired) - from);
    }

    // The misbehaviour went on all along.
    EXPECT_LE(5, samBroker.drops()) << "sessions of the remote-SAM client dropped";
    EXPECT_NE(std::string::npos, log.find("[MQTT::Client] Failed to subscribe to topic"));
    EXPECT_EQ("", sanitizerReport(log));
    std::cout << times.size() << " requests \"status/get\" in " << secondsSince(start) << " s, "
              << sorted.size() << " answered: median " << median << " ms, slowest " << slowest
              << " ms; the SAM broker took " << samBroker.connects() << " connections and dropped "
              << samBroker.drops() << " sessions; "
              << countInLog(*m_b, 0, "[MQTT::Client] Failed to subscribe to topic")
              << " failed subscriptions of the remote-SAM client\n";
}

} // namespace
