/*
 * Keeps the section in one JSON object: the constructor fills the three defaults, fromJson copies
 * a section's top-level keys over them, and each getter reads its key with at and converts it by
 * type.
 */
#include "ipc/TCP/Config.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace IPC {
namespace TCP {

using json = nlohmann::json;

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
    m_json["enabled"] = false;
    m_json["listen_port"] = 1415;
    m_json["localonly"] = true;
}

Config& Config::fromJson(const json& section)
{
    // Checked before any change, so a non-object leaves the settings as they were; 312 is the code
    // the library itself uses for a bad update.
    if (!section.is_object())
        throw json::type_error::create(312, std::string("cannot use update() with ") + section.type_name(),
                                       &section);
    // A key present in section replaces the whole value, nested objects included.
    for (const auto& item : section.items())
        m_json[item.key()] = item.value();
    return *this;
}

bool Config::enabled() const
{
    return m_json.at("enabled").get<bool>();
}

bool Config::localonly() const
{
    return m_json.at("localonly").get<bool>();
}

int Config::listenPort() const
{
    const json& value = m_json.at("listen_port");
    if (value.is_number_float()) {
        // A fraction is cut toward zero: 8080.9 gives 8080 and -0.5 gives 0; NaN fails both
        // comparisons and throws out_of_range.
        double port = std::trunc(value.get<double>());
        if (!(port >= INT_MIN && port <= INT_MAX))
            throw std::out_of_range("listen_port out of range");
        return static_cast<int>(port);
    }
    return value.get<int>(); // booleans and integers; other types throw 302
}

void Config::setLocalonly(bool localonly)
{
    m_json["localonly"] = localonly;
}

void Config::setListenPort(int port)
{
    m_json["listen_port"] = port;
}

} // namespace TCP
} // namespace IPC
