#pragma once
// RFID::KeyStore: a named set of SAM keys and its three file forms.

#include "sam/Key.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// Keys by id (ascending byte order, one per id) and a name, the name of the
// file last read or written without directory and extension; the name is
// the SAM template string written by personalisation.
//
// Files, chosen by the exact extension of the path: ".csv" one key line per
// key (separator ":") in id order, each ended by "\n"; ".json" an array of
// full key objects, indented by four; anything else (".dat", ".CSV", no
// dot) the CSV text enciphered with three-key triple DES in ECB mode under
// the key store key (Secrets::keyStoreKey), the last block zero-filled, no
// header. Files are written under a temporary name with mode 0600 and
// renamed over the old file, so a failed save leaves the old contents.
//
// Copying copies the map and the name; the key objects are shared. No lock:
// a store and its keys belong to one thread at a time.
class KeyStore
{
public:
    using KeyPtr = std::shared_ptr<Key>;

    KeyStore() = default;
    // An empty store, then load(path); the result is not reported and
    // nothing is thrown.
    explicit KeyStore(const std::string& path);

    const std::string& name() const { return m_name; }
    // The file name after the last "/" or "\", cut before its last ".".
    static std::string nameFromFile(const std::string& path);

    // The key stored under exactly this id, or empty.
    KeyPtr find(const std::string& id) const;
    // A new unnamed store holding (sharing) every key whose own id matches
    // the glob pattern ("?" one character, "*" any run).
    KeyStore findAny(const char* pattern) const;
    // Stores the key under id and gives it that id; empty pointers are ignored.
    void add(const std::string& id, KeyPtr key);
    // Stores the key under its own id; empty pointers are ignored.
    void add(KeyPtr key);
    void remove(const std::string& id);
    void remove(const std::vector<std::string>& ids);
    std::vector<std::string> ids() const;
    // By ascending position; keys of equal position in id order.
    std::vector<KeyPtr> keys() const;
    // The key after this very object in keys(); empty for the last one, for
    // a key of another store and for an empty store.
    KeyPtr next(const KeyPtr& key) const;
    // The first key in id order at the position, or empty.
    KeyPtr at(int position) const;
    size_t size() const { return m_keys.size(); }
    bool empty() const { return m_keys.empty(); }

    // Table of the key entries, without key values.
    std::string toString() const;
    // Logs the table at info level.
    void print() const;
    // Table of the key values in clear: for the key store tool's console
    // only, never for a log.
    std::string dumpKeys() const;

    // The ids a key line of the ".csv" and ".dat" forms cannot carry: one
    // holding the field separator ":" or a line end would split its line,
    // and the loader would refuse the whole file.
    std::vector<std::string> idsLinesCannotCarry() const;
    // The id as a log line or a console message shows it, line ends escaped.
    static std::string shownId(const std::string& id);

    std::string toCSV() const;
    // Adds the keys of a CSV text. A line that does not give a key (wrong
    // field count, bad hex) is logged and skipped; the keys already held and
    // those of the good lines stay. badLines, when given, gets the number of
    // lines skipped. Never throws.
    KeyStore& fromCSV(const std::string& text, size_t* badLines = nullptr);
    // Array of full key objects in id order (masked values unless withKeys);
    // null for an empty store.
    nlohmann::json toJson(bool withKeys) const;
    // Adds the keys of a JSON value (an array, an object's member values, or
    // one key; null gives none). The exceptions of Key::fromJson pass out;
    // the keys added before stay.
    KeyStore& fromJson(const nlohmann::json& value);

    // Writes the store in the form the extension selects. False when there
    // is nothing to write (no keys, CSV or DAT form), when the text cannot be
    // built (for CSV and DAT, a key id of idsLinesCannotCarry), or when any
    // step of the write fails (all logged); the file then keeps its old
    // contents. On success the name follows the path.
    bool save(const std::string& path);
    // Adds the keys of a file in the form its extension selects. True when
    // the whole file was read, every line or element gave a key and the
    // store holds at least one key. A file with bad content is refused with
    // false and a log line, never an exception; keys from its good lines
    // are kept (so one damaged line of a key cache loses only that line).
    bool load(const std::string& path);

    // The ".dat" bytes of a text and the text of ".dat" bytes (trailing zero
    // bytes removed), under the key store key.
    static std::string encrypt(const std::string& text);
    static std::string decrypt(const std::string& bytes);

    // Whole-file write through a temporary name in the same directory, then
    // rename; false (logged) on any failure. Sets the name on success.
    bool writeFile(const std::string& path, const std::string& text);
    // Whole-file read; false (logged) when the file cannot be opened, is
    // empty or comes short. Sets the name on success.
    bool readFile(const std::string& path, std::string& text);

private:
    std::map<std::string, KeyPtr> m_keys;
    std::string m_name;
};

} // namespace RFID
