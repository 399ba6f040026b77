// The serving side of remote SAMs from the outside: a varnel process with a
// MIFARE SAM model in its simulated reader answers "sam/command" requests
// that a broker client sends, byte for byte as a peer reads them.

#include "support/MosquittoBroker.h"
#include "support/SamManagerBench.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::RpcClient;
using varnel_test::VarnelNode;

// The AES key of entry 20 in the SAM scenario. The test later checks that its text never shows in
// the node's log.
const char* const MacKeyHex = "2B7E151628AED2A6ABF7158809CF4F3C";

// Builds the exact failure text the node answers, with keys in sorted order, so answers can be
// compared byte for byte. For example, failure(305, "X") gives
// {"completed":false,"error":{"code":305,"command":"sam/command","samMetadata":null,"what":"X"}}.
// The pieces are joined without escaping, so "what" and "command" must hold no quote or backslash.
std::string failure(int code, const std::string& what, const std::string& command = "sam/command")
{
    // The service writes its objects with their keys sorted.
    return R"({"completed":false,"error":{"code":)" + std::to_string(code) + R"(,"command":")" + command +
           R"(","samMetadata":null,"what":")" + what + R"("}})";
}

class RemoteSamServing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test here needs a real broker, so a missing binary skips the test rather than
        // failing it.
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(m_broker.start()) << m_broker.log();
    }
    void TearDown() override
    {
        // The node's report goes to stderr only after a failure, so passing runs stay quiet.
        if (HasFailure() && m_node)
            std::cerr << m_node->report();
    }

    // A node whose reader holds the SAM kind in slot 0 (none: no simulator)
    // and an Ultralight EV1 ticket outside the field.
    void startNode(const char* samKind)
    {
        VarnelNode::Options options;
        if (samKind) {
            // With a null samKind the options keep their default scenario.
            // WithoutAReaderEveryCommandIs101 relies on that to get code 101 for every command.
            options.scenario = {
                {"mode", "binary-crc"},
                {"cards", {{{"name", "ticket"}, {"kind", "ultralightEV1"}, {"uid", "04A1B2C3D4E580"}}}},
                {"sams",
                 {{{"slot", 0},
                   {"kind", samKind},
                   {"entries", {{{"no", 20}, {"type", "aes"}, {"key", MacKeyHex}, {"version", 0}}}}}}}};
        }
        // Node and client share the one broker. The client named "host" reaches the node only
        // through topics under m_node->base().
        m_node = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(m_node->start(options)) << m_node->why();
        m_client = std::make_unique<RpcClient>(m_broker, "host");
        ASSERT_TRUE(m_client->connected());
    }

    std::string call(const std::string& command, const json& payload)
    {
        // Returns the raw answer text, so tests can compare it byte for byte with failure().
        return m_client->call(m_node->base() + "/" + command, payload.dump());
    }
    json callJson(const std::string& command, const json& payload)
    {
        // Parsing with exceptions off turns an empty answer (a time-out) or a malformed one into a
        // discarded value. is_object() and comparisons then fail instead of throwing.
        return json::parse(call(command, payload), nullptr, false);
    }

    // Waits until the manager serves SAM commands on slot 0.
    bool waitServing()
    {
        // A 90 s bound with a 200 ms pause, so at most about 450 requests.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        do {
            // getKUCEntry of key 0 completes only once slot 0 is served. Any failure payload just
            // leads to another try.
            json r = callJson("sam/command", {{"slot", 0}, {"command", "getKUCEntry"}, {"args", {{"keyNo", 0}}}});
            if (r.is_object() && r["completed"] == true)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    MosquittoBroker m_broker;
    std::unique_ptr<VarnelNode> m_node;
    std::unique_ptr<RpcClient> m_client;
};

TEST_F(RemoteSamServing, ErrorTableArgumentsAndHostForms)
{
    startNode("av2");
    ASSERT_TRUE(waitServing());

    // The error payloads, byte for byte.
    const std::string notSupported = failure(305, "SAM Command is not supported");
    // The command name is checked before its arguments: a missing or a null "args" both still give
    // 305 for an unsupported command.
    EXPECT_EQ(notSupported, call("sam/command", {{"slot", 0}, {"command", "getRandom"}}));
    EXPECT_EQ(notSupported, call("sam/command", {{"slot", 0}, {"command", "lockUnlock"}, {"args", nullptr}}));
    // The scenario puts a SAM in slot 0 only, so slot 1 gives 301.
    EXPECT_EQ(failure(301, "SAM in requested slot, is not initialized"),
              call("sam/command", {{"slot", 1}, {"command", "getKeyEntry"}, {"args", {{"keyNo", 0}}}}));
    for (const char* name : {"unlock", "getKeyEntry", "getKUCEntry", "changeKUCEntry", "authenticatePICCPart1",
                             "authenticatePICCPart2", "activateOfflineKey", "generateMac", "verifyMac", "encipherData",
                             "decipherData", "encipherOfflineData", "decipherOfflineData", "changeKeyPICC"}) {
        // Each supported command with null arguments gets 306, the argument check coming after the
        // command is recognised.
        EXPECT_EQ(failure(306, "Invalid or missing command parameter"),
                  call("sam/command", {{"slot", 0}, {"command", name}, {"args", nullptr}}))
            << name;
    }
    // Without "slot" the request fails in the JSON library itself. The answer carries code -1 and
    // the library's type_error 302 message.
    json noSlot = callJson("sam/command", {{"command", "getKeyEntry"}, {"args", {{"keyNo", 0}}}});
    EXPECT_EQ(-1, noSlot["error"]["code"]) << noSlot;
    // rfind with start position 0 returns 0 only when the text begins with that prefix.
    EXPECT_EQ(0u, noSlot["error"]["what"].get<std::string>().rfind("[json.exception.type_error.302]", 0)) << noSlot;

    // "channel" is carried and not used.
    const json entry = {{"slot", 0}, {"command", "getKeyEntry"}, {"args", {{"keyNo", 20}}}};
    const std::string onZero = call("sam/command", entry);
    json onThree = entry;
    onThree["channel"] = 3;
    // Adding "channel" 3 must leave the answer identical to the one without it.
    EXPECT_EQ(onZero, call("sam/command", onThree));
    // The whole answer for entry 20 is pinned, field order and values included.
    EXPECT_EQ(R"({"completed":true,"data":{"DF_AID":0,"DF_KeyNo":0,"SET":8192,"extSET":0,"keyNo":20,)"
              R"("keyNoCEK":0,"keyVCEK":0,"refNoKUC":255,"va":0,"vb":0,"vc":0}})",
              onZero);

    // The host form of "generateMac" and the command it stands for give the
    // same MAC, from "data" or from a file of the key store directory.
    const json key = {{"position", 20}, {"version", 0}};
    json direct = callJson("sam/command", {{"slot", 0},
                                           {"command", "generateMac"},
                                           {"args", {{"key", key}, {"size", 8}, {"data", "0102"}}}});
    ASSERT_EQ(true, direct["completed"]) << direct;
    // An 8-byte MAC written as hex is 16 characters.
    EXPECT_EQ(16u, direct["data"].get<std::string>().size());
    // The host form names the key by keyRefPos and the length by macTruncate. It leaves out
    // keyRefVer here, yet must match the version 0 request above.
    json host = callJson("sam/generateMac", {{"slot", 0}, {"keyRefPos", 20}, {"macTruncate", 8}, {"data", "0102"}});
    EXPECT_EQ(direct, host);
    // Writes the same two bytes as "data" "0102", so the file form must give the same MAC.
    std::ofstream(m_node->keyStoreDir() + "/mac.bin", std::ios::binary) << std::string("\x01\x02", 2);
    json fromFile = callJson("sam/generateMac",
                             {{"slot", 0}, {"keyRefPos", 20}, {"keyRefVer", 0}, {"macTruncate", 8}, {"filename", "mac.bin"}});
    EXPECT_EQ(direct, fromFile);
    // A parent path, an absolute path, a backslash path and a dot-file name are each refused with
    // 306 under the host command's name.
    for (const char* name : {"../varnel.conf", "/etc/hostname", "..\\varnel.conf", ".hidden"}) {
        EXPECT_EQ(failure(306, "File must be a file name in the key store directory", "sam/generateMac"),
                  call("sam/generateMac", {{"slot", 0}, {"keyRefPos", 20}, {"filename", name}}))
            << name;
    }
    // The refusal comes before any open: no read of the parent-path file is logged.
    EXPECT_EQ(std::string::npos, m_node->log().find("Reading data from file : ../varnel.conf")) << "no file opened";

    // The host form of "unlock": the SAM manager's own unlock with the key.
    json unlock = callJson("sam/unlock", {{"slot", 0}, {"key", {{"position", 0}, {"version", 0},
                                                                 {"data", std::string(32, '0')}}}});
    EXPECT_EQ(true, unlock["completed"]) << unlock;

    // Malformed arguments: a failure payload each, and the process and the
    // manager go on serving.
    const json malformed[] = {
        {{"command", "generateMac"}, {"args", {{"data", 5}}}},
        {{"command", "generateMac"}, {"args", {{"data", "0G"}}}},
        {{"command", "generateMac"}, {"args", {{"filename", 7}}}},
        {{"command", "generateMac"}, {"args", {{"data", "01"}, {"key", "none"}}}},
        {{"command", "activateOfflineKey"}, {"args", {{"key", {{"position", 20}}}}}},
        {{"command", "changeKeyPICC"},
         {"args", {{"keyCompMethod", 0}, {"desKeyNum", 0}, {"isMasterKey", "x"}, {"keyNumCur", 1}, {"keyVerCur", 0},
                   {"keyNumNew", 2}, {"keyVerNew", 0}, {"divInput", ""}}}},
    };
    // Taken by value so that "slot" can be added to each request without changing the array.
    for (json request : malformed) {
        request["slot"] = 0;
        json r = callJson("sam/command", request);
        EXPECT_EQ(false, r["completed"]) << request;
        EXPECT_EQ(306, r["error"]["code"]) << r;
        // After each malformed request, the direct MAC request must still give the same answer,
        // showing the manager still serves.
        EXPECT_EQ(direct, callJson("sam/command", {{"slot", 0},
                                                   {"command", "generateMac"},
                                                   {"args", {{"key", key}, {"size", 8}, {"data", "0102"}}}}))
            << "served after " << request;
    }
    EXPECT_TRUE(m_node->running());

    // Deciphered data goes back to the client and nowhere else.
    ASSERT_EQ(true, callJson("sam/command", {{"slot", 0}, {"command", "activateOfflineKey"}, {"args", {{"key", key}}}})
                        ["completed"]);
    json plain = callJson("sam/command", {{"slot", 0},
                                          {"command", "decipherOfflineData"},
                                          {"args", {{"cipher", "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5"}}}});
    ASSERT_EQ(true, plain["completed"]) << plain;
    // At least 8 hex characters, so that the search of the log below does not match a short string
    // by chance.
    ASSERT_GE(plain["data"].get<std::string>().size(), 8u);

    // The MAC key, the unlock key and deciphered data never show in the log.
    const std::string log = m_node->log();
    EXPECT_EQ(std::string::npos, log.find(plain["data"].get<std::string>()));
    EXPECT_EQ(std::string::npos, log.find(MacKeyHex));
    EXPECT_EQ(std::string::npos, log.find(std::string(32, '0')));

    // A card in the field: the manager processes it and refuses SAM commands.
    ASSERT_EQ(true, callJson("enable", json::object())["completed"]);
    // control() answers with text that begins with "OK" when the simulator accepted the step.
    ASSERT_EQ("OK", m_node->control("put ticket").substr(0, 2));
    bool cardFound = false;
    // Polls up to 300 times at 100 ms (about 30 s) for device state 3, the state this test takes
    // as the card being found.
    for (int i = 0; i < 300 && !cardFound; ++i) {
        json status = callJson("status/get", json::object());
        cardFound = status["data"]["device"]["state"] == 3;
        if (!cardFound)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(cardFound);
    // The same key-entry request that worked earlier now gets 103 while the card is being
    // processed.
    EXPECT_EQ(failure(103, "Cannot execute SAM command while processing card"), call("sam/command", entry));
}

TEST_F(RemoteSamServing, WithoutAReaderEveryCommandIs101)
{
    startNode(nullptr);
    EXPECT_EQ(failure(101, "Device not initialized"),
              call("sam/command", {{"slot", 0}, {"command", "getKeyEntry"}, {"args", {{"keyNo", 0}}}}));
    // Even without a reader, a request without "slot" gives -1 with samMetadata null, not 101.
    json noSlot = callJson("sam/command", {{"command", "getKeyEntry"}});
    EXPECT_EQ(-1, noSlot["error"]["code"]) << noSlot;
    EXPECT_TRUE(noSlot["error"]["samMetadata"].is_null());
}

// "personalize" by file name: only a plain name of a file in the key store
// directory is opened.
TEST_F(RemoteSamServing, PersonalizeByKeyStoreFileName)
{
    startNode("blank-av2");
    // Waits until the SAM of slot 0 has logged before the stores are written and used.
    ASSERT_TRUE(m_node->waitForLog("[SAM-0]", 60000));
    RFID::KeyStore store = samtest::personalisationStore(samtest::seq16(0x40), samtest::seq16(0x50));
    ASSERT_TRUE(store.save(m_node->keyStoreDir() + "/perso.kst"));
    // A second copy outside the key store directory means a path leading out of it would reach a
    // real file. A refusal therefore cannot come from the file being missing.
    ASSERT_TRUE(store.save(m_node->dir() + "/perso.kst"));

    // Parent, subdirectory, backslash and dot-file names are all refused with the key-store
    // message.
    for (const char* name : {"../perso.kst", "keystore/perso.kst", "..\\perso.kst", ".perso.kst"}) {
        EXPECT_EQ(failure(306, "Key store must be a file name in the key store directory"),
                  call("sam/command", {{"slot", 0}, {"command", "personalize"}, {"args", {{"keys", name}}}}))
            << name;
    }
    json r = callJson("sam/command", {{"slot", 0}, {"command", "personalize"}, {"args", {{"keys", "perso.kst"}}}});
    ASSERT_EQ(true, r["completed"]) << r;
    json entry = callJson("sam/command", {{"slot", 0}, {"command", "getKeyEntry"}, {"args", {{"keyNo", 1}}}});
    EXPECT_EQ(samtest::AesUnlockSet, entry["data"]["SET"]) << "the unlock key of the store is in entry 1: " << entry;
}

// Names a host or a peer sends go into answers and log lines cut, with
// their size: a file name of a megabyte, a key store key named with one, and
// a command name as long as a topic allows.
TEST_F(RemoteSamServing, NamesFromOutsideAreCutInAnswersAndLines)
{
    startNode("av2");
    ASSERT_TRUE(waitServing());
    // A one-megabyte name, used as a file name and as a key name below.
    const std::string big(1 << 20, 'f');
    // An inline key store with one entry of 15 values whose first is the megabyte name. The node
    // later logs that it is not a key entry of the SAM.
    const json badKey = json::array({big, 300, std::string(32, '0'), std::string(32, '0'), std::string(32, '0'), 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0});
    struct Row {
        const char* name;
        std::string command;
        json payload;
        int code;
    };
    // Five rows put the megabyte text in a field and the last sends a 60000-character command
    // name. Each must give its code in a short answer.
    const Row rows[] = {
        {"MAC of a file, peer form", "sam/command",
         {{"slot", 0}, {"command", "generateMac"}, {"args", {{"filename", big}}}}, 306},
        {"MAC of a file, host form", "sam/generateMac", {{"slot", 0}, {"keyRefPos", 20}, {"filename", big}}, 306},
        {"key store file, peer form", "sam/command",
         {{"slot", 0}, {"command", "personalize"}, {"args", {{"keys", big}}}}, 306},
        {"key store file, host form", "sam/personalize", {{"slot", 0}, {"args", {{"keys", big}}}}, 306},
        {"key named with a megabyte", "sam/personalize", {{"slot", 0}, {"args", {{"keys", json::array({badKey})}}}},
         306},
        {"command named with 60 kB", "sam/" + std::string(60000, 'n'), {{"slot", 0}}, 305},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string answer = call(row.command, row.payload);
        ASSERT_FALSE(answer.empty()) << "answered";
        // However large the name, the answer stays under 1 kB. Only its first 300 characters are
        // printed on failure.
        EXPECT_LT(answer.size(), 1024u) << answer.substr(0, 300);
        json parsed = json::parse(answer, nullptr, false);
        EXPECT_EQ(row.code, parsed["error"]["code"]) << answer.substr(0, 300);
    }
    // "sam/" plus 60000 characters is 60004 bytes, the size that the shortened command name in the
    // answer must state.
    json peer = callJson("sam/" + std::string(60000, 'n'), {{"slot", 0}});
    EXPECT_NE(std::string::npos, peer["error"].value("command", "").find("(60004 bytes)")) << "the size noted";
    // Both log lines, for the inline key and for the file name, must be present before the log is
    // scanned, so the scan covers them.
    ASSERT_TRUE(m_node->waitForLog("is not a key entry of the SAM", 30000));
    EXPECT_TRUE(m_node->waitForLog("Could not open file : ", 30000));
    size_t longest = 0;
    std::istringstream lines(m_node->log());
    for (std::string line; std::getline(lines, line);)
        longest = std::max(longest, line.size());
    // Every line of the log, including those naming the megabyte inputs, stays under 2 kB.
    EXPECT_LT(longest, 2048u);
}

} // namespace
