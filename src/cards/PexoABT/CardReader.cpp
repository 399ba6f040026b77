/*
 * Reads and writes the account-based card through the family reader. layout() describes the seven
 * files to it, and m_sections pairs each writable file with an encoder that builds its file image.
 * write() prepares and checks every section and the usage log before any card command, then
 * applies them in file order with the log appended between file 9 and file 12. The transaction
 * counter is stored as limit minus count. The limit is taken from file 9's settings on each read
 * and kept in m_counterLimit, which is 0 until a read succeeds. The token and the serial number
 * sit right-aligned in zero-filled files.
 */
#include "cards/PexoABT/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "rfid/CardUtils.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <stdexcept>

namespace PexoABT {

using Level = Log::Level;
using Pexo::FileEntry;
using Bytes = std::vector<uint8_t>;
namespace Fields = Pexo::Fields;

namespace {

// write() splits m_sections at TransactionCounterFile, so the sections must stay in ascending file
// order for its two apply loops to keep the card's order.
constexpr uint8_t StateFile = 0;
constexpr uint8_t InfoFile = 1;
constexpr uint8_t ActionCounterFile = 5;
constexpr uint8_t TransactionCounterFile = 9;
constexpr uint8_t UsageLogFile = 10;
constexpr uint8_t TokenFile = 12;
constexpr uint8_t SerialFile = 15;

// These are whole file lengths. The value sits in the last PaddedValueSize bytes, with zero bytes
// in front.
constexpr unsigned long TokenSize = 16;
constexpr unsigned long SerialSize = 18;
// The token and the serial number are 8-byte values.
constexpr size_t PaddedValueSize = 8;

// A function-local static is built once, and the returned reference stays valid for the family
// reader. The transaction counter entry uses DefaultCounterLimit, the same fallback that
// getTransCounterUpperLimit returns.
const std::vector<FileEntry>& layout()
{
    static const std::vector<FileEntry> files = {
        {StateFile, FileEntry::Backup, 16, 0x1120},
        {InfoFile, FileEntry::Standard, 16, 0x1220},
        {ActionCounterFile, FileEntry::Value, 4, 0x2210, 0, 0, 0x7FFFFFFF},
        {TransactionCounterFile, FileEntry::Value, 4, 0x1FF0, CardReader::DefaultCounterLimit, 0,
         CardReader::DefaultCounterLimit},
        {UsageLogFile, FileEntry::Cyclic, 32, 0x1120, 0, 0, 0, 10},
        {TokenFile, FileEntry::Standard, TokenSize, 0x1220},
        {SerialFile, FileEntry::Standard, SerialSize, 0x1220},
    };
    return files;
}

// Describes file 10 to the family's log helpers: 32-byte records, the operation name that errors
// are reported under, and the encoder applied to each entry.
const Pexo::FamilyReader::LogFormat UsageLog{"usageLog", UsageLogFile, 32, "writeUsageLog",
                                           [](const VariantMap& e) { return Fields::encodeUsageRecord(e); }, 1};

// The 4-byte image a value-file section carries. checkFile and applyFile read it back with
// popLong, so both sides must use this push/pop pair.
Bytes valueBytes(uint32_t value)
{
    Bytes b(4, 0);
    BytePosition it(b);
    pushLong(it, value);
    return b;
}

// Value files take the checkValue and writeValueFile path in place of the plain data-file write.
bool isValueFile(uint8_t file)
{
    return file == ActionCounterFile || file == TransactionCounterFile;
}

} // namespace

// The SAM is chosen by selectSam before the base is built. The order of m_sections fixes the
// indices 0 to 5 that writeSection takes and the order in which write() applies the sections.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : FamilyReader("PexoABT", std::move(tag), selectSam(sams), Aid, layout())
{
    m_sections = {
        {"writeCardState", "state", StateFile, 16, 1, [](const VariantMap& d) { return Fields::encodeCardState(d); }},
        {"writeCardInfo", "info", InfoFile, 16, 2,
         [this](const VariantMap& d) {
             return Fields::encodeCardInfo(d, extractBirthdate(d["info/passengerBirthDate"].toString()));
         }},
        {"writeActionCounter", "actionCounter", ActionCounterFile, 4, 1,
         [](const VariantMap& d) { return valueBytes(Fields::number(d, "actionCounter", 32)); }},
        {"writeTransactionCounter", "transactionCounter", TransactionCounterFile, 4, 1,
         [this](const VariantMap& d) {
             // For example, with limit 0x752B7D (7,678,845) a count of 5 is stored as 7,678,840.
             // The check runs against m_counterLimit, so before any read, when the limit is 0,
             // only a count of 0 passes.
             const uint32_t counter = Fields::number(d, "transactionCounter", 32);
             // Stored counted down from the limit: a larger count does not fit.
             if (counter > m_counterLimit)
                 throw std::invalid_argument(String::format("Invalid value for 'transactionCounter': %u, at most %u",
                                                            counter, m_counterLimit));
             return valueBytes(m_counterLimit - counter);
         }},
        {"writeABT", "accountToken", TokenFile, TokenSize, 2,
         [this](const VariantMap& d) { return padded(d, "accountToken", TokenSize); }},
        {"writeSN", "sn", SerialFile, SerialSize, 2, [this](const VariantMap& d) { return padded(d, "sn", SerialSize); }},
    };
}

// Null entries in the list are skipped, and the first entry of either MIFARE type wins.
std::shared_ptr<NFC::SAM> CardReader::selectSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    for (const auto& sam : sams)
        if (sam && (sam->type() == NFC::SAM::MifareSAM || sam->type() == NFC::SAM::RemoteMifareSAM))
            return sam;
    return nullptr;
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    return createCard(false);
}

uint32_t CardReader::getTransCounterUpperLimit()
{
    NFC::DESFire::FileSettings settings;
    if (!getFileSettings(TransactionCounterFile, settings))
        return DefaultCounterLimit;
    return static_cast<uint32_t>(settings.upperLimit);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int)
{
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid))
        return nullptr;
    // The limit is only held in a local until key 1 succeeds, so a failed select or key leaves
    // m_counterLimit untouched.
    const uint32_t limit = getTransCounterUpperLimit();
    if (!authenticateKey(1))
        return nullptr;

    VariantMap& data = card->data();
    // readTransactionCounter subtracts from m_counterLimit, so the member must hold the card's
    // limit while the records are read. On any later failure it is put back, and m_activeCard is
    // also left as it was, so the two keep describing the same read.
    const uint32_t before = m_counterLimit;
    m_counterLimit = limit;
    // A record the card does not hold ends its session: key 1 again before
    // the token and the serial number.
    if (!readCardState(data) || !readCardInfo(data) || !readActionCounter(data) || !readTransactionCounter(data) ||
        !readUsageLogs(data, usageLogs) || !authenticateKey(1) || !readABT(data) || !readSN(data)) {
        m_counterLimit = before;
        return nullptr;
    }

    logDuration(start);
    // m_activeCard keeps the card as read, which is what write() compares sections against. The
    // caller gets a clone.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    double start = 0;
    if (!beginWrite(start))
        return nullptr;

    // Every check before the first card command: a refused write leaves the
    // card and the active card as they were.
    std::vector<FileWrite> files;
    // prepareSection appends a FileWrite only for a section it will write. The check runs only
    // when the last entry belongs to this section, so an unchanged section is never checked
    // against a previous section's bytes.
    for (const DataSection& s : m_sections)
        if (!prepareSection(s, data, files) || (!files.empty() && files.back().section == &s &&
                                                 !checkFile(files.back(), data)))
            return nullptr;
    // Log entries that are refused stop the write here, still before any command.
    LogEntries usage;
    if (!prepareLog(UsageLog, data, usage))
        return nullptr;

    // The card's order: files 0 to 9, the log, then files 12 and 15. Which
    // log entries are new is known before the first change.
    bool ok = selectApplication(m_aid) && settleLog(usage);
    // For example, if only info (file 1) and sn (file 15) changed, files = [info, sn]. The first
    // loop applies info and stops at file 15, the log is appended, and the second loop applies sn.
    size_t next = 0;
    for (; ok && next < files.size() && files[next].section->file <= TransactionCounterFile; ++next)
        ok = applyFile(files[next]);
    ok = ok && appendLog(usage);
    for (; ok && next < files.size(); ++next)
        ok = applyFile(files[next]);
    return finishWrite(ok, start, data,
                       {"state", "info", "actionCounter", "transactionCounter", "usageLog", "accountToken", "sn"});
}

// Data files pass unchecked. For a value file the stored value is checked against the active
// card's value under the section's operation.
bool CardReader::checkFile(const FileWrite& w, const VariantMap& data)
{
    const DataSection& s = *w.section;
    if (!isValueFile(s.file))
        return true;
    BytePosition it(const_cast<Bytes&>(w.bytes));
    // For file 9 this is the stored count-down, not the count the host gave.
    const uint32_t value = popLong(it);
    const std::string given = data[s.key].toString();
    // Both value files are moved under key 1.
    if (s.file == ActionCounterFile)
        return checkValue(s.operation, s.key, given, s.file, activeValue(s.key), value, 1, 1);
    // Stored counted down from the card's limit, which the read took from
    // the card: a lower count is a credit.
    std::optional<uint32_t> current = activeValue(s.key);
    // The active count is turned into its stored form. For example, with limit 100 an active count
    // of 30 is stored as 70, and a new count of 40 encodes as 60, a change of 10. A count above
    // the limit has no stored form and gives nullopt.
    if (current)
        current = *current <= m_counterLimit ? std::optional<uint32_t>(m_counterLimit - *current) : std::nullopt;
    return checkValueChange(s.operation, s.key, given, s.file, current, value, 1, 1);
}

bool CardReader::applyFile(const FileWrite& w)
{
    if (!isValueFile(w.section->file))
        return applySection(w);
    BytePosition it(const_cast<Bytes&>(w.bytes));
    const uint32_t value = popLong(it);
    // Key 1 is authenticated again before each value file, whatever session the previous command
    // left.
    return authenticateKey(1) && writeValueFile(w.section->file, value);
}

bool CardReader::readCardState(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(StateFile, 16, b, 0, true))
        return false;
    Fields::decodeCardState(b, data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(InfoFile, 16, b, 0, true))
        return false;
    Fields::decodeCardInfo(b, data);
    return true;
}

bool CardReader::readActionCounter(VariantMap& data)
{
    return readValue(ActionCounterFile, "actionCounter", data);
}

bool CardReader::readTransactionCounter(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(TransactionCounterFile, value, true))
        return false;
    data["transactionCounter"] = Variant(static_cast<unsigned int>(m_counterLimit - value));
    return true;
}

bool CardReader::readUsageLog(VariantMap& data, unsigned long index)
{
    return readLogRecord(data, UsageLogFile, "usageLog", index,
                         [](Bytes& r) { return Fields::decodeUsageRecord(r); }, "readUsageLogs");
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned long count)
{
    unsigned long held = 0;
    for (; held < count; ++held) {
        Bytes record;
        // A successful read that yields an empty record marks the end of what the card holds, and
        // the loop stops counting there.
        if (!readRecord(UsageLogFile, held, 32, record, true))
            return false;
        if (record.empty())
            break; // the first record the card does not hold
        // A record that fails to decode fails the whole read with the decoder's message under
        // readUsageLogs. Records stored before it stay in data.
        try {
            data.set("usageLog/" + std::to_string(held), Variant(Fields::decodeUsageRecord(record)));
        } catch (const std::exception& e) {
            setError("readUsageLogs", e.what());
            return false;
        }
    }
    // held is the number of records stored. For example, a count of 5 with 3 records on the card
    // gives 3.
    data["usageLog/_size"] = Variant(held);
    return true;
}

bool CardReader::readPadded(uint8_t file, unsigned long size, const char* key, VariantMap& data)
{
    Bytes b;
    if (!readDataFile(file, size, b, 0, true))
        return false;
    data[key] = Variant(unpadBuffer(b));
    return true;
}

bool CardReader::readABT(VariantMap& data)
{
    return readPadded(TokenFile, TokenSize, "accountToken", data);
}

bool CardReader::readSN(VariantMap& data)
{
    // Set before the read, so that on failure "sn" holds an empty Variant rather than an older
    // value.
    data["sn"] = Variant();
    return readPadded(SerialFile, SerialSize, "sn", data);
}

// For example, "0102" decodes to 2 bytes and padBuffer(hex, 16) gives 14 zero bytes, then 01 02. A
// 9-byte value is refused even though the 16-byte file would hold it.
Bytes CardReader::padded(const VariantMap& data, const std::string& key, unsigned long size) const
{
    const std::string hex = data[key].toString();
    // Only the last 8 bytes read back: a longer value would not survive.
    const Bytes value = String::fromHex(hex);
    if (value.size() > PaddedValueSize)
        throw std::invalid_argument(String::format("Invalid value for '%s': %zu bytes, at most %zu", key.c_str(),
                                                   value.size(), PaddedValueSize));
    return padBuffer(hex, size);
}

Bytes CardReader::padBuffer(const std::string& hex, unsigned long size) const
{
    Bytes value = String::fromHex(hex);
    // A value longer than the file keeps its first size bytes, so the padding count below is never
    // negative. For example, 20 bytes into 18 keeps 18 bytes with no padding.
    if (value.size() >= size)
        value.resize(size);
    Bytes padded(size - value.size(), 0);
    padded.insert(padded.end(), value.begin(), value.end());
    // Account data: lengths only.
    log(Level::Debug, "Buffer : (%d) %s", static_cast<int>(value.size()), std::string(value.size() * 2, '*').c_str());
    log(Level::Debug, "Padded : (%d) %s", static_cast<int>(padded.size()), std::string(padded.size() * 2, '*').c_str());
    return padded;
}

std::string CardReader::unpadBuffer(const Bytes& bytes) const
{
    // Eight bytes or fewer are returned whole and are not logged. For example, a 16-byte file
    // gives the hex of bytes 8 to 15, which is 16 characters.
    if (bytes.size() <= PaddedValueSize)
        return String::toHex(bytes);
    const Bytes value(bytes.end() - PaddedValueSize, bytes.end());
    log(Level::Debug, "Buffer   : (%d) %s", static_cast<int>(bytes.size()), std::string(bytes.size() * 2, '*').c_str());
    log(Level::Debug, "Unpadded : (%d) %s", static_cast<int>(value.size()), std::string(value.size() * 2, '*').c_str());
    return String::toHex(value);
}

// n indexes m_sections (0 state through 5 sn) without a bounds check, and the callers below pass
// constants. No application is selected here, so the call runs in whatever application is
// selected. An empty list means prepareSection queued nothing and counts as success.
bool CardReader::writeSection(int n, const VariantMap& data)
{
    std::vector<FileWrite> w;
    if (!prepareSection(m_sections[static_cast<size_t>(n)], data, w))
        return false;
    return w.empty() || (checkFile(w.front(), data) && applyFile(w.front()));
}

bool CardReader::writeCardState(const VariantMap& data)
{
    return writeSection(0, data);
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    return writeSection(1, data);
}

bool CardReader::writeActionCounter(const VariantMap& data)
{
    return writeSection(2, data);
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    return writeSection(3, data);
}

bool CardReader::writeABT(const VariantMap& data)
{
    return writeSection(4, data);
}

bool CardReader::writeSN(const VariantMap& data)
{
    return writeSection(5, data);
}

// Runs in the selected application and uses no selectApplication.
bool CardReader::writeUsageLogs(const VariantMap& data)
{
    LogEntries e;
    return prepareLog(UsageLog, data, e) && appendLog(e);
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned long index)
{
    return writeLogEntry(UsageLog, data, index);
}

} // namespace PexoABT
