#pragma once
// A Vek reader on a DESFire card image in the simulated field, with the
// MIFARE SAM model in slot 0 holding the Pexo entries 14 and 16 to 19 (the
// readers of added applications get it).

#include "cards/Vek/CardReader.h"
#include "sam/Secrets.h"
#include "support/CardDataJson.h"
#include "support/DESFireReaderBench.h"

#include "Vastrel/String.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace VekTest {

using namespace DESFireReaderTest;
using json = nlohmann::json;

inline std::string schemeKeyHex()
{
    return String::toHex(RFID::Secrets::current().vekPiccKey());
}

const json BlankCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]}})");

// A container made by create: the scheme key, anyone may create and delete;
// the applications given (identifiers as hex text), each with one file.
inline json container(const std::vector<std::string>& aids = {})
{
    json image = json::parse(R"({"uid": "04A1B2C3D4E580", "picc": {"keySettings": "0x0F"}, "applications": []})");
    image["picc"]["keys"] = json::array({{{"source", "value"}, {"value", schemeKeyHex()}}});
    for (const std::string& aid : aids)
        image["applications"].push_back(
            {{"aid", aid}, {"files", json::array({{{"no", 1}, {"kind", "standard"}, {"size", 4}, {"data", "01020304"}}})}});
    return image;
}

struct VekBench {
    Bench bench;
    std::shared_ptr<Vek::CardReader> reader;

    explicit VekBench(const json& image, bool withSam = true) : bench(SamKind::Mifare, image)
    {
        reader = std::make_shared<Vek::CardReader>(
            bench.tag, withSam ? Vek::CardReader::SAMList{bench.sam} : Vek::CardReader::SAMList{});
        bench.card->clearFrames();
    }

    // The card back in the field after a tear, found again, with a new
    // reader on it.
    void putBack()
    {
        bench.driver->clearFaults();
        bench.driver->putCard(bench.wrapper);
        int type = 0;
        Bytes uid, ats;
        bench.driver->searchTag(type, uid, ats, 0);
        bench.tag = NFC::Tag::make(bench.link, NFC::Tag::MifareDESFire, uid, ats);
        reader = std::make_shared<Vek::CardReader>(bench.tag, Vek::CardReader::SAMList{bench.sam});
        bench.card->clearFrames();
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*bench.card, image, bench.sams()); }
    json dump() const { return SimDESFireImage::dump(*bench.card); }

    // identify on a protocol object of its own.
    bool identify() const
    {
        auto des = std::make_shared<NFC::DESFire>(bench.tag->iso14443(), bench.tag->uid(), bench.tag->ats());
        return Vek::CardReader::identify(des);
    }
};

} // namespace VekTest
