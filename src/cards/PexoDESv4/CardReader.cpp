/*
 * Reads and writes the single DESFire application of the version-4 Pexo card on top of
 * FamilyReader, which supplies authentication, file commands, value checks and log handling. The
 * layout table drives card creation. read walks the files in card order into a VariantMap, giving
 * sections the state flags mark as absent an empty map. Each writer goes through a Section
 * descriptor: prepare compares it with the active card, encodes and checks it, and apply
 * authenticates and sends it. The full write prepares every section and both logs before any card
 * command, then applies them in file order with the logs between file 9 and file 12.
 */
#include "cards/PexoDESv4/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "rfid/CardUtils.h"

#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace PexoDESv4 {

using Pexo::FileEntry;
namespace Fields = Pexo::Fields;

namespace {

// Application file numbers. Products occupy files 2 to 4 (ProductFile + n), and no file 6 or 7
// appears in the layout.
constexpr uint8_t StateFile = 0;
constexpr uint8_t InfoFile = 1;
constexpr uint8_t ProductFile = 2;
constexpr uint8_t ActionCounterFile = 5;
constexpr uint8_t BalanceFile = 8;
constexpr uint8_t TransactionCounterFile = 9;
constexpr uint8_t UsageLogFile = 10;
constexpr uint8_t TopupLogFile = 11;
constexpr uint8_t TokenFile = 12;
constexpr uint8_t TripsCapFile = 13;
constexpr uint8_t EpurseCapFile = 14;
constexpr uint8_t SerialFile = 15;

// Shared by the layout, SerialSection and readSN, so the created file, the written text and the
// read agree on one size.
constexpr unsigned long SerialSize = 18;

// Files in creation order. Each entry gives number, kind, size and DESFire access word, plus
// initial, lower and upper value for value files and the record count for cyclic files. The access
// word holds read, write, read-and-write and change keys as nibbles from high to low. For example,
// 0x1120 lets key 1 read and write, key 2 read-and-write, and key 0 change.
const std::vector<FileEntry>& layout()
{
    static const std::vector<FileEntry> files = {
        {StateFile, FileEntry::Backup, 16, 0x1120},
        {InfoFile, FileEntry::Standard, 16, 0x1220},
        {2, FileEntry::Backup, 16, 0x1120},
        {3, FileEntry::Backup, 16, 0x1120},
        {4, FileEntry::Backup, 16, 0x1120},
        {ActionCounterFile, FileEntry::Value, 4, 0x2210, 0, 0, 0x7FFFFFFF},
        {BalanceFile, FileEntry::Value, 4, 0x1120, 0, 0, 0x7FFFFFFF},
        {TransactionCounterFile, FileEntry::Value, 4, 0x1FF0, 0xFFFF, 0, 0xFFFF},
        {UsageLogFile, FileEntry::Cyclic, 32, 0x1120, 0, 0, 0, 10},
        {TopupLogFile, FileEntry::Cyclic, 32, 0x1120, 0, 0, 0, 10},
        {TokenFile, FileEntry::Standard, 16, 0x1220},
        {TripsCapFile, FileEntry::Backup, 24, 0x1120},
        {EpurseCapFile, FileEntry::Backup, 24, 0x1120},
        {SerialFile, FileEntry::Standard, SerialSize, 0x1220},
    };
    return files;
}

// Indexed by the high nibble of a product's first byte: trips 0x00, minutes 0x10, days 0x20.
const char* const Units[] = {"trips", "minutes", "days"};

// The empty map value of a section the card's flags mark as absent.
Variant absent()
{
    return Variant(VariantMap());
}

// Wrapped as RecordDecoder so FamilyReader's record readers can decode a raw usage record without
// knowing its format.
Pexo::FamilyReader::RecordDecoder usageDecoder()
{
    return [](std::vector<uint8_t>& r) { return Fields::decodeUsageRecord(r); };
}

Pexo::FamilyReader::RecordDecoder topupDecoder()
{
    return [](std::vector<uint8_t>& r) { return Fields::decodeTopupRecord(r, true); };
}

// Section key, file, 32-byte records, error name, encoder and write key 1. The encoder must yield
// the same bytes the card holds for a decoded record, since prepareLog and settleLog compare
// encoded entries with held records to find the new ones.
const Pexo::FamilyReader::LogFormat UsageLog{"usageLog", UsageLogFile, 32, "writeUsageLog",
                                           [](const VariantMap& e) { return Fields::encodeUsageRecord(e); }, 1};
const Pexo::FamilyReader::LogFormat TopupLog{"topupLog", TopupLogFile, 32, "writeTopupLog",
                                           [](const VariantMap& e) { return Fields::encodeTopupRecord(e, true); }, 1};

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid)
    : FamilyReader("PexoDESv4", std::move(tag), std::move(sam), aid, layout())
{
}

// The prePerso flag is ignored: creation always runs the Vek card test.
std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    return createCard(true);
}

// FamilyReader has already selected the application, authenticated key 1 and capped both log
// counts at the records the files hold when the body runs. Any failing read aborts the whole read
// with nullptr.
std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    return readCard(UsageLogFile, usageLogs, TopupLogFile, topupLogs,
                    [this](VariantMap& data, unsigned long usage, unsigned long topup) {
                        if (!readCardState(data) || !readCardInfo(data))
                            return false;
                        // These flags exist only after readCardState has decoded file 0 into data.
                        const bool hasEPurse = data["state/flags/hasEPurse"].toBool();
                        const bool hasAbt = data["state/flags/hasAbt"].toBool();
                        for (int n = 0; n < 3; ++n) {
                            const std::string section = "product" + std::to_string(n);
                            if (data["state/flags/hasProduct" + std::to_string(n)].toBool()) {
                                if (!readProductFile(n, data))
                                    return false;
                            } else {
                                // An absent product still gets its key, as an empty map, so a
                                // caller sees every section.
                                data[section] = absent();
                            }
                        }
                        if (!readActionCounter(data))
                            return false;
                        if (hasEPurse) {
                            if (!readBalance(data))
                                return false;
                        } else {
                            data["balance"] = absent();
                        }
                        if (!readTransactionCounter(data) || !readUsageLogs(data, usage) ||
                            !readTopupLogs(data, topup))
                            return false;
                        if (hasAbt) {
                            if (!readABT(data))
                                return false;
                        } else {
                            data["accountToken"] = absent();
                        }
                        // Capping files are read whatever the flags say.
                        if (!readCap0(data) || !readCap1(data))
                            return false;
                        // Its result is ignored: an unreadable file 15 only leaves "sn" null and
                        // the read still succeeds.
                        readSN(data);
                        return true;
                    });
}

// One writable file: which encode branch lays it out, the writer name used for errors, the map
// key, the file number, the byte size and the key authenticated for the write.
struct CardReader::Section {
    enum Kind { State, Info, Product, ActionCounter, Balance, TransactionCounter, Token, Cap, Serial };
    Kind kind;
    const char* operation;
    std::string key;
    uint8_t file;
    unsigned long size;
    uint8_t writeKey; // application key; the balance chooses its own
};

namespace {

using Section = CardReader::Section;

// Each writeKey must hold the right the layout access word requires for that file, or the card
// refuses the write.
const Section StateSection{Section::State, "writeCardState", "state", StateFile, 16, 1};
const Section InfoSection{Section::Info, "writeCardInfo", "info", InfoFile, 16, 2};
const Section ProductSections[] = {
    {Section::Product, "writeProductFile", "product0", 2, 16, 1},
    {Section::Product, "writeProductFile", "product1", 3, 16, 1},
    {Section::Product, "writeProductFile", "product2", 4, 16, 1},
};
const Section ActionCounterSection{Section::ActionCounter, "writeActionCounter", "actionCounter", ActionCounterFile, 4,
                                   1};
const Section BalanceSection{Section::Balance, "writeBalanceValue", "balance", BalanceFile, 4, 1};
const Section TransactionCounterSection{Section::TransactionCounter, "writeTransactionCounter", "transactionCounter",
                                        TransactionCounterFile, 4, 1};
const Section TokenSection{Section::Token, "writeABT", "accountToken", TokenFile, 16, 2};
const Section Cap0Section{Section::Cap, "writeCap0", "capping-trips", TripsCapFile, 24, 1};
const Section Cap1Section{Section::Cap, "writeCap1", "capping-epurse", EpurseCapFile, 24, 1};
const Section SerialSection{Section::Serial, "writeSN", "sn", SerialFile, SerialSize, 2};

// The three value files are written as one 32-bit value, not as data bytes.
bool isValueSection(const Section& s)
{
    return s.kind == Section::ActionCounter || s.kind == Section::Balance || s.kind == Section::TransactionCounter;
}

// An out-of-range n is clamped, so n = 5 writes product 2 and n = -1 writes product 0.
const Section& productSection(int n)
{
    return ProductSections[std::clamp(n, 0, 2)];
}

// Returns the unit index in the high nibble, for example "minutes" gives 0x10. Any other text goes
// to invalidFieldValue with the key and the text.
uint8_t unitBits(const VariantMap& data, const std::string& key)
{
    const std::string unit = data[key].toString();
    for (uint8_t i = 0; i < 3; ++i)
        if (unit == Units[i])
            return static_cast<uint8_t>(i << 4);
    invalidFieldValue(key, unit);
}

} // namespace

// The buffer starts as s.size zero bytes, so product, token and serial content shorter than the
// file ends zero-padded. State, Info and Cap replace the buffer with the Fields encoders' output
// instead. A bad value throws, and prepare turns that into the writer's error.
CardReader::Bytes CardReader::encode(const Section& s, const VariantMap& data) const
{
    Bytes b(s.size, 0);
    BytePosition it(b);
    const std::string& k = s.key;
    switch (s.kind) {
    case Section::State:
        b = Fields::encodeCardState(data);
        break;
    case Section::Info:
        b = Fields::encodeCardInfo(data, extractBirthdate(data["info/passengerBirthDate"].toString()));
        break;
    case Section::Product:
        // First byte: product type in the low nibble (read back with mask 0x0F) and unit in the
        // high nibble. Then id, status, issue and activation times, initial and remaining value.
        pushByte(it, static_cast<uint8_t>(Fields::number(data, k + "/productType", 4) |
                                          unitBits(data, k + "/valueUnit")));
        pushShort(it, static_cast<uint16_t>(Fields::number(data, k + "/productId", 16)));
        pushByte(it, static_cast<uint8_t>(Fields::number(data, k + "/status", 8)));
        Fields::pushDateTime(it, data, k + "/issueTimestamp");
        Fields::pushDateTime(it, data, k + "/activationTimestamp");
        pushShort(it, static_cast<uint16_t>(Fields::number(data, k + "/initialValue", 16)));
        pushShort(it, static_cast<uint16_t>(Fields::number(data, k + "/remainingValue", 16)));
        break;
    case Section::ActionCounter:
    case Section::Balance:
    case Section::TransactionCounter:
        // Value sections encode their number as 4 bytes, which prepare pops back as p.value.
        pushLong(it, Fields::number(data, k, 32));
        break;
    case Section::Token: {
        // Hex text becomes at most 16 bytes. Fewer are padded with zeros, so readABT returns all
        // 16 bytes including the padding.
        const Bytes token = String::fromHex(data[k].toString());
        if (token.size() > s.size)
            throw std::invalid_argument(String::format("Invalid value for '%s': %zu bytes, at most %lu", k.c_str(),
                                                       token.size(), s.size));
        pushVector(it, token);
        break;
    }
    case Section::Cap:
        // Daily capping has no place in the file.
        if (data.exists(k + "/dailySince"))
            throw std::invalid_argument("Invalid data format in '" + k + "'");
        b = Fields::encodeCapping(data, k);
        break;
    case Section::Serial: {
        const std::string text = data[k].toString();
        if (text.size() > s.size)
            throw std::invalid_argument(String::format("Invalid value for '%s': %zu characters, at most %lu",
                                                       k.c_str(), text.size(), s.size));
        pushString(it, text, s.size);
        break;
    }
    }
    return b;
}

// Succeeds and adds nothing when dataChanged says the section is unchanged or absent from the map.
// Otherwise the encoded section is appended to out. For value files the value must also pass the
// layout bounds and the access-right check for a change from the active card's value, all before
// any card command.
bool CardReader::prepare(const Section& s, const VariantMap& data, std::vector<Prepared>& out)
{
    if (!dataChanged(s.file, s.size, s.key, data))
        return true;
    Prepared p;
    p.section = &s;
    try {
        p.bytes = encode(s, data);
    } catch (const std::exception& e) {
        setError(s.operation, e.what());
        return false;
    }
    if (isValueSection(s)) {
        BytePosition it(p.bytes);
        p.value = popLong(it);
        // The balance is debited under key 1 and credited under key 2.
        const int creditKey = s.kind == Section::Balance ? 2 : s.writeKey;
        // The given text goes into the error message; activeValue supplies the value to compare,
        // and with none known only the bounds are checked.
        if (!checkValue(s.operation, s.key, data[s.key].toString(), s.file, activeValue(s.key), p.value,
                        s.writeKey, creditKey))
            return false;
    }
    out.push_back(std::move(p));
    return true;
}

// The balance goes through writeBalance, which picks key 1 or 2 from the direction of the change.
// The other value files use the section key. Data files get a full write of s.size bytes from
// offset 0.
bool CardReader::apply(const Prepared& p)
{
    const Section& s = *p.section;
    if (s.kind == Section::Balance)
        return writeBalance(s.file, p.value);
    if (isValueSection(s))
        return authenticateKey(s.writeKey) && writeValueFile(s.file, p.value);
    // An application created without file 15 gets it here, under key 0 with the layout's size and
    // access word, before the serial is written.
    if (s.kind == Section::Serial && !findFileId(s.file)) {
        if (!authenticateKey(0) ||
            !createDataFile(s.file, static_cast<uint32_t>(s.size), NFC::DESFire::Enciphered, 0x1220))
            return false;
    }
    return authenticateKey(s.writeKey) && writeDataFile(s.file, s.size, p.bytes, 0, true, false, Bytes());
}

// Single-section write: an empty p means nothing changed, and that counts as success.
bool CardReader::writeSection(const Section& s, const VariantMap& data)
{
    std::vector<Prepared> p;
    if (!prepare(s, data, p))
        return false;
    return p.empty() || apply(p.front());
}

bool CardReader::writeCardState(const VariantMap& data)
{
    return writeSection(StateSection, data);
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    return writeSection(InfoSection, data);
}

bool CardReader::writeProductFile(int n, const VariantMap& data)
{
    return writeSection(productSection(n), data);
}

bool CardReader::writeActionCounter(const VariantMap& data)
{
    return writeSection(ActionCounterSection, data);
}

bool CardReader::writeBalanceValue(const VariantMap& data)
{
    return writeSection(BalanceSection, data);
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    return writeSection(TransactionCounterSection, data);
}

bool CardReader::writeABT(const VariantMap& data)
{
    return writeSection(TokenSection, data);
}

bool CardReader::writeCap0(const VariantMap& data)
{
    return writeSection(Cap0Section, data);
}

bool CardReader::writeCap1(const VariantMap& data)
{
    return writeSection(Cap1Section, data);
}

bool CardReader::writeSN(const VariantMap& data)
{
    return writeSection(SerialSection, data);
}

bool CardReader::writeUsageLogs(const VariantMap& data)
{
    return writeLogEntries(UsageLog, data);
}

bool CardReader::writeTopupLogs(const VariantMap& data)
{
    return writeLogEntries(TopupLog, data);
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned long index)
{
    return writeLogEntry(UsageLog, data, index);
}

bool CardReader::writeTopupLog(const VariantMap& data, unsigned long index)
{
    return writeLogEntry(TopupLog, data, index);
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    double start = 0;
    if (!beginWrite(start))
        return nullptr;

    // Every check before the first card command: a refused write leaves the
    // card and the active card as they were.
    std::vector<const Section*> sections;
    // Building the list reads the flags from data, and an exception there becomes a "write" error
    // before anything reaches the card.
    try {
        sections = {&StateSection, &InfoSection};
        for (int n = 0; n < 3; ++n)
            if (data["state/flags/hasProduct" + std::to_string(n)].toBool())
                sections.push_back(&ProductSections[n]);
        sections.push_back(&ActionCounterSection);
        if (data["state/flags/hasEPurse"].toBool())
            sections.push_back(&BalanceSection);
        sections.push_back(&TransactionCounterSection);
        if (data["state/flags/hasAbt"].toBool())
            sections.push_back(&TokenSection);
    } catch (const std::exception& e) {
        setError("write", e.what());
        return nullptr;
    }
    // Capping and serial are always in the list; dataChanged in prepare skips them when unchanged
    // or absent.
    for (const Section* s : {&Cap0Section, &Cap1Section, &SerialSection})
        sections.push_back(s);

    // Sections keep the list's order, which rises by file number; the split loops below rely on
    // that.
    std::vector<Prepared> files;
    for (const Section* s : sections)
        if (!prepare(*s, data, files))
            return nullptr;
    LogEntries usage, topup;
    if (!prepareLog(UsageLog, data, usage) || !prepareLog(TopupLog, data, topup))
        return nullptr;

    // The card's order: files 0 to 9, the logs, then files 12 to 15. Which
    // log entries are new is known before the first change.
    bool ok = selectApplication(m_aid) && settleLog(usage) && settleLog(topup);
    size_t next = 0;
    // Applies files up to 9 and stops at the first file above it, leaving next on token, capping
    // or serial.
    for (; ok && next < files.size() && files[next].section->file <= TransactionCounterFile; ++next)
        ok = apply(files[next]);
    ok = ok && appendLog(usage) && appendLog(topup);
    for (; ok && next < files.size(); ++next)
        ok = apply(files[next]);
    // Every listed key goes to finishWrite, which copies it from data into the active card.
    // Products, balance or token left out by the flags keep the active card's entries.
    std::vector<std::string> written;
    for (const Section* s : sections)
        written.push_back(s->key);
    written.insert(written.end(), {"usageLog", "topupLog"});
    return finishWrite(ok, start, data, written);
}

bool CardReader::readDataFileBytes(uint8_t file, unsigned long size, Bytes& out)
{
    return readDataFile(file, size, out, 0, true);
}

bool CardReader::readCardState(VariantMap& data)
{
    Bytes b;
    if (!readDataFileBytes(StateFile, 16, b))
        return false;
    Fields::decodeCardState(b, data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFileBytes(InfoFile, 16, b))
        return false;
    Fields::decodeCardInfo(b, data);
    return true;
}

bool CardReader::readProductFile(int n, VariantMap& data)
{
    // The same clamp as productSection, so read and write reach the same file for any n.
    n = std::clamp(n, 0, 2);
    Bytes b;
    if (!readDataFileBytes(static_cast<uint8_t>(ProductFile + n), 16, b))
        return false;
    BytePosition it(b);
    const std::string p = "product" + std::to_string(n);
    const uint8_t kind = popByte(it);
    data[p + "/productType"] = Variant(static_cast<int>(kind & 0x0F));
    // Unit nibbles 3 to 15 read back as "days"; the min keeps the index inside Units.
    data[p + "/valueUnit"] = Variant(Units[std::min(kind >> 4, 2)]);
    data[p + "/productId"] = Variant(static_cast<int>(popShort(it)));
    data[p + "/status"] = Variant(static_cast<int>(popByte(it)));
    data[p + "/issueTimestamp"] = Variant(Fields::popDateTimeText(it));
    data[p + "/activationTimestamp"] = Variant(Fields::popDateTimeText(it));
    data[p + "/initialValue"] = Variant(static_cast<int>(popShort(it)));
    data[p + "/remainingValue"] = Variant(static_cast<int>(popShort(it)));
    return true;
}

bool CardReader::readActionCounter(VariantMap& data)
{
    return readValue(ActionCounterFile, "actionCounter", data);
}

bool CardReader::readBalance(VariantMap& data)
{
    return readValue(BalanceFile, "balance", data);
}

bool CardReader::readTransactionCounter(VariantMap& data)
{
    return readValue(TransactionCounterFile, "transactionCounter", data);
}

bool CardReader::readUsageLog(VariantMap& data, unsigned long index)
{
    return readLogRecord(data, UsageLogFile, "usageLog", index, usageDecoder(), "readUsageLog");
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned long count)
{
    return readLogRecords(data, UsageLogFile, "usageLog", count, usageDecoder(), "readUsageLog");
}

bool CardReader::readTopupLog(VariantMap& data, unsigned long index)
{
    return readLogRecord(data, TopupLogFile, "topupLog", index, topupDecoder(), "readTopupLog");
}

bool CardReader::readTopupLogs(VariantMap& data, unsigned long count)
{
    return readLogRecords(data, TopupLogFile, "topupLog", count, topupDecoder(), "readTopupLog");
}

bool CardReader::readABT(VariantMap& data)
{
    Bytes b;
    if (!readDataFileBytes(TokenFile, 16, b))
        return false;
    data["accountToken"] = Variant(String::toHex(b));
    return true;
}

bool CardReader::readCap0(VariantMap& data)
{
    Bytes b;
    if (!readDataFileBytes(TripsCapFile, 24, b))
        return false;
    Fields::decodeCapping(b, "capping-trips", data);
    return true;
}

bool CardReader::readCap1(VariantMap& data)
{
    Bytes b;
    if (!readDataFileBytes(EpurseCapFile, 24, b))
        return false;
    Fields::decodeCapping(b, "capping-epurse", data);
    return true;
}

bool CardReader::readSN(VariantMap& data)
{
    // Preset to null, so a failed read or a file holding no text leaves "sn" null.
    data["sn"] = Variant();
    Bytes b;
    if (!readDataFileBytes(SerialFile, SerialSize, b))
        return false;
    BytePosition it(b);
    // At most SerialSize characters; empty text leaves the null in place.
    const std::string text = popString(it, SerialSize);
    if (!text.empty())
        data["sn"] = Variant(text);
    return true;
}

} // namespace PexoDESv4
