/*
 * Maps a 16-byte log record between its byte image and three map fields. The setters store the
 * timestamp as text in TimestampFormat, so toVector parses it back through timestamp() before
 * splitting it into bytes.
 */
#include "cards/PexoDESv1/LogEntry.h"

#include "Vastrel/Time.h"

#include <algorithm>
#include <stdexcept>

namespace PexoDESv1 {

const char* const LogEntry::TimestampFormat = "%Y%m%d%H%M%S";

// Every key is set here, so the getters always find a field; the default DateTime is stored as
// text like any other.
LogEntry::LogEntry()
{
    setAmount(0);
    setTerminalID("");
    setTimestamp(DateTime());
}

int LogEntry::amount() const
{
    return static_cast<int>(m_map["amount"].toInt());
}

std::string LogEntry::terminalID() const
{
    return m_map["terminalID"].toString();
}

DateTime LogEntry::timestamp() const
{
    DateTime t;
    t.fromString(m_map["timestamp"].toString(), TimestampFormat);
    return t;
}

void LogEntry::setAmount(int amount)
{
    m_map["amount"] = Variant(amount);
}

void LogEntry::setTerminalID(const std::string& id)
{
    m_map["terminalID"] = Variant(id);
}

void LogEntry::setTimestamp(const DateTime& timestamp)
{
    m_map["timestamp"] = Variant(timestamp.toString(TimestampFormat));
}

std::vector<uint8_t> LogEntry::toVector() const
{
    // A negative amount keeps its two's-complement bits: -100 becomes 0xFFFFFF9C, written FF FF FF
    // 9C, and fromVector's int32_t cast turns it back into -100.
    const uint32_t value = static_cast<uint32_t>(amount());
    const DateTime t = timestamp();
    const std::string id = terminalID();

    std::vector<uint8_t> out(TerminalIdSize, 0x00);
    std::copy(id.begin(), id.begin() + static_cast<long>(std::min(id.size(), TerminalIdSize)), out.begin());
    // The year goes out high byte first, so 0x07D0 gives 0x07 then 0xD0; every other field keeps
    // only its low byte.
    for (int field : {t.day(), t.month(), t.year() >> 8, t.year(), t.hour(), t.minute(), t.second()})
        out.push_back(static_cast<uint8_t>(field & 0xFF));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift & 0xFF));
    return out;
}

LogEntry& LogEntry::fromVector(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < Size)
        throw std::invalid_argument("Log entry shorter than 16 bytes");
    const std::string id(bytes.begin(), bytes.begin() + TerminalIdSize);
    // Date takes year, month, day, read from offsets 7-8, 6 and 5 in that order.
    const Date date(bytes[7] << 8 | bytes[8], bytes[6], bytes[5]);
    const Time time(bytes[9], bytes[10], bytes[11]);
    const uint32_t value = static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
                           static_cast<uint32_t>(bytes[14]) << 8 | bytes[15];
    setAmount(static_cast<int32_t>(value));
    setTerminalID(id);
    setTimestamp(DateTime(date, time));
    return *this;
}

} // namespace PexoDESv1
