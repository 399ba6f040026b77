#pragma once
// A Dunmar card image on the EV2 card model in the simulated field, the
// MIFARE SAM model (entry 60: the card's access key, entry 0x71: the
// top-up MAC key, both AES) in slot 0, or a Harlo SAM, or no SAM; and the
// top-up MAC computed by the openssl program (AES-CMAC under entry 0x71's
// key, first four bytes: the MIFARE SAM model's offline MAC).

#include "cards/DunmarDES/CardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimDriver.h"
#include "support/CryptoCli.h"
#include "support/TypedCardData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace DunmarTest {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

enum class SamKind { None, Mifare, Harlo };

inline Bytes run(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

const Bytes AccessKey = run(0x60, 16); // SAM entry 60
const Bytes MacKey = run(0x71, 16);    // SAM entry 0x71

inline json loadJson(const std::string& name)
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/cards/DunmarDES/" + name);
    return json::parse(in);
}

// The top-up MAC of the 27 bytes, by the openssl program.
inline Bytes opensslMac(const Bytes& data)
{
    CryptoCli::TempDir dir;
    CryptoCli::writeFile(dir.file("in"), data);
    std::string errors;
    if (!CryptoCli::openssl({"mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + CryptoCli::toHex(MacKey), "-in",
                             dir.file("in").string(), "-out", dir.file("out").string(), "-binary", "CMAC"},
                            &errors)) {
        ADD_FAILURE() << "openssl mac: " << errors;
        return Bytes(4, 0);
    }
    Bytes mac = CryptoCli::readFile(dir.file("out"));
    mac.resize(4);
    return mac;
}

// A top-up record with its MAC in bytes 27 to 30.
inline Bytes sealed(Bytes record)
{
    record.resize(64, 0x00);
    const Bytes mac = opensslMac(Bytes(record.begin(), record.begin() + 27));
    std::copy(mac.begin(), mac.end(), record.begin() + 27);
    return record;
}

// Every top-up record of application 5 in the image gets its MAC.
inline json sealTopups(json image)
{
    for (json& app : image["applications"])
        for (json& file : app["files"])
            if (file["no"] == 8)
                for (json& r : file["records"])
                    r = CryptoCli::toHex(sealed(CryptoCli::fromHex(r.get<std::string>())));
    return image;
}

// The image with every file of application 5 given free access.
inline json freeAccess(json image)
{
    for (json& file : image["applications"][0]["files"])
        file["access"] = "0xEEEE";
    return image;
}

struct DunmarBench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<Sim::MifareSamModel> model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    std::shared_ptr<SimDESFire> card;
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<NFC::SAM> sam;
    std::shared_ptr<DunmarDES::CardReader> reader;

    explicit DunmarBench(const json& image, SamKind kind = SamKind::Mifare)
    {
        storeAes(60, AccessKey);
        storeAes(0x71, MacKey);
        Bytes atr;
        if (kind == SamKind::Mifare) {
            driver->putSam(0, model);
            sam = std::make_shared<NFC::MifareSAM>(slot(0, atr), atr);
        } else if (kind == SamKind::Harlo) {
            driver->putSam(0, Sim::HarloSamModel::make());
            sam = std::make_shared<NFC::Harlosam>(slot(0, atr), atr);
        }
        // The card's keys come from the model whether or not it sits in a slot.
        card = SimDESFireImage::make(image, {model, nullptr});
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), NFC::Tag::MifareDESFire, uid, ats);
        reader = newReader();
    }

    // A reader as the factory makes one for a card found anew.
    std::shared_ptr<DunmarDES::CardReader> newReader()
    {
        auto r = DunmarDES::CardReader::make(tag, sam);
        card->clearFrames();
        model->clearFrames();
        return r;
    }

    std::string compare(const json& image) const { return SimDESFireImage::compare(*card, image, {model, nullptr}); }
    json dump() const { return SimDESFireImage::dump(*card); }

    // The card frames since the last clear that start with command.
    std::vector<Bytes> framesOf(uint8_t command) const
    {
        std::vector<Bytes> out;
        for (const auto& f : card->frames())
            if (!f.command.empty() && f.command[0] == command)
                out.push_back(f.command);
        return out;
    }

    // The committed records of a file of application 5, newest first.
    std::vector<Bytes> records(uint8_t file)
    {
        const auto& r = card->file(DunmarDES::CardReader::Aid, file).records;
        return std::vector<Bytes>(r.rbegin(), r.rend());
    }

    const Bytes& fileData(uint8_t file) { return card->file(DunmarDES::CardReader::Aid, file).data; }

private:
    void storeAes(int no, const Bytes& key)
    {
        Sim::MifareSamModel::KeyEntry& e = model->keyEntry(no);
        e.keyA = e.keyB = e.keyC = key;
        e.verA = 0;
        e.verB = 1;
        e.verC = 2;
        e.setSet(0x2000); // AES-128
        e.used = true;
    }

    std::shared_ptr<NFC::ISO7816> slot(int n, Bytes& atr)
    {
        auto l = std::make_shared<NFC::ISO7816>(driver, n);
        l->powerOn(&atr);
        return l;
    }
};

} // namespace DunmarTest
