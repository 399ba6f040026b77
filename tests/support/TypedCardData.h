#pragma once
// Card data maps as the *.data.json files of the card format tests hold them.

#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <string>

// {"key": ["Type", "text"], ...}: each value's Variant type and text, so a
// comparison catches a value of the right text but the wrong JSON kind.
inline nlohmann::json typedCardData(const VariantMap& data)
{
    static const char* const names[] = {"Null", "String", "Int", "UInt", "Double", "Bool", "Map"};
    nlohmann::json out = nlohmann::json::object();
    for (const std::string& key : data.keys()) {
        const Variant& v = data[key];
        out[key] = nlohmann::json::array({names[static_cast<int>(v.type())], v.toString()});
    }
    return out;
}
