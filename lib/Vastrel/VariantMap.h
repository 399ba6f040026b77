#pragma once

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Variant.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// A flat map from slash-separated key paths ("cardInfo/expireDate") to
// values, ordered byte-wise by key. Nested objects are common key prefixes;
// a list under K is K/_size (its length, UInt) and one group of entries per
// element under K/<index>. fromJson()/toJson() convert to and from nested
// JSON. A map belongs to one thread at a time.
class VariantMap
{
public:
    // The deepest JSON nesting fromJson() accepts.
    static constexpr int MaxDepth = JsonLimit::MaxDepth;
    // Lists with missing elements are padded with nulls by toJson(); one call
    // pads at most max(MaxListPadding, PaddingPerEntry * size()) elements in
    // all, so a huge list index costs an error, not memory.
    static constexpr std::size_t MaxListPadding = 10000;
    static constexpr std::size_t PaddingPerEntry = 16;

    VariantMap() = default;
    explicit VariantMap(const std::map<std::string, Variant>& entries);
    VariantMap(const VariantMap&) = default;
    VariantMap& operator=(const VariantMap&) = default;
    virtual ~VariantMap();

    // The value under exactly this key, inserted as null when missing.
    Variant& operator[](const std::string& key);
    // The value under exactly this key; throws std::out_of_range
    // "Key not found: <key>" when missing.
    const Variant& operator[](const std::string& key) const;

    // The value under exactly this key; else, when entries lie below the key,
    // a Map value of those entries (a list comes back as a JSON array); else
    // null. Throws what toJson() throws for the entries below.
    Variant get(const std::string& key) const;
    // A Map value is flattened into key/<sub-key> entries (others below key
    // stay); any other value is stored under exactly this key.
    void set(const std::string& key, const Variant& value);
    // The same as set(key, Variant(value)), without its JSON text.
    void set(const std::string& key, const VariantMap& value);
    // Whether an entry has exactly this key.
    bool exists(const std::string& key) const;
    // Removes the entry with this key and every entry below it.
    void erase(const std::string& key);
    // Copies every entry of other in, replacing values of the same key;
    // removes nothing. Returns this map.
    VariantMap& merge(const VariantMap& other);

    std::vector<std::string> keys() const;
    std::size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }

    bool operator==(const VariantMap& other) const { return m_map == other.m_map; }
    bool operator!=(const VariantMap& other) const { return !(m_map == other.m_map); }

    // A text table of the entries ("KEY" and "VALUE" columns).
    std::string toString() const;

    // Replaces the content with the flattened form of the value; returns this
    // map. Throws std::length_error (and leaves the map unchanged) when the
    // value nests deeper than MaxDepth.
    VariantMap& fromJson(const nlohmann::json& json);
    // The nested JSON value; a String value stays a string whatever it looks
    // like, a Map value is embedded as JSON. Throws the JSON library's type_error
    // 305 when keys describe conflicting shapes (a/b beside a = 1), its parse_error
    // for a Map value that is not JSON (std::length_error when such a text, or a
    // key, nests deeper than MaxDepth), and its out_of_range 401 for a list index
    // that is negative or would pad lists beyond their bound (see MaxListPadding).
    nlohmann::json toJson() const;

private:
    template <typename F>
    void forEachBelow(const std::string& key, F&& fn) const;

    std::map<std::string, Variant> m_map;
};
