/*
 * Builds the JSON payloads the MQTT service publishes: device info, status, tag and card events,
 * SAM info, errors and RPC responses. Each is wrapped in a Message with a topic relative to the
 * base and QoS 0, and only info and status are retained. Texts that may quote what a client sent
 * are cut with Log::cut before they go out. maskSecrets replaces the values of secret-named keys
 * at any depth.
 */
#include "ipc/MQTT/Payloads.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "nfc/Tag.h"

#include <algorithm>

#ifndef VARNEL_VERSION
// The version reported when the build defines none.
#define VARNEL_VERSION "0.0.0"
#endif

namespace IPC {
namespace MQTT {

using json = nlohmann::json;

namespace {

std::string dump(const json& value)
{
    // Compact text. With the library's default strict handler, a string that is not valid UTF-8
    // makes dump throw.
    return value.dump();
}

bool isSecretKey(std::string key)
{
    // The whole key is compared after lowering its case, with no dotted names: "KeyData" matches,
    // "apikey" does not.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key == "password" || key == "pass" || key == "key" || key == "keys" || key == "secret" ||
           // Harlo SAM administration: keys, host signatures and randoms.
           key == "keydata" || key == "sign2" || key == "hostrandom";
}

// An error text quotes outside text already cut where it was put in ("Unknown
// card template: <name cut>"); room for the words around it keeps that size
// note, and the cut still bounds a text nobody cut.
std::string cutWhat(const std::string& what)
{
    return Log::cut(what, 2 * Log::OutsideTextLimit);
}

} // namespace

std::string versionText()
{
    return VARNEL_VERSION;
}

json infoToJson(const RFID::Info& info)
{
    json out;
    out["device"]["path"] = info.path();
    out["device"]["manufacturer"] = info.manufacturer();
    out["device"]["model"] = info.model();
    out["device"]["type"] = info.type();
    out["device"]["firmware"] = info.firmware();
    out["service"]["version"] = versionText();
    out["service"]["type"] = "rfid";
    return out;
}

json cardToJson(std::shared_ptr<RFID::Card> card)
{
    json out;
    out["uid"] = card->uidstr();
    out["type"] = card->type();
    out["template"] = card->name();
    // Empty card data is sent as null, not as an empty object.
    out["data"] = card->data().empty() ? json() : card->data().toJson();
    return out;
}

json samInfoToJson(const RFID::SAM::Info& info)
{
    return info.toJson();
}

json statusToJson(const RFID::Manager::Status& status)
{
    json out;
    out["service"] = true;
    out["device"]["active"] = status.active;
    out["device"]["state"] = static_cast<int>(status.state);
    // The key is always present: null while the code is 0, the error object otherwise.
    out["device"]["error"] = nullptr;
    if (status.error.code() != 0)
        out["device"]["error"] = status.error.toJson();
    json slots = json::array();
    for (bool slot : status.slots)
        slots.push_back(slot);
    out["device"]["slots"] = slots;
    json sams = json::array();
    for (const auto& sam : status.sams) {
        // Empty SAM entries are skipped, so "sams" can be shorter than the status list it comes
        // from.
        if (sam)
            sams.push_back(samInfoToJson(sam->info()));
    }
    out["device"]["sams"] = sams;
    return out;
}

json parseJson(const std::string& text)
{
    // An empty text gives null instead of a parse error. Any other invalid text throws the
    // library's parse_error.
    if (text.empty())
        return json();
    return json::parse(text);
}

Message makeInfoMessage(const RFID::Info& info)
{
    json out = infoToJson(info);
    // The device uid is added here only, not by infoToJson.
    out["device"]["uid"] = info.deviceUID();
    // Retained, so a client that subscribes later still receives the latest info.
    return Message{"info", dump(out), 0, true};
}

Message makeStatusMessage(RFID::Manager::Status status)
{
    return Message{"status", dump(statusToJson(status)), 0, true};
}

Message makeNFCTagMessage(const std::string& topic, std::shared_ptr<NFC::Tag> tag)
{
    json out;
    // A null tag yields an empty uid and type 0 rather than a dereference.
    out["uid"] = tag ? String::toHex(tag->uid()) : std::string();
    out["type"] = tag ? static_cast<int>(tag->type()) : 0;
    return Message{topic, dump(out), 0, false};
}

Message makeCardMessage(const std::string& topic, std::shared_ptr<RFID::Card> card, const RFID::Error& error)
{
    json out;
    // card must not be null; it is dereferenced without a check.
    out["uid"] = card->uidstr();
    out["type"] = card->type();
    out["template"] = card->name();
    if (error.code() != 0) {
        out["error"]["what"] = cutWhat(error.what());
        out["error"]["code"] = error.code();
    }
    // Empty data leaves out the "data" key, where cardToJson writes null.
    if (!card->data().empty())
        out["data"] = card->data().toJson();
    return Message{topic, dump(out), 0, false};
}

Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info)
{
    return Message{topic, dump(samInfoToJson(info)), 0, false};
}

Message makeRFIDPowerSetMessage(const std::string& topic, bool on)
{
    json out;
    out["rfidReader"] = on;
    return Message{topic, dump(out), 0, false};
}

Message makeErrorMessage(const std::string& command, int code, const std::string& what)
{
    json out;
    // Both may quote what a client sent.
    out["command"] = Log::cut(command);
    out["what"] = cutWhat(what);
    out["code"] = code;
    return Message{"error", dump(out), 0, false};
}

Message makeErrorMessage(const std::string& command, const RFID::Error& error)
{
    return makeErrorMessage(command, error.code(), error.what());
}

Message makeRPCResponseOK(const std::string& command, const std::string& id, json data)
{
    json out;
    out["completed"] = true;
    out["data"] = std::move(data);
    // The reply topic joins command, "/response/" and id: "config/get" with id "7" gives
    // "config/get/response/7".
    return Message{command + "/response/" + id, dump(out), 0, false};
}

Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const json& samMetadata)
{
    json out;
    out["completed"] = false;
    // A "sam/" command is any topic level a client sent.
    out["error"]["command"] = Log::cut(command);
    out["error"]["code"] = code;
    out["error"]["what"] = cutWhat(what);
    // The SAM metadata is placed as given, and a null value stays null.
    out["error"]["samMetadata"] = samMetadata;
    return Message{command + "/response/" + id, dump(out), 0, false};
}

Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error)
{
    return makeRPCResponseError(command, id, error.code(), error.what(), error.samMetadata());
}

json maskSecrets(const json& value)
{
    if (value.is_object()) {
        json out = json::object();
        for (const auto& item : value.items())
            out[item.key()] = isSecretKey(item.key()) ? json("********") : maskSecrets(item.value());
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value)
            out.push_back(maskSecrets(element));
        return out;
    }
    // Scalars outside secret keys pass through unchanged.
    return value;
}

} // namespace MQTT
} // namespace IPC
