// Card creation of KeltoDESv1::CardReader: pre-personalisation and the
// reset of a production card.

#include "cards/KeltoDESv1/CardReader.h"

#include "Vastrel/Clock.h"

#include <iostream>

namespace KeltoDESv1 {

using Level = Log::Level;
using NFC::DESFire;

namespace {

// The PICC master key of a card personalised before (diversified with the UID).
constexpr uint8_t PiccEntry = 6;
// Application key 5 of a production card.
constexpr uint8_t ResetKey = 5;
constexpr uint8_t ResetEntry = 19;
constexpr uint8_t Diversified = 0x11;
constexpr uint8_t ApplicationKeys = 6;

struct LayoutFile {
    enum Kind { Standard, Backup, Value, Linear };
    uint8_t no;
    Kind kind;
    uint32_t size; // bytes; linear record files: the record size (10 records)
    uint16_t access;
};

// The pre-personalisation layout, in creation order; every file MACed.
const LayoutFile Layout[] = {
    {0, LayoutFile::Backup, 29, 0xE11F},    {1, LayoutFile::Linear, 1, 0xE31F},     {2, LayoutFile::Backup, 29, 0xE32F},
    {3, LayoutFile::Backup, 29, 0xE32F},    {4, LayoutFile::Backup, 29, 0xE32F},    {5, LayoutFile::Backup, 29, 0xE32F},
    {6, LayoutFile::Backup, 29, 0xE32F},    {8, LayoutFile::Standard, 32, 0xEFFF},  {9, LayoutFile::Backup, 29, 0xE32F},
    {10, LayoutFile::Backup, 29, 0xE32F},   {11, LayoutFile::Backup, 29, 0xE32F},   {12, LayoutFile::Value, 0, 0x332F},
    {13, LayoutFile::Value, 0, 0x332F},     {14, LayoutFile::Value, 0, 0x332F},     {15, LayoutFile::Value, 0, 0x332F},
    {16, LayoutFile::Backup, 29, 0xE22F},   {17, LayoutFile::Backup, 29, 0xE22F},   {18, LayoutFile::Backup, 29, 0xE22F},
    {19, LayoutFile::Backup, 29, 0xE22F},   {20, LayoutFile::Backup, 29, 0xE22F},   {21, LayoutFile::Backup, 29, 0xE22F},
    {22, LayoutFile::Backup, 29, 0xE22F},   {23, LayoutFile::Backup, 29, 0xE22F},   {24, LayoutFile::Backup, 31, 0xE32F},
    {25, LayoutFile::Backup, 30, 0xE32F},   {27, LayoutFile::Backup, 32, 0x344F},   {28, LayoutFile::Backup, 32, 0x344F},
    {29, LayoutFile::Linear, 1, 0xE34F},    {30, LayoutFile::Standard, 2, 0xE32F},
};

} // namespace

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    // Without SAM keys the only layout left is one that this reader cannot
    // read (it lacks file 0): the card is not formatted for it.
    if (!m_sam) {
        setError("create", "No active SAM");
        return nullptr;
    }
    clearCache();
    return prePerso ? prePersonalise(start) : resetProductionCard(start);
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
        !authenticate(0, Bytes()) || !createLayout())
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

bool CardReader::createLayout()
{
    const auto comm = DESFire::MACed;
    for (const LayoutFile& f : Layout) {
        bool ok = false;
        switch (f.kind) {
        case LayoutFile::Standard:
            ok = createDataFile(f.no, f.size, comm, f.access);
            break;
        case LayoutFile::Backup:
            ok = createBackupDataFile(f.no, f.size, comm, f.access);
            break;
        case LayoutFile::Value:
            ok = createValueFile(f.no, 0, 0, 0x7FFFFFFF, comm, f.access, false, false);
            break;
        case LayoutFile::Linear:
            ok = createLinearRecordFile(f.no, f.size, 10, comm, f.access);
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
