// The serving half of MQTT::Client: RPC handlers and the tree topics.

#include "Vastrel/MQTT/Client.h"

#include "Vastrel/Clock.h"
#include "Vastrel/JsonLimit.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace MQTT {

namespace {

using Json = nlohmann::json;
using TreeGuard = std::lock_guard<std::recursive_mutex>;

// Both texts go out as the plain error payload from the plain handlers and inside a "description"
// object from the RPC handlers.
const char* const MalformedJson = "Malformed json";
const char* const ActiveMustBeBoolean = "'active' must be boolean";

// Set once the first connection of the process has updated its tree.
std::atomic<bool> alreadyUpdated{false};

// The skip period's clock and the last notification time of each monitor
// kind, shared by every client; guarded by LambdaTree::lock().
struct MonitorTimes {
    // When this is empty, makeNotification falls back to Clock::monotonicMillis; setMonitorClock
    // installs a replacement.
    std::function<double()> clock;
    // Indexed by MonitorKind, so each kind keeps one timestamp for every monitored path rather
    // than one per path.
    double prev[2] = {0, 0};
    // The first notification of a kind only seeds prev with the current time before the skip test
    // runs.
    bool started[2] = {false, false};
};

// A function-local static, built on first use and then shared by every Client in the process.
MonitorTimes& monitorTimes()
{
    static MonitorTimes times;
    return times;
}

bool isEmpty(const Json& value)
{
    // Null, {} and [] count as empty, so makeRpcCompleted and makeRpcFailed leave out that key.
    // Values such as false, 0 or "" are kept.
    return value.is_null() || (value.is_structured() && value.empty());
}

// Tree values come from getters: text that is not UTF-8 must not make the
// dump throw.
std::string dumpJson(const Json& value)
{
    // An indent of -1 gives compact output, and the replace handler puts U+FFFD in place of
    // invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A discarded value when the text is not JSON (or is nested too deeply).
Json parsePayload(const std::string& payload)
{
    // Callers detect bad input only through is_discarded(), so a length_error is mapped to the
    // same discarded value.
    try {
        return JsonLimit::parse(payload, false);
    } catch (const std::length_error&) {
        return Json(Json::value_t::discarded);
    }
}

// Builds an object keyed by each error's first member. If a key appears twice, the later
// assignment overwrites the earlier one.
Json errorsObject(const LambdaTree::Errors& errors)
{
    Json out = Json::object();
    for (const auto& e : errors)
        out[e.first] = e.second;
    return out;
}

Json description(const std::string& text)
{
    return Json::object({{"description", text}});
}

// Keeps the order and any duplicates of from. For example, from {a,b,c} with in {b} gives {a,c}.
// The cost is quadratic in the list sizes.
std::vector<std::string> missingFrom(const std::vector<std::string>& from,
                                     const std::vector<std::string>& in)
{
    std::vector<std::string> out;
    for (const auto& t : from)
        if (std::find(in.begin(), in.end(), t) == in.end())
            out.push_back(t);
    return out;
}

// The defaults give a non-retained, at-most-once publish, which is what the get, monitor and
// notification replies use.
Message valueMessage(const std::string& path, const Json& value, Retained retained = Retained::No,
                     QoS qos = QoS::AtMostOnce)
{
    Message m;
    m.topic = path;
    m.payload = dumpJson(value);
    m.retained = retained;
    m.qos = qos;
    return m;
}

} // namespace

// RPC handlers

bool Client::subscribeRpc(const std::string& command, RpcHandler handler)
{
    {
        // The handler is stored before the running check, so registering while stopped only fills
        // the table and returns true.
        std::lock_guard<std::mutex> lock(m_tableLock);
        m_rpcHandlers.emplace(command, std::move(handler));
    }
    if (!m_running)
        return true;
    const Config c = config();
    const std::string p = Utils::combinePath(c.getBase(), command);
    bool ok = false;
    // The two filters match the two request shapes that parseRpcTopicRequest accepts: request/<id>
    // and request/<issuer>/<id>. If the first subscribe fails, the second is not tried, and the
    // handler stays in the table.
    for (const char* request : {"request/+", "request/+/+"}) {
        const std::string filter = Utils::combinePath(p, request);
        if (c.getLogSubscriptions())
            log(Log::Level::Debug, "Subscribing to rpc '%s'...", Log::cut(filter).c_str());
        // At QoS 2, so a request keeps the QoS its caller sent it with.
        ok = m_client->subscribe(filter, 2);
        if (!ok)
            break;
    }
    return ok;
}

bool Client::unsubscribeRpc(const std::string& command)
{
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // An unknown command returns false without any broker call. The second unsubscribe runs
        // only if the first succeeded.
        if (m_rpcHandlers.erase(command) == 0)
            return false;
    }
    if (!m_running)
        return true;
    const std::string p = Utils::combinePath(base(), command);
    bool ok = m_client->unsubscribe(Utils::combinePath(p, "request/+"));
    if (ok)
        ok = m_client->unsubscribe(Utils::combinePath(p, "request/+/+"));
    return ok;
}

Client::RpcData Client::parseRpcTopicRequest(const std::string& topic) const
{
    static const std::string marker = "/request/";
    const std::string b = base();
    // The base must end at a level boundary: "pexo/rfidx" is not under "pexo/rfid".
    const std::string prefix = b.empty() || b.back() == '/' ? b : b + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0)
        return {};
    // Searching from the base's own "/" lets a topic "B/request/1" give an
    // empty command rather than a negative length.
    const size_t from = prefix.empty() ? 0 : prefix.size() - 1;
    const size_t pos = topic.find(marker, from);
    // With base "B" and topic "B/request/1", the marker is found at 1, which is less than 2, so
    // the result is an empty RpcData.
    if (pos == std::string::npos || pos < prefix.size())
        return {};
    RpcData data;
    // find returns the first "/request/", so the command may span several levels.
    // "B/x/y/request/7" gives command "x/y" and id "7".
    data.command = topic.substr(prefix.size(), pos - prefix.size());
    const std::string rest = topic.substr(pos + marker.size());
    const size_t slash = rest.find('/');
    // One level after the marker is the id alone. With more levels, the first is the issuer and
    // the rest is the id, so "c/request/alice/42" gives issuer alice and id 42.
    if (slash == std::string::npos) {
        if (rest.empty())
            return {};
        data.id = rest;
    } else {
        // A level that starts with "/" would give an empty issuer, so the topic is rejected.
        if (slash == 0)
            return {};
        data.issuer = rest.substr(0, slash);
        data.id = rest.substr(slash + 1);
    }
    return data;
}

bool Client::handleReceivedRpcRequest(const Message& message)
{
    const RpcData data = parseRpcTopicRequest(message.topic);
    // An empty command means the topic is not a request under the base. The false result tells the
    // caller the message was not handled.
    if (data.command.empty())
        return false;
    RpcHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        // The first table entry that topicMatch accepts wins, in the map's iteration order. The
        // handler is copied so it runs after m_tableLock is released. A handler that called
        // subscribeRpc under this non-recursive mutex would deadlock.
        for (const auto& e : m_rpcHandlers)
            if (topicMatch(data.command, e.first)) {
                handler = e.second;
                break;
            }
    }
    if (!handler)
        return false;
    log(Log::Level::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'",
        Log::cut(data.command).c_str(), Log::cut(data.id).c_str(), Log::cut(data.issuer).c_str());
    Message answer;
    // The reply mirrors the request's tail: request/alice/42 is answered on the command's
    // response/alice/42, and request/42 on response/42.
    answer.topic = Utils::combinePath(data.command, "/response/") +
                   (data.issuer.empty() ? "" : data.issuer + "/") + data.id;
    answer.retained = Retained::No;
    // The subscription is at QoS 2, so the request arrives with its sender's QoS and the reply is
    // sent back at that same level.
    answer.qos = message.qos;
    try {
        // An exception from the handler becomes a failure payload, so every matched request gets
        // exactly one reply.
        answer.payload = handler(data.command, message.payload, data.id);
    } catch (const std::exception& e) {
        answer.payload = makeRpcFailed(description(e.what()), nullptr);
    }
    publish(answer, true);
    return true;
}

// For example, data {} gives {"completed":true} and data 5 gives {"completed":true,"data":5}.
std::string Client::makeRpcCompleted(const Json& data)
{
    Json out = Json::object();
    out["completed"] = true;
    if (!isEmpty(data))
        out["data"] = data;
    return dumpJson(out);
}

std::string Client::makeRpcFailed(const Json& error, const Json& data)
{
    Json out = Json::object();
    out["completed"] = false;
    if (!isEmpty(error))
        out["error"] = error;
    if (!isEmpty(data))
        out["data"] = data;
    return dumpJson(out);
}

// Tree topics

Client::TreeTopics Client::collectTreeTopics(const std::string& path) const
{
    // One dump is made per capability. Callers treat the entries as relative to path and prefix
    // them themselves.
    TreeTopics topics;
    topics.get = m_tree.topicDump(path, LambdaTree::Get);
    topics.set = m_tree.topicDump(path, LambdaTree::Set);
    topics.monitor = m_tree.topicDump(path, LambdaTree::Monitor);
    return topics;
}

bool Client::withdrawTreeTopics(const TreeTopics& topics)
{
    log(Log::Level::Debug, "Unsubscribing...");
    bool ok = true;
    // Each topic gets the kind appended and is removed from both the RPC and the plain tables.
    // Both calls run before the && so that one failure never skips the other removal.
    auto withdraw = [&](const std::vector<std::string>& list, const char* kind) {
        for (const auto& t : list) {
            const std::string topic = Utils::combinePath(t, kind);
            const bool rpc = unsubscribeRpc(topic);
            const bool plain = unsubscribeCommand(topic, true);
            ok = ok && rpc && plain;
        }
    };
    withdraw(topics.get, "get");
    withdraw(topics.set, "set");
    withdraw(topics.monitor, "monitor");
    return ok;
}

bool Client::enrolTreeTopics(const TreeTopics& topics)
{
    using Plain = void (Client::*)(const std::string&, const Message&);
    using Rpc = std::string (Client::*)(const std::string&, const std::string&,
                                        const std::string&, const std::string&);
    // Pairs each kind suffix with its plain and RPC member handlers, so the enrol loop below is
    // the same for get, set and monitor.
    const struct {
        const std::vector<std::string>& list;
        const char* kind;
        Plain plain;
        Rpc rpc;
    } kinds[] = {
        {topics.get, "get", &Client::handleLambdaTreeGet, &Client::handleLambdaTreeRpcGet},
        {topics.set, "set", &Client::handleLambdaTreeSet, &Client::handleLambdaTreeRpcSet},
        {topics.monitor, "monitor", &Client::handleLambdaTreeMonitor,
         &Client::handleLambdaTreeRpcMonitor},
    };
    log(Log::Level::Debug, "Subscribing...");
    bool ok = true;
    for (const auto& k : kinds)
        for (const auto& t : k.list) {
            const std::string topic = Utils::combinePath(t, k.kind);
            // Copied into locals so the lambdas capture the member pointers by value. They also
            // capture t, the node path without the kind suffix, and that path is what the handlers
            // receive.
            const Rpc rpc = k.rpc;
            const Plain plain = k.plain;
            // Both registrations are attempted even if the first fails, and ok records whether all
            // of them succeeded.
            const bool rpcOk = subscribeRpc(
                topic, [this, t, rpc](const std::string& c, const std::string& p,
                                      const std::string& i) { return (this->*rpc)(t, c, p, i); });
            const bool plainOk = subscribeCommand(
                topic, [this, t, plain](const Message& m) { (this->*plain)(t, m); }, true);
            ok = ok && rpcOk && plainOk;
        }
    return ok;
}

bool Client::subscribeLambdaTree(const LambdaTree& tree, const std::string& path)
{
    // Copied, and so tied to its change signals, without the tree lock; then
    // moved in, which needs no signal's lock.
    LambdaTree copy(tree);
    // The child names are kept so that each attached subtree can be updated and enrolled once the
    // lock is released.
    std::vector<std::string> names;
    {
        TreeGuard guard(LambdaTree::lock());
        LambdaTree* node = &m_tree;
        // operator[] creates any missing levels, so the target path does not need to exist
        // beforehand.
        for (const auto& level : String::tokenizeV(path, "/"))
            node = &(*node)[level];
        for (auto& child : copy) {
            names.push_back(child.first);
            // A child whose name already exists keeps the existing node, and the incoming one is
            // discarded with the copy. Its name is still in names, so the existing node is updated
            // again.
            if (node->find(child.first) == node->end())
                node->insert(std::make_pair(child.first, std::move(child.second)));
        }
    }
    // Every topic of the attached nodes is new to the tables, running or not,
    // so they are registered without comparing with a list from before.
    bool ok = true;
    for (const auto& name : names)
        ok = updateLambdaTreeSubscriptions(Utils::combinePath(path, name), false) && ok;
    return ok;
}

bool Client::unsubscribeLambdaTree(const std::string& path)
{
    TreeTopics gone;
    std::unique_ptr<LambdaTree> removed;
    {
        TreeGuard guard(LambdaTree::lock());
        const auto levels = String::tokenizeV(path, "/");
        // The root cannot be removed, and neither can a path that does not exist; both return
        // false and change nothing.
        if (levels.empty() || !m_tree.topicExists(path))
            return false;
        // Collected while the node is still there: afterwards nothing could
        // name its topics.
        TreeTopics relative = collectTreeTopics(path);
        auto prefix = [&](std::vector<std::string>& list, std::vector<std::string>& out) {
            for (const auto& t : list)
                out.push_back(Utils::combinePath(path, t));
        };
        prefix(relative.get, gone.get);
        prefix(relative.set, gone.set);
        prefix(relative.monitor, gone.monitor);

        // All levels but the last name the parent. For "a/b/c", child "c" is erased from "a/b".
        std::vector<std::string> parentLevels(levels.begin(), levels.end() - 1);
        LambdaTree& parent = m_tree.target(String::join(parentLevels, "/"));
        auto it = parent.find(levels.back());
        // Moved out and destroyed after the lock is released: a tied node
        // waits for its signal's running emission when it goes.
        removed.reset(new LambdaTree(std::move(it->second)));
        parent.erase(it);
        // The trailing "/" keeps sibling names apart. "a/b/c" and "a/b/c/x" are dropped from
        // m_monitors, but "a/b/cd" is kept.
        const std::string below = String::join(levels, "/") + "/";
        for (auto m = m_monitors.begin(); m != m_monitors.end();) {
            if (m->first == String::join(levels, "/") || m->first.compare(0, below.size(), below) == 0)
                m = m_monitors.erase(m);
            else
                ++m;
        }
    }
    // The explicit reset destroys the node outside the lock and before its topics are withdrawn.
    removed.reset();
    return withdrawTreeTopics(gone);
}

bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore)
{
    TreeTopics before, after;
    bool ok = true;
    {
        TreeGuard guard(LambdaTree::lock());
        // An empty path means the whole tree. With an empty tree or an unknown path, nothing is
        // subscribed or withdrawn.
        if (m_tree.size() == 0 || (!path.empty() && !m_tree.topicExists(path)))
            return false;
        if (collectBefore)
            before = collectTreeTopics(path);
        log(Log::Level::Debug, "Collected %d topics of '%s' before the update",
            static_cast<int>(before.total()), path.c_str());
        log(Log::Level::Debug, "Calling update on '%s'...", path.c_str());
        // Update errors make the result false, but the topic differences are still applied.
        if (!m_tree.update(path).empty())
            ok = false;
        after = collectTreeTopics(path);
        log(Log::Level::Debug, "Collected %d get topics of '%s' after the update",
            static_cast<int>(after.get.size()), path.c_str());
        log(Log::Level::Debug, "Collected %d set topics of '%s' after the update",
            static_cast<int>(after.set.size()), path.c_str());
        log(Log::Level::Debug, "Collected %d notify topics of '%s' after the update",
            static_cast<int>(after.monitor.size()), path.c_str());
    }
    log(Log::Level::Debug, "Filtering topics to unsubscribe");
    // The topics to drop are those that existed before but not after, and the topics to add are
    // the reverse. For example, before {x,y} and after {y,z} drop x and add z.
    TreeTopics drop{missingFrom(before.get, after.get), missingFrom(before.set, after.set),
                    missingFrom(before.monitor, after.monitor)};
    log(Log::Level::Debug, "Filtering topics to subscribe");
    TreeTopics add{missingFrom(after.get, before.get), missingFrom(after.set, before.set),
                   missingFrom(after.monitor, before.monitor)};
    // The diff runs on relative names, and only then is each name made absolute by prefixing path.
    for (TreeTopics* list : {&drop, &add})
        for (auto* kind : {&list->get, &list->set, &list->monitor})
            for (auto& t : *kind)
                t = Utils::combinePath(path, t);
    // Withdrawal runs before enrolment, and both always run whatever the other returned.
    ok = withdrawTreeTopics(drop) && ok;
    ok = enrolTreeTopics(add) && ok;
    return ok;
}

void Client::runOneTimeTreeUpdate()
{
    // exchange returns the previous value, so only the first caller in the process passes, even
    // when calls are concurrent.
    if (alreadyUpdated.exchange(true))
        return;
    updateLambdaTreeSubscriptions("", false);
}

void Client::releaseTree()
{
    // Declared outside the guard's scope so the old tree is destroyed after the lock is released,
    // as in unsubscribeLambdaTree.
    LambdaTree old;
    {
        TreeGuard guard(LambdaTree::lock());
        swap(old, m_tree);
        m_monitors.clear();
    }
}

bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos)
{
    Json value;
    {
        TreeGuard guard(LambdaTree::lock());
        // An unknown path returns false and publishes nothing. Errors from the update are ignored
        // here.
        if (!m_tree.topicExists(path))
            return false;
        m_tree.update(path);
        value = m_tree.get(path);
    }
    return publish(valueMessage(path, value, retained, qos), true);
}

void Client::handleLambdaTreeGet(const std::string& path, const Message&)
{
    LambdaTree::Errors errors;
    Json value;
    {
        TreeGuard guard(LambdaTree::lock());
        errors = m_tree.update(path);
        value = m_tree.get(path);
    }
    // Errors are published on the node path before the value, and the value is published even when
    // errors occurred.
    if (!errors.empty())
        publish(makeErrorMessage(errorsObject(errors), path), true);
    publish(valueMessage(path, value), true);
}

void Client::handleLambdaTreeSet(const std::string& path, const Message& message)
{
    // An empty payload makes set a read: it republishes the node's current value.
    if (message.payload.empty()) {
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        return;
    }
    const Json value = parsePayload(message.payload);
    if (value.is_discarded()) {
        publish(makeErrorMessage(Json(MalformedJson), message.topic), true);
        return;
    }
    LambdaTree::Errors errors;
    {
        TreeGuard guard(LambdaTree::lock());
        errors = m_tree.set(path, value);
    }
    // The node is republished whether or not the set succeeded, so subscribers see the value the
    // tree actually holds.
    if (!errors.empty())
        publish(makeErrorMessage(errorsObject(errors), message.topic), true);
    log(Log::Level::Debug, "Publishing node '%s'", path.c_str());
    publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
}

Client::MonitorRequest Client::parseMonitorRequest(const std::string& payload)
{
    MonitorRequest request;
    if (payload.empty())
        return request; // enable, no skip period
    const Json value = parsePayload(payload);
    if (value.is_discarded()) {
        request.error = MalformedJson;
        return request;
    }
    // An object with a boolean "active" is required. Anything else sets request.error instead.
    auto active = value.is_object() ? value.find("active") : value.end();
    if (!value.is_object() || active == value.end() || !active->is_boolean()) {
        request.error = ActiveMustBeBoolean;
        return request;
    }
    request.active = active->get<bool>();
    // The key is optional. Negative, fractional or non-numeric values are ignored, which keeps the
    // default. For example, {"active":true,"skipChangesForMs":250} gives 250, while -5 leaves the
    // default.
    auto skip = value.find("skipChangesForMs");
    if (skip != value.end()) {
        if (skip->is_number_unsigned())
            request.skipMs = skip->get<size_t>();
        else if (skip->is_number_integer() && skip->get<long long>() >= 0)
            request.skipMs = static_cast<size_t>(skip->get<long long>());
    }
    return request;
}

void Client::applyMonitor(const std::string& path, const MonitorRequest& request, MonitorKind kind)
{
    log(Log::Level::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)",
        request.active ? "enable" : "disable", path.c_str(), request.skipMs);
    if (!request.active)
        log(Log::Level::Info, "Stopping monitor '%s'", path.c_str());
    // An existing connection for the path is removed first, so re-enabling replaces it instead of
    // stacking a second one. Disabling a path that has no monitor only logs. Both callers hold the
    // tree lock around this call.
    auto it = m_monitors.find(path);
    if (it != m_monitors.end()) {
        if (request.active)
            log(Log::Level::Warning, "Monitor '%s' already enabled. Disabling", path.c_str());
        // The disconnect is skipped when the node no longer exists, and the entry is erased either
        // way.
        if (m_tree.topicExists(path))
            m_tree.disconnect(path, it->second);
        m_monitors.erase(it);
    }
    if (!request.active)
        return;
    log(Log::Level::Info, "Activating monitor for '%s'", path.c_str());
    // m_monitors is keyed by path alone, so a later RPC monitor replaces a plain one on the same
    // path, and the reverse.
    m_monitors[path] = m_tree.connect(path, makeNotification(path, request.skipMs, kind));
}

void Client::handleLambdaTreeMonitor(const std::string& path, const Message& message)
{
    const MonitorRequest request = parseMonitorRequest(message.payload);
    if (!request.error.empty()) {
        publish(makeErrorMessage(Json(request.error), message.topic), true);
        return;
    }
    Json value;
    {
        TreeGuard guard(LambdaTree::lock());
        applyMonitor(path, request, PlainMonitor);
        // Disabling publishes nothing. Enabling publishes the current value at once.
        if (!request.active)
            return;
        value = m_tree.get(path);
    }
    publish(valueMessage(path, value), true);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& path, const std::string&,
                                           const std::string& payload, const std::string&)
{
    log(Log::Level::Debug, "Handling LambdaTree RPC '%s' '%s'", Log::cut(path).c_str(), Log::cut(payload).c_str());
    // The lock is held through get, so the value in the reply is the one this update produced.
    TreeGuard guard(LambdaTree::lock());
    const LambdaTree::Errors errors = m_tree.update(path);
    if (errors.empty())
        return makeRpcCompleted(m_tree.get(path));
    // A failed reply still carries the node's current value as data.
    return makeRpcFailed(errorsObject(errors), m_tree.get(path));
}

std::string Client::handleLambdaTreeRpcSet(const std::string& path, const std::string&,
                                           const std::string& payload, const std::string&)
{
    log(Log::Level::Debug, "Handling LambdaTree RPC '%s' '%s'", Log::cut(path).c_str(), Log::cut(payload).c_str());
    if (payload.empty()) {
        // publishLambdaTreeNode takes the lock itself. The value is then read again under a fresh
        // guard to build the reply.
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        TreeGuard guard(LambdaTree::lock());
        return makeRpcCompleted(m_tree.get(path));
    }
    const Json value = parsePayload(payload);
    if (value.is_discarded())
        return makeRpcFailed(description(MalformedJson), nullptr);
    LambdaTree::Errors errors;
    {
        TreeGuard guard(LambdaTree::lock());
        errors = m_tree.set(path, value);
    }
    // The node goes out on its value topic before the reply is built, and the reply reads the
    // value again after that publish.
    publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
    TreeGuard guard(LambdaTree::lock());
    if (errors.empty())
        return makeRpcCompleted(m_tree.get(path));
    return makeRpcFailed(errorsObject(errors), m_tree.get(path));
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& path, const std::string&,
                                               const std::string& payload, const std::string&)
{
    log(Log::Level::Debug, "Handling LambdaTree RPC '%s' '%s'", Log::cut(path).c_str(), Log::cut(payload).c_str());
    const MonitorRequest request = parseMonitorRequest(payload);
    if (!request.error.empty())
        return makeRpcFailed(description(request.error), nullptr);
    {
        TreeGuard guard(LambdaTree::lock());
        // Unlike the plain handler, nothing is published here. The reply only echoes the applied
        // settings.
        applyMonitor(path, request, RpcMonitor);
    }
    if (!request.active)
        return makeRpcCompleted(Json::object({{"active", false}}));
    return makeRpcCompleted(Json::object({{"active", true}, {"skipChangesForMs", request.skipMs}}));
}

std::function<void()> Client::makeNotification(const std::string& path, size_t skipMs,
                                               MonitorKind kind)
{
    // Captures this and copies path, skipMs and kind, so the callback uses only its own copies of
    // those values.
    return [this, path, skipMs, kind] {
        // Runs on the thread that emitted the change: nothing may escape
        // into it.
        try {
            Json value;
            {
                TreeGuard guard(LambdaTree::lock());
                MonitorTimes& times = monitorTimes();
                auto clock = [&times] {
                    return times.clock ? times.clock() : Clock::monotonicMillis();
                };
                if (!times.started[kind]) {
                    times.started[kind] = true;
                    times.prev[kind] = clock();
                }
                const double now = clock();
                // Changes within skipMs of the last sent notification of the same kind are
                // discarded. For example, with prev 1000 and skipMs 500, a change at 1400 is
                // dropped and one at 1600 is sent, setting prev to 1600.
                if (now - times.prev[kind] <= static_cast<double>(skipMs))
                    return; // dropped, not deferred
                log(Log::Level::Debug, "Notified of change under %s. Notifying!", path.c_str());
                m_tree.update(path);
                value = m_tree.get(path);
                // prev moves only when a notification is sent, so dropped changes do not extend
                // the window.
                times.prev[kind] = now;
            }
            publish(valueMessage(path, value), true);
        } catch (const std::exception& e) {
            log(Log::Level::Warning, "Notifying a change of '%s' failed: %s", path.c_str(),
                e.what());
        }
    };
}

void Client::setMonitorClock(std::function<double()> nowMs)
{
    TreeGuard guard(LambdaTree::lock());
    // The whole struct is replaced, so both kinds lose their prev and started state and re-seed on
    // their next notification.
    MonitorTimes fresh;
    fresh.clock = std::move(nowMs);
    monitorTimes() = std::move(fresh);
}

} // namespace MQTT
