#pragma once
// A Pelix card image in the simulated field and a MIFARE SAM model
// personalised for Pelix in slot 0: entries 16 to 21 hold CMK, CAK, PRK1 to
// PRK3 and PRWK (entry 21 is a DESFire write key here, not the ticket
// password key other formats keep there).

#include "cards/DESFireCardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "sam/MifareSAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimDriver.h"
#include "support/DESFireReaderBench.h"
#include "support/TypedCardData.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace PelixTest {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline json loadJson(const std::string& dir, const std::string& name)
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/cards/" + dir + "/" + name);
    return json::parse(in);
}

// Entry e of the Pelix SAM.
inline Bytes pelixKey(int entry)
{
    return DESFireReaderTest::seq(static_cast<uint8_t>(entry * 3), 16);
}

inline std::shared_ptr<Sim::MifareSamModel> pelixSamModel()
{
    auto model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0));
    for (int entry = 16; entry <= 21; ++entry)
        DESFireReaderTest::storeDESFireKey(*model, entry, pelixKey(entry));
    return model;
}

// The card of an image in the field, with or without the Pelix SAM.
struct PelixBench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<Sim::MifareSamModel> model;
    std::shared_ptr<NFC::SAM> sam;
    std::shared_ptr<SimDESFire> card;
    std::shared_ptr<NFC::Tag> tag;

    explicit PelixBench(const json& image, bool withSam = true)
    {
        model = pelixSamModel();
        if (withSam) {
            driver->putSam(0, model);
            auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
            Bytes atr;
            slot->powerOn(&atr);
            sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        }
        card = SimDESFireImage::make(image, sams());
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), NFC::Tag::MifareDESFire, uid, ats);
        card->clearFrames();
    }

    SimDESFireImage::Sams sams() const { return {model, nullptr}; }
    std::vector<std::shared_ptr<NFC::SAM>> samList() const
    {
        return sam ? std::vector<std::shared_ptr<NFC::SAM>>{sam} : std::vector<std::shared_ptr<NFC::SAM>>{};
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*card, image, sams()); }
    json dump() const { return SimDESFireImage::dump(*card); }

    // The authentications the SAM made for card keys, by key entry.
    std::vector<int> samAuthentications() const
    {
        std::vector<int> entries;
        for (const auto& f : model->frames())
            if (f.ins == 0x0A && f.p1 != 0x00 && !f.data.empty())
                entries.push_back(f.data[0]);
        return entries;
    }

    // Command codes the card received since the last clear.
    std::vector<uint8_t> commands() const { return card->commandCodes(); }
    long count(uint8_t command) const
    {
        const std::vector<uint8_t> c = commands();
        return std::count(c.begin(), c.end(), command);
    }
    // Card key numbers of the authentications the card saw.
    std::vector<int> cardAuthentications() const
    {
        std::vector<int> keys;
        for (const auto& f : card->frames())
            if (f.command.size() >= 2 && (f.command[0] == 0x0A || f.command[0] == 0x1A || f.command[0] == 0xAA))
                keys.push_back(f.command[1]);
        return keys;
    }

    void clearRecords()
    {
        card->clearFrames();
        model->clearFrames();
    }
};

// The golden card of a Pelix format, read once by its reader.
template <class Reader>
struct ReadCard : PelixBench {
    std::shared_ptr<Reader> reader;
    VariantMap data;

    explicit ReadCard(const json& image) : PelixBench(image)
    {
        reader = std::make_shared<Reader>(tag, samList());
        clearRecords();
        auto read = reader->read(0, 0);
        if (read)
            data = read->data();
    }

    const Bytes& file(uint8_t no) const { return card->file(Reader::Aid, no).data; }
};

// A data map in the form of the *.data.json files.
inline json typed(const VariantMap& data)
{
    return typedCardData(data);
}

} // namespace PelixTest
