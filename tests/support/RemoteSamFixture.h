#pragma once
// What the tests of validators sharing SAMs over one broker set up: the
// broker, a host's RPC client, up to two nodes (A and B) and the host's
// steps on a node.

#include "support/MosquittoBroker.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace varnel_test {

class RemoteSamFixture : public ::testing::Test
{
protected:
    using json = nlohmann::json;

    // Skipped without mosquitto. A subclass that sets up more returns when
    // IsSkipped() or HasFatalFailure() after this.
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(m_broker.start()) << m_broker.log();
        m_client = std::make_unique<RpcClient>(m_broker, "host");
        ASSERT_TRUE(m_client->connected());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (auto* node : {m_a.get(), m_b.get()})
                if (node)
                    std::cerr << node->report();
        }
    }

    json call(VarnelNode& node, const std::string& command, const json& payload, int timeoutMs = 30000)
    {
        return m_client->callJson(node.base() + "/" + command, payload, timeoutMs);
    }

    // The SAM model's key entries for PexoDESv4 in the slot: 14 the factory
    // key, 16 to 19 keys of their own.
    static json pexoSamScenario(int slot)
    {
        json entries = json::array({{{"no", 14}, {"type", "desfire"}, {"key", std::string(32, '0')}}});
        for (int no = 16; no <= 19; ++no) {
            std::string key;
            for (int i = 0; i < 16; ++i) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02X", (no + i) & 0xFF);
                key += byte;
            }
            entries.push_back({{"no", no}, {"type", "desfire"}, {"key", key}});
        }
        return {{"slot", slot}, {"kind", "av2"}, {"entries", entries}};
    }

    // Unlocks the node's SAM in slot 0 with its master key, trying while the
    // node still reads the SAM in.
    bool unlockSam(VarnelNode& node)
    {
        const json key = {{"position", 0}, {"version", 0}, {"data", std::string(32, '0')}};
        for (int i = 0; i < 100; ++i) {
            if (call(node, "sam/unlock", {{"slot", 0}, {"key", key}})["completed"] == true)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    // A at "pexo/a/rfid" on the fixture's broker: the SAM model in slot 0,
    // unlocked with its master key and lent to peers; its uid in m_lenderUid.
    // A checks its SAM every samCheckMs.
    void startLender(int samCheckMs = 600000)
    {
        VarnelNode::Options a;
        a.base = "pexo/a/rfid";
        a.scenario = {{"mode", "binary-crc"}, {"sams", {pexoSamScenario(0)}}};
        a.rfid = {{"samCheckMsec", samCheckMs}};
        m_a = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(m_a->start(a)) << m_a->why();
        ASSERT_TRUE(m_a->waitForLog("[SAM-0]", 60000));
        ASSERT_TRUE(unlockSam(*m_a)) << "A's SAM unlocked";
        json status = call(*m_a, "status/get", json::object());
        ASSERT_EQ(1u, status["data"]["device"]["sams"].size()) << status;
        m_lenderUid = status["data"]["device"]["sams"][0]["uid"].get<std::string>();
    }

    // The uid of the node's Harlo SAM (type 4) once its status lists it
    // unlocked; empty when it does not within a minute.
    std::string selectedHarloSam(VarnelNode& node)
    {
        for (int i = 0; i < 300; ++i) {
            json status = call(node, "status/get", json::object());
            for (const json& sam : status["data"]["device"]["sams"])
                if (sam["type"] == 4 && sam["unlocked"] == true)
                    return sam["uid"].get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::string();
    }

    // Autoread off, the simulator's card put into the field; true once the
    // node holds a card (state 3).
    bool putInField(VarnelNode& node, const std::string& card)
    {
        EXPECT_EQ(true, call(node, "enable", {{"autoread", false}})["completed"]);
        EXPECT_EQ("OK", node.control("put " + card).substr(0, 2));
        for (int i = 0; i < 300; ++i) {
            if (call(node, "status/get", json::object())["data"]["device"]["state"] == 3)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The simulator's card taken out of the field; true once the node holds
    // no card.
    bool takeOutOfField(VarnelNode& node, const std::string& card)
    {
        EXPECT_EQ("OK", node.control("remove " + card).substr(0, 2));
        for (int i = 0; i < 300; ++i) {
            if (call(node, "status/get", json::object())["data"]["device"]["state"] != 3)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // How long a churn or a watch lasts: VARNEL_CHURN_SECONDS (for long runs
    // by hand), else the test's own time.
    static int churnSeconds(int seconds)
    {
        const char* text = std::getenv("VARNEL_CHURN_SECONDS");
        const int given = text ? std::atoi(text) : 0;
        return given > 0 ? given : seconds;
    }

    // A sanitizer's report in a log, from its first line on (cut); empty when
    // there is none.
    static std::string sanitizerReport(const std::string& log)
    {
        size_t at = std::string::npos;
        for (const char* head :
             {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
            at = std::min(at, log.find(head));
        return at == std::string::npos ? std::string() : log.substr(log.rfind('\n', at) + 1, 6000);
    }

    // How often the text stands in the node's log after `from`.
    static size_t countInLog(const VarnelNode& node, size_t from, const std::string& text)
    {
        const std::string log = node.log();
        size_t count = 0;
        for (size_t at = log.find(text, from); from <= log.size() && at != std::string::npos;
             at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // Waits up to timeoutMs until the text stands at least `times` times in
    // the node's log after `from`.
    static bool waitForCount(const VarnelNode& node, size_t from, const std::string& text, size_t times,
                             int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (countInLog(node, from, text) < times) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The simulator's image of the card, dumped to "<name>.dump.json" in
    // the node's directory.
    json dumpCard(VarnelNode& node, const std::string& name, const std::string& card)
    {
        const std::string path = node.dir() + "/" + name + ".dump.json";
        EXPECT_EQ("OK", node.control("dump " + card + " " + path).substr(0, 2));
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str(), nullptr, false);
    }

    MosquittoBroker m_broker;
    std::unique_ptr<RpcClient> m_client;
    std::unique_ptr<VarnelNode> m_a, m_b;
    std::string m_lenderUid;
};

} // namespace varnel_test
