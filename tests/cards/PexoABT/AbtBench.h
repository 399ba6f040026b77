#pragma once
// A PexoABT reader on a DESFire card image in the simulated field.

#include "cards/PexoABT/CardReader.h"
#include "support/PexoCardBench.h"

#include <string>

namespace PexoAbtTest {

using namespace PexoTest;

inline json loadJson(const std::string& name)
{
    return loadFormatJson("PexoABT", name);
}

using AbtBench = PexoBench<PexoABT::CardReader>;

} // namespace PexoAbtTest
