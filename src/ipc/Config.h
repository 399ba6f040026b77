#pragma once
// Config: the configuration file with its "mqtt", "tcp" and "rfid" sections.

#include "ipc/MQTT/Config.h"
#include "ipc/TCP/Config.h"
#include "rfid/Config.h"

#include "Vastrel/Log.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

// Reads the file once: built-in defaults, over which each section of the file
// is merged. A file that cannot be used whole (missing, not JSON, a section
// missing or not an object) is rewritten from the settings held; an existing
// bad file is first kept beside it under the suffix ".bad" (".bad.1", ... when
// taken), and the rewrite replaces the file atomically, with the rights of
// the file it replaces (a new file is owner-only: it holds passwords). Valid
// sections are merged even when an earlier one failed, so they survive the
// rewrite. A path that is not a regular file (a directory, pipe or device),
// and a file that cannot be read (no read permission, an I/O error), are
// neither set aside nor replaced: the program runs on the defaults. Never
// throws for a bad file; the section constructors' errors pass through.
class Config
{
public:
    // Changes the command line makes to the sections in memory.
    using CommandLine = std::function<void(Config&)>;

    // commandLine runs on the sections before the settings table is logged,
    // so that the table shows what is in force; the document and the file
    // keep the file's values.
    explicit Config(const std::string& path, const CommandLine& commandLine = nullptr);
    ~Config() = default;

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The three sections from defaults only.
    void loadDefaults();
    // Merges the file into the document; false on any failure (logged),
    // with unreadable() telling a file that could not be read.
    bool loadFromFile(const std::string& path);
    // Writes the document (indent 4, sorted, no final line break) to a
    // temporary file beside path and renames it over path; false (logged)
    // when nothing was replaced.
    bool saveToFile(const std::string& path);
    // Logs the settings table; passwords are masked. A setting the command
    // line changed shows the value in force and the one it replaced.
    void print() const;
    // Adds the flattened settings of value to table, names under prefix.
    void getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                          const nlohmann::json& value) const;

    // The whole document as loaded.
    const nlohmann::json& document() const { return m_json; }
    // The path the bad file was kept under by the last load; "" when none.
    const std::string& backupPath() const { return m_backupPath; }
    // The last load failed because the file could not be read.
    bool unreadable() const { return m_unreadable; }

    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // True for setting names whose values are secrets (the last part of the
    // name is "password" or "pass").
    static bool isSecretName(const std::string& name);

private:
    // Renames an existing file at path out of the way; false when it exists
    // and could not be moved.
    bool keepBadFile(const std::string& path);

    nlohmann::json m_json;
    std::string m_backupPath;
    bool m_unreadable = false;

public:
    IPC::MQTT::Config mqtt;
    IPC::TCP::Config tcp;
    RFID::Config rfid;
};
