/*
 * Builds a tree of named nodes whose values come from getter and setter functions, from fixed
 * JSON, or from their children, and lets callers read, set and refresh any node by a
 * slash-separated topic. set and update enter run, which hands groups to runGroup and function
 * nodes to runFunction; a group rebuilds its value as an object of its children's outputs and
 * merges their error maps. Each node keeps a parent pointer and an abilities mask that adoption
 * raises in every ancestor, and copies, moves and swaps repoint children so those pointers follow
 * the objects. A node tied to a Signal collects its own and its ancestors' monitors under one
 * process-wide recursive lock and runs them after releasing it.
 */
#include "Vastrel/LambdaTree.h"

#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <stdexcept>

namespace {

// A getter or setter that throws counts as failed with {"exception": text}.
template <typename F, typename... A>
LambdaTree::Result call(const F& fn, A&&... args)
{
    try {
        return fn(std::forward<A>(args)...);
    } catch (const std::exception& e) {
        return {false, nlohmann::json{{"exception", e.what()}}};
    }
}

} // namespace

std::recursive_mutex& LambdaTree::lock()
{
    // One lock for every tree in the process. It guards the node pointer that signal slots read
    // against moves, swaps and untie.
    static std::recursive_mutex mutex;
    return mutex;
}

LambdaTree::LambdaTree() = default;

// This overload sets no abilities itself, unlike the overloads below that add Get, Set and
// Monitor.
LambdaTree::LambdaTree(Getter getter) : m_getter(std::move(getter)), m_kind(Kind::Function) {}

LambdaTree::LambdaTree(Getter getter, Signal<>& changed)
    : m_getter(std::move(getter)), m_kind(Kind::Function), m_abilities(Get | Monitor)
{
    tie(changed);
}

LambdaTree::LambdaTree(Getter getter, Setter setter)
    : m_getter(std::move(getter)), m_setter(std::move(setter)), m_kind(Kind::Function),
      m_abilities(Get | Set)
{
}

LambdaTree::LambdaTree(Getter getter, Setter setter, Signal<>& changed)
    : m_getter(std::move(getter)), m_setter(std::move(setter)), m_kind(Kind::Function),
      m_abilities(Get | Set | Monitor)
{
    tie(changed);
}

// A structured value becomes a container whose children are built recursively from its members or
// elements, each with the same abilities; a scalar stays a constant.
LambdaTree::LambdaTree(uint8_t abilities, const nlohmann::json& value)
    : m_value(value), m_abilities(abilities)
{
    if (value.is_structured()) {
        m_kind = Kind::JsonContainer;
        acceptJson(value, abilities);
    } else {
        m_kind = Kind::JsonConstant;
    }
}

// The children are copies, so each copy's parent is pointed at this node and its abilities are
// ORed into this one's.
LambdaTree::LambdaTree(const Children& children) : m_children(children)
{
    for (auto& c : m_children) {
        c.second.m_parent = this;
        m_abilities |= c.second.m_abilities;
    }
}

// The flag is forced onto every direct child, even one with an explicit flag of its own; below
// that level, setAbortOnError stops at children whose flag is explicit.
LambdaTree::LambdaTree(const Children& children, bool abortOnError) : LambdaTree(children)
{
    m_abortOnError = abortOnError;
    m_abortExplicit = true;
    for (auto& c : m_children)
        c.second.setAbortOnError(abortOnError);
}

// The copy gets the monitors and its own tie to the same signal, so it reacts on its own. m_parent
// is not copied and keeps its default initializer.
LambdaTree::LambdaTree(const LambdaTree& other)
    : m_children(other.m_children),
      m_getter(other.m_getter),
      m_setter(other.m_setter),
      m_value(other.m_value),
      m_kind(other.m_kind),
      m_abilities(other.m_abilities),
      m_abortOnError(other.m_abortOnError),
      m_abortExplicit(other.m_abortExplicit),
      m_lastMonitorId(other.m_lastMonitorId),
      m_monitors(other.m_monitors)
{
    repointChildren();
    if (other.m_signal)
        tie(*other.m_signal);
}

// Runs under the shared lock so that a slot in flight cannot read the link while its node pointer
// changes. The source is left without signal or connection, so its destructor does not disconnect
// the slot that now serves this node.
LambdaTree::LambdaTree(LambdaTree&& other) noexcept
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    m_children = std::move(other.m_children);
    other.m_children.clear();
    m_getter = std::move(other.m_getter);
    m_setter = std::move(other.m_setter);
    m_value = std::move(other.m_value);
    m_kind = other.m_kind;
    m_abilities = other.m_abilities;
    m_abortOnError = other.m_abortOnError;
    m_abortExplicit = other.m_abortExplicit;
    m_lastMonitorId = other.m_lastMonitorId;
    m_monitors = std::move(other.m_monitors);
    other.m_monitors.clear();
    // Taking over the slot needs no signal lock, so a move is safe under lock().
    m_signal = other.m_signal;
    m_connection = other.m_connection;
    m_link = std::move(other.m_link);
    other.m_signal = nullptr;
    other.m_connection = 0;
    if (m_link)
        m_link->node = this;
    repointChildren();
}

// Copy-and-swap: other holds a copy or move of the right side. This node keeps its own place under
// its parent, which only gains the new abilities. The old contents leave with other, whose
// destructor unties them, and other's parent is cleared so it no longer looks like a child.
LambdaTree& LambdaTree::operator=(LambdaTree other)
{
    LambdaTree* parent = m_parent;
    swap(*this, other);
    m_parent = parent;
    other.m_parent = nullptr;
    if (m_parent)
        m_parent->addAbilities(m_abilities);
    return *this;
}

LambdaTree::~LambdaTree()
{
    untie();
}

// Parents and links are swapped along with everything else. Each link's node pointer and each
// child's parent pointer refer to the objects rather than to their contents, so both are fixed
// afterwards.
void swap(LambdaTree& a, LambdaTree& b) noexcept
{
    std::lock_guard<std::recursive_mutex> guard(LambdaTree::lock());
    using std::swap;
    swap(a.m_children, b.m_children);
    swap(a.m_getter, b.m_getter);
    swap(a.m_setter, b.m_setter);
    swap(a.m_value, b.m_value);
    swap(a.m_kind, b.m_kind);
    swap(a.m_abilities, b.m_abilities);
    swap(a.m_abortOnError, b.m_abortOnError);
    swap(a.m_abortExplicit, b.m_abortExplicit);
    swap(a.m_parent, b.m_parent);
    swap(a.m_signal, b.m_signal);
    swap(a.m_connection, b.m_connection);
    swap(a.m_link, b.m_link);
    swap(a.m_lastMonitorId, b.m_lastMonitorId);
    swap(a.m_monitors, b.m_monitors);
    if (a.m_link)
        a.m_link->node = &a;
    if (b.m_link)
        b.m_link->node = &b;
    a.repointChildren();
    b.repointChildren();
}

void LambdaTree::tie(Signal<>& signal)
{
    // The link is shared between this node and the slot. The slot reaches the node only through
    // it, so a move can redirect it and untie can clear it.
    auto link = std::make_shared<SignalLink>(SignalLink{this});
    m_signal = &signal;
    m_link = link;
    m_connection = signal.connect([link] {
        // The walk runs under lock(), so the node cannot move or go meanwhile;
        // the monitors run after it.
        std::vector<std::function<void()>> monitors;
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            // A null node means the tree was untied after the emission began.
            if (link->node)
                monitors = link->node->monitorsUpward();
        }
        for (const auto& fn : monitors)
            fn();
    });
}

void LambdaTree::untie()
{
    // Only a tied node has a link.
    if (!m_link)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        // Cleared first, under the lock, so a slot that starts now finds no node even before the
        // disconnect completes.
        m_link->node = nullptr;
    }
    // Waits for a running emission, after which no slot can reach this node.
    m_signal->disconnect(m_connection);
    m_link.reset();
    m_signal = nullptr;
}

void LambdaTree::repointChildren()
{
    for (auto& c : m_children)
        c.second.m_parent = this;
}

void LambdaTree::addAbilities(uint8_t abilities)
{
    // Walks upward and stops at the first node that already holds every bit. For example, Set
    // added under a parent with Get and a grandparent with Get|Set gives the parent Get|Set, and
    // the walk stops at the grandparent.
    for (LambdaTree* n = this; n; n = n->m_parent) {
        if ((n->m_abilities | abilities) == n->m_abilities)
            break;
        n->m_abilities |= abilities;
    }
}

void LambdaTree::adopt(LambdaTree& child)
{
    child.m_parent = this;
    addAbilities(child.m_abilities);
}

std::pair<LambdaTree::Children::iterator, bool> LambdaTree::insert(const Children::value_type& child)
{
    // On a duplicate name the existing child is kept and r.second is false; it is adopted either
    // way.
    auto r = m_children.insert(child);
    adopt(r.first->second);
    return r;
}

std::pair<LambdaTree::Children::iterator, bool>
LambdaTree::insert(std::pair<std::string, LambdaTree>&& child)
{
    auto r = m_children.insert(std::move(child));
    adopt(r.first->second);
    return r;
}

LambdaTree::Children::iterator LambdaTree::insert(Children::const_iterator hint,
                                                  const Children::value_type& child)
{
    auto it = m_children.insert(hint, child);
    adopt(it->second);
    return it;
}

LambdaTree& LambdaTree::at(const std::string& name)
{
    // An empty name means this node; an unknown name throws std::out_of_range from map::at.
    return name.empty() ? *this : m_children.at(name);
}

const LambdaTree& LambdaTree::at(const std::string& name) const
{
    return name.empty() ? *this : m_children.at(name);
}

LambdaTree& LambdaTree::operator[](const std::string& name)
{
    if (name.empty())
        return *this;
    // A new name creates a default node, and both a new and an existing node are adopted.
    LambdaTree& child = m_children[name];
    adopt(child);
    return child;
}

std::string LambdaTree::trimSlashes(const std::string& path)
{
    // Removes at most one slash at each end, so "//a/" becomes "/a".
    std::string p = path;
    if (!p.empty() && p.front() == '/')
        p.erase(0, 1);
    if (!p.empty() && p.back() == '/')
        p.pop_back();
    return p;
}

bool LambdaTree::firstSegment(const std::string& path, std::string& name, std::string& rest)
{
    const auto segments = String::tokenizeV(path, "/");
    if (segments.empty())
        return false;
    name = segments.front();
    // rest is what follows the first occurrence of name, with one slash trimmed at each end;
    // "a/b/c" gives name "a" and rest "b/c".
    rest = trimSlashes(path.substr(path.find(name) + name.size()));
    return true;
}

LambdaTree& LambdaTree::target(const std::string& topic, std::string base)
{
    const LambdaTree& self = *this;
    // Reuses the const walk and casts the constness away, which is valid because this node is not
    // const.
    return const_cast<LambdaTree&>(self.target(topic, std::move(base)));
}

const LambdaTree& LambdaTree::target(const std::string& topic, std::string base) const
{
    // Descends one segment per call, and base only gathers the path for the error message. A
    // missing child, or a path that yields no segment, throws runtime_error.
    const std::string path = trimSlashes(topic);
    if (path.empty())
        return *this;
    std::string name, rest;
    if (firstSegment(path, name, rest)) {
        auto it = m_children.find(name);
        if (it != m_children.end())
            return it->second.target(rest, Utils::combinePath(base, name));
    }
    throw std::runtime_error(String::format("LambdaTree::Target failed from %s to %s",
                                            base.c_str(), path.c_str()));
}

bool LambdaTree::topicExists(const std::string& topic) const
{
    const LambdaTree* node = this;
    std::string path = trimSlashes(topic);
    // The same descent as target, but iterative and returning false instead of throwing.
    while (!path.empty()) {
        std::string name, rest;
        if (!firstSegment(path, name, rest))
            return false;
        auto it = node->m_children.find(name);
        if (it == node->m_children.end())
            return false;
        node = &it->second;
        path = rest;
    }
    return true;
}

nlohmann::json LambdaTree::get(const std::string& topic) const
{
    // Returns the value cached by the last run without calling any getter. An unknown topic throws
    // through target.
    return target(topic).m_value;
}

LambdaTree::Errors LambdaTree::set(const std::string& topic, const nlohmann::json& value)
{
    nlohmann::json output;
    // The empty path keys the errors relative to this node. The topic goes in as rest, so the walk
    // descends through runGroup rather than through target.
    return run("", trimSlashes(topic), NewValue{true, &value}, output);
}

LambdaTree::Errors LambdaTree::update(const std::string& topic)
{
    nlohmann::json output;
    // A NewValue that is not given only refreshes values.
    return run("", trimSlashes(topic), NewValue{}, output);
}

// One step of an update: `path` is this node's path from where the update
// started, `rest` what is left of the topic below it.
LambdaTree::Errors LambdaTree::run(const std::string& path, const std::string& rest,
                                   NewValue newValue, nlohmann::json& output)
{
    Errors errors;
    switch (m_kind) {
    case Kind::Group:
        errors = runGroup(path, rest, newValue);
        break;
    case Kind::Function:
        errors = runFunction(path, rest, newValue);
        break;
    case Kind::JsonContainer:
    case Kind::JsonConstant:
        // Constants have nothing to run; a new value is ignored as a
        // function node without a setter ignores it.
        break;
    }
    // output is taken after the run, so the parent stores the refreshed value.
    output = m_value;
    return errors;
}

LambdaTree::Errors LambdaTree::runGroup(const std::string& path, const std::string& rest,
                                        NewValue newValue)
{
    Errors errors;
    // A group's value is the object of its children's values; anything else
    // would make the JSON library throw half-way through the walk.
    if (!m_value.is_null() && !m_value.is_object()) {
        errors[path] = nlohmann::json::object({{"description", "the value of a group must be an object"}});
        return errors;
    }
    // With nothing left of the topic, the value is meant for the group itself and is split by
    // member name among its children.
    if (rest.empty() && newValue.given && !newValue.value->is_object()) {
        errors[path] = nlohmann::json::object({{"description", "a group takes a JSON object"}});
        return errors;
    }
    std::string name, below;
    // A remaining topic names one child, which alone runs with the same new value and the rest of
    // the topic. Otherwise, set("g", {"a":1}) runs child a with 1 and skips b, while update("g")
    // runs both children.
    const bool one = !rest.empty();
    if (one && !firstSegment(rest, name, below))
        return errors; // only slashes: no child matches
    // Starts from the current value, so skipped children keep their last outputs.
    nlohmann::json value = m_value.is_null() ? nlohmann::json::object() : m_value;
    for (auto& c : m_children) {
        NewValue childValue;
        std::string childRest;
        if (one) {
            if (c.first != name)
                continue;
            childValue = newValue;
            childRest = below;
        } else if (newValue.given) {
            auto member = newValue.value->find(c.first);
            if (member == newValue.value->end())
                continue;
            childValue = NewValue{true, &*member};
        }
        nlohmann::json childOutput;
        const std::string childPath = Utils::combinePath(path, c.first);
        Errors childErrors = c.second.run(childPath, childRest, childValue, childOutput);
        value[c.first] = std::move(childOutput);
        bool failed = false;
        // An entry counts as a failure unless its value is boolean true, and every entry is merged
        // either way.
        for (auto& e : childErrors) {
            if (!(e.second.is_boolean() && e.second.get<bool>()))
                failed = true;
            errors[e.first] = std::move(e.second);
        }
        // Later children do not run, and their previous values stay in m_value.
        if (failed && m_abortOnError)
            break;
    }
    m_value = std::move(value);
    return errors;
}

LambdaTree::Errors LambdaTree::runFunction(const std::string& path, const std::string& rest,
                                           NewValue newValue)
{
    Errors errors;
    // Without a new value or without a setter, the set step counts as a success.
    Result setResult{true, nullptr};
    if (newValue.given && m_setter)
        setResult = call(m_setter, wrap(rest, *newValue.value));
    // The getter runs even after a failed set, so the node holds the value read back.
    const Result got = call(m_getter);
    nlohmann::json output = got.first ? got.second : nlohmann::json();
    // Only one error is kept per node, and a getter failure wins over a setter failure.
    if (!got.first)
        errors[path] = got.second;
    else if (!setResult.first)
        errors[path] = setResult.second;
    // Structured output is rebuilt as children, so the topics below a function node can be read
    // and dumped.
    if (output.is_structured())
        acceptJson(output, m_abilities);
    m_value = std::move(output);
    return errors;
}

std::vector<std::string> LambdaTree::topicDump(const std::string& topic, uint8_t ability) const
{
    // Paths are relative to the node, with each child's subtree listed in map order and "" last
    // for the node itself when its mask shares a bit with ability; a Get node with a Get child "a"
    // gives ["a", ""].
    const LambdaTree& node = target(topic);
    std::vector<std::string> out;
    for (const auto& c : node.m_children)
        for (const auto& p : c.second.topicDump("", ability))
            out.push_back(Utils::combinePath(c.first, p));
    if (node.m_abilities & ability)
        out.push_back("");
    return out;
}

LambdaTree::MonitorId LambdaTree::connect(const std::string& topic, std::function<void()> fn)
{
    LambdaTree& node = target(topic);
    // Each node numbers its monitors with its own increasing counter, and the new number is
    // returned as the id.
    node.m_monitors.emplace(++node.m_lastMonitorId, std::move(fn));
    return node.m_lastMonitorId;
}

bool LambdaTree::disconnect(const std::string& topic, MonitorId id)
{
    // Returns false when the id is not known at that node.
    return target(topic).m_monitors.erase(id) != 0;
}

std::vector<std::function<void()>> LambdaTree::monitorsUpward() const
{
    std::vector<std::function<void()>> out;
    // This node's monitors come first, then each ancestor's in turn up to the root.
    for (const LambdaTree* n = this; n; n = n->m_parent)
        for (const auto& m : n->m_monitors)
            out.push_back(m.second);
    return out;
}

void LambdaTree::changed()
{
    // Copies, so a monitor may connect, disconnect or update the tree.
    std::vector<std::function<void()>> monitors;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        monitors = monitorsUpward();
    }
    for (const auto& fn : monitors)
        fn();
}

void LambdaTree::setAbortOnError(bool abort)
{
    // Children with an explicit flag keep it, and so do the subtrees below them.
    m_abortOnError = abort;
    for (auto& c : m_children)
        if (!c.second.m_abortExplicit)
            c.second.setAbortOnError(abort);
}

nlohmann::json LambdaTree::wrap(const std::string& path, const nlohmann::json& value)
{
    nlohmann::json out = value;
    const auto segments = String::tokenizeV(path, "/");
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        nlohmann::json level = nlohmann::json::object();
        level[*it] = std::move(out);
        out = std::move(level);
    }
    return out;
}

void LambdaTree::acceptJson(const nlohmann::json& value, uint8_t abilities)
{
    // The new children are built aside and swapped in, replacing all previous ones; array elements
    // are keyed by index as "0", "1" and so on.
    Children children;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            children.emplace(it.key(), LambdaTree(abilities, it.value()));
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            children.emplace(std::to_string(i), LambdaTree(abilities, value[i]));
    }
    m_children.swap(children);
    // Adoption raises the abilities of this node and of its ancestors.
    for (auto& c : m_children)
        adopt(c.second);
}
