/*
 * Parses JSON with a cap on nesting, converts JSON numbers to 64-bit integers with a range check,
 * and measures the bracket depth of raw text without parsing it. parse rejects deep input while
 * parsing, through its callback, and depth works separately by scanning characters.
 */
#include "Vastrel/JsonLimit.h"

#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

nlohmann::json JsonLimit::parse(const std::string& text, bool allowExceptions)
{
    return nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // Only a container start can fail, when it opens at depth MaxDepth or more; scalars at
            // any depth pass.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= MaxDepth)
                throw std::length_error(String::format("JSON nesting deeper than %d levels", MaxDepth));
            return true;
        },
        allowExceptions);
}

long long JsonLimit::integer(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The negated test also rejects NaN, which fails every comparison. The upper bound is
        // exclusive because 2^63 itself does not fit in a long long.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw std::out_of_range("number out of range");
        // The cast drops the fraction toward zero, so -2.7 gives -2.
        return static_cast<long long>(d);
    }
    return value.get<long long>();
}

std::size_t JsonLimit::depth(const std::string& text)
{
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Brackets inside strings are skipped, and a surplus closer never takes the count
            // below zero; "[{}]" gives 2 and "]]" gives 0.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}
