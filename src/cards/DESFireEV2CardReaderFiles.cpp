// The file, value, record and application operations of RFID::DESFireEV2CardReader.

#include "cards/DESFireEV2CardReader.h"
#include "cards/DESFireKeySettings.h"

#include <algorithm>

namespace RFID {

namespace {

using Status = NFC::DESFire::Error;
constexpr Status Ok = NFC::DESFire::OperationOk;
// Free access for read, write, read-and-write and change.
constexpr uint16_t FreeAccess = 0xEEEE;

using DESFireFileAccess::fileByte;

} // namespace

// Answers from m_fileSettings when it holds fileNo. That cache is filled here and by createFile,
// and writeRecord and clearRecords drop their file's entry so the record count is fetched again. A
// miss costs one GetFileSettings on the card, and the answer is stored under fileNo.
bool DESFireEV2CardReader::getFileSettings(uint32_t fileNo, NFC::DESFire::FileSettings& out)
{
    auto it = m_fileSettings.find(fileNo);
    if (it != m_fileSettings.end()) {
        log(Log::Level::Info, "Cached File Settings   : id=%d", static_cast<int>(fileNo));
        out = it->second;
        return true;
    }
    log(Log::Level::Info, "Gettting File Settings : id = %d", static_cast<int>(fileNo));
    NFC::DESFire::FileSettings settings;
    // The card is addressed by the low byte of fileNo. On failure nothing is cached, and failed()
    // records the error, which also forgets the selection and the authenticated pair.
    Status code = m_desfire->getFileSettings(fileByte(fileNo), settings);
    if (code != Ok)
        return failed("getFileSettings", code);
    out = settings;
    m_fileSettings[fileNo] = settings;
    return true;
}

// --- data files ---

void DESFireEV2CardReader::patchDataEntry(uint32_t fileNo, unsigned long offset, const Bytes& bytes)
{
    DESFireFileAccess::patchEntry(m_dataFiles, fileNo, offset, bytes);
}

// The cache answers only when size is nonzero and the cached entry covers offset + size. With a
// 64-byte entry, offset 32 and size 32 end at 64 and come from the cache; offset 40 and size 32
// end at 72 and go to the card. A size of 0 is passed to the card as is, and its answer is neither
// length-checked nor cached.
bool DESFireEV2CardReader::readDataFile(uint32_t fileNo, unsigned long size, Bytes& out, unsigned long offset)
{
    auto it = m_dataFiles.find(fileNo);
    if (size != 0 && it != m_dataFiles.end() && offset + size <= it->second.size()) {
        log(Log::Level::Info, "Cached   'Data' file   : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
        out.assign(it->second.begin() + static_cast<long>(offset),
                   it->second.begin() + static_cast<long>(offset + size));
        return true;
    }
    log(Log::Level::Info, "Reading  'Data' file   : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
    bool plain = false;
    if (!plainAccess(fileNo, Access::Read, "readDataFile", plain))
        return false;
    Bytes data;
    const auto off = static_cast<uint32_t>(offset), n = static_cast<uint32_t>(size);
    // Qualifying the call with NFC::DESFire:: runs the base class's readData even where DESFireEV2
    // overrides it, so a plain file is read without the session's MAC. The unqualified call takes
    // DESFireEV2's own version, with its flag set.
    Status code = plain ? m_desfire->NFC::DESFire::readData(fileByte(fileNo), off, n, data, false, false)
                        : m_desfire->readData(fileByte(fileNo), off, n, data, true);
    if (code != Ok)
        return failed("readDataFile", code);
    // A short answer fails the call rather than being returned or cached as the file's bytes.
    if (size != 0 && data.size() != size) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    // patchDataEntry keeps only bytes that start at 0 or join the entry, so a first read at offset
    // 32 of an uncached file is returned but not kept.
    if (size != 0)
        patchDataEntry(fileNo, offset, data);
    out = data;
    return true;
}

// A write is skipped when the cache already holds the same bytes at offset, with no card command
// and no access check. For example, after createDataFile caches 32 zero bytes, writing 8 zero
// bytes at offset 4 (end 12 ≤ 32) sends nothing.
bool DESFireEV2CardReader::writeDataFile(uint32_t fileNo, unsigned long size, const Bytes& data,
                                         unsigned long offset)
{
    // The whole vector goes to the card and size bytes are compared.
    if (data.size() != size) {
        setError("writeDataFile", "Data length differs from the size to write");
        return false;
    }
    const unsigned long end = offset + size;
    auto it = m_dataFiles.find(fileNo);
    if (it != m_dataFiles.end() && it->second.size() >= end &&
        std::equal(data.begin(), data.end(), it->second.begin() + static_cast<long>(offset))) {
        log(Log::Level::Info, "Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo,
            static_cast<int>(size), static_cast<int>(offset));
        return true;
    }
    log(Log::Level::Info, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, static_cast<int>(size),
        static_cast<int>(offset));
    bool plain = false;
    if (!plainAccess(fileNo, Access::Write, "writeDataFile", plain))
        return false;
    const auto off = static_cast<uint32_t>(offset);
    // Same plain-or-session choice as readDataFile: the base writeData is named explicitly so that
    // a plain file gets a command without the session MAC.
    Status code = plain ? m_desfire->NFC::DESFire::writeData(fileByte(fileNo), off, data, false, false, Bytes())
                        : m_desfire->writeData(fileByte(fileNo), off, data, true, false, Bytes());
    if (code != Ok)
        return failed("writeDataFile", code);
    // Patched after success so that writing the same bytes again is skipped.
    patchDataEntry(fileNo, offset, data);
    return true;
}

// --- value files ---

bool DESFireEV2CardReader::readValueFile(uint32_t fileNo, uint32_t& out)
{
    // The cached value comes from an earlier read, from createValueFile, or from changeValue's own
    // arithmetic; it is not checked against the card.
    auto it = m_valueFiles.find(fileNo);
    if (it != m_valueFiles.end()) {
        log(Log::Level::Info, "Cached   'Value' file  : id=%02x", fileNo);
        out = it->second;
        return true;
    }
    log(Log::Level::Info, "Reading  'Value' file  : id=%02x", fileNo);
    bool plain = false;
    // GetValue counts as free when read, write or read-and-write is free (isFree's Value case).
    if (!plainAccess(fileNo, Access::Value, "readValueFile", plain))
        return false;
    uint32_t value = 0;
    // Without a SAM nothing could decipher the value: it comes as the card sends it.
    Status code = m_desfire->getValue(fileByte(fileNo), value, !plain && m_mifareSam, false);
    if (code != Ok)
        return failed("readValueFile", code);
    out = value;
    m_valueFiles[fileNo] = value;
    return true;
}

bool DESFireEV2CardReader::changeValue(bool debit, uint32_t fileNo, uint32_t amount)
{
    // A cached value is needed so that the cache can be updated by arithmetic after the change; if
    // it cannot be read, no debit or credit is sent.
    if (!m_valueFiles.count(fileNo)) {
        uint32_t value = 0;
        if (!readValueFile(fileNo, value))
            return false;
    }
    const char* context = debit ? "debitValueFile" : "creditValueFile";
    if (debit)
        log(Log::Level::Info, "Debit    'Value' file  : id=%02x, value=%d", fileNo, static_cast<int>(amount));
    else
        log(Log::Level::Info, "Credit   'Value' file  : id=%02x, value=%d", fileNo, static_cast<int>(amount));
    bool plain = false;
    // A debit is checked like a read of the value, so any free read, write or read-and-write right
    // makes it plain; a credit is plain only when read-and-write is free.
    if (!plainAccess(fileNo, debit ? Access::Value : Access::Credit, context, plain))
        return false;
    const bool encipher = !plain && m_mifareSam;
    Status code = debit ? m_desfire->debit(fileByte(fileNo), amount, encipher, false, false, Bytes())
                        : m_desfire->credit(fileByte(fileNo), amount, encipher, false, false, Bytes());
    if (code != Ok)
        return failed(context, code);
    // The cache follows the change without a new read: cached 100 and a debit of 30 leave 70,
    // while a credit of 30 leaves 130.
    uint32_t& entry = m_valueFiles[fileNo];
    entry = debit ? entry - amount : entry + amount;
    return true;
}

bool DESFireEV2CardReader::debitValueFile(uint32_t fileNo, uint32_t amount)
{
    return changeValue(true, fileNo, amount);
}

bool DESFireEV2CardReader::creditValueFile(uint32_t fileNo, uint32_t amount)
{
    return changeValue(false, fileNo, amount);
}

// Turns an absolute value into a debit or credit of the difference from the cached value. With 100
// cached, value 70 gives d = -30 and a debit of 30; value 130 gives a credit of 30; value 100
// sends nothing.
bool DESFireEV2CardReader::writeValueFile(uint32_t fileNo, uint32_t value)
{
    if (!m_valueFiles.count(fileNo)) {
        uint32_t current = 0;
        if (!readValueFile(fileNo, current))
            return false;
    }
    const uint32_t entry = m_valueFiles[fileNo];
    const int32_t d = static_cast<int32_t>(value - entry);
    if (d < 0)
        return debitValueFile(fileNo, entry - value);
    if (d == 0) {
        log(Log::Level::Info, "Skipping 'Value' file  : id=%02x, value=%d", fileNo, 0);
        return true;
    }
    return creditValueFile(fileNo, value - entry);
}

// --- record files ---

bool DESFireEV2CardReader::readRecord(uint32_t fileNo, unsigned long recordIndex, unsigned long recordSize,
                                      Bytes& out)
{
    // Records are never cached; each call reads exactly one record at recordIndex.
    log(Log::Level::Info, "Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", fileNo,
        static_cast<int>(recordSize), static_cast<int>(recordIndex));
    bool plain = false;
    if (!plainAccess(fileNo, Access::Read, "readRecord", plain))
        return false;
    Bytes data;
    const auto index = static_cast<uint32_t>(recordIndex), size = static_cast<uint32_t>(recordSize);
    Status code = plain ? m_desfire->NFC::DESFire::readRecords(fileByte(fileNo), index, 1, size, data, false, false)
                        : m_desfire->readRecords(fileByte(fileNo), index, 1, size, data, true);
    if (code == NFC::DESFire::BoundaryError) {
        // No such record; the card has ended its session.
        log(Log::Level::Info, "Record not found. Aborting.");
        // A missing record succeeds with an empty out, which callers take as the end of the log.
        out.clear();
        // Clearing the remembered pair makes the next authenticateEV2First authenticate on the
        // card instead of returning true at once.
        m_authPair = None;
        return true;
    }
    if (code != Ok)
        return failed("readRecord", code);
    // Any other length, shorter or longer, fails the call.
    if (data.size() != recordSize) {
        setError("readRecord", "Wrong response size");
        return false;
    }
    out = data;
    return true;
}

bool DESFireEV2CardReader::writeRecord(uint32_t fileNo, unsigned long size, const Bytes& data)
{
    log(Log::Level::Info, "Writing  'Record' file : id=%02x, size=% 4d", fileNo, static_cast<int>(size));
    bool plain = false;
    if (!plainAccess(fileNo, Access::Write, "writeRecord", plain))
        return false;
    // The data is written at offset 0 of the new record; size is used only in the log.
    Status code = plain ? m_desfire->NFC::DESFire::writeRecord(fileByte(fileNo), 0, data, false, false)
                        : m_desfire->writeRecord(fileByte(fileNo), 0, data, true, false);
    if (code != Ok)
        return failed("writeRecord", code);
    // The record count in the settings has changed.
    m_fileSettings.erase(fileNo);
    return true;
}

bool DESFireEV2CardReader::clearRecords(uint32_t fileNo)
{
    log(Log::Level::Info, "Clearing 'Record' file : id=%02x", fileNo);
    // Sent straight to the card, without plainAccess choosing between plain and session.
    Status code = m_desfire->clearRecordFile(fileByte(fileNo));
    if (code != Ok)
        return failed("clearRecords", code);
    // The cached settings' record count no longer holds once the file is cleared.
    m_fileSettings.erase(fileNo);
    return true;
}

bool DESFireEV2CardReader::commitTransaction()
{
    log(Log::Level::Info, "Commit transaction.");
    Status code = m_desfire->commitTransaction();
    if (code == Ok)
        return true;
    if (code == NFC::DESFire::NoChanges) {
        forgetState();
        return true;
    }
    failed("commitTransaction", code);
    // What the card holds now is not known.
    emptyCaches();
    return false;
}

// --- creation ---

bool DESFireEV2CardReader::createFile(const char* context, uint32_t fileNo,
                                      const NFC::DESFire::FileSettings& settings, Status code)
{
    // The card command has already run while the caller's argument was evaluated; this only turns
    // its status into the result and caches the settings.
    if (code != Ok)
        return failed(context, code);
    // Known now: later operations on the file need not ask the card.
    m_fileSettings[fileNo] = settings;
    return true;
}

namespace {

// The type codes are those the callers pass: 0 data, 1 backup data, 2 value, 3 linear record, 4
// cyclic record. Plain communication and free access mean plainAccess picks plain for every
// operation on a file made here.
NFC::DESFire::FileSettings freeSettings(uint8_t type)
{
    NFC::DESFire::FileSettings s;
    s.fileType = type;
    s.commSet = NFC::DESFire::Plain;
    s.accessRights = FreeAccess;
    return s;
}

} // namespace

bool DESFireEV2CardReader::createDataFile(uint32_t fileNo, uint32_t size)
{
    log(Log::Level::Info, "Creating Data file (fileID=%d, size=%d).", static_cast<int>(fileNo),
        static_cast<int>(size));
    NFC::DESFire::FileSettings s = freeSettings(0);
    s.fileSize = size;
    if (!createFile("createDataFile", fileNo, s,
                    m_desfire->createDataFile(fileByte(fileNo), NFC::DESFire::Plain, FreeAccess, size)))
        return false;
    // A new file holds zero bytes.
    m_dataFiles[fileNo] = Bytes(size, 0x00);
    return true;
}

bool DESFireEV2CardReader::createBackupDataFile(uint32_t fileNo, uint32_t size)
{
    log(Log::Level::Info, "Creating Backup Data file (fileID=%d, size=%d).", static_cast<int>(fileNo),
        static_cast<int>(size));
    NFC::DESFire::FileSettings s = freeSettings(1);
    s.fileSize = size;
    if (!createFile("createBackupDataFile", fileNo, s,
                    m_desfire->createBackupFile(fileByte(fileNo), NFC::DESFire::Plain, FreeAccess, size)))
        return false;
    // Seeded like createDataFile's entry, so the first read is answered from the cache.
    m_dataFiles[fileNo] = Bytes(size, 0x00);
    return true;
}

bool DESFireEV2CardReader::createValueFile(uint32_t fileNo, uint32_t initialValue)
{
    // Limits of 0 to 0xFFFFFF, with limited credit enabled, go both into the card command and into
    // the cached settings.
    constexpr uint32_t Lower = 0, Upper = 0xFFFFFF;
    log(Log::Level::Info, "Creating Value file (fileID=%d).", static_cast<int>(fileNo));
    NFC::DESFire::FileSettings s = freeSettings(2);
    s.lowerLimit = Lower;
    s.upperLimit = Upper;
    s.limitedCreditEnabled = true;
    if (!createFile("createValueFile", fileNo, s,
                    m_desfire->createValueFile(fileByte(fileNo), NFC::DESFire::Plain, FreeAccess, Lower, Upper,
                                               initialValue, true, true)))
        return false;
    // Seeded so that readValueFile and writeValueFile need no card read after creation.
    m_valueFiles[fileNo] = initialValue;
    return true;
}

bool DESFireEV2CardReader::createLinearRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords)
{
    log(Log::Level::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d).", static_cast<int>(fileNo),
        static_cast<int>(recordSize), static_cast<int>(maxRecords));
    NFC::DESFire::FileSettings s = freeSettings(3);
    s.recordSize = recordSize;
    s.maxRecords = maxRecords;
    // Record files get cached settings but no data cache entry.
    return createFile("createLinearRecordFile", fileNo, s,
                      m_desfire->createLinearRecordFile(fileByte(fileNo), NFC::DESFire::Plain, FreeAccess,
                                                        recordSize, maxRecords));
}

bool DESFireEV2CardReader::createCyclicRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords)
{
    log(Log::Level::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d).", static_cast<int>(fileNo),
        static_cast<int>(recordSize), static_cast<int>(maxRecords));
    NFC::DESFire::FileSettings s = freeSettings(4);
    s.recordSize = recordSize;
    s.maxRecords = maxRecords;
    return createFile("createCyclicRecordFile", fileNo, s,
                      m_desfire->createCyclicRecordFile(fileByte(fileNo), NFC::DESFire::Plain, FreeAccess,
                                                        recordSize, maxRecords));
}

bool DESFireEV2CardReader::getFileIds(Bytes& out)
{
    log(Log::Level::Info, "Gettting File IDs");
    Bytes ids;
    Status code = m_desfire->getFileIDs(ids);
    if (code != Ok)
        return failed("getFileIds", code);
    out = ids;
    return true;
}

bool DESFireEV2CardReader::createApplication(uint32_t aid)
{
    // desfireKeySettings(true) allows free create and delete in the new application.
    NFC::DESFire::KeySettings1 settings1 = desfireKeySettings(true);
    constexpr uint8_t NumberOfKeys = 1;

    log(Log::Level::Info, "Creating Application ID #%06x.", aid & 0xFFFFFF);
    log(Log::Level::Info, "allowChangeMasterKey  = %d.", settings1.allowChangeMasterKey);
    log(Log::Level::Info, "freeDirectoryList     = %d.", settings1.freeDirectoryList);
    log(Log::Level::Info, "freeCreateDelete      = %d.", settings1.freeCreateDelete);
    log(Log::Level::Info, "changeKeyAccessRights = %d.", settings1.changeKeyAccessRights);
    log(Log::Level::Info, "numberOfKeys          = %d.", NumberOfKeys);
    // AES keys: the reader's own AuthenticateEV2First must work on what it creates.
    Status code = m_desfire->createAESApplication(aid, settings1, NumberOfKeys);
    if (code != Ok)
        return failed("createApplication", code);
    // The caches are keyed by file number alone, not by application, so entries from the
    // previously selected application must not be served.
    emptyCaches();
    return true;
}

bool DESFireEV2CardReader::format()
{
    log(Log::Level::Info, "Formatting card.");
    Status code = m_desfire->format();
    if (code != Ok)
        return failed("format", code);
    // Formatting removes the applications and their files, so no cached entry still holds.
    emptyCaches();
    return true;
}

} // namespace RFID
