/*
 * Holds shared Key objects by id and moves them to and from files in three forms chosen by
 * extension: plain ':'-separated lines for ".csv", full key objects for ".json", and, for anything
 * else, the same lines encrypted with TDES-ECB under the key store key from Secrets. load reads
 * the whole file through readFile, parses it, and succeeds only when every line or key was
 * accepted and the store is not empty. save checks that ids fit the line form, serialises the
 * keys, and writeFile replaces the target through a temporary file and a rename. Both record the
 * file name in m_name. Plain copies of key text are wiped with OPENSSL_cleanse after use.
 */
#include "sam/KeyStore.h"

#include "sam/Secrets.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"
#include "nfc/TDES.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace RFID {

namespace {

// The storage form is picked by file extension. DAT covers every extension other than ".csv" and
// ".json", including no extension.
enum class Form { CSV, JSON, DAT };

// 16 MiB.
constexpr std::streamoff MaxFileSize = 16 * 1024 * 1024;

Form formOf(const std::string& path)
{
    const std::string ext = Utils::getFileExtension(path);
    if (ext == ".csv")
        return Form::CSV;
    if (ext == ".json")
        return Form::JSON;
    return Form::DAT;
}

// Overwrites the characters in place. The length stays the same, so only the contents are wiped.
void cleanse(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
}

// Keeps a copy of the key store key for one operation and wipes it after.
class StoreKey
{
public:
    // The key is fetched from Secrets::current() again for each operation. Copying is deleted, so
    // exactly one copy exists to be wiped.
    StoreKey() : m_key(Secrets::current().keyStoreKey()) {}
    ~StoreKey()
    {
        if (!m_key.empty())
            OPENSSL_cleanse(m_key.data(), m_key.size());
    }
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;
    const std::vector<uint8_t>& bytes() const { return m_key; }

private:
    std::vector<uint8_t> m_key;
};

// A refused secrets file leaves no key store key: a ".dat" store is then
// neither read (it would read as empty) nor written.
bool storeKeyAvailable(const std::string& path)
{
    // Both load and save stop here, before any encryption or decryption, when the secrets file was
    // refused.
    const Secrets secrets = Secrets::current();
    if (!secrets.refused())
        return true;
    Log::error("[KeyStore] ERROR: cannot use '%s': %s", Log::cut(path).c_str(), secrets.refusal().c_str());
    return false;
}

} // namespace

// The load result is not kept. A failed load leaves whatever keys were accepted, possibly none, so
// callers must check the store's contents.
KeyStore::KeyStore(const std::string& path) { load(path); }

std::string KeyStore::nameFromFile(const std::string& path)
{
    // Returns the file name without its last extension: "/x/keys.dat" gives "keys", "a.b.dat"
    // gives "a.b", and a name without a dot stays whole.
    const std::string file = Utils::getFilenameFromFilepath(path);
    const size_t dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

KeyStore::KeyPtr KeyStore::find(const std::string& id) const
{
    auto it = m_keys.find(id);
    return it == m_keys.end() ? nullptr : it->second;
}

KeyStore KeyStore::findAny(const char* pattern) const
{
    // The result shares the same Key objects, so a change made through it is seen in this store
    // too. A null pattern is matched as the empty pattern.
    KeyStore result;
    for (const auto& [id, key] : m_keys)
        if (Utils::match(key->id(), pattern ? pattern : ""))
            result.add(key);
    return result;
}

void KeyStore::add(const std::string& id, KeyPtr key)
{
    if (!key)
        return;
    // The key object itself is renamed, so any other store sharing it sees the new id. An entry
    // under the same id is replaced, and an entry this key held under another id stays.
    key->setId(id);
    m_keys[id] = key;
}

void KeyStore::add(KeyPtr key)
{
    if (!key)
        return;
    // The key is stored under its own id, so a second key with the same id replaces the first.
    m_keys[key->id()] = key;
}

void KeyStore::remove(const std::string& id) { m_keys.erase(id); }

void KeyStore::remove(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids)
        m_keys.erase(id);
}

std::vector<std::string> KeyStore::ids() const
{
    std::vector<std::string> out;
    for (const auto& entry : m_keys)
        out.push_back(entry.first);
    return out;
}

std::vector<KeyStore::KeyPtr> KeyStore::keys() const
{
    std::vector<KeyPtr> out;
    for (const auto& entry : m_keys)
        out.push_back(entry.second);
    // stable_sort keeps keys of equal position in the map's iteration order, which is also the
    // order at() walks.
    std::stable_sort(out.begin(), out.end(),
                     [](const KeyPtr& a, const KeyPtr& b) { return a->position() < b->position(); });
    return out;
}

KeyStore::KeyPtr KeyStore::next(const KeyPtr& key) const
{
    // Keys are matched by pointer, not by value, so a copy of a stored key gives nullptr, as does
    // the last key. The sorted list is rebuilt on each call.
    const std::vector<KeyPtr> list = keys();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == key)
            return i + 1 < list.size() ? list[i + 1] : nullptr;
    return nullptr;
}

KeyStore::KeyPtr KeyStore::at(int position) const
{
    // Returns the first key in the map's order with that position; when positions repeat, this is
    // also the first of them in keys().
    for (const auto& entry : m_keys)
        if (entry.second->position() == position)
            return entry.second;
    return nullptr;
}

std::string KeyStore::toString() const
{
    static const char* Border = "+-----+-----------+----+----+----+--------+----------+----------+-----------+"
                                "----------+------+--------+---------------+-----------------+";
    std::string out = Border;
    out += "\n|   # | ID        | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | "
           "ExtSET | Key Class     | Key Type        |\n";
    out += Border;
    for (const KeyPtr& key : keys()) {
        const Key::Entry e = key->entry();
        out += "\n";
        // No key values appear here. The uint8_t fields are promoted to int for the variadic
        // format, and dfAID is cast so that %06x gets an unsigned value.
        out += String::format("| %3d | %-9s | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | "
                              "%-13s | %-15s |",
                              key->position(), Log::cut(key->id()).c_str(), e.verA, e.verB, e.verC,
                              static_cast<unsigned>(e.dfAID), e.dfKeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC, e.SET,
                              e.extSET, e.keyClass().c_str(), e.keyType().c_str());
    }
    out += "\n";
    out += Border;
    return out;
}

void KeyStore::print() const { Log::info("[KeyStore] Key entries :\n%s", toString().c_str()); }

// The returned text holds every key value in clear. The per-row hex copies are wiped, but out
// keeps its own copy for the caller. A key longer than 16 bytes widens its row.
std::string KeyStore::dumpKeys() const
{
    static const char* Border = "+-----+-----------+----------------------------------+----------------------------"
                                "------+----------------------------------+";
    static const char* Row = "| %3s | %-9s | %-32s | %-32s | %-32s |";
    std::string out = Border;
    out += "\n" + String::format(Row, "#", "ID", "Key A", "Key B", "Key C") + "\n";
    out += Border;
    for (const KeyPtr& key : keys()) {
        std::string a = String::toHex(key->data(0)), b = String::toHex(key->data(1)),
                    c = String::toHex(key->data(2));
        out += "\n" + String::format("| %3d | %-9s | %-32s | %-32s | %-32s |", key->position(), key->id().c_str(),
                                     a.c_str(), b.c_str(), c.c_str());
        cleanse(a);
        cleanse(b);
        cleanse(c);
    }
    out += "\n";
    out += Border;
    return out;
}

std::vector<std::string> KeyStore::idsLinesCannotCarry() const
{
    std::vector<std::string> out;
    // ':' is the field separator and '\n' the line end in toCSV, so an id holding either would
    // reload with the wrong field count.
    for (const auto& entry : m_keys)
        if (entry.first.find_first_of(":\n") != std::string::npos)
            out.push_back(entry.first);
    return out;
}

std::string KeyStore::shownId(const std::string& id)
{
    std::string out;
    // Used in log messages: "a\nb" shows as the four characters a, \, n, b, so a line end cannot
    // break the log line.
    for (char c : id)
        out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return out;
}

std::string KeyStore::toCSV() const
{
    std::string out;
    // Each key gives one ':'-joined line ending in "\n". An empty store gives "", which save then
    // treats as a failure.
    for (const auto& entry : m_keys)
        out += entry.second->toCSV(":") + "\n";
    return out;
}

KeyStore& KeyStore::fromCSV(const std::string& text, size_t* badLines)
{
    size_t bad = 0, lineNo = 0, start = 0;
    // Lines end at '\n' only. Text without a final line end still yields its last line, and the
    // loop ends once start passes the size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        // Blank lines are skipped without counting as bad, but lineNo still counts them, so
        // messages name the right line of the text.
        if (line.empty())
            continue;
        try {
            KeyPtr key = Key::fromCSV(line, ":");
            // Because of add(key), a later line with the same id replaces an earlier one; lines
            // already added stay even when later lines are bad.
            if (key)
                add(key);
            else
                ++bad;
        } catch (const std::exception& e) {
            Log::error("[KeyStore] ERROR: line %zu: %s", lineNo, e.what());
            ++bad;
        }
        // This runs after the catch as well, so the copy holding key hex is wiped even for a line
        // that threw.
        cleanse(line);
    }
    if (bad)
        Log::error("[KeyStore] ERROR: %zu invalid line(s) skipped", bad);
    if (badLines)
        *badLines = bad;
    return *this;
}

nlohmann::json KeyStore::toJson(bool withKeys) const
{
    // push_back turns the null into an array, so a single key already gives a one-element array,
    // while an empty store dumps as "null".
    nlohmann::json out; // null for an empty store
    for (const auto& entry : m_keys)
        out.push_back(entry.second->toJson(withKeys, 2));
    return out;
}

KeyStore& KeyStore::fromJson(const nlohmann::json& value)
{
    // The null that an empty store writes loads as no keys.
    if (value.is_null())
        return *this;
    if (value.is_array() || value.is_object()) {
        // An object's members come in ascending name order.
        for (const auto& element : value)
            add(Key::fromJson(element));
        return *this;
    }
    // Any other value goes to Key::fromJson's short form, where a scalar throws type_error.
    add(Key::fromJson(value));
    return *this;
}

std::string KeyStore::encrypt(const std::string& text)
{
    StoreKey key;
    std::vector<uint8_t> out;
    // Failure gives "", which save treats as a failure to write.
    if (!TDES::encryptECB(key.bytes(), text, out))
        return std::string();
    return std::string(out.begin(), out.end());
}

std::string KeyStore::decrypt(const std::string& bytes)
{
    StoreKey key;
    std::string text;
    if (!TDES::decryptECB(key.bytes(), std::vector<uint8_t>(bytes.begin(), bytes.end()), text))
        return std::string();
    // The last block was filled up with zero bytes.
    const size_t keep = text.find_last_not_of('\0');
    text.resize(keep == std::string::npos ? 0 : keep + 1);
    return text;
}

bool KeyStore::save(const std::string& path)
{
    const Form form = formOf(path);
    // JSON can carry any id, so only the line forms check ids, and they do so before any text
    // holding keys is built.
    if (form != Form::JSON) {
        const std::vector<std::string> bad = idsLinesCannotCarry();
        if (!bad.empty()) {
            Log::error("[KeyStore] ERROR: could not save file '%s': key id '%s' holds ':' or a line end",
                       path.c_str(), shownId(bad.front()).c_str());
            return false;
        }
    }
    std::string text;
    switch (form) {
    case Form::CSV:
        Log::debug("[KeyStore] Saving to CSV file : %s", path.c_str());
        text = toCSV();
        break;
    case Form::JSON:
        Log::debug("[KeyStore] Saving to JSON file : %s", path.c_str());
        try {
            // The strict error handler makes dump throw on an id that is not valid UTF-8; this is
            // caught here instead of writing a damaged file.
            text = toJson(true).dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const std::exception& e) {
            Log::error("[KeyStore] ERROR: could not save file '%s': %s", path.c_str(), e.what());
            return false;
        }
        break;
    case Form::DAT: {
        Log::debug("[KeyStore] Saving to DAT file : %s", path.c_str());
        if (!storeKeyAvailable(path))
            return false;
        std::string plain = toCSV();
        text = encrypt(plain);
        cleanse(plain);
        break;
    }
    }
    // An empty store saved as CSV ends here without writing anything; saved as JSON, it writes
    // "null".
    if (text.empty())
        return false;
    const bool ok = writeFile(path, text);
    cleanse(text);
    return ok;
}

bool KeyStore::load(const std::string& path)
{
    std::string text;
    // Keys are added to whatever the store already holds; nothing is cleared first.
    if (!readFile(path, text))
        return false;
    bool whole = true;
    switch (formOf(path)) {
    case Form::CSV: {
        Log::debug("[KeyStore] Loading from CSV file : %s", Log::cut(path).c_str());
        size_t bad = 0;
        fromCSV(text, &bad);
        whole = bad == 0;
        break;
    }
    case Form::JSON:
        Log::debug("[KeyStore] Loading from JSON file : %s", Log::cut(path).c_str());
        // accept() checks the syntax without throwing, so a malformed file gives one message and
        // no keys.
        if (!nlohmann::json::accept(text)) {
            Log::error("[KeyStore] ERROR: JSON parse error");
            whole = false;
            break;
        }
        try {
            fromJson(nlohmann::json::parse(text));
        } catch (const std::exception& e) {
            Log::error("[KeyStore] ERROR: invalid key in '%s': %s", Log::cut(path).c_str(), e.what());
            whole = false;
        }
        break;
    case Form::DAT: {
        Log::debug("[KeyStore] Loading from DAT file : %s", Log::cut(path).c_str());
        if (!storeKeyAvailable(path))
            return false;
        std::string plain = decrypt(text);
        size_t bad = 0;
        fromCSV(plain, &bad);
        cleanse(plain);
        whole = bad == 0;
        break;
    }
    }
    cleanse(text);
    if (!whole)
        Log::error("[KeyStore] ERROR: key store file '%s' refused: bad content", Log::cut(path).c_str());
    // Partial success still adds keys: a CSV with three good lines and one bad line adds three
    // keys and returns false. A file that parses but holds no keys also returns false.
    return whole && !empty();
}

bool KeyStore::writeFile(const std::string& path, const std::string& text)
{
    const size_t slash = path.find_last_of('/');
    // The temporary file goes into the target's own directory, so rename replaces the target in
    // one step on one file system. "keys.dat" gives "./.keys.dat.XXXXXX", and "/keys.dat" uses
    // "/".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/." + Utils::getFilenameFromFilepath(path) + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp makes the file with mode 0600: key stores are for their owner.
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        Log::error("[KeyStore] ERROR: could not save file '%s'.", path.c_str());
        return false;
    }
    // fsync puts the content on disk before the name is switched to it, so the path shows either
    // the old store or the whole new one.
    bool ok = Utils::writeAll(fd, text) && ::fsync(fd) == 0;
    const int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(name.data(), path.c_str()) != 0)
        ok = false;
    // On any failure, the temporary file is removed and the target is left as it was.
    if (!ok) {
        Log::error("[KeyStore] ERROR: could not save file '%s'. (%s)", path.c_str(), std::strerror(errno ? errno : err));
        ::unlink(name.data());
        return false;
    }
    // m_name follows the path only after a successful write.
    m_name = nameFromFile(path);
    return true;
}

bool KeyStore::readFile(const std::string& path, std::string& text)
{
    struct stat st;
    std::ifstream in;
    // Only regular files are opened, so a directory, device or pipe is refused before reading,
    // where it could block or report no size.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        Log::warning("[KeyStore] WARNING: could not load SAM Key Store file '%s'.", Log::cut(path).c_str());
        return false;
    }
    in.seekg(0, std::ios::end);
    // The size comes from seeking to the end; both zero and an error (-1) fail the size <= 0 test.
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size <= 0) {
        Log::error("[KeyStore] ERROR: Empty file '%s'.", Log::cut(path).c_str());
        return false;
    }
    // Key stores are a few kilobytes; do not take in anything huge.
    if (size > MaxFileSize) {
        Log::error("[KeyStore] ERROR: file '%s' too large.", Log::cut(path).c_str());
        return false;
    }
    std::string buffer(static_cast<size_t>(size), '\0');
    in.read(&buffer[0], size);
    const std::streamsize got = in.gcount();
    if (got < size) {
        Log::error("[KeyStore] ERROR: incomplete file read (read=%d, expected=%d).", static_cast<int>(got),
                   static_cast<int>(size));
        cleanse(buffer);
        return false;
    }
    // After the swap, buffer holds text's previous contents, so cleanse wipes those; text now owns
    // the file bytes.
    text.swap(buffer);
    cleanse(buffer);
    m_name = nameFromFile(path);
    return true;
}

} // namespace RFID
