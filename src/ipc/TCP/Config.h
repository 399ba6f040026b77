#pragma once
// IPC::TCP::Config: the "tcp" section of the configuration file.

#include <nlohmann/json.hpp>

namespace IPC {
namespace TCP {

// The section as one JSON object that always holds the three keys of the
// defaults; other keys ride along. Getters throw the JSON library's
// type_error when a value has another type. Not locked.
class Config
{
public:
    Config();
    // The defaults merged with section's top-level members; throws
    // type_error 312 when section is not an object.
    explicit Config(const nlohmann::json& section);

    void defaults();
    // Shallow merge over the current settings; on a throw nothing changed.
    Config& fromJson(const nlohmann::json& section);
    const nlohmann::json& toJson() const { return m_json; }

    bool enabled() const;
    bool localonly() const;
    // "listen_port": any JSON number (a fraction cut toward zero) or a
    // boolean (0 or 1).
    int listenPort() const;

    // In memory only.
    void setLocalonly(bool localonly);
    void setListenPort(int port);

private:
    nlohmann::json m_json;
};

} // namespace TCP
} // namespace IPC
