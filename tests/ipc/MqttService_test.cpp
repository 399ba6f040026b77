// The service end to end: the varnel program on a real mosquitto, with a
// TWN4 module played by twn4-sim on a link, driven with mosquitto_pub and
// watched with mosquitto_sub.

#include "sam/Key.h"
#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/TopicWatch.h"
#include "support/VarnelProcess.h"

#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::VarnelProcess;

const std::string Varnel = std::string(VARNEL_BINARY_DIR) + "/varnel";
const std::string Sim = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

// One line to the simulator's control socket; its answer line.
std::string control(const std::string& socketPath, const std::string& line)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "ERR connect";
    }
    std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        answer += c;
    ::close(fd);
    return answer;
}

using Watch = varnel_test::TopicWatch;

class MqttService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        char pattern[] = "/tmp/varnel-e2e-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
        ASSERT_TRUE(m_broker.start()) << m_broker.log();
        m_base = "test/v" + std::to_string(::getpid());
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

    // twn4-sim with a SAM in slot 0 and one card waiting outside the field.
    void startSim()
    {
        std::ofstream(m_dir + "/scenario.json") << R"({"mode":"binary-crc","deviceUID":"54574E3400112233",)"
                                                   R"("cards":[{"name":"ticket","kind":"ultralightEV1",)"
                                                   R"("uid":"04A1B2C3D4E580"}],"sams":[{"slot":0,"kind":"av2"}]})";
        m_link = m_dir + "/rfid";
        m_control = m_dir + "/control";
        ASSERT_TRUE(m_sim.start(Sim, {"--scenario", m_dir + "/scenario.json", "--control", m_control, m_link}));
        for (int i = 0; i < 1500 && ::access(m_control.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(0, ::access(m_link.c_str(), F_OK)) << m_sim.err();
    }

    void startVarnel(const std::string& device, const json& extraMqtt = json::object())
    {
        json conf;
        conf["mqtt"] = {{"url", "127.0.0.1:" + std::to_string(m_broker.port())}, {"base", m_base}};
        conf["mqtt"].update(extraMqtt);
        conf["tcp"] = json::object();
        conf["rfid"] = {{"device", device}, {"samCheckMsec", 600000}};
        std::ofstream(m_dir + "/varnel.conf") << conf.dump();
        ASSERT_TRUE(m_varnel.start(Varnel, {"-e", "-v", "-f", m_dir + "/varnel.conf", device}));
        ASSERT_TRUE(m_varnel.waitForErr("[MQTT] Connected to MQTT Broker", 20000)) << m_varnel.err();
        // Requests sent before the last subscription is acknowledged are lost.
        ASSERT_TRUE(m_varnel.waitForErr("Subscribed to : " + m_base + "/status/get/request/+", 20000))
            << m_varnel.err();
    }

    // twn4-sim and varnel on it; w watches the base from the time the
    // reader is open (Idle).
    void startIdle(std::unique_ptr<Watch>& w)
    {
        startSim();
        startVarnel(m_link);
        w = watch();
        ASSERT_TRUE(w);
        ASSERT_EQ(1, waitState(*w, 1, 30000)) << "Idle once the reader is open";
    }

    std::unique_ptr<Watch> watch()
    {
        auto sub = m_broker.subscribe(m_base + "/#");
        EXPECT_NE(nullptr, sub);
        return sub ? std::make_unique<Watch>(std::move(sub)) : nullptr;
    }

    void send(const std::string& topic, const std::string& payload, bool retained = false)
    {
        ASSERT_TRUE(m_broker.publish(m_base + "/" + topic, payload, 0, retained));
    }

    // An RPC: its response envelope, null on time-out.
    json rpc(Watch& w, const std::string& command, const std::string& payload, const std::string& id)
    {
        send(command + "/request/" + id, payload);
        auto r = w.next(m_base + "/" + command + "/response/" + id, 15000);
        return r.topic.empty() ? json() : json::parse(r.payload);
    }

    // The next error message for the command, null on time-out.
    json errorFor(Watch& w, const std::string& command, int timeoutMs = 15000)
    {
        auto r = w.next(m_base + "/error", timeoutMs, [&](const json& j) { return j.value("command", "") == command; });
        return r.topic.empty() ? json() : json::parse(r.payload);
    }

    int waitState(Watch& w, int state, int timeoutMs)
    {
        auto r = w.next(m_base + "/status", timeoutMs, [&](const json& j) {
            return j.is_object() && j.contains("device") && j["device"]["state"] == state;
        });
        return r.topic.empty() ? -1 : state;
    }

    MosquittoBroker m_broker;
    VarnelProcess m_sim;
    VarnelProcess m_varnel;
    std::string m_dir, m_base, m_link, m_control;
};

// Without a reader the manager never gets ready: commands are refused with
// 101, malformed payloads get their error and the service stays; commands
// that write cards or change SAMs are not run from retained messages; an
// unclean end leaves the will as the retained status.
TEST_F(MqttService, NoReaderRefusalsMalformedPayloadsRetainedCommandsAndTheWill)
{
    // Left on the broker before the service subscribes: they arrive flagged
    // retained, as they would again at every reconnection.
    send("card/write", R"({"data":{"a":1}})", true);
    send("sam/enable", R"({"slot":0})", true);
    send("card/create/request/r0", R"({"template":"PexoLUC"})", true);
    auto w = watch();
    ASSERT_TRUE(w);
    startVarnel(m_dir + "/no-such-device");
    for (const char* command : {"card/write", "sam/enable"}) {
        SCOPED_TRACE(command);
        json refused = errorFor(*w, command);
        EXPECT_EQ(-1, refused["code"]) << refused;
        EXPECT_EQ("Retained command not executed", refused["what"]);
    }
    auto r0 = w->next(m_base + "/card/create/response/r0", 10000);
    ASSERT_FALSE(r0.topic.empty());
    EXPECT_EQ("Retained command not executed", json::parse(r0.payload)["error"]["what"]);
    auto status = w->next(m_base + "/status", 10000);
    ASSERT_FALSE(status.topic.empty());
    json s = json::parse(status.payload);
    EXPECT_EQ(true, s["service"]);
    EXPECT_TRUE(s["device"]["slots"].is_array() && s["device"]["sams"].is_array());
    {
        auto late = m_broker.subscribe(m_base + "/status");
        ASSERT_TRUE(late);
        // The retained one comes first; a status the service publishes
        // meanwhile (its init retries without a reader) may follow.
        auto got = late->wait(1, 30000);
        ASSERT_LE(1u, got.size());
        EXPECT_TRUE(got[0].retained) << "kept by the broker for later subscribers";
        EXPECT_EQ(true, json::parse(got[0].payload)["service"]);
    }

    send("enable", R"({"autoread":true})");
    json e = errorFor(*w, "enable");
    EXPECT_EQ(101, e["code"]) << e;
    json r = rpc(*w, "card/read", "", "r1");
    EXPECT_EQ(false, r["completed"]) << r;
    EXPECT_EQ(101, r["error"]["code"]);

    struct Malformed {
        const char* topic;
        const char* payload;
        const char* command; // as answered on "error"
        const char* what;    // part of the text
    };
    const Malformed rows[] = {
        {"card/read", "{", "card/read", "parse error"},
        {"beep", "", "beep", "parse error"},
        {"led/set", "{not json", "error", "Malformed json"},
        {"led/set", R"({"mask":5})", "led/set", "type must be string, but is number"},
        {"led/set", R"({"mask":"zz"})", "error", "stoul"},
        {"card/create", "{}", "card/create", "type must be string, but is null"},
        {"enable", R"({"usageLogs":true})", "enable", "type must be number, but is boolean"},
        {"config/set", "", "error", "cannot use update() with null"},
        // Log counts are given to the card reader in 32 bits: a count that
        // does not fit is refused, not taken modulo 2^32.
        {"card/read", R"({"usageLogs":-1})", "card/read", "type must be number from 0 to 4294967295, but is -1"},
        {"card/read", R"({"topupLogs":99999999999})", "card/read", "but is 99999999999"},
        {"card/read", R"({"usageLogs":4294967296})", "card/read", "but is 4294967296"},
        {"enable", R"({"topupLogs":-1})", "enable", "type must be number from 0 to 4294967295, but is -1"},
        {"enable", R"({"usageLogs":99999999999})", "enable", "but is 99999999999"},
        {"enable", R"({"topupLogs":4294967296})", "enable", "but is 4294967296"},
        {"enable", R"({"usageLogs":-0.5})", "enable", "but is -0.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.topic) + " " + row.payload);
        send(row.topic, row.payload);
        json err = errorFor(*w, row.command);
        EXPECT_EQ(-1, err["code"]) << err;
        EXPECT_NE(std::string::npos, err.value("what", "").find(row.what)) << err;
    }
    // The same counts as requests; the largest count that fits gets past
    // the payload to the manager, which has no reader (101).
    const struct {
        const char* command;
        const char* payload;
        int code;
        const char* what;
    } counts[] = {
        {"card/read", R"({"usageLogs":-1})", -1, "type must be number from 0 to 4294967295, but is -1"},
        {"card/read", R"({"topupLogs":99999999999})", -1, "but is 99999999999"},
        {"card/read", R"({"usageLogs":4294967296})", -1, "but is 4294967296"},
        {"card/read", R"({"usageLogs":4294967295,"topupLogs":4294967295})", 101, ""},
        {"enable", R"({"usageLogs":-1})", -1, "type must be number from 0 to 4294967295, but is -1"},
        {"enable", R"({"topupLogs":99999999999})", -1, "but is 99999999999"},
        {"enable", R"({"topupLogs":4294967296})", -1, "but is 4294967296"},
        {"enable", R"({"usageLogs":4294967295,"topupLogs":4294967295.9})", 101, ""},
    };
    int n = 0;
    for (const auto& row : counts) {
        SCOPED_TRACE(std::string(row.command) + " " + row.payload);
        json answer = rpc(*w, row.command, row.payload, "c" + std::to_string(++n));
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_EQ(row.code, answer["error"]["code"]) << answer;
        EXPECT_NE(std::string::npos, answer["error"].value("what", "").find(row.what)) << answer;
    }
    for (const char* command : {"card/read", "enable"}) {
        SCOPED_TRACE(command);
        send(command, R"({"usageLogs":4294967295,"topupLogs":4294967295})");
        EXPECT_EQ(101, errorFor(*w, command)["code"]);
    }
    // The counts are logged as given, not as signed numbers.
    EXPECT_TRUE(m_varnel.waitForErr("usageLogs=4294967295, topupLogs=4294967295", 30000));
    // An RPC whose payload the handler leaves to the dispatcher still gets
    // its envelope.
    json bad = rpc(*w, "led/set", R"({"mask":7})", "m1");
    EXPECT_EQ(false, bad["completed"]) << bad;
    EXPECT_EQ(-1, bad["error"]["code"]);
    json alive = rpc(*w, "status/get", "", "alive");
    EXPECT_EQ(true, alive["completed"]) << "the service is still there";
    EXPECT_EQ(true, alive["data"]["service"]);

    // Unclean end: the broker publishes the will, retained.
    m_varnel.kill(SIGKILL);
    auto will = w->next(m_base + "/status", 60000, [](const json& j) { return j.is_object() && !j.contains("device"); });
    ASSERT_FALSE(will.topic.empty());
    EXPECT_EQ("{ \"service\": false }", will.payload);
    auto late = m_broker.subscribe(m_base + "/status");
    ASSERT_TRUE(late);
    auto got = late->wait(1, 30000);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].retained);
    EXPECT_EQ("{ \"service\": false }", got[0].payload);
}

// A retained message is a state the broker keeps, not a command: run as one
// it would run again at every reconnection, and a "disable" left retained
// would switch the field off after each broker hiccup although a host has
// switched it on since. A second client with the service's id takes its
// session over: the service connects and subscribes again, and the broker
// hands it the retained messages, flagged as such.
TEST_F(MqttService, RetainedCommandsAreNotRunAtAReconnection)
{
    std::unique_ptr<Watch> w;
    ASSERT_NO_FATAL_FAILURE(startIdle(w));

    struct Row {
        const char* topic;
        const char* payload;
        bool rpc;
    };
    // Not empty: an empty retained payload deletes what the broker keeps.
    const Row rows[] = {
        {"disable", "{}", false},
        {"enable", R"({"autoread":true})", false},
        {"disable/request/d1", "{}", true},
        {"beep/valid", "{}", false},
        {"status/get/request/q1", "{}", true},
    };
    // Sent while the service is connected: it gets them live and runs them.
    for (const Row& row : rows)
        send(row.topic, row.payload, true);
    auto d1 = w->next(m_base + "/disable/response/d1", 15000);
    ASSERT_FALSE(d1.topic.empty());
    EXPECT_EQ(true, json::parse(d1.payload)["completed"]) << "a live command runs";
    ASSERT_FALSE(w->next(m_base + "/status/get/response/q1", 15000).topic.empty());
    // The host switches the field on again.
    send("enable", "{}");
    ASSERT_EQ(2, waitState(*w, 2, 15000)) << "Searching";

    const std::string log = m_varnel.err();
    const std::string key = "(clientId=";
    const size_t at = log.find(key);
    ASSERT_NE(std::string::npos, at);
    const std::string id = log.substr(at + key.size(), log.find(')', at) - at - key.size());
    const size_t before = m_varnel.err().size();
    ASSERT_EQ(0, varnel_test::runProgram({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                                          std::to_string(m_broker.port()), "-i", id, "-t", m_base + "/x", "-m",
                                          "takeover"}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic);
        json refused;
        if (row.rpc) {
            const std::string topic(row.topic);
            const std::string response = topic.substr(0, topic.find("/request/")) + "/response/" +
                                         topic.substr(topic.find("/request/") + 9);
            auto r = w->next(m_base + "/" + response, 30000);
            ASSERT_FALSE(r.topic.empty());
            refused = json::parse(r.payload)["error"];
        } else {
            refused = errorFor(*w, row.topic, 30000);
        }
        EXPECT_EQ(-1, refused["code"]) << refused;
        EXPECT_EQ("Retained command not executed", refused["what"]);
    }
    EXPECT_NE(std::string::npos, m_varnel.err().find("Connected to MQTT Broker", before)) << "it did reconnect";
    json st = rpc(*w, "status/get", "", "after");
    EXPECT_EQ(2, st["data"]["device"]["state"]) << "still searching: " << st;
}

// With a TWN4 module: the card flow, the answered commands and the codes
// 102, 200 and 301.
TEST_F(MqttService, CardFlowAndCommandsWithASimulatedReader)
{
    startSim();
    startVarnel(m_link, {{"username", "host"}, {"password", "brokerpw"}});
    auto w = watch();
    ASSERT_TRUE(w);
    ASSERT_EQ(1, waitState(*w, 1, 30000)) << "Idle once the reader is open";
    auto info = w->next(m_base + "/info", 10000);
    ASSERT_FALSE(info.topic.empty());
    EXPECT_EQ("54574E3400112233", json::parse(info.payload)["device"]["uid"]) << info.payload;

    // Retained values on connect, for a late subscriber.
    {
        auto late = m_broker.subscribe(m_base + "/+");
        ASSERT_TRUE(late);
        auto got = late->wait(2, 30000);
        std::set<std::string> topics;
        for (const auto& r : got) {
            EXPECT_TRUE(r.retained) << r.topic;
            topics.insert(r.topic);
        }
        EXPECT_EQ(1u, topics.count(m_base + "/status"));
        EXPECT_EQ(1u, topics.count(m_base + "/info"));
    }

    send("card/read", "");
    EXPECT_EQ(102, errorFor(*w, "card/read")["code"]);

    send("enable", R"({"autoread":true})");
    ASSERT_EQ(2, waitState(*w, 2, 10000)) << "Searching";
    json r = rpc(*w, "card/read", "{}", "c1");
    EXPECT_EQ(200, r["error"]["code"]) << r;

    EXPECT_EQ("OK", control(m_control, "put ticket").substr(0, 2));
    auto found = w->next(m_base + "/card/found", 10000);
    ASSERT_FALSE(found.topic.empty());
    EXPECT_EQ(R"({"type":64,"uid":"04A1B2C3D4E580"})", found.payload);
    auto autoread = w->next(m_base + "/card/autoread", 10000);
    ASSERT_FALSE(autoread.topic.empty());
    json a = json::parse(autoread.payload);
    EXPECT_EQ("04A1B2C3D4E580", a["uid"]);
    EXPECT_TRUE(a.contains("error")) << "no card format is built yet: " << a;
    EXPECT_NE(0, a["error"]["code"]);

    // A SAM command waits for no card: 103 while one is being processed.
    json busy = rpc(*w, "sam/command", R"({"slot":0,"command":"enable"})", "s0");
    EXPECT_EQ(103, busy["error"]["code"]) << busy;

    EXPECT_EQ("OK", control(m_control, "remove ticket").substr(0, 2));
    auto removed = w->next(m_base + "/card/removed", 10000);
    ASSERT_FALSE(removed.topic.empty());
    EXPECT_EQ(R"({"type":64,"uid":"04A1B2C3D4E580"})", removed.payload);
    ASSERT_EQ(2, waitState(*w, 2, 10000)) << "Searching again";

    // 301: no SAM in slot 1 (a slot of true is slot 1).
    send("sam/enable", R"({"slot":true})");
    EXPECT_EQ(301, errorFor(*w, "sam/enable")["code"]);
    json sc = rpc(*w, "sam/command", R"({"slot":1,"command":"enable"})", "s1");
    EXPECT_EQ(301, sc["error"]["code"]) << sc;
    json unlock = rpc(*w, "sam/unlock", R"({"slot":1,"key":{"position":2}})", "u7");
    EXPECT_EQ(false, unlock["completed"]) << "served by sam/+ on its own response topic";

    // Answered commands.
    EXPECT_EQ(json::parse(R"({"completed":true,"data":null})"),
              rpc(*w, "beep", R"({"volume":10,"frequency":2000,"on_msec":20,"off_msec":20})", "b1"));
    EXPECT_EQ(json::parse(R"({"completed":true,"data":null})"), rpc(*w, "led/set", R"({"green":true})", "l1"));
    EXPECT_NE(std::string::npos, control(m_control, "status").find("leds=")) << "the module saw an LED mask";
    json st = rpc(*w, "status/get", "", "st");
    EXPECT_EQ(2, st["data"]["device"]["state"]) << st;
    EXPECT_EQ(1u, st["data"]["device"]["sams"].size());
    json in = rpc(*w, "info/get", "", "i1");
    EXPECT_FALSE(in["data"]["device"].contains("uid")) << in;
    send("info/get", "");
    EXPECT_FALSE(w->next(m_base + "/info", 5000).topic.empty());
    send("status/get", "");
    EXPECT_FALSE(w->next(m_base + "/status", 5000).topic.empty());

    // Without local SAMs (the default "samServer" topics) enable and disable
    // succeed and change nothing: no error for the plain form, success for
    // the RPC. Commands are served in order, so an error would come first.
    send("sam/disable", R"({"slot":0})");
    json off = rpc(*w, "sam/command", R"({"slot":0,"command":"disable"})", "s2");
    EXPECT_EQ(true, off["completed"]) << off;
    EXPECT_TRUE(errorFor(*w, "sam/disable", 0).is_null());
    json after = rpc(*w, "status/get", "", "st2");
    EXPECT_EQ(true, after["data"]["device"]["sams"][0]["enabled"]) << after;
    EXPECT_TRUE(m_varnel.waitForErr("SAM statuses are kept only with local SAMs", 30000));

    // Settings: the password never leaves the process.
    send("config/get", "");
    auto cfg = w->next(m_base + "/config", 5000);
    ASSERT_FALSE(cfg.topic.empty());
    EXPECT_EQ("********", json::parse(cfg.payload)["password"]);
    {
        auto late = m_broker.subscribe(m_base + "/config");
        ASSERT_TRUE(late);
        auto got = late->wait(1, 30000);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(got[0].retained);
        EXPECT_EQ(std::string::npos, got[0].payload.find("brokerpw"));
    }
    // Sent back with the mask, for the same broker and user, the password
    // held stays.
    json c = json::parse(cfg.payload);
    c["extra"] = "kept along";
    json set = rpc(*w, "config/set", c.dump(), "cs");
    EXPECT_EQ(true, set["completed"]) << set;
    EXPECT_EQ("host", set["data"]["username"]);
    EXPECT_EQ("kept along", set["data"]["extra"]);
    EXPECT_EQ("********", set["data"]["password"]);
    EXPECT_EQ(std::string::npos, m_varnel.err().find("brokerpw")) << "not in the log either";
    // Secrets in command payloads stay out of the debug log.
    // (Keys left out return to their defaults: the base is given again.)
    json fresh = rpc(*w, "config/set", json{{"base", m_base}, {"username", "u2"}, {"password", "n3wsecret"}}.dump(),
                     "cs2");
    EXPECT_EQ("********", fresh["data"]["password"]) << fresh;
    rpc(*w, "sam/unlock", R"({"slot":0,"key":{"position":2,"data":"C0FFEE00C0FFEE00C0FFEE00C0FFEE00"}})", "u8");
    ASSERT_TRUE(m_varnel.waitForErr("[MQTT] RPC Command   : cmd=sam/unlock, id=u8", 30000));
    EXPECT_EQ(std::string::npos, m_varnel.err().find("n3wsecret"));
    EXPECT_EQ(std::string::npos, m_varnel.err().find("C0FFEE00")) << "unlock keys are masked";

}

// "led/set" colours are booleans: any other type is refused with -1 and the
// JSON library's text, plain and as a request, and no LED changes (a colour
// taken as off would switch the lit ones off).
TEST_F(MqttService, LedColoursOfTheWrongTypeAreRefusedAndSwitchNothing)
{
    std::unique_ptr<Watch> w;
    ASSERT_NO_FATAL_FAILURE(startIdle(w));
    // The module's mask as twn4-sim reports it.
    auto leds = [&] {
        const std::string status = control(m_control, "status");
        const size_t at = status.find("leds=");
        return at == std::string::npos ? status : status.substr(at + 5, 2);
    };
    const json ok = json::parse(R"({"completed":true,"data":null})");
    ASSERT_EQ(ok, rpc(*w, "led/set", R"({"red":true,"green":true,"yellow":true,"blue":true})", "all"));
    ASSERT_EQ("07", leds()) << "every LED lit";

    const struct {
        const char* payload;
        const char* type;
    } rows[] = {
        {R"({"red":"on"})", "string"},
        {R"({"green":1})", "number"},
        {R"({"yellow":0.0})", "number"},
        {R"({"blue":null})", "null"},
        {R"({"red":{}})", "object"},
        {R"({"green":[true]})", "array"},
        {R"({"red":true,"yellow":"false"})", "string"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string what =
            std::string("[json.exception.type_error.302] type must be boolean, but is ") + row.type;
        {
            SCOPED_TRACE(std::string("plain ") + row.payload);
            send("led/set", row.payload);
            json err = errorFor(*w, "led/set");
            EXPECT_EQ(-1, err["code"]) << err;
            EXPECT_EQ(what, err["what"]) << err;
            EXPECT_EQ("07", leds());
        }
        {
            SCOPED_TRACE(std::string("request ") + row.payload);
            json answer = rpc(*w, "led/set", row.payload, "w" + std::to_string(++n));
            EXPECT_EQ(false, answer["completed"]) << answer;
            EXPECT_EQ(-1, answer["error"]["code"]) << answer;
            EXPECT_EQ("led/set", answer["error"]["command"]) << answer;
            EXPECT_EQ(what, answer["error"]["what"]) << answer;
            EXPECT_EQ("07", leds());
        }
    }
    // Booleans still switch: the mask read above does follow the commands.
    EXPECT_EQ(ok, rpc(*w, "led/set", R"({"green":true,"red":false})", "green"));
    EXPECT_EQ("02", leds());
}

// A Harlo SAM that answers 00 00 to everything: its identity read at
// start-up fails, and the service goes on and answers commands.
TEST_F(MqttService, SamAnsweringZeroStatusWordDoesNotEndTheService)
{
    startSim();
    ASSERT_EQ("OK", control(m_control, "sam 0 harlo"));
    ASSERT_EQ("OK", control(m_control, "sw 0 0000"));
    startVarnel(m_link);
    ASSERT_TRUE(m_varnel.waitForErr("Could not read version: (ff02)", 30000)) << m_varnel.err();
    auto w = watch();
    ASSERT_TRUE(w);
    json status = rpc(*w, "status/get", "", "st");
    EXPECT_EQ(true, status["completed"]) << "the service still answers: " << status;
    EXPECT_EQ(-1, m_varnel.wait(0)) << "still running";
}

// The keys of a personalisation travel to the SAM through the module, whose
// transport logs every frame at -v: none of them shows in the log.
TEST_F(MqttService, PersonalisationLeavesNoKeyInTheDebugLog)
{
    startSim();
    startVarnel(m_link);
    ASSERT_TRUE(m_varnel.waitForErr("[SAM-0]", 30000)) << m_varnel.err();
    auto w = watch();
    ASSERT_TRUE(w);

    auto key = [](const std::string& id, int position, uint8_t a, uint8_t b, uint8_t c) {
        RFID::Key::Entry e;
        e.SET = 0x2000;
        e.keyA = std::vector<uint8_t>(16, a);
        e.keyB = std::vector<uint8_t>(16, b);
        e.keyC = std::vector<uint8_t>(16, c);
        return RFID::Key(id, position, e).toJson(true, 2);
    };
    // New keys for a SAM that holds the zero master key.
    json keys = {key("MSK", 0, 0xA1, 0xA2, 0xA3), key("K1", 1, 0xB4, 0xB5, 0xB6), key("cur/MSK", 0, 0, 0, 0)};
    json request = {{"slot", 0}, {"command", "personalize"}, {"args", {{"keys", keys}}}};
    json r = rpc(*w, "sam/command", request.dump(), "p1");
    EXPECT_EQ(true, r["completed"]) << r;

    const std::string log = m_varnel.err();
    EXPECT_NE(std::string::npos, log.find("[PRS] > (")) << "the transport logged its frames";
    for (const char* secret :
         {"A1A1A1A1A1A1", "A2A2A2A2A2A2", "A3A3A3A3A3A3", "B4B4B4B4B4B4", "B5B5B5B5B5B5", "B6B6B6B6B6B6"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Requests behind slow commands: what the full queue cannot take is answered
// at once with 104, and every request gets exactly one answer.
TEST_F(MqttService, EveryRequestOfABurstIsAnsweredOnce)
{
    std::unique_ptr<Watch> w;
    ASSERT_NO_FATAL_FAILURE(startIdle(w));
    MQTT::Client host(m_base, "host");
    ASSERT_TRUE(varnel_test::startClient(host, m_broker.url(), "burst-host"));

    // A mute module holds each LED command for its reply time-out, so the
    // requests after them find the queue full.
    ASSERT_EQ("OK", control(m_control, "mute on").substr(0, 2));
    std::vector<std::string> requests;
    for (int i = 0; i < 10; ++i)
        requests.push_back("led/set/request/l" + std::to_string(i));
    for (int i = 0; i < 200; ++i)
        requests.push_back("status/get/request/s" + std::to_string(i));
    for (size_t i = 0; i < requests.size(); ++i) {
        const char* payload = i < 10 ? (i % 2 ? R"({"red":true})" : R"({"green":true})") : "";
        ASSERT_TRUE(host.publish({m_base + "/" + requests[i], payload}, false)) << requests[i];
    }

    int refused = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (const auto& request : requests) {
        std::string response = m_base + "/" + request;
        response.replace(response.find("/request/"), 9, "/response/");
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        auto answer = w->next(response, std::max(left, 0));
        ASSERT_FALSE(answer.topic.empty()) << "no answer to " << request;
        json a = json::parse(answer.payload);
        if (a["completed"] == false && a["error"]["code"] == 104) {
            EXPECT_EQ("Command not queued: the command queue is full", a["error"]["what"]) << a;
            ++refused;
        }
        EXPECT_TRUE(w->next(response, 0).topic.empty()) << "answered twice: " << request;
    }
    EXPECT_GT(refused, 0) << "the queue never filled";
    EXPECT_TRUE(m_varnel.waitForErr("[] Failed to store message in queue", 30000));
}

} // namespace
