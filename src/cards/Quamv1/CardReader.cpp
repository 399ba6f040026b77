/*
 * Reads, writes and creates a DESFire card with one application that holds an information data
 * file, a value counter and a cyclic log, and translates between the card's bytes and a VariantMap
 * keyed "info/...", "usageCounter" and "usageLog/<i>/...". read selects the application,
 * authenticates with the application key from Secrets, decodes each file and keeps the result as
 * m_activeCard. write needs an active card and reads one first if there is none. It encodes and
 * checks every section through the prepare methods before any card command, then applies the
 * sections, commits once and merges the written sections into the active card's data. create
 * either takes over a blank card or formats one already set up, builds the application and its
 * files, and ends with a read.
 */
#include "cards/Quamv1/CardReader.h"

#include "cards/DESFireKeySettings.h"
#include "rfid/CardUtils.h"
#include "sam/Secrets.h"

#include "Vastrel/Clock.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace Quamv1 {

using Level = Log::Level;
using NFC::DESFire;

namespace {

constexpr uint8_t InfoFile = 0;
constexpr uint8_t CounterFile = 1;
constexpr uint8_t LogFile = 2;
constexpr unsigned long InfoSize = 16;
// Fixed size of each log record; encodeRecord starts from this many zero bytes, so unused trailing
// bytes are zero.
constexpr unsigned long RecordSize = 32;
// Record count given to createCyclicRecordFile; RecordsHeld below is one less.
constexpr uint32_t LogRecords = 32;
// A cyclic file keeps one record fewer than it has room for.
constexpr size_t RecordsHeld = LogRecords - 1;
// Width of the deviceId and location fields, both on the card and in the check in pushText.
constexpr unsigned long TextSize = 11;
// The usage counter file's upper limit, as create makes it (lower limit 0).
constexpr uint32_t CounterLimit = 0xFFFFFF;

// Used both to print a decoded time stamp and to parse one for writing, so a value that read gives
// back parses again without change.
const char* const TimestampFormat = "%Y-%m-%dT%H:%M:%S";
// The top-level keys that write merges into the active card's data.
const char* const Sections[] = {"info", "usageCounter", "usageLog"};

// The prepare methods wrap every caller in a catch of std::exception and record the message under
// the writer's name.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

// A number of at most bits bits; anything else is refused rather than
// written as some other value.
uint32_t number(const Variant& value, const std::string& key, unsigned bits)
{
    // fieldNumber has already bounded the value to bits bits, so for the 8, 16 and 32 used here
    // the narrowing cast keeps every bit.
    return static_cast<uint32_t>(fieldNumber(value, key, bits, false));
}

// The text under name of a log entry; a missing key reads as an empty text.
std::string text(const VariantMap& entry, const std::string& name)
{
    return entry.exists(name) ? entry[name].toString() : std::string();
}

// At most the field's 11 bytes: a longer text would lose its end.
void pushText(BytePosition& it, const std::string& value, const std::string& key)
{
    // For example, a location of 12 characters is refused here instead of being cut to 11 bytes by
    // pushString.
    if (value.size() > TextSize)
        invalid(key, value + " (longer than 11 bytes)");
    pushString(it, value, TextSize);
}

// Pops the fields in the same order that encodeRecord pushes them: type byte, time stamp, 32-bit
// counter, then the two 11-byte texts. A type byte of 0 reads as "entry" and any other byte reads
// as "exit".
Variant decodeRecord(std::vector<uint8_t>& record)
{
    BytePosition it(record);
    VariantMap entry;
    entry["type"] = Variant(CardReader::typeToStr(popByte(it)));
    entry["timestamp"] = Variant(popDateTimeC(it).toString(TimestampFormat));
    entry["usageCounter"] = Variant(static_cast<unsigned int>(popLong(it)));
    entry["deviceId"] = Variant(popString(it, TextSize));
    entry["location"] = Variant(popString(it, TextSize));
    return Variant(entry);
}

// Every missing field takes a default: type "entry", a zero time stamp, counter 0 and empty texts.
// The prefix, such as "usageLog/3/", names the exact key in any error.
std::vector<uint8_t> encodeRecord(const VariantMap& entry, const std::string& prefix)
{
    std::vector<uint8_t> record(RecordSize, 0);
    BytePosition it(record);

    const std::string type = text(entry, "type");
    // Any other non-empty type has to be refused here, because typeFromStr would silently turn it
    // into "entry".
    if (!type.empty() && type != "entry" && type != "exit")
        invalid(prefix + "type", type);
    pushByte(it, static_cast<uint8_t>(CardReader::typeFromStr(type)));

    // No time stamp: 1970-01-01 00:00:00, which the DateTimeC stores as zeros.
    DateTime when;
    const std::string stamp = text(entry, "timestamp");
    if (!stamp.empty() && !when.tryFromString(stamp, TimestampFormat))
        invalid(prefix + "timestamp", stamp);
    pushDateTimeC(it, when);

    const std::string counter = text(entry, "usageCounter");
    // The emptiness test is done on the text, so an absent counter writes 0, while a present one
    // must fit in 32 bits.
    pushLong(it, counter.empty() ? 0 : number(entry["usageCounter"], prefix + "usageCounter", 32));
    pushText(it, text(entry, "deviceId"), prefix + "deviceId");
    pushText(it, text(entry, "location"), prefix + "location");
    return record;
}

// For example, logKey(3) gives "usageLog/3"; the cast matches the %d.
std::string logKey(size_t i)
{
    return String::format("usageLog/%d", static_cast<int>(i));
}

} // namespace

// No SAM goes to the base class; every key comes from RFID::Secrets.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>&)
    : DESFireCardReader("Quamv1", std::move(tag), nullptr)
{
}

// Unknown codes do not survive a round trip: a status byte of 5 reads as "available" and is
// written back as 0.
std::string CardReader::statusToStr(int status)
{
    switch (status) {
    case 1:
        return "active";
    case 2:
        return "blacklisted";
    default:
        return "available";
    }
}

int CardReader::statusFromStr(const std::string& text)
{
    if (text == "active")
        return 1;
    if (text == "blacklisted")
        return 2;
    return 0;
}

std::string CardReader::typeToStr(int type)
{
    // A stored type byte of 7 reads as "exit" and is written back as 1.
    return type == 0 ? "entry" : "exit";
}

int CardReader::typeFromStr(const std::string& text)
{
    return text == "exit" ? 1 : 0;
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

bool CardReader::authenticateApplication()
{
    // The key copy is wiped whether or not authentication succeeded, so it never outlives the
    // call.
    Bytes key = RFID::Secrets::current().quamApplicationKey();
    const bool ok = authenticate(0, key);
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

bool CardReader::authenticatePicc()
{
    // Used at card level, after selectApplication(0), for key changes and formatting.
    Bytes key = RFID::Secrets::current().quamPiccKey();
    const bool ok = authenticate(0, key);
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

// --- read ---

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int)
{
    // A new card object for each read; m_activeCard is replaced only after every step succeeds, so
    // a failed read leaves the previous one in place.
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card (usageLogs=%d)", static_cast<int>(usageLogs));
    const double start = Clock::millis();
    VariantMap& data = card->data();
    // Steps run in this order and stop at the first failure: select, authenticate, information
    // file, counter, log records.
    if (!selectApplication(Aid) || !authenticateApplication() || !readCardInfo(data) || !readUsageCounter(data) ||
        !readUsageLogs(data, usageLogs))
        return nullptr;
    logDuration(start);
    m_activeCard = card;
    // The caller gets a clone, so edits to the returned card never reach m_activeCard.
    return card->clone();
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes bytes;
    // Only the first four of the 16 bytes are decoded: version, status and a 16-bit customsId.
    if (!readDataFile(InfoFile, InfoSize, bytes, 0, true))
        return false;
    BytePosition it(bytes);
    data["info/version"] = Variant(static_cast<int>(popByte(it)));
    data["info/status"] = Variant(statusToStr(popByte(it)));
    data["info/customsId"] = Variant(static_cast<int>(popShort(it)));
    return true;
}

bool CardReader::readUsageCounter(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(CounterFile, value, true))
        return false;
    data["usageCounter"] = Variant(static_cast<unsigned int>(value));
    return true;
}

// Tells apart three outcomes: the card command failed, the card holds no record i (empty answer),
// or the record was decoded under "usageLog/<i>".
CardReader::Fetch CardReader::fetchUsageLog(VariantMap& data, size_t i)
{
    Bytes record;
    if (!readRecord(LogFile, i, RecordSize, record, true))
        return Fetch::Failed;
    if (record.empty())
        return Fetch::Missing;
    data.set(logKey(i), decodeRecord(record));
    return Fetch::Read;
}

bool CardReader::readUsageLog(VariantMap& data, size_t i)
{
    // Folds Missing and Failed into false, so a caller cannot tell them apart from the result.
    return fetchUsageLog(data, i) == Fetch::Read;
}

bool CardReader::readUsageLogs(VariantMap& data, size_t n)
{
    size_t count = 0;
    // For example, with n = 5 and a card holding two records, records 0 and 1 are copied and
    // "usageLog/_size" becomes 2. With n = 0, no record command is sent and the size is 0.
    for (; count < n; ++count) {
        VariantMap entry;
        const Fetch got = fetchUsageLog(entry, count);
        // Only the end of the log ends the list; a card error fails the read.
        if (got == Fetch::Failed)
            return false;
        if (got == Fetch::Missing)
            break;
        for (const std::string& key : entry.keys())
            data[key] = entry[key];
    }
    data["usageLog/_size"] = Variant(static_cast<unsigned int>(count));
    return true;
}

// --- write ---

bool CardReader::prepareCardInfo(const VariantMap& data, std::optional<Bytes>& out)
{
    // out stays empty when dataChanged says the section need not be written; writeCardInfo and
    // write then send nothing for file 0.
    out.reset();
    if (!dataChanged(InfoFile, InfoSize, "info", data))
        return true;
    try {
        Bytes bytes(InfoSize, 0);
        BytePosition it(bytes);
        // The version must fit in 8 bits and customsId in 16, so a customsId of 70000 is refused
        // instead of wrapping.
        pushByte(it, static_cast<uint8_t>(number(data["info/version"], "info/version", 8)));
        const std::string status = data["info/status"].toString();
        // Checked explicitly because statusFromStr maps every unknown text to 0, "available".
        if (status != "active" && status != "blacklisted" && status != "available")
            invalid("info/status", status);
        pushByte(it, static_cast<uint8_t>(statusFromStr(status)));
        pushShort(it, static_cast<uint16_t>(number(data["info/customsId"], "info/customsId", 16)));
        // out is set only after all three fields pass, so a half-built buffer is never returned.
        out = std::move(bytes);
    } catch (const std::exception& e) {
        setError("writeCardInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::applyCardInfo(const Bytes& bytes)
{
    return authenticateApplication() && writeDataFile(InfoFile, InfoSize, bytes, 0, true, false, Bytes());
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    std::optional<Bytes> bytes;
    if (!prepareCardInfo(data, bytes))
        return false;
    // No bytes to write means true, with no card command sent.
    return !bytes || applyCardInfo(*bytes);
}

bool CardReader::prepareUsageCounter(const VariantMap& data, std::optional<uint32_t>& out)
{
    out.reset();
    // 4 is the size of the value file's contents.
    if (!dataChanged(CounterFile, 4, "usageCounter", data))
        return true;
    try {
        // For example, 0x1000000 passes the 32-bit check but is refused by the limit check below.
        const uint32_t value = number(data["usageCounter"], "usageCounter", 32);
        // The card would refuse a value past the file's upper limit only
        // after the information file was written.
        if (value > CounterLimit)
            invalid("usageCounter", data["usageCounter"].toString() +
                                        String::format(" (file %u holds 0 to %u)",
                                                       static_cast<unsigned>(CounterFile), CounterLimit));
        out = value;
    } catch (const std::exception& e) {
        setError("writeUsageCounter", e.what());
        return false;
    }
    return true;
}

bool CardReader::applyUsageCounter(uint32_t value)
{
    return authenticateApplication() && writeValueFile(CounterFile, value);
}

bool CardReader::writeUsageCounter(const VariantMap& data)
{
    std::optional<uint32_t> value;
    if (!prepareUsageCounter(data, value))
        return false;
    return !value || applyUsageCounter(*value);
}

bool CardReader::prepareUsageLogs(const VariantMap& data, std::vector<Bytes>& out)
{
    out.clear();
    // Data without "usageLog/_size" has no log section, and nothing is appended.
    if (!data.exists("usageLog/_size"))
        return true;
    try {
        // 31 is accepted and 32 is refused, since the cyclic file keeps only RecordsHeld records.
        const uint32_t count = number(data["usageLog/_size"], "usageLog/_size", 32);
        if (count > RecordsHeld)
            invalid("usageLog/_size", data["usageLog/_size"].toString() + " (the log holds 31 records)");
        // Highest index first: entry 0 ends as the newest record.
        for (uint32_t i = count; i-- > 0;) {
            const VariantMap entry = data.get(logKey(i)).toMap();
            // A missing entry reads as an empty map and is skipped, so out can hold fewer records
            // than count.
            if (entry.empty()) {
                log(Level::Info, "Skipping file          : id=%02x, record=%d", LogFile, static_cast<int>(i));
                continue;
            }
            out.push_back(encodeRecord(entry, logKey(i) + "/"));
        }
    } catch (const std::exception& e) {
        setError("writeUsageLog", e.what());
        return false;
    }
    return true;
}

// Records from the active card are encoded again, so they compare byte for byte with the prepared
// records. Otherwise up to 31 records are read from the card, stopping at the first empty one.
bool CardReader::heldRecords(std::vector<Bytes>& out)
{
    out.clear();
    // A count of 0 says nothing: a read may have asked for no records.
    if (m_activeCard && m_activeCard->data().exists("usageLog/_size") &&
        m_activeCard->data()["usageLog/_size"].toUInt() > 0) {
        const VariantMap& active = m_activeCard->data();
        // The count is capped at 31 even when the stored size claims more.
        const uint64_t count = std::min<uint64_t>(active["usageLog/_size"].toUInt(), RecordsHeld);
        for (uint64_t i = 0; i < count; ++i) {
            try {
                out.push_back(encodeRecord(active.get(logKey(i)).toMap(), logKey(i) + "/"));
            } catch (const std::exception&) {
                // Not a record this reader could have read: nothing to compare.
            }
        }
        return true;
    }
    if (!authenticateApplication())
        return false;
    for (size_t i = 0; i < RecordsHeld; ++i) {
        Bytes record;
        if (!readRecord(LogFile, i, RecordSize, record, true))
            return false;
        if (record.empty())
            break;
        out.push_back(record);
    }
    return true;
}

// Drops every prepared record that is byte-identical to a held one, then writes the rest,
// authenticating before each write. fresh points into records, which outlives the loop.
bool CardReader::appendRecords(const std::vector<Bytes>& records)
{
    if (records.empty())
        return true;
    std::vector<Bytes> held;
    if (!heldRecords(held))
        return false;
    std::vector<const Bytes*> fresh;
    for (const Bytes& r : records)
        if (std::find(held.begin(), held.end(), r) == held.end())
            fresh.push_back(&r);
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (!authenticateApplication() || !writeRecord(LogFile, RecordSize, *fresh[i], true, false))
            return false;
        // The last record goes with the write's own commit.
        if (i + 1 < fresh.size() && !commitTransaction())
            return false;
    }
    return true;
}

bool CardReader::writeUsageLogs(const VariantMap& data)
{
    std::vector<Bytes> records;
    return prepareUsageLogs(data, records) && appendRecords(records);
}

// Copies entry i under "usageLog/0" with size 1 so that prepareUsageLogs checks and encodes it.
// Unlike appendRecords, no duplicate test is done.
bool CardReader::writeUsageLog(const VariantMap& data, size_t i)
{
    VariantMap one;
    try {
        one.set(logKey(0), data.get(logKey(i)));
    } catch (const std::exception& e) {
        setError("writeUsageLog", e.what());
        return false;
    }
    one["usageLog/_size"] = Variant(1u);
    std::vector<Bytes> records;
    if (!prepareUsageLogs(one, records))
        return false;
    // A missing entry leaves records empty, and the call returns true with no command sent.
    return records.empty() ||
           (authenticateApplication() && writeRecord(LogFile, RecordSize, records.front(), true, false));
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // A read of 0 records leaves "usageLog/_size" at 0, so heldRecords later reads the log from
    // the card.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card");
    const double start = Clock::millis();

    std::optional<Bytes> info;
    std::optional<uint32_t> counter;
    std::vector<Bytes> records;
    // All three sections are encoded before selectApplication, so a bad value in any section sends
    // no command at all.
    if (!prepareCardInfo(data, info) || !prepareUsageCounter(data, counter) || !prepareUsageLogs(data, records))
        return nullptr;

    // Information, then counter, then log records, then one commit; the first failure skips the
    // rest.
    const bool ok = selectApplication(Aid) && (!info || applyCardInfo(*info)) &&
                    (!counter || applyUsageCounter(*counter)) && appendRecords(records) && commitTransaction();
    if (!ok) {
        // The card may hold part of the write: the next write reads first.
        m_activeCard.reset();
        return nullptr;
    }
    logDuration(start);

    // The sections the data holds as it gives them; the others as read.
    VariantMap next = m_activeCard->data();
    for (const char* section : Sections) {
        // A section counts as given when data.get(section) is not null. For example, data holding
        // only "usageCounter" replaces that key and keeps info and usageLog as read.
        if (data.get(section).isNull())
            continue;
        next.erase(section);
        for (const std::string& key : data.keys())
            if (key == section || key.compare(0, std::char_traits<char>::length(section) + 1,
                                              std::string(section) + "/") == 0)
                next[key] = data[key];
    }
    m_activeCard->setData(next);
    return m_activeCard->clone();
}

// --- create ---

bool CardReader::writeMasterSettings()
{
    // An empty key is the default key, which succeeds only on a card whose PICC master key has not
    // been changed.
    if (!authenticate(0, Bytes()))
        return false;
    // The card takes the XOR of the two values, zero bytes and the Quam
    // PICC key: the Quam PICC key, whatever the default key is set to.
    Bytes key = RFID::Secrets::current().quamPiccKey();
    const bool changed = changeKeyPICC(0, Bytes(key.size(), 0x00), key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!changed)
        return false;
    // Key settings can only be changed after authenticating again with the new key.
    if (!selectApplication(0) || !authenticatePicc())
        return false;
    DESFire::KeySettings1 settings = RFID::desfireKeySettings(false);
    return changeKeySettings(settings);
}

// Creates the application with one key, authenticates with the default key, sets key 0 to the
// application key, authenticates with it, then creates the three plain files. The && chain stops
// at the first failure and can leave a partly made application.
bool CardReader::writeApplication()
{
    if (!createApplication(Aid, 1, false) || !selectApplication(Aid) || !authenticate(0, Bytes()))
        return false;
    Bytes key = RFID::Secrets::current().quamApplicationKey();
    const bool changed = changeKeyPICC(0, key, Bytes());
    OPENSSL_cleanse(key.data(), key.size());
    if (!changed || !authenticateApplication())
        return false;
    const auto plain = DESFire::Plain;
    return createDataFile(InfoFile, InfoSize, plain, 0x0000) &&
           createValueFile(CounterFile, 0, 0, CounterLimit, plain, 0xFF00, false, false) &&
           createCyclicRecordFile(LogFile, RecordSize, LogRecords, plain, 0x0000);
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    // Every step keys the card with the Quam keys: not one frame without them.
    if (!secretsAvailable("create"))
        return nullptr;
    // A refused probe of a card made before is no failure of the create.
    const RFID::Error before = m_error;
    // The default-key test runs at the card level, whatever application a
    // read before left selected (a half-made one still takes that key).
    if (!selectApplication(0))
        return nullptr;
    // Success with the default key marks a new card; otherwise the card must accept the Quam PICC
    // key before it can be formatted.
    if (authenticate(0, Bytes())) {
        log(Level::Info, "New card detected. Writing card master settings.");
        if (!writeMasterSettings())
            return nullptr;
    } else {
        // A create torn after the PICC key change leaves the settings unwritten.
        log(Level::Info, "WARN: Card already initialized. Formatting card.");
        if (!selectApplication(0) || !authenticatePicc() || !settleKeySettings(RFID::desfireKeySettings(false)) ||
            !format())
            return nullptr;
    }
    if (!writeApplication())
        return nullptr;
    logDuration(start);
    // m_error is restored only when this read succeeds, so the refused default-key probe is not
    // left as the recorded error.
    auto card = read(0, 0);
    if (card)
        m_error = before;
    return card;
}

} // namespace Quamv1
