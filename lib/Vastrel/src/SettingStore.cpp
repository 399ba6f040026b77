/*
 * Keeps settings as a flat, sorted map from slash-separated keys such as "net/port" to Variant
 * values, and moves them to and from nested JSON and a SQLite table. set and get translate between
 * a map-valued Variant and the flat entries under one key prefix. fromJson flattens a JSON tree
 * into such keys, and toJson rebuilds the tree from them. save and load pick JSON or SQLite from
 * the file extension and forward to the matching writer or reader, which logs failures through the
 * prefixed log overloads and reports them as false. Loading a file merges into the entries already
 * held rather than clearing them.
 */
#include "Vastrel/SettingStore.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// A settings file may come from elsewhere: nesting is bounded so that the
// recursion of flatten() and of the JSON library's dump cannot exhaust the
// stack.
constexpr int MaxDepth = JsonLimit::MaxDepth;

// Converts one stored value back to JSON. A string that parses as JSON becomes that JSON, and a
// Map's text form is parsed and may throw. Numbers and booleans keep their kind, and Null gives
// JSON null.
nlohmann::json valueToJson(const Variant& value)
{
    switch (value.type()) {
    case Variant::Type::String: {
        const std::string text = value.toString();
        if (!text.empty() && text[0] == '{') {
            // A text that merely starts with "{" (a password, say) stays text.
            try {
                // Malformed text comes back discarded and stays a string. A length_error is caught
                // so that such text is kept as a string too.
                nlohmann::json parsed = JsonLimit::parse(text, false);
                if (!parsed.is_discarded())
                    return parsed;
            } catch (const std::length_error&) {
            }
        }
        return text;
    }
    case Variant::Type::Int:
        return value.toInt();
    case Variant::Type::UInt:
        return value.toUInt();
    case Variant::Type::Double:
        return value.toDouble();
    case Variant::Type::Bool:
        return value.toBool();
    case Variant::Type::Map:
        return JsonLimit::parse(value.toString());
    case Variant::Type::Null:
        break;
    }
    return nullptr;
}

// Walks a JSON value depth first and writes one entry per scalar, named by the path of member
// names and array indices joined with "/". For example, {"a":{"b":[1,true]}} gives "a/b/0" = 1 and
// "a/b/1" = true. Empty objects and arrays add no entry at all.
void flatten(std::map<std::string, Variant>& entries, const std::string& name,
             const nlohmann::json& value, int depth)
{
    // Only containers are refused at the limit, so a scalar may sit one level deeper than the
    // deepest object. Entries written for earlier siblings stay in entries when this throws.
    if ((value.is_object() || value.is_array()) && depth >= MaxDepth)
        throw std::length_error(String::format("JSON nesting deeper than %d levels", MaxDepth));
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it)
            flatten(entries, name + "/" + it.key(), it.value(), depth + 1);
        return;
    case nlohmann::json::value_t::array:
        for (size_t i = 0; i < value.size(); ++i)
            flatten(entries, name + "/" + std::to_string(i), value[i], depth + 1);
        return;
    case nlohmann::json::value_t::string:
        entries[name] = Variant(value.get<std::string>());
        return;
    case nlohmann::json::value_t::boolean:
        entries[name] = Variant(value.get<bool>());
        return;
    case nlohmann::json::value_t::number_integer:
        entries[name] = Variant(value.get<long long>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        entries[name] = Variant(value.get<unsigned long long>());
        return;
    case nlohmann::json::value_t::number_float:
        entries[name] = Variant(value.get<double>());
        return;
    // Null and any other kind become an empty Variant, which still keeps the key present.
    default:
        entries[name] = Variant();
        return;
    }
}

// This is a case-insensitive substring test, so "wifi/Password" and "passwordHint" both count as
// secret for print().
bool isSecretKey(const std::string& key)
{
    return String::toLower(key).find("password") != std::string::npos;
}

} // namespace

// A Map is not stored as one entry; each of its members becomes key/member. So set("net", {host,
// port}) writes "net/host" and "net/port" and leaves other entries under "net" as they are. An
// empty map writes nothing.
void SettingStore::set(const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Type::Map) {
        m_entries[key] = value;
        return;
    }
    const VariantMap map = value.toMap();
    for (const auto& k : map.keys())
        m_entries[key + "/" + k] = map[k];
}

Variant SettingStore::get(const std::string& key) const
{
    auto it = m_entries.find(key);
    if (it != m_entries.end())
        return it->second;
    VariantMap sub;
    const std::string prefix = key + "/";
    for (const auto& entry : m_entries)
        if (Utils::match(entry.first, prefix + "*"))
            sub[entry.first.substr(prefix.size())] = entry.second;
    return sub.empty() ? Variant() : Variant(sub);
}

// Only exact keys count: a key that get() would answer with a gathered Map still reports false
// here.
bool SettingStore::exists(const std::string& key) const
{
    return m_entries.count(key) != 0;
}

// An absent key is inserted with an empty Variant, so a mere lookup through this operator adds the
// key to every later save.
Variant& SettingStore::operator[](const std::string& key)
{
    return m_entries[key];
}

std::vector<std::string> SettingStore::keys() const
{
    std::vector<std::string> out;
    for (const auto& entry : m_entries)
        out.push_back(entry.first);
    return out;
}

VariantMap SettingStore::toMap() const
{
    return VariantMap(m_entries);
}

SettingStore& SettingStore::fromMap(const VariantMap& map)
{
    for (const auto& k : map.keys())
        m_entries[k] = map[k];
    return *this;
}

// emplace never replaces, so entries already present win and the map only supplies values for
// missing keys. fromMap above does the opposite and overwrites.
SettingStore& SettingStore::merge(const VariantMap& map)
{
    for (const auto& k : map.keys())
        m_entries.emplace(k, map[k]);
    return *this;
}

// Replaces the whole content, dropping keys not in entries. The parameter is const, so it is
// copied rather than moved.
void SettingStore::load(const std::map<std::string, Variant>&& entries)
{
    m_entries = entries;
}

// Rebuilds nested JSON by walking each key's pieces from the root and creating objects on the way.
// For example, "net/host"="a" and "net/port"=80 give {"net":{"host":"a","port":80}}. Exceptions
// from the depth check or from a clash of kinds reach the caller.
nlohmann::json SettingStore::toJson() const
{
    nlohmann::json root; // null
    for (const auto& entry : m_entries) {
        // tokenizeV drops empty pieces, so "a//b" and "/a/b" build the same path as "a/b". A key
        // made only of slashes is skipped.
        const auto pieces = String::tokenizeV(entry.first, "/");
        if (pieces.empty())
            continue;
        // Checked before the walk so that dump() later never recurses past MaxDepth levels of
        // keys.
        if (pieces.size() > static_cast<size_t>(MaxDepth))
            throw std::length_error(String::format("Key nests deeper than %d levels", MaxDepth));
        nlohmann::json* node = &root;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // operator[] with a string turns null into an object and throws
            // type_error 305 for any other kind.
            nlohmann::json& member = (*node)[pieces[i]];
            if (i + 1 == pieces.size()) {
                member = valueToJson(entry.second);
                break;
            }
            // A numeric next piece makes the member an array, since push_back turns a null member
            // into one. So "list/0"="x" then "list/1"="y" give "list":["x","y"]. Values are
            // appended in the map's key order, and the index itself is never used as a position.
            if (String::isNumeric(pieces[i + 1])) {
                // An index: the value is appended, whatever pieces follow.
                member.push_back(valueToJson(entry.second));
                break;
            }
            node = &member;
        }
    }
    return root;
}

// Accepts an object, an array (whose indices become the top keys "0", "1" and so on) or a lone
// scalar, which is stored under the empty key. Existing keys absent from the JSON are kept.
SettingStore& SettingStore::fromJson(const nlohmann::json& json)
{
    // Flattened aside first, so a refused value leaves the store as it was.
    std::map<std::string, Variant> added;
    if (json.is_object()) {
        for (auto it = json.begin(); it != json.end(); ++it)
            flatten(added, it.key(), it.value(), 1);
    } else if (json.is_array()) {
        for (size_t i = 0; i < json.size(); ++i)
            flatten(added, std::to_string(i), json[i], 1);
    } else {
        flatten(added, "", json, 1);
    }
    for (auto& entry : added)
        m_entries[entry.first] = std::move(entry.second);
    return *this;
}

// Auto chooses by substring of the extension: one containing "sqlite" or "db" means SQLite, else
// one containing "json" means JSON, else nothing is written and false is returned. Any explicit
// type other than SQLite writes JSON.
bool SettingStore::save(const std::string& path, FileType type)
{
    if (type == FileType::Auto) {
        const std::string ext = Utils::getFileExtension(path);
        if (ext.find("sqlite") != std::string::npos || ext.find("db") != std::string::npos)
            type = FileType::SQLite;
        else if (ext.find("json") != std::string::npos)
            type = FileType::JSON;
        else
            return false;
    }
    return type == FileType::SQLite ? saveSQLite(path) : saveJSON(path);
}

// Uses the same choice of format as save(), so a path written with Auto is read back in the format
// it was written in.
bool SettingStore::load(const std::string& path, FileType type)
{
    if (type == FileType::Auto) {
        const std::string ext = Utils::getFileExtension(path);
        if (ext.find("sqlite") != std::string::npos || ext.find("db") != std::string::npos)
            type = FileType::SQLite;
        else if (ext.find("json") != std::string::npos)
            type = FileType::JSON;
        else
            return false;
    }
    return type == FileType::SQLite ? loadSQLite(path) : loadJSON(path);
}

// Writes to a temporary file beside the target and renames it over the target only after every
// step has succeeded, so a failure leaves the previous file whole.
bool SettingStore::saveJSON(const std::string& path)
{
    std::string text;
    try {
        // Serialized before any file is touched, so a depth or type error from toJson() or dump()
        // ends here with the old file unchanged.
        text = toJson().dump(4);
    } catch (const std::exception& e) {
        log(Log::Level::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
            e.what());
        return false;
    }
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log(Log::Level::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(),
            strerror(errno));
        return false;
    }
    // The new file replaces the old one: it keeps the old one's access rights
    // (a file holding a password may have been made private).
    struct stat old;
    // Rights are copied only when the target already exists as a regular file. A new target gets
    // 0644 less the umask.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
        && ::fchmod(fd, old.st_mode & 07777) != 0) {
        log(Log::Level::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(),
            strerror(errno));
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // This is a single write() call, and a short count is reported as a failure rather than
    // retried. errno is saved at once, before any logging can overwrite it.
    ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    bool ok = false;
    // The steps run in order and stop at the first failure: a failed write, a short write, then
    // fsync, which flushes the data to disk before the rename makes it visible under path.
    if (n < 0)
        log(Log::Level::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
            strerror(err));
    else if (static_cast<size_t>(n) < text.size())
        log(Log::Level::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
            static_cast<int>(n), static_cast<int>(text.size()));
    else if (::fsync(fd) != 0)
        log(Log::Level::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
            strerror(errno));
    else
        ok = true;
    // A close() error matters only when every step before it succeeded, since an earlier failure
    // was already logged.
    if (::close(fd) != 0 && ok) {
        log(Log::Level::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
            strerror(errno));
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        log(Log::Level::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
            strerror(errno));
        ok = false;
    }
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

// Merges the file's content into the current entries through fromJson(), overwriting equal keys
// and keeping the others.
bool SettingStore::loadJSON(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log(Log::Level::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    nlohmann::json json = nlohmann::json::parse(in);
    in.close();
    fromJson(json);
    return true;
}

bool SettingStore::saveSQLite(const std::string& path)
{
    try {
        // 2000 is SQLiteCpp's busy timeout in milliseconds: a locked database is retried for that
        // long before an error is raised.
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The drop belongs to the transaction, so a failure on the way keeps
        // the previous table.
        SQLite::Transaction transaction(db);
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        // One prepared statement is reused for every entry, and reset() readies it for the next
        // bind. Each value is stored as its text form plus its Variant type number, which
        // loadSQLite() uses to rebuild it.
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& entry : m_entries) {
            insert.bind(1, entry.first);
            insert.bind(2, entry.second.toString());
            insert.bind(3, static_cast<int>(entry.second.type()));
            insert.exec();
            insert.reset();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        log(Log::Level::Error, std::string("saveSQLite(): ") + e.what());
        return false;
    }
}

// Reads every row of the settings table into the current entries, overwriting equal keys and
// keeping the rest. A missing file or table throws inside the try and is logged as false. Rows are
// applied as they are read, so rows stored before a failure stay stored.
bool SettingStore::loadSQLite(const std::string& path)
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM settings");
        while (query.executeStep()) {
            const std::string key = query.getColumn(0).getString();
            // A NULL value column is read as empty text. The stored type number is cast straight
            // back to Variant::Type.
            const std::string text = query.getColumn(1).isNull() ? "" : query.getColumn(1).getString();
            const int type = query.getColumn(2).getInt();
            m_entries[key] = Variant(text, static_cast<Variant::Type>(type));
        }
        return true;
    } catch (const std::exception& e) {
        log(Log::Level::Error, std::string("loadSQLite(): ") + e.what());
        return false;
    }
}

// Logs a two-column table sized to the widest key and shown value, with each column at least 10
// wide. Values of secret keys appear only as their length, for example "****** (8 chars)", and an
// empty secret is shown empty.
void SettingStore::print() const
{
    auto shown = [](const std::string& key, const Variant& value) {
        const std::string text = value.toString();
        if (!isSecretKey(key) || text.empty())
            return text;
        return "****** (" + std::to_string(text.size()) + " chars)";
    };
    size_t w1 = 10, w2 = 10;
    for (const auto& entry : m_entries) {
        w1 = std::max(w1, entry.first.size());
        w2 = std::max(w2, shown(entry.first, entry.second).size());
    }
    const std::string border = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+";
    log(Log::Level::Info, border);
    log(Log::Level::Info, "| %-*s | %-*s |", static_cast<int>(w1), "SETTING", static_cast<int>(w2),
        "VALUE");
    log(Log::Level::Info, border);
    for (const auto& entry : m_entries)
        log(Log::Level::Info, "| %-*s : %-*s |", static_cast<int>(w1), entry.first.c_str(),
            static_cast<int>(w2), shown(entry.first, entry.second).c_str());
    log(Log::Level::Info, border);
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Settings] " + text);
}

// The prefix is joined to the format before formatting, so the arguments still line up with the
// caller's conversions.
void SettingStore::log(Log::Level level, const char* format, ...)
{
    const std::string fmt = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, fmt.c_str(), args);
    va_end(args);
}
