// The file, value, record, application and key operations of RFID::DESFireCardReader.

#include "cards/DESFireCardReader.h"
#include "cards/DESFireKeySettings.h"

#include <algorithm>

namespace RFID {

namespace {

using Status = NFC::DESFire::Error;
// The protocol's success status; every card call below is compared against it before any cache is
// touched.
constexpr Status Ok = NFC::DESFire::OperationOk;

using DESFireFileAccess::fileByte;

} // namespace

// Settings are fetched once per file number and then served from m_fileSettings until the caches
// are emptied or a record operation erases the entry; out is only written on success.
bool DESFireCardReader::getFileSettings(uint32_t fileNo, NFC::DESFire::FileSettings& out)
{
    auto it = m_fileSettings.find(fileNo);
    if (it != m_fileSettings.end()) {
        log(Log::Level::Info, "Cached File Settings   : id=%d", static_cast<int>(fileNo));
        out = it->second;
        return true;
    }
    log(Log::Level::Info, "Gettting File Settings : id = %d", static_cast<int>(fileNo));
    NFC::DESFire::FileSettings settings;
    // The card sees only the file number's low byte, so 0x105 is sent as file 5.
    Status code = m_desfire->getFileSettings(fileByte(fileNo), settings);
    if (code != Ok)
        return failed("getFileSettings", code);
    out = settings;
    // Cached so readFlags and writeFlags can decide the communication mode of later operations on
    // this file without another exchange.
    m_fileSettings[fileNo] = settings;
    return true;
}

// --- data files ---

void DESFireCardReader::patchDataEntry(uint32_t fileNo, unsigned long offset, const Bytes& bytes)
{
    // DESFireFileAccess::patchEntry applies the rule in the class comment: the bytes join the
    // entry only when offset is at or inside its current length, or start a new entry at offset 0.
    DESFireFileAccess::patchEntry(m_dataFiles, fileNo, offset, bytes);
}

// Served from the cache only for a nonzero size whose whole range is already known; otherwise the
// card is read and the answer patched into the entry.
bool DESFireCardReader::readDataFile(uint32_t fileNo, unsigned long size, Bytes& out, unsigned long offset,
                                     bool enciphered)
{
    auto it = m_dataFiles.find(fileNo);
    // Example: an entry of 32 bytes answers offset 16, size 16 (end 32) from memory, but offset
    // 20, size 16 (end 36) goes to the card. Size 0 never uses the cache.
    if (size != 0 && it != m_dataFiles.end() && offset + size <= it->second.size()) {
        log(Log::Level::Info, "Cached   'Data' file   : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
        // Copies exactly the requested slice, never the whole entry.
        out.assign(it->second.begin() + static_cast<long>(offset),
                   it->second.begin() + static_cast<long>(offset + size));
        return true;
    }
    log(Log::Level::Info, "Reading  'Data' file   : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
    bool mac = false;
    // readFlags may replace the caller's enciphered flag and sets mac from the cached settings; it
    // fails before any exchange when the card would send protected data nothing here can handle.
    if (!readFlags(fileNo, Access::Read, "readDataFile", enciphered, mac))
        return false;
    Bytes data;
    Status code = m_desfire->readData(fileByte(fileNo), static_cast<uint32_t>(offset), static_cast<uint32_t>(size),
                                     data, enciphered, mac);
    if (code != Ok)
        return failed("readDataFile", code);
    // The range asked for and nothing else: longer answers carry bytes
    // (a MAC, padding) that are not the file's.
    if (size != 0 && data.size() != size) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    // A size-0 read returns the rest of the file with no length check and is not cached, because
    // its length was not fixed by the caller.
    if (size != 0)
        patchDataEntry(fileNo, offset, data);
    out = data;
    return true;
}

// A write is skipped when the cache already shows the same bytes at that range, so repeating a
// write costs no card exchange.
bool DESFireCardReader::writeDataFile(uint32_t fileNo, unsigned long size, const Bytes& data, unsigned long offset,
                                      bool encipher, bool mac, const Bytes& readyMac)
{
    // The whole vector goes to the card and size bytes are compared: they
    // must agree, or the card and the cache would be told different things.
    if (data.size() != size) {
        setError("writeDataFile", "Data length differs from the size to write");
        return false;
    }
    // End of the written range, used to test that the entry covers it before comparing.
    const unsigned long end = offset + size;
    auto it = m_dataFiles.find(fileNo);
    // Example: entry of 32 bytes, offset 8, size 8: end 16 fits, so bytes 8..15 of the entry are
    // compared with data; any difference, or an entry shorter than 16, sends the write.
    if (it != m_dataFiles.end() && it->second.size() >= end &&
        std::equal(data.begin(), data.end(), it->second.begin() + static_cast<long>(offset))) {
        log(Log::Level::Info, "Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo,
            static_cast<int>(size), static_cast<int>(offset));
        return true;
    }
    log(Log::Level::Info, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, static_cast<int>(size),
        static_cast<int>(offset));
    // The flags are settled only after the skip test, so a skipped write never fetches settings.
    if (!writeFlags(fileNo, Access::Write, "writeDataFile", encipher, mac))
        return false;
    // The whole data vector is sent; readyMac is passed through unchanged to the protocol object.
    Status code = m_desfire->writeData(fileByte(fileNo), static_cast<uint32_t>(offset), data, encipher, mac, readyMac);
    if (code != Ok)
        return failed("writeDataFile", code);
    // Only a successful write updates the entry, so a later identical write is skipped and a read
    // of that range is served from memory.
    patchDataEntry(fileNo, offset, data);
    return true;
}

// --- value files ---

bool DESFireCardReader::readValueFile(uint32_t fileNo, uint32_t& out, bool enciphered)
{
    // The cached value is returned without any exchange; it is set by a read, a value-file
    // creation or a successful debit or credit.
    auto it = m_valueFiles.find(fileNo);
    if (it != m_valueFiles.end()) {
        log(Log::Level::Info, "Cached   'Value' file  : id=%02x", fileNo);
        out = it->second;
        return true;
    }
    log(Log::Level::Info, "Reading  'Value' file  : id=%02x", fileNo);
    bool mac = false;
    // A value read is checked against the Value access right.
    if (!readFlags(fileNo, Access::Value, "readValueFile", enciphered, mac))
        return false;
    uint32_t value = 0;
    Status code = m_desfire->getValue(fileByte(fileNo), value, enciphered, mac);
    if (code != Ok)
        return failed("readValueFile", code);
    out = value;
    // Stored so debits, credits and writeValueFile can compute from it.
    m_valueFiles[fileNo] = value;
    return true;
}

// Shared body of debit and credit; the cached value must exist first, because after the card
// accepts the change the entry is adjusted by amount rather than read again.
bool DESFireCardReader::changeValue(bool debit, uint32_t fileNo, uint32_t amount, bool encipher, bool mac,
                                    bool reload, const Bytes& readyMac)
{
    if (!m_valueFiles.count(fileNo)) {
        uint32_t value = 0;
        // Asks for an enciphered read; readFlags may change that from the settings. A failing read
        // ends the change before anything is sent.
        if (!readValueFile(fileNo, value, true))
            return false;
    }
    const char* context = debit ? "debitValueFile" : "creditValueFile";
    if (reload)
        log(Log::Level::Info, "Reload   'Value' file  : id=%02x, value=%d", fileNo, static_cast<int>(amount));
    else if (debit)
        log(Log::Level::Info, "Debit    'Value' file  : id=%02x, value=%d", fileNo, static_cast<int>(amount));
    else
        log(Log::Level::Info, "Credit   'Value' file  : id=%02x, value=%d", fileNo, static_cast<int>(amount));
    // A debit is checked against the Value right, a credit against the Credit right.
    if (!writeFlags(fileNo, debit ? Access::Value : Access::Credit, context, encipher, mac))
        return false;
    Status code = debit ? m_desfire->debit(fileByte(fileNo), amount, encipher, mac, reload, readyMac)
                       : m_desfire->credit(fileByte(fileNo), amount, encipher, mac, reload, readyMac);
    if (code != Ok)
        return failed(context, code);
    uint32_t& entry = m_valueFiles[fileNo];
    // Example: cached 100, debit 30 leaves 70; credit 30 leaves 130. The cache follows at once,
    // whether or not the change is later committed.
    entry = debit ? entry - amount : entry + amount;
    return true;
}

bool DESFireCardReader::debitValueFile(uint32_t fileNo, uint32_t amount, bool encipher, bool mac, bool reload,
                                       const Bytes& readyMac)
{
    return changeValue(true, fileNo, amount, encipher, mac, reload, readyMac);
}

bool DESFireCardReader::creditValueFile(uint32_t fileNo, uint32_t amount, bool encipher, bool mac, bool reload,
                                        const Bytes& readyMac)
{
    return changeValue(false, fileNo, amount, encipher, mac, reload, readyMac);
}

// Turns an absolute target into a debit or credit of the difference, reading the current value
// first when it is not cached.
bool DESFireCardReader::writeValueFile(uint32_t fileNo, uint32_t value)
{
    if (!m_valueFiles.count(fileNo)) {
        uint32_t current = 0;
        if (!readValueFile(fileNo, current, true))
            return false;
    }
    const uint32_t entry = m_valueFiles[fileNo];
    // The unsigned difference is read as signed: entry 100, value 70 gives 0xFFFFFFE2, that is
    // -30, so 30 is debited; entry 70, value 100 gives 30, so 30 is credited.
    const int32_t d = static_cast<int32_t>(value - entry);
    // Debit and credit both go through changeValue, so the cache ends at value on success.
    if (d < 0)
        return debitValueFile(fileNo, entry - value, true, false, false, Bytes());
    if (d == 0) {
        log(Log::Level::Info, "Skipping 'Value' file  : id=%02x, value=%d", fileNo, 0);
        return true;
    }
    return creditValueFile(fileNo, value - entry, true, false, false, Bytes());
}

// --- record files ---

bool DESFireCardReader::readRecord(uint32_t fileNo, unsigned long recordIndex, unsigned long recordSize, Bytes& out,
                                   bool enciphered)
{
    // Records are never cached; each read goes to the card.
    log(Log::Level::Info, "Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", fileNo,
        static_cast<int>(recordSize), static_cast<int>(recordIndex));
    bool mac = false;
    // Record reads are checked against the Read access right, as data-file reads are.
    if (!readFlags(fileNo, Access::Read, "readRecord", enciphered, mac))
        return false;
    Bytes data;
    // Reads exactly one record starting at recordIndex.
    Status code = m_desfire->readRecords(fileByte(fileNo), static_cast<uint32_t>(recordIndex), 1,
                                        static_cast<uint32_t>(recordSize), data, enciphered, mac);
    if (code == NFC::DESFire::BoundaryError) {
        // No such record; the card has ended its authentication.
        log(Log::Level::Info, "Record not found. Aborting.");
        // setError is not called here, so no error is recorded and the selection stays remembered;
        // only the pair is dropped, and the caller sees true with an empty out.
        out.clear();
        m_authPair = None;
        return true;
    }
    if (code != Ok)
        return failed("readRecord", code);
    // Any answer length other than recordSize fails; the pair and selection are then forgotten
    // through setError.
    if (data.size() != recordSize) {
        setError("readRecord", "Wrong response size");
        return false;
    }
    out = data;
    return true;
}

// size only appears in the log; the whole data vector is sent as one record at offset 0 within it.
bool DESFireCardReader::writeRecord(uint32_t fileNo, unsigned long size, const Bytes& data, bool encipher, bool mac)
{
    log(Log::Level::Info, "Writing  'Record' file : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
    if (!writeFlags(fileNo, Access::Write, "writeRecord", encipher, mac))
        return false;
    Status code = m_desfire->writeRecord(fileByte(fileNo), 0, data, encipher, mac);
    if (code != Ok)
        return failed("writeRecord", code);
    // The record count in the settings has changed.
    m_fileSettings.erase(fileNo);
    return true;
}

// Clears the record file on the card; the change takes effect with commitTransaction.
bool DESFireCardReader::clearRecords(uint32_t fileNo)
{
    log(Log::Level::Info, "Clearing 'Record' file : id=%02x", fileNo);
    Status code = m_desfire->clearRecordFile(fileByte(fileNo));
    if (code != Ok)
        return failed("clearRecords", code);
    // Dropping the settings makes the next settings request fetch the current record count.
    m_fileSettings.erase(fileNo);
    return true;
}

bool DESFireCardReader::commitTransaction()
{
    log(Log::Level::Info, "Commit transaction.");
    Status code = m_desfire->commitTransaction();
    // On success the remembered selection and pair are dropped, so the next selectApplication
    // reaches the card.
    if (code == Ok || code == NFC::DESFire::NoChanges) {
        forgetState();
        return true;
    }
    // failed records the error and, through setError, forgets the selection and the pair; its
    // false is not returned yet because the caches still have to be emptied.
    failed("commitTransaction", code);
    // What the card holds now is not known.
    emptyCaches();
    return false;
}

// --- file creation ---

bool DESFireCardReader::createDataFile(uint32_t fileNo, uint32_t size, NFC::DESFire::FileCommSet commSet,
                                       uint16_t accessRights)
{
    // Plain and backup data files share createDataFileOf, which differs only in the card command
    // and the error context.
    return createDataFileOf(false, fileNo, size, commSet, accessRights);
}

bool DESFireCardReader::createBackupDataFile(uint32_t fileNo, uint32_t size, NFC::DESFire::FileCommSet commSet,
                                             uint16_t accessRights)
{
    return createDataFileOf(true, fileNo, size, commSet, accessRights);
}

bool DESFireCardReader::createDataFileOf(bool backup, uint32_t fileNo, uint32_t size,
                                         NFC::DESFire::FileCommSet commSet, uint16_t accessRights)
{
    log(Log::Level::Info, "Creating %sData file (fileID=%d, size=%d, commSet=%d, accessRights=0x%04X).",
        backup ? "Backup " : "", static_cast<int>(fileNo), static_cast<int>(size), static_cast<int>(commSet),
        accessRights);
    // Size is passed last to the protocol, after the communication setting and access rights.
    Status code = backup ? m_desfire->createBackupFile(fileByte(fileNo), commSet, accessRights, size)
                         : m_desfire->createDataFile(fileByte(fileNo), commSet, accessRights, size);
    if (code != Ok)
        return failed(backup ? "createBackupDataFile" : "createDataFile", code);
    // A new file holds zero bytes.
    m_dataFiles[fileNo] = Bytes(size, 0x00);
    return true;
}

bool DESFireCardReader::createValueFile(uint32_t fileNo, uint32_t initialValue, uint32_t lowerLimit,
                                        uint32_t upperLimit, NFC::DESFire::FileCommSet commSet,
                                        uint16_t accessRights, bool limitEnabled, bool freeGetValue)
{
    log(Log::Level::Info,
        "Creating Value file (fileID=%d, commSet=%d, accessRights=0x%04X, limitEnabled=%d, freeGetValue=%d).",
        static_cast<int>(fileNo), static_cast<int>(commSet), accessRights, limitEnabled, freeGetValue);
    log(Log::Level::Info, "File counter data   (initialValue=0x%08X, lowerLimit=0x%08X, upperLimit=0x%08X)",
        initialValue, lowerLimit, upperLimit);
    // The protocol takes the limits before the initial value, unlike this method's parameters.
    Status code = m_desfire->createValueFile(fileByte(fileNo), commSet, accessRights, lowerLimit, upperLimit,
                                            initialValue, limitEnabled, freeGetValue);
    if (code != Ok)
        return failed("createValueFile", code);
    // Seeding the entry lets a debit or credit on the new file skip the initial read.
    m_valueFiles[fileNo] = initialValue;
    return true;
}

// No cache entry is made; settings are fetched when first needed.
bool DESFireCardReader::createLinearRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords,
                                               NFC::DESFire::FileCommSet commSet, uint16_t accessRights)
{
    log(Log::Level::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
        static_cast<int>(fileNo), static_cast<int>(recordSize), static_cast<int>(maxRecords),
        static_cast<int>(commSet), accessRights);
    Status code = m_desfire->createLinearRecordFile(fileByte(fileNo), commSet, accessRights, recordSize, maxRecords);
    if (code != Ok)
        return failed("createLinearRecordFile", code);
    return true;
}

bool DESFireCardReader::createCyclicRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords,
                                               NFC::DESFire::FileCommSet commSet, uint16_t accessRights)
{
    log(Log::Level::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
        static_cast<int>(fileNo), static_cast<int>(recordSize), static_cast<int>(maxRecords),
        static_cast<int>(commSet), accessRights);
    Status code = m_desfire->createCyclicRecordFile(fileByte(fileNo), commSet, accessRights, recordSize, maxRecords);
    if (code != Ok)
        return failed("createCyclicRecordFile", code);
    return true;
}

// out is only replaced when the card answers; the list comes back as one byte per file.
bool DESFireCardReader::getFileIds(Bytes& out)
{
    log(Log::Level::Info, "Gettting File IDs");
    Bytes ids;
    Status code = m_desfire->getFileIDs(ids);
    if (code != Ok)
        return failed("getFileIds", code);
    out = ids;
    return true;
}

bool DESFireCardReader::findFileId(uint8_t fileNo)
{
    Bytes ids;
    if (!getFileIds(ids))
        return false;
    // Compares with each byte of the list; false as well when the list is empty.
    return std::find(ids.begin(), ids.end(), fileNo) != ids.end();
}

// --- applications, keys, card ---

bool DESFireCardReader::createApplication(uint32_t aid, uint8_t numberOfKeys, bool freeCreateDelete)
{
    // desfireKeySettings gives the first key settings byte with the free create/delete right
    // chosen by the caller; the second byte carries only the key count.
    NFC::DESFire::KeySettings1 settings1 = desfireKeySettings(freeCreateDelete);
    NFC::DESFire::KeySettings2 settings2;
    settings2.numberOfKeys = numberOfKeys;

    // Only the log masks the aid to 24 bits; the full value goes to the card.
    log(Log::Level::Info, "Creating Application ID #%06x.", aid & 0xFFFFFF);
    log(Log::Level::Info, "allowChangeMasterKey  = %d.", settings1.allowChangeMasterKey);
    log(Log::Level::Info, "freeDirectoryList     = %d.", settings1.freeDirectoryList);
    log(Log::Level::Info, "freeCreateDelete      = %d.", settings1.freeCreateDelete);
    log(Log::Level::Info, "changeKeyAccessRights = %d.", settings1.changeKeyAccessRights);
    log(Log::Level::Info, "numberOfKeys          = %d.", numberOfKeys);
    Status code = m_desfire->createApplication(aid, settings1, settings2);
    if (code != Ok)
        return failed("createApplication", code);
    // The remembered selection is left as it was; only the three caches are emptied.
    emptyCaches();
    return true;
}

bool DESFireCardReader::deleteApplication(uint32_t aid)
{
    log(Log::Level::Info, "Delete Application");
    Status code = m_desfire->deleteApplication(aid);
    if (code != Ok)
        return failed("deleteApplication", code);
    // Caches, selection and pair are left as they were.
    return true;
}

bool DESFireCardReader::getKeySettings(NFC::DESFire::KeySettings1& settings1, NFC::DESFire::KeySettings2& settings2)
{
    log(Log::Level::Info, "Gettting Key Settings");
    Status code = m_desfire->getKeySettings(settings1, settings2);
    if (code != Ok)
        return failed("getKeySettings", code);
    return true;
}

bool DESFireCardReader::changeKeySettings(NFC::DESFire::KeySettings1& settings1)
{
    log(Log::Level::Info, "Changing Key Settings");
    Status code = m_desfire->changeKeySettings(settings1);
    if (code != Ok)
        return failed("changeKeySettings", code);
    return true;
}

// Reads the current key settings and writes wanted only when the encoded bytes differ, so a second
// call makes no change.
bool DESFireCardReader::settleKeySettings(const NFC::DESFire::KeySettings1& wanted)
{
    NFC::DESFire::KeySettings1 settings;
    NFC::DESFire::KeySettings2 keys;
    if (!getKeySettings(settings, keys))
        return false;
    // Compares encoded bytes, so any field difference triggers the write.
    if (settings.encode() == wanted.encode())
        return true;
    log(Log::Level::Info, "Key settings not written by an earlier create. Writing them.");
    // Copied because changeKeySettings takes a non-const reference.
    NFC::DESFire::KeySettings1 next = wanted;
    return changeKeySettings(next);
}

bool DESFireCardReader::changeKeyPICC(uint8_t method, uint8_t keyNo, bool piccMasterKey, uint8_t currentEntry,
                                      uint8_t currentVersion, uint8_t newEntry, uint8_t newVersion)
{
    log(Log::Level::Info, "Changing PICC Key...");
    Status code =
        m_desfire->changeKeyPICC(method, keyNo, piccMasterKey, currentEntry, currentVersion, newEntry, newVersion);
    if (code != Ok)
        return failed("changeKeyPICC", code);
    return true;
}

// The protocol object builds the cryptogram from newKey and currentKey under the current host
// session.
bool DESFireCardReader::changeKeyPICC(int keyNo, const Bytes& newKey, const Bytes& currentKey)
{
    log(Log::Level::Info, "Changing PICC Key : keyNo=%d", keyNo);
    // keyNo travels as its low byte: 257 goes as 1.
    Status code = m_desfire->changeKey(static_cast<uint8_t>(keyNo), newKey, currentKey);
    if (code != Ok)
        return failed("changeKeyPICC", code);
    return true;
}

bool DESFireCardReader::format()
{
    log(Log::Level::Info, "Formatting card.");
    Status code = m_desfire->format();
    if (code != Ok)
        return failed("format", code);
    // Only the caches are emptied; the remembered selection and pair are not changed here.
    emptyCaches();
    return true;
}

} // namespace RFID
