// How the MQTT command service reads topics: RPC detection and handler
// choice, command and id, the base stripped from received topics.

#include "ipc/MQTT/Service.h"

#include "ipc/MQTT/Payloads.h"
#include "rfid/Config.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

namespace {

using IPC::MQTT::Service;

TEST(MqttDispatch, RpcTopicsFindTheirHandlerCommandAndId)
{
    struct Row {
        std::string topic;
        bool rpc;
        Service::RpcHandler handler;
        std::string command;
        std::string id;
    };
    const Row rows[] = {
        {"card/read/request/42", true, &Service::rpcReadCard, "card/read", "42"},
        {"sam/unlock/request/7", true, &Service::rpcSamCommand, "sam/unlock", "7"},
        {"sam/command/request/x", true, &Service::rpcSamCommand, "sam/command", "x"},
        {"sam/a/b/request/1", true, &Service::rpcSamCommand, "sam/a/b", "1"},
        {"status/get/request/", true, &Service::rpcGetStatus, "status/get", ""},
        {"beep/valid/request/1", false, nullptr, "beep/valid", "1"},
        {"card/read", false, nullptr, "card/read", ""},
        {"card/readx/request/1", false, nullptr, "card/readx", "1"},
    };
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service service(IPC::MQTT::Config(), manager);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic);
        EXPECT_EQ(row.rpc, service.isRpc(row.topic));
        if (row.rpc) {
            EXPECT_TRUE(row.handler == Service::getRpcHandler(row.topic));
        }
        EXPECT_EQ(row.command, Service::extractRpcCommand(row.topic));
        EXPECT_EQ(row.id, Service::extractRpcID(row.topic));
    }
    EXPECT_EQ(15u, Service::MessageHandlers.size());
    EXPECT_EQ(13u, Service::RpcMessageHandlers.size());
    EXPECT_EQ("sam/+", Service::RpcMessageHandlers.lower_bound("sam/")->first) << "sorts before sam/unlock";
}

TEST(MqttDispatch, BaseIsStrippedForEveryFormOfTheBase)
{
    struct Row {
        const char* base;
        const char* topic;
        const char* relative;
    };
    const Row rows[] = {
        {"pexo/rfid", "pexo/rfid/card/read", "card/read"},
        {"pexo/rfid/", "pexo/rfid/card/read", "card/read"},
        {"", "card/read", "card/read"},
        {"pexo/rfid", "other/card/read", "other/card/read"},
        {"pexo/rfid", "pexo/rfid/sam/unlock/request/7", "sam/unlock/request/7"},
    };
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " " + row.topic);
        Service service(IPC::MQTT::Config(nlohmann::json{{"base", row.base}}), manager);
        EXPECT_EQ(row.relative, service.removeBase(row.topic));
    }
}

TEST(MqttDispatch, Matching)
{
    EXPECT_TRUE(Service::matchTopic("sam/unlock/request/1", "sam/+"));
    EXPECT_TRUE(Service::matchTopic("sam/x/y", "sam/#"));
    EXPECT_FALSE(Service::matchTopic("samx", "sam/+"));
    EXPECT_FALSE(Service::matchTopic("card/read/request/1", "card/write"));
}

TEST(MqttDispatch, ClientIdsDifferBetweenServices)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service a(IPC::MQTT::Config(), manager);
    Service b(IPC::MQTT::Config(), manager);
    EXPECT_EQ(0u, a.clientId().rfind("varnel_", 0));
    EXPECT_NE(a.clientId(), b.clientId()) << "one process id, two validators' worth of ids";
    EXPECT_LE(a.clientId().size(), 23u) << "within what every MQTT 3.1.1 broker accepts";
}

} // namespace

namespace {

// A settings object whose broker or topic values are not texts would make
// every later publication, reception and reconnection throw: the service
// must refuse it and keep what it holds.
TEST(MqttDispatch, ConfigSetOfTheWrongTypesIsRefusedAndChangesNothing)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service service(IPC::MQTT::Config(), manager);
    const nlohmann::json before = service.config().toJson();
    for (const char* topic : {"config/set", "config/set/request/1"}) {
        for (const char* payload : {R"({"base":5})", R"({"url":5})", R"({"username":null})", R"({"password":[1]})",
                                    R"({"base":{"a":"b"}})"}) {
            SCOPED_TRACE(std::string(topic) + " " + payload);
            IPC::MQTT::Message message;
            message.topic = topic;
            message.payload = payload;
            service.onMessage(message);
            EXPECT_EQ(before, service.config().toJson());
            EXPECT_NO_THROW(service.removeBase("pexo/rfid/card/read"));
        }
    }
}

// A base is put in front of every subscription and publication: one that is
// no plain topic prefix would leave the service publishing where nobody
// listens, or reconnecting for ever.
TEST(MqttDispatch, ConfigSetRefusesABaseThatIsNoTopicPrefix)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service service(IPC::MQTT::Config(), manager);
    const nlohmann::json before = service.config().toJson();
    // JSON escapes: the payload carries a NUL and a line feed.
    const std::string refused[] = {"+", "a/#", "a/+/b", "#", "a\\u0000b", "a//b", "/a", "a/b//", "a\\nb"};
    for (const char* topic : {"config/set", "config/set/request/1"}) {
        for (const std::string& base : refused) {
            SCOPED_TRACE(std::string(topic) + " " + base);
            IPC::MQTT::Message message;
            message.topic = topic;
            message.payload = "{\"base\":\"" + base + "\"}";
            service.onMessage(message);
            EXPECT_EQ(before, service.config().toJson());
        }
    }
    for (const char* base : {"pexo/b/rfid", "pexo/b/rfid/", "", "x"}) {
        SCOPED_TRACE(base);
        IPC::MQTT::Message message;
        message.topic = "config/set";
        message.payload = nlohmann::json{{"base", base}}.dump();
        service.onMessage(message);
        EXPECT_EQ(base, service.config().base());
    }
}

// Broker address and base are used at the next connection: one the client
// cannot connect with, or a base the broker will not take, would keep the
// validator off the broker until it is restarted by hand.
TEST(MqttDispatch, ConfigSetTakesOnlyABrokerAddressAndBaseTheServiceCanUse)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    struct Row {
        std::string url;
        std::string base;
        bool accepted;
    };
    const std::string base = "pexo/b/rfid";
    const Row rows[] = {
        {"127.0.0.1:0", base, false},
        {"127.0.0.1:65536", base, false},
        {"127.0.0.1:-1", base, false},
        {"127.0.0.1:1883000", base, false},
        {"127.0.0.1:18x3", base, false},
        {"", base, false},
        {"127.0.0.1", base, false},
        {":1883", base, false},
        {"tcp://:1883", base, false},
        {"ssl://127.0.0.1:8883", base, false},
        {"mqtts://127.0.0.1:8883", base, false},
        {"wss://127.0.0.1:443/mqtt", base, false},
        {"unix:///run/mosquitto.sock", base, false},
        {"http://127.0.0.1:1883", base, false},
        {"tcp://127.0.0.1:1883/x", base, false},
        {"bro ker:1883", base, false},
        {"user@broker:1883", base, false},
        {"[::1]", base, false},
        {"[::1:1883", base, false},
        {"ws://127.0.0.1:8080/a b", base, false},
        {"127.0.0.1:1883", std::string(201, 'a'), false},
        {"127.0.0.1:1883", "$SYS/x", false},
        {"127.0.0.1:1883", "$", false},
        {"localhost:1883", base, true},
        {"127.0.0.1:1", base, true},
        {"tcp://broker.example:65535", base, true},
        {"mqtt://broker-1.example:1883", base, true},
        {"[::1]:1883", base, true},
        {"tcp://[fe80::1]:1883", base, true},
        {"ws://127.0.0.1:8080/mqtt", base, true},
        {"ws://127.0.0.1:8080", base, true},
        {"127.0.0.1:1883", std::string(200, 'a'), true},
        {"127.0.0.1:1883", "a/$SYS", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + " " + row.base.substr(0, 20) + " (" + std::to_string(row.base.size()) + ")");
        for (const char* topic : {"config/set", "config/set/request/1"}) {
            Service service(IPC::MQTT::Config(), manager);
            const nlohmann::json before = service.config().toJson();
            IPC::MQTT::Message message;
            message.topic = topic;
            message.payload = nlohmann::json{{"url", row.url}, {"base", row.base}}.dump();
            service.onMessage(message);
            if (row.accepted) {
                EXPECT_EQ(row.url, service.config().url()) << topic;
                EXPECT_EQ(row.base, service.config().base()) << topic;
            } else {
                EXPECT_EQ(before, service.config().toJson()) << topic;
            }
        }
    }
}

// The mask "config/get" shows in place of the password stands for the held
// password only for the broker and user it was given for; sent with another
// url or user name it would carry the password to a host of the sender's
// choice at the next connection.
TEST(MqttDispatch, TheHeldPasswordStaysWithItsBrokerAndUser)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    const nlohmann::json held = {{"url", "127.0.0.1:1883"}, {"username", "host"}, {"password", "pw"}, {"base", "b"}};
    struct Row {
        const char* name;
        nlohmann::json change; // merged over the held settings; null removes a key
        const char* password;  // the password held afterwards; nullptr: refused
    };
    const Row rows[] = {
        {"same broker and user, the mask", {{"password", "********"}, {"base", "c"}}, "pw"},
        {"same broker and user, no password", {{"password", nullptr}}, ""},
        {"same broker and user, a new password", {{"password", "pw2"}}, "pw2"},
        {"another broker, the mask", {{"url", "127.0.0.1:1884"}, {"password", "********"}}, nullptr},
        {"another user, the mask", {{"username", "other"}, {"password", "********"}}, nullptr},
        {"another broker, no password", {{"url", "127.0.0.1:1884"}, {"password", nullptr}}, ""},
        {"another user, no password", {{"username", "other"}, {"password", nullptr}}, ""},
        {"the default user, no password", {{"username", nullptr}, {"password", nullptr}}, ""},
        {"the default broker, the mask", {{"url", nullptr}, {"password", "********"}}, nullptr},
        {"another broker, its own password", {{"url", "127.0.0.1:1884"}, {"password", "pw3"}}, "pw3"},
        {"another user, an empty password", {{"username", "other"}, {"password", ""}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Service service(IPC::MQTT::Config(held), manager);
        nlohmann::json payload = held;
        payload.merge_patch(row.change);
        IPC::MQTT::Message message;
        message.topic = "config/set/request/1";
        message.payload = payload.dump();
        service.onMessage(message);
        if (row.password) {
            EXPECT_EQ(row.password, service.config().password());
            EXPECT_EQ(payload.value("url", IPC::MQTT::Config().url()), service.config().url());
        } else {
            EXPECT_EQ(IPC::MQTT::Config(held).toJson(), service.config().toJson());
        }
    }
    // Keys left out take their defaults, whatever was held.
    Service service(IPC::MQTT::Config(held), manager);
    IPC::MQTT::Message message;
    message.topic = "config/set";
    message.payload = R"({"url":"127.0.0.1:1884","base":"c"})";
    service.onMessage(message);
    nlohmann::json expected = IPC::MQTT::Config().toJson();
    expected["url"] = "127.0.0.1:1884";
    expected["base"] = "c";
    EXPECT_EQ(expected, service.config().toJson());
    const nlohmann::json shown = nlohmann::json::parse(service.getConfig("").payload);
    EXPECT_EQ("", shown["username"]);
    EXPECT_EQ("", shown["password"]);
}

// Values no connection can carry: a DNS name holds at most 253 bytes, and
// an MQTT CONNECT gives the user name and the password 16-bit lengths. Taken,
// they would keep the validator off every broker from the next connection.
TEST(MqttDispatch, ConfigSetRefusesValuesNoConnectionCanCarry)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    const std::string host253 = std::string(249, 'h') + ".org";
    struct Row {
        const char* name;
        nlohmann::json payload;
        const char* what; // nullptr: taken
    };
    const Row rows[] = {
        {"host of 253 bytes", {{"url", host253 + ":1883"}}, nullptr},
        {"host of 254 bytes", {{"url", "h" + host253 + ":1883"}}, "Invalid url: the host name is longer"},
        {"host of a megabyte", {{"url", std::string(1 << 20, 'h') + ":1883"}}, "Invalid url: longer than 1024"},
        {"address of 254 bytes", {{"url", "[" + std::string(254, '1') + "]:1883"}}, "Invalid url: the host name"},
        {"path within the url's bound", {{"url", "ws://h:80/" + std::string(1010, 'p')}}, nullptr},
        {"path beyond the url's bound", {{"url", "ws://h:80/" + std::string(1015, 'p')}}, "Invalid url: longer"},
        {"user of 65535 bytes", {{"username", std::string(65535, 'u')}}, nullptr},
        {"user of 65536 bytes", {{"username", std::string(65536, 'u')}}, "Invalid username: longer than 65535"},
        {"user of a megabyte", {{"username", std::string(1 << 20, 'u')}}, "Invalid username: longer than 65535"},
        {"password of 65535 bytes", {{"password", std::string(65535, 'p')}}, nullptr},
        {"password of 65536 bytes", {{"password", std::string(65536, 'p')}}, "Invalid password: longer than 65535"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string payload = row.payload.dump();
        Service plain(IPC::MQTT::Config(), manager);
        Service rpc(IPC::MQTT::Config(), manager);
        nlohmann::json error = nlohmann::json::parse(plain.setConfig(payload).payload);
        nlohmann::json envelope = nlohmann::json::parse(rpc.rpcSetConfig("config/set", "1", payload).payload);
        if (!row.what) {
            const nlohmann::json taken = IPC::MQTT::Config(row.payload).toJson();
            EXPECT_EQ(taken, plain.config().toJson());
            EXPECT_EQ(taken, rpc.config().toJson());
            EXPECT_EQ(true, envelope["completed"]);
            continue;
        }
        EXPECT_EQ(IPC::MQTT::Config().toJson(), plain.config().toJson());
        EXPECT_EQ(IPC::MQTT::Config().toJson(), rpc.config().toJson());
        EXPECT_EQ(-1, error["code"]);
        EXPECT_EQ("error", error["command"]);
        EXPECT_EQ(0u, error.value("what", "").find(row.what)) << error.value("what", "");
        EXPECT_EQ(false, envelope["completed"]);
        EXPECT_EQ(-1, envelope["error"]["code"]);
        EXPECT_EQ(error["what"], envelope["error"]["what"]);
    }
}

// A configuration file is not checked as "config/set" is: what no
// connection can use is shown cut, with its size.
TEST(MqttDispatch, SettingsFromAFileAreShownCut)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    const std::string url = std::string(1 << 20, 'h') + ":1883";
    const std::string user = std::string(70000, 'u');
    Service service(IPC::MQTT::Config(nlohmann::json{{"url", url}, {"username", user}}), manager);
    EXPECT_EQ(url, service.config().url()) << "held as given";
    for (const nlohmann::json& shown :
         {nlohmann::json::parse(service.getConfig("").payload),
          nlohmann::json::parse(service.rpcGetConfig("config/get", "1", "").payload)["data"]}) {
        // Compared by their first bytes: a failure must not print a megabyte.
        EXPECT_EQ(Log::cut(url), shown.value("url", "").substr(0, 300));
        EXPECT_EQ(Log::cut(user), shown.value("username", "").substr(0, 300));
    }
}

TEST(MqttDispatch, SettingsOfTheWrongTypesAreRefusedAtConstruction)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    EXPECT_THROW(Service(IPC::MQTT::Config(nlohmann::json{{"url", 1883}}), manager), nlohmann::json::type_error);
    EXPECT_THROW(Service(IPC::MQTT::Config(nlohmann::json{{"base", nullptr}}), manager), nlohmann::json::type_error);
}

// Payloads are logged and handled by recursive JSON code (masking, copies,
// serialisation): a payload nested deeper than any command needs must be
// refused, not run the transport's or the service's thread out of stack.
TEST(MqttDispatch, DeeplyNestedPayloadsAreRefused)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service service(IPC::MQTT::Config(), manager);
    const size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const std::string inObject = "{\"data\":" + nested + ",\"args\":" + nested + ",\"slot\":0}";
    varnel_test::LogCapture log;
    Log::setLevel(Log::Level::Debug);
    for (const char* topic : {"card/write", "config/set", "sam/command/request/1", "card/create/request/2"}) {
        SCOPED_TRACE(topic);
        for (const std::string* payload : {&nested, &inObject}) {
            service.onMessageReceived(std::string("pexo/rfid/") + topic, *payload, 0, false);
            IPC::MQTT::Message message;
            message.topic = topic;
            message.payload = *payload;
            service.onMessage(message);
        }
    }
    Log::setLevel(Log::Level::Info);
    EXPECT_EQ(IPC::MQTT::Config().toJson(), service.config().toJson());
    EXPECT_EQ(8u, log.lines("reason: Payload nested too deeply").size());
    EXPECT_EQ(8u, log.lines("bytes, nested too deeply)").size()) << "the payload is logged by its size";
}

} // namespace

namespace {

// The parser's text quotes the bytes it choked on; a payload byte that is
// not UTF-8 must not keep the error message itself from being built.
TEST(MqttDispatch, AParseErrorOnBytesThatAreNotUtf8IsStillAnswered)
{
    RFID::Config config;
    config.setDevice("/nonexistent");
    RFID::Manager manager(config, nullptr);
    Service service(IPC::MQTT::Config(), manager);
    for (const char* topic : {"card/read", "card/write", "card/create", "beep"}) {
        SCOPED_TRACE(topic);
        varnel_test::LogCapture log;
        IPC::MQTT::Message message;
        message.topic = topic;
        message.payload = "{\"a\":\xff}";
        service.onMessage(message);
        EXPECT_EQ(1u, log.lines("Publishing to : pexo/rfid/error").size());
        EXPECT_EQ(0u, log.lines("Error not published").size());
    }
}

} // namespace
