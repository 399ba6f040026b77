#pragma once
// A Quam reader on a DESFire card image in the simulated field, no SAM; the
// images of tests/cards/Quamv1/ name the Quam keys QUAM_PICC and QUAM_APP,
// which stand for the values the program holds.

#include "cards/Quamv1/CardReader.h"
#include "sam/Secrets.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"

#include "Vastrel/String.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace QuamTest {

using namespace DESFireReaderTest;
using json = nlohmann::json;

inline std::string quamPiccHex()
{
    return String::toHex(RFID::Secrets::current().quamPiccKey());
}

inline std::string quamAppHex()
{
    return String::toHex(RFID::Secrets::current().quamApplicationKey());
}

// The key placeholders of an image replaced by the program's values.
inline json withKeys(const json& image)
{
    std::string text = image.dump();
    for (const auto& [name, hex] : {std::pair<std::string, std::string>{"QUAM_PICC", quamPiccHex()},
                                    std::pair<std::string, std::string>{"QUAM_APP", quamAppHex()}})
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), hex);
    return json::parse(text);
}

inline json loadImage(const std::string& name)
{
    return withKeys(cardtest::loadJson("cards/Quamv1", name));
}

inline json loadData(const std::string& name)
{
    return cardtest::loadJson("cards/Quamv1", name);
}

const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

struct QuamBench {
    Bench bench;
    std::shared_ptr<Quamv1::CardReader> reader;

    explicit QuamBench(const json& image) : bench(SamKind::None, image)
    {
        reader = std::make_shared<Quamv1::CardReader>(bench.tag, std::vector<std::shared_ptr<NFC::SAM>>{});
        bench.card->clearFrames();
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*bench.card, image); }
    json dump() const { return SimDESFireImage::dump(*bench.card); }
    SimDESFire::File& file(uint8_t no) { return bench.card->file(Quamv1::CardReader::Aid, no); }
    std::vector<uint8_t> commands() const { return bench.commands(); }
};

} // namespace QuamTest
