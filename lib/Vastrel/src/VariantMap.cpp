/*
 * Stores a nested JSON-like tree as a flat, sorted map from slash-separated paths to Variant
 * leaves, such as "user/name" or "list/0". fromJson() and the set() overloads flatten trees with
 * flatten()/flattenRoot(), which record each array's length under a "_size" key. toJson() rebuilds
 * the tree from the paths, skips "_size" entries and turns numeric pieces into array indexes.
 * get() and erase() treat a key as naming a whole subtree, found by a prefix range scan or, for
 * keys with * or ?, a wildcard test of every entry.
 */
#include "Vastrel/VariantMap.h"

#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <stdexcept>

using json = nlohmann::json;

namespace {

bool hasWildcard(const std::string& key)
{
    return key.find_first_of("*?") != std::string::npos;
}

bool isAscii(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
}

// AsParsed reads a tree as json::parse() of its dump would give it back:
// non-negative integers unsigned, non-finite numbers null, and a string that
// is not UTF-8 refused with dump()'s own error.
enum class Reading { AsIs, AsParsed };

// Writes every leaf below value into out, each level adding "/" and a member name or element index
// to path. depth counts levels already walked, and an object or array met at MaxDepth throws
// length_error before any recursion, which keeps deep input from exhausting the stack.
void flatten(const json& value, const std::string& path, int depth,
             std::map<std::string, Variant>& out, Reading reading = Reading::AsIs)
{
    if ((value.is_object() || value.is_array()) && depth >= VariantMap::MaxDepth)
        throw std::length_error(
            String::format("JSON nesting deeper than %d levels", VariantMap::MaxDepth));

    switch (value.type()) {
    case json::value_t::object:
        for (const auto& member : value.items()) {
            // The dump of a key copy is done only for its side effect: a key that is not valid
            // UTF-8 throws here as dump() of the whole tree would.
            if (reading == Reading::AsParsed && !isAscii(member.key()))
                (void)json(member.key()).dump();
            flatten(member.value(), path + "/" + member.key(), depth + 1, out, reading);
        }
        break;
    case json::value_t::array:
        // An empty array still leaves "/_size" = 0, so its path survives flattening with no
        // elements.
        out[path + "/_size"] = Variant(static_cast<unsigned long>(value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            flatten(value[i], path + "/" + std::to_string(i), depth + 1, out, reading);
        break;
    case json::value_t::string: {
        const auto& text = value.get_ref<const json::string_t&>();
        if (reading == Reading::AsParsed && !isAscii(text))
            (void)value.dump(); // throws type_error 316 as the dump would
        out[path] = Variant(text);
        break;
    }
    case json::value_t::boolean:
        out[path] = Variant(value.get<bool>());
        break;
    case json::value_t::number_integer: {
        const auto n = value.get<json::number_integer_t>();
        // For example, Int 5 flattens as UInt 5 under AsParsed, so set() gives the same entries as
        // a dump and parse round trip.
        if (reading == Reading::AsParsed && n >= 0)
            out[path] = Variant(static_cast<unsigned long long>(n));
        else
            out[path] = Variant(static_cast<long long>(n));
        break;
    }
    case json::value_t::number_unsigned:
        out[path] = Variant(static_cast<unsigned long long>(value.get<json::number_unsigned_t>()));
        break;
    case json::value_t::number_float:
        if (reading == Reading::AsParsed && !std::isfinite(value.get<double>()))
            out[path] = Variant();
        else
            out[path] = Variant(value.get<double>());
        break;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
        out[path] = Variant();
        break;
    }
}

// A whole value: an object's members and a list's elements at the top,
// nothing for null, any other value under the empty key.
void flattenRoot(const json& value, std::map<std::string, Variant>& out, Reading reading)
{
    // Top-level members start at depth 1 with no leading slash, so the root {"a":{"b":1}} yields
    // the key "a/b" rather than "/a/b".
    switch (value.type()) {
    case json::value_t::object:
        for (const auto& member : value.items()) {
            if (reading == Reading::AsParsed && !isAscii(member.key()))
                (void)json(member.key()).dump();
            flatten(member.value(), member.key(), 1, out, reading);
        }
        break;
    case json::value_t::array:
        out["_size"] = Variant(static_cast<unsigned long>(value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            flatten(value[i], std::to_string(i), 1, out, reading);
        break;
    case json::value_t::null:
    case json::value_t::discarded:
        break;
    default:
        flatten(value, "", 1, out, reading);
        break;
    }
}

// A Map value's text is JSON this program wrote, but it may have been built
// from outside data, so it gets the same nesting bound as fromJson().
json parseEmbedded(const std::string& text)
{
    return JsonLimit::parse(text);
}

// Numbers are read through the Variant readers, so UInt text written as a signed number comes back
// unsigned.
json toJsonValue(const Variant& value)
{
    const std::string& text = value.text();
    switch (value.type()) {
    case Variant::Type::Null:
        return json();
    case Variant::Type::String:
        // Card texts and host input are data whatever they look like
        // ("{Maria", "{\"x\":1}"); JSON meant as JSON is held as a Map.
        return json(text);
    case Variant::Type::Int:
        return json(static_cast<json::number_integer_t>(value.toInt()));
    case Variant::Type::UInt:
        return json(static_cast<json::number_unsigned_t>(value.toUInt()));
    case Variant::Type::Double:
        return json(value.toDouble());
    case Variant::Type::Bool:
        return json(value.toBool());
    case Variant::Type::Map:
        return parseEmbedded(text);
    }
    return json();
}

} // namespace

VariantMap::VariantMap(const std::map<std::string, Variant>& entries) : m_map(entries) {}

VariantMap::~VariantMap() = default;

// Creates a Null entry when the key is absent; the const overload below throws out_of_range
// instead.
Variant& VariantMap::operator[](const std::string& key)
{
    return m_map[key];
}

const Variant& VariantMap::operator[](const std::string& key) const
{
    auto it = m_map.find(key);
    if (it == m_map.end())
        throw std::out_of_range("Key not found: " + key);
    return it->second;
}

template <typename F>
void VariantMap::forEachBelow(const std::string& key, F&& fn) const
{
    const std::string prefix = key + "/";
    if (hasWildcard(key)) {
        const std::string pattern = prefix + "*";
        for (const auto& entry : m_map)
            if (Utils::match(entry.first, pattern))
                fn(entry);
        return;
    }
    for (auto it = m_map.lower_bound(prefix);
         it != m_map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        fn(*it);
}

// An exact entry wins. Otherwise the entries below key lose their "key/" prefix and come back as
// one Map value: "a/b"=1 and "a/c/0"=2 make get("a") a Map holding "b" and "c/0". A key with
// neither gives Null.
Variant VariantMap::get(const std::string& key) const
{
    auto it = m_map.find(key);
    if (it != m_map.end())
        return it->second;

    VariantMap sub;
    const std::size_t skip = key.size() + 1;
    forEachBelow(key, [&](const std::pair<const std::string, Variant>& entry) {
        sub.set(entry.first.substr(skip), entry.second);
    });
    if (sub.empty())
        return Variant();
    return Variant(sub);
}

// A Map value is spread into separate entries under key rather than stored as JSON text. Entries
// already below key stay in place, and an empty Map adds nothing.
void VariantMap::set(const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Type::Map) {
        m_map[key] = value;
        return;
    }
    const VariantMap map = value.toMap();
    for (const auto& entry : map.m_map)
        m_map[key + "/" + entry.first] = map.get(entry.first);
}

void VariantMap::set(const std::string& key, const VariantMap& value)
{
    // What set(key, Variant(value)) gives, without the JSON text between.
    std::map<std::string, Variant> entries;
    flattenRoot(value.toJson(), entries, Reading::AsParsed);
    for (auto& entry : entries)
        m_map[key + "/" + entry.first] = std::move(entry.second);
}

bool VariantMap::exists(const std::string& key) const
{
    return m_map.find(key) != m_map.end();
}

// Keys are collected first and erased afterwards, because erasing inside forEachBelow would
// invalidate the iterator it is advancing.
void VariantMap::erase(const std::string& key)
{
    std::vector<std::string> doomed;
    forEachBelow(key, [&](const std::pair<const std::string, Variant>& entry) {
        doomed.push_back(entry.first);
    });
    m_map.erase(key);
    for (const auto& k : doomed)
        m_map.erase(k);
}

// Same-named entries from other replace ours; nothing is erased, so existing entries below a
// merged key remain.
VariantMap& VariantMap::merge(const VariantMap& other)
{
    for (const auto& entry : other.m_map)
        m_map[entry.first] = entry.second;
    return *this;
}

std::vector<std::string> VariantMap::keys() const
{
    std::vector<std::string> result;
    result.reserve(m_map.size());
    for (const auto& entry : m_map)
        result.push_back(entry.first);
    return result;
}

std::string VariantMap::toString() const
{
    // Each column is at least 10 characters wide, widened to fit the longest key or value text.
    int keyWidth = 10;
    int valueWidth = 10;
    for (const auto& entry : m_map) {
        keyWidth = std::max(keyWidth, static_cast<int>(entry.first.size()));
        valueWidth = std::max(valueWidth, static_cast<int>(entry.second.toString().size()));
    }
    const std::string border = "+" + std::string(keyWidth + 2, '-') + "+" +
                               std::string(valueWidth + 2, '-') + "+\n";
    std::string text = border;
    text += String::format("| %-*s | %-*s |\n", keyWidth, "KEY", valueWidth, "VALUE");
    text += border;
    for (const auto& entry : m_map)
        text += String::format("| %-*s : %-*s |\n", keyWidth, entry.first.c_str(), valueWidth,
                               entry.second.toString().c_str());
    text += border;
    return text;
}

// The map is filled in a local copy and swapped in only at the end, so this map stays unchanged if
// flatten() throws, for instance on input nested past MaxDepth.
VariantMap& VariantMap::fromJson(const json& value)
{
    std::map<std::string, Variant> entries;
    flattenRoot(value, entries, Reading::AsIs);
    m_map.swap(entries);
    return *this;
}

json VariantMap::toJson() const
{
    json root;
    // The padding allowance grows with the entry count but never drops below MaxListPadding.
    // padded counts the null elements inserted so far across all arrays, and each insertion is
    // checked against padBudget - padded, so that subtraction never wraps.
    const std::size_t padBudget = std::max(MaxListPadding, PaddingPerEntry * m_map.size());
    std::size_t padded = 0;
    std::string piece;
    for (const auto& entry : m_map) {
        const std::string& key = entry.first;
        // The key's pieces are its runs between slashes; empty runs do not count.
        std::size_t levels = 0;
        // For example, "a//b" counts 2 levels, and "/" counts none and is skipped.
        for (std::size_t at = 0; at < key.size(); ++at)
            if (key[at] != '/' && (at == 0 || key[at - 1] == '/'))
                ++levels;
        if (levels == 0)
            continue;
        // Each piece is one level of the result, which its users walk
        // recursively (dump), so keys get the nesting bound of fromJson().
        if (levels > static_cast<std::size_t>(MaxDepth))
            throw std::length_error(
                String::format("Key nests deeper than %d levels", MaxDepth));
        json* current = &root;
        bool placed = true;
        for (std::size_t pos = 0; pos < key.size();) {
            std::size_t end = key.find('/', pos);
            if (end == std::string::npos)
                end = key.size();
            if (end == pos) {
                pos = end + 1;
                continue;
            }
            piece.assign(key, pos, end - pos);
            pos = end + 1;
            // Array lengths are rebuilt from the elements themselves, so a "_size" piece drops the
            // whole entry.
            if (piece == "_size") {
                placed = false;
                break;
            }
            // A numeric piece needs an array at this node; if an earlier key made it an object or
            // a leaf, type_error 305 is thrown.
            if (String::isNumeric(piece)) {
                if (current->is_null())
                    *current = json::array();
                if (!current->is_array())
                    throw json::type_error::create(
                        305,
                        std::string("cannot use operator[] with a numeric argument with ") +
                            current->type_name(),
                        current);
                const int64_t index = String::toInteger(piece, 0);
                const std::size_t length = current->size();
                // With the array at length 2 and nothing padded yet, "list/5" resizes it to 6,
                // adding elements 2 to 4 as null and 3 to padded. An index past the remaining
                // budget throws out_of_range 401 instead.
                if (index < 0 || (static_cast<uint64_t>(index) > length &&
                                  static_cast<uint64_t>(index) - length > padBudget - padded))
                    throw json::out_of_range::create(
                        401, "array index " + piece + " is out of range", current);
                const auto slot = static_cast<std::size_t>(index);
                if (slot >= length) {
                    padded += slot - length;
                    current->get_ref<json::array_t&>().resize(slot + 1);
                }
                current = &(*current)[slot];
            } else {
                if (current->is_null())
                    *current = json::object();
                if (!current->is_object())
                    throw json::type_error::create(
                        305,
                        std::string("cannot use operator[] with a string argument with ") +
                            current->type_name(),
                        current);
                current = &(*current)[piece];
            }
        }
        // A later key that has to descend through a leaf placed here throws type_error 305 at the
        // checks above.
        if (placed)
            *current = toJsonValue(entry.second);
    }
    return root;
}
