/*
 * Exercises LambdaTree, a tree of named nodes addressed by slash-separated topics whose leaves
 * read through getters, write through setters or report changes through a Signal. The cases cover
 * topic lookup, post-order topic listings filtered by ability, abilities spreading to ancestors,
 * nodes built from plain JSON, update and set walking the tree and collecting errors by path,
 * abort-on-error, and how monitors and parent pointers survive copy, move, swap and destruction.
 * constant builds the getter most cases use.
 */
#include "Vastrel/LambdaTree.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Json = nlohmann::json;

namespace {

// Captures the value by copy, so the getter returns the same JSON on every call and always reports
// success.
LambdaTree::Getter constant(const Json& value)
{
    return [value] { return LambdaTree::Result{true, value}; };
}

} // namespace

TEST(LambdaTree, TopicExists)
{
    LambdaTree empty;
    LambdaTree tree;
    tree["a"]["b"] = LambdaTree(constant(1));
    // On the populated tree leading, trailing and doubled slashes are ignored, so "/a/" and "a//b"
    // resolve like "a" and "a/b"; on the empty tree "", "/" and "//" exist but "///" does not.
    const struct {
        const LambdaTree& tree;
        std::string topic;
        bool exists;
    } rows[] = {
        {empty, "", true},   {empty, "/", true},   {empty, "//", true},  {empty, "a", false},
        {empty, "///", false}, {tree, "", true},   {tree, "//", true},   {tree, "a", true},
        {tree, "/a/", true}, {tree, "a/b", true},  {tree, "a//b", true}, {tree, "a/c", false},
        {tree, "b", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.topic);
        EXPECT_EQ(r.tree.topicExists(r.topic), r.exists);
    }
    // The error names the deepest node reached ("a") and the part of the path it could not follow
    // ("c/d").
    try {
        tree.target("a/c/d");
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LambdaTree::Target failed from a to c/d");
    }
}

TEST(LambdaTree, TopicDumpIsPostOrderByAbility)
{
    // A bare node lists itself (as "") for Get but nothing for Set, so a node without children
    // counts as gettable.
    EXPECT_EQ(LambdaTree().topicDump("", LambdaTree::Get), std::vector<std::string>{""});
    EXPECT_TRUE(LambdaTree().topicDump("", LambdaTree::Set).empty());

    Signal<> signal;
    LambdaTree tree;
    tree["g"]["f"] = LambdaTree(constant(1), [](const Json&) { return LambdaTree::Result{true, nullptr}; });
    tree["g"]["m"] = LambdaTree(constant(2), signal);
    tree["c"] = LambdaTree(LambdaTree::Get, Json(3));
    // Children come in key order and each parent after its children, so "c" precedes "g/f" and the
    // root, as "", comes last.
    EXPECT_EQ(tree.topicDump("", LambdaTree::Get),
              (std::vector<std::string>{"c", "g/f", "g/m", "g", ""}));
    // Only g/f has a setter, so only it and its ancestors are listed for Set.
    EXPECT_EQ(tree.topicDump("", LambdaTree::Set), (std::vector<std::string>{"g/f", "g", ""}));
    // Topics are relative to the starting node: starting at g yields "m" and "" for g itself.
    EXPECT_EQ(tree.topicDump("g", LambdaTree::Monitor), (std::vector<std::string>{"m", ""}));
}

TEST(LambdaTree, AbilitiesReachEveryAncestor)
{
    LambdaTree root;
    // operator[] creates the missing nodes along the way; the fresh group reports Get alone.
    LambdaTree& group = root["a"]["b"];
    EXPECT_EQ(group.abilities(), LambdaTree::Get);
    // Inserting a child with a setter raises Set in the group and in every ancestor up to the
    // root.
    group.insert(std::make_pair(std::string("f"), LambdaTree(constant(1), [](const Json&) {
                                     return LambdaTree::Result{true, nullptr};
                                 })));
    EXPECT_EQ(group.abilities(), LambdaTree::Get | LambdaTree::Set);
    EXPECT_EQ(root.at("a").abilities(), LambdaTree::Get | LambdaTree::Set);
    EXPECT_EQ(root.abilities(), LambdaTree::Get | LambdaTree::Set);
    EXPECT_EQ(group.at("f").parent(), &group);
    // at("") returns the node itself, while an unknown child name throws out_of_range.
    EXPECT_EQ(&root.at(""), &root);
    EXPECT_THROW(root.at("zz"), std::out_of_range);
}

TEST(LambdaTree, JsonNodesAndWrap)
{
    // An array becomes a container with one child per element, keyed by its index, each child a
    // constant.
    LambdaTree array(LambdaTree::Get, Json::array({10, 20}));
    EXPECT_EQ(array.kind(), LambdaTree::Kind::JsonContainer);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array.get("0"), 10);
    EXPECT_EQ(array.get("1"), 20);
    EXPECT_EQ(array.at("1").kind(), LambdaTree::Kind::JsonConstant);
    // Nested objects become nested nodes, and the abilities given at construction pass down to
    // them.
    LambdaTree object(LambdaTree::Get | LambdaTree::Set, Json{{"x", {{"y", true}}}});
    EXPECT_EQ(object.get("x/y"), true);
    EXPECT_EQ(object.at("x").abilities(), LambdaTree::Get | LambdaTree::Set);

    const struct {
        std::string path;
        Json value;
        Json wrapped;
    } rows[] = {
        {"a/b", 5, Json{{"a", {{"b", 5}}}}},
        {"", 5, 5},
        {"/a/", "t", Json{{"a", "t"}}},
    };
    // wrap nests the value under each non-empty path segment: "a/b" with 5 gives {"a":{"b":5}},
    // and "" returns the value itself.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(LambdaTree::wrap(r.path, r.value), r.wrapped);
    }
}

TEST(LambdaTree, UpdateRunsGettersAndSetters)
{
    int level = 1;
    Json lastSet;
    LambdaTree tree;
    tree["dev"]["level"] = LambdaTree([&] { return LambdaTree::Result{true, level}; },
                                      [&](const Json& v) {
                                          lastSet = v;
                                          if (!v.is_number_integer())
                                              return LambdaTree::Result{false, "not a number"};
                                          level = v.get<int>();
                                          return LambdaTree::Result{true, nullptr};
                                      });
    tree["dev"]["name"] = LambdaTree(LambdaTree::Get, Json("varnel"));
    tree["dev"]["broken"] = LambdaTree([]() -> LambdaTree::Result { throw std::runtime_error("gone"); });

    // Every getter runs; the throwing one is reported under its path as {"exception": message} and
    // its value becomes null, while its siblings still run.
    auto errors = tree.update("");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors["dev/broken"], (Json{{"exception", "gone"}}));
    EXPECT_EQ(tree.get("dev/broken"), nullptr);
    // get("") assembles the whole tree into one object, members named after the children.
    EXPECT_EQ(tree.get(""), (Json{{"dev", {{"broken", nullptr}, {"level", 1}, {"name", "varnel"}}}}));

    // Along a path only that child runs; the setter gets the value as is.
    errors = tree.set("dev/level", 7);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(lastSet, 7);
    EXPECT_EQ(tree.get("dev/level"), 7);
    // From a group, members go to the children they name.
    errors = tree.set("dev", Json{{"level", 9}, {"unknown", 1}});
    // A member naming no child is dropped without an error.
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(level, 9);
    // A failing setter is reported under the node's path; the getter's value stays.
    errors = tree.set("dev/level", "x");
    EXPECT_EQ(errors["dev/level"], "not a number");
    EXPECT_EQ(tree.get("dev/level"), 9);
    // Nothing below an unknown topic runs.
    EXPECT_TRUE(tree.set("dev/nothing/here", 1).empty());
}

TEST(LambdaTree, GroupRefusesValuesThatAreNoObject)
{
    int calls = 0;
    LambdaTree tree;
    tree["g"]["a"] = LambdaTree([&] { return LambdaTree::Result{true, calls}; },
                                [&](const Json&) {
                                    ++calls;
                                    return LambdaTree::Result{true, nullptr};
                                });
    // Array, number, string and null each give one error under the group's own path, and no child
    // setter is called.
    for (const Json& value : {Json::array({1, 2}), Json(5), Json("a"), Json()}) {
        SCOPED_TRACE(value.dump());
        auto errors = tree.set("g", value);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.begin()->first, "g");
        EXPECT_EQ(calls, 0);
    }
}

TEST(LambdaTree, AbortOnErrorStopsTheWalk)
{
    int laterCalls = 0;
    auto failing = LambdaTree([] { return LambdaTree::Result{false, "bad"}; });
    auto later = LambdaTree([&] { return LambdaTree::Result{true, ++laterCalls}; });
    // With abortOnError the walk stops at the first failing getter, so b's getter never runs; the
    // flag also reaches the children the node was built with.
    LambdaTree aborting(LambdaTree::Children{{"a", failing}, {"b", later}}, true);
    EXPECT_EQ(aborting.update("").size(), 1u);
    EXPECT_EQ(laterCalls, 0);
    EXPECT_TRUE(aborting.at("b").abortOnError());
    // Without the flag the failure is still reported, but b runs.
    LambdaTree going(LambdaTree::Children{{"a", failing}, {"b", later}});
    EXPECT_EQ(going.update("").size(), 1u);
    EXPECT_EQ(laterCalls, 1);
}

TEST(LambdaTree, FunctionValueBecomesChildren)
{
    Json value = Json{{"a", 1}, {"b", 2}};
    LambdaTree tree;
    tree["f"] = LambdaTree([&] { return LambdaTree::Result{true, value}; });
    // An object returned by a getter turns into child nodes, one per member.
    tree.update("");
    EXPECT_TRUE(tree.topicExists("f/b"));
    value = Json{{"a", 1}};
    // Updating that node again drops children whose members are gone from the new value.
    tree.update("f");
    EXPECT_FALSE(tree.topicExists("f/b"));
    EXPECT_EQ(tree.get("f/a"), 1);
}

TEST(LambdaTree, MonitorsRunUpToTheRoot)
{
    Signal<> signal;
    std::vector<std::string> calls;
    LambdaTree tree;
    tree["g"]["m"] = LambdaTree(constant(1), signal);
    tree.connect("g/m", [&] { calls.push_back("m1"); });
    const auto id = tree.connect("g/m", [&] { calls.push_back("m2"); });
    tree.connect("g", [&] { calls.push_back("g"); });
    tree.connect("", [&] { calls.push_back("root"); });
    signal.emit();
    // Monitors on the node fire first in connection order, then those on each ancestor up to the
    // root.
    EXPECT_EQ(calls, (std::vector<std::string>{"m1", "m2", "g", "root"}));
    // disconnect takes the id connect returned and reports false once that id is gone.
    EXPECT_TRUE(tree.disconnect("g/m", id));
    EXPECT_FALSE(tree.disconnect("g/m", id));
    calls.clear();
    signal.emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"m1", "g", "root"}));
}

// Copies are tied too, moved-from nodes are not, and nodes that go leave no
// slot behind (ASan checks that no slot reaches a node that is gone).
TEST(LambdaTree, SignalTiesFollowCopyMoveAndDestruction)
{
    Signal<> signal;
    int original = 0, copied = 0, moved = 0;
    {
        LambdaTree node(constant(1), signal);
        node.connect("", [&] { ++original; });
        LambdaTree copy(node);
        // Disconnecting on the copy must leave the original's monitor in place: original still
        // counts exactly one per emit below.
        copy.disconnect("", 1);
        copy.connect("", [&] { ++copied; });
        signal.emit();
        EXPECT_EQ(original, 1);
        EXPECT_EQ(copied, 1);

        LambdaTree target(std::move(node));
        target.connect("", [&] { ++moved; });
        signal.emit();
        // original rose by one, not two: after the move only target reacts to the signal.
        EXPECT_EQ(original, 2); // the monitor moved along with the tie
        EXPECT_EQ(moved, 1);
        EXPECT_EQ(copied, 2);

        LambdaTree assigned;
        // Move assignment and swap carry the tie along, so the node now named other keeps counting
        // moved.
        assigned = std::move(target);
        LambdaTree other(constant(2));
        swap(other, assigned);
        signal.emit();
        EXPECT_EQ(moved, 2);
        EXPECT_EQ(copied, 3);
    }
    // Once every node has gone, no slot is left connected to the signal.
    EXPECT_FALSE(signal.hasSlots());
    signal.emit();
    EXPECT_EQ(original, 3); // unchanged since the scope ended
}

TEST(LambdaTree, ChildrenKeepTheirParentThroughCopyAndSwap)
{
    LambdaTree a;
    a["x"]["y"] = LambdaTree(constant(1));
    LambdaTree b(a);
    // Copy, swap and move each repoint the children's parent pointers at their new owner, at every
    // level.
    EXPECT_EQ(b.at("x").parent(), &b);
    EXPECT_EQ(b.at("x").at("y").parent(), &b.at("x"));
    LambdaTree c;
    swap(b, c);
    EXPECT_EQ(c.at("x").parent(), &c);
    LambdaTree moved(std::move(c));
    EXPECT_EQ(moved.at("x").parent(), &moved);
    // Assigning a new child sets its parent and adds its Set ability to the root.
    a["x"] = LambdaTree(LambdaTree::Set, Json(1));
    EXPECT_EQ(a.at("x").parent(), &a);
    EXPECT_EQ(a.abilities(), LambdaTree::Get | LambdaTree::Set);
}
