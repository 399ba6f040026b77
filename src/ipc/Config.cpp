/*
 * Builds the service configuration as a JSON document seeded with each section's defaults, merges
 * the file's sections over it, then constructs the typed mqtt, tcp and rfid members from it. Only
 * regular files are read, and each section is merged on its own. When the file was read but cannot
 * be used whole, keepBadFile renames it aside and saveToFile rewrites the document through a
 * temporary file and a rename. print flattens the document and the in-force sections into one
 * masked, aligned table, and every log line gets the "[Config]" prefix.
 */
#include "ipc/Config.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// The section names, in merge order. A section missing from the file reads as null, which update
// refuses, so it counts as a failure.
const char* const Sections[] = {"mqtt", "tcp", "rfid"};

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links. Any stat failure counts as missing, so that readText then reports the real
// error.
bool isRegularOrMissing(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// Reads the whole file into text; 0, or the errno of the failed open or read.
int readText(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0)
            break;
        // Appends, so the caller passes an empty text.
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

// The rights a rewrite gives the file: those of the file it replaces, else
// owner-only, since it holds the broker and key server passwords.
mode_t rightsFor(const std::string& path, const std::string& replaced)
{
    struct stat st;
    // path is tried first, then replaced. After keepBadFile moved the file away, path is gone and
    // the backup's rights carry over: a 0640 file stays 0640. The 0777 mask drops the setuid,
    // setgid and sticky bits.
    for (const std::string& p : {path, replaced})
        if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return st.st_mode & 0777;
    return 0600;
}

} // namespace

Config::Config(const std::string& path, const CommandLine& commandLine)
{
    log(Log::Level::Info, "Loading configuration from '%s'.", path.c_str());
    // Defaults first, so a section the file lacks or breaks keeps them.
    loadDefaults();
    if (!loadFromFile(path)) {
        // An unreadable file is neither renamed nor rewritten, so the operator's settings are not
        // lost.
        if (m_unreadable) {
            // Not a bad file: the operator's settings are still in it.
            log(Log::Level::Warning, "The configuration file '%s' is left as it is; running on default values.",
                path.c_str());
        } else {
            log(Log::Level::Info, "Creating configuration file with default values.");
            // The defaults are written only when the old file was moved aside or there was none.
            if (keepBadFile(path))
                saveToFile(path);
        }
    }
    // The section constructors may throw here, and their errors pass out of Config.
    mqtt = IPC::MQTT::Config(m_json["mqtt"]);
    tcp = IPC::TCP::Config(m_json["tcp"]);
    rfid = RFID::Config(m_json["rfid"]);
    // The command line changes only the typed members; m_json and the file keep the file's values.
    if (commandLine)
        commandLine(*this);
    print();
}

void Config::loadDefaults()
{
    m_json = json::object();
    m_json["mqtt"] = IPC::MQTT::Config().toJson();
    m_json["tcp"] = IPC::TCP::Config().toJson();
    m_json["rfid"] = RFID::Config().toJson();
}

bool Config::loadFromFile(const std::string& path)
{
    // Reset on each call, so unreadable() describes the last load only.
    m_unreadable = false;
    std::string text;
    // Only a regular file is read: a pipe would block, a device never end.
    if (isRegularOrMissing(path)) {
        int err = readText(path, text);
        // ENOENT can still come from open if the file vanished after stat; it is treated as
        // missing.
        if (err != 0 && err != ENOENT) {
            m_unreadable = true;
            log(Log::Level::Error, "ERROR: Could not read configuration file '%s' : %s", path.c_str(),
                std::strerror(err));
            return false;
        }
    }
    json parsed;
    try {
        // The table, the rewrite and the section copies recurse per level.
        parsed = JsonLimit::parse(text);
    } catch (const std::exception& e) {
        log(Log::Level::Error, "ERROR: Could not load JSON file : %s", Log::cut(e.what()).c_str());
        return false;
    }
    // Each section on its own: a broken one keeps its defaults, the others
    // are still taken from the file so that the rewrite keeps them.
    bool ok = true;
    for (const char* name : Sections) {
        try {
            // update is shallow: each top-level key of the file's section replaces or adds the key
            // in the defaults. A non-object section throws before anything changes, so the section
            // keeps its defaults.
            m_json[name].update(parsed[name]);
        } catch (const std::exception& e) {
            // Only the first failure is logged, though every section is still tried.
            if (ok)
                log(Log::Level::Error, "ERROR: Could not load JSON file : %s", Log::cut(e.what()).c_str());
            ok = false;
        }
    }
    return ok;
}

bool Config::keepBadFile(const std::string& path)
{
    m_backupPath.clear();
    // Nothing to move, so the path may be written.
    if (!exists(path))
        return true;
    // A directory, pipe or device named by mistake is left where it is.
    struct stat st;
    // A symbolic link passes this check, and rename moves the link itself, not its target.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        log(Log::Level::Error, "ERROR: Could not keep the bad configuration file '%s' : not a regular file",
            path.c_str());
        return false;
    }
    std::string target = path + ".bad";
    // Tries ".bad", then ".bad.1" up to ".bad.999". With ".bad" and ".bad.1" taken, the file goes
    // to ".bad.2".
    for (int i = 1; exists(target) && i < 1000; ++i)
        target = path + ".bad." + std::to_string(i);
    // When all these names are taken, exists(target) is still true and the file stays.
    if (exists(target) || ::rename(path.c_str(), target.c_str()) != 0) {
        log(Log::Level::Error, "ERROR: Could not keep the bad configuration file '%s' : %s", path.c_str(),
            std::strerror(errno));
        return false;
    }
    // saveToFile takes the rights for the new file from this backup.
    m_backupPath = target;
    log(Log::Level::Warning, "Kept the bad configuration file as '%s'.", target.c_str());
    return true;
}

bool Config::saveToFile(const std::string& path)
{
    std::string text;
    try {
        // The strict handler throws on a string that is not valid UTF-8 instead of writing it.
        text = m_json.dump(4, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        log(Log::Level::Error, "ERROR: Could not save JSON file : %s", e.what());
        return false;
    }
    // The process id keeps two processes off the same temporary file. Being beside path keeps the
    // rename within one directory.
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    const mode_t rights = rightsFor(path, m_backupPath);
    // Created owner-only, so the passwords are never readable more widely before fchmod sets the
    // kept rights.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log(Log::Level::Error, "ERROR: Could not save JSON file : %s", std::strerror(errno));
        return false;
    }
    // Set explicitly: the umask must not change the rights kept.
    bool written = ::fchmod(fd, rights) == 0 && Utils::writeAll(fd, text) && ::fsync(fd) == 0;
    // errno is saved before close can overwrite it. A close failure counts only when everything
    // before it succeeded.
    int savedErrno = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    // A failed rename reports its own errno. The temporary file is removed on either failure.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (written)
            savedErrno = errno;
        ::unlink(temp.c_str());
        log(Log::Level::Error, "ERROR: Could not save JSON file : %s", std::strerror(savedErrno));
        return false;
    }
    return true;
}

bool Config::isSecretName(const std::string& name)
{
    // Only the part after the last dot counts: "mqtt.password" gives "password" and matches,
    // "mqtt.passwords" does not.
    size_t dot = name.find_last_of('.');
    std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
    std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
    return last == "password" || last == "pass";
}

void Config::getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                              const json& value) const
{
    auto add = [&](const std::string& name, const json& member) {
        std::string full = prefix;
        // A dot joins only two non-empty parts. Prefix "mqtt" and name "url" give "mqtt.url".
        if (!prefix.empty() && !name.empty())
            full += ".";
        full += name;
        if (member.is_object()) {
            getKeyValueTable(table, full, member);
        } else if (member.is_array()) {
            for (size_t i = 0; i < member.size(); ++i)
                getKeyValueTable(table, String::format("%s[%d]", full.c_str(), static_cast<int>(i)), member[i]);
        } else {
            // Scalars are stored as compact JSON text, with strings keeping their quotes. The
            // replace handler keeps invalid UTF-8 from throwing while logging.
            table[full] = member.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    };
    if (value.is_object()) {
        for (const auto& item : value.items())
            add(item.key(), item.value());
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            add(std::to_string(i), value[i]);
    } else {
        add("", value);
    }
}

void Config::print() const
{
    std::map<std::string, std::string> full;
    getKeyValueTable(full, "", m_json);
    // The sections the command line changes, as they are in force.
    std::map<std::string, std::string> inForce;
    // mqtt is not taken from the members, so its rows show the file's values only.
    getKeyValueTable(inForce, "tcp", tcp.toJson());
    getKeyValueTable(inForce, "rfid", rfid.toJson());
    auto shown = [](const std::string& name, const std::string& value) {
        // An empty password stays visible as "", so a missing one can be seen.
        if (isSecretName(name) && value != "\"\"")
            return std::string("\"") + IPC::MQTT::Config::MaskedPassword + "\"";
        return value;
    };
    // Names and values may come from a host's "config/set"; one long value
    // would also widen every row of the table.
    std::map<std::string, std::string> table;
    for (const auto& entry : full)
        table[Log::cut(entry.first)] = Log::cut(shown(entry.first, entry.second));
    for (const auto& entry : inForce) {
        auto file = full.find(entry.first);
        // An equal value adds no row of its own. A different one is shown as, for example, "5000
        // (command line, over 4000)".
        if (file != full.end() && file->second == entry.second)
            continue;
        std::string value = shown(entry.first, entry.second) + " (command line";
        if (file != full.end())
            value += ", over " + shown(file->first, file->second);
        table[Log::cut(entry.first)] = Log::cut(value + ")");
    }
    // Both columns are at least 10 characters wide, and wider to fit the longest name and value.
    size_t w1 = 10, w2 = 10;
    for (const auto& entry : table) {
        w1 = std::max(w1, entry.first.size());
        w2 = std::max(w2, entry.second.size());
    }
    std::string border = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+";
    log(Log::Level::Info, border);
    log(Log::Level::Info, "| %-*s | %-*s |", static_cast<int>(w1), "SETTING", static_cast<int>(w2), "VALUE");
    log(Log::Level::Info, border);
    for (const auto& entry : table)
        log(Log::Level::Info, "| %-*s : %-*s |", static_cast<int>(w1), entry.first.c_str(), static_cast<int>(w2),
            entry.second.c_str());
    log(Log::Level::Info, border);
}

void Config::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Config] " + text);
}

void Config::log(Log::Level level, const char* format, ...)
{
    // The prefix is joined into the format itself, so the arguments still line up with their
    // directives.
    std::string prefixed = std::string("[Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}
