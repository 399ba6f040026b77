#pragma once
// A PexoDESv2 reader on a DESFire card image in the simulated field.

#include "cards/PexoDESv2/CardReader.h"
#include "support/PexoCardBench.h"

#include <string>

namespace PexoV2Test {

using namespace PexoTest;

inline json loadJson(const std::string& name)
{
    return loadFormatJson("PexoDESv2", name);
}

using V2Bench = PexoBench<PexoDESv2::CardReader>;

// The created card with the PICC of a Vek container (a key of its own,
// anyone may create applications) and an application of another format.
inline json vekContainer(bool withApplication)
{
    json image = loadJson("created.card.json");
    image["picc"] = json::parse(R"({"keySettings": "0x0F",
        "keys": [{"source": "value", "value": "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}]})");
    if (!withApplication)
        image["applications"] = json::array();
    image["applications"].push_back(json::parse(R"({"aid": "123456", "files": [
        {"no": 1, "kind": "standard", "size": 4, "data": "01020304"}]})"));
    return image;
}

} // namespace PexoV2Test
