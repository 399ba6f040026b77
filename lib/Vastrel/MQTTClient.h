#pragma once

#include "Vastrel/Log.h"
#include "Vastrel/MQTTClientListener.h"
#include "Vastrel/MQTTMemoryPersistence.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class MQTTConnectListener;
class MQTTDisconnectListener;
class MQTTSubscribeListener;
class MQTTUnSubscribeListener;
class MQTTPublishListener;

// One connection to an MQTT broker over Paho's asynchronous client. Settings
// take effect at the next connect(); every operation returns at once and its
// result arrives through the MQTTClientListener, on a library thread. No
// reconnection and no topic logic: the owner decides both.
//
// Each connect() builds a fresh library client. An operation holds a shared
// reference to the client it started on, so a connect that replaces the
// client never destroys it under a publishing thread; replaced clients are
// kept until they are unused and quiet, and are destroyed on a connect
// thread, never on a library thread.
//
// The library holds one lock of its own, shared by every client of the
// process, while it calls back, and delivers every client's callbacks on one
// thread. So no lock of this class is held while the library is called, and
// a listener never waits on a library thread: a pause before a retry goes to
// schedule().
class MQTTClient : public mqtt::callback
{
public:
    explicit MQTTClient(MQTTClientListener* listener);
    // Closes, then destroys the library clients without a DISCONNECT. Must
    // not run on a library callback thread of this client.
    ~MQTTClient() override;

    // Stops the timer (pending tasks dropped, a running one waited for),
    // then the listener calls (running ones waited for) and the connect
    // threads. Afterwards neither a callback nor a task reaches the owner,
    // which may then free what they use; operations still reach the broker.
    // An owner that ends calls it before it frees anything of its own.
    // Idempotent; not on a library thread or in a scheduled task.
    void close();

    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // mqtt::callback: called by the library on its threads.
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(std::shared_ptr<const mqtt::message> msg) override;
    void delivery_complete(std::shared_ptr<mqtt::delivery_token> token) override;

    void setLogEnabled(bool enabled);
    // Payloads may carry passwords and keys, so the debug log shows only
    // their size unless the owner gives a filter that masks them (set before
    // the first connect).
    using PayloadLogFilter = std::function<std::string(const std::string& topic, const std::string& payload)>;
    void setPayloadLogFilter(PayloadLogFilter filter);
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setCleanSession(bool clean);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    // The will goes with every later connect.
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // TLS: each setter attaches the whole TLS options to later connects.
    void setTrustStore(const std::string& path);
    void setKeyStore(const std::string& path);
    void setPrivateKey(const std::string& path);
    void setPrivateKeyPassword(const std::string& password);
    void setEnabledCipherSuites(const std::string& suites);
    void setEnableServerCertAuth(bool enable);

    const std::string& clientId() const { return m_clientId; }
    const std::string& url() const { return m_url; }
    std::string username() const;
    std::string password() const;

    // Starts a connection attempt on a detached thread; never blocks. The
    // session is reported by onConnected, a failure by onConnectFailed.
    // Always true.
    bool connect();
    // False when there is no library client yet or the library refused.
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    // Payload bytes are sent unchanged. False when the message was not handed
    // to the library (no client, not connected, refused). While the library's
    // send buffer (1000 messages) is full it waits for room, up to 5 s,
    // except on a library thread.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Not on a library thread: the library's own lock, held there, is let go
    // early by the question.
    bool isConnected() const;
    // Runs task on this client's own timer thread, never on a library
    // thread, once delayMs have passed; tasks due at the same time run in the
    // order given. Returns at once. Tasks still pending when the client is
    // destroyed are dropped; a running one is waited for.
    void schedule(int delayMs, std::function<void()> task);
    // Waits for the last operation: -1 without limit, 0 only tests, else up
    // to timeoutMs. False on time-out or without any operation; throws
    // mqtt::exception when the operation failed.
    bool wait(int timeoutMs);

    // "[MQTTClient] " + format, while logging is enabled.
    void log(Log::Level level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));

private:
    friend class MQTTActionListenerBase;
    class Generation;

    void runConnect();
    void runTimer();
    void stopTimer();
    void reapRetired(bool all);
    void quiesce(Generation& generation);
    void leave(Generation& generation);
    bool isCurrent(const mqtt::iasync_client* client) const;
    std::shared_ptr<Generation> current() const;
    void keepToken(const mqtt::token_ptr& token);
    // Calls f(listener) unless the listener is gone; keeps the destructor
    // waiting while it runs.
    template <typename F> void forward(F&& f);
    void applyTls(); // with m_settingsLock held
    void logPayload(const std::string& topic, const std::string& payload) const;

    std::atomic<bool> m_logEnabled{false};
    PayloadLogFilter m_payloadLogFilter;
    std::string m_clientId = "pexo_mqtt_client";
    MQTTClientListener* m_listener;
    std::string m_url;

    std::unique_ptr<MQTTConnectListener> m_connectListener;
    std::unique_ptr<MQTTDisconnectListener> m_disconnectListener;
    std::unique_ptr<MQTTSubscribeListener> m_subscribeListener;
    std::unique_ptr<MQTTUnSubscribeListener> m_unsubscribeListener;
    std::unique_ptr<MQTTPublishListener> m_publishListener;

    mutable std::mutex m_settingsLock;
    mqtt::connect_options m_connectOptions;
    mqtt::ssl_options m_sslOptions;
    mqtt::will_options m_willOptions;


    // The library client in use and the token of the last operation. The
    // lock is never held while the library is called: the library calls back
    // with its own lock held.
    mutable std::mutex m_clientLock;
    std::shared_ptr<Generation> m_current;
    std::atomic<const mqtt::iasync_client*> m_currentClient{nullptr};
    std::atomic<int> m_pendingConnects{0};
    mqtt::token_ptr m_lastToken;
    std::deque<mqtt::token_ptr> m_recentTokens;
    std::list<std::shared_ptr<Generation>> m_retired;

    // One connect thread at a time builds a client.
    std::mutex m_connectLock;

    // Listener forwarding and connect threads, for a safe destruction.
    std::mutex m_gateLock;
    std::condition_variable m_gateCond;
    bool m_closing = false;
    int m_forwarding = 0;
    int m_connectThreads = 0;

    // schedule()'s tasks by due time, served by one thread started with the
    // first task.
    std::mutex m_timerLock;
    std::condition_variable m_timerWake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_timerTasks;
    bool m_timerStop = false;
    std::thread m_timerThread;
};
