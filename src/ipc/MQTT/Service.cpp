/*
 * Bridges an MQTT broker and the RFID card manager. The client's callbacks queue each received
 * message with sendMsg, and onMessage later dispatches it: a topic naming a plain command goes to
 * MessageHandlers by exact match, and a "<command>/request/<id>" topic goes to RpcMessageHandlers
 * by pattern. The Message each handler returns is published under the configured base. Manager
 * signals reach the service only through a shared Gate, which the destructor clears under its
 * write lock. Connection callbacks hand subscribing, reconnecting and the status publication to
 * the client's timer, and a session counter discards work left over from a dropped connection. The
 * settings are an immutable shared Config that config/set replaces whole under m_configLock; each
 * publication, subscription and reconnection reads a fresh copy.
 */
#include "ipc/MQTT/Service.h"

#include "ipc/MQTT/Payloads.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Random.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <stdexcept>

namespace IPC {
namespace MQTT {

using json = nlohmann::json;

namespace {

// Given to the client as its will, on "<base>/status" with QoS 1 and retained, so the broker
// publishes it if the connection is lost without a disconnect.
const char* const WillText = "{ \"service\": false }";
// Larger payloads are logged by their size only.
constexpr size_t MaxLoggedPayload = 4096;
// The pause before a reconnection or a subscription is tried again.
constexpr int RetryPauseMs = 2000;
// Published with the client directly in onRFIDResetRequired, so no base is put in front of it.
const char* const PowerTopic = "pexo/trevlin-lpc/power/set";

// Integer members: any number (a fraction cut toward zero) or a boolean.
int toInt(const json& value)
{
    // A float is cut before the range test: 3.9 gives 3 and -2.5 gives -2. NaN fails both
    // comparisons and is refused as out of range.
    if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        if (!(number >= INT_MIN && number <= INT_MAX))
            throw std::out_of_range("number out of range");
        return static_cast<int>(number);
    }
    // get<int> would wrap these, so anything above INT_MAX is refused first: 3000000000 throws
    // instead of turning negative.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT_MAX))
        throw std::out_of_range("number out of range");
    // Signed integers outside the int range are refused for the same reason. Checking
    // is_number_unsigned excludes values already handled above.
    if (value.is_number_integer() && !value.is_number_unsigned() &&
        (value.get<int64_t>() < INT_MIN || value.get<int64_t>() > INT_MAX))
        throw std::out_of_range("number out of range");
    return value.get<int>(); // booleans too; other types throw 302
}

// Log counts: JSON numbers (a fraction cut toward zero) that fit the 32 bits
// the card reader is given; any other value is a payload of the wrong type,
// not a count taken modulo 2^32.
unsigned long toUnsigned(const json& value)
{
    // Unlike toInt, booleans are refused here, because is_number is false for them.
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
    // 4294967295, the largest count the reader is given.
    constexpr uint64_t Max = UINT32_MAX;
    bool fits;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The fraction is cut before the upper test, so 4294967295.7 fits. The lower test uses the
        // value before cutting, so -0.5 is refused even though it would cut to 0, and NaN fails
        // both tests.
        fits = number >= 0 && std::trunc(number) <= double(Max);
    } else if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= Max;
    } else {
        // Negative integers are refused before the cast, which would otherwise make them huge.
        fits = value.get<int64_t>() >= 0 && uint64_t(value.get<int64_t>()) <= Max;
    }
    if (!fits)
        throw json::type_error::create(
            302, "type must be number from 0 to " + std::to_string(Max) + ", but is " + value.dump(), &value);
    // Only values proven to fit reach here, so neither conversion wraps, even where unsigned long
    // is 32 bits.
    if (value.is_number_float())
        return static_cast<unsigned long>(std::trunc(value.get<double>()));
    return static_cast<unsigned long>(value.get<uint64_t>());
}

// False for any non-object. A null payload (empty text from parseJson) therefore has no members,
// and every optional member takes its default.
bool has(const json& value, const char* key)
{
    return value.is_object() && value.find(key) != value.end();
}

// The settings read at every publication, reception and reconnection: one of
// the wrong type would make each of those throw later, so such settings are
// refused whole here (the JSON library's type_error).
const Config& usable(const Config& settings)
{
    // Each accessor is called only for its type check; the values are dropped. The constructor
    // calls this in its initialiser, so a bad config fails construction.
    settings.url();
    settings.username();
    settings.password();
    settings.base();
    return settings;
}

// An exception's text may quote payload bytes that are not UTF-8; the error
// message built from it must still serialise.
std::string validText(const std::string& text)
{
    // Serialising with error_handler_t::replace swaps bytes that are not UTF-8 for U+FFFD. Parsing
    // the result back gives a string that later dumps cannot reject with error 316.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Longer bases are refused: every topic the service uses starts with the
// base, and a broker or a host may refuse or cut long topics.
constexpr size_t MaxBaseSize = 200;

// A base must stay a plain prefix of every topic the service subscribes to
// and publishes on: a wildcard would turn a publication into a protocol
// error (the broker drops the connection at each attempt), a NUL cuts the
// topic, an empty level names a different tree, and a leading "$" names the
// broker's own topics, where clients may not publish.
void checkBase(const std::string& base)
{
    // The size is checked first, so the per-character loop never runs over an oversized base.
    if (base.size() > MaxBaseSize)
        throw std::invalid_argument(String::format("Invalid base: longer than %zu bytes", MaxBaseSize));
    if (!base.empty() && base.front() == '$')
        throw std::invalid_argument("Invalid base: topics starting with '$' belong to the broker");
    for (char c : base) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '+' || c == '#')
            throw std::invalid_argument("Invalid base: wildcards are not allowed in a topic");
        // This also refuses NUL, which is below 0x20.
        if (u < 0x20 || u == 0x7F)
            throw std::invalid_argument("Invalid base: control characters are not allowed in a topic");
    }
    // One trailing '/' is allowed and dropped before the level check: "a/b/" is checked as "a/b".
    // An empty base, or one that is only "/", passes.
    const std::string levels = !base.empty() && base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    // "/a", "a//b" and "a/b//" (checked as "a/b/") each hold an empty level and are refused.
    if (!levels.empty() && (levels.front() == '/' || levels.back() == '/' || levels.find("//") != std::string::npos))
        throw std::invalid_argument("Invalid base: empty topic level");
}

bool allOf(const std::string& text, bool (*allowed)(char))
{
    // Empty text is refused, so "host:" (no port) and ":1883" (no host) both fail.
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

// A broker address the service can connect to: TCP (no scheme, "tcp://" or
// "mqtt://") or WebSocket ("ws://", with an optional path), a host name or an
// address ("[...]" for IPv6) and a port 1-65535. The service sets up no TLS,
// so the client refuses the TLS schemes at every attempt. With anything else
// every later connection fails and the validator stays off the broker until
// it is restarted.
void checkUrl(const std::string& url)
{
    // The length is checked before any copy or search.
    if (url.size() > Config::MaxUrlSize)
        throw std::invalid_argument(String::format("Invalid url: longer than %zu bytes", Config::MaxUrlSize));
    std::string rest = url;
    // Only the first "://" counts as the scheme's end. Without one, the whole text is read as host
    // and port.
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = rest.substr(0, scheme);
        if (name != "tcp" && name != "mqtt" && name != "ws")
            throw std::invalid_argument("Invalid url: the scheme must be tcp://, mqtt:// or ws://, or none");
        rest.erase(0, scheme + 3);
        if (name == "ws") {
            const size_t path = rest.find('/');
            const bool printable = std::all_of(rest.begin(), rest.end(), [](char c) {
                return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
            });
            if (!printable)
                throw std::invalid_argument("Invalid url: spaces and control characters are not allowed");
            // With no '/', path is npos and substr keeps the whole text.
            rest = rest.substr(0, path);
        }
    }
    std::string host, port;
    bool hostValid = false;
    // A bracketed IPv6 host needs ':' right after ']': "[::1]:1883" gives host "::1" and port
    // "1883". "[::1]" with no port is refused.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            host = rest.substr(1, close - 1);
            port = rest.substr(close + 2);
            hostValid = allOf(host, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            });
        }
    } else {
        // The last ':' splits host and port, so "a:b:1883" gives host "a:b", which then fails the
        // character test.
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            hostValid = allOf(host, [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
            });
        }
    }
    if (!hostValid)
        throw std::invalid_argument("Invalid url: a host name or address and a port are required (host:port)");
    if (host.size() > Config::MaxHostSize)
        throw std::invalid_argument(
            String::format("Invalid url: the host name is longer than %zu bytes", Config::MaxHostSize));
    // At most five digits, so stol cannot overflow. "00080" reads as 80. "0", "99999" and
    // non-digits (read as 0) all fail the range test.
    const bool digits = port.size() <= 5 && allOf(port, [](char c) { return c >= '0' && c <= '9'; });
    const long number = digits ? std::stol(port) : 0;
    if (number < 1 || number > 65535)
        throw std::invalid_argument("Invalid url: the port must be a number from 1 to 65535");
}

// The client sends each with a 16-bit length in its CONNECT: a longer one
// would be refused at every connection.
void checkLogin(const std::string& value, const char* name)
{
    // The limit comes from Config, so both the username and the password are checked against the
    // same size.
    if (value.size() > Config::MaxLoginSize)
        throw std::invalid_argument(String::format("Invalid %s: longer than %zu bytes", name, Config::MaxLoginSize));
}

VariantMap toVariantMap(const json& value)
{
    // A null "data" gives an empty map, the same as leaving the member out.
    VariantMap map;
    if (!value.is_null())
        map.fromJson(value);
    return map;
}

} // namespace

// Holds the service for the manager's signals: cleared (under the write
// lock, so after every running event) before the service goes away.
struct Service::Gate {
    // Taken shared by each forwarded manager event and exclusively by the destructor, so clearing
    // the pointer waits for events already running.
    std::shared_mutex lock;
    // Set in the constructor and cleared only by the destructor.
    Service* service = nullptr;
};

// onMessage looks up the topic exactly, after removeBase. At each connection, every key here is
// also subscribed as it stands.
const std::map<std::string, Service::Handler> Service::MessageHandlers = {
    {"beep", &Service::beepBuzzer},
    {"beep/invalid", &Service::beepBuzzerInvalid},
    {"beep/valid", &Service::beepBuzzerValid},
    {"card/create", &Service::createCard},
    {"card/read", &Service::readCard},
    {"card/write", &Service::writeCard},
    {"config/get", &Service::getConfig},
    {"config/set", &Service::setConfig},
    {"disable", &Service::disableRF},
    {"enable", &Service::enableRF},
    {"info/get", &Service::getInfo},
    {"led/set", &Service::setLed},
    {"sam/disable", &Service::disableSAM},
    {"sam/enable", &Service::enableSAM},
    {"status/get", &Service::getStatus},
};

// Each key is subscribed with "/request/+" appended. getRpcHandler walks these keys in map order
// and takes the first whose pattern matches.
const std::map<std::string, Service::RpcHandler> Service::RpcMessageHandlers = {
    {"beep", &Service::rpcBeepBuzzer},
    {"card/create", &Service::rpcCreateCard},
    {"card/read", &Service::rpcReadCard},
    {"card/write", &Service::rpcWriteCard},
    {"config/get", &Service::rpcGetConfig},
    {"config/set", &Service::rpcSetConfig},
    {"disable", &Service::rpcDisableRF},
    {"enable", &Service::rpcEnableRF},
    {"info/get", &Service::rpcGetInfo},
    {"led/set", &Service::rpcSetLed},
    {"sam/+", &Service::rpcSamCommand},
    // Subscribed for its requests; "sam/+" sorts first and serves them.
    {"sam/unlock", &Service::rpcSamCommand},
    {"status/get", &Service::rpcGetStatus},
};

Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>(""),
      m_config(std::make_shared<const Config>(usable(config))),
      m_manager(manager),
      m_connected("", 0, 1),
      m_gate(std::make_shared<Gate>()),
      m_client(this)
{
    // The client logs payloads through payloadForLog, so its own log lines are masked too.
    m_client.setPayloadLogFilter(
        [this](const std::string& topic, const std::string& payload) { return payloadForLog(topic, payload); });
    // Set only after the gate exists. The forwarders below hold the gate, not the service.
    m_gate->service = this;
    // A pid repeats across validators built from one image, and the broker
    // drops one of two clients with the same id: add random bytes.
    m_clientId = "varnel_" + Utils::getProcessId() + "_" + String::toHex(Random::generate(4));

    auto gate = m_gate;
    // Each forwarder holds its own shared_ptr to the gate. The gate therefore outlives the service
    // if the manager signals after the destructor, and a cleared pointer turns such a call into
    // nothing.
    auto forward = [gate](auto fn) {
        return [gate, fn](auto&&... args) {
            std::shared_lock<std::shared_mutex> lock(gate->lock);
            if (gate->service)
                (gate->service->*fn)(args...);
        };
    };
    manager.onInfoChanged.connect(forward(&Service::onRFIDInfoChanged));
    manager.onStateChanged.connect(forward(&Service::onRFIDStateChanged));
    manager.onError.connect(forward(&Service::onRFIDError));
    manager.onCardFound.connect(forward(&Service::onRFIDCardFound));
    manager.onCardRemoved.connect(forward(&Service::onRFIDCardRemoved));
    manager.onCardAutoRead.connect(forward(&Service::onRFIDCardAutoRead));
    manager.onSamFound.connect(forward(&Service::onRFIDSamFound));
    manager.onSamRemoved.connect(forward(&Service::onRFIDSamRemoved));
    manager.onSamChanged.connect(forward(&Service::onRFIDSamChanged));
    manager.onUpdateProgress.connect(forward(&Service::onRFIDUpdateProgress));
    manager.onReaderResetRequired.connect(forward(&Service::onRFIDResetRequired));
}

Service::~Service()
{
    {
        std::lock_guard<std::mutex> lock(m_pauseLock);
        m_closing = true;
    }
    // Setting m_closing and waking pause() first matters: onRFIDResetRequired pauses while holding
    // the gate's shared lock, and the write lock below would otherwise wait out its full pause.
    m_pauseCond.notify_all();
    {
        // From here on, no manager event reaches this object.
        std::unique_lock<std::shared_mutex> lock(m_gate->lock);
        m_gate->service = nullptr;
    }
    stop();
    waitStop();
    // Callbacks and timer tasks use the members: they end before any goes.
    m_client.close();
}

// Read by scheduled timer tasks so that they return at once during destruction.
bool Service::closing()
{
    std::lock_guard<std::mutex> lock(m_pauseLock);
    return m_closing;
}

bool Service::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_pauseLock);
    // wait_for with a predicate returns the predicate's value. The result is true when the full
    // pause passed, and false when closing woke it.
    return !m_pauseCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_closing; });
}

bool Service::waitConnected(int ms)
{
    // m_connected is posted at each connection after its subscriptions have been requested.
    return m_connected.Wait(ms);
}

Config Service::config() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    // A copy taken under the lock, so a caller keeps one consistent set of settings while
    // config/set replaces the shared one.
    return *m_config;
}

void Service::log(Log::Level level, const char* format, ...)
{
    // The prefix goes into the format itself, so the arguments still line up with the caller's
    // specifiers.
    std::string prefixed = std::string("[MQTT] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

bool Service::publish(const Message& message)
{
    // The base is read at each call, so after config/set the next publication already uses the new
    // base.
    std::string topic = Utils::combinePath(config().base(), message.topic);
    // An RPC answer's topic holds the request's id.
    log(Log::Level::Info, "Publishing to : %s", Log::cut(topic).c_str());
    if (m_client.publish(topic, message.payload, message.qos, message.retained))
        return true;
    // The transport logs its reasons only when its own log is on.
    log(Log::Level::Error, "Failed to publish to : %s", Log::cut(topic).c_str());
    return false;
}

void Service::subscribe(const std::string& topic)
{
    // Every subscription uses QoS 0. The base is read at each call, as in publish.
    m_client.subscribe(Utils::combinePath(config().base(), topic), 0);
}

std::string Service::removeBase(const std::string& topic) const
{
    std::string base = config().base();
    // The base is searched anywhere in the topic, not only at its start. If it is absent, the
    // topic comes back unchanged.
    size_t at = topic.find(base);
    if (at == std::string::npos)
        return topic;
    size_t start = at + base.size();
    // With base "vx", "vx/card/read" gives at 0, start 2, then skips the '/' to give "card/read".
    // A base "vx/" already ends at 3. An empty base is found at 0 and leaves the topic whole.
    if (!base.empty() && base.back() != '/' && start < topic.size() && topic[start] == '/')
        ++start;
    return topic.substr(start);
}

void Service::onStart()
{
    Config settings = config();
    log(Log::Level::Info, "Connecting to MQTT broker %s (clientId=%s).", Log::cut(settings.url()).c_str(),
        Log::cut(m_clientId).c_str());
    // The id, address, login and will are all set before connect(), which uses them for the
    // CONNECT.
    m_client.setClientId(m_clientId);
    m_client.setUrl(settings.url());
    m_client.setUsername(settings.username());
    m_client.setPassword(settings.password());
    m_client.setWill(Utils::combinePath(settings.base(), "status"), WillText, 1, true);
    m_client.connect();
}

void Service::onStop()
{
    m_client.disconnect(0);
}

// The library calls back on its one thread while holding the lock that
// every client of the process needs: the listener calls below only hand work
// to the client's timer thread. The status is built there too, since the
// manager's state is not this thread's to wait for.
void Service::onConnected()
{
    log(Log::Level::Info, "Connected to MQTT Broker");
    // Each connection gets a new session number. A scheduled task that finds a different number
    // belongs to a connection since dropped, and does nothing.
    const unsigned session = ++m_session;
    m_client.schedule(0, [this, session] {
        if (closing() || session != m_session)
            return;
        for (const auto& entry : MessageHandlers)
            subscribe(entry.first);
        for (const auto& entry : RpcMessageHandlers)
            subscribe(entry.first + "/request/+");
        // Posted after the subscriptions are requested, not after the broker confirms them.
        m_connected.Post(1);
        try {
            // Reading the manager's status may throw; the error is only logged, so the connection
            // stays up.
            publish(makeStatusMessage(m_manager.status()));
        } catch (const std::exception& e) {
            log(Log::Level::Error, "Status not published: %s", Log::cut(e.what()).c_str());
        }
    });
}

void Service::onDisconnected()
{
    log(Log::Level::Info, "Disconnected from MQTT Broker.");
    // Increased again so that tasks still queued for the lost connection see a different session
    // and skip.
    ++m_session;
    // After stop(), onStop's disconnect lands here, and no reconnection is scheduled.
    if (!isRunning())
        return;
    m_client.schedule(RetryPauseMs, [this] {
        if (closing() || !isRunning())
            return;
        // The address and login are read again, so a config/set takes effect at the next
        // connection. The client id and will stay as onStart set them.
        Config settings = config();
        m_client.setUrl(settings.url());
        m_client.setUsername(settings.username());
        m_client.setPassword(settings.password());
        m_client.connect();
    });
}

void Service::onConnectFailed(const std::string& reason)
{
    log(Log::Level::Error, "Connection failed (reason=%s).", Log::cut(reason).c_str());
    // Retries end with the service.
    m_client.schedule(RetryPauseMs, [this] {
        // Connects with whatever the client last held, and repeats every RetryPauseMs for as long
        // as each attempt fails.
        if (!closing() && isRunning())
            m_client.connect();
    });
}

void Service::onSubscribeFailed(const std::string& topic)
{
    log(Log::Level::Error, "Failed to subscribe to topic '%s'", Log::cut(topic).c_str());
    // Only on the connection that refused it: the next one subscribes
    // everything anyway.
    const unsigned session = m_session;
    // The topic already carries the base, so it goes to m_client.subscribe directly.
    // Service::subscribe would add the base a second time.
    m_client.schedule(RetryPauseMs, [this, topic, session] {
        if (!closing() && isRunning() && session == m_session && m_client.isConnected())
            m_client.subscribe(topic, 0);
    });
}

void Service::onSubscribed(const std::string& topic)
{
    log(Log::Level::Info, "Subscribed to : %s", Log::cut(topic).c_str());
}

void Service::onUnsubscribed(const std::string& topic)
{
    log(Log::Level::Info, "Unsubscribed from : %s", Log::cut(topic).c_str());
}

void Service::onUnsubscribeFailed(const std::string& topic)
{
    log(Log::Level::Info, "Failed to unsubscribe from : %s.", Log::cut(topic).c_str());
}

void Service::onMessageSent(int id)
{
    log(Log::Level::Debug, "Message sent  : id=%d", id);
}

void Service::onMessageDelivered(int id)
{
    log(Log::Level::Debug, "Message delivered : id=%d.", id);
}

void Service::onMessageSendFailed(int id)
{
    log(Log::Level::Error, "Message send failed (id=%d).", id);
}

std::string Service::payloadForLog(const std::string& topic, const std::string& payload) const
{
    // Unlock keys, key stores and broker passwords travel in payloads. No
    // command needs a large one: it is not parsed for a log line.
    if (JsonLimit::depth(payload) > MaxJsonDepth)
        return String::format("(%zu bytes, nested too deeply)", payload.size());
    if (payload.size() > MaxLoggedPayload)
        return String::format("(%zu bytes)", payload.size());
    try {
        if (!payload.empty()) {
            // Masking works on the parsed value. An empty payload skips parsing and is logged as
            // it is.
            json shown = maskSecrets(json::parse(payload));
            // A SAM command's answer may be deciphered data.
            const std::string relative = removeBase(topic);
            // Only answers on a "sam/.../response/..." topic have their "data" masked. A null
            // "data" is left as null.
            if (relative.rfind("sam/", 0) == 0 && relative.find("/response/") != std::string::npos &&
                shown.is_object() && shown.contains("data") && !shown["data"].is_null())
                shown["data"] = "********";
            // The replace handler keeps bytes that are not UTF-8 from making the dump throw.
            return Log::cut(shown.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    } catch (const std::exception&) {
        std::string relative = removeBase(topic);
        // Text on config/ or sam/ topics that is not JSON may still hold a password or key, so
        // only its size is shown. Text on other topics is logged cut.
        if (relative.rfind("config/", 0) == 0 || relative.rfind("sam/", 0) == 0)
            return String::format("(%zu bytes, not JSON)", payload.size());
    }
    return Log::cut(payload);
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    log(Log::Level::Info, "Received from : %s", Log::cut(topic).c_str());
    log(Log::Level::Debug, "QoS      : %d", qos);
    log(Log::Level::Debug, "Retained : %s", retained ? "true" : "false");
    log(Log::Level::Debug, "Data     : %s", payloadForLog(topic, payload).c_str());
    // The base is taken off here, so every later lookup and reply works on relative topics.
    Message command{removeBase(topic), payload, qos, retained};
    // The command is queued for the service thread. If the queue is full while the service runs,
    // the sender is answered at once. When the service is not running, the message is dropped.
    if (sendMsg(command) || !isRunning())
        return;
    refuseQueueFull(command);
}

void Service::refuseQueueFull(const Message& command)
{
    // Answered at once, as the card manager answers a command it cannot
    // queue: the sender is never left waiting for nothing.
    const RFID::Error full(RFID::Error::CommandTimeout, "Command not queued: the command queue is full");
    try {
        // An RPC sender waits on its own response topic, so it gets the RPC form of the error.
        // Other senders get a plain error naming the command.
        if (isRpc(command.topic))
            publish(makeRPCResponseError(extractRpcCommand(command.topic), extractRpcID(command.topic), full));
        else
            publish(makeErrorMessage(command.topic, full));
    } catch (const std::exception& e) {
        log(Log::Level::Error, "Error not published: %s", Log::cut(e.what()).c_str());
    }
}

bool Service::matchTopic(const std::string& topic, const std::string& key)
{
    // Only the part before "/request/" is matched: "sam/unlock/request/42" is compared as
    // "sam/unlock". A topic without "/request/" is compared whole.
    std::string cut = topic.substr(0, topic.find("/request/"));
    std::string pattern = key;
    for (char& c : pattern) {
        // The MQTT wildcards become '*' for Utils::match.
        if (c == '+' || c == '#')
            c = '*';
    }
    return Utils::match(cut, pattern);
}

bool Service::isRpc(const std::string& topic) const
{
    log(Log::Level::Debug, "Checking for RPC command.");
    if (topic.find("/request/") == std::string::npos) {
        log(Log::Level::Debug, "No /request/ found. Not RPC command.");
        return false;
    }
    // Both conditions are needed. A topic with "/request/" but no matching RPC key is handled as a
    // plain command, and fails unless MessageHandlers holds it exactly.
    return getRpcHandler(topic) != nullptr;
}

Service::RpcHandler Service::getRpcHandler(const std::string& topic)
{
    for (const auto& entry : RpcMessageHandlers) {
        if (matchTopic(topic, entry.first))
            return entry.second;
    }
    return nullptr;
}

std::string Service::extractRpcCommand(const std::string& topic)
{
    return topic.substr(0, topic.find("/request/"));
}

std::string Service::extractRpcID(const std::string& topic)
{
    size_t at = topic.find("/request/");
    // 9 is the length of "/request/". Everything after it is the id, or the id is empty when the
    // marker is missing.
    return at == std::string::npos ? std::string() : topic.substr(at + 9);
}

void Service::onMessage(Message message)
{
    const std::string& topic = message.topic;
    bool rpc = false;
    try {
        // Worked out first, so the catch below knows whether the sender also waits for an RPC
        // response.
        rpc = isRpc(topic);
        // Checked on the raw text before any handler parses it.
        if (JsonLimit::depth(message.payload) > MaxJsonDepth)
            throw std::invalid_argument("Payload nested too deeply");
        // A retained message is a state kept by the broker: run as a command
        // it would run again at every reconnection.
        if (message.retained) {
            log(Log::Level::Warning, "Retained command not executed: %s", Log::cut(topic).c_str());
            if (rpc)
                publish(makeRPCResponseError(extractRpcCommand(topic), extractRpcID(topic), -1,
                                             "Retained command not executed", json()));
            else
                publish(makeErrorMessage(topic, -1, "Retained command not executed"));
            return;
        }
        Message reply;
        if (!rpc) {
            auto it = MessageHandlers.find(topic);
            if (it == MessageHandlers.end())
                throw std::invalid_argument("Invalid topic");
            log(Log::Level::Debug, "Command       : %s", Log::cut(topic).c_str());
            // A plain handler that returns an empty Message publishes nothing on success.
            reply = (this->*(it->second))(message.payload);
        } else {
            std::string command = extractRpcCommand(topic);
            std::string id = extractRpcID(topic);
            log(Log::Level::Debug, "RPC Command   : cmd=%s, id=%s", Log::cut(command).c_str(), Log::cut(id).c_str());
            // Not null, because isRpc has just found this handler.
            reply = (this->*getRpcHandler(topic))(command, id, message.payload);
        }
        if (!reply.topic.empty())
            publish(reply);
    } catch (const std::exception& e) {
        // The parser's text quotes the payload: cut before it is logged.
        const std::string what = validText(Log::cut(e.what()));
        log(Log::Level::Warning, "Command failed: %s, reason: %s", Log::cut(topic).c_str(), what.c_str());
        try {
            // The plain error is always sent. An RPC sender also gets its response, so it stops
            // waiting.
            publish(makeErrorMessage(topic, -1, what));
            // The RPC caller waits on its response topic, not on "error".
            if (rpc)
                publish(makeRPCResponseError(extractRpcCommand(topic), extractRpcID(topic), -1, what, json()));
        } catch (const std::exception& inner) {
            log(Log::Level::Error, "Error not published: %s", Log::cut(inner.what()).c_str());
        }
    }
}

// --- Events -----------------------------------------------------------------

template <typename F>
void Service::publishEvent(const char* topic, F&& build)
{
    try {
        // build runs inside the try, so an error from the manager or a builder becomes an error
        // publication and does not reach the manager's signal.
        publish(build());
    } catch (const std::exception& e) {
        log(Log::Level::Error, "Event %s not published: %s", topic, Log::cut(e.what()).c_str());
        try {
            // If even the error cannot be built or published, nothing more is tried.
            publish(makeErrorMessage(topic, -1, e.what()));
        } catch (const std::exception&) {
        }
    }
}

void Service::onRFIDStateChanged(RFID::Manager::State)
{
    // The new state itself is not used: the whole status is read again from the manager.
    publishEvent("status", [this] { return makeStatusMessage(m_manager.status()); });
}

void Service::onRFIDInfoChanged(RFID::Info info)
{
    publishEvent("info", [&] { return makeInfoMessage(info); });
}

void Service::onRFIDError(RFID::Error error)
{
    publishEvent("error", [&] { return makeErrorMessage("none", error); });
}

void Service::onRFIDCardFound(std::shared_ptr<NFC::Tag> tag)
{
    publishEvent("card/found", [&] { return makeNFCTagMessage("card/found", tag); });
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag)
{
    publishEvent("card/removed", [&] { return makeNFCTagMessage("card/removed", tag); });
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error)
{
    publishEvent("card/autoread", [&] {
        // A null card cannot be serialised, so it is reported as an error on "card/autoread". A
        // null error means the read succeeded.
        if (!card)
            throw std::invalid_argument("No card");
        return makeCardMessage("card/autoread", card, error ? *error : RFID::Error());
    });
}

void Service::onRFIDSamFound(const RFID::SAM::Info& info)
{
    publishEvent("sam/found", [&] { return makeSamMessage("sam/found", info); });
}

void Service::onRFIDSamRemoved(const RFID::SAM::Info& info)
{
    publishEvent("sam/removed", [&] { return makeSamMessage("sam/removed", info); });
}

void Service::onRFIDSamChanged(const RFID::SAM::Info& info)
{
    publishEvent("sam/changed", [&] { return makeSamMessage("sam/changed", info); });
}

void Service::onRFIDUpdateProgress(int percent, int minutes, int seconds)
{
    publishEvent("update/progress", [&] {
        json out;
        out["percent"] = percent;
        // For example, 42 percent with 3 minutes and 7 seconds gives {"eta":"03:07","percent":42}.
        // The keys come out sorted and compact, at QoS 0, not retained.
        out["eta"] = String::format("%02d:%02d", minutes, seconds);
        return Message{"update/progress", out.dump(), 0, false};
    });
}

void Service::onRFIDResetRequired()
{
    // Power is switched off, then on again after two seconds.
    Message off = makeRFIDPowerSetMessage(PowerTopic, false);
    log(Log::Level::Debug, "Resetting RFID...");
    // These go out through the client without the base, and their results are not checked.
    m_client.publish(off.topic, off.payload, 0, false);
    // Runs under the gate's shared lock. During destruction, m_closing cuts this pause short, so
    // the destructor does not wait out the full two seconds.
    pause(2000);
    Message on = makeRFIDPowerSetMessage(PowerTopic, true);
    m_client.publish(on.topic, on.payload, 0, false);
}

// --- Plain commands ---------------------------------------------------------

Message Service::beepBuzzer(const std::string& payload)
{
    // json::parse, not parseJson, so an empty payload is a parse error here. A missing member
    // reads as null, which toInt refuses with type error 302.
    json j = json::parse(payload);
    int volume = toInt(j["volume"]);
    int frequency = toInt(j["frequency"]);
    int onMs = toInt(j["on_msec"]);
    int offMs = toInt(j["off_msec"]);
    m_manager.beep(volume, frequency, onMs, offMs);
    // No reply on success. Failures reach onMessage, which answers with an error.
    return Message();
}

Message Service::beepBuzzerInvalid(const std::string&)
{
    m_manager.beepError();
    return Message();
}

Message Service::beepBuzzerValid(const std::string&)
{
    m_manager.beepOK();
    return Message();
}

Message Service::createCard(const std::string& payload)
{
    json j = parseJson(payload);
    // "template" is required. Its absence gives null, which get<std::string> refuses.
    std::string templateName = j["template"].get<std::string>();
    VariantMap data;
    if (has(j, "data"))
        data = toVariantMap(j["data"]);
    bool prePerso = false;
    if (has(j, "prePersoCard"))
        prePerso = j["prePersoCard"].get<bool>();
    // Both spellings are read, and "prePerso" wins when both are given.
    if (has(j, "prePerso"))
        prePerso = j["prePerso"].get<bool>();
    auto card = m_manager.createCard(templateName, prePerso, data);
    if (!card)
        return makeErrorMessage("card/created", m_manager.error());
    return makeCardMessage("card/created", card, RFID::Error());
}

Message Service::readCard(const std::string& payload)
{
    json j = parseJson(payload);
    // With an empty payload, every member takes its default: template "auto", one usage log and no
    // top-up logs.
    std::string templateName = has(j, "template") ? j["template"].get<std::string>() : "auto";
    unsigned long usageLogs = has(j, "usageLogs") ? toUnsigned(j["usageLogs"]) : 1;
    unsigned long topupLogs = has(j, "topupLogs") ? toUnsigned(j["topupLogs"]) : 0;
    auto card = m_manager.readCard(templateName, usageLogs, topupLogs);
    if (!card)
        return makeErrorMessage("card/read", m_manager.error());
    // Success answers on "card/readResp", not on the command's own topic.
    return makeCardMessage("card/readResp", card, RFID::Error());
}

Message Service::writeCard(const std::string& payload)
{
    json j = parseJson(payload);
    VariantMap data = has(j, "data") ? toVariantMap(j["data"]) : VariantMap();
    std::string templateName = has(j, "template") ? j["template"].get<std::string>() : "auto";
    // An empty uid is passed on when "uid" is absent.
    std::string uid = has(j, "uid") ? j["uid"].get<std::string>() : "";
    auto card = m_manager.writeCard(data, templateName, uid);
    if (!card)
        return makeErrorMessage("card/write", m_manager.error());
    return makeCardMessage("card/written", card, RFID::Error());
}

Message Service::getConfig(const std::string&)
{
    // Retained, so the broker keeps the latest settings for later subscribers. The password goes
    // out masked.
    return Message{"config", config().toMaskedJson().dump(), 0, true};
}

Config Service::newConfig(const std::string& payload) const
{
    const json given = parseJson(payload);
    // Members the payload leaves out take their defaults in the new settings, not the held values.
    Config fresh(given);
    // Each check runs on the new settings, so a bad payload is refused before anything is swapped.
    usable(fresh);
    checkUrl(fresh.url());
    checkBase(fresh.base());
    checkLogin(fresh.username(), "username");
    // Keys left out take their defaults, the password too. Only the mask,
    // which a settings object read back from "config" carries, stands for
    // the held password, and only while the broker and the user stay: else
    // anyone allowed to publish "config/set" could send the held password to
    // a host of their own.
    const auto password = given.find("password");
    if (password != given.end() && *password == Config::MaskedPassword) {
        const Config held = config();
        // For example, resending the read-back settings with only the base changed keeps the held
        // password. Changing the url with the mask still in place is refused.
        if (fresh.url() != held.url() || fresh.username() != held.username())
            throw std::invalid_argument("Password required: the url or username changes, and the held password "
                                        "stays with the broker and user it was given for");
        json patch = json::object();
        patch["password"] = held.password();
        fresh.fromJson(patch);
    }
    // Checked after the held password has been put back, so the password actually used is the one
    // measured.
    checkLogin(fresh.password(), "password");
    return fresh;
}

Message Service::setConfig(const std::string& payload)
{
    try {
        Config fresh = newConfig(payload);
        {
            std::lock_guard<std::mutex> lock(m_configLock);
            // A new immutable object is built, so copies already taken by config() stay unchanged.
            m_config = std::make_shared<const Config>(fresh);
        }
        // Published after the swap, so the reply already goes under the new base.
        return Message{"config", fresh.toMaskedJson().dump(), 0, true};
    } catch (const std::exception& e) {
        // Any refusal, from parsing to the password rule, is answered as an error naming "error".
        return makeErrorMessage("error", -1, e.what());
    }
}

Message Service::disableRF(const std::string&)
{
    if (!m_manager.disableRF())
        return makeErrorMessage("disable", m_manager.error());
    return Message();
}

Message Service::enableRF(const std::string& payload)
{
    try {
        json j = parseJson(payload);
        // Errors are caught here, unlike in card/read, so they are answered naming "enable" and
        // not the raw topic.
        bool autoread = has(j, "autoread") ? j["autoread"].get<bool>() : false;
        unsigned long usageLogs = has(j, "usageLogs") ? toUnsigned(j["usageLogs"]) : 1;
        unsigned long topupLogs = has(j, "topupLogs") ? toUnsigned(j["topupLogs"]) : 0;
        if (!m_manager.enableRF(autoread, usageLogs, topupLogs))
            return makeErrorMessage("enable", m_manager.error());
        return Message();
    } catch (const std::exception& e) {
        return makeErrorMessage("enable", -1, e.what());
    }
}

Message Service::getInfo(const std::string&)
{
    return makeInfoMessage(m_manager.info());
}

bool Service::ledMask(const std::string& payload, unsigned char& mask, std::string& what)
{
    // Checked before parsing, so malformed text is answered with "Malformed json" and not the
    // parser's text.
    if (!json::accept(payload)) {
        log(Log::Level::Error, "ERROR : Malformed json");
        what = "Malformed json";
        return false;
    }
    json j = json::parse(payload);
    if (!has(j, "mask")) {
        // A colour that is not a boolean is refused like a mask that is not
        // text (the dispatcher answers the type error), not taken as off.
        auto lit = [&](const char* name) { return has(j, name) && j[name].get<bool>(); };
        // The bits are red 8, green 4, yellow 2 and blue 1, so {"red":true,"blue":true} gives 9.
        mask = (lit("red") ? 8 : 0) | (lit("green") ? 4 : 0) | (lit("yellow") ? 2 : 0) | (lit("blue") ? 1 : 0);
        return true;
    }
    std::string text = j["mask"].get<std::string>(); // a type error goes to the dispatcher
    try {
        // stoul skips leading spaces, accepts a "0x" prefix and stops at the first character that
        // is not hex: "1F" gives 31, "12zz" gives 0x12, and "1FF" is cut to 0xFF. Empty text or
        // "zz" throws invalid_argument, which is caught.
        mask = static_cast<unsigned char>(std::stoul(text, nullptr, 16) & 0xFF);
    } catch (const std::exception& e) {
        log(Log::Level::Error, "ERROR : Mask value not a hex string : %s ", Log::cut(e.what()).c_str());
        what = e.what();
        return false;
    }
    return true;
}

Message Service::setLed(const std::string& payload)
{
    unsigned char mask = 0;
    std::string what;
    if (!ledMask(payload, mask, what))
        return makeErrorMessage("error", -1, what);
    if (!m_manager.setLed(mask))
        return makeErrorMessage("error", -1, "Failed to set Led");
    return Message();
}

Message Service::disableSAM(const std::string& payload)
{
    try {
        json j = parseJson(payload);
        // The slot defaults to 0 when left out. Errors are answered naming "sam/disable".
        int slot = has(j, "slot") ? toInt(j["slot"]) : 0;
        if (!m_manager.disableSam(slot))
            return makeErrorMessage("sam/disable", m_manager.error());
        return Message();
    } catch (const std::exception& e) {
        return makeErrorMessage("sam/disable", -1, e.what());
    }
}

Message Service::enableSAM(const std::string& payload)
{
    try {
        json j = parseJson(payload);
        // As in disableSAM, the slot defaults to 0, and errors name "sam/enable".
        int slot = has(j, "slot") ? toInt(j["slot"]) : 0;
        if (!m_manager.enableSam(slot))
            return makeErrorMessage("sam/enable", m_manager.error());
        return Message();
    } catch (const std::exception& e) {
        return makeErrorMessage("sam/enable", -1, e.what());
    }
}

Message Service::getStatus(const std::string&)
{
    return makeStatusMessage(m_manager.status());
}

// --- RPC commands -----------------------------------------------------------

Message Service::rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload)
{
    int volume, frequency, onMs, offMs;
    try {
        // As in beepBuzzer, an empty payload or a missing member fails. Here, though, the failure
        // goes back as an RPC error.
        json j = json::parse(payload);
        volume = toInt(j["volume"]);
        frequency = toInt(j["frequency"]);
        onMs = toInt(j["on_msec"]);
        offMs = toInt(j["off_msec"]);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    // Only a failure reported by the manager carries the manager's error. Bad input was answered
    // above with code -1.
    if (!m_manager.beep(volume, frequency, onMs, offMs))
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, json());
}

Message Service::rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload)
{
    std::string templateName;
    VariantMap data;
    bool prePerso = false;
    try {
        json j = parseJson(payload);
        templateName = j["template"].get<std::string>();
        if (has(j, "data"))
            data = toVariantMap(j["data"]);
        // Only "prePersoCard" is read here; "prePerso" is not.
        if (has(j, "prePersoCard"))
            prePerso = j["prePersoCard"].get<bool>();
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    // The manager call stays outside the try, so its failure is reported with the manager's own
    // error code.
    auto card = m_manager.createCard(templateName, prePerso, data);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

Message Service::rpcReadCard(const std::string& command, const std::string& id, const std::string& payload)
{
    std::string templateName = "auto";
    unsigned long usageLogs = 1, topupLogs = 0;
    try {
        json j = parseJson(payload);
        if (has(j, "template"))
            templateName = j["template"].get<std::string>();
        if (has(j, "usageLogs"))
            usageLogs = toUnsigned(j["usageLogs"]);
        if (has(j, "topupLogs"))
            topupLogs = toUnsigned(j["topupLogs"]);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    auto card = m_manager.readCard(templateName, usageLogs, topupLogs);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

Message Service::rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload)
{
    VariantMap data;
    std::string templateName = "auto";
    std::string uid;
    try {
        json j = parseJson(payload);
        if (has(j, "data"))
            data = toVariantMap(j["data"]);
        if (has(j, "template"))
            templateName = j["template"].get<std::string>();
        if (has(j, "uid"))
            uid = j["uid"].get<std::string>();
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    auto card = m_manager.writeCard(data, templateName, uid);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

Message Service::rpcGetConfig(const std::string& command, const std::string& id, const std::string&)
{
    // The settings come back masked, as in config/get, but the RPC answer is not retained.
    return makeRPCResponseOK(command, id, config().toMaskedJson());
}

Message Service::rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        // Shares newConfig's rules with config/set, including the rule that a masked password is
        // valid only while the url and username stay the same.
        Config fresh = newConfig(payload);
        {
            std::lock_guard<std::mutex> lock(m_configLock);
            m_config = std::make_shared<const Config>(fresh);
        }
        // The masked new settings are the answer's data, published under the new base.
        return makeRPCResponseOK(command, id, fresh.toMaskedJson());
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
}

Message Service::rpcDisableRF(const std::string& command, const std::string& id, const std::string&)
{
    if (!m_manager.disableRF())
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, json());
}

Message Service::rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload)
{
    bool autoread = false;
    unsigned long usageLogs = 1, topupLogs = 0;
    try {
        json j = parseJson(payload);
        if (has(j, "autoread"))
            autoread = j["autoread"].get<bool>();
        if (has(j, "usageLogs"))
            usageLogs = toUnsigned(j["usageLogs"]);
        if (has(j, "topupLogs"))
            topupLogs = toUnsigned(j["topupLogs"]);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    if (!m_manager.enableRF(autoread, usageLogs, topupLogs))
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, json());
}

Message Service::rpcGetInfo(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, infoToJson(m_manager.info()));
}

Message Service::rpcSetLed(const std::string& command, const std::string& id, const std::string& payload)
{
    unsigned char mask = 0;
    std::string what;
    // The same mask rules as led/set. A failure is answered on the RPC response topic, not on
    // "error".
    if (!ledMask(payload, mask, what))
        return makeRPCResponseError(command, id, -1, what, json());
    if (!m_manager.setLed(mask))
        return makeRPCResponseError(command, id, -1, "Failed to set Led", json());
    return makeRPCResponseOK(command, id, json());
}

Message Service::rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        json j = parseJson(payload);
        // "slot" is required: a missing one reads as null and toInt refuses it. "channel" defaults
        // to 0.
        int slot = toInt(j["slot"]);
        int channel = has(j, "channel") ? toInt(j["channel"]) : 0;
        // For "sam/command", the name comes from the payload. Otherwise, the part after "sam/" is
        // the name: "sam/unlock" gives "unlock".
        std::string name = command == "sam/command" ? j["command"].get<std::string>() : command.substr(4);
        json args = has(j, "args") ? j["args"] : json();
        // A top-level "key" is moved into args. If "args" is present but is neither an object nor
        // null, this assignment throws, and the error is answered below.
        if (command == "sam/unlock" && has(j, "key")) {
            args["key"] = j["key"];
        } else if (command == "sam/generateMac" && has(j, "keyRefPos")) {
            json key;
            key["position"] = j["keyRefPos"];
            key["version"] = has(j, "keyRefVer") ? j["keyRefVer"] : json(0);
            args["key"] = key;
            if (has(j, "macTruncate"))
                args["size"] = j["macTruncate"];
            if (has(j, "data"))
                args["data"] = j["data"];
            if (has(j, "filename"))
                args["filename"] = j["filename"];
        }
        json result;
        // The manager fills result, which becomes the answer's data. payloadForLog masks it in the
        // logs.
        if (!m_manager.samCommand(slot, channel, name, args, result))
            return makeRPCResponseError(command, id, m_manager.error());
        return makeRPCResponseOK(command, id, result);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
}

Message Service::rpcGetStatus(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, statusToJson(m_manager.status()));
}

} // namespace MQTT
} // namespace IPC
