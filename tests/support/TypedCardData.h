#pragma once
// Card data as the *.data.json files of the card tests hold it.

#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

// {"key": ["Type", "text"]} for every key: the text and the Variant type
// that the Parts fix per key (Int, UInt, Bool, String, ...).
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
