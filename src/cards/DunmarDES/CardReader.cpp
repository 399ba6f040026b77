/*
 * Reads and writes one card layout on a DESFire EV2 application: backup data files for info,
 * state, counters and five 23-byte contract slots, plus cyclic record files for the usage and
 * top-up logs, all reached through key AppRwLimited. Layout decodes each file's bytes into a
 * VariantMap under keys such as "info/..." or "usageLog/3/..." and encodes them back. read fills a
 * new card and keeps it as the active card. write checks and encodes every change first, then
 * writes changed files, appends unseen log records with a commit between records, and merges the
 * result into the active card.
 */
#include "cards/DunmarDES/CardReader.h"

#include "cards/DunmarDES/Layout.h"
#include "nfc/Tag.h"
#include "sam/Key.h"
#include "sam/MifareSAM.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace DunmarDES {

using Level = Log::Level;

namespace {

constexpr uint8_t InfoFile = 1;
constexpr uint8_t StateFile = 2;
constexpr uint8_t CountersFile = 3;
constexpr uint8_t ContractsFile = 6;
constexpr uint8_t UsageLogFile = 7;
constexpr uint8_t TopupLogFile = 8;

constexpr unsigned InfoSize = 64;
constexpr unsigned StateSize = 32;
constexpr unsigned CountersSize = 64;
// Only the first 5 × 23 = 115 bytes of the 448-byte contracts file are decoded and written.
constexpr unsigned ContractsSize = 448;
constexpr unsigned ContractSize = 23;
constexpr unsigned Contracts = 5;
constexpr unsigned RecordSize = 64;
constexpr unsigned MaxRecords = 5;
// The MAC of a top-up record follows the 27 bytes it covers.
constexpr unsigned MacOffset = 27;

// Every read and write goes through this key; the others are the card's own.
const char* const AccessKey = "AppRwLimited";

// Each name maps to its card key number and to the number given to the Key that the base reads its
// SAM entry from; for example, AppRwLimited is card key 10 with 60.
RFID::DESFireEV2CardReader::KeyMap keyMap()
{
    static const std::pair<const char*, std::pair<int, int>> keys[] = {
        {"PiccAppMasterKey", {0, 49}},
        {"PiccAppChangeKey", {1, 50}},
        {"PiccAppChangeFileAccessKey", {2, 51}},
        {"PiccAppChangeFileAccessKey1", {3, 52}},
        {"AppReadAll", {4, 53}},
        {"AppReadAll1", {5, 54}},
        {"AppWriteAll", {6, 55}},
        {"AppWriteAll1", {7, 56}},
        {"AppWriteAll2", {8, 57}},
        {"AppWriteAll3", {9, 58}},
        {"AppRwLimited", {10, 60}},
        {"AppRwLimited1", {11, 61}},
        {"AppRwLimited2", {12, 62}},
        {"PiccAppRollKey", {13, 7}},
    };
    RFID::DESFireEV2CardReader::KeyMap map;
    for (const auto& k : keys)
        map[k.first] = {k.second.first, std::make_shared<RFID::Key>(k.second.second, 0)};
    return map;
}

// entryPrefix(true, 3) gives "usageLog/3/".
std::string entryPrefix(bool usage, unsigned long n)
{
    return std::string(usage ? "usageLog/" : "topupLog/") + std::to_string(n) + "/";
}

// There is no trailing slash: contractPrefix(2) is "contract2", and callers add "/" where they
// need it.
std::string contractPrefix(unsigned i)
{
    return "contract" + std::to_string(i);
}

// Whether data holds an entry below key (key + "/...").
bool hasEntriesBelow(const VariantMap& data, const std::string& key)
{
    // The slash keeps "contract1" from matching entries under "contract10/".
    const std::string prefix = key + "/";
    for (const std::string& k : data.keys())
        if (k.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// The record as the MAC leaves it out: bytes 27 to 30 zero.
CardReader::Bytes withoutMac(CardReader::Bytes record)
{
    // heldRecords compares top-up records with these bytes zeroed, so a stored record can match a
    // prepared entry on the bytes outside the MAC.
    std::fill(record.begin() + MacOffset, record.begin() + MacOffset + CardReader::MacLength, 0x00);
    return record;
}

} // namespace

// Describes one fixed-size data file: the operation name used for its errors, its key prefix in
// the data, its file number, its size and its field list.
struct CardReader::Section {
    const char* operation;
    const char* key;
    uint8_t file;
    unsigned size;
    const Layout::Fields& (*fields)();
};

namespace {

const CardReader::Section InfoSection{"writeCardInfo", "info", InfoFile, InfoSize, Layout::info};
const CardReader::Section StateSection{"writeCardState", "state", StateFile, StateSize, Layout::state};
const CardReader::Section CountersSection{"writeCardCounters", "counters", CountersFile, CountersSize,
                                          Layout::counters};

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireEV2CardReader("DunmarDES", std::move(tag), std::move(sam), keyMap())
{
}

CardReader::~CardReader() = default;

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

// Null when there is no SAM or the SAM is not a MIFARE SAM; generating and checking top-up MACs
// need one.
std::shared_ptr<NFC::MifareSAM> CardReader::mifareSam() const
{
    return std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
}

// --- create ---

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::monotonicMillis();
    if (m_sam) {
        // A card issued with the operator's keys is never rebuilt here.
        logDuration(start);
        return read(0, 0);
    }
    // Without a SAM, the base authenticates card key 0 with the default key. It does so first at
    // the card level (application 0) to format the card and create the application, then again
    // inside the new application to create its files.
    if (!selectApplication(0) || !authenticateEV2First(0, 0) || !format() || !createApplication(Aid) ||
        !selectApplication(Aid) || !authenticateEV2First(0, 0))
        return nullptr;
    // Info, state, counters and contracts are backup files, so their writes take effect at
    // commitTransaction; the logs are cyclic record files of five 64-byte records.
    for (auto [file, size] : {std::pair<uint8_t, unsigned>{InfoFile, InfoSize},
                              {StateFile, StateSize},
                              {CountersFile, CountersSize},
                              {ContractsFile, ContractsSize}})
        if (!createBackupDataFile(file, size))
            return nullptr;
    if (!createCyclicRecordFile(UsageLogFile, RecordSize, MaxRecords) ||
        !createCyclicRecordFile(TopupLogFile, RecordSize, MaxRecords))
        return nullptr;
    logDuration(start);
    // The fresh card is read back, logs excluded, and becomes the active card.
    return read(0, 0);
}

// --- read ---

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card.");
    const double start = Clock::monotonicMillis();
    if (!selectApplication(Aid) || !authenticateEV2First(AccessKey))
        return nullptr;
    VariantMap& data = card->data();
    // Any failure returns null and leaves m_activeCard as it was, with the error recorded through
    // setError.
    if (!readCardInfo(data) || !readCardState(data) || !readCardCounters(data) || !readContracts(data))
        return nullptr;
    if (usageLogs > 0 && !readUsageLogs(data, usageLogs))
        return nullptr;
    // A top-up record whose MAC cannot be checked fails the read.
    if (topupLogs > 0 && !readTopupLogs(data, topupLogs))
        return nullptr;
    logDuration(start);
    // The kept card is the one write() merges into; the caller gets a clone of it.
    m_activeCard = card;
    return card->clone();
}

bool CardReader::readSection(const Section& s, VariantMap& data)
{
    Bytes b;
    // Reads the whole section from offset 0, which lets the data cache answer once the file has
    // been read or created.
    if (!readDataFile(s.file, s.size, b, 0))
        return false;
    Layout::decode(s.fields(), b, std::string(s.key) + "/", data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    return readSection(InfoSection, data);
}

bool CardReader::readCardState(VariantMap& data)
{
    return readSection(StateSection, data);
}

bool CardReader::readCardCounters(VariantMap& data)
{
    return readSection(CountersSection, data);
}

bool CardReader::readContracts(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(ContractsFile, ContractsSize, b, 0))
        return false;
    for (unsigned i = 0; i < Contracts; ++i) {
        // Slot i spans bytes i × 23 to (i + 1) × 23, so slot 2 is bytes 46 to 68, decoded under
        // "contract2/".
        const Bytes slot(b.begin() + i * ContractSize, b.begin() + (i + 1) * ContractSize);
        Layout::decode(Layout::contract(), slot, contractPrefix(i) + "/", data);
    }
    return true;
}

bool CardReader::readLogRecord(bool usage, VariantMap& data, unsigned long n, bool& found)
{
    found = false;
    Bytes record;
    // Authenticates before every record because a missing record clears the remembered pair; while
    // the pair still holds, the call returns at once.
    if (!authenticateEV2First(AccessKey) || !readRecord(usage ? UsageLogFile : TopupLogFile, n, RecordSize, record))
        return false;
    if (record.empty())
        return true;
    // The SAM checks a top-up record's MAC (bytes 27 on) over bytes 0 to 26 before anything is
    // decoded; a mismatch fails the read.
    if (!usage) {
        const Bytes body(record.begin(), record.begin() + MacOffset);
        const Bytes mac(record.begin() + MacOffset, record.begin() + MacOffset + MacLength);
        if (!verifySignature(mac, body))
            return false;
    }
    Layout::decode(usage ? Layout::usageRecord() : Layout::topupRecord(), record, entryPrefix(usage, n), data);
    found = true;
    return true;
}

bool CardReader::readLogRecords(bool usage, VariantMap& data, unsigned long count)
{
    // Checked before any record is read, so a reader without a MIFARE SAM fails top-up reads at
    // once.
    if (!usage && !mifareSam()) {
        log(Level::Warning, "No active MIFARE SAM");
        setError("verifySignature", "No active MIFARE SAM");
        return false;
    }
    unsigned long n = 0;
    for (; n < count; ++n) {
        bool found = false;
        if (!readLogRecord(usage, data, n, found))
            return false;
        if (!found)
            break;
    }
    // _size is how many records were found: if 5 are asked for and record 2 is missing, it is 2.
    data[usage ? "usageLog/_size" : "topupLog/_size"] = Variant(n);
    return true;
}

// A missing record still succeeds and adds nothing to data.
bool CardReader::readUsageLog(VariantMap& data, unsigned long n)
{
    bool found = false;
    return readLogRecord(true, data, n, found);
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned long count)
{
    return readLogRecords(true, data, count);
}

bool CardReader::readTopupLog(VariantMap& data, unsigned long n)
{
    bool found = false;
    return readLogRecord(false, data, n, found);
}

bool CardReader::readTopupLogs(VariantMap& data, unsigned long count)
{
    return readLogRecords(false, data, count);
}

// --- MAC of top-up records ---

bool CardReader::generateSignature(std::vector<uint8_t>& mac, const std::vector<uint8_t>& data)
{
    log(Level::Info, "Generating MAC signature for %s (size=%d, key=%Xh)",
        m_tag ? String::toHex(m_tag->uid()).c_str() : "", static_cast<int>(data.size()), MacKeyEntry);
    auto sam = mifareSam();
    if (!sam) {
        // No MAC of zeros: a record without a real MAC is never written.
        log(Level::Warning, "No active MIFARE SAM");
        setError("generateSignature", "No active MIFARE SAM");
        return false;
    }
    Bytes out;
    // MacKeyEntry is activated as an offline key before each MAC, then the SAM computes MacLength
    // bytes; an answer of any other length counts as WrongResponseSize.
    NFC::MifareSAM::ErrorCode rc = sam->activateOfflineKey(MacKeyEntry, 0, Bytes());
    if (rc == NFC::MifareSAM::Success)
        rc = sam->generateMAC(data, out, MacLength);
    if (rc == NFC::MifareSAM::Success && out.size() != MacLength)
        rc = NFC::MifareSAM::WrongResponseSize;
    if (rc != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(rc));
        return false;
    }
    mac = out;
    return true;
}

bool CardReader::verifySignature(const std::vector<uint8_t>& mac, const std::vector<uint8_t>& data)
{
    log(Level::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacKeyEntry);
    auto sam = mifareSam();
    if (!sam) {
        log(Level::Warning, "No active MIFARE SAM");
        setError("verifySignature", "No active MIFARE SAM");
        return false;
    }
    if (mac.size() != MacLength) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(NFC::MifareSAM::WrongLength));
        return false;
    }
    Bytes input = data;
    // The SAM checks the data with the MAC appended, which is why the MAC length is checked first.
    input.insert(input.end(), mac.begin(), mac.end());
    NFC::MifareSAM::ErrorCode rc = sam->activateOfflineKey(MacKeyEntry, 0, Bytes());
    if (rc == NFC::MifareSAM::Success)
        rc = sam->verifyMAC(input, MacLength);
    if (rc != NFC::MifareSAM::Success) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(rc));
        return false;
    }
    return true;
}

// --- write ---

bool CardReader::prepareSection(const Section& s, const VariantMap& data, std::vector<Prepared>& out)
{
    // An unchanged section adds nothing, so its write is then skipped without a card command.
    if (!dataChanged(s.file, s.size, s.key, data))
        return true;
    Prepared p;
    p.section = &s;
    try {
        // Encoding errors arrive as exceptions and become an error under the section's operation
        // name.
        p.bytes = Layout::encode(s.fields(), data, std::string(s.key) + "/", s.size);
    } catch (const std::exception& e) {
        setError(s.operation, e.what());
        return false;
    }
    out.push_back(std::move(p));
    return true;
}

bool CardReader::prepareContracts(const VariantMap& data, std::vector<Prepared>& out)
{
    for (unsigned i = 0; i < Contracts; ++i) {
        const std::string key = contractPrefix(i);
        // Only slots with entries in data are written. Each becomes a 23-byte write at offset i ×
        // 23 with no section, which writePrepared routes to the contracts file.
        if (!hasEntriesBelow(data, key))
            continue;
        Prepared p;
        p.offset = i * ContractSize;
        try {
            p.bytes = Layout::encode(Layout::contract(), data, key + "/", ContractSize);
        } catch (const std::exception& e) {
            setError("writeContracts", e.what());
            return false;
        }
        out.push_back(std::move(p));
    }
    return true;
}

bool CardReader::writePrepared(const Prepared& p)
{
    const uint8_t file = p.section ? p.section->file : ContractsFile;
    // Writes the encoded length; writeDataFile's cache comparison skips a slot whose bytes are
    // unchanged.
    return writeDataFile(file, p.bytes.size(), p.bytes, p.offset);
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    std::vector<Prepared> p;
    // Nothing here selects, authenticates or commits: the caller must already have selected the
    // application and authenticated.
    return prepareSection(InfoSection, data, p) && (p.empty() || writePrepared(p.front()));
}

bool CardReader::writeCardState(const VariantMap& data)
{
    std::vector<Prepared> p;
    return prepareSection(StateSection, data, p) && (p.empty() || writePrepared(p.front()));
}

bool CardReader::writeCardCounters(const VariantMap& data)
{
    std::vector<Prepared> p;
    return prepareSection(CountersSection, data, p) && (p.empty() || writePrepared(p.front()));
}

bool CardReader::writeContracts(const VariantMap& data)
{
    std::vector<Prepared> p;
    if (!prepareContracts(data, p))
        return false;
    for (const Prepared& c : p)
        if (!writePrepared(c))
            return false;
    return true;
}

bool CardReader::prepareLog(bool usage, const VariantMap& data, LogEntries& out)
{
    const std::string section = usage ? "usageLog" : "topupLog";
    const uint8_t file = usage ? UsageLogFile : TopupLogFile;
    out.usage = usage;
    out.records.clear();
    const std::string sizeKey = section + "/_size";
    // Without a "_size" entry the log is left alone and no record is prepared.
    if (!data.exists(sizeKey))
        return true;
    try {
        // With _size 3, entries 2, 1 and 0 are encoded in that order, and any empty one is
        // skipped.
        const auto count = static_cast<uint32_t>(Layout::number(data[sizeKey], sizeKey, Layout::Type::U32));
        // A list longer than any list a map can pad out is no list.
        if (count > VariantMap::MaxListPadding)
            throw std::invalid_argument("Invalid value for '" + sizeKey + "': " + data[sizeKey].toString());
        // Highest index first: entry 0 ends as the newest record.
        for (uint32_t i = count; i-- > 0;) {
            const std::string key = section + "/" + std::to_string(i);
            const VariantMap entry = data.get(key).toMap();
            if (entry.empty()) {
                log(Level::Info, "Skipping file          : id=%02x", file);
                continue;
            }
            out.records.push_back(
                Layout::encodeEntry(usage ? Layout::usageRecord() : Layout::topupRecord(), entry, RecordSize));
        }
    } catch (const std::exception& e) {
        setError(usage ? "writeUsageLog" : "writeTopupLog", e.what());
        return false;
    }
    return true;
}

bool CardReader::heldRecords(bool usage, std::vector<Bytes>& out)
{
    out.clear();
    const uint8_t file = usage ? UsageLogFile : TopupLogFile;
    NFC::DESFire::FileSettings settings;
    // The number of records to read comes from the file settings, cached or fetched. writeRecord
    // drops the cached settings, so a count taken after an append is fresh.
    if (!authenticateEV2First(AccessKey) || !getFileSettings(file, settings))
        return false;
    for (unsigned long n = 0; n < settings.currentRecords; ++n) {
        Bytes record;
        if (!authenticateEV2First(AccessKey) || !readRecord(file, n, RecordSize, record))
            return false;
        // An empty record means the card reported no such record, and reading stops there.
        if (record.empty())
            break;
        out.push_back(usage ? record : withoutMac(record));
    }
    return true;
}

bool CardReader::appendRecord(bool usage, const Bytes& record)
{
    Bytes r = record;
    if (!usage) {
        Bytes mac;
        // The MAC covers bytes 0 to 26 and is copied over bytes 27 on of a copy of the record.
        if (!generateSignature(mac, Bytes(record.begin(), record.begin() + MacOffset)))
            return false;
        std::copy(mac.begin(), mac.end(), r.begin() + MacOffset);
    }
    // Authenticates first because a preceding readRecord may have cleared the pair.
    return authenticateEV2First(AccessKey) && writeRecord(usage ? UsageLogFile : TopupLogFile, RecordSize, r);
}

bool CardReader::appendLog(const LogEntries& entries)
{
    if (entries.records.empty())
        return true;
    // An entry equal to a record the log holds came from a read: it is not
    // appended again.
    std::vector<Bytes> held;
    if (!heldRecords(entries.usage, held))
        return false;
    // Held [A, B] and entries [B, C, D] leave C and D: C is appended and committed, then D is
    // appended and left for the caller's commit.
    std::vector<const Bytes*> fresh;
    for (const Bytes& r : entries.records)
        if (std::find(held.begin(), held.end(), r) == held.end())
            fresh.push_back(&r);
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (!appendRecord(entries.usage, *fresh[i]))
            return false;
        // A cyclic file takes one new record per transaction; the last goes
        // with the write's own commit.
        if (i + 1 < fresh.size() && !commitTransaction())
            return false;
    }
    return true;
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned long n)
{
    return writeLogEntry(true, data, n);
}

bool CardReader::writeTopupLog(const VariantMap& data, unsigned long n)
{
    return writeLogEntry(false, data, n);
}

// Appends one entry, "usageLog/n" or "topupLog/n", without comparing it with held records and
// without committing.
bool CardReader::writeLogEntry(bool usage, const VariantMap& data, unsigned long n)
{
    const std::string key = std::string(usage ? "usageLog/" : "topupLog/") + std::to_string(n);
    Bytes record;
    try {
        const VariantMap entry = data.get(key).toMap();
        if (entry.empty()) {
            log(Level::Info, "Skipping file          : id=%02x", usage ? UsageLogFile : TopupLogFile);
            return true;
        }
        record = Layout::encodeEntry(usage ? Layout::usageRecord() : Layout::topupRecord(), entry, RecordSize);
    } catch (const std::exception& e) {
        setError(usage ? "writeUsageLog" : "writeTopupLog", e.what());
        return false;
    }
    return appendRecord(usage, record);
}

bool CardReader::writeUsageLogs(const VariantMap& data)
{
    LogEntries e;
    // Appends only records the log does not already hold; the last append stays uncommitted.
    return prepareLog(true, data, e) && appendLog(e);
}

bool CardReader::writeTopupLogs(const VariantMap& data)
{
    LogEntries e;
    return prepareLog(false, data, e) && appendLog(e);
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // Without an active card, the card is read first (logs excluded) so that there is something to
    // merge into.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    const double start = Clock::monotonicMillis();

    // Every check before the first card command: a refused write leaves the
    // card and the active card as they were. The counters go before the state.
    std::vector<Prepared> files;
    for (const Section* s : {&InfoSection, &CountersSection, &StateSection})
        if (!prepareSection(*s, data, files))
            return nullptr;
    if (!prepareContracts(data, files))
        return nullptr;
    LogEntries usage, topup;
    if (!prepareLog(true, data, usage) || !prepareLog(false, data, topup))
        return nullptr;
    if (!topup.records.empty() && !mifareSam()) {
        log(Level::Warning, "No active MIFARE SAM");
        setError("generateSignature", "No active MIFARE SAM");
        return nullptr;
    }

    bool ok = selectApplication(Aid) && authenticateEV2First(AccessKey);
    for (size_t i = 0; ok && i < files.size(); ++i)
        ok = writePrepared(files[i]);
    // The final commitTransaction takes whatever the in-between commits left pending, including
    // the last record appended to each log.
    ok = ok && appendLog(usage) && appendLog(topup) && commitTransaction();
    if (!ok) {
        // Records committed between log entries may have reached the card.
        m_activeCard.reset();
        return nullptr;
    }

    logDuration(start);
    // Merges into a copy of the active card's data. For each section, contract slot or log with
    // entries in data, key is erased and every data entry under key/ is copied in; data holding
    // only contract2/... leaves the other slots as they were.
    VariantMap next = m_activeCard->data();
    // What the card holds now: each section, contract and log given, as given.
    std::vector<std::string> written = {"info", "counters", "state", "usageLog", "topupLog"};
    for (unsigned i = 0; i < Contracts; ++i)
        written.push_back(contractPrefix(i));
    for (const std::string& key : written) {
        if (!hasEntriesBelow(data, key))
            continue;
        next.erase(key);
        for (const std::string& k : data.keys())
            if (k.compare(0, key.size() + 1, key + "/") == 0)
                next[k] = data[k];
    }
    m_activeCard->setData(next);
    // The active card changes only after the commit has succeeded; the caller gets a clone.
    return m_activeCard->clone();
}

} // namespace DunmarDES
