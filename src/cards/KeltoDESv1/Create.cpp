// Card creation of KeltoDESv1::CardReader: the plain application of a card
// without SAM keys, pre-personalisation and the reset of a production card.

#include "cards/KeltoDESv1/CardReader.h"

#include "Vastrel/Clock.h"

#include <iostream>

namespace KeltoDESv1 {

using Level = Log::Level;
using NFC::DESFire;

namespace {

// The PICC master key of a card personalised before (diversified with the UID).
constexpr uint8_t PiccEntry = 6;
// The PICC master key a card without SAM keys is named by; the base then
// authenticates with the zero key.
constexpr uint8_t PlainPiccEntry = 7;
// Application key 5 of a production card.
constexpr uint8_t ResetKey = 5;
constexpr uint8_t ResetEntry = 19;
constexpr uint8_t Diversified = 0x11;
constexpr uint8_t ApplicationKeys = 6;

} // namespace

struct FileLayout {
    struct File {
        enum Kind { Standard, Backup, Value, Linear, Cyclic };
        uint8_t no;
        Kind kind;
        uint32_t size; // bytes; record files: the record size (10 records); value files: the initial value
        uint16_t access;
    };
    NFC::DESFire::FileCommSet comm;
    uint32_t valueUpper; // value files: lower limit 0
    bool valueOpen;      // value files: limited credit and free get value
    std::vector<File> files; // in creation order
};

namespace {

using File = FileLayout::File;

// The plain application of a card without SAM keys, every file free. The
// reader cannot read it back (it has no file 0).
const FileLayout PlainLayout = {
    DESFire::Plain,
    0xFFFFFF,
    true,
    {
        {1, File::Standard, 16, 0xEEEE}, {2, File::Backup, 16, 0xEEEE},   {3, File::Backup, 16, 0xEEEE},
        {4, File::Backup, 16, 0xEEEE},   {5, File::Value, 0, 0xEEEE},     {8, File::Value, 0, 0xEEEE},
        {9, File::Value, 0xFFFF, 0xEEEE}, {10, File::Cyclic, 32, 0xEEEE}, {11, File::Cyclic, 32, 0xEEEE},
        {12, File::Standard, 32, 0xEEEE}, {13, File::Backup, 24, 0xEEEE}, {14, File::Backup, 24, 0xEEEE},
    }};

// The pre-personalisation layout.
const FileLayout PrePersoLayout = {
    DESFire::MACed,
    0x7FFFFFFF,
    false,
    {
        {0, File::Backup, 29, 0xE11F},  {1, File::Linear, 1, 0xE31F},    {2, File::Backup, 29, 0xE32F},
        {3, File::Backup, 29, 0xE32F},  {4, File::Backup, 29, 0xE32F},   {5, File::Backup, 29, 0xE32F},
        {6, File::Backup, 29, 0xE32F},  {8, File::Standard, 32, 0xEFFF}, {9, File::Backup, 29, 0xE32F},
        {10, File::Backup, 29, 0xE32F}, {11, File::Backup, 29, 0xE32F},  {12, File::Value, 0, 0x332F},
        {13, File::Value, 0, 0x332F},   {14, File::Value, 0, 0x332F},    {15, File::Value, 0, 0x332F},
        {16, File::Backup, 29, 0xE22F}, {17, File::Backup, 29, 0xE22F},  {18, File::Backup, 29, 0xE22F},
        {19, File::Backup, 29, 0xE22F}, {20, File::Backup, 29, 0xE22F},  {21, File::Backup, 29, 0xE22F},
        {22, File::Backup, 29, 0xE22F}, {23, File::Backup, 29, 0xE22F},  {24, File::Backup, 31, 0xE32F},
        {25, File::Backup, 30, 0xE32F}, {27, File::Backup, 32, 0x344F},  {28, File::Backup, 32, 0x344F},
        {29, File::Linear, 1, 0xE34F},  {30, File::Standard, 2, 0xE32F},
    }};

} // namespace

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    clearCache();
    if (!m_sam)
        return createPlainApplication(start);
    return prePerso ? prePersonalise(start) : resetProductionCard(start);
}

std::shared_ptr<RFID::Card> CardReader::createPlainApplication(double start)
{
    // The keys are named as with a SAM; without one the base takes the
    // zero key of card key 0 at both levels.
    if (!selectApplication(0) || !authenticate(0, PlainPiccEntry, false, Diversified, false, 0) || !format() ||
        !createApplication(m_aid, 1, true) || !selectApplication(m_aid) ||
        !authenticate(ResetKey, ResetEntry, false, Diversified, false, 0) ||
        !createLayout(PlainLayout))
        return nullptr;
    logDuration(start);
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::prePersonalise(double start)
{
    if (!selectApplication(0))
        return nullptr;
    if (authenticate(0, Bytes())) {
        log(Level::Info, "Successful authentication with fixed zeros key ===> This is an empty card!");
    } else if (authenticate(0, PiccEntry, true, Diversified, false, 0)) {
        log(Level::Info, "Successful authentication with 0x%02X SAM key ===> This is an already personalized card!",
            PiccEntry);
    } else {
        log(Level::Error, "Authentication failed ===> Pre-personalization aborted!");
        return nullptr;
    }
    if (!format() || !createApplication(m_aid, ApplicationKeys, false) || !selectApplication(m_aid) ||
        !authenticate(0, Bytes()) || !createLayout(PrePersoLayout))
        return nullptr;
    std::cout << std::string(47, '2') << std::endl;

    logDuration(start);
    // The application's keys are still the card maker's: the issuer
    // personalises them, and until then the counters cannot be read.
    log(Level::Info, "Application %06x created; it awaits the issuer's keys", m_aid);
    auto card = RFID::Card::make(m_tag, m_name);
    m_activeCard = card;
    return card->clone();
}

bool CardReader::createLayout(const FileLayout& layout)
{
    const auto comm = layout.comm;
    for (const File& f : layout.files) {
        bool ok = false;
        switch (f.kind) {
        case File::Standard:
            ok = createDataFile(f.no, f.size, comm, f.access);
            break;
        case File::Backup:
            ok = createBackupDataFile(f.no, f.size, comm, f.access);
            break;
        case File::Value:
            ok = createValueFile(f.no, f.size, 0, layout.valueUpper, comm, f.access, layout.valueOpen,
                                 layout.valueOpen);
            break;
        case File::Linear:
            ok = createLinearRecordFile(f.no, f.size, 10, comm, f.access);
            break;
        case File::Cyclic:
            ok = createCyclicRecordFile(f.no, f.size, 10, comm, f.access);
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

std::shared_ptr<RFID::Card> CardReader::resetProductionCard(double start)
{
    if (!selectApplication(m_aid) || !authenticate(ResetKey, ResetEntry, false, Diversified, false, 0))
        return nullptr;
    log(Level::Warning, "Production card detected. Resetting card.");

    auto writeZeros = [this](uint32_t file, unsigned long size, uint8_t first) {
        Bytes data(size, 0x00);
        data[0] = first;
        return writeDataFile(file, size, data, 0, true, false, Bytes());
    };
    const bool ok = writeZeros(0, 29, 0x01) && writeZeros(1, 16, 0) && writeZeros(2, 16, 0) &&
                    writeZeros(3, 16, 0) && writeZeros(4, 16, 0) && writeValueFile(5, 0) && writeValueFile(8, 0) &&
                    clearRecords(10) && clearRecords(11) && writeZeros(12, 32, 0) && writeZeros(13, 24, 0) &&
                    writeZeros(14, 24, 0) && commitTransaction();
    if (!ok)
        return nullptr;
    logDuration(start);
    return read(0, 0);
}

} // namespace KeltoDESv1
