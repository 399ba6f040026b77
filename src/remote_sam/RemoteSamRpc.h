#pragma once
// RFID::RemoteSamRpc: one remote SAM command, as both remote SAM adapters send it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace MQTT {
class Client;
} // namespace MQTT

namespace RFID {

class RemoteSamRpc
{
public:
    static constexpr unsigned long TimeoutMs = 2000;
    // The codes both SAM kinds give these cases: no answer in time, and an
    // answer that cannot be read.
    static constexpr int32_t NoAnswer = 0x6F00;
    static constexpr int32_t Unreadable = 0xFF01;

    // Sends payload to peerPrefix + "/sam/command" and waits up to TimeoutMs.
    // 0 with out["data"] set (null when the answer has none), the peer's
    // error code, NoAnswer, or Unreadable (logged) for an answer that is not
    // JSON, has no boolean "completed" or, failing, no numeric error code.
    // answering: whether the peer answered this request.
    static int32_t execute(MQTT::Client& client, const std::string& peerPrefix, const nlohmann::json& payload,
                           nlohmann::json& out, std::atomic<bool>& answering);
    // The slot number and ATR of a peer's status entry of a SAM. The entry
    // must be an object with a numeric "slot"; "atr" must be hex text and
    // "unlocked" a boolean when given. Throws the JSON library's errors or
    // std::invalid_argument otherwise.
    static void readEntry(const nlohmann::json& entry, int& slot, std::vector<uint8_t>& atr);
    // Logs an answer whose "data" cannot be read; Unreadable.
    static int32_t unreadable(const std::string& peerPrefix, const char* why);
};

} // namespace RFID
