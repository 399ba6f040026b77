#pragma once
// A KeltoDESv1 reader on a DESFire card image in the simulated field, with
// the MIFARE SAM model holding entry 34 (the counters' card key 3, version
// 0xFF, diversified with 0x88 and the UID), entry 6 (a PICC master key) and
// entry 19 (application key 5).

#include "cards/KeltoDESv1/CardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "sam/MifareSAM.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimDriver.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KeltoTest {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline json loadJson(const std::string& name)
{
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/cards/KeltoDESv1/" + name);
    return json::parse(in);
}

const Bytes CounterKey = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
const Bytes PiccKey = {0x60, 0x62, 0x64, 0x66, 0x68, 0x6A, 0x6C, 0x6E, 0x70, 0x72, 0x74, 0x76, 0x78, 0x7A, 0x7C, 0x7E};
const Bytes AppKey5 = {0x19, 0x29, 0x39, 0x49, 0x59, 0x69, 0x79, 0x89, 0x99, 0xA9, 0xB9, 0xC9, 0xD9, 0xE9, 0xF9, 0x0B};

// The data map as {"key": ["Type", "text"]}, the form of golden.data.json.
inline json typed(const VariantMap& data)
{
    static const char* const names[] = {"Null", "String", "Int", "UInt", "Double", "Bool", "Map"};
    json out = json::object();
    for (const std::string& key : data.keys())
        out[key] = json::array({names[static_cast<int>(data[key].type())], data[key].toString()});
    return out;
}

// A hand-built bit string: fields given as (value, width) in stream order,
// padded with zero bits to size bytes; hex text.
inline std::string bitString(const std::vector<std::pair<uint64_t, int>>& fields, size_t size = 29)
{
    std::string s;
    for (const auto& [value, width] : fields)
        for (int i = width - 1; i >= 0; --i)
            s += i < 64 && (value >> i) & 1 ? '1' : '0';
    if (s.size() > size * 8)
        s.resize(size * 8);
    s.resize(size * 8, '0');
    std::string out;
    static const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < s.size(); i += 8) {
        int b = std::stoi(s.substr(i, 8), nullptr, 2);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The application of a personalised card in the pre-personalisation layout
// (every file MACed), file data given by number as hex, counters 12 to 15.
inline json keltoApplication(const std::map<int, std::string>& data = {}, const std::vector<uint32_t>& counters = {0, 0, 0, 0})
{
    json files = json::array();
    auto access = [](uint16_t a) { return "0x" + std::string(1, "0123456789ABCDEF"[a >> 12]) +
                                          "0123456789ABCDEF"[(a >> 8) & 15] + "0123456789ABCDEF"[(a >> 4) & 15] +
                                          "0123456789ABCDEF"[a & 15]; };
    auto dataFile = [&](int no, const char* kind, int size, uint16_t a) {
        json f = {{"no", no}, {"kind", kind}, {"comm", "maced"}, {"access", access(a)}, {"size", size}};
        if (data.count(no))
            f["data"] = data.at(no);
        files.push_back(f);
    };
    auto recordFile = [&](int no, uint16_t a) {
        files.push_back({{"no", no}, {"kind", "linear"}, {"comm", "maced"}, {"access", access(a)},
                         {"recordSize", 1}, {"maxRecords", 10}});
    };
    dataFile(0, "backup", 29, 0xE11F);
    recordFile(1, 0xE31F);
    for (int no = 2; no <= 6; ++no)
        dataFile(no, "backup", 29, 0xE32F);
    dataFile(8, "standard", 32, 0xEFFF);
    for (int no = 9; no <= 11; ++no)
        dataFile(no, "backup", 29, 0xE32F);
    for (int no = 12; no <= 15; ++no)
        files.push_back({{"no", no}, {"kind", "value"}, {"comm", "maced"}, {"access", "0x332F"}, {"lower", 0},
                         {"upper", 0x7FFFFFFF}, {"value", counters.at(static_cast<size_t>(no - 12))},
                         {"limitedCredit", false}, {"limitedCreditValue", 0}, {"freeGetValue", false}});
    for (int no = 16; no <= 23; ++no)
        dataFile(no, "backup", 29, 0xE22F);
    dataFile(24, "backup", 31, 0xE32F);
    dataFile(25, "backup", 30, 0xE32F);
    dataFile(27, "backup", 32, 0x344F);
    dataFile(28, "backup", 32, 0x344F);
    recordFile(29, 0xE34F);
    dataFile(30, "standard", 2, 0xE32F);

    json keys = json::array();
    for (int k = 0; k < 6; ++k)
        keys.push_back({{"source", "factory"}});
    keys[3] = {{"source", "mifareSam"}, {"entry", 34}, {"entryVersion", 255}, {"mode", "0x01"}, {"prefix88", true}};
    keys[5] = {{"source", "mifareSam"}, {"entry", 19}, {"mode", "0x11"}};
    return {{"aid", "F01010"}, {"keySettings", "0x0B"}, {"keyType", "TDES"}, {"keys", keys}, {"files", files}};
}

inline json keltoCard(const std::map<int, std::string>& data = {}, const std::vector<uint32_t>& counters = {0, 0, 0, 0})
{
    return {{"uid", "04A1B2C3D4E580"}, {"applications", json::array({keltoApplication(data, counters)})}};
}

// Entry no holds key for native DESFire authentication at versions ver,
// ver + 1 and ver + 2 (mod 256).
inline void storeKey(Sim::MifareSamModel& model, int no, const Bytes& key, uint8_t ver)
{
    Sim::MifareSamModel::KeyEntry& e = model.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = ver;
    e.verB = static_cast<uint8_t>(ver + 1);
    e.verC = static_cast<uint8_t>(ver + 2);
    e.setSet(0x0000);
    e.used = true;
}

inline std::shared_ptr<Sim::MifareSamModel> keltoSamModel()
{
    auto model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    storeKey(*model, 34, CounterKey, 0xFF);
    storeKey(*model, 6, PiccKey, 0);
    storeKey(*model, 19, AppKey5, 0);
    return model;
}

struct KeltoBench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    std::shared_ptr<NFC::ISO14443> link = std::make_shared<NFC::ISO14443>(driver);
    std::shared_ptr<Sim::MifareSamModel> model = keltoSamModel();
    std::shared_ptr<NFC::SAM> sam;
    std::shared_ptr<SimDESFire> card;
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<KeltoDESv1::CardReader> reader;

    explicit KeltoBench(const json& image, bool withSam = true)
    {
        card = SimDESFireImage::make(image, sams());
        driver->putCard(card);
        int type = 0;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        tag = NFC::Tag::make(link, NFC::Tag::MifareDESFire, uid, ats);
        if (withSam) {
            driver->putSam(0, model);
            auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
            Bytes atr;
            slot->powerOn(&atr);
            sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        }
        reader = std::make_shared<KeltoDESv1::CardReader>(tag, sam);
        card->clearFrames();
        model->clearFrames();
    }

    SimDESFireImage::Sams sams() const { return {model, nullptr}; }
    json dump() const { return SimDESFireImage::dump(*card); }
    std::string compare(const json& image) const { return SimDESFireImage::compare(*card, image, sams()); }

    // Card commands since the last clear (first byte of each).
    std::vector<uint8_t> commands() const { return card->commandCodes(); }
    // Authentications the card saw (0x0A native, 0x1A ISO), as card key numbers.
    std::vector<int> authentications() const
    {
        std::vector<int> keys;
        for (const auto& f : card->frames())
            if (f.command.size() >= 2 && (f.command[0] == 0x0A || f.command[0] == 0x1A))
                keys.push_back(f.command[1]);
        return keys;
    }
    // PICC authentications the SAM model ran (AuthenticatePICC part 1), as entry numbers.
    std::vector<int> samAuthentications() const
    {
        std::vector<int> entries;
        for (const auto& f : model->frames())
            if (f.ins == 0x0A && f.data.size() >= 10) // part 1: entry, version, challenge
                entries.push_back(f.data[0]);
        return entries;
    }
};

} // namespace KeltoTest
