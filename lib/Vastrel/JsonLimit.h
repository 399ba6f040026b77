#pragma once
// Bounds on JSON from outside (payloads, files, card texts): the JSON library
// and the flattening code recurse once per nesting level, so a deep enough
// text would exhaust the stack.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

class JsonLimit
{
public:
    // The deepest nesting of arrays and objects that parse() accepts.
    static constexpr int MaxDepth = 100;

    // As nlohmann::json::parse (with allowExceptions false a discarded value
    // instead of a parse_error); throws std::length_error for arrays and
    // objects nested deeper than MaxDepth.
    static nlohmann::json parse(const std::string& text, bool allowExceptions = true);
    // The deepest nesting of arrays and objects in a JSON text, brackets inside
    // strings not counted; the text need not be valid JSON. Does not recurse.
    static std::size_t depth(const std::string& text);
    // The library's integer conversion (booleans 0 and 1, a fraction truncated
    // toward zero, type_error 302 for other types), except that a
    // floating-point number no 64-bit integer holds throws std::out_of_range
    // instead of being converted (undefined).
    static long long integer(const nlohmann::json& value);
};
