#include "remote_sam/RemoteSamRpc.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Log.h"
#include "Vastrel/MQTT/Client.h"
#include "Vastrel/String.h"

#include <stdexcept>

namespace RFID {

using json = nlohmann::json;

int32_t RemoteSamRpc::execute(MQTT::Client& client, const std::string& peerPrefix, const json& payload, json& out,
                              std::atomic<bool>& answering)
{
    auto answer = client.rpc(peerPrefix + "/sam/command", payload.dump(), TimeoutMs);
    answering = answer.first;
    if (!answer.first)
        return NoAnswer;
    // Anyone on the broker can answer: what cannot be read fails the
    // operation and nothing else.
    try {
        json response = JsonLimit::parse(answer.second);
        const json& completed = response.is_object() && response.contains("completed") ? response.at("completed")
                                                                                       : json();
        if (completed.get<bool>()) {
            if (!out.is_object())
                out = json::object();
            out["data"] = response.contains("data") ? response.at("data") : json();
            return 0;
        }
        const json& error = response.contains("error") ? response.at("error") : json();
        const json& code = error.is_object() && error.contains("code") ? error.at("code") : json();
        if (!code.is_number())
            throw std::invalid_argument("no error code");
        const int32_t result = static_cast<int32_t>(JsonLimit::integer(code));
        // A peer's "success" in a failure answer is still a failure.
        return result == 0 ? Unreadable : result;
    } catch (const std::exception& e) {
        return unreadable(peerPrefix, e.what());
    }
}

void RemoteSamRpc::readEntry(const json& entry, int& slot, std::vector<uint8_t>& atr)
{
    // An entry without a slot number cannot be addressed at the peer.
    if (!entry.is_object() || !entry.contains("slot"))
        throw std::invalid_argument("SAM entry without \"slot\"");
    slot = static_cast<int>(JsonLimit::integer(entry.at("slot")));
    if (entry.contains("atr"))
        atr = String::fromHex(entry.at("atr").get<std::string>());
    // unlocked() is read at any time later: refuse a wrong type now.
    if (entry.contains("unlocked"))
        (void)entry.at("unlocked").get<bool>();
}

int32_t RemoteSamRpc::unreadable(const std::string& peerPrefix, const char* why)
{
    Log::error("[MqttAdapter] ERROR: Unreadable answer from %s : %s", Log::cut(peerPrefix).c_str(),
               Log::cut(why).c_str());
    return Unreadable;
}

} // namespace RFID
