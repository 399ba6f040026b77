#pragma once

#include "Vastrel/LambdaTree.h"
#include "Vastrel/Log.h"
#include "Vastrel/MQTT/Config.h"
#include "Vastrel/MQTT/Message.h"
#include "Vastrel/MQTTClient.h"
#include "Vastrel/MQTTClientListener.h"
#include "Vastrel/Semaphore.h"
#include "Vastrel/Signal.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MQTT {

// The command and RPC layer over one broker connection. Handlers are
// registered for topics relative to the base (internal) or absolute
// (external); every registered topic is subscribed again after each
// connection, on a thread of its own. A received message goes to the first
// handler whose filter matches (MQTT 3.1.1 rules); one that nobody takes, or
// whose handler throws, is answered on "error" under the base. While started,
// a lost or failed connection is retried every 2000 ms, and a refused
// subscription once 2000 ms later on the same connection; both wait on the
// broker connection's timer thread, never on a library thread.
//
// Handlers and listener calls run on library threads. The subscription
// tables share one lock, pending RPCs and pending commands have one each;
// the settings and the threads' state have one each too. Only one nesting
// exists: a log line takes the settings lock while LambdaTree::lock() is
// held (the tree lock first, never the other way). No other two are held at
// once, and none while the broker connection is called.
class Client : public MQTTClientListener
{
public:
    using Handler = std::function<void(const Message&)>;
    // (command, request payload, id) -> answer payload.
    using RpcHandler =
        std::function<std::string(const std::string&, const std::string&, const std::string&)>;

    // A request or response topic taken apart.
    struct RpcData {
        std::string issuer;
        std::string command;
        std::string id;
    };

    Client(const std::string& base, const std::string& name);
    // Closes, then frees the broker connection. Must not run on a library
    // thread.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Emitted on the connection thread once its subscription pass has ended.
    Signal<> connectedSignal;
    Signal<> connectFailedSignal;
    Signal<> disconnectedSignal;
    Signal<> startedSignal;
    Signal<> stoppedSignal;
    Signal<std::string> subscribedSignal;
    // When it has a slot, a refused subscription is only reported here.
    Signal<std::string> subscribeFailedSignal;
    // When it has a slot, a message that no handler and no pending request
    // takes (an RPC answer for no pending id, a message after its filter
    // was withdrawn) is only reported here, with its topic: it is not
    // answered on "error".
    Signal<std::string> strayMessageSignal;

    // Starts connecting (returns at once); nothing when running.
    void start();
    // Disconnects and stops reconnecting; nothing when stopped. Sleeps 200 ms.
    void stop();
    void restart();
    // Stops, then ends the library callbacks, the retries and the
    // subscription threads, waiting for those under way: afterwards no
    // handler, signal or retry of this client runs, so its owner may free
    // what they use. Calls still reach the broker connection, but no answer
    // comes back. For good: the client does not start again. Idempotent;
    // not on a library thread, a handler or a slot of this client.
    void close();
    bool isRunning() const { return m_running; }
    bool isConnected() const;
    // Takes one post of the per-connection semaphore: negative waits without
    // limit, 0 tries, positive waits up to timeoutMs.
    bool waitConnected(int timeoutMs);

    Config getConfig() const;
    // Restarts a running client only when the JSON forms differ. Always true.
    bool setConfig(const Config& config);
    void setLogName(const std::string& name);
    std::string getLogName() const;

    // internal: topic relative to the base; else absolute. A topic already
    // registered keeps its handler. Subscribes at once while running and
    // returns whether the request was handed to the library.
    bool subscribeCommand(const std::string& topic, Handler handler, bool internal);
    // False when the topic was not registered.
    bool unsubscribeCommand(const std::string& topic, bool internal);

    // Publishes under the base when withBase. True when the message was handed
    // to the broker connection.
    bool publish(const Message& message, bool withBase);
    // {"command": topic, "error": error} on "error", not retained, QoS 0.
    Message makeErrorMessage(const nlohmann::json& error, const std::string& topic);

    // Publishes payload on target + "/request/<id>" (QoS 2) and waits up to
    // timeoutMs for the answer on exactly target + "/response/<id>". Returns
    // (true, answer payload), or (false, "") on time-out. Blocks.
    std::pair<bool, std::string> rpc(const std::string& target, const std::string& payload,
                                     unsigned long timeoutMs);
    // Each (target, payload) as rpc, all sent before any answer is awaited,
    // and one time-out for all: returns within timeoutMs, with one result per
    // request in their order.
    std::vector<std::pair<bool, std::string>> rpcAll(
        const std::vector<std::pair<std::string, std::string>>& requests, unsigned long timeoutMs);
    // Publishes on topic and waits for a message on responseTopic (a filter).
    std::pair<bool, std::string> command(const std::string& topic,
                                         const std::string& responseTopic,
                                         const std::string& payload, unsigned long timeoutMs);
    // The answers on target + "/response/+" are taken while the target is
    // expected: counted, subscribed by the first caller and withdrawn with
    // the last (an rpc holds its target for the call). An unsubscription of
    // a target that is not expected does nothing and is true.
    bool subscribeExpectedRpc(const std::string& target);
    bool unsubscribeExpectedRpc(const std::string& target);
    bool subscribeExpectedResponse(const std::string& topic);
    bool unsubscribeExpectedResponse(const std::string& topic);
    RpcData parseRpcTopicResponse(const std::string& topic) const;

    // RPC server: a handler answers requests on base/command/request/<id>
    // (or .../request/<issuer>/<id>) with its text on the same topic with
    // "response" for "request", at the request's QoS, not retained. A command
    // already registered keeps its handler. While running, subscribes (or
    // unsubscribes) both request filters and returns the last result.
    bool subscribeRpc(const std::string& command, RpcHandler handler);
    // False when the command was not registered.
    bool unsubscribeRpc(const std::string& command);
    // All fields empty unless the topic lies under the base and has an id
    // after "/request/".
    RpcData parseRpcTopicRequest(const std::string& topic) const;
    // {"completed": true, "data": data}, "data" left out when null or empty.
    static std::string makeRpcCompleted(const nlohmann::json& data);
    // {"completed": false, "error": error, "data": data}, empty ones left out.
    static std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data);

    // Tree topics. Every node of the client's tree with the get, set or
    // monitor ability is served on base/<path>/get, /set and /monitor, plain
    // and as RPC; its value goes out on base/<path>. Getters and setters run
    // on the thread that serves the request, with LambdaTree::lock() held.
    //
    // Copies the tree's top-level nodes under the path (a name already
    // present keeps its node) and registers their topics. False when a node
    // failed its first update or a subscription failed.
    bool subscribeLambdaTree(const LambdaTree& tree, const std::string& path);
    // Removes the node at the path and withdraws its topics; false when there
    // is none or an unsubscription failed.
    bool unsubscribeLambdaTree(const std::string& path);
    // Updates the nodes under the path and registers the topics that
    // appeared; with collectBefore, withdraws those that went.
    bool updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore);
    // Updates the node and publishes its value under the base; false when
    // there is no such node or the publication failed.
    bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);
    void handleLambdaTreeGet(const std::string& path, const Message& message);
    void handleLambdaTreeSet(const std::string& path, const Message& message);
    void handleLambdaTreeMonitor(const std::string& path, const Message& message);
    std::string handleLambdaTreeRpcGet(const std::string& path, const std::string& command,
                                       const std::string& payload, const std::string& id);
    std::string handleLambdaTreeRpcSet(const std::string& path, const std::string& command,
                                       const std::string& payload, const std::string& id);
    std::string handleLambdaTreeRpcMonitor(const std::string& path, const std::string& command,
                                           const std::string& payload, const std::string& id);
    // For tests: the clock (milliseconds) of the monitors' skip period, for
    // every client; it forgets the last notification times. An empty
    // function gives back the monotonic clock.
    static void setMonitorClock(std::function<double()> nowMs);

    // MQTT 3.1.1 topic filter matching: "+" one whole level, "#" as the last
    // level the rest (its parent level included); wildcards do not match a
    // first level starting with "$".
    static bool topicMatch(const std::string& topic, std::string filter);
    // The topic with `part` removed when the topic begins with it at a level
    // boundary (one "/" after it dropped too); otherwise unchanged.
    static std::string removeTopicPart(const std::string& topic, const std::string& part);

    void log(Log::Level level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    void logPublished(Log::Level level, const Message& message) const;
    void logReceived(Log::Level level, const Message& message) const;

    // MQTTClientListener, called on library threads.
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int id) override;
    void onMessageDelivered(int id) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int id) override;

protected:
    // Dispatch steps, in their order; true when the step took the message.
    bool handleReceivedCommandResponse(const Message& message);
    bool handleReceivedCommandInternal(const Message& message);
    bool handleReceivedCommandExternal(const Message& message);
    bool handleReceivedRpcRequest(const Message& message);
    bool handleReceivedRpcResponse(const Message& message);
    void subscriptionFunction();

private:
    struct PendingRpc {
        std::string responseTopic;
        Handler completion;
    };

    std::string base() const;
    Config config() const;
    std::string subscriptionTopic(const std::string& topic, bool internal) const;
    // Calls retry(session) on the broker connection's timer thread after the
    // retry pause; session is the one in force now, so a retry can tell
    // whether a start, stop or connection came meanwhile.
    void retryLater(std::function<void(unsigned)> retry);
    void reconnectLater();
    unsigned session() const;
    // The first entry of the table whose filter matches the topic, under lock.
    static bool findHandler(std::mutex& lock, const std::map<std::string, Handler>& table, const std::string& topic,
                            std::string& key, Handler& handler);
    // Marks a reconnection as asked for; false when stopped, a connect is
    // already under way or the session changed since the retry was planned.
    bool beginConnect(unsigned session);
    static std::string drawRpcId();
    // Subscribes or withdraws the target's answers until the broker
    // connection was last told what the table holds.
    bool applyExpectedRpc(const std::string& target, bool wanted);

    // Tree topics by ability, as paths under the base.
    struct TreeTopics {
        std::vector<std::string> get;
        std::vector<std::string> set;
        std::vector<std::string> monitor;
        size_t total() const { return get.size() + set.size() + monitor.size(); }
    };
    struct MonitorRequest {
        std::string error; // empty when the request is sound
        bool active = true;
        size_t skipMs = 0;
    };
    enum MonitorKind { PlainMonitor = 0, RpcMonitor = 1 };
    TreeTopics collectTreeTopics(const std::string& path) const; // with the tree lock held
    bool withdrawTreeTopics(const TreeTopics& topics);
    bool enrolTreeTopics(const TreeTopics& topics);
    static MonitorRequest parseMonitorRequest(const std::string& payload);
    // Enables or disables the monitor of a node (tree lock held).
    void applyMonitor(const std::string& path, const MonitorRequest& request, MonitorKind kind);
    std::function<void()> makeNotification(const std::string& path, size_t skipMs,
                                           MonitorKind kind);
    void runOneTimeTreeUpdate();
    // Drops the tree, waiting for change notifications that are running.
    void releaseTree();

    std::atomic<bool> m_running{false};
    std::string m_logName;
    std::unique_ptr<MQTTClient> m_client;

    mutable std::mutex m_configLock; // guards m_config and m_logName
    Config m_config;

    Semaphore m_connected;

    std::mutex m_tableLock;
    std::map<std::string, Handler> m_internalCommands;
    std::map<std::string, Handler> m_externalCommands;
    std::map<std::string, RpcHandler> m_rpcHandlers;
    std::map<std::string, int> m_expectedRpcs; // holders by target
    std::set<std::string> m_expectedResponses;

    // Guarded by LambdaTree::lock(): the tree and the monitors' ids by path.
    LambdaTree m_tree;
    std::map<std::string, LambdaTree::MonitorId> m_monitors;

    std::mutex m_pendingRpcLock;
    std::map<std::string, PendingRpc> m_pendingRpcs;
    std::mutex m_pendingCommandLock;
    std::map<std::string, Handler> m_pendingCommands;

    // Subscription threads, for stop and destruction.
    mutable std::mutex m_threadLock;
    std::condition_variable m_threadCond;
    int m_subscriptionThreads = 0;
    // A connect was asked for and its result has not come yet; a disconnect
    // report then belongs to an earlier session and starts no reconnection.
    bool m_connecting = false;
    // Set by close(): nothing starts again.
    bool m_closed = false;
    // Counts starts, stops, connections and losses: a retry planned in one
    // session is dropped in another.
    unsigned m_session = 0;
};

} // namespace MQTT
