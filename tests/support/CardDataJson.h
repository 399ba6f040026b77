#pragma once
// What the card format tests compare: card data in the typed form of the
// *.data.json files, the authentications a DESFire card model saw, and the
// JSON files of a test directory.

#include "sim/SimDESFire.h"
#include "support/TypedCardData.h"

#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace cardtest {

// A data map as {"key": ["Type", "text"]}.
inline nlohmann::json typed(const VariantMap& data)
{
    return typedCardData(data);
}

// The card key numbers of the native authentications (0x0A) the card saw.
inline std::vector<int> authentications(const SimDESFire& card)
{
    std::vector<int> keys;
    for (const auto& f : card.frames())
        if (f.command.size() >= 2 && f.command[0] == 0x0A)
            keys.push_back(f.command[1]);
    return keys;
}

// tests/<dir>/<name> of the source tree.
inline nlohmann::json loadJson(const std::string& dir, const std::string& name)
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/" + dir + "/" + name);
    return nlohmann::json::parse(in);
}

} // namespace cardtest
