/*
 * Holds MQTT connection and logging settings as keyed values reached through get and set, with
 * typed getters and setters for each key. The constructor keeps the default base and the name,
 * then loadDefaults writes a value for each key it covers. log puts the name in front of each
 * message, in logfmt or bracket form as the log/logfmt key selects, and hands the caller's
 * arguments through.
 */
#include "Vastrel/MQTT/Config.h"

#include "Vastrel/String.h"

#include <cstdarg>

namespace MQTT {

namespace {

// The name goes into a format: a "%" in it must stay a character.
std::string escapePercent(const std::string& text)
{
    // Each '%' is doubled, so "a%b" becomes "a%%b", which the final print turns back into "a%b".
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%')
            out.push_back('%');
    }
    return out;
}

} // namespace

Config::Config(const std::string& base, const std::string& name)
    : m_defaultBase(base), m_name(name)
{
    // Runs before any getter can be called, so each key that loadDefaults sets has a value.
    loadDefaults();
}

void Config::loadDefaults()
{
    // Logfmt is on only while the next message is logged, so that one line comes out as key=value
    // pairs; it is switched off again at the end.
    setLogfmt(true);
    log(Log::Level::Info, "Loading default configuration.");
    setUrl("127.0.0.1:1883");
    setUsername("");
    setPassword("");
    setClientId("");
    setBase(m_defaultBase);
    set("keepAliveSec", Variant(20));
    setLogPayload(false);
    setLogSubscriptions(false);
    setLogPublished(false);
    setLogReceived(false);
    setLogfmt(false);
}

std::string Config::getUrl() const { return get("url").toString(); }
void Config::setUrl(const std::string& url) { set("url", Variant(url)); }
std::string Config::getUsername() const { return get("username").toString(); }
void Config::setUsername(const std::string& username) { set("username", Variant(username)); }
std::string Config::getPassword() const { return get("password").toString(); }
void Config::setPassword(const std::string& password) { set("password", Variant(password)); }
std::string Config::getClientId() const { return get("clientId").toString(); }
void Config::setClientId(const std::string& clientId) { set("clientId", Variant(clientId)); }
std::string Config::getBase() const { return get("base").toString(); }
void Config::setBase(const std::string& base) { set("base", Variant(base)); }
unsigned Config::getKeepAlive() const { return static_cast<unsigned>(get("keepAliveSec").toUInt()); }
void Config::setKeepAlive(unsigned seconds) { set("keepAliveSec", Variant(seconds)); }
bool Config::getLogPayload() const { return get("log/payload").toBool(); }
void Config::setLogPayload(bool enable) { set("log/payload", Variant(enable)); }
bool Config::getLogSubscriptions() const { return get("log/subscriptions").toBool(); }
void Config::setLogSubscriptions(bool enable) { set("log/subscriptions", Variant(enable)); }
bool Config::getLogPublished() const { return get("log/published").toBool(); }
void Config::setLogPublished(bool enable) { set("log/published", Variant(enable)); }
bool Config::getLogReceived() const { return get("log/received").toBool(); }
void Config::setLogReceived(bool enable) { set("log/received", Variant(enable)); }
bool Config::getLogfmt() const { return get("log/logfmt").toBool(); }
void Config::setLogfmt(bool enable) { set("log/logfmt", Variant(enable)); }

void Config::log(Log::Level level, const char* format, ...) const
{
    // The caller's format is copied as text into the new format, so its specifiers still match the
    // variadic arguments handed to vprint. Only the escaped name is added.
    const std::string fmt =
        getLogfmt()
            ? String::format("lib=vastrel module=mqtt class=Config client=\"%s\" message=\"%s\"",
                             escapePercent(m_name).c_str(), format)
            : String::format("[%s::Config] %s", escapePercent(m_name).c_str(), format);
    va_list args;
    va_start(args, format);
    Log::vprint(level, fmt.c_str(), args);
    va_end(args);
}

} // namespace MQTT
