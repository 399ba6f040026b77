#pragma once

#include "Vastrel/Log.h"
#include "Vastrel/SettingStore.h"

#include <string>

namespace MQTT {

// The settings of one MQTT::Client: a SettingStore holding eleven keys with
// their defaults ("url", "username", "password", "clientId", "base",
// "keepAliveSec", "log/payload", "log/subscriptions", "log/published",
// "log/received", "log/logfmt"), plus a low-level log switch that is not a
// key of the store. Two configs are compared through their JSON forms.
class Config : public SettingStore
{
public:
    Config(const std::string& base, const std::string& name);
    ~Config() override = default;
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;

    std::string getUrl() const;
    void setUrl(const std::string& url);
    std::string getUsername() const;
    void setUsername(const std::string& username);
    std::string getPassword() const;
    void setPassword(const std::string& password);
    // Empty: the client uses the process id.
    std::string getClientId() const;
    void setClientId(const std::string& clientId);
    std::string getBase() const;
    void setBase(const std::string& base);
    // Seconds.
    unsigned getKeepAlive() const;
    void setKeepAlive(unsigned seconds);
    bool getLogPayload() const;
    void setLogPayload(bool enable);
    bool getLogSubscriptions() const;
    void setLogSubscriptions(bool enable);
    bool getLogPublished() const;
    void setLogPublished(bool enable);
    bool getLogReceived() const;
    void setLogReceived(bool enable);
    // Log lines as key=value fields.
    bool getLogfmt() const;
    void setLogfmt(bool enable);
    // Not stored: handed to MQTTClient::setLogEnabled when the client starts.
    bool getLogLowLevel() const { return m_logLowLevel; }
    void setLogLowLevel(bool enable) { m_logLowLevel = enable; }

    // Writes the defaults; called by the constructor.
    void loadDefaults();

    // "[<name>::Config] " + format, or the key=value form when "log/logfmt"
    // is true.
    void log(Log::Level level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));

private:
    std::string m_defaultBase;
    std::string m_name;
    bool m_logLowLevel = false;
};

} // namespace MQTT
