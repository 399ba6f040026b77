#pragma once
// A DESFire card model in the simulated reader's field with the DESFire card
// reader base on the other end, and the SAM of the case in a slot: none, the
// MIFARE SAM model, the Harlo SAM model, or a SAM of a kind the reader cannot
// use. The reader under test exposes its remembered state and caches.

#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"
#include "cards/DESFireCardReader.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "support/DESFireBench.h"
#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SamModelCrypto.h"
#include "sim/SimDESFire.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimDriver.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DESFireReaderTest {

using Bytes = std::vector<uint8_t>;
using FileSettings = NFC::DESFire::FileSettings;

inline Bytes seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i * 7);
    return b;
}

// The frame of the next exchange that starts with command is lost.
inline SimFault noAnswer(int command)
{
    SimFault f;
    f.kind = SimFault::NoAnswer;
    f.command = command;
    return f;
}

using DESFireTest::cat;
using Sim::SamCrypto::slice;

// The reader base with nothing of a format; its state is open to the test.
class TestReader : public RFID::DESFireCardReader
{
public:
    using RFID::DESFireCardReader::DESFireCardReader;

    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }

    uint32_t selected() const { return m_selectedAid; }
    uint32_t pair() const { return m_authPair; }
    std::set<uint32_t> settingsFiles() const { return keys(m_fileSettings); }
    std::set<uint32_t> dataFiles() const { return keys(m_dataFiles); }
    std::set<uint32_t> valueFiles() const { return keys(m_valueFiles); }
    std::optional<Bytes> dataEntry(uint32_t file) const
    {
        auto it = m_dataFiles.find(file);
        return it == m_dataFiles.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
    std::optional<uint32_t> valueEntry(uint32_t file) const
    {
        auto it = m_valueFiles.find(file);
        return it == m_valueFiles.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }
    // Puts entries into the three caches as a format's earlier reads would.
    void seedCaches(const std::set<uint32_t>& settings, const std::set<uint32_t>& data,
                    const std::set<uint32_t>& values)
    {
        for (uint32_t f : settings)
            m_fileSettings[f] = FileSettings();
        for (uint32_t f : data)
            m_dataFiles[f] = Bytes(4, 0xEE);
        for (uint32_t f : values)
            m_valueFiles[f] = 1;
    }

private:
    template <class Map>
    static std::set<uint32_t> keys(const Map& m)
    {
        std::set<uint32_t> s;
        for (const auto& e : m)
            s.insert(e.first);
        return s;
    }
};

enum class SamKind { None, Mifare, Harlo, Unsupported };

inline const char* samName(SamKind k)
{
    switch (k) {
    case SamKind::None:
        return "no SAM";
    case SamKind::Mifare:
        return "MIFARE SAM";
    case SamKind::Harlo:
        return "Harlo SAM";
    case SamKind::Unsupported:
        return "unsupported SAM";
    }
    return "";
}

// Key entry no of the MIFARE SAM model holds key (versions 0, 1, 2) for the
// native DESFire authentication.
inline void storeDESFireKey(Sim::MifareSamModel& model, int no, const Bytes& key)
{
    Sim::MifareSamModel::KeyEntry& e = model.keyEntry(no);
    e.keyA = e.keyB = e.keyC = key;
    e.verA = 0;
    e.verB = 1;
    e.verC = 2;
    e.setSet(0x0000);
    e.used = true;
}

// Card keys of the bench: the MIFARE SAM model holds them in its entries.
const Bytes ZeroKey(16, 0x00);
const Bytes Key18 = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const Bytes Key19 = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// The application and other application of the bench.
constexpr uint32_t App = 0x112233;
constexpr uint32_t OtherApp = 0x445566;

// A two-key triple-DES key diversified with the UID (NXP AN10922), as a
// MIFARE SAM model holding the key makes it for mode 0x11.
inline Bytes diversified(const Bytes& key, const Bytes& uid)
{
    auto model = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    Sim::MifareSamModel::KeyEntry& e = model->keyEntry(1);
    e.keyA = key;
    e.setSet(0x0800); // two-key triple DES
    e.used = true;
    return *model->piccKey(1, 0, 0x11, uid);
}

inline SimDESFire::File dataFile(uint8_t type, uint8_t comm, uint16_t access, const Bytes& data)
{
    SimDESFire::File f;
    f.type = type;
    f.comm = comm;
    f.access = access;
    f.data = f.pendingData = data;
    return f;
}

inline SimDESFire::File valueFile(uint8_t comm, uint16_t access, int32_t value)
{
    SimDESFire::File f;
    f.type = 2;
    f.comm = comm;
    f.access = access;
    f.value = f.pendingValue = value;
    f.lower = 0;
    f.upper = 100000;
    return f;
}

inline SimDESFire::File recordFile(uint8_t comm, uint16_t access, uint32_t size, uint32_t max,
                                   std::vector<Bytes> records)
{
    SimDESFire::File f;
    f.type = 4;
    f.comm = comm;
    f.access = access;
    f.recordSize = size;
    f.maxRecords = max;
    f.records = std::move(records);
    return f;
}

// The card of the bench. PICC key 0: the zero key, settings 0x0F. App (2K3DES):
// key 0 zero, key 1 = Key18 (MIFARE SAM entry 18, mode 0x00), key 2 = Key19
// diversified with the UID (entry 19, mode 0x11). Files, all plain with key 1
// for every right but change (0x1110) unless said:
//   1 standard 64 bytes, 2 backup 32 bytes, 3 value 1000, 4 cyclic 16-byte
//   records (two held), 5 standard 32 bytes MACed, 6 standard 32 bytes
//   enciphered, 7 value 500 enciphered, 8 standard 32 bytes enciphered with
//   free access (0xEEEE), 9 standard 32 bytes with key 0 rights (0x0000).
// OtherApp: one key (zero), no files.
struct Bench {
    std::shared_ptr<SimDriver> driver = SimDriver::make(2);
    // The card model behind a hook that may change its answers.
    std::shared_ptr<DESFireTest::TamperCard> wrapper = std::make_shared<DESFireTest::TamperCard>();
    std::shared_ptr<SimDESFire> card = wrapper->inner;
    std::shared_ptr<NFC::ISO14443> link = std::make_shared<NFC::ISO14443>(driver);
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<Sim::MifareSamModel> mifareModel;
    std::shared_ptr<Sim::HarloSamModel> harloModel;
    std::shared_ptr<NFC::SAM> sam;

    explicit Bench(SamKind kind = SamKind::Mifare, const std::function<void(SimDESFire&)>& shape = nullptr)
    {
        setUpSam(kind);
        SimDESFire& c = *card;
        c.addApplication(App, 0x0F, SimDESFire::KeyType::TDES, 3);
        c.setKey(App, 1, Key18);
        c.setKey(App, 2, diversified(Key19, c.uid()));
        c.addFile(App, 1, dataFile(0, 0, 0x1110, seq(0x01, 64)));
        c.addFile(App, 2, dataFile(1, 0, 0x1110, seq(0x40, 32)));
        c.addFile(App, 3, valueFile(0, 0x1110, 1000));
        c.addFile(App, 4, recordFile(0, 0x1110, 16, 5, {seq(0x80, 16), seq(0x90, 16)}));
        c.addFile(App, 5, dataFile(0, 1, 0x1110, seq(0x50, 32)));
        c.addFile(App, 6, dataFile(0, 3, 0x1110, seq(0x60, 32)));
        c.addFile(App, 7, valueFile(3, 0x1110, 500));
        c.addFile(App, 8, dataFile(0, 3, 0xEEEE, seq(0x70, 32)));
        c.addFile(App, 9, dataFile(0, 0, 0x0000, seq(0x30, 32)));
        c.addApplication(OtherApp, 0x0F, SimDESFire::KeyType::TDES, 1);
        if (shape)
            shape(c);
        putInField();
    }

    // The card of a card image, its SAM keys from the bench's SAM model.
    Bench(SamKind kind, const nlohmann::json& image)
    {
        setUpSam(kind);
        wrapper->inner = card = SimDESFireImage::make(image, sams());
        putInField();
    }

    SimDESFireImage::Sams sams() const { return {mifareModel, harloModel}; }

    std::shared_ptr<TestReader> reader(RFID::DESFireCardReader::KeyMap keys = {})
    {
        auto r = std::make_shared<TestReader>("DESFireTest", tag, sam, std::move(keys));
        card->clearFrames();
        return r;
    }

    // Commands the card received since the last clear (first byte of each).
    std::vector<uint8_t> commands() const
    {
        return card->commandCodes();
    }

    // The Harlo SAM model's last frame of an instruction.
    std::optional<Sim::HarloSamModel::Frame> lastHarloFrame(uint8_t ins) const
    {
        std::optional<Sim::HarloSamModel::Frame> last;
        for (const auto& f : harloModel->frames())
            if (f.ins == ins)
                last = f;
        return last;
    }

private:
    Bytes atr;

    // The SAM model and its protocol object first: images name its keys.
    void setUpSam(SamKind kind)
    {
        switch (kind) {
        case SamKind::None:
            break;
        case SamKind::Mifare:
            mifareModel = Sim::MifareSamModel::av2WithMaster(ZeroKey);
            storeKey(14, ZeroKey);
            for (int entry : {16, 17})
                storeKey(entry, seq(static_cast<uint8_t>(entry), 16));
            storeKey(18, Key18);
            storeKey(19, Key19);
            driver->putSam(0, mifareModel);
            sam = std::make_shared<NFC::MifareSAM>(slot(0), atr);
            break;
        case SamKind::Harlo: {
            harloModel = Sim::HarloSamModel::make();
            driver->putSam(0, harloModel);
            auto harlo = std::make_shared<NFC::Harlosam>(slot(0), atr);
            NFC::Harlosam::SAMinfo info;
            harlo->selectFile(info);
            harloModel->clearFrames();
            sam = harlo;
            break;
        }
        case SamKind::Unsupported:
            sam = NFC::SAM::make(nullptr, {}, NFC::SAM::Generic);
            break;
        }
    }

    void putInField()
    {
        driver->putCard(wrapper);
        int type = 0;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 0);
        tag = NFC::Tag::make(link, NFC::Tag::MifareDESFire, uid, ats);
        card->clearFrames();
    }

    std::shared_ptr<NFC::ISO7816> slot(int n)
    {
        auto l = std::make_shared<NFC::ISO7816>(driver, n);
        l->powerOn(&atr);
        return l;
    }

    void storeKey(int no, const Bytes& key) { storeDESFireKey(*mifareModel, no, key); }
};

} // namespace DESFireReaderTest
