/*
 * Converts RFID::Key objects to and from their text forms: a line of fifteen or four fields, and
 * three JSON shapes (a full object, an array, a short object). The constructors fill a MifareSAM
 * key entry, and data and setData map an index to key A, B or C. The helpers in the anonymous
 * namespace read numbers in a given base and accept dfAID, SET and extSET either as hex text or as
 * JSON numbers, so what toCSV and toJson write, fromCSV and fromJson read back. Key values leave a
 * key only as hex, or as a mask when withKeys is false.
 */
#include "sam/Key.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <sstream>
#include <stdexcept>

namespace RFID {

namespace {

// Replaces every key value in JSON output when withKeys is false; toString leaves the key text
// empty instead.
const std::string Masked = "********";

// The number a string stream extracts in the given base (0: "0x" means
// hexadecimal after it, another leading "0" octal after it, else decimal);
// 0 when nothing can be extracted.
long long readNumber(const std::string& text, int base)
{
    // The base-0 rule is applied here by hand, and only a lower-case "0x" selects hexadecimal. For
    // example, "0x1A" reads the digits "1A" in base 16, giving 26; "017" reads "17" in base 8,
    // giving 15; "0" leaves no digits, so the extraction fails and the result is 0.
    std::string digits = text;
    if (base == 0) {
        if (text.compare(0, 2, "0x") == 0) {
            digits = text.substr(2);
            base = 16;
        } else if (!text.empty() && text[0] == '0') {
            digits = text.substr(1);
            base = 8;
        } else {
            base = 10;
        }
    }
    // Extraction stops at the first character that is not a digit of the base, so "12ab" in base
    // 10 gives 12. A number beyond the range of long long sets failbit, so it also returns 0.
    std::istringstream in(digits);
    long long value = 0;
    if (base == 16)
        in >> std::hex;
    else if (base == 8)
        in >> std::oct;
    if (!(in >> value))
        return 0;
    return value;
}

// dfAID, SET and extSET: hex text as the key files have always held them, or
// a number as this program writes them.
long long hexOrNumber(const nlohmann::json& v)
{
    // JSON numbers are what toJson writes. Text is read in base 16, so "1a2b" gives 6699. Any
    // other JSON type makes get<std::string>() throw type_error.
    if (v.is_number())
        return JsonLimit::integer(v);
    return readNumber(v.get<std::string>(), 16);
}

// A member that is not a string throws type_error before any hex is read.
Key::Bytes hexMember(const nlohmann::json& v) { return String::fromHex(v.get<std::string>()); }

std::string keyText(const Key::Bytes& value, bool withKeys) { return withKeys ? String::toHex(value) : Masked; }

} // namespace

Key::Key(int position, int version) : m_position(position)
{
    // The cast keeps the low 8 bits: version 300 stores 44, and version() then returns 44.
    m_entry.verA = static_cast<uint8_t>(version);
}

Key::Key(int position, int version, const Bytes& keyA) : Key(position, version)
{
    m_entry.keyA = keyA;
}

Key::Key(int position, int version, const std::string& hexKeyA) : Key(position, version)
{
    try {
        m_entry.keyA = String::fromHex(hexKeyA);
    } catch (const std::exception& e) {
        // Only the exception's message is logged, never hexKeyA itself, so a mistyped key does not
        // reach the log; key A stays as the delegated constructor left it.
        Log::error("[RFID::Key] ERROR: %s", e.what());
    }
}

Key::Key(const std::string& id, int position, const Entry& entry) : m_id(id), m_position(position), m_entry(entry) {}

const Key::Bytes& Key::data(int index) const
{
    // The reference points into m_entry, so it stays valid while the key lives and reflects later
    // setData changes. Indexes such as -1 or 3 fall to key A.
    switch (index) {
    case 2:
        return m_entry.keyC;
    case 1:
        return m_entry.keyB;
    default:
        return m_entry.keyA;
    }
}

void Key::setData(const Bytes& bytes, int index)
{
    // Uses the same index rule as data(), so setData(x, 3) overwrites key A.
    switch (index) {
    case 2:
        m_entry.keyC = bytes;
        break;
    case 1:
        m_entry.keyB = bytes;
        break;
    default:
        m_entry.keyA = bytes;
        break;
    }
}

std::string Key::toString(bool withKey) const
{
    // The temporary hex string lives to the end of the full expression, so its c_str() is still
    // valid inside format.
    return String::format("pos=%d, ver=%d, key=%s", m_position, version(),
                          withKey ? String::toHex(m_entry.keyA).c_str() : "");
}

std::string Key::toCSV(const char* separator) const
{
    const Entry& e = m_entry;
    // The order is the one fromCSV reads by index: the keys sit at 3 to 5, and dfAID, SET and
    // extSET sit at 8, 13 and 14 as hex (SET 0x20 gives "0020"). The other fields are plain
    // decimal, so no leading zero makes fromCSV's base-0 reading take a field as octal.
    const std::vector<std::string> fields = {
        m_id,
        std::to_string(m_position),
        std::to_string(e.verA),
        String::toHex(e.keyA),
        String::toHex(e.keyB),
        String::toHex(e.keyC),
        std::to_string(e.verB),
        std::to_string(e.verC),
        String::format("%06x", static_cast<unsigned>(e.dfAID)),
        std::to_string(e.dfKeyNo),
        std::to_string(e.keyNoCEK),
        std::to_string(e.keyVCEK),
        std::to_string(e.refNoKUC),
        String::format("%04x", static_cast<unsigned>(e.SET)),
        String::format("%02x", static_cast<unsigned>(e.extSET)),
    };
    // A null separator joins the fields with nothing, and tokenize can then no longer split them.
    return String::join(fields, separator ? separator : "");
}

std::vector<std::string> Key::tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // Each delimiter ends one field: with ":", "a::b" gives "a", "", "b" and "a:" gives "a",
        // "". With no delimiters, find_first_of never matches and the whole text is one field.
        size_t cut = text.find_first_of(delimiters, start);
        if (cut == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

std::shared_ptr<Key> Key::fromCSV(const std::string& line, const char* separator)
{
    // The field count alone picks the form, so an id or key holding the separator shifts the count
    // and the line is refused.
    const std::vector<std::string> f = tokenize(line, separator ? separator : "");
    if (f.size() == 15) {
        Entry e;
        // Version and number fields are read in base 0, so "010" would give 8; toCSV writes them
        // in plain decimal. The casts keep the low bits, so a verA of "300" becomes 44.
        e.verA = static_cast<uint8_t>(readNumber(f[2], 0));
        e.keyA = String::fromHex(f[3]);
        e.keyB = String::fromHex(f[4]);
        e.keyC = String::fromHex(f[5]);
        e.verB = static_cast<uint8_t>(readNumber(f[6], 0));
        e.verC = static_cast<uint8_t>(readNumber(f[7], 0));
        // dfAID, SET and extSET are read in base 16 to match the hex that toCSV writes.
        e.dfAID = static_cast<int32_t>(readNumber(f[8], 16));
        e.dfKeyNo = static_cast<uint8_t>(readNumber(f[9], 0));
        e.keyNoCEK = static_cast<uint8_t>(readNumber(f[10], 0));
        e.keyVCEK = static_cast<uint8_t>(readNumber(f[11], 0));
        e.refNoKUC = static_cast<uint8_t>(readNumber(f[12], 0));
        e.SET = static_cast<uint16_t>(readNumber(f[13], 16));
        e.extSET = static_cast<uint8_t>(readNumber(f[14], 16));
        return std::make_shared<Key>(f[0], static_cast<int>(readNumber(f[1], 0)), e);
    }
    if (f.size() == 4) {
        // The short form sets only verA and key A. The id and position come from fields 0 and 1,
        // and every other field keeps Entry's defaults.
        Entry e;
        e.verA = static_cast<uint8_t>(readNumber(f[2], 0));
        e.keyA = String::fromHex(f[3]);
        return std::make_shared<Key>(f[0], static_cast<int>(readNumber(f[1], 0)), e);
    }
    // The line may hold key values: show its shape, not its text.
    Log::warning("[RFID::Key] WARNING: invalid line '%s'",
                 String::format("%zu bytes, %zu fields", line.size(), f.size()).c_str());
    return nullptr;
}

nlohmann::json Key::toJson(bool withKeys, int format) const
{
    const Entry& e = m_entry;
    // In format 2, dfAID, SET and extSET are plain numbers rather than the hex of the line form;
    // fromJson accepts both.
    if (format == 2) {
        nlohmann::json j = nlohmann::json::object();
        j["id"] = m_id;
        j["pos"] = m_position;
        j["keyA"] = keyText(e.keyA, withKeys);
        j["keyB"] = keyText(e.keyB, withKeys);
        j["keyC"] = keyText(e.keyC, withKeys);
        j["verA"] = static_cast<unsigned>(e.verA);
        j["verB"] = static_cast<unsigned>(e.verB);
        j["verC"] = static_cast<unsigned>(e.verC);
        j["dfAID"] = static_cast<unsigned>(e.dfAID);
        j["dfKeyNo"] = static_cast<unsigned>(e.dfKeyNo);
        j["keyNoCEK"] = static_cast<unsigned>(e.keyNoCEK);
        j["keyVCEK"] = static_cast<unsigned>(e.keyVCEK);
        j["refNoKUC"] = static_cast<unsigned>(e.refNoKUC);
        j["SET"] = static_cast<unsigned>(e.SET);
        j["extSET"] = static_cast<unsigned>(e.extSET);
        return j;
    }
    if (format == 1) {
        // This array puts the three keys before the versions, unlike the line form; fromJson's
        // array branch reads the same indexes.
        return nlohmann::json::array({m_id, m_position, keyText(e.keyA, withKeys), keyText(e.keyB, withKeys),
                                      keyText(e.keyC, withKeys), static_cast<unsigned>(e.verA),
                                      static_cast<unsigned>(e.verB), static_cast<unsigned>(e.verC),
                                      static_cast<unsigned>(e.dfAID), static_cast<unsigned>(e.dfKeyNo),
                                      static_cast<unsigned>(e.keyNoCEK), static_cast<unsigned>(e.keyVCEK),
                                      static_cast<unsigned>(e.refNoKUC), static_cast<unsigned>(e.SET),
                                      static_cast<unsigned>(e.extSET)});
    }
    // The short form keeps only position, verA and key A; the id and all other entry fields are
    // dropped.
    nlohmann::json j = nlohmann::json::object();
    j["position"] = m_position;
    j["version"] = static_cast<unsigned>(e.verA);
    j["data"] = keyText(e.keyA, withKeys);
    return j;
}

std::shared_ptr<Key> Key::fromJson(const nlohmann::json& value)
{
    // The order of the shape tests matters: arrays come first, then objects with "keyA", and every
    // other value goes to the short form.
    if (value.is_array()) {
        // at() refuses a short array before anything beyond it is read.
        Entry e;
        // Entries beyond the fifteenth are ignored.
        const std::string id = value.at(0).get<std::string>();
        const int pos = static_cast<int>(JsonLimit::integer(value.at(1)));
        e.keyA = hexMember(value.at(2));
        e.keyB = hexMember(value.at(3));
        e.keyC = hexMember(value.at(4));
        e.verA = static_cast<uint8_t>(JsonLimit::integer(value.at(5)));
        e.verB = static_cast<uint8_t>(JsonLimit::integer(value.at(6)));
        e.verC = static_cast<uint8_t>(JsonLimit::integer(value.at(7)));
        e.dfAID = static_cast<int32_t>(hexOrNumber(value.at(8)));
        e.dfKeyNo = static_cast<uint8_t>(JsonLimit::integer(value.at(9)));
        e.keyNoCEK = static_cast<uint8_t>(JsonLimit::integer(value.at(10)));
        e.keyVCEK = static_cast<uint8_t>(JsonLimit::integer(value.at(11)));
        e.refNoKUC = static_cast<uint8_t>(JsonLimit::integer(value.at(12)));
        e.SET = static_cast<uint16_t>(hexOrNumber(value.at(13)));
        e.extSET = static_cast<uint8_t>(hexOrNumber(value.at(14)));
        return std::make_shared<Key>(id, pos, e);
    }
    if (value.is_object() && value.contains("keyA")) {
        Entry e;
        // Every full-form member is required, so an object with "keyA" but no "SET" throws
        // out_of_range rather than falling back to the short form.
        const std::string id = value.at("id").get<std::string>();
        const int pos = static_cast<int>(JsonLimit::integer(value.at("pos")));
        e.keyA = hexMember(value.at("keyA"));
        e.keyB = hexMember(value.at("keyB"));
        e.keyC = hexMember(value.at("keyC"));
        e.verA = static_cast<uint8_t>(JsonLimit::integer(value.at("verA")));
        e.verB = static_cast<uint8_t>(JsonLimit::integer(value.at("verB")));
        e.verC = static_cast<uint8_t>(JsonLimit::integer(value.at("verC")));
        e.dfAID = static_cast<int32_t>(hexOrNumber(value.at("dfAID")));
        e.dfKeyNo = static_cast<uint8_t>(JsonLimit::integer(value.at("dfKeyNo")));
        e.keyNoCEK = static_cast<uint8_t>(JsonLimit::integer(value.at("keyNoCEK")));
        e.keyVCEK = static_cast<uint8_t>(JsonLimit::integer(value.at("keyVCEK")));
        e.refNoKUC = static_cast<uint8_t>(JsonLimit::integer(value.at("refNoKUC")));
        e.SET = static_cast<uint16_t>(hexOrNumber(value.at("SET")));
        e.extSET = static_cast<uint8_t>(hexOrNumber(value.at("extSET")));
        return std::make_shared<Key>(id, pos, e);
    }
    // Short form. On a value that is no object, operator[] raises the
    // library's type error 305; on an object, at() refuses a missing member.
    const nlohmann::json& position = value.is_object() ? value.at("position") : value["position"];
    const int pos = static_cast<int>(JsonLimit::integer(position));
    const int ver = static_cast<int>(JsonLimit::integer(value.at("version")));
    // Without "data", the key carries only a position and a version, as a key reference.
    if (value.contains("data"))
        return std::make_shared<Key>(pos, ver, value.at("data").get<std::string>());
    return std::make_shared<Key>(pos, ver);
}

} // namespace RFID
