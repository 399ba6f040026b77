#pragma once

#include "Vastrel/Log.h"
#include "Vastrel/Variant.h"
#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

// Settings as a flat map from "/"-separated key paths ("log/payload") to
// Variant values, with a nested JSON form and two file forms: a JSON file and
// an SQLite table "settings" (key TEXT PRIMARY KEY, value TEXT, type INTEGER).
// No lock: one thread at a time, or the owner serialises access.
class SettingStore
{
public:
    enum class FileType : int
    {
        Auto = 0, // by file extension
        SQLite = 1,
        JSON = 2,
    };

    SettingStore() = default;
    virtual ~SettingStore() = default;
    SettingStore(const SettingStore&) = default;
    SettingStore& operator=(const SettingStore&) = default;

    // A Map value is spread over key/<sub-key> entries (others under key
    // stay); any other value is stored under the key.
    void set(const std::string& key, const Variant& value);
    // The entry with exactly this key; else a Map value of the entries below
    // key/ (sub-keys relative to it); else a Null value.
    Variant get(const std::string& key) const;
    bool exists(const std::string& key) const;
    // The entry, inserted as Null when missing.
    Variant& operator[](const std::string& key);
    std::vector<std::string> keys() const;
    VariantMap toMap() const;
    // Every entry of the map replaces or adds; others stay.
    SettingStore& fromMap(const VariantMap& map);
    // Adds only the keys the store lacks.
    SettingStore& merge(const VariantMap& map);
    // Replaces all entries.
    void load(const std::map<std::string, Variant>&& entries);

    // Nested JSON (null for an empty store). Throws the JSON library's
    // type_error when keys describe conflicting shapes (a beside a/b), and
    // std::length_error for a key of more than 100 pieces or a Map value
    // nested deeper than 100 levels (a String value that deep stays text).
    nlohmann::json toJson() const;
    // Adds the flattened entries of the value (insert or replace). Throws
    // std::length_error, store unchanged, for JSON nested deeper than 100 levels.
    SettingStore& fromJson(const nlohmann::json& json);

    // The form is chosen by type, or for Auto by the extension: "sqlite" or
    // "db" in it gives SQLite, "json" gives JSON, anything else gives false
    // with nothing touched.
    bool save(const std::string& path, FileType type = FileType::Auto);
    bool load(const std::string& path, FileType type = FileType::Auto);
    // Writes a temporary file beside the target and renames it over the
    // target, so a failed save leaves the previous file whole; the new file
    // keeps the access rights of the one it replaces. False (and a log line)
    // on failure, keys of conflicting shapes included.
    bool saveJSON(const std::string& path);
    // False when the file cannot be opened; a file that is not JSON throws
    // the JSON library's parse error, one nested too deep std::length_error.
    bool loadJSON(const std::string& path);
    // Replaces the table in one transaction: a failed save leaves the
    // previous table intact. False (and a log line) on failure.
    bool saveSQLite(const std::string& path);
    // Adds the rows of the table (insert or replace). False on any error.
    bool loadSQLite(const std::string& path);

    // Logs the entries as a table at info level; values of password keys are
    // shown masked.
    void print() const;

    // "[Settings] " + text.
    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::map<std::string, Variant> m_entries;
};
