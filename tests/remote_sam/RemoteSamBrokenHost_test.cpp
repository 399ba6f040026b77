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
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using varnel_test::FakeConnackBroker;
using varnel_test::VarnelNode;

// How long the host broker's misbehaviour is watched: VARNEL_CHURN_SECONDS
// (for long runs by hand), else the given time.
int watchSeconds(int seconds)
{
    const char* text = std::getenv("VARNEL_CHURN_SECONDS");
    const int given = text ? std::atoi(text) : 0;
    return given > 0 ? given : seconds;
}

class RemoteSamBrokenHost : public varnel_test::RemoteSamFixture
{
};

// B's host broker accepts each connection, answers no subscription and
// drops the session a second later, every time; B's remote-SAM client uses a
// healthy broker where A lends its SAM. B finds A's SAM in its usual time
// (the host client's failed subscriptions and their retries do not hold the
// library's thread), and over the next minute and more its remote-SAM client
// is never dropped and A's SAM keeps answering B's checks.
TEST_F(RemoteSamBrokenHost, APeersSamIsFoundAndKeptWhileTheHostBrokerDropsEverySession)
{
    startLender();
    if (HasFatalFailure())
        return;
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
    ASSERT_TRUE(m_b->waitForLog(found, 30000))
        << "A's SAM not found by B within 30 s; the host broker took " << host.connects() << " connections";

    // The remote-SAM client's log lines (the host's are "[MQTT] ...").
    const struct {
        std::string text;
        const char* what;
    } troubles[] = {
        {"::Client] Disconnected from broker.", "B's remote-SAM client was dropped"},
        {"::Client] Connection failed", "B's remote-SAM client could not connect"},
        {"Remote SAM " + m_lenderUid + " (pexo/a/rfid) does not answer", "A's SAM did not answer B's check"},
    };
    const size_t executed = countInLog(*m_a, 0, "Executing SAM command");
    const auto end = start + std::chrono::seconds(watchSeconds(90));
    while (std::chrono::steady_clock::now() < end) {
        const std::string log = m_b->log();
        for (const auto& t : troubles)
            ASSERT_EQ(std::string::npos, log.find(t.text))
                << t.what << " (" << elapsed() << " s after B started, the host broker dropped " << host.drops()
                << " sessions)";
        ASSERT_TRUE(m_b->running());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The misbehaviour went on all along, and so did B's work with A's SAM.
    EXPECT_LE(5, host.drops()) << "sessions of B's host client dropped";
    EXPECT_NE(std::string::npos, m_b->log().find("[MQTT] Failed to subscribe to topic"));
    EXPECT_LT(executed, countInLog(*m_a, 0, "Executing SAM command")) << "B's checks reached A's SAM";
}

} // namespace
