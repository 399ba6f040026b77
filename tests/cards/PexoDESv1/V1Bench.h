#pragma once
// A PexoDESv1 reader on a DESFire card image in the simulated field, with
// the MIFARE SAM model holding entries 16 to 19, or without a SAM.

#include "cards/PexoDESv1/Card.h"
#include "cards/PexoDESv1/CardReader.h"
#include "cards/PexoDESv1/LogEntry.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"

#include "Vastrel/Date.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/Time.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace PexoV1Test {

using namespace DESFireReaderTest;
using json = nlohmann::json;

using cardtest::typed;

inline json loadJson(const std::string& name)
{
    return cardtest::loadJson("cards/PexoDESv1", name);
}

// A ReadData (0xBD) or WriteData (0x3D) frame: file, offset, length.
struct DataFrame {
    uint8_t command;
    int file;
    unsigned long offset;
    unsigned long length;
    bool operator==(const DataFrame& o) const
    {
        return command == o.command && file == o.file && offset == o.offset && length == o.length;
    }
};

inline std::ostream& operator<<(std::ostream& os, const DataFrame& f)
{
    return os << std::hex << int(f.command) << std::dec << " file " << f.file << " offset " << f.offset
              << " length " << f.length;
}

struct V1Bench {
    Bench bench;
    std::shared_ptr<PexoDESv1::CardReader> reader;

    explicit V1Bench(const json& image, SamKind sam = SamKind::Mifare) : bench(sam, image)
    {
        reader = PexoDESv1::CardReader::make(bench.tag, bench.sam);
        bench.card->clearFrames();
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*bench.card, image, bench.sams()); }
    json dump() const { return SimDESFireImage::dump(*bench.card); }

    // The card keys of the authentications the card saw.
    std::vector<int> authentications() const { return cardtest::authentications(*bench.card); }

    // The data reads and writes the card saw, in order.
    std::vector<DataFrame> dataFrames() const
    {
        auto le24 = [](const Bytes& c, size_t at) {
            return static_cast<unsigned long>(c[at] | c[at + 1] << 8 | c[at + 2] << 16);
        };
        std::vector<DataFrame> out;
        for (const auto& f : bench.card->frames())
            if (f.command.size() >= 8 && (f.command[0] == 0xBD || f.command[0] == 0x3D))
                out.push_back({f.command[0], f.command[1], le24(f.command, 2), le24(f.command, 5)});
        return out;
    }
};

// The golden image with its log header replaced (capacity, size, next).
inline json withHeader(json image, const std::string& header)
{
    image["applications"][0]["files"][2]["runs"]["0"] = header;
    return image;
}

} // namespace PexoV1Test
