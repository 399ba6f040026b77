#pragma once

#include "Vastrel/Signal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A tree of named nodes addressed by "/"-separated topic paths, exposing live
// values as JSON: a leaf holds a constant JSON value or a getter (and maybe a
// setter), a group assembles its value from its children, and a node may be
// tied to a change signal whose emission runs the monitors of the node and of
// its ancestors.
//
// Locking: every tree shares one recursive mutex, lock(). The change-signal
// slots hold it while they walk the tree, and moving, swapping and
// destroying a signal-tied node hold it while they repoint the slot. Code
// that shares a tree between threads holds it around every other use.
// Copying a signal-tied node connects to the signal and destroying one
// disconnects from it, which waits for a running emission: do neither while
// holding lock(), or an emission waiting for lock() deadlocks against it.
class LambdaTree
{
public:
    enum Ability : uint8_t
    {
        Get = 1,
        Set = 2,
        Monitor = 4,
    };
    enum class Kind : int
    {
        Group = 0,
        Function = 1,
        JsonContainer = 2,
        JsonConstant = 3,
    };
    // (valid, value); when not valid the JSON describes the error.
    using Result = std::pair<bool, nlohmann::json>;
    using Getter = std::function<Result()>;
    using Setter = std::function<Result(const nlohmann::json&)>;
    using Children = std::map<std::string, LambdaTree>;
    // Failed nodes of a set or update: node path -> error JSON.
    using Errors = std::map<std::string, nlohmann::json>;
    using MonitorId = std::uint64_t;

    struct NewValue {
        bool given = false;
        const nlohmann::json* value = nullptr;
    };

    // An empty group with the get ability.
    LambdaTree();
    explicit LambdaTree(Getter getter);
    LambdaTree(Getter getter, Signal<>& changed);
    LambdaTree(Getter getter, Setter setter);
    LambdaTree(Getter getter, Setter setter, Signal<>& changed);
    // An object or array becomes a JSON container with one child per member,
    // anything else a JSON constant.
    LambdaTree(uint8_t abilities, const nlohmann::json& value);
    explicit LambdaTree(const Children& children);
    // Sets abort-on-error explicitly here and on every child (setAbortOnError).
    LambdaTree(const Children& children, bool abortOnError);

    // Deep copy without a parent; a signal-tied source makes the copy tied too.
    LambdaTree(const LambdaTree& other);
    // The destination takes over the source's tie; the source is no longer
    // notified.
    LambdaTree(LambdaTree&& other) noexcept;
    // Keeps this node's parent and adds the new abilities to it.
    LambdaTree& operator=(LambdaTree other);
    ~LambdaTree();
    // Exchanges everything, parents included.
    friend void swap(LambdaTree& a, LambdaTree& b) noexcept;

    // The children, as the matching std::map operations.
    Children::iterator find(const std::string& name) { return m_children.find(name); }
    Children::const_iterator find(const std::string& name) const { return m_children.find(name); }
    Children::iterator begin() { return m_children.begin(); }
    Children::iterator end() { return m_children.end(); }
    Children::const_iterator begin() const { return m_children.begin(); }
    Children::const_iterator end() const { return m_children.end(); }
    size_t size() const { return m_children.size(); }
    size_t erase(const std::string& name) { return m_children.erase(name); }
    Children::iterator erase(Children::const_iterator pos) { return m_children.erase(pos); }
    Children::iterator erase(Children::const_iterator first, Children::const_iterator last)
    {
        return m_children.erase(first, last);
    }
    // Copies (or moves) the node in when the name is new; either way the child
    // of that name gets this node as parent and its abilities are added here.
    std::pair<Children::iterator, bool> insert(const Children::value_type& child);
    std::pair<Children::iterator, bool> insert(std::pair<std::string, LambdaTree>&& child);
    Children::iterator insert(Children::const_iterator hint, const Children::value_type& child);
    // This node for an empty name; std::out_of_range "map::at" when absent.
    LambdaTree& at(const std::string& name);
    const LambdaTree& at(const std::string& name) const;
    // This node for an empty name; inserts an empty group when absent.
    LambdaTree& operator[](const std::string& name);

    // The node the topic names, relative to this one. Throws
    // std::runtime_error "LambdaTree::Target failed from <base> to <rest>".
    LambdaTree& target(const std::string& topic, std::string base = "");
    const LambdaTree& target(const std::string& topic, std::string base = "") const;
    bool topicExists(const std::string& topic) const;

    // A copy of the named node's value; calls no function.
    nlohmann::json get(const std::string& topic) const;
    nlohmann::json getInternal() const { return m_value; }
    // Run getters (and setters, with the value) along the topic; see the .cpp.
    Errors set(const std::string& topic, const nlohmann::json& value);
    Errors update(const std::string& topic);

    // Paths, relative to the named node ("" for the node itself), of every
    // node at or below it whose abilities share a bit with `ability`;
    // children before parents, in name order.
    std::vector<std::string> topicDump(const std::string& topic, uint8_t ability) const;

    // Adds a monitor to the named node; returns its id.
    MonitorId connect(const std::string& topic, std::function<void()> fn);
    // True when a monitor with that id was removed.
    bool disconnect(const std::string& topic, MonitorId id);
    // Calls the monitors of this node, then of each ancestor up to the root,
    // each node's in id order. They run without lock() held.
    void changed();

    // Sets the flag here and in every descendant without an explicit flag.
    void setAbortOnError(bool abort);
    // {"a": {"b": value}} for "a/b"; the value itself for an empty path.
    static nlohmann::json wrap(const std::string& path, const nlohmann::json& value);
    // Replaces the children with one node per member or element (arrays by
    // index in decimal), each built from abilities and that value.
    void acceptJson(const nlohmann::json& value, uint8_t abilities);

    uint8_t abilities() const { return m_abilities; }
    Kind kind() const { return m_kind; }
    LambdaTree* parent() const { return m_parent; }
    bool abortOnError() const { return m_abortOnError; }

    static std::recursive_mutex& lock();

private:
    // What a change signal's slot holds: the node it notifies, repointed
    // under lock() when the node moves, cleared when it goes.
    struct SignalLink {
        LambdaTree* node;
    };

    void tie(Signal<>& signal);
    void untie();
    void adopt(LambdaTree& child);
    void addAbilities(uint8_t abilities);
    void repointChildren();
    std::vector<std::function<void()>> monitorsUpward() const;
    Errors run(const std::string& path, const std::string& rest, NewValue newValue,
               nlohmann::json& output);
    Errors runGroup(const std::string& path, const std::string& rest, NewValue newValue);
    Errors runFunction(const std::string& path, const std::string& rest, NewValue newValue);
    static std::string trimSlashes(const std::string& path);
    // Splits off the first segment of a trimmed path; false when it has none.
    static bool firstSegment(const std::string& path, std::string& name, std::string& rest);

    Children m_children;
    Getter m_getter;
    Setter m_setter;
    nlohmann::json m_value;
    Kind m_kind = Kind::Group;
    uint8_t m_abilities = Get;
    bool m_abortOnError = false;
    bool m_abortExplicit = false;
    LambdaTree* m_parent = nullptr;
    Signal<>* m_signal = nullptr;
    int m_connection = 0;
    std::shared_ptr<SignalLink> m_link;
    MonitorId m_lastMonitorId = 0;
    std::map<MonitorId, std::function<void()>> m_monitors;
};
