#pragma once
// A PexoDESv3 reader on a DESFire card image in the simulated field.

#include "cards/PexoDESv3/CardReader.h"
#include "support/PexoCardBench.h"

#include <string>

namespace PexoV3Test {

using namespace PexoTest;

inline json loadJson(const std::string& name)
{
    return loadFormatJson("PexoDESv3", name);
}

using V3Bench = PexoBench<PexoDESv3::CardReader>;

inline json vekContainer(bool withApplication)
{
    return PexoTest::vekContainer(loadJson("created.card.json"), withApplication);
}

} // namespace PexoV3Test
