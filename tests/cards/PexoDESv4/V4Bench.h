#pragma once
// A PexoDESv4 reader on a DESFire card image in the simulated field, with
// the MIFARE SAM model holding entries 14 (factory key) and 16 to 19.

#include "cards/PexoDESv4/CardReader.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"
#include "support/TypedCardData.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace PexoV4Test {

using namespace DESFireReaderTest;
using json = nlohmann::json;

using cardtest::typed;

inline json loadJson(const std::string& name)
{
    return cardtest::loadJson("cards/PexoDESv4", name);
}

struct V4Bench {
    Bench bench;
    std::shared_ptr<PexoDESv4::CardReader> reader;

    explicit V4Bench(const json& image, SamKind sam = SamKind::Mifare) : bench(sam, image)
    {
        reader = std::make_shared<PexoDESv4::CardReader>(bench.tag, bench.sam);
        bench.card->clearFrames();
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*bench.card, image, bench.sams()); }
    json dump() const { return SimDESFireImage::dump(*bench.card); }
};

// A data map in the form of the *.data.json files.
inline json typed(const VariantMap& data)
{
    return typedCardData(data);
}

} // namespace PexoV4Test
