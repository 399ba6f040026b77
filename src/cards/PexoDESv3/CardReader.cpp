/*
 * Reads and writes version 3 of the Pexo DESFire card on top of the family base, which receives
 * the twelve-file layout at construction and does the card commands. read() reads the state and
 * information files first, and their flags decide which product files and whether the e-purse are
 * read; the transaction counter and both logs are always read. write() checks every data section,
 * both value files and both logs before any card command, then selects the application, settles
 * the logs, writes sections, balance and counter, appends log entries and hands the outcome to
 * finishWrite. The single-section writers reuse the same encoders and checks.
 */
#include "cards/PexoDESv3/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "rfid/CardUtils.h"

#include <algorithm>
#include <optional>

namespace PexoDESv3 {

using Pexo::FileEntry;
using Bytes = std::vector<uint8_t>;
namespace Fields = Pexo::Fields;

namespace {

// File numbers of the layout; files 5 to 7 get no name because nothing here reads or writes them.
constexpr uint8_t StateFile = 0;
constexpr uint8_t InfoFile = 1;
constexpr uint8_t ProductFile = 2;
constexpr uint8_t BalanceFile = 8;
constexpr uint8_t TransactionCounterFile = 9;
constexpr uint8_t UsageLogFile = 10;
constexpr uint8_t TopupLogFile = 11;

// The table is built once on first call and returned by reference, so the base can keep it for the
// reader's lifetime.
const std::vector<FileEntry>& layout()
{
    static const std::vector<FileEntry> files = {
        {StateFile, FileEntry::Backup, 16, 0x1120},
        {InfoFile, FileEntry::Standard, 16, 0x1220},
        {2, FileEntry::Backup, 16, 0x1120},
        {3, FileEntry::Backup, 16, 0x1120},
        {4, FileEntry::Backup, 16, 0x1120},
        {5, FileEntry::Value, 4, 0x1120, 0, 0, 0x7FFFFFFF},
        {6, FileEntry::Value, 4, 0x1120, 0, 0, 0x7FFFFFFF},
        {7, FileEntry::Value, 4, 0x1120, 0, 0, 0x7FFFFFFF},
        {BalanceFile, FileEntry::Value, 4, 0x1120, 0, 0, 0x7FFFFFFF},
        {TransactionCounterFile, FileEntry::Value, 4, 0x1FF0, 0xFFFF, 0, 0xFFFF},
        {UsageLogFile, FileEntry::Cyclic, 32, 0x1120, 0, 0, 0, 10},
        {TopupLogFile, FileEntry::Cyclic, 32, 0x1120, 0, 0, 0, 10},
    };
    return files;
}

// Flag bits of the state file; bits 4 and 7 are unused.
const Fields::FlagList Flags = {{"hasEPurse", 0x01},    {"hasProduct0", 0x02},
                                                 {"hasProduct1", 0x04},  {"hasProduct2", 0x08},
                                                 {"personalized", 0x20}, {"employee", 0x40}};

// Starts from sixteen zero bytes, so any byte the flag writer does not reach is written as zero.
Bytes encodeState(const VariantMap& data)
{
    Bytes b(16, 0);
    BytePosition it(b);
    Fields::pushState(it, "state/flags/", Flags, data);
    return b;
}

// The field order here must match the pop order in readCardInfo, or a write followed by a read
// shifts every later field.
Bytes encodeInfo(const VariantMap& data)
{
    Bytes b(16, 0);
    BytePosition it(b);
    Fields::pushInfoHead(it, data);
    pushShort(it, static_cast<uint16_t>(Fields::number(data, "info/carrierId", 16)));
    Fields::pushDate(it, data, "info/passengerTypeExpiryDate");
    pushLong(it, Fields::number(data, "info/passengerId", 32));
    return b;
}

// Byte 0 is the whole product type (version 4 splits it with a unit).
Bytes encodeProduct(const VariantMap& data, const std::string& p)
{
    // Pushes the same fields in the same order that readProductFile pops them; a change to one
    // needs the same change to the other.
    Bytes b(16, 0);
    BytePosition it(b);
    pushByte(it, static_cast<uint8_t>(Fields::number(data, p + "/productType", 8)));
    pushShort(it, static_cast<uint16_t>(Fields::number(data, p + "/productId", 16)));
    pushByte(it, static_cast<uint8_t>(Fields::number(data, p + "/status", 8)));
    Fields::pushDateTime(it, data, p + "/issueTimestamp");
    Fields::pushDateTime(it, data, p + "/activationTimestamp");
    pushShort(it, static_cast<uint16_t>(Fields::number(data, p + "/initialValue", 16)));
    pushShort(it, static_cast<uint16_t>(Fields::number(data, p + "/remainingValue", 16)));
    return b;
}

using DataSection = Pexo::FamilyReader::DataSection;

const DataSection StateSection{"writeCardState", "state", StateFile, 16, 1, encodeState};
const DataSection InfoSection{"writeCardInfo", "info", InfoFile, 16, 2, encodeInfo};
// All three products share the writer name "writeProductFile", so an error from any of them is
// recorded under that one name.
const DataSection ProductSections[] = {
    {"writeProductFile", "product0", 2, 16, 1, [](const VariantMap& d) { return encodeProduct(d, "product0"); }},
    {"writeProductFile", "product1", 3, 16, 1, [](const VariantMap& d) { return encodeProduct(d, "product1"); }},
    {"writeProductFile", "product2", 4, 16, 1, [](const VariantMap& d) { return encodeProduct(d, "product2"); }},
};

// Usage and top-up records are 32 bytes, matching the record size of files 10 and 11 in the
// layout.
const Pexo::FamilyReader::LogFormat UsageLog{"usageLog", UsageLogFile, 32, "writeUsageLog",
                                           [](const VariantMap& e) { return Fields::encodeUsageRecord(e); }, 1};
// The version 3 top-up record has no "actionId".
const Pexo::FamilyReader::LogFormat TopupLog{"topupLog", TopupLogFile, 32, "writeTopupLog",
                                           [](const VariantMap& e) { return Fields::encodeTopupRecord(e, false); },
                                           1};

Pexo::FamilyReader::RecordDecoder usageDecoder()
{
    return [](Bytes& r) { return Fields::decodeUsageRecord(r); };
}

// Passes false like the top-up encoder, so decoding and encoding agree on the record without
// "actionId".
Pexo::FamilyReader::RecordDecoder topupDecoder()
{
    return [](Bytes& r) { return Fields::decodeTopupRecord(r, false); };
}

} // namespace

// The card name and the layout go to the base.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid)
    : FamilyReader("PexoDESv3", std::move(tag), std::move(sam), aid, layout())
{
}

// The prePerso argument is ignored; createCard always gets true.
std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    // The family flow empties the caches and forgets the selection before
    // identify selects the card level behind the base's back.
    return createCard(true);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    // The lambda runs inside readCard, which passes the requested log counts through as usage and
    // topup.
    return readCard(UsageLogFile, usageLogs, TopupLogFile, topupLogs,
                    [this](VariantMap& data, unsigned long usage, unsigned long topup) {
                        // State and info come first because the flags popped from the state decide
                        // what is read next.
                        if (!readCardState(data) || !readCardInfo(data))
                            return false;
                        const bool hasEPurse = data["state/flags/hasEPurse"].toBool();
                        // Product n is read only when its hasProduct flag is set, so an absent
                        // product leaves no keys in the data.
                        for (int n = 0; n < 3; ++n)
                            if (data["state/flags/hasProduct" + std::to_string(n)].toBool() &&
                                !readProductFile(n, data))
                                return false;
                        // The e-purse is read only with hasEPurse set.
                        if (hasEPurse && !readBalance(data))
                            return false;
                        // Counter and logs are read on every card, whatever its flags.
                        return readTransactionCounter(data) && readUsageLogs(data, usage) &&
                               readTopupLogs(data, topup);
                    });
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // Filled by beginWrite and handed back to finishWrite.
    double start = 0;
    if (!beginWrite(start))
        return nullptr;

    // Every check before the first card command: a refused write leaves the
    // card and the active card as they were.
    std::vector<FileWrite> files;
    // Each section is encoded and compared here; a section that needs no write adds nothing to
    // files.
    for (const DataSection* s : {&StateSection, &InfoSection, &ProductSections[0], &ProductSections[1],
                                 &ProductSections[2]})
        if (!prepareSection(*s, data, files))
            return nullptr;
    // An empty optional means the map holds no key for that value, and the value file is left
    // alone.
    std::optional<uint32_t> balance, counter;
    if (!prepareBalance(data, balance) || !prepareCounter(data, counter))
        return nullptr;
    LogEntries usage, topup;
    if (!prepareLog(UsageLog, data, usage) || !prepareLog(TopupLog, data, topup))
        return nullptr;

    // Which log entries are new is known before the first change.
    bool ok = selectApplication(m_aid) && settleLog(usage) && settleLog(topup);
    // Because ok is tested first, the first failed step skips every later card command.
    for (const FileWrite& f : files)
        ok = ok && applySection(f);
    // The balance goes through the base's writeBalance, the counter through applyCounter with its
    // own key.
    ok = ok && (!balance || writeBalance(BalanceFile, *balance)) && (!counter || applyCounter(*counter));
    // Log entries are appended last, after every file and value they accompany has been written.
    ok = ok && appendLog(usage) && appendLog(topup);
    // The list names every section this write can touch, for finishWrite to settle against the
    // data.
    return finishWrite(ok, start, data,
                       {"state", "info", "product0", "product1", "product2", "balance", "transactionCounter",
                        "usageLog", "topupLog"});
}

// checkValue gets the value from the active card, so the direction of the move can be judged
// without reading the card.
bool CardReader::prepareBalance(const VariantMap& data, std::optional<uint32_t>& value)
{
    // Debited under key 1, credited under key 2.
    return prepareValue("writeBalanceValue", "balance", BalanceFile, data, value) &&
           (!value || checkValue("writeBalanceValue", "balance", data["balance"].toString(), BalanceFile,
                                 activeValue("balance"), *value, 1, 2));
}

bool CardReader::prepareCounter(const VariantMap& data, std::optional<uint32_t>& value)
{
    // Both key arguments are 1: the counter is moved under key 1 whichever way it goes.
    return prepareValue("writeTransactionCounter", "transactionCounter", TransactionCounterFile, data, value) &&
           (!value || checkValue("writeTransactionCounter", "transactionCounter",
                                 data["transactionCounter"].toString(), TransactionCounterFile,
                                 activeValue("transactionCounter"), *value, 1, 1));
}

bool CardReader::applyCounter(uint32_t value)
{
    // Key 1 is authenticated on every call, so the write does not rely on whichever key was
    // authenticated before.
    return authenticateKey(1) && writeValueFile(TransactionCounterFile, value);
}

bool CardReader::readCardState(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(StateFile, 16, b, 0, true))
        return false;
    BytePosition it(b);
    Fields::popState(it, "state/flags/", Flags, data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(InfoFile, 16, b, 0, true))
        return false;
    BytePosition it(b);
    Fields::popInfoHead(it, data);
    data["info/carrierId"] = Variant(static_cast<int>(popShort(it)));
    data["info/passengerTypeExpiryDate"] = Variant(Fields::popDateText(it));
    // Cast to unsigned int so a passenger id with the top bit set stays positive.
    data["info/passengerId"] = Variant(static_cast<unsigned int>(popLong(it)));
    return true;
}

bool CardReader::readProductFile(int n, VariantMap& data)
{
    // Out-of-range indices are clamped, not refused: n = 5 reads product2 from file 4, n = -1
    // reads product0 from file 2.
    n = std::clamp(n, 0, 2);
    Bytes b;
    // ProductFile + n gives files 2, 3 and 4 for n = 0, 1, 2.
    if (!readDataFile(static_cast<uint8_t>(ProductFile + n), 16, b, 0, true))
        return false;
    BytePosition it(b);
    const std::string p = "product" + std::to_string(n);
    data[p + "/productType"] = Variant(static_cast<int>(popByte(it)));
    data[p + "/productId"] = Variant(static_cast<int>(popShort(it)));
    data[p + "/status"] = Variant(static_cast<int>(popByte(it)));
    data[p + "/issueTimestamp"] = Variant(Fields::popDateTimeText(it));
    data[p + "/activationTimestamp"] = Variant(Fields::popDateTimeText(it));
    data[p + "/initialValue"] = Variant(static_cast<int>(popShort(it)));
    data[p + "/remainingValue"] = Variant(static_cast<int>(popShort(it)));
    return true;
}

bool CardReader::readBalance(VariantMap& data)
{
    // Stored under the "balance" key that prepareBalance and write() later look up.
    return readValue(BalanceFile, "balance", data);
}

bool CardReader::readTransactionCounter(VariantMap& data)
{
    return readValue(TransactionCounterFile, "transactionCounter", data);
}

bool CardReader::readUsageLog(VariantMap& data, unsigned long index)
{
    // A fresh decoder is built for each call; the name "readUsageLog" is the one errors are
    // recorded under.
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

bool CardReader::writeCardState(const VariantMap& data)
{
    return writeDataSection(StateSection, data);
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    return writeDataSection(InfoSection, data);
}

bool CardReader::writeProductFile(int n, const VariantMap& data)
{
    // Same clamp as readProductFile, so n = 7 writes product2.
    return writeDataSection(ProductSections[std::clamp(n, 0, 2)], data);
}

bool CardReader::writeBalanceValue(const VariantMap& data)
{
    std::optional<uint32_t> value;
    // A value the card would refuse fails here, before any card command.
    if (!prepareBalance(data, value))
        return false;
    // With no "balance" key value stays empty and the method returns true without touching the
    // card.
    return !value || writeBalance(BalanceFile, *value);
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    std::optional<uint32_t> value;
    if (!prepareCounter(data, value))
        return false;
    // Same as the balance: no key, no card command, true.
    return !value || applyCounter(*value);
}

bool CardReader::writeUsageLogs(const VariantMap& data)
{
    // The base writes the map's usage log through the same format that write() uses.
    return writeLogEntries(UsageLog, data);
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned long index)
{
    // A single usage entry at index goes through the same format as the whole log.
    return writeLogEntry(UsageLog, data, index);
}

bool CardReader::writeTopupLogs(const VariantMap& data)
{
    // Top-up entries are encoded without "actionId", as the format requires.
    return writeLogEntries(TopupLog, data);
}

bool CardReader::writeTopupLog(const VariantMap& data, unsigned long index)
{
    // A single top-up entry at index, encoded as the whole top-up log is.
    return writeLogEntry(TopupLog, data, index);
}

} // namespace PexoDESv3
