#pragma once
// A Tira card image in the simulated field with the Harlo SAM model in slot
// 0 (the SAM of the card's keys 2, 3 and 4), and the reader on it.

#include "cards/TiraDESv1/CardReader.h"
#include "support/DESFireReaderBench.h"
#include "support/TypedCardData.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace TiraTest {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline json loadJson(const std::string& name)
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/cards/TiraDESv1/" + name);
    return json::parse(in);
}

// The image's file no of the application.
inline json& fileOf(json& image, int no)
{
    for (json& f : image["applications"][0]["files"])
        if (f["no"] == no)
            return f;
    throw std::out_of_range("no file " + std::to_string(no));
}

// Sets one byte of a data file of the image.
inline void setByte(json& image, int file, size_t offset, uint8_t value)
{
    json& f = fileOf(image, file);
    Bytes b = DESFireTest::hex(f["data"].get<std::string>().c_str());
    b.at(offset) = value;
    std::string text;
    for (uint8_t c : b) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X ", c);
        text += buf;
    }
    f["data"] = text;
}

struct TiraBench {
    DESFireReaderTest::Bench bench;
    std::shared_ptr<TiraDESv1::CardReader> reader;

    explicit TiraBench(const json& image = loadJson("golden.card.json"),
                       DESFireReaderTest::SamKind sam = DESFireReaderTest::SamKind::Harlo)
        : bench(sam, image)
    {
        reader = TiraDESv1::CardReader::make(bench.tag, bench.sam);
        bench.card->clearFrames();
        if (bench.harloModel)
            bench.harloModel->clearFrames();
    }

    json dump() const { return SimDESFireImage::dump(*bench.card); }
    std::string compare(const json& image) const
    {
        return SimDESFireImage::compare(*bench.card, image, bench.sams());
    }
};

// A data map in the form of the *.data.json files.
inline json typed(const VariantMap& data)
{
    return typedCardData(data);
}

} // namespace TiraTest
