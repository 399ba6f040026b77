#pragma once
// RFID::Key: one MIFARE SAM key as the application handles it.

#include "sam/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// An id, a position (the SAM key entry number) and the whole key entry with
// its three key values. Serves as a key reference (position and version), as
// a host key (with key A) and as a complete entry to write into a SAM. Keys
// are shared through std::shared_ptr; a store hands out its own objects.
// Copyable; the key values wipe themselves with the entry. No lock: one
// thread changes a key at a time.
//
// Line form (fifteen fields joined by the separator):
//   id pos verA keyA keyB keyC verB verC dfAID dfKeyNo keyNoCEK keyVCEK refNoKUC SET extSET
// (keys as upper-case hex; dfAID, SET, extSET as lower-case hex of 6, 4, 2
// digits; the rest decimal), or the short form id pos verA keyA.
class Key
{
public:
    using Bytes = std::vector<uint8_t>;
    using Entry = NFC::MifareSAM::KeyEntry;

    // Empty id, an all-zero entry whose verA is the low 8 bits of version.
    Key(int position, int version);
    // The same with key A.
    Key(int position, int version, const Bytes& keyA);
    // The same with key A from hex text; text that is not hex is logged
    // ("[RFID::Key] ERROR: %s") and leaves key A empty. Never throws.
    Key(int position, int version, const std::string& hexKeyA);
    Key(int position, int version, const char* hexKeyA) : Key(position, version, std::string(hexKeyA)) {}
    // A complete key.
    Key(const std::string& id, int position, const Entry& entry);

    std::string id() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    int position() const { return m_position; }
    // verA, 0..255.
    int version() const { return m_entry.verA; }
    // Index 1 key B, 2 key C, anything else key A.
    const Bytes& data(int index = 0) const;
    void setData(const Bytes& bytes, int index = 0);
    Entry entry() const { return m_entry; }

    // "pos=%d, ver=%d, key=%s"; the key text is empty unless withKey.
    // Logs must pass false.
    std::string toString(bool withKey) const;
    // The line form joined by separator; no line end.
    std::string toCSV(const char* separator) const;
    // Fields between the delimiter characters, empty ones included; the
    // empty text is one empty field.
    static std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);
    // A key from a line of fifteen or four fields; empty, with a warning in
    // the log, for any other count. Key fields that are not hex throw
    // std::invalid_argument ("Odd length!" or "Not a hex digit!").
    static std::shared_ptr<Key> fromCSV(const std::string& line, const char* separator);

    // Format 2: the full object (the JSON key store form); format 1: the
    // array id, pos, keyA, keyB, keyC, verA, verB, verC, dfAID, dfKeyNo,
    // keyNoCEK, keyVCEK, refNoKUC, SET, extSET; any other: the short form
    // {"position", "version", "data"}. Without withKeys every key value is
    // "********".
    nlohmann::json toJson(bool withKeys, int format) const;
    // Reads any of the three forms, chosen by shape: an array, an object
    // with "keyA", anything else the short form. dfAID, SET and extSET are
    // read from hex text or from numbers, so a store saved as JSON loads
    // back. Missing members and entries throw nlohmann::json::out_of_range;
    // wrong types nlohmann::json::type_error; bad hex std::invalid_argument
    // (except the short form's "data", which is logged and left empty).
    static std::shared_ptr<Key> fromJson(const nlohmann::json& value);

private:
    std::string m_id;
    int m_position = 0;
    Entry m_entry;
};

} // namespace RFID
