/*
 * Holds the rfid settings as one JSON object that starts as a built-in default object and is then
 * merged, key by key, from a configuration section. fromJson replaces whole top-level keys and
 * never removes one, so every top-level key of the defaults is always present for the accessors.
 * Accessors that read inside a nested object go through nested(), which falls back to the default
 * object for any child key the section left out. Setters write into the same object, and toJson
 * hands that object back as the file stores it.
 */
#include "rfid/Config.h"

#include "Vastrel/JsonLimit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace RFID {

namespace {

using json = nlohmann::json;

// Any number or boolean, reduced to 64 bits (see JsonLimit::integer).
int64_t number(const json& j)
{
    return JsonLimit::integer(j);
}

// Turns a JSON value into strings. Null gives none, an array or object gives each element's value
// in iteration order, and a lone string gives one entry. Any element or value that is not a string
// throws type_error 302.
std::vector<std::string> stringList(const json& j)
{
    std::vector<std::string> out;
    if (j.is_null())
        return out;
    if (j.is_array() || j.is_object()) {
        for (const auto& element : j)
            out.push_back(element.get<std::string>());
        return out;
    }
    out.push_back(j.get<std::string>());
    return out;
}

} // namespace

// Built anew on each call; nested() keeps one copy for its fallbacks. Each parent and key that the
// accessors pass to nested() exists here, so those fallback lookups always find a value.
json Config::defaults()
{
    json j = json::object();
    j["device"] = "/dev/rfid";
    j["baudrate"] = 115200;
    j["tagTypes"] = {{"highFreq", 1}, {"lowFreq", 0}};
    j["samCheckMsec"] = 600000;
    j["samEnabled"] = true;
    j["samKeyStorePath"] = "./keystore";
    j["firmwarePath"] = ".";
    j["initReTries"] = 0;
    // Under desfire, each key is an application id in hex text and each value is a template name.
    // desfireCardTemplates turns the key A9C002 into 0xA9C002, that is 11124738.
    j["cardTypes"] = {{"ultralight", json::array({"PexoLUC", "PexoLUCv2"})},
                      {"desfire", {{"A9C002", "PexoDESv2"}, {"A9C003", "PexoDESv3"}, {"A9C004", "PexoDESv4"}}}};
    j["samServer"] = {{"broker", ""},
                      {"username", ""},
                      {"password", ""},
                      {"topics", json::array({"pexo/rfid", "pexo/+/rfid", "pexo/+/+/rfid"})}};
    // The key server is checked unless the settings say otherwise.
    j["hsm"] = {{"host", ""},     {"user", ""},         {"pass", ""},          {"path", ""},
                {"mode", "passive"}, {"template", ""},  {"cert", ""},          {"verbose", false},
                {"verifyPeer", true}, {"verifyHost", true}, {"useTLS", false}};
    return j;
}

Config::Config() : m_json(defaults()) {}

Config::Config(const nlohmann::json& section) : m_json(defaults())
{
    fromJson(section);
}

Config& Config::fromJson(const nlohmann::json& section)
{
    // Checked before the loop, so a section that is not an object leaves the content untouched.
    // The exception is built like the one json::update() raises.
    if (!section.is_object())
        throw json::type_error::create(312, std::string("cannot use update() with ") + section.type_name(),
                                       &section);
    // Each top-level value replaces the stored one whole. A section whose hsm holds only host
    // keeps just that key under hsm, and nested() supplies the other hsm keys from the defaults.
    for (const auto& item : section.items())
        m_json[item.key()] = item.value();
    return *this;
}

const nlohmann::json& Config::nested(const char* parent, const char* key) const
{
    // Built once, on the first call; a function-local static is initialised under the language's
    // thread-safe one-time rule.
    static const json Defaults = defaults();
    // Both constructors start from the defaults and fromJson only adds or replaces keys, so parent
    // is present in m_json; the Defaults branch is only a fallback.
    const json& p = m_json.contains(parent) ? m_json[parent] : Defaults[parent];
    // Only an object can lack a key. A parent that a section replaced with a non-object value
    // falls through to p[key] and throws.
    if (p.is_object() && !p.contains(key))
        return Defaults[parent][key];
    return p[key]; // type_error 305 when p is not an object
}

std::string Config::device() const { return m_json["device"].get<std::string>(); }
unsigned int Config::baudrate() const { return static_cast<unsigned int>(number(m_json["baudrate"])); }
unsigned int Config::tagTypesHF() const { return static_cast<unsigned int>(number(nested("tagTypes", "highFreq"))); }
unsigned int Config::tagTypesLF() const { return static_cast<unsigned int>(number(nested("tagTypes", "lowFreq"))); }
unsigned int Config::samCheckPeriod() const { return static_cast<unsigned int>(number(m_json["samCheckMsec"])); }
bool Config::samEnabled() const { return m_json["samEnabled"].get<bool>(); }
std::string Config::samKeyStorePath() const { return m_json["samKeyStorePath"].get<std::string>(); }
std::string Config::firmwarePath() const { return m_json["firmwarePath"].get<std::string>(); }
int Config::initReTries() const { return static_cast<int>(static_cast<int32_t>(number(m_json["initReTries"]))); }

std::vector<std::string> Config::ultralightCardTemplates() const
{
    const json& j = nested("cardTypes", "ultralight");
    // A single string reads as a one-name list. Null, which setUltralightCardTemplates stores for
    // an empty list, reads as no names, and so does any other type.
    if (j.is_string() || j.is_array())
        return stringList(j);
    return {};
}

std::map<int, std::string> Config::desfireCardTemplates() const
{
    // A copy of the table, iterated in the JSON object's sorted key order.
    json table = nested("cardTypes", "desfire");
    std::map<int, std::string> out;
    for (const auto& item : table.items()) {
        const std::string& key = item.key();
        // Parses as many leading hex digits as it can, and an optional 0x prefix is accepted. A
        // key with no hex digits gives 0.
        unsigned long long id = std::strtoull(key.c_str(), nullptr, 16);
        // The id is reduced to 32 bits before it becomes the int key. When two keys parse to the
        // same id, such as A9C002 and a9c002, the later key in sorted order wins, here a9c002.
        out[static_cast<int>(static_cast<uint32_t>(id))] = item.value().get<std::string>();
    }
    return out;
}

Config::SAMServer Config::samServer() const
{
    SAMServer s;
    s.broker = nested("samServer", "broker").get<std::string>();
    s.username = nested("samServer", "username").get<std::string>();
    s.password = nested("samServer", "password").get<std::string>();
    // Topics may be an array, a single string or null in the file; stringList accepts each form.
    s.topics = stringList(nested("samServer", "topics"));
    return s;
}

Config::HSM Config::hsm() const
{
    HSM h;
    h.host = nested("hsm", "host").get<std::string>();
    h.user = nested("hsm", "user").get<std::string>();
    h.pass = nested("hsm", "pass").get<std::string>();
    h.path = nested("hsm", "path").get<std::string>();
    h.mode = nested("hsm", "mode").get<std::string>();
    h.cert = nested("hsm", "cert").get<std::string>();
    h.templateName = nested("hsm", "template").get<std::string>();
    h.verbose = nested("hsm", "verbose").get<bool>();
    h.verifyPeer = nested("hsm", "verifyPeer").get<bool>();
    h.verifyHost = nested("hsm", "verifyHost").get<bool>();
    h.useTLS = nested("hsm", "useTLS").get<bool>();
    return h;
}

void Config::setDevice(const std::string& device) { m_json["device"] = device; }
void Config::setBaudrate(unsigned int baudrate) { m_json["baudrate"] = baudrate; }
// If a section set tagTypes to null, operator[] turns it into an object holding just this key. The
// missing lowFreq then still reads from the defaults through nested().
void Config::setTagTypesHF(unsigned int mask) { m_json["tagTypes"]["highFreq"] = mask; }
void Config::setTagTypesLF(unsigned int mask) { m_json["tagTypes"]["lowFreq"] = mask; }
void Config::setSamCheckPeriod(unsigned int ms) { m_json["samCheckMsec"] = ms; }
void Config::setSamEnabled(bool enabled) { m_json["samEnabled"] = enabled; }
void Config::setSamKeyStorePath(const std::string& path) { m_json["samKeyStorePath"] = path; }
void Config::setFirmwarePath(const std::string& path) { m_json["firmwarePath"] = path; }
void Config::setInitReTries(int retries) { m_json["initReTries"] = retries; }

void Config::setUltralightCardTemplates(const std::vector<std::string>& names)
{
    // An empty list is stored as null rather than as an empty array; ultralightCardTemplates reads
    // both as no names.
    json value = names.empty() ? json() : json(names);
    m_json["cardTypes"]["ultralight"] = value;
}

void Config::setDesfireCardTemplates(const std::map<int, std::string>& templates)
{
    // Work on a copy so that a refused path changes nothing.
    json copy = m_json;
    json& table = copy["cardTypes"]["desfire"];
    for (const auto& entry : templates) {
        char key[16];
        // Upper-case hex, zero-padded to six digits: 5 becomes 000005 and 0xA9C002 becomes A9C002,
        // while a larger value gives more digits. A key already stored in lower case is a
        // different key and stays beside the new one.
        std::snprintf(key, sizeof key, "%06X", static_cast<unsigned int>(entry.first));
        table[key] = entry.second;
    }
    // Committed only after every entry went in, so an exception while filling the copy leaves the
    // stored object as it was.
    m_json = std::move(copy);
}

void Config::setSamServer(const SAMServer& server)
{
    // Replaces the whole samServer object, dropping any extra keys that a section put there.
    m_json["samServer"] = {{"broker", server.broker},
                           {"username", server.username},
                           {"password", server.password},
                           {"topics", json::array()}};
    for (const auto& topic : server.topics)
        m_json["samServer"]["topics"].push_back(topic);
}

} // namespace RFID
