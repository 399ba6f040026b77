/*
 * Keeps a time of day in a struct tm whose date is pinned to 1970-01-01, with an optional UTC
 * offset in minutes. Every setter writes the fields and then runs normalize(). That lets mktime
 * carry overflow (61 seconds becomes 00:01:01), fills tm_gmtoff from the local zone or from the
 * offset, and pins the date again. Comparisons and differences go through seconds(), which asks
 * mktime for the instant of the record on that same date, so the offset plays no part in them.
 * Text goes through TimeFields, and BCD packs hours, minutes and seconds into one byte each.
 */
#include "Vastrel/Time.h"

#include "TimeFields.h"
#include "Vastrel/Clock.h"

#include <cstring>

namespace {

void setEpochDate(struct tm& t)
{
    t.tm_mday = 1;
    t.tm_mon = 0;
    t.tm_year = 70;
    t.tm_wday = 0;
    t.tm_yday = 0;
}

void resetRecord(struct tm& t)
{
    memset(&t, 0, sizeof t);
    setEpochDate(t);
}

// A time of day is read on 1970-01-01; its DST flag may come from another
// day (currentTime), so the zone decides it afresh.
time_t instant(const struct tm& record)
{
    struct tm copy = record;
    setEpochDate(copy);
    copy.tm_isdst = -1;
    return mktime(&copy);
}

uint32_t toBcdByte(int value)
{
    // Two decimal digits go into one byte: 47 gives 0x47. Values past 99 keep only their last two
    // digits, so 123 gives 0x23.
    return static_cast<uint32_t>(((value / 10) % 10) << 4 | (value % 10));
}

int fromBcdByte(uint32_t value)
{
    return static_cast<int>(((value >> 4) & 0xF) * 10 + (value & 0xF));
}

} // namespace

Time::Time()
{
    set(0, 0, 0, NoOffset);
}

Time::Time(int hour, int minute, int second, int32_t offset)
{
    set(hour, minute, second, offset);
}

Time& Time::set(int hour, int minute, int second, int32_t offset)
{
    resetRecord(m_tm);
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    m_offset = offset;
    normalizeSelf();
    return *this;
}

void Time::normalizeSelf()
{
    normalize(m_tm, m_offset);
}

int Time::hour() const
{
    return m_tm.tm_hour;
}

int Time::minute() const
{
    return m_tm.tm_min;
}

int Time::second() const
{
    return m_tm.tm_sec;
}

int Time::utcOffset() const
{
    // tm_gmtoff is in seconds, so 3600 reports 60.
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}

time_t Time::seconds() const
{
    return instant(m_tm);
}

Time& Time::addSeconds(int n)
{
    // Overflow wraps within the day: 23:59:30 plus 45 seconds becomes 00:00:15 of the next day in
    // mktime, and the date is then pinned back to 1970-01-01.
    m_tm.tm_sec += n;
    normalizeSelf();
    return *this;
}

Time& Time::addMinutes(int n)
{
    m_tm.tm_min += n;
    normalizeSelf();
    return *this;
}

Time& Time::addHours(int n)
{
    m_tm.tm_hour += n;
    normalizeSelf();
    return *this;
}

int32_t Time::secondsTo(const Time& other) const
{
    return static_cast<int32_t>(difftime(other.seconds(), seconds()));
}

double Time::diff(const Time& a, const Time& b)
{
    return difftime(a.seconds(), b.seconds());
}

double Time::diffTime(const struct tm& a, const struct tm& b)
{
    return difftime(instant(a), instant(b));
}

bool Time::isValid(int hour, int minute, int second)
{
    struct tm t;
    resetRecord(t);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    normalize(t, NoOffset);
    // Any field that normalising moved shows the input was out of range: 24:00:00 becomes 00:00:00
    // and fails.
    return t.tm_hour == hour && t.tm_min == minute && t.tm_sec == second;
}

time_t Time::normalize(struct tm& record, int32_t offset)
{
    record.tm_isdst = -1;
    time_t result = mktime(&record);
    // The offset, in minutes, replaces the zone value that mktime just wrote.
    if (offset != NoOffset)
        record.tm_gmtoff = static_cast<long>(offset) * 60;
    setEpochDate(record);
    return result;
}

bool Time::operator<(const Time& other) const
{
    return seconds() < other.seconds();
}

bool Time::operator>(const Time& other) const
{
    return seconds() > other.seconds();
}

bool Time::operator<=(const Time& other) const
{
    return seconds() <= other.seconds();
}

bool Time::operator>=(const Time& other) const
{
    return seconds() >= other.seconds();
}

bool Time::operator==(const Time& other) const
{
    return seconds() == other.seconds();
}

bool Time::operator!=(const Time& other) const
{
    return seconds() != other.seconds();
}

std::string Time::toString(const std::string& format) const
{
    return TimeFields::format(m_tm, format);
}

Time& Time::fromString(const std::string& text, const std::string& format)
{
    resetRecord(m_tm);
    m_offset = NoOffset;
    if (!text.empty())
        TimeFields::read(text, format, m_tm);
    setEpochDate(m_tm);
    normalizeSelf();
    return *this;
}

bool Time::tryFromString(const std::string& text, const std::string& format)
{
    struct tm t;
    resetRecord(t);
    // The reading works on a copy, so on a mismatch or an out-of-range field the object keeps its
    // old value.
    if (!TimeFields::read(text, format, t) || !TimeFields::inRange(t))
        return false;
    setEpochDate(t);
    normalize(t, NoOffset);
    m_tm = t;
    m_offset = NoOffset;
    return true;
}

uint32_t Time::toBCD() const
{
    // 12:34:56 packs to 0x123456.
    return toBcdByte(hour()) << 16 | toBcdByte(minute()) << 8 | toBcdByte(second());
}

Time& Time::fromBCD(uint32_t value)
{
    return set(fromBcdByte(value >> 16), fromBcdByte(value >> 8), fromBcdByte(value), NoOffset);
}

Time& Time::currentTime()
{
    // Normalised on today's date first, so the offset field is today's.
    m_tm = Clock::getTime();
    m_offset = NoOffset;
    normalizeSelf();
    return *this;
}

Time& Time::currentTimeUTC()
{
    // UTC fields read on 1970-01-01, where no DST gap can move them.
    m_tm = Clock::getTimeUTC();
    m_offset = NoOffset;
    setEpochDate(m_tm);
    normalizeSelf();
    return *this;
}
