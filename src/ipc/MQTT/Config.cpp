/*
 * Holds the mqtt section as one JSON object. Construction writes the five defaults and fromJson
 * merges a section's top-level keys over them. The getters read a key with at and get, so a value
 * of the wrong type throws. toMaskedJson returns a copy for publishing, with the password masked
 * and overlong url and username values cut.
 */
#include "ipc/MQTT/Config.h"

#include "Vastrel/Log.h"

#include <utility>

namespace IPC {
namespace MQTT {

using json = nlohmann::json;

// Stands in for a password in toMaskedJson and in Config::print's table.
const char* const Config::MaskedPassword = "********";

Config::Config() : m_json(json::object())
{
    defaults();
}

Config::Config(const json& section) : Config()
{
    fromJson(section);
}

void Config::defaults()
{
    m_json["enabled"] = true;
    m_json["url"] = "localhost:1883";
    m_json["username"] = "";
    m_json["password"] = "";
    m_json["base"] = "pexo/rfid";
}

Config& Config::fromJson(const json& section)
{
    // This is the same error json::update would give. It is raised before any key is written, so a
    // throw changes nothing.
    if (!section.is_object())
        throw json::type_error::create(312, std::string("cannot use update() with ") + section.type_name(),
                                       &section);
    for (const auto& item : section.items())
        m_json[item.key()] = item.value();
    return *this;
}

json Config::toMaskedJson() const
{
    json out = m_json;
    auto it = out.find("password");
    // An empty string password stays empty. Any other password is masked, including a non-string
    // such as the number 1234.
    if (it != out.end() && !(it->is_string() && it->get<std::string>().empty()))
        *it = MaskedPassword;
    const std::pair<const char*, size_t> limits[] = {{"url", MaxUrlSize}, {"username", MaxLoginSize}};
    for (const auto& limit : limits) {
        auto value = out.find(limit.first);
        // Only string values longer than their limit are cut, with Log::cut.
        if (value != out.end() && value->is_string() && value->get_ref<const std::string&>().size() > limit.second)
            *value = Log::cut(value->get<std::string>());
    }
    return out;
}

bool Config::enabled() const
{
    return m_json.at("enabled").get<bool>();
}

std::string Config::url() const
{
    return m_json.at("url").get<std::string>();
}

std::string Config::username() const
{
    return m_json.at("username").get<std::string>();
}

std::string Config::password() const
{
    return m_json.at("password").get<std::string>();
}

std::string Config::base() const
{
    return m_json.at("base").get<std::string>();
}

} // namespace MQTT
} // namespace IPC
