#pragma once
// A PexoDESv4 reader on a DESFire card image in the simulated field, with
// the MIFARE SAM model holding entries 14 (factory key) and 16 to 19.

#include "cards/PexoDESv4/CardReader.h"
#include "support/PexoCardBench.h"

#include <string>

namespace PexoV4Test {

using namespace PexoTest;

inline json loadJson(const std::string& name)
{
    return loadFormatJson("PexoDESv4", name);
}

using V4Bench = PexoBench<PexoDESv4::CardReader>;

} // namespace PexoV4Test
