#include "Vastrel/MQTTClient.h"

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace {

// Reason texts of the CONNACK return codes (MQTT 3.1.1 section 3.2.2.3) and
// of the library's own time-out (-1).
const std::string& connectFailureReason(int code)
{
    static const std::map<int, std::string> reasons = {
        {0, "Connection accepted"},
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    static const std::string unknown = "Unknown reason";
    auto it = reasons.find(code);
    return it == reasons.end() ? unknown : it->second;
}

std::string firstTopic(const mqtt::token& token)
{
    auto topics = token.get_topics();
    return topics && !topics->empty() ? (*topics)[0] : std::string();
}

// A replaced library client is destroyed once it has been quiet this long, so
// that no callback of it can still be on its way.
constexpr auto RetiredQuietTime = std::chrono::seconds(3);

constexpr size_t RecentTokens = 64;

// The library refuses a publication while this many earlier ones still wait
// for its sending thread, also when connected (its default is 100, less than
// one burst of answers).
constexpr int MaxBufferedMessages = 1000;
// When it is full all the same, a publisher waits this long at most for room
// instead of losing the message; never on a library thread, which the
// library may need to make that room.
constexpr auto BufferFullWait = std::chrono::seconds(5);
constexpr auto BufferFullRetry = std::chrono::milliseconds(2);

// Depth of listener calls on this thread: non-zero on a library thread.
thread_local int t_forwarding = 0;

mqtt::create_options createOptions()
{
    mqtt::create_options options(MQTTVERSION_3_1_1);
    options.set_max_buffered_messages(MaxBufferedMessages);
    // A publication without a connection is refused, not kept for later.
    options.set_send_while_disconnected(false);
    return options;
}

} // namespace

// One library client with the callback object registered on it. Callbacks of
// a replaced client are dropped, so they never reach the listener.
class MQTTClient::Generation : public mqtt::callback
{
public:
    Generation(MQTTClient& owner, const std::string& url, const std::string& clientId)
        : m_owner(owner),
          m_client(std::make_unique<mqtt::async_client>(
              url, clientId, createOptions(), &m_persistence))
    {
        m_client->set_callback(*this);
    }
    ~Generation() override
    {
        // Destroys the library client before this callback object.
        m_client.reset();
    }

    mqtt::async_client& client() { return *m_client; }
    bool busy() const { return m_inCallback.load() > 0; }
    std::chrono::steady_clock::time_point retiredAt;

    void connected(const std::string& cause) override
    {
        Enter e(*this);
        if (m_owner.isCurrent(m_client.get()))
            m_owner.connected(cause);
    }
    void connection_lost(const std::string& cause) override
    {
        Enter e(*this);
        if (m_owner.isCurrent(m_client.get()))
            m_owner.connection_lost(cause);
    }
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        Enter e(*this);
        if (m_owner.isCurrent(m_client.get()))
            m_owner.message_arrived(msg);
    }
    void delivery_complete(mqtt::delivery_token_ptr token) override
    {
        Enter e(*this);
        if (m_owner.isCurrent(m_client.get()))
            m_owner.delivery_complete(token);
    }

private:
    struct Enter {
        explicit Enter(Generation& g) : gen(g) { ++gen.m_inCallback; }
        ~Enter() { --gen.m_inCallback; }
        Generation& gen;
    };

    MQTTClient& m_owner;
    // Each library client has a store of its own: a replaced client may still
    // be winding down, and two clients must never share in-flight entries
    // (the library restores every stored command when a client is created).
    MQTTMemoryPersistence m_persistence;
    std::unique_ptr<mqtt::async_client> m_client;
    std::atomic<int> m_inCallback{0};
};

// The five action listeners hold only the listener's owner; results of a
// replaced library client are dropped.
class MQTTActionListenerBase : public virtual mqtt::iaction_listener
{
public:
    explicit MQTTActionListenerBase(MQTTClient* owner) : m_owner(owner) {}

protected:
    bool current(const mqtt::token& token) const { return m_owner->isCurrent(token.get_client()); }
    template <typename F> void forward(F&& f) { m_owner->forward(std::forward<F>(f)); }
    MQTTClient* m_owner;
};

class MQTTConnectListener : public MQTTActionListenerBase
{
public:
    using MQTTActionListenerBase::MQTTActionListenerBase;
    void on_failure(const mqtt::token& token) override
    {
        if (!current(token))
            return;
        const std::string reason = connectFailureReason(token.get_return_code());
        forward([&](MQTTClientListener* l) { l->onConnectFailed(reason); });
    }
    // The session is reported by connected().
    void on_success(const mqtt::token&) override {}
};

class MQTTDisconnectListener : public MQTTActionListenerBase
{
public:
    using MQTTActionListenerBase::MQTTActionListenerBase;
    void on_failure(const mqtt::token&) override
    {
        Log::print(Log::Level::Error, "[MQTTClient] Disconnect failed.");
    }
    void on_success(const mqtt::token& token) override
    {
        if (current(token))
            forward([](MQTTClientListener* l) { l->onDisconnected(); });
    }
};

class MQTTSubscribeListener : public MQTTActionListenerBase
{
public:
    using MQTTActionListenerBase::MQTTActionListenerBase;
    void on_failure(const mqtt::token& token) override
    {
        const std::string topic = firstTopic(token);
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onSubscribeFailed(topic); });
    }
    void on_success(const mqtt::token& token) override
    {
        const std::string topic = firstTopic(token);
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onSubscribed(topic); });
    }
};

class MQTTUnSubscribeListener : public MQTTActionListenerBase
{
public:
    using MQTTActionListenerBase::MQTTActionListenerBase;
    void on_failure(const mqtt::token& token) override
    {
        const std::string topic = firstTopic(token);
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onUnsubscribeFailed(topic); });
    }
    void on_success(const mqtt::token& token) override
    {
        const std::string topic = firstTopic(token);
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onUnsubscribed(topic); });
    }
};

class MQTTPublishListener : public MQTTActionListenerBase
{
public:
    using MQTTActionListenerBase::MQTTActionListenerBase;
    void on_failure(const mqtt::token& token) override
    {
        const int id = token.get_message_id();
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onMessageSendFailed(id); });
    }
    void on_success(const mqtt::token& token) override
    {
        const int id = token.get_message_id();
        if (current(token))
            forward([&](MQTTClientListener* l) { l->onMessageSent(id); });
    }
};

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : m_listener(listener),
      m_connectListener(new MQTTConnectListener(this)),
      m_disconnectListener(new MQTTDisconnectListener(this)),
      m_subscribeListener(new MQTTSubscribeListener(this)),
      m_unsubscribeListener(new MQTTUnSubscribeListener(this)),
      m_publishListener(new MQTTPublishListener(this))
{
    m_connectOptions.set_keep_alive_interval(20);
    m_connectOptions.set_clean_session(true);
    m_connectOptions.set_connect_timeout(5);
    m_connectOptions.set_automatic_reconnect(false);
    // Only MQTT 3.1.1: the library's silent retry with 3.1 would let a
    // replaced client come back with the same client id.
    m_connectOptions.set_mqtt_version(MQTTVERSION_3_1_1);
}

MQTTClient::~MQTTClient()
{
    close();
    std::shared_ptr<Generation> current;
    std::deque<mqtt::token_ptr> tokens;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        current = std::move(m_current);
        m_currentClient = nullptr;
        m_lastToken.reset();
        tokens.swap(m_recentTokens);
    }
    if (current)
        quiesce(*current);
    current.reset();
    reapRetired(true);
    // Only now: the library finishes a token (its last broadcast) after it
    // has let go of it, so a token must outlive its client's completions.
    tokens.clear();
}

void MQTTClient::close()
{
    // The timer first: a task may still start a connection or call the
    // owner. A callback meanwhile schedules nothing any more.
    stopTimer();
    std::unique_lock<std::mutex> lock(m_gateLock);
    m_closing = true;
    m_listener = nullptr;
    m_gateCond.wait(lock, [this] { return m_forwarding == 0 && m_connectThreads == 0; });
}

void MQTTClient::quiesce(Generation& generation)
{
    try {
        generation.client().disable_callbacks();
    } catch (const mqtt::exception&) {
        // Refused while a connect is in progress; the wait below still holds.
    }
    for (int i = 0; i < 500 && generation.busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

template <typename F> void MQTTClient::forward(F&& f)
{
    MQTTClientListener* listener;
    {
        std::lock_guard<std::mutex> lock(m_gateLock);
        if (!m_listener)
            return;
        listener = m_listener;
        ++m_forwarding;
    }
    ++t_forwarding;
    try {
        f(listener);
    } catch (...) {
        // A listener that throws must not unwind into the library's thread.
    }
    --t_forwarding;
    std::lock_guard<std::mutex> lock(m_gateLock);
    if (--m_forwarding == 0)
        m_gateCond.notify_all();
}

bool MQTTClient::isCurrent(const mqtt::iasync_client* client) const
{
    // Lock-free: the library may hold its own lock while it calls back.
    // While a connect is pending the current client is about to be replaced,
    // so what it reports no longer concerns the listener.
    return client && client == m_currentClient.load() && m_pendingConnects.load() == 0;
}

std::shared_ptr<MQTTClient::Generation> MQTTClient::current() const
{
    std::lock_guard<std::mutex> lock(m_clientLock);
    return m_current;
}

void MQTTClient::keepToken(const mqtt::token_ptr& token)
{
    mqtt::token_ptr oldest;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        m_lastToken = token;
        // The library wakes a token's waiters after dropping its own
        // reference, so tokens are kept a while longer than the last one.
        m_recentTokens.push_back(token);
        if (m_recentTokens.size() > RecentTokens) {
            oldest = std::move(m_recentTokens.front());
            m_recentTokens.pop_front();
        }
    }
    if (!oldest)
        return;
    // Taking the token's own lock (outside ours: its callbacks may take
    // ours) orders the library's completion callback, which fills the
    // token's response, before the token may be freed here.
    try {
        oldest->try_wait();
    } catch (const mqtt::exception&) {
        // A failed action: nothing more to wait for.
    }
}

void MQTTClient::log(Log::Level level, const char* format, ...) const
{
    if (!m_logEnabled)
        return;
    const std::string fmt = std::string("[MQTTClient] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, fmt.c_str(), args);
    va_end(args);
}

void MQTTClient::setLogEnabled(bool enabled)
{
    m_logEnabled = enabled;
}

void MQTTClient::setPayloadLogFilter(PayloadLogFilter filter)
{
    m_payloadLogFilter = std::move(filter);
}

void MQTTClient::logPayload(const std::string& topic, const std::string& payload) const
{
    if (!m_logEnabled)
        return;
    if (m_payloadLogFilter)
        log(Log::Level::Debug, "Data      = '%s'", Log::cut(m_payloadLogFilter(topic, payload)).c_str());
    else
        log(Log::Level::Debug, "Data      = (%zu bytes)", payload.size());
}

void MQTTClient::setClientId(const std::string& clientId)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_url = url;
}

void MQTTClient::setKeepAlive(int seconds)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool clean)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_connectOptions.set_clean_session(clean);
}

void MQTTClient::setUsername(const std::string& username)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_connectOptions.set_user_name(username);
}

void MQTTClient::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_connectOptions.set_password(password);
}

std::string MQTTClient::username() const
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_connectOptions.get_user_name();
}

std::string MQTTClient::password() const
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_connectOptions.get_password_str();
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos,
                         bool retained)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_willOptions.set_topic(topic);
    m_willOptions.set_payload(mqtt::binary_ref(payload));
    m_willOptions.set_qos(qos);
    m_willOptions.set_retained(retained);
    m_connectOptions.set_will(m_willOptions);
}

void MQTTClient::applyTls()
{
    m_connectOptions.set_ssl(m_sslOptions);
}

void MQTTClient::setTrustStore(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_trust_store(path);
    applyTls();
}

void MQTTClient::setKeyStore(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_key_store(path);
    applyTls();
}

void MQTTClient::setPrivateKey(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_private_key(path);
    applyTls();
}

void MQTTClient::setPrivateKeyPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_private_key_password(password);
    applyTls();
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_enabled_cipher_suites(suites);
    applyTls();
}

void MQTTClient::setEnableServerCertAuth(bool enable)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_sslOptions.set_enable_server_cert_auth(enable);
    applyTls();
}

bool MQTTClient::connect()
{
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        log(Log::Level::Debug, "Connecting to '%s'", Log::cut(m_url).c_str());
    }
    {
        std::lock_guard<std::mutex> lock(m_gateLock);
        if (m_closing)
            return true;
        ++m_connectThreads;
    }
    ++m_pendingConnects;
    std::thread([this] {
        runConnect();
        std::lock_guard<std::mutex> lock(m_gateLock);
        if (--m_connectThreads == 0)
            m_gateCond.notify_all();
    }).detach();
    return true;
}

void MQTTClient::runConnect()
{
    std::lock_guard<std::mutex> serial(m_connectLock);
    std::string url, clientId;
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        url = m_url;
        clientId = m_clientId;
        options = m_connectOptions;
    }
    std::string failure;
    bool served = false;
    try {
        auto generation = std::make_shared<Generation>(*this, url, clientId);
        std::shared_ptr<Generation> previous;
        {
            std::lock_guard<std::mutex> lock(m_clientLock);
            previous = m_current;
            if (m_current) {
                m_current->retiredAt = std::chrono::steady_clock::now();
                m_retired.push_back(std::move(m_current));
            }
            m_current = generation;
            m_currentClient = &generation->client();
        }
        // Before the connect starts, so that its result is not dropped.
        --m_pendingConnects;
        served = true;
        if (previous)
            leave(*previous);
        keepToken(generation->client().connect(options, nullptr, *m_connectListener));
    } catch (const mqtt::exception& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!served)
        --m_pendingConnects;
    if (!failure.empty()) {
        // An unusable URL or client id: reported like a refused connection so
        // that the owner's retry logic sees it.
        Log::print(Log::Level::Error, "[MQTTClient] [ERROR] %s", Log::cut(failure).c_str());
        forward([&](MQTTClientListener* l) { l->onConnectFailed(failure); });
    }
    reapRetired(false);
}

void MQTTClient::leave(Generation& generation)
{
    // A replaced client must not hold on to the session: the broker would
    // hand it back and forth between two clients with the same id.
    try {
        if (generation.client().is_connected())
            generation.client().disconnect(0);
    } catch (const mqtt::exception&) {
        // Already going: nothing to do.
    }
}

void MQTTClient::reapRetired(bool all)
{
    // Whether a retired client is connected is asked with no lock held: the
    // library answers under its own lock, which it also holds while a
    // callback of ours waits for m_clientLock.
    std::vector<std::shared_ptr<Generation>> retired;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        retired.assign(m_retired.begin(), m_retired.end());
    }
    std::list<std::shared_ptr<Generation>> done, stale;
    if (!all) {
        for (auto& g : retired)
            // Connected after it was replaced (its connect was under way).
            if (g->client().is_connected())
                stale.push_back(g);
    }
    retired.clear();
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_retired.begin(); it != m_retired.end();) {
            Generation& g = **it;
            const bool isStale =
                std::find(stale.begin(), stale.end(), *it) != stale.end();
            // use_count 1: no operation holds it any more.
            if (all || (!isStale && it->use_count() == 1 && !g.busy() &&
                        now - g.retiredAt >= RetiredQuietTime)) {
                done.push_back(std::move(*it));
                it = m_retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: the library is called.
    for (auto& g : stale)
        leave(*g);
    stale.clear();
    for (auto& g : done)
        quiesce(*g);
    done.clear();
}

void MQTTClient::schedule(int delayMs, std::function<void()> task)
{
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(delayMs, 0));
    std::lock_guard<std::mutex> lock(m_timerLock);
    if (m_timerStop)
        return;
    m_timerTasks.emplace(due, std::move(task));
    if (!m_timerThread.joinable())
        m_timerThread = std::thread([this] { runTimer(); });
    m_timerWake.notify_one();
}

void MQTTClient::runTimer()
{
    std::unique_lock<std::mutex> lock(m_timerLock);
    while (!m_timerStop) {
        if (m_timerTasks.empty()) {
            m_timerWake.wait(lock);
            continue;
        }
        auto first = m_timerTasks.begin();
        // A copy: the entry may be gone when the wait ends.
        const auto due = first->first;
        if (due > std::chrono::steady_clock::now()) {
            m_timerWake.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        m_timerTasks.erase(first);
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failing task must not end the others.
        }
        task = nullptr;
        lock.lock();
    }
}

void MQTTClient::stopTimer()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_timerLock);
        m_timerStop = true;
        m_timerTasks.clear();
        thread.swap(m_timerThread);
    }
    m_timerWake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool MQTTClient::disconnect(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        log(Log::Level::Debug, "Disconnecting from '%s'", Log::cut(m_url).c_str());
    }
    auto generation = current();
    if (!generation) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    try {
        keepToken(generation->client().disconnect(timeoutMs, nullptr, *m_disconnectListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Level::Error, "[ERROR] %s", Log::cut(e.what()).c_str());
        return false;
    }
}

bool MQTTClient::subscribe(const std::string& topic, int qos)
{
    log(Log::Level::Debug, "Subscribing to '%s' (qos=%d)", Log::cut(topic).c_str(), qos);
    auto generation = current();
    if (!generation) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    try {
        keepToken(generation->client().subscribe(topic, qos, nullptr, *m_subscribeListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Level::Error, "[ERROR] %s", Log::cut(e.what()).c_str());
        return false;
    }
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    log(Log::Level::Debug, "Unsubscribing from '%s'", Log::cut(topic).c_str());
    auto generation = current();
    if (!generation) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    try {
        keepToken(generation->client().unsubscribe(topic, nullptr, *m_unsubscribeListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Level::Error, "[ERROR] %s", Log::cut(e.what()).c_str());
        return false;
    }
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retained)
{
    log(Log::Level::Debug, "Publishing message.");
    log(Log::Level::Debug, "Topic     = %s", Log::cut(topic).c_str());
    log(Log::Level::Debug, "QoS       = %d", qos);
    log(Log::Level::Debug, "Retained  = %s", retained ? "yes" : "no");
    logPayload(topic, payload);
    auto generation = current();
    if (!generation) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    auto msg = mqtt::make_message(topic, payload.data(), payload.size(), qos, retained);
    const auto giveUpAt = std::chrono::steady_clock::now() + BufferFullWait;
    for (;;) {
        try {
            auto token = generation->client().publish(msg, nullptr, *m_publishListener);
            keepToken(token);
            log(Log::Level::Debug, "ID        = '%d'", token->get_message_id());
            return true;
        } catch (const mqtt::exception& e) {
            if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES && t_forwarding == 0 &&
                std::chrono::steady_clock::now() < giveUpAt) {
                std::this_thread::sleep_for(BufferFullRetry);
                continue;
            }
            log(Log::Level::Error, "[ERROR] %s", Log::cut(e.what()).c_str());
            return false;
        }
    }
}

bool MQTTClient::isConnected() const
{
    auto generation = current();
    return generation && generation->client().is_connected();
}

bool MQTTClient::wait(int timeoutMs)
{
    mqtt::token_ptr token;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        token = m_lastToken;
    }
    if (!token)
        return false;
    if (timeoutMs < 0) {
        token->wait();
        return true;
    }
    if (timeoutMs == 0)
        return token->try_wait();
    return token->wait_for(static_cast<long>(timeoutMs));
}

void MQTTClient::connected(const std::string& cause)
{
    log(Log::Level::Debug, "Connected (cause=%s).", Log::cut(cause).c_str());
    forward([](MQTTClientListener* l) { l->onConnected(); });
}

void MQTTClient::connection_lost(const std::string& cause)
{
    log(Log::Level::Debug, "Disconnected (cause=%s)!", Log::cut(cause).c_str());
    forward([](MQTTClientListener* l) { l->onDisconnected(); });
}

void MQTTClient::message_arrived(std::shared_ptr<const mqtt::message> msg)
{
    if (!msg)
        return;
    const std::string topic = msg->get_topic();
    const std::string payload = msg->get_payload_str();
    const int qos = msg->get_qos();
    const bool retained = msg->is_retained();
    log(Log::Level::Debug, "New message received.");
    log(Log::Level::Debug, "Topic     = %s", Log::cut(topic).c_str());
    log(Log::Level::Debug, "QoS       = %d", qos);
    log(Log::Level::Debug, "Retained  = %s", retained ? "yes" : "no");
    log(Log::Level::Debug, "Duplicate = %s", msg->is_duplicate() ? "yes" : "no");
    logPayload(topic, payload);
    forward([&](MQTTClientListener* l) { l->onMessageReceived(topic, payload, qos, retained); });
}

void MQTTClient::delivery_complete(std::shared_ptr<mqtt::delivery_token> token)
{
    const int id = token ? token->get_message_id() : 0;
    log(Log::Level::Debug, "Message delivered (id=%d)", id);
    forward([&](MQTTClientListener* l) { l->onMessageDelivered(id); });
}
