#include "cards/PexoFamily/FamilyReader.h"

#include "cards/Vek/CardReader.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

namespace Pexo {

using Level = Log::Level;
using NFC::DESFire;

FamilyReader::FamilyReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                           uint32_t aid, std::vector<FileSpec> layout)
    : DESFireCardReader(name, std::move(tag), std::move(sam)), m_aid(aid), m_layout(std::move(layout))
{
}

std::shared_ptr<RFID::Card> FamilyReader::createCard(bool vekTest)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    if (!m_sam) {
        setError("create", "No active SAM");
        return nullptr;
    }
    clearCache();

    if (vekTest && Vek::CardReader::identify(m_desfire)) {
        log(Level::Warning, "WARN: Vek card detected");
        if (findApplicationId(m_aid)) {
            log(Level::Warning, "WARN: Application already present. Skipping creation.");
            return read(0, 0);
        }
    } else {
        // identify left application 0 selected on the card (the base does
        // not know it), so this tries the PICC master key.
        if (authenticate(0, Bytes())) {
            log(Level::Info, "New card detected. Writing card master settings.");
            if (!writeMasterSettings())
                return nullptr;
        } else {
            log(Level::Info, "WARN: Card already initialized. Formatting card.");
            if (!selectApplication(0) || !authenticate(0, PiccEntry, true, Diversified, false, 0) || !format())
                return nullptr;
        }
    }
    if (!writeApplication())
        return nullptr;
    logDuration(start);
    return read(0, 0);
}

bool FamilyReader::writeMasterSettings()
{
    if (!authenticate(0, FactoryEntry, true, 0x00, false, 0))
        return false;
    if (!changeKeyPICC(0x23, 0, true, FactoryEntry, 0, PiccEntry, 0))
        return false;
    if (!selectApplication(0) || !authenticate(0, PiccEntry, true, Diversified, false, 0))
        return false;
    DESFire::KeySettings1 settings;
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = false;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    return changeKeySettings(settings);
}

bool FamilyReader::createFile(const FileSpec& f)
{
    const auto comm = DESFire::Enciphered;
    switch (f.kind) {
    case FileSpec::Standard:
        return createDataFile(f.no, f.size, comm, f.access);
    case FileSpec::Backup:
        return createBackupDataFile(f.no, f.size, comm, f.access);
    case FileSpec::Value:
        return createValueFile(f.no, f.initial, f.lower, f.upper, comm, f.access, false, false);
    case FileSpec::Cyclic:
        return createCyclicRecordFile(f.no, f.size, f.maxRecords, comm, f.access);
    }
    return false;
}

bool FamilyReader::writeApplication()
{
    if (!createApplication(m_aid, 3, false) || !selectApplication(m_aid) || !authenticate(0, Bytes()))
        return false;
    for (const FileSpec& f : m_layout)
        if (!createFile(f))
            return false;
    // The application's keys are still the factory key; the authenticated
    // key 0 is changed last.
    if (!authenticate(0, FactoryEntry, true, 0x00, false, 0) ||
        !changeKeyPICC(0x22, 1, false, FactoryEntry, 0, AppKeyEntry + 1, 0) ||
        !changeKeyPICC(0x22, 2, false, FactoryEntry, 0, AppKeyEntry + 2, 0) ||
        !changeKeyPICC(0x23, 0, false, FactoryEntry, 0, AppKeyEntry, 0))
        return false;
    if (!selectApplication(m_aid))
        return false;
    return authenticate(0, AppKeyEntry, true, Diversified, false, 0) &&
           authenticate(1, AppKeyEntry + 1, true, Diversified, false, 0) &&
           authenticate(2, AppKeyEntry + 2, true, Diversified, false, 0);
}

bool FamilyReader::authenticateKey(uint8_t key)
{
    return authenticate(key, static_cast<uint8_t>(AppKeyEntry + key), false, Diversified, false, 0);
}

unsigned long FamilyReader::recordsHeld(uint8_t file, unsigned long wanted)
{
    if (wanted == 0)
        return 0;
    DESFire::FileSettings settings;
    if (!getFileSettings(file, settings))
        return 0;
    return std::min<unsigned long>(wanted, settings.currentRecords);
}

bool FamilyReader::readLogRecord(VariantMap& data, uint8_t file, const std::string& section, unsigned long index,
                                 const RecordDecoder& decode, const std::string& operation)
{
    Bytes record;
    if (!readRecord(file, index, 32, record, true))
        return false;
    // The card does not hold that record: nothing to decode.
    if (record.empty()) {
        setError(operation, String::format("No record %lu in file %u", index, file));
        return false;
    }
    try {
        data.set(section + "/" + std::to_string(index), decode(record));
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    return true;
}

bool FamilyReader::readLogRecords(VariantMap& data, uint8_t file, const std::string& section,
                                  unsigned long count, const RecordDecoder& decode, const std::string& operation)
{
    if (count == 0)
        return true;
    for (unsigned long i = 0; i < count; ++i)
        if (!readLogRecord(data, file, section, i, decode, operation))
            return false;
    data[section + "/_size"] = Variant(count);
    return true;
}

void FamilyReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

} // namespace Pexo
