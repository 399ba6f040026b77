/*
 * Reads and writes the v1 card's application, which holds a balance value file and data files for
 * passenger info, a log (a header followed by a ring of fixed-size entries) and block info. read()
 * selects the application, authenticates the read key, decodes each file into the Card's keys and
 * records the result as m_activeCard. write() encodes every changed record in the prepare
 * functions before any command, then runs the apply functions in a fixed order and ends with
 * commitTransaction. The log header written follows the card's own header, moved on by the new
 * entry. create() formats the card and builds the files, and only without a SAM.
 */
#include "cards/PexoDESv1/CardReader.h"

#include "cards/PexoDESv1/Card.h"
#include "cards/PexoDESv1/LogEntry.h"
#include "cards/PexoDESv1/LogHeader.h"
#include "cards/PexoFamily/Fields.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Date.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace PexoDESv1 {

using Level = Log::Level;

namespace {

constexpr uint8_t BalanceFile = 0;
// The purse's upper limit (lower limit 0).
constexpr uint32_t BalanceLimit = 0xFFFFFF;
constexpr uint8_t PassengerFile = 1;
constexpr uint8_t LogFile = 2;
constexpr uint8_t BlockFile = 3;

// 1 group byte + 30 name bytes + 20 serial bytes + 4 date bytes = 55.
constexpr unsigned long PassengerSize = 55;
constexpr unsigned long NameSize = 30;
constexpr unsigned long SerialSize = 20;
// 4 date bytes, 1 blocked byte and 30 zero bytes, as prepareBlock builds them.
constexpr unsigned long BlockSize = 35;
constexpr unsigned long LogFileSize = LogHeader::Size + CardReader::LogSlots * LogEntry::Size;

// Passed on every authenticate call through authenticateKey.
constexpr uint8_t Diversified = 0x11;

using Bytes = std::vector<uint8_t>;

[[noreturn]] void invalid(const std::string& key, const std::string& why)
{
    // why may quote the value a host sent.
    throw std::invalid_argument("Invalid value for '" + key + "': " + Log::cut(why));
}

// Slot 0 starts right after the header.
unsigned long entryOffset(long slot)
{
    return LogHeader::Size + static_cast<unsigned long>(slot) * LogEntry::Size;
}

// The bytes from `from` up to the first zero byte, at most n of them.
std::string textAt(const Bytes& b, size_t from, size_t n)
{
    std::string text;
    // The loop also stops at the end of b, so a short buffer gives a shorter text. A text that
    // fills all n bytes has no ending zero.
    for (size_t i = from; i < from + n && i < b.size() && b[i] != 0; ++i)
        text += static_cast<char>(b[i]);
    return text;
}

// Day, month, year high and low byte; a month or day of 0 reads as 1.
std::string dateAt(const Bytes& b, size_t from)
{
    // Needs the 4 bytes from `from`. This is the inverse of pushDate.
    return Date(b[from + 2] << 8 | b[from + 3], b[from + 1], b[from]).toString(Card::DateFormat);
}

void pushDate(Bytes& out, const Date& d)
{
    out.push_back(static_cast<uint8_t>(d.day()));
    out.push_back(static_cast<uint8_t>(d.month()));
    // The year is kept in two bytes, and parseDate refuses years above 0xFFFF.
    out.push_back(static_cast<uint8_t>(d.year() >> 8 & 0xFF));
    out.push_back(static_cast<uint8_t>(d.year() & 0xFF));
}

// The text under key, of at most n bytes, padded with zero bytes to n.
void pushText(Bytes& out, const VariantMap& data, const std::string& key, size_t n)
{
    // For example, "Ann" into 30 gives 3 bytes and 27 zero bytes. A text of exactly n bytes gets
    // no zero, and textAt then stops at n.
    const std::string text = data[key].toString();
    if (text.size() > n)
        invalid(key, String::format("%zu characters, at most %zu", text.size(), n));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), n - text.size(), 0x00);
}

Date parseDate(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    Date d;
    if (!d.tryFromString(text, Card::DateFormat) || d.year() > 0xFFFF)
        invalid(key, "'" + text + "' is no date of the form YYYY-MM-DD");
    return d;
}

DateTime parseTimestamp(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    DateTime t;
    // The same year bound as parseDate.
    if (!t.tryFromString(text, LogEntry::TimestampFormat) || t.year() > 0xFFFF)
        invalid(key, "'" + text + "' is no time stamp of the form YYYYMMDDhhmmss");
    return t;
}

// A signed or unsigned 32-bit amount, as the card stores it.
int32_t parseAmount(const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(begin, &end, 10);
    // The empty check is needed because strtoll on "" leaves end at a zero character. The accepted
    // range is -2,147,483,648 to 4,294,967,295, and values above INT32_MAX keep their bit pattern.
    // For example, "4294967295" becomes -1, and "12abc" is refused by the *end test.
    if (text.empty() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > int64_t(UINT32_MAX))
        invalid(key, "'" + text + "' is no 32-bit amount");
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

// A log header value; a missing key counts as 0.
int headerValue(const VariantMap& data, const std::string& key)
{
    return data.exists(key) ? static_cast<int>(Pexo::Fields::number(data, key, 16)) : 0;
}

void checkCapacity(int capacity)
{
    if (capacity > CardReader::LogSlots)
        invalid("logInfo/capacity",
                String::format("%d slots, the log file holds %d", capacity, CardReader::LogSlots));
}

// The log header under "logInfo", checked: at least one slot, none past the file.
CardReader::Ring ringOf(const VariantMap& data)
{
    CardReader::Ring ring{headerValue(data, "logInfo/capacity"), headerValue(data, "logInfo/size"),
                          headerValue(data, "logInfo/next")};
    // A capacity of 0 is refused because prepareEntry takes next % capacity.
    if (ring.capacity == 0)
        throw std::invalid_argument("The log has no slots (capacity 0)");
    checkCapacity(ring.capacity);
    return ring;
}

void setRing(VariantMap& data, const CardReader::Ring& ring)
{
    data["logInfo/capacity"] = Variant(ring.capacity);
    data["logInfo/size"] = Variant(ring.size);
    data["logInfo/next"] = Variant(ring.next);
}

} // namespace

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader(Card::TemplateName, std::move(tag), std::move(sam))
{
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::millis() - start);
}

bool CardReader::authenticateKey(uint8_t key, uint8_t entry)
{
    return authenticate(key, entry, false, Diversified, false, 0);
}

// Reuses the session already in force. After applyPassenger or a credit that is the write key,
// otherwise the read key is taken.
bool CardReader::authenticateInForce()
{
    return authenticated() || authenticateKey(ReadKey, ReadEntry);
}

bool CardReader::readFile(uint8_t file, unsigned long size, Bytes& out, unsigned long offset)
{
    return readDataFile(file, size, out, offset, true);
}

bool CardReader::writeFile(uint8_t file, const Bytes& bytes, unsigned long offset)
{
    return writeDataFile(file, bytes.size(), bytes, offset, true, false, Bytes());
}

// --- read ---

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // Both counts are ignored, and only entry 0, the newest, is read. readLogEntry takes its ring
    // from the logInfo keys, so it must run after readLogHeader.
    auto card = Card::make(m_tag);
    VariantMap& data = card->data();
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(Aid) || !authenticateKey(ReadKey, ReadEntry))
        return nullptr;
    if (!readPassengerInfo(data) || !readBlockInfo(data) || !readLogHeader(data) || !readLogEntry(data, 0) ||
        !readBalance(data))
        return nullptr;
    logDuration(start);
    m_activeCard = card;
    return card->clone();
}

bool CardReader::readPassengerInfo(VariantMap& data)
{
    Bytes b;
    if (!readFile(PassengerFile, PassengerSize, b))
        return false;
    data["cardInfo/userGroup"] = Variant(static_cast<int>(b[0]));
    data["cardInfo/passengerName"] = Variant(textAt(b, 1, NameSize));
    data["cardInfo/studentSN"] = Variant(textAt(b, 1 + NameSize, SerialSize));
    data["cardInfo/expiryDate"] = Variant(dateAt(b, 1 + NameSize + SerialSize));
    return true;
}

bool CardReader::readBlockInfo(VariantMap& data)
{
    Bytes b;
    if (!readFile(BlockFile, BlockSize, b))
        return false;
    data["blockInfo/blocked"] = Variant(b[4] != 0);
    data["blockInfo/date"] = Variant(dateAt(b, 0));
    return true;
}

bool CardReader::readLogHeader(VariantMap& data)
{
    Bytes b;
    if (!readFile(LogFile, LogHeader::Size, b))
        return false;
    LogHeader header;
    header.fromVector(b);
    data["logInfo/capacity"] = Variant(header.capacity());
    data["logInfo/size"] = Variant(header.size());
    data["logInfo/next"] = Variant(header.next());
    return true;
}

bool CardReader::readLogEntry(VariantMap& data, unsigned short index)
{
    auto value = [&data](const char* key) { return data.exists(key) ? static_cast<long>(data[key].toInt()) : 0L; };
    const long capacity = value("logInfo/capacity");
    const long size = value("logInfo/size");
    const long next = value("logInfo/next");
    // With an empty log nothing is read, and the lastLog keys keep the Card's empty defaults.
    if (capacity <= 0 || size <= 0)
        return true;
    // Every slot number is one of the ring's, whatever the header says.
    const long slot = ((next % capacity) - 1 - (index % capacity) + 2 * capacity) % capacity;
    // The header's capacity can exceed LogSlots, so a slot can lie past the file.
    if (slot >= LogSlots) {
        setError("readLogEntry", String::format("Log slot %ld is beyond the %d slots of the log file", slot, LogSlots));
        return false;
    }
    Bytes b;
    if (!readFile(LogFile, LogEntry::Size, b, entryOffset(slot)))
        return false;
    LogEntry entry;
    entry.fromVector(b);
    // The terminal id is taken from the entry's first TerminalIdSize bytes, up to the first zero
    // byte.
    data["lastLog/terminalID"] = Variant(textAt(b, 0, LogEntry::TerminalIdSize));
    data["lastLog/amount"] = Variant(entry.amount());
    data["lastLog/timestamp"] = Variant(entry.timestamp().toString(LogEntry::TimestampFormat));
    return true;
}

bool CardReader::readBalance(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(BalanceFile, value, true))
        return false;
    data["balance"] = Variant(static_cast<unsigned int>(value));
    return true;
}

// --- write: preparation ---

std::optional<CardReader::Bytes> CardReader::preparePassenger(const VariantMap& data) const
{
    // Gives nullopt when dataChanged reports the cardInfo record unchanged, and then no command is
    // sent for the file. The bytes built follow the 1 + 30 + 20 + 4 layout that readPassengerInfo
    // decodes.
    if (!dataChanged(PassengerFile, PassengerSize, "cardInfo", data))
        return std::nullopt;
    Bytes b;
    b.push_back(static_cast<uint8_t>(Pexo::Fields::number(data, "cardInfo/userGroup", 8)));
    pushText(b, data, "cardInfo/passengerName", NameSize);
    pushText(b, data, "cardInfo/studentSN", SerialSize);
    pushDate(b, parseDate(data, "cardInfo/expiryDate"));
    return b;
}

uint32_t CardReader::prepareBalance(const VariantMap& data) const
{
    const uint32_t balance = Pexo::Fields::number(data, "balance", 32);
    // The card would refuse it only after the passenger file was written.
    if (balance > BalanceLimit)
        invalid("balance", String::format("%s (the purse holds 0 to %u)", data["balance"].toString().c_str(),
                                          BalanceLimit));
    return balance;
}

std::optional<CardReader::Bytes> CardReader::prepareBlock(const VariantMap& data) const
{
    if (!dataChanged(BlockFile, BlockSize, "blockInfo", data))
        return std::nullopt;
    const bool blocked = data["blockInfo/blocked"].toBool();
    Bytes b;
    pushDate(b, parseDate(data, "blockInfo/date"));
    // The flag lands at byte 4, where readBlockInfo reads it.
    b.push_back(blocked ? 1 : 0);
    b.resize(BlockSize, 0x00);
    return b;
}

// ring and offset are outputs. The slot comes from the card's header (card), not from data.
std::optional<CardReader::Bytes> CardReader::prepareEntry(const VariantMap& data, const VariantMap& card, Ring& ring,
                                                          unsigned long& offset) const
{
    if (!dataChanged(LogFile, LogEntry::Size, "lastLog", data))
        return std::nullopt;
    // The map's own header is only checked: a host's copy may be older than
    // the card, and the entry goes where the card's header points.
    ringOf(data);
    ring = ringOf(card);

    LogEntry entry;
    entry.setAmount(parseAmount(data, "lastLog/amount"));
    entry.setTimestamp(parseTimestamp(data, "lastLog/timestamp"));
    entry.setTerminalID(data["lastLog/terminalID"].toString());

    const int capacity = ring.capacity;
    // For example, with capacity 10, size 3 and next 3, the entry goes to slot 3, the size becomes
    // max(3, 4) = 4 and next becomes 4. A torn header with size 2 and next 3 also gives size 4. A
    // full ring with size 10 and next 9 keeps size 10, and next wraps to 0.
    const int next = ring.next % capacity;
    offset = entryOffset(next);
    log(Level::Info, "Log header: [max=%d, cur=%d, next=%d, index=%d]", capacity, ring.size, next,
        static_cast<int>(offset));
    // Until the ring is full its entries fill the slots before next, so the
    // size follows next; that also mends a header torn between its size and
    // its next bytes (the entry it counted landed in slot next).
    if (ring.size < capacity)
        ring.size = std::min(capacity, std::max(ring.size, next + 1));
    ring.next = (next + 1) % capacity;
    return entry.toVector();
}

// Used by writeLogHeader(data). In write() it only checks the host's header.
std::optional<CardReader::Bytes> CardReader::prepareHeader(const VariantMap& data) const
{
    if (!dataChanged(LogFile, LogHeader::Size, "logInfo", data))
        return std::nullopt;
    LogHeader header;
    header.setCapacity(static_cast<int>(Pexo::Fields::number(data, "logInfo/capacity", 16)));
    header.setSize(static_cast<int>(Pexo::Fields::number(data, "logInfo/size", 16)));
    header.setNext(static_cast<int>(Pexo::Fields::number(data, "logInfo/next", 16)));
    checkCapacity(header.capacity());
    return header.toVector();
}

// --- write: card commands ---

bool CardReader::applyPassenger(const Bytes& bytes)
{
    return authenticateKey(WriteKey, WriteEntry) && writeFile(PassengerFile, bytes);
}

bool CardReader::applyBalance(uint32_t balance)
{
    // Value files change by a difference, so the target is compared with the active card's
    // balance, and 0 is used when there is no active card. For example, active 500 and target 300
    // gives a debit of 200 under the key in force, target 800 gives a credit of 300 under the
    // write key, and an equal balance sends no command.
    const uint32_t current =
        m_activeCard ? static_cast<uint32_t>(m_activeCard->data().get("balance").toUInt()) : 0;
    if (balance == current) {
        log(Level::Info, "Skipping file         : id=%02x", BalanceFile);
        return true;
    }
    if (balance < current)
        return authenticateInForce() && debitValueFile(BalanceFile, current - balance, true, false, false, Bytes());
    return authenticateKey(WriteKey, WriteEntry) &&
           creditValueFile(BalanceFile, balance - current, true, false, false, Bytes());
}

bool CardReader::applyBlock(const Bytes& bytes)
{
    return authenticateInForce() && writeFile(BlockFile, bytes);
}

bool CardReader::applyEntry(const Bytes& bytes, unsigned long offset)
{
    return authenticateInForce() && writeFile(LogFile, bytes, offset);
}

bool CardReader::applyHeader(const Bytes& bytes)
{
    // Decoded only for the log line.
    LogHeader header;
    header.fromVector(bytes);
    log(Level::Info, "Log header: [max=%d, cur=%d, next=%d]", header.capacity(), header.size(), header.next());
    return authenticateInForce() && writeFile(LogFile, bytes);
}

// --- write: the steps ---

namespace {

// Runs a preparation; input of the wrong form is recorded under operation.
template <class Reader, class F>
bool checked(Reader& reader, const char* operation, F&& prepare)
{
    try {
        prepare();
        return true;
    } catch (const std::exception& e) {
        reader.setError(operation, e.what());
        return false;
    }
}

} // namespace

// The single-record writers run in the selected application and call neither selectApplication nor
// commitTransaction.
bool CardReader::writePassengerInfo(const VariantMap& data)
{
    std::optional<Bytes> b;
    if (!checked(*this, "writePassengerInfo", [&] { b = preparePassenger(data); }))
        return false;
    return !b || applyPassenger(*b);
}

bool CardReader::writeBalance(const VariantMap& data)
{
    uint32_t balance = 0;
    return checked(*this, "writeBalance", [&] { balance = prepareBalance(data); }) && applyBalance(balance);
}

bool CardReader::writeBlockInfo(const VariantMap& data)
{
    std::optional<Bytes> b;
    if (!checked(*this, "writeBlockInfo", [&] { b = prepareBlock(data); }))
        return false;
    return !b || applyBlock(*b);
}

// Writes only the entry. On success the moved-on ring goes into data's logInfo keys and is not
// sent to the card's header.
bool CardReader::writeLogEntry(VariantMap& data)
{
    Ring ring;
    std::optional<Bytes> b;
    unsigned long offset = 0;
    if (!checked(*this, "writeLogEntry", [&] {
            // Takes the active card's header when there is one, otherwise data's own.
            b = prepareEntry(data, m_activeCard ? m_activeCard->data() : data, ring, offset);
        }))
        return false;
    if (!b)
        return true;
    if (!applyEntry(*b, offset))
        return false;
    setRing(data, ring);
    return true;
}

bool CardReader::writeLogHeader(const VariantMap& data)
{
    std::optional<Bytes> b;
    if (!checked(*this, "writeLogHeader", [&] { b = prepareHeader(data); }))
        return false;
    return !b || applyHeader(*b);
}

// Takes plain ints, so it reports an oversized capacity through setError rather than throwing.
// create calls it with LogSlots, 0, 0.
bool CardReader::writeLogHeader(int capacity, int size, int next)
{
    if (capacity > LogSlots) {
        setError("writeLogHeader", String::format("Invalid value for 'logInfo/capacity': %d slots, the log file holds %d",
                                                  capacity, LogSlots));
        return false;
    }
    LogHeader header;
    header.setCapacity(capacity);
    header.setSize(size);
    header.setNext(next);
    return applyHeader(header.toVector());
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // Reads first when there is no active card, so that every comparison and the log header come
    // from the card.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    // A working copy, because its logInfo keys are replaced below.
    VariantMap next = data;
    log(Level::Info, "Writing Card.");
    const double start = Clock::millis();

    // Every record checked and encoded before the first card command.
    // The log header written is the card's own, moved on by the entry this
    // write appends: a host repeating a write, or sending the map it read
    // before a torn write, must not turn the card's header back.
    Plan p;
    Ring ring;
    const VariantMap& card = m_activeCard->data();
    if (!checked(*this, "writePassengerInfo", [&] { p.passenger = preparePassenger(next); }) ||
        !checked(*this, "writeBalance", [&] { p.balance = prepareBalance(next); }) ||
        !checked(*this, "writeBlockInfo", [&] { p.block = prepareBlock(next); }) ||
        !checked(*this, "writeLogEntry", [&] { p.entry = prepareEntry(next, card, ring, p.entryOffset); }) ||
        !checked(*this, "writeLogHeader", [&] {
            // With no new entry, the host's header is only checked for form, and the card's header
            // is kept (see the loop below).
            if (!p.entry && prepareHeader(next))
                log(Level::Info, "Log header of the card kept: [max=%d, cur=%d, next=%d]",
                    static_cast<int>(card.get("logInfo/capacity").toInt()),
                    static_cast<int>(card.get("logInfo/size").toInt()),
                    static_cast<int>(card.get("logInfo/next").toInt()));
        }))
        return nullptr;
    // The header written is the one built from the moved-on ring, and it is mirrored into next.
    if (p.entry) {
        LogHeader header;
        header.setCapacity(ring.capacity);
        header.setSize(ring.size);
        header.setNext(ring.next);
        p.header = header.toVector();
        setRing(next, ring);
    } else {
        for (const char* key : {"logInfo/capacity", "logInfo/size", "logInfo/next"})
            next[key] = card.get(key);
    }

    // Runs in the order passenger, balance, block, entry, header, commit. Each step runs only if
    // every step before it succeeded.
    const bool ok = selectApplication(Aid) && (!p.passenger || applyPassenger(*p.passenger)) &&
                    applyBalance(p.balance) && (!p.block || applyBlock(*p.block)) &&
                    (!p.entry || applyEntry(*p.entry, p.entryOffset)) && (!p.header || applyHeader(*p.header)) &&
                    commitTransaction();
    if (!ok) {
        // Data files written before the failure stay on the card: the next
        // write starts from what a read finds there.
        m_activeCard.reset();
        return nullptr;
    }
    logDuration(start);
    // next carries the moved-on ring, so the following write continues from the header just
    // written.
    m_activeCard->setData(next);
    return m_activeCard->clone();
}

// --- create ---

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    if (m_sam) {
        // Its one application key is the card maker's, not the SAM's keys 1
        // and 2 that every read and write authenticates.
        setError("create", "This card layout is created only for use without a SAM");
        return nullptr;
    }
    using NFC::DESFire;
    // Selects application 0, authenticates key 0, formats the card, creates the application, then
    // selects it and authenticates again. It then creates the balance file (0 to BalanceLimit) and
    // three plain data files, and writes an empty log header with LogSlots slots.
    const bool ok =
        selectApplication(0) && authenticateKey(0, CreateEntry) && format() && createApplication(Aid, 1, true) &&
        selectApplication(Aid) && authenticateKey(0, CreateEntry) &&
        createValueFile(BalanceFile, 0, 0, BalanceLimit, DESFire::Plain, 0xEEEE, true, true) &&
        createDataFile(PassengerFile, PassengerSize, DESFire::Plain, 0xEEEE) &&
        createDataFile(LogFile, LogFileSize, DESFire::Plain, 0xEEEE) &&
        createDataFile(BlockFile, BlockSize, DESFire::Plain, 0xEEEE) && writeLogHeader(LogSlots, 0, 0);
    if (!ok)
        return nullptr;
    logDuration(start);
    // read() also sets m_activeCard from the new card.
    return read(0, 0);
}

} // namespace PexoDESv1
