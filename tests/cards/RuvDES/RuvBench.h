#pragma once
// A Ruv card image in the simulated field with the Harlo SAM model in slot 0
// (the SAM of the card's AES keys 2 and 3), and the reader on it.

#include "cards/RuvDES/CardReader.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RuvTest {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline json loadJson(const std::string& name)
{
    return cardtest::loadJson("cards/RuvDES", name);
}

// The image's file no of the application.
inline json& fileOf(json& image, int no)
{
    for (json& f : image["applications"][0]["files"])
        if (f["no"] == no)
            return f;
    throw std::out_of_range("no file " + std::to_string(no));
}

inline std::string hexText(const Bytes& bytes)
{
    std::string text;
    for (uint8_t c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X ", c);
        text += buf;
    }
    return text;
}

// The bytes of a data file, or of record `record` of a record file.
inline Bytes bytesOf(json& image, int file, int record = -1)
{
    json& f = fileOf(image, file);
    return DESFireTest::hex((record < 0 ? f["data"] : f["records"][record]).get<std::string>().c_str());
}

// Sets one byte of a data file of the image, or of one of its records.
inline void setByte(json& image, int file, size_t offset, uint8_t value, int record = -1)
{
    Bytes b = bytesOf(image, file, record);
    b.at(offset) = value;
    json& f = fileOf(image, file);
    (record < 0 ? f["data"] : f["records"][record]) = hexText(b);
}

struct RuvBench {
    DESFireReaderTest::Bench bench;
    std::shared_ptr<RuvDES::CardReader> reader;

    explicit RuvBench(const json& image = loadJson("golden.card.json"),
                      DESFireReaderTest::SamKind sam = DESFireReaderTest::SamKind::Harlo)
        : bench(sam, image)
    {
        RuvDES::CardReader::SAMList sams;
        if (bench.sam)
            sams.push_back(bench.sam);
        reader = RuvDES::CardReader::make(bench.tag, sams);
        bench.card->clearFrames();
        if (bench.harloModel)
            bench.harloModel->clearFrames();
    }

    json dump() const { return SimDESFireImage::dump(*bench.card); }
    std::string compare(const json& image) const
    {
        return SimDESFireImage::compare(*bench.card, image, bench.sams());
    }
    // The card's commands (first byte of each) since the last clear.
    std::vector<uint8_t> commands() const { return bench.commands(); }
};

// A data map in the form of the *.data.json files.
inline json typed(const VariantMap& data)
{
    return cardtest::typed(data);
}

} // namespace RuvTest
