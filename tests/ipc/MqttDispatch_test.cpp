// How the MQTT command service reads topics: RPC detection and handler
// choice, command and id, the base stripped from received topics, and the
// commands it will not run from retained messages.

#include "ipc/MQTT/Service.h"

#include "rfid/Config.h"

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

TEST(MqttDispatch, MatchingAndRetainedRefusals)
{
    EXPECT_TRUE(Service::matchTopic("sam/unlock/request/1", "sam/+"));
    EXPECT_TRUE(Service::matchTopic("sam/x/y", "sam/#"));
    EXPECT_FALSE(Service::matchTopic("samx", "sam/+"));
    EXPECT_FALSE(Service::matchTopic("card/read/request/1", "card/write"));
    for (const char* command : {"card/write", "card/create", "sam/enable", "sam/disable", "sam/command", "sam/unlock",
                                "sam/personalize"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(Service::refusesRetained(command));
    }
    for (const char* command : {"card/read", "beep", "beep/valid", "enable", "disable", "led/set", "status/get",
                                "info/get", "config/get", "config/set"}) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(Service::refusesRetained(command));
    }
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
