/*
 * Wraps a lower-level MQTT connection with start and stop, automatic reconnection, command
 * subscriptions, and request-response calls. start configures and connects; onConnected starts a
 * new session and a detached thread that subscribes every registered topic. Disconnects and
 * failures schedule retries through the library's scheduler, and a retry acts only if the session
 * number it captured is still current. A received message is offered to pending command responses,
 * internal commands under the base, external commands, RPC requests and RPC responses, in that
 * order, before falling back to strayMessageSignal or an "error" message. m_threadLock guards run
 * state and session, m_tableLock the subscription tables, separate locks the pending calls, and
 * m_configLock the config and log name.
 */
#include "Vastrel/MQTT/Client.h"

#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdarg>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace MQTT {

namespace {

constexpr int RetryPauseMs = 2000;
// RPC requests are answered at the QoS they arrive with, so their filters
// take whatever QoS the caller sent.
constexpr int RpcRequestQos = 2;

int toWireQos(QoS qos)
{
    switch (static_cast<int32_t>(qos)) {
    case 0:
        return 1;
    case 2:
        return 2;
    default:
        return 0;
    }
}

QoS fromWireQos(int qos)
{
    switch (qos) {
    case 1:
        return QoS::AtLeastOnce;
    case 2:
        return QoS::ExactlyOnce;
    default:
        return QoS::AtMostOnce;
    }
}

// Splits at every '/' and keeps empty levels: "a//b" gives "a", "", "b", and "" gives one empty
// level.
std::vector<std::string> levels(const std::string& topic)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        out.push_back(topic.substr(start, slash - start));
        if (slash == std::string::npos)
            return out;
        start = slash + 1;
    }
}

// A failing slot must not stop the reconnection that follows.
void emitSafely(Signal<>& signal)
{
    try {
        // Every exception is swallowed, whatever its type.
        signal.emit();
    } catch (...) {
    }
}

// Doubles each '%' so the name can be spliced into a format string.
std::string escapePercent(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%')
            out.push_back('%');
    }
    return out;
}

} // namespace

Client::Client(const std::string& base, const std::string& name)
    : m_logName(name),
      m_client(new MQTTClient(this)),
      m_config(base, name),
      m_connected("", 0, 1)
{
}

Client::~Client()
{
    close();
    releaseTree();
    // Only now: until close() returned, callbacks and retries used it.
    m_client.reset();
}

void Client::close()
{
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // Set under the same lock that start checks, so no start can begin once close has set it.
        m_closed = true;
    }
    stop();
    // Callbacks and retry tasks end here, running ones waited for; the
    // broker connection stays until the destructor, since subscription
    // threads still under way use it.
    m_client->close();
    std::unique_lock<std::mutex> lock(m_threadLock);
    // Waits for the detached threads started by onConnected, which lower this counter as they end.
    m_threadCond.wait(lock, [this] { return m_subscriptionThreads == 0; });
}

std::string Client::base() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_config.getBase();
}

Config Client::config() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_config;
}

Config Client::getConfig() const
{
    return config();
}

bool Client::setConfig(const Config& config)
{
    {
        std::lock_guard<std::mutex> lock(m_configLock);
        // Configs are compared through their JSON, so an equal config neither changes anything nor
        // restarts.
        if (config.toJson() == m_config.toJson())
            return true;
        m_config = config;
    }
    // A running client reconnects with the new settings.
    if (m_running) {
        stop();
        start();
    }
    return true;
}

void Client::setLogName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_configLock);
    m_logName = name;
}

std::string Client::getLogName() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_logName;
}

void Client::log(Log::Level level, const char* format, ...) const
{
    std::string name;
    bool logfmt;
    {
        std::lock_guard<std::mutex> lock(m_configLock);
        // The name is escaped because it becomes part of the format, while the caller's format is
        // spliced in unescaped so that its specifiers consume the arguments.
        name = escapePercent(m_logName);
        logfmt = m_config.getLogfmt();
    }
    const std::string fmt =
        logfmt ? String::format("lib=vastrel module=mqtt class=Client client=\"%s\" message=\"%s\"",
                                name.c_str(), format)
               : String::format("[%s::Client] %s", name.c_str(), format);
    va_list args;
    va_start(args, format);
    Log::vprint(level, fmt.c_str(), args);
    va_end(args);
}

void Client::logPublished(Log::Level level, const Message& message) const
{
    const Config c = config();
    if (!c.getLogPublished())
        return;
    const bool retained = message.retained == Retained::Yes;
    const int qos = static_cast<int>(message.qos);
    if (c.getLogfmt()) {
        // Both topic and payload are cut, and the payload is escaped for the quoted logfmt field.
        const std::string payload =
            c.getLogPayload() ? " payload=\"" + String::escape(Log::cut(message.payload)) + "\"" : "";
        // The string overload is used, so a '%' in the topic or payload is printed rather than
        // read as a format.
        Log::print(level, String::format("lib=vastrel module=mqtt class=Client client=\"%s\" "
                                         "method=publish topic=%s qos=%d retained=%s%s",
                                         getLogName().c_str(), Log::cut(message.topic).c_str(), qos,
                                         retained ? "true" : "false", payload.c_str()));
        return;
    }
    const std::string payload = c.getLogPayload() ? " : " + Log::cut(message.payload) : "";
    // Topic and payload go in as arguments, not into the format, so a '%' in them is printed as
    // is.
    log(level, "Publishing%s message (qos=%d): %s%s", retained ? " retained" : "", qos,
        Log::cut(message.topic).c_str(), payload.c_str());
}

void Client::logReceived(Log::Level level, const Message& message) const
{
    const Config c = config();
    if (!c.getLogReceived())
        return;
    const bool retained = message.retained == Retained::Yes;
    const int qos = static_cast<int>(message.qos);
    if (c.getLogfmt()) {
        const std::string payload =
            c.getLogPayload() ? " payload=\"" + String::escape(Log::cut(message.payload)) + "\"" : "";
        Log::print(level, String::format("lib=vastrel module=mqtt class=Client client=\"%s\" "
                                         "method=received topic=%s qos=%d retained=%s%s",
                                         getLogName().c_str(), Log::cut(message.topic).c_str(), qos,
                                         retained ? "true" : "false", payload.c_str()));
        return;
    }
    const std::string payload = c.getLogPayload() ? " : " + Log::cut(message.payload) : "";
    log(level, "%s message received (qos=%d): %s%s", retained ? "Retained" : "New", qos,
        Log::cut(message.topic).c_str(), payload.c_str());
}

void Client::start()
{
    if (m_running)
        return;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (m_closed)
            return;
    }
    log(Log::Level::Info, "Starting...");
    // The signal is emitted before any state changes.
    startedSignal.emit();
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_connecting = true;
        m_running = true;
        // The new session makes retries scheduled in earlier sessions do nothing.
        ++m_session;
    }
    const Config c = config();
    std::string clientId = c.getClientId();
    if (clientId.empty())
        clientId = Utils::getProcessId();
    const std::string url = c.getUrl();
    log(Log::Level::Info, "Connecting to broker:%s with clientId: %s).", Log::cut(url).c_str(),
        Log::cut(clientId).c_str());
    m_client->setClientId(clientId);
    m_client->setUrl(url);
    m_client->setUsername(c.getUsername());
    m_client->setPassword(c.getPassword());
    m_client->setKeepAlive(static_cast<int>(c.getKeepAlive()));
    m_client->setLogEnabled(c.getLogLowLevel());
    if (url.compare(0, 6, "ssl://") == 0)
        m_client->setEnableServerCertAuth(true);
    m_client->connect();
    log(Log::Level::Info, "Started!");
}

void Client::stop()
{
    if (!m_running)
        return;
    log(Log::Level::Info, "Stopping...");
    stoppedSignal.emit();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_running = false;
        m_connecting = false;
        // The session bump makes retries scheduled during this session do nothing.
        ++m_session;
    }
    m_client->disconnect(0);
    log(Log::Level::Info, "Stopped!");
}

void Client::restart()
{
    if (!m_running)
        return;
    stop();
    start();
}

bool Client::isConnected() const
{
    return m_client->isConnected();
}

bool Client::waitConnected(int timeoutMs)
{
    return m_connected.Wait(timeoutMs);
}

bool Client::beginConnect(unsigned session)
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    // A retry proceeds only while the client runs, no connect is under way, and the session has
    // not changed since it was scheduled. Marking connecting then refuses any second retry from
    // the same session.
    if (!m_running || m_connecting || session != m_session)
        return false;
    m_connecting = true;
    return true;
}

unsigned Client::session() const
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    return m_session;
}

void Client::retryLater(std::function<void(unsigned)> retry)
{
    // Never on the library's thread: it holds the lock every client of the
    // process needs while it calls back.
    const unsigned s = session();
    // s is captured now and checked by the retry when it runs, RetryPauseMs later.
    m_client->schedule(RetryPauseMs, [retry, s] { retry(s); });
}

void Client::reconnectLater()
{
    retryLater([this](unsigned s) {
        if (beginConnect(s))
            m_client->connect();
    });
}

std::string Client::subscriptionTopic(const std::string& topic, bool internal) const
{
    // Internal topics are relative to the base; external topics are used as given.
    return internal ? Utils::combinePath(base(), topic) : topic;
}

bool Client::subscribeCommand(const std::string& topic, Handler handler, bool internal)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        auto& table = internal ? m_internalCommands : m_externalCommands;
        // emplace keeps an existing handler when the topic is already in the table.
        table.emplace(topic, std::move(handler));
    }
    // When not running, the topic is only stored, and subscriptionFunction subscribes it on the
    // next connect.
    if (!m_running)
        return true;
    const std::string sub = subscriptionTopic(topic, internal);
    if (config().getLogSubscriptions())
        log(Log::Level::Debug, "Subscribing to command '%s'...", Log::cut(sub).c_str());
    return m_client->subscribe(sub, 0);
}

bool Client::unsubscribeCommand(const std::string& topic, bool internal)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        auto& table = internal ? m_internalCommands : m_externalCommands;
        if (table.erase(topic) == 0)
            return false;
    }
    if (!m_running)
        return true;
    // Reached only when the table held the topic.
    return m_client->unsubscribe(subscriptionTopic(topic, internal));
}

bool Client::publish(const Message& message, bool withBase)
{
    // Only the broker topic carries the base; the log line shows the message's own topic.
    const std::string topic = withBase ? Utils::combinePath(base(), message.topic) : message.topic;
    const bool sent = m_client->publish(topic, message.payload, toWireQos(message.qos),
                                        message.retained == Retained::Yes);
    // Logged whether or not the send succeeded.
    logPublished(Log::Level::Info, message);
    return sent;
}

Message Client::makeErrorMessage(const nlohmann::json& error, const std::string& topic)
{
    log(Log::Level::Warning, "Handling of topic '%s' failed: %s", Log::cut(topic).c_str(),
        Log::cut(error.dump()).c_str());
    // The body is {"command": topic, "error": error}, and callers publish it under the base.
    nlohmann::json body = nlohmann::json::object();
    body["command"] = topic;
    body["error"] = error;
    Message m;
    m.topic = "error";
    m.payload = body.dump();
    m.retained = Retained::No;
    m.qos = QoS::AtMostOnce;
    return m;
}

bool Client::topicMatch(const std::string& topic, std::string filter)
{
    // An empty filter matches nothing.
    if (filter.empty())
        return false;
    const auto t = levels(topic);
    const auto f = levels(filter);
    // MQTT 3.1.1 section 4.7.2: "$" topics are not matched by a leading
    // wildcard.
    if (!topic.empty() && topic[0] == '$' && (f[0] == "+" || f[0] == "#"))
        return false;
    // "+" matches exactly one level and "#" matches the rest, including none: "a/#" matches "a"
    // and "a/b/c", while "a/+" matches "a/b" but not "a/b/c" because of the final size check.
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "#")
            return i + 1 == f.size(); // only valid as the last level
        if (i >= t.size())
            return false;
        if (f[i] != "+" && f[i] != t[i])
            return false;
    }
    return t.size() == f.size();
}

std::string Client::removeTopicPart(const std::string& topic, const std::string& part)
{
    // A topic not under part comes back unchanged, and callers test for that by equality.
    if (topic.empty() || part.empty() || topic.compare(0, part.size(), part) != 0)
        return topic;
    const std::string rest = topic.substr(part.size());
    // Part "pexo/" with topic "pexo/rfid" gives "rfid", and a topic equal to part gives "".
    if (part.back() == '/' || rest.empty())
        return rest;
    if (rest[0] == '/')
        return rest.substr(1);
    return topic; // "pexo/rfidx" is not under "pexo/rfid"
}

void Client::onConnected()
{
    log(Log::Level::Info, "Connected to broker: '%s'", Log::cut(config().getUrl()).c_str());
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_connecting = false;
        // The session bump drops retries scheduled before this connection.
        ++m_session;
        // Counted before the thread starts, so a close that runs meanwhile waits for it.
        ++m_subscriptionThreads;
    }
    std::thread([this] {
        log(Log::Level::Info, "Subscriptions thread started!");
        subscriptionFunction();
        runOneTimeTreeUpdate();
        log(Log::Level::Info, "Subscriptions thread ended!");
        try {
            connectedSignal.emit();
        } catch (...) {
            // A failing slot must not end the process.
        }
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (--m_subscriptionThreads == 0)
            m_threadCond.notify_all();
    }).detach();
    // Posted at once, before the subscriptions are made.
    m_connected.Post();
}

void Client::subscriptionFunction()
{
    const Config c = config();
    const std::string b = c.getBase();
    const bool logSubs = c.getLogSubscriptions();
    // Each topic with the text of its log line, which is written after the
    // table lock is released (a log line takes the settings lock).
    std::vector<std::pair<std::string, const char*>> topics;
    size_t rpcBegin = 0, rpcEnd = 0;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // Collection stops as soon as the client is no longer running, and then no subscription is
        // made at all.
        auto add = [&](const std::string& topic, const char* what) {
            if (!m_running)
                return false;
            topics.emplace_back(topic, what);
            return true;
        };
        for (const auto& e : m_externalCommands)
            if (!add(e.first, "Subscribing to external command '%s'..."))
                return;
        for (const auto& e : m_internalCommands)
            if (!add(Utils::combinePath(b, e.first), "Subscribing to command '%s'..."))
                return;
        // rpcBegin and rpcEnd mark the request filters, which alone are subscribed at
        // RpcRequestQos.
        rpcBegin = topics.size();
        for (const auto& e : m_rpcHandlers) {
            const std::string p = Utils::combinePath(b, e.first);
            // Each handler gets two filters, with one and with two levels after "request".
            if (!add(Utils::combinePath(p, "request/+"), "Subscribing to rpc '%s'...") ||
                !add(Utils::combinePath(p, "request/+/+"), "Subscribing to rpc '%s'..."))
                return;
        }
        rpcEnd = topics.size();
        for (const auto& t : m_expectedRpcs)
            if (!add(Utils::combinePath(t.first, "/response/+"), "Subscribing to expected rpc '%s'..."))
                return;
        for (const auto& t : m_expectedResponses)
            if (!add(t, "Subscribing to expected response '%s'..."))
                return;
    }
    if (logSubs)
        for (const auto& t : topics)
            log(Log::Level::Debug, t.second, Log::cut(t.first).c_str());
    for (size_t i = 0; i < topics.size(); ++i)
        m_client->subscribe(topics[i].first, i >= rpcBegin && i < rpcEnd ? RpcRequestQos : 0);
}

void Client::onDisconnected()
{
    log(Log::Level::Info, "Disconnected from broker.");
    emitSafely(disconnectedSignal);
    {
        // The end of a session that a stop closed, reported after a start
        // had begun the next one: that connect is already under way.
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (!m_running || m_connecting)
            return;
        // The bump makes retries scheduled in the ended session do nothing.
        ++m_session;
    }
    reconnectLater();
}

void Client::onConnectFailed(const std::string& reason)
{
    log(Log::Level::Error, "Connection failed (reason=%s).", Log::cut(reason).c_str());
    emitSafely(connectFailedSignal);
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // The failed attempt is no longer under way, so beginConnect lets the retry go ahead.
        m_connecting = false;
        if (!m_running)
            return;
    }
    reconnectLater();
}

void Client::onSubscribed(const std::string& topic)
{
    if (config().getLogSubscriptions())
        log(Log::Level::Info, "Subscribed to topic '%s'.", Log::cut(topic).c_str());
    subscribedSignal.emit(topic);
}

void Client::onUnsubscribed(const std::string& topic)
{
    if (config().getLogSubscriptions())
        log(Log::Level::Info, "Unsubscribed from topic '%s'.", Log::cut(topic).c_str());
}

void Client::onMessageSent(int) {}

void Client::onMessageDelivered(int) {}

void Client::onSubscribeFailed(const std::string& topic)
{
    // When a listener exists, the failure is left to it and no retry is scheduled.
    if (subscribeFailedSignal.hasSlots()) {
        subscribeFailedSignal.emit(topic);
        return;
    }
    log(Log::Level::Error, "Failed to subscribe to topic '%s'", Log::cut(topic).c_str());
    // Only on the connection that refused it: the next one subscribes
    // everything anyway.
    retryLater([this, topic](unsigned s) {
        if (session() == s && m_client->isConnected())
            m_client->subscribe(topic, 0);
    });
}

void Client::onUnsubscribeFailed(const std::string& topic)
{
    log(Log::Level::Error, "Failed to unsubscribe from topic '%s'", Log::cut(topic).c_str());
    retryLater([this, topic](unsigned s) {
        if (session() == s && m_client->isConnected())
            m_client->unsubscribe(topic);
    });
}

void Client::onMessageSendFailed(int id)
{
    log(Log::Level::Error, "Message send failed (id=%d).", id);
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                               bool retained)
{
    Message message;
    message.topic = topic;
    message.payload = payload;
    message.qos = fromWireQos(qos);
    message.retained = retained ? Retained::Yes : Retained::No;
    // An exception from any handler is published as an error on the base "error" topic.
    try {
        logReceived(Log::Level::Info, message);
        // A topic that fits several tables goes to the first handler that accepts it.
        if (handleReceivedCommandResponse(message) || handleReceivedCommandInternal(message) ||
            handleReceivedCommandExternal(message) || handleReceivedRpcRequest(message) ||
            handleReceivedRpcResponse(message))
            return;
        if (strayMessageSignal.hasSlots()) {
            strayMessageSignal.emit(topic);
            return;
        }
        publish(makeErrorMessage(nlohmann::json("Unknown topic"), topic), true);
    } catch (const std::exception& e) {
        try {
            publish(makeErrorMessage(nlohmann::json(e.what()), topic), true);
        } catch (const std::exception&) {
            // Nothing more to tell; the next message is handled normally.
        }
    }
}

bool Client::findHandler(std::mutex& lock, const std::map<std::string, Handler>& table, const std::string& topic,
                         std::string& key, Handler& handler)
{
    // A copy is taken, so the handler runs without the table's lock.
    std::lock_guard<std::mutex> guard(lock);
    // The first matching filter in key order wins.
    for (const auto& e : table)
        if (topicMatch(topic, e.first)) {
            key = e.first;
            handler = e.second;
            return true;
        }
    return false;
}

bool Client::handleReceivedCommandInternal(const Message& message)
{
    const std::string b = base();
    const std::string relative = removeTopicPart(message.topic, b);
    // Under a base, only topics below it are internal commands.
    if (!b.empty() && relative == message.topic)
        return false;
    Handler handler;
    std::string key;
    if (!findHandler(m_tableLock, m_internalCommands, relative, key, handler))
        return false;
    log(Log::Level::Debug, "Detected internal command '%s'", Log::cut(key).c_str());
    Message m = message;
    // The handler sees the topic relative to the base.
    m.topic = relative;
    handler(m);
    return true;
}

bool Client::handleReceivedCommandExternal(const Message& message)
{
    Handler handler;
    std::string key;
    if (!findHandler(m_tableLock, m_externalCommands, message.topic, key, handler))
        return false;
    log(Log::Level::Debug, "Detected command '%s'", Log::cut(key).c_str());
    handler(message);
    return true;
}

// RPC client

std::string Client::drawRpcId()
{
    // Uniform over 10000..99999 from the cryptographic generator, by
    // rejection of the top of the 32-bit range.
    constexpr uint32_t span = 90000;
    // limit is a multiple of span, so the values kept map evenly onto the span and no remainder is
    // favoured.
    constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % span;
    for (;;) {
        uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1)
            throw std::runtime_error("no random bytes for an RPC id");
        if (v < limit)
            return std::to_string(10000 + v % span);
    }
}

std::pair<bool, std::string> Client::rpc(const std::string& target, const std::string& payload,
                                         unsigned long timeoutMs)
{
    // A single request goes through rpcAll, so front always exists.
    return rpcAll({{target, payload}}, timeoutMs).front();
}

std::vector<std::pair<bool, std::string>> Client::rpcAll(
    const std::vector<std::pair<std::string, std::string>>& requests, unsigned long timeoutMs)
{
    // One deadline serves every request, so the whole call waits about timeoutMs in total rather
    // than that long per request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::future<Message>> answers;
    std::vector<std::string> ids;
    answers.reserve(requests.size());
    ids.reserve(requests.size());
    for (const auto& r : requests) {
        const std::string& target = r.first;
        auto promise = std::make_shared<std::promise<Message>>();
        answers.push_back(promise->get_future());
        // Held for the call: the filter stays while any caller waits on it.
        subscribeExpectedRpc(target);

        std::string id;
        {
            std::lock_guard<std::mutex> lock(m_pendingRpcLock);
            // A new id is drawn until it is not among the pending calls.
            do
                id = drawRpcId();
            while (m_pendingRpcs.count(id) != 0);
            // The first answer counts; a second one for the same id is dropped.
            auto taken = std::make_shared<std::atomic<bool>>(false);
            // An answer must arrive on exactly this topic, and the flag lets the promise be set
            // only once.
            m_pendingRpcs[id] = PendingRpc{Utils::combinePath(target, "/response/") + id,
                                           [promise, taken](const Message& m) {
                                               if (!taken->exchange(true))
                                                   promise->set_value(m);
                                           }};
        }
        ids.push_back(id);

        Message request;
        request.topic = Utils::combinePath(target, "/request/") + id;
        request.payload = r.second;
        request.retained = Retained::No;
        request.qos = QoS::ExactlyOnce;
        // Published without the base, since the target is already a full topic.
        publish(request, false);
    }

    std::vector<std::pair<bool, std::string>> results;
    results.reserve(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        // Every wait ends at the shared deadline, and an answer arriving after the entry is erased
        // finds no completion.
        const bool answered = answers[i].wait_until(deadline) == std::future_status::ready;
        {
            std::lock_guard<std::mutex> lock(m_pendingRpcLock);
            m_pendingRpcs.erase(ids[i]);
        }
        // Releases this call's hold on the filter; the last holder unsubscribes.
        unsubscribeExpectedRpc(requests[i].first);
        // A timed-out request gives false and an empty payload.
        results.emplace_back(answered, answered ? answers[i].get().payload : std::string());
    }
    return results;
}

std::pair<bool, std::string> Client::command(const std::string& topic,
                                             const std::string& responseTopic,
                                             const std::string& payload, unsigned long timeoutMs)
{
    auto promise = std::make_shared<std::promise<Message>>();
    std::future<Message> answer = promise->get_future();

    // Only a call that finds the topic not yet expected subscribes, and only that call
    // unsubscribes afterwards.
    bool added;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        added = m_expectedResponses.count(responseTopic) == 0;
    }
    if (added)
        subscribeExpectedResponse(responseTopic);
    {
        std::lock_guard<std::mutex> lock(m_pendingCommandLock);
        // One completion per response topic: a later call with the same topic replaces the earlier
        // one.
        m_pendingCommands[responseTopic] = [promise](const Message& m) { promise->set_value(m); };
    }

    Message request;
    request.topic = topic;
    request.payload = payload;
    request.retained = Retained::No;
    request.qos = QoS::ExactlyOnce;
    publish(request, false);

    // The wait uses the full timeout, measured from after the publish.
    const bool answered =
        answer.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(m_pendingCommandLock);
        m_pendingCommands.erase(responseTopic);
    }
    if (added)
        unsubscribeExpectedResponse(responseTopic);
    if (!answered)
        return {false, ""};
    return {true, answer.get().payload};
}

bool Client::subscribeExpectedRpc(const std::string& target)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // Only the count going from 0 to 1 subscribes.
        if (++m_expectedRpcs[target] > 1)
            return true;
    }
    return applyExpectedRpc(target, true);
}

bool Client::unsubscribeExpectedRpc(const std::string& target)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        auto it = m_expectedRpcs.find(target);
        // An unknown target, or one still held by another call, changes nothing.
        if (it == m_expectedRpcs.end() || --it->second > 0)
            return true;
        m_expectedRpcs.erase(it);
    }
    return applyExpectedRpc(target, false);
}

bool Client::applyExpectedRpc(const std::string& target, bool wanted)
{
    const std::string filter = Utils::combinePath(target, "/response/+");
    bool ok = true;
    // Two callers may reach the broker connection in the other order than
    // they changed the table: whoever finds the table changed since its call
    // calls again, so the last call made matches the table.
    for (;;) {
        // When not running, nothing is sent; subscriptionFunction subscribes the current table on
        // connect.
        if (!m_running)
            return true;
        if (wanted) {
            if (config().getLogSubscriptions())
                log(Log::Level::Debug, "Subscribing to expected rpc '%s'...", Log::cut(filter).c_str());
            ok = m_client->subscribe(filter, 0);
        } else {
            ok = m_client->unsubscribe(filter);
        }
        std::lock_guard<std::mutex> lock(m_tableLock);
        const bool now = m_expectedRpcs.count(target) != 0;
        // For example, after a subscribe the table may already have dropped the target because
        // another caller unsubscribed first; wanted then becomes false and the loop unsubscribes.
        if (now == wanted)
            return ok;
        wanted = now;
    }
}

bool Client::subscribeExpectedResponse(const std::string& topic)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // A topic already expected adds nothing.
        if (!m_expectedResponses.insert(topic).second)
            return true;
    }
    if (!m_running)
        return true;
    if (config().getLogSubscriptions())
        log(Log::Level::Debug, "Subscribing to expected response '%s'...", Log::cut(topic).c_str());
    return m_client->subscribe(topic, 0);
}

bool Client::unsubscribeExpectedResponse(const std::string& topic)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        if (m_expectedResponses.erase(topic) == 0)
            return true;
    }
    if (!m_running)
        return true;
    return m_client->unsubscribe(topic);
}

Client::RpcData Client::parseRpcTopicResponse(const std::string& topic) const
{
    static const std::string marker = "/response/";
    RpcData data;
    // "a/b/response/123" gives command "a/b" and id "123"; without the marker the id stays empty
    // and the message is not treated as a response.
    size_t pos = topic.find(marker);
    if (pos == std::string::npos)
        return data;
    data.command = topic.substr(0, pos);
    data.id = topic.substr(pos + marker.size());
    return data;
}

bool Client::handleReceivedRpcResponse(const Message& message)
{
    const RpcData data = parseRpcTopicResponse(message.topic);
    if (data.id.empty())
        return false;
    bool expected = false;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // The command must match a target in m_expectedRpcs, with the target used as a filter.
        for (const auto& t : m_expectedRpcs)
            if (topicMatch(data.command, t.first)) {
                expected = true;
                break;
            }
    }
    if (!expected)
        return false;
    Handler completion;
    {
        std::lock_guard<std::mutex> lock(m_pendingRpcLock);
        auto it = m_pendingRpcs.find(data.id);
        // Only an answer on the very topic the request named counts.
        if (it != m_pendingRpcs.end() && it->second.responseTopic == message.topic)
            completion = it->second.completion;
    }
    if (!completion) {
        if (strayMessageSignal.hasSlots()) {
            strayMessageSignal.emit(message.topic);
            return true;
        }
        log(Log::Level::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...",
            Log::cut(data.command).c_str(), Log::cut(data.id).c_str());
        // The message counts as handled even without a match, so no error message is published for
        // it.
        return true;
    }
    log(Log::Level::Debug, "Detected RPC response '%s' with id '%s'", Log::cut(data.command).c_str(),
        Log::cut(data.id).c_str());
    completion(message);
    return true;
}

bool Client::handleReceivedCommandResponse(const Message& message)
{
    Handler completion;
    std::string key;
    // Pending command entries are keyed by their response topic, which is matched as a filter.
    if (!findHandler(m_pendingCommandLock, m_pendingCommands, message.topic, key, completion))
        return false;
    log(Log::Level::Debug, "Detected command response '%s'", Log::cut(key).c_str());
    completion(message);
    return true;
}

} // namespace MQTT
