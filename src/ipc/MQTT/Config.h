#pragma once
// IPC::MQTT::Config: the "mqtt" section of the configuration file.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace IPC {
namespace MQTT {

// The section as one JSON object that always holds the five keys of the
// defaults; other keys ride along. Getters throw the JSON library's
// type_error when a value has another type. Not locked.
class Config
{
public:
    // Text shown in place of a password wherever settings leave the process.
    static const char* const MaskedPassword;
    // The longest values a connection can use: a DNS name, a broker address
    // with a WebSocket path, and a user name or password (an MQTT CONNECT
    // carries each with a 16-bit length).
    static constexpr size_t MaxHostSize = 253;
    static constexpr size_t MaxUrlSize = 1024;
    static constexpr size_t MaxLoginSize = 65535;

    Config();
    // The defaults, then every top-level member of section replaces or adds
    // its key. Throws type_error 312 "cannot use update() with <type>" when
    // section is not an object.
    explicit Config(const nlohmann::json& section);

    // Sets the five keys to their defaults; other keys stay.
    void defaults();
    // The same shallow merge over the current settings; on a throw nothing
    // has changed.
    Config& fromJson(const nlohmann::json& section);
    // Every key as held, the password in clear: for this process only.
    const nlohmann::json& toJson() const { return m_json; }
    // toJson() with a non-empty "password" replaced by MaskedPassword, and a
    // "url" or "username" longer than any connection can use (a
    // configuration file is not checked as "config/set" is) cut: the form
    // that is published or logged.
    nlohmann::json toMaskedJson() const;

    bool enabled() const;
    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;

private:
    nlohmann::json m_json;
};

} // namespace MQTT
} // namespace IPC
