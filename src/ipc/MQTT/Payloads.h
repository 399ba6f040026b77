#pragma once
// The JSON payloads of the MQTT command service: builders and the parser.

#include "ipc/MQTT/Message.h"
#include "rfid/Manager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace NFC {
class Tag;
}

// Every builder returns compact JSON with members sorted by key, QoS 0. A
// text that is not valid UTF-8 makes them throw the JSON library's
// type_error 316. No state; callable from any thread.
namespace IPC {
namespace MQTT {

// The build's version text, as the banner shows it.
std::string versionText();

nlohmann::json infoToJson(const RFID::Info& info);
nlohmann::json cardToJson(std::shared_ptr<RFID::Card> card);
nlohmann::json statusToJson(const RFID::Manager::Status& status);
// The SAM Info JSON of one SAM.
nlohmann::json samInfoToJson(const RFID::SAM::Info& info);
// Payloads nested deeper than this (JsonLimit::depth) are refused: the JSON
// library copies, serialises and compares values recursively.
constexpr std::size_t MaxJsonDepth = 128;

// Empty text gives null; anything else must be exactly one JSON value
// (throws the library's parse_error).
nlohmann::json parseJson(const std::string& text);

Message makeInfoMessage(const RFID::Info& info);
Message makeStatusMessage(RFID::Manager::Status status);
Message makeNFCTagMessage(const std::string& topic, std::shared_ptr<NFC::Tag> tag);
Message makeCardMessage(const std::string& topic, std::shared_ptr<RFID::Card> card, const RFID::Error& error);
Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info);
Message makeRFIDPowerSetMessage(const std::string& topic, bool on);
// The error builders cut "command" and "what" as Log::cut does ("what" at
// twice the length, as it quotes outside text already cut): both may quote
// outside text.
Message makeErrorMessage(const std::string& command, int code, const std::string& what);
Message makeErrorMessage(const std::string& command, const RFID::Error& error);
Message makeRPCResponseOK(const std::string& command, const std::string& id, nlohmann::json data);
Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const nlohmann::json& samMetadata);
Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error);

// A copy of value for logs: every member named like a secret ("password",
// "pass", "key", "keys", "secret") at any depth is replaced by "********".
nlohmann::json maskSecrets(const nlohmann::json& value);

} // namespace MQTT
} // namespace IPC
