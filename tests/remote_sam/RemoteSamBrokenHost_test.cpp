// A validator whose host broker misbehaves still uses a peer's SAM over its
// other broker: both of its MQTT clients share the library's one thread, and
// the host client's trouble must not hold that thread.

#include "support/FakeConnackBroker.h"
#include "support/MosquittoBroker.h"
#include "support/RemoteSamFixture.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using varnel_test::FakeConnackBroker;
using varnel_test::VarnelNode;

class RemoteSamBrokenHost : public varnel_test::RemoteSamFixture
{
protected:
    // Waits until the text stands in the node's log after `from`.
    static bool logAfter(const VarnelNode& node, size_t from, const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (node.log(from).find(text) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

// B's host broker accepts each connection, answers no subscription and
// drops the session a second later, every time; B's remote-SAM client uses a
// healthy broker where A lends its SAM. B finds A's SAM in its usual time
// (the host client's failed subscriptions and their retries do not hold the
// library's thread), and over the next minute and more its remote-SAM client
// is never dropped, and whenever A's status withdraws the SAM and lists it
// again B reads it anew through A.
TEST_F(RemoteSamBrokenHost, APeersSamIsFoundAndKeptWhileTheHostBrokerDropsEverySession)
{
    startLender();
    if (HasFatalFailure())
        return;
    // A's retained status, listing its SAM, as B reads it.
    auto sub = m_broker.subscribe("pexo/a/rfid/status");
    ASSERT_TRUE(sub);
    const auto statuses = sub->wait(1, 30000);
    ASSERT_FALSE(statuses.empty());
    const std::string lending = statuses.back().payload;
    ASSERT_NE(std::string::npos, lending.find(m_lenderUid)) << lending;

    FakeConnackBroker host(0, 1000);
    ASSERT_TRUE(host.listening());
    VarnelNode::Options b;
    b.base = "pexo/b/rfid";
    b.mqtt = {{"url", "127.0.0.1:" + std::to_string(host.port())}};
    b.waitForHost = false;
    b.scenario = {{"mode", "binary-crc"}, {"sams", json::array()}};
    b.rfid = {{"samCheckMsec", 500},
              {"samServer", {{"broker", m_broker.url()}, {"topics", {"pexo/a/rfid"}}}}};
    m_b = std::make_unique<VarnelNode>(m_broker);
    ASSERT_TRUE(m_b->start(b)) << m_b->why();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                       .count());
    };

    // Far below the time the host client's 28 failing subscriptions would
    // take with a pause of two seconds each on the library's thread.
    const std::string found = "Found Remote SAM : " + m_lenderUid + " (pexo/a/rfid)";
    ASSERT_TRUE(logAfter(*m_b, 0, found, 30000))
        << "A's SAM not found by B within 30 s; the host broker took " << host.connects() << " connections";

    // The remote-SAM client's log lines (the host's are "[MQTT] ...").
    const struct {
        std::string text;
        const char* what;
    } troubles[] = {
        {"::Client] Disconnected from broker.", "B's remote-SAM client was dropped"},
        {"::Client] Connection failed", "B's remote-SAM client could not connect"},
    };
    auto troubleFree = [&]() -> ::testing::AssertionResult {
        const std::string log = m_b->log();
        for (const auto& t : troubles)
            if (log.find(t.text) != std::string::npos)
                return ::testing::AssertionFailure()
                       << t.what << " (" << elapsed() << " s after B started, the host broker dropped "
                       << host.drops() << " sessions)";
        return ::testing::AssertionSuccess();
    };
    const json withdrawn = {{"service", true}, {"device", {{"sams", json::array()}}}};
    const auto end = start + std::chrono::seconds(churnSeconds(90));
    int rounds = 0;
    for (; std::chrono::steady_clock::now() < end; ++rounds) {
        ASSERT_TRUE(troubleFree());
        ASSERT_TRUE(m_b->running());
        const size_t mark = m_b->log().size();
        const size_t markA = m_a->log().size();
        ASSERT_TRUE(m_broker.publish("pexo/a/rfid/status", withdrawn.dump(), 1, true));
        ASSERT_TRUE(logAfter(*m_b, mark, "Removing the SAM : " + m_lenderUid, 30000))
            << "A's withdrawal not taken in by B (" << elapsed() << " s after B started)";
        ASSERT_TRUE(m_broker.publish("pexo/a/rfid/status", lending, 1, true));
        ASSERT_TRUE(logAfter(*m_b, mark, found, 30000))
            << "A's SAM not read again by B within 30 s (" << elapsed() << " s after B started)";
        EXPECT_NE(std::string::npos, m_a->log(markA).find("Executing SAM command"))
            << "B read the SAM through A";
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    EXPECT_TRUE(troubleFree());
    // The misbehaviour went on all along.
    EXPECT_LE(5, host.drops()) << "sessions of B's host client dropped";
    EXPECT_NE(std::string::npos, m_b->log().find("[MQTT] Failed to subscribe to topic"));
    std::cout << rounds << " withdrawals and announcements of A's SAM; the host broker dropped " << host.drops()
              << " sessions\n";
}

} // namespace
