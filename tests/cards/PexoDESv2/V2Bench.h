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

inline json vekContainer(bool withApplication)
{
    return PexoTest::vekContainer(loadJson("created.card.json"), withApplication);
}

} // namespace PexoV2Test
