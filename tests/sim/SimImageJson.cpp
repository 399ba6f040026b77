/*
 * Parses and checks hand-written JSON card images and scenarios. It turns hex text into bytes and
 * reads numbers from JSON integers or from text. It also reads typed members with fallbacks and
 * rejects members whose names are not allowed. Every error goes through fail, which throws
 * std::runtime_error prefixed with the dotted path built up by the callers (where + "." + key), so
 * the message points at the member in question. readFile and writeFile move whole JSON documents
 * to and from disk with the same exception type.
 */
#include "sim/SimImageJson.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace SimImageJson {

void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

// Two hex digits make one byte, high nibble first. A space or colon is skipped only between bytes,
// so "0A:1b" gives {0x0A, 0x1B} while "0 A" fails. Empty text gives no bytes.
Bytes hex(const std::string& text, const std::string& where)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if ((c == ' ' || c == ':') && high < 0)
            continue;
        else
            fail(where, "not hex: \"" + text + "\"");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        fail(where, "odd number of hex digits: \"" + text + "\"");
    return out;
}

// Writes upper-case digits without separators, so hex(toHex(b), where) gives b back.
std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

std::string hexNumber(uint32_t value, int digits)
{
    char buf[16];
    // The value is zero-padded to at least digits places: hexNumber(31, 2) is "0x1F". A value that
    // needs more digits prints all of them.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

// A JSON integer is taken as it is. Text is read as 0x-prefixed hex or as optionally negative
// decimal, so "0x1F" and "31" both give 31 while "-0x1F" fails. Floats, booleans, null and other
// JSON types fail.
int64_t number(const json& value, const std::string& where, int64_t min, int64_t max)
{
    int64_t v = 0;
    if (value.is_number_integer()) {
        v = value.get<int64_t>();
    } else if (value.is_string()) {
        const std::string s = value.get<std::string>();
        const bool isHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const bool negative = !isHex && !s.empty() && s[0] == '-';
        const std::string digits = isHex ? s.substr(2) : negative ? s.substr(1) : s;
        // At most twelve digits keep the accumulation inside int64_t even in hex, since 16^12 is
        // 2^48. "0x" alone is not long enough to count as hex, so it fails as a decimal.
        if (digits.empty() || digits.size() > 12)
            fail(where, "not a number: \"" + s + "\"");
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (isHex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (isHex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                fail(where, "not a number: \"" + s + "\"");
            v = v * (isHex ? 16 : 10) + d;
        }
        if (negative)
            v = -v;
    } else {
        fail(where, "a number is needed");
    }
    // The range is checked after the sign is applied, for integers and text alike.
    if (v < min || v > max)
        fail(where, std::to_string(v) + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
    return v;
}

int64_t number(const json& object, const char* key, const std::string& where, int64_t min, int64_t max,
               int64_t fallback)
{
    // A missing member returns the fallback without checking it against min and max. A present
    // member gets the dotted path in its errors, as in "image.version".
    if (!object.contains(key))
        return fallback;
    return number(object[key], where + "." + key, min, max);
}

Bytes hexMember(const json& object, const char* key, const std::string& where)
{
    // A missing member and a present but empty one both give no bytes. Callers that must tell them
    // apart test contains first.
    if (!object.contains(key))
        return {};
    if (!object[key].is_string())
        fail(where + "." + key, "hex text is needed");
    return hex(object[key].get<std::string>(), where + "." + key);
}

std::string text(const json& object, const char* key, const std::string& where, const std::string& fallback)
{
    if (!object.contains(key))
        return fallback;
    if (!object[key].is_string())
        fail(where + "." + key, "text is needed");
    return object[key].get<std::string>();
}

bool flag(const json& object, const char* key, const std::string& where, bool fallback)
{
    if (!object.contains(key))
        return fallback;
    if (!object[key].is_boolean())
        fail(where + "." + key, "true or false is needed");
    return object[key].get<bool>();
}

void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> names)
{
    // Fails for a non-object even when the names list would allow everything. Each member name is
    // compared with every allowed name.
    if (!object.is_object())
        fail(where, "an object is needed");
    for (const auto& item : object.items()) {
        bool known = false;
        for (const char* n : names)
            known = known || item.key() == n;
        if (!known)
            fail(where, "unknown member \"" + item.key() + "\"");
    }
}

json withUid(const json& image, const Bytes& uid)
{
    // A non-object, or an image that already names a uid, is returned unchanged, so an explicit
    // uid wins over the card's.
    if (!image.is_object() || image.contains("uid"))
        return image;
    json copy = image;
    copy["uid"] = toHex(uid);
    return copy;
}

json readFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    // Parse errors are rethrown as std::runtime_error with the path, the same type as the open
    // failure above, so callers catch one type.
    try {
        return json::parse(text.str());
    } catch (const json::exception& e) {
        throw std::runtime_error(path + " is not JSON: " + e.what());
    }
}

void writeFile(const std::string& path, const json& value)
{
    // trunc replaces any earlier content. The stream is tested after close, so a failed final
    // flush is reported too.
    std::ofstream out(path, std::ios::trunc);
    out << value.dump(2) << "\n";
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace SimImageJson
