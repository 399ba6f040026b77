#pragma once
// IPC::MQTT::Message: one message of the MQTT command service.

#include <string>

namespace IPC {
namespace MQTT {

// Topic relative to the service's topic base; an empty topic means there is
// nothing to publish. A plain value.
struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

} // namespace MQTT
} // namespace IPC
