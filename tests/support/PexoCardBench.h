#pragma once
// A Pexo DESFire reader on a card image in the simulated field, with the
// MIFARE SAM model holding entries 14 (factory key) and 16 to 19; the card
// images and data files of tests/cards/<format>/.

#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"
#include "support/TypedCardData.h"

#include "Vastrel/VariantMap.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace PexoTest {

using namespace DESFireReaderTest;
using json = nlohmann::json;

// tests/cards/<format>/<name> as JSON.
inline json loadFormatJson(const std::string& format, const std::string& name)
{
    return cardtest::loadJson("cards/" + format, name);
}

template <class Reader>
struct PexoBench {
    Bench bench;
    std::shared_ptr<Reader> reader;

    explicit PexoBench(const json& image, SamKind sam = SamKind::Mifare) : bench(sam, image)
    {
        // Readers that choose from the SAM list get a list of one.
        if constexpr (std::is_constructible_v<Reader, std::shared_ptr<NFC::Tag>, std::shared_ptr<NFC::SAM>>)
            reader = std::make_shared<Reader>(bench.tag, bench.sam);
        else
            reader = std::make_shared<Reader>(bench.tag, std::vector<std::shared_ptr<NFC::SAM>>{bench.sam});
        bench.card->clearFrames();
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*bench.card, image, bench.sams()); }
    json dump() const { return SimDESFireImage::dump(*bench.card); }

    // Card key numbers of the authentications the card saw.
    std::vector<int> authentications() const { return cardtest::authentications(*bench.card); }
};

// The created card image with the PICC of a Vek container (a key of its
// own, anyone may create applications) and an application of another
// format; the Pexo application only withApplication.
inline json vekContainer(json created, bool withApplication)
{
    created["picc"] = json::parse(R"({"keySettings": "0x0F",
        "keys": [{"source": "value", "value": "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}]})");
    if (!withApplication)
        created["applications"] = json::array();
    created["applications"].push_back(json::parse(R"({"aid": "123456", "files": [
        {"no": 1, "kind": "standard", "size": 4, "data": "01020304"}]})"));
    return created;
}

// A data map as {"key": ["Type", "text"]}, the form of the *.data.json files.
inline json typed(const VariantMap& data)
{
    return typedCardData(data);
}

} // namespace PexoTest
