// The SAM manager's remote half while peers churn on a real broker: the
// client's callback thread handles statuses that add and withdraw SAMs, the
// remote threads read, store and retry SAMs and change the answer filters,
// the card manager's thread probes and checks, and stray answers keep the
// callback thread busy. No thread may wait inside the MQTT client while it
// holds a lock that the callbacks take, so every probe ends; afterwards the
// answer filters are those of the peers whose SAMs the manager holds. The
// manager may also go while statuses flood in.
// This file is also run under ThreadSanitizer.

#include "sam/SAMManager.h"

#include "Vastrel/MQTT/Client.h"
#include "rfid/Config.h"
#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/SamManagerBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace samtest;
using json = nlohmann::json;
using varnel_test::MosquittoBroker;

namespace {

constexpr int Flapping = 8; // peers 0..7: answer, list and withdraw a SAM
constexpr int Silent = 4; // peers 8..11: list a SAM once, never answer
constexpr auto ChurnTime = std::chrono::seconds(20);
// A probe that has not ended after this long waits for good.
constexpr auto Stuck = std::chrono::seconds(90);

std::string prefixOf(int peer)
{
    return "peer/" + std::to_string(peer) + "/rfid";
}

std::string uidOf(int peer)
{
    char uid[15];
    std::snprintf(uid, sizeof uid, "A5%012X", peer);
    return uid;
}

std::string statusOf(int peer, bool listed)
{
    if (!listed)
        return R"({"service":false})";
    const json sam = {{"slot", 10 + peer}, {"type", 1},           {"uid", uidOf(peer)},
                      {"enabled", true},   {"unlocked", true},    {"atr", "3B"}};
    return json{{"service", true}, {"device", {{"sams", json::array({sam})}}}}.dump();
}

void publish(MQTT::Client& client, const std::string& topic, const std::string& payload, bool retained)
{
    MQTT::Message m;
    m.topic = topic;
    m.payload = payload;
    m.retained = retained ? MQTT::Retained::Yes : MQTT::Retained::No;
    m.qos = retained ? MQTT::QoS::AtLeastOnce : MQTT::QoS::AtMostOnce;
    client.publish(m, false);
}

// The uids of the remote SAMs the manager holds.
std::set<std::string> remoteUids(RFID::SAMManager& manager)
{
    std::set<std::string> uids;
    for (const auto& sam : manager.sams())
        if (!manager.remotePrefix(sam).empty())
            uids.insert(sam->info().uid);
    return uids;
}

// Waits until the manager holds exactly these remote SAMs; false after a minute.
bool settles(RFID::SAMManager& manager, const std::set<std::string>& uids)
{
    for (int i = 0; i < 600; ++i) {
        if (remoteUids(manager) == uids)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A real broker, a SAM manager taking the SAMs of "peer/+/rfid" from it,
// and the peers: one client answering the commands of the peers below
// answeredPeers with a failure of their SAM, one publishing statuses.
class SAMManagerRemoteConcurrency : public ::testing::Test
{
protected:
    void start(int answeredPeers)
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        ::setenv("TZ", "UTC", 0);
        ASSERT_TRUE(broker.start()) << broker.log();
        RFID::SAMManager::setAfterRestart(true);
        RFID::Config::SAMServer server;
        server.broker = broker.url();
        server.topics = {"peer/+/rfid"};
        config.setSamServer(server);
        manager = std::make_shared<RFID::SAMManager>(openReader(SimDriver::make(1)), config);
        answering.subscribeCommand(
            "peer/+/rfid/sam/command/request/+",
            [this, answeredPeers](const MQTT::Message& m) {
                const size_t at = m.topic.find("/request/");
                const int peer = std::atoi(m.topic.c_str() + 5);
                if (peer >= answeredPeers)
                    return;
                publish(answering, m.topic.substr(0, at) + "/response/" + m.topic.substr(at + 9),
                        R"({"completed":false,"error":{"code":304,"message":"SAM failure"}})", false);
            },
            true);
        ASSERT_TRUE(varnel_test::startClient(answering, broker.url(), "peers-" + std::to_string(::getpid())));
        ASSERT_TRUE(varnel_test::startClient(publisher, broker.url(), "publisher-" + std::to_string(::getpid())));
    }
    void TearDown() override
    {
        answering.stop();
        publisher.stop();
        manager.reset();
    }

    MosquittoBroker broker;
    ScopedWorkDir work;
    RFID::Config config;
    std::shared_ptr<RFID::SAMManager> manager;
    MQTT::Client answering{"", "Peers"};
    MQTT::Client publisher{"", "Publisher"};
};

TEST_F(SAMManagerRemoteConcurrency, ChurningPeersNeverBlockTheManagerAndFiltersEndRight)
{
    start(Flapping);
    if (IsSkipped() || HasFatalFailure())
        return;

    std::mutex strayMutex;
    std::set<std::string> strays;
    // The silent peers' SAMs are read in vain and set aside, then tried
    // again at every probe.
    for (int p = Flapping; p < Flapping + Silent; ++p)
        publish(publisher, prefixOf(p) + "/status", statusOf(p, true), true);
    std::atomic<bool> done{false}, finished{false};
    std::atomic<int> found{0}, removed{0};
    manager->samFound.connect([&](std::shared_ptr<RFID::SAM>) { ++found; });
    manager->samRemoved.connect([&](std::shared_ptr<RFID::SAM>) { ++removed; });
    manager->probe(); // starts the manager's client
    ASSERT_NE(nullptr, manager->mqttClient());
    // While the peers churn, each stray answer holds the client's callback
    // thread a while, as a busy validator's would: a call into the client
    // then waits for the callback to end.
    manager->mqttClient()->strayMessageSignal.connect([&](const std::string& topic) {
        if (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        std::lock_guard<std::mutex> lock(strayMutex);
        strays.insert(topic);
    });

    std::atomic<long> probes{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // statuses of the flapping peers, every 150 ms
        for (int n = 0; !done; ++n) {
            for (int p = 0; p < Flapping; ++p)
                publish(publisher, prefixOf(p) + "/status", statusOf(p, (n + p) % 2 == 0), true);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    threads.emplace_back([&] { // stray answers, about 200 a second
        for (int n = 0; !done; ++n) {
            publish(publisher, prefixOf(n % Flapping) + "/sam/command/response/" + std::to_string(2000000 + n),
                    "{}", false);
            if (n % 2 == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread watchdog([&] {
        long seen = -1;
        auto since = std::chrono::steady_clock::now();
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (probes != seen) {
                seen = probes;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > Stuck) {
                std::cerr << "The card manager's probe has not ended for " << Stuck.count() << " s\n";
                std::_Exit(1);
            }
        }
    });

    // The card manager's thread.
    const auto end = std::chrono::steady_clock::now() + ChurnTime;
    while (std::chrono::steady_clock::now() < end) {
        manager->probe();
        for (const auto& sam : manager->sams())
            sam->check();
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::cout << found << " SAMs found and " << removed << " removed in " << probes << " probes\n";
    EXPECT_GT(found, Flapping) << "the peers' SAMs came and went";

    // Last statuses: the even flapping peers list their SAMs; the others
    // and every silent one withdraw theirs.
    std::set<std::string> expected;
    for (int p = 0; p < Flapping + Silent; ++p) {
        const bool listed = p < Flapping && p % 2 == 0;
        if (listed)
            expected.insert(uidOf(p));
    }
    done = true;
    for (auto& t : threads)
        t.join();
    for (int p = 0; p < Flapping + Silent; ++p)
        publish(publisher, prefixOf(p) + "/status", statusOf(p, p < Flapping && p % 2 == 0), true);
    bool settled = false;
    for (int i = 0; i < 600 && !settled; ++i) {
        manager->probe();
        ++probes;
        settled = remoteUids(*manager) == expected;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(settled);

    // The answers are subscribed exactly for the peers whose SAMs are held:
    // a stray answer under each flapping peer, then one under peer 0, whose
    // SAM is held; once that one came, so did every other that is taken in.
    std::map<int, bool> taken;
    bool right = false;
    for (int attempt = 0; attempt < 50 && !right; ++attempt) {
        const std::string id = std::to_string(3000000 + attempt * 100);
        for (int p = 0; p < Flapping; ++p)
            publish(answering, prefixOf(p) + "/sam/command/response/" + id + std::to_string(p), "{}", false);
        const std::string marker = prefixOf(0) + "/sam/command/response/" + id + "99";
        publish(answering, marker, "{}", false);
        for (int i = 0; i < 300; ++i) {
            ++probes;
            {
                std::lock_guard<std::mutex> lock(strayMutex);
                if (strays.count(marker))
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        right = true;
        std::lock_guard<std::mutex> lock(strayMutex);
        for (int p = 0; p < Flapping; ++p) {
            taken[p] = strays.count(prefixOf(p) + "/sam/command/response/" + id + std::to_string(p)) != 0;
            right = right && taken[p] == (p % 2 == 0);
        }
        if (!right)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int p = 0; p < Flapping; ++p)
        EXPECT_EQ(p % 2 == 0, taken[p]) << prefixOf(p);
    finished = true;
    watchdog.join();
    // Before the counters and the strays the slots use are gone.
    answering.stop();
    publisher.stop();
    manager.reset();
}

// A listener of the SAM events that takes its time (the host service
// publishing one while its client waits for room, which the library makes
// only once its callbacks end) holds up neither the client nor the
// manager: the events reach it in order on a thread of the manager's own,
// while the client goes on taking statuses in.
TEST_F(SAMManagerRemoteConcurrency, ASlowEventListenerNeverHoldsUpTheClient)
{
    start(1000);
    if (IsSkipped() || HasFatalFailure())
        return;

    // Once holding, the listener holds every event until released (or a
    // generous time, so that a failure cannot hang the test). Before, it
    // only notes that peer 0's SAM was announced: events go out on a thread
    // of their own, so that one may come after the SAM is stored.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool firstFound = false;
    bool released = false;
    std::vector<std::string> events;
    auto listen = [&](const char* what, const std::shared_ptr<RFID::SAM>& sam) {
        std::unique_lock<std::mutex> lock(mutex);
        const std::string event = std::string(what) + " " + sam->info().uid;
        if (!holding) {
            firstFound = firstFound || event == "found " + uidOf(0);
            changed.notify_all();
            return;
        }
        events.push_back(event);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    };
    manager->samRemoved.connect([&](std::shared_ptr<RFID::SAM> sam) { listen("removed", sam); });
    manager->samFound.connect([&](std::shared_ptr<RFID::SAM> sam) { listen("found", sam); });
    // Whatever the outcome: the listener is released, then let go of
    // before what it uses is gone.
    struct AtEnd {
        std::function<void()> fn;
        ~AtEnd() { fn(); }
    };
    AtEnd disconnect{[&] {
        manager->samRemoved.disconnect_all();
        manager->samFound.disconnect_all();
    }};
    AtEnd release{[&] {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }};

    publish(publisher, prefixOf(0) + "/status", statusOf(0, true), true);
    manager->probe(); // starts the manager's client
    ASSERT_TRUE(settles(*manager, {uidOf(0)}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return firstFound; }));
        holding = true;
    }

    // Peer 0 withdraws its SAM: the client takes the status in, and the
    // listener is held with the removal.
    publish(publisher, prefixOf(0) + "/status", statusOf(0, false), true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }));
    }
    // Meanwhile peer 1 lists one: its status is taken in and the SAM read
    // and stored while the listener still holds the removal.
    publish(publisher, prefixOf(1) + "/status", statusOf(1, true), true);
    ASSERT_TRUE(settles(*manager, {uidOf(1)})) << "the client stopped while a listener held an event";
    EXPECT_TRUE(manager->mqttClient()->isConnected());

    release.fn();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= 2; }));
        EXPECT_EQ((std::vector<std::string>{"removed " + uidOf(0), "found " + uidOf(1)}), events);
    }
}

// The manager goes while its peers' statuses flood in: callbacks of the
// client that are under way when the remote part has stopped its threads
// still reach that part's queues and filters, so those must last until the
// client has ended (else the sanitizers see a freed or leaked entry).
TEST_F(SAMManagerRemoteConcurrency, GoesWhileStatusesFloodIn)
{
    start(1000);
    if (IsSkipped() || HasFatalFailure())
        return;
    // A withdrawal that takes a while to parse, so that callbacks are under
    // way whenever the manager goes.
    json pad = json::array();
    for (int i = 0; i < 2000; ++i)
        pad.push_back(i);
    const std::string withdrawal = json{{"service", false}, {"pad", pad}}.dump();
    publish(publisher, prefixOf(0) + "/status", statusOf(0, true), true);
    for (int round = 0; round < 6; ++round) {
        if (!manager)
            manager = std::make_shared<RFID::SAMManager>(openReader(SimDriver::make(1)), config);
        manager->probe(); // starts the manager's client
        ASSERT_TRUE(settles(*manager, {uidOf(0)})) << "round " << round;
        std::atomic<bool> done{false};
        std::atomic<long> sent{0};
        std::thread flood([&] {
            for (long n = 0; !done; ++n) {
                publish(publisher, prefixOf(1 + int(n % 7)) + "/status", withdrawal, false);
                ++sent;
                if (n % 4 == 3)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (sent < 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        manager.reset();
        done = true;
        flood.join();
    }
}

} // namespace
