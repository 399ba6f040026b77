#pragma once
// Small JSON readers shared by the card-image fixtures (DESFire and
// Ultralight) and the twn4-sim scenarios: hex strings, numbers written as
// JSON integers or as text ("0x1F", "31"), and errors that name the place
// ("image.applications[0].files[2].data: ...").

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace SimImageJson {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// Hex digits, upper or lower case; spaces and colons between bytes are
// ignored. Throws std::runtime_error naming `where` for anything else.
Bytes hex(const std::string& text, const std::string& where);
std::string toHex(const Bytes& bytes);
// "0x.." and plain digits as text, or a JSON integer; within [min, max].
int64_t number(const json& value, const std::string& where, int64_t min, int64_t max);
// The member's number, or fallback when the member is missing.
int64_t number(const json& object, const char* key, const std::string& where, int64_t min, int64_t max,
               int64_t fallback);
// The member's hex bytes, or empty when missing.
Bytes hexMember(const json& object, const char* key, const std::string& where);
// The member as a string; fallback when missing.
std::string text(const json& object, const char* key, const std::string& where, const std::string& fallback);
bool flag(const json& object, const char* key, const std::string& where, bool fallback);
// "0x1F": a byte or word for the dumps.
std::string hexNumber(uint32_t value, int digits);
// Every member of object must be one of the names (catches typos in
// hand-written images).
void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> names);
[[noreturn]] void fail(const std::string& where, const std::string& what);

// The image as it is, or with "uid" set to uid when it names none (an
// image compared with a card takes the card's UID).
json withUid(const json& image, const Bytes& uid);

// Reads a JSON file; throws std::runtime_error when it cannot be read or
// is not JSON.
json readFile(const std::string& path);
// Writes the JSON, indented, to the file; throws when it cannot.
void writeFile(const std::string& path, const json& value);

} // namespace SimImageJson
