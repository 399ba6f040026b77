#pragma once

#include <cstdint>
#include <string>

namespace MQTT {

// The enumerator values are not the MQTT levels: 0 is retained.
enum class Retained : int32_t
{
    Yes = 0,
    No = 1,
};

// The enumerator values are not the MQTT levels: AtLeastOnce (QoS 1) is 0,
// AtMostOnce (QoS 0) is 1, ExactlyOnce (QoS 2) is 2.
enum class QoS : int32_t
{
    AtLeastOnce = 0,
    AtMostOnce = 1,
    ExactlyOnce = 2,
};

// One message of the MQTT layer: topic (relative to a client's base when it
// is published with the base), payload bytes, retained flag and QoS.
struct Message
{
    std::string topic;
    std::string payload;
    Retained retained = Retained::No;
    QoS qos = QoS::AtMostOnce;
};

} // namespace MQTT
