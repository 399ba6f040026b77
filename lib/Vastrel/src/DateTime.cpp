/*
 * Keeps a date and time of day in a struct tm plus an optional fixed UTC offset in seconds. Each
 * change goes through normalize, which lets mktime roll fields over and settle DST in the local
 * zone, then writes a fixed offset, when one is set, into tm_gmtoff; utcOffset reports that offset
 * or the zone's. Comparisons and differences run mktime on a copy of the fields, which reads them
 * as local time; toUTC is where the stored offset is applied. The split functions cut a range at
 * midnights or at fixed steps, each piece ending where the next begins.
 */
#include "Vastrel/DateTime.h"

#include "TimeFields.h"
#include "Vastrel/Clock.h"

#include <cstdlib>
#include <cstring>

namespace {

// The same starting point as a Date: 1970-01-01 at midnight.
void resetRecord(struct tm& t)
{
    memset(&t, 0, sizeof t);
    t.tm_year = 70;
    t.tm_mday = 1;
}

// The instant of a normalised record, DST flag kept so that both readings of
// a repeated hour stay apart.
time_t instant(const struct tm& record)
{
    struct tm copy = record;
    return mktime(&copy);
}

// A time without its own offset leaves the date-time without one, so the
// zone's offset for that very date applies (and follows DST on later changes).
int32_t offsetOf(const Time& time)
{
    // Time's offset is multiplied by 60 into the seconds this class stores: 120 becomes 7200.
    return time.offset() == Time::NoOffset ? DateTime::NoOffset
                                           : static_cast<int32_t>(time.utcOffset() * 60);
}

} // namespace

DateTime::DateTime()
    : m_offset(NoOffset)
{
    resetRecord(m_tm);
    normalizeSelf();
}

DateTime::DateTime(const Date& date, const Time& time)
    : m_offset(offsetOf(time))
{
    // Only the calendar fields come from the Date; the zeroed record gets its time of day from the
    // Time and its weekday and DST flag from normalisation.
    memset(&m_tm, 0, sizeof m_tm);
    m_tm.tm_year = date.record().tm_year;
    m_tm.tm_mon = date.record().tm_mon;
    m_tm.tm_mday = date.record().tm_mday;
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    normalizeSelf();
}

DateTime::DateTime(const Time& time)
    : DateTime(Date().currentDate(), time)
{
}

void DateTime::normalizeSelf()
{
    normalize(m_tm, m_offset);
}

Date DateTime::date() const
{
    // Built from the calendar fields alone, so the time of day is not carried into the Date.
    return Date(year(), month(), day());
}

Time DateTime::time() const
{
    return Time(hour(), minute(), second());
}

DateTime& DateTime::setDate(const Date& date)
{
    m_tm.tm_year = date.record().tm_year;
    m_tm.tm_mon = date.record().tm_mon;
    m_tm.tm_mday = date.record().tm_mday;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::setTime(const Time& time)
{
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    // The offset follows the new Time, replacing any offset set earlier.
    m_offset = offsetOf(time);
    normalizeSelf();
    return *this;
}

DateTime& DateTime::setUtcOffset(int32_t seconds)
{
    // Only tm_gmtoff changes; the date and time fields keep their values and are not shifted to
    // the new offset.
    m_offset = seconds;
    normalizeSelf();
    return *this;
}

int32_t DateTime::utcOffset() const
{
    // With no fixed offset, the one mktime found for this date in the local zone, DST included.
    return m_offset != NoOffset ? m_offset : static_cast<int32_t>(m_tm.tm_gmtoff);
}

bool DateTime::isDaylightSaving() const
{
    // Only 1 counts; 0 and a negative flag both read as false.
    return m_tm.tm_isdst == 1;
}

int DateTime::year() const
{
    return m_tm.tm_year + 1900;
}

int DateTime::month() const
{
    return m_tm.tm_mon + 1;
}

int DateTime::day() const
{
    return m_tm.tm_mday;
}

int DateTime::hour() const
{
    return m_tm.tm_hour;
}

int DateTime::minute() const
{
    return m_tm.tm_min;
}

int DateTime::second() const
{
    return m_tm.tm_sec;
}

DateTime& DateTime::addSeconds(int n)
{
    // Carries go through normalisation: 23:59:30 plus 45 seconds is 00:00:15 on the next day.
    m_tm.tm_sec += n;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::addMinutes(int n)
{
    m_tm.tm_min += n;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::addHours(int n)
{
    m_tm.tm_hour += n;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::addDays(int n)
{
    m_tm.tm_mday += n;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::addMonths(int n)
{
    m_tm.tm_mon += n;
    normalizeSelf();
    // A day past the new month's end rolls on: 31 January plus one month is 3 March, or 2 March in
    // a leap year.
    return *this;
}

DateTime& DateTime::addYears(int n)
{
    m_tm.tm_year += n;
    normalizeSelf();
    return *this;
}

std::string DateTime::toString(const std::string& format) const
{
    return TimeFields::format(m_tm, format);
}

DateTime& DateTime::fromString(const std::string& text, const std::string& format)
{
    resetRecord(m_tm);
    m_offset = NoOffset;
    if (!text.empty())
        TimeFields::read(text, format, m_tm);
    normalizeSelf();
    return *this;
}

bool DateTime::tryFromString(const std::string& text, const std::string& format)
{
    struct tm t;
    resetRecord(t);
    // The object changes only when the text parses and its fields are in range.
    if (!TimeFields::read(text, format, t) || !TimeFields::inRange(t))
        return false;
    normalize(t, NoOffset);
    m_tm = t;
    m_offset = NoOffset;
    return true;
}

uint64_t DateTime::toBCD() const
{
    // The date's BCD is shifted up 24 bits and the time's BCD is ORed in below it.
    return static_cast<uint64_t>(date().toBCD()) << 24 | time().toBCD();
}

DateTime& DateTime::fromBCD(uint64_t value)
{
    Date d;
    // The bits above the lowest 24 go to the Date; the low 32 bits go to Time, which reads its own
    // digits from them.
    d.fromBCD(static_cast<uint32_t>(value >> 24));
    Time t;
    t.fromBCD(static_cast<uint32_t>(value));
    *this = DateTime(d, t);
    return *this;
}

// The record and offset are used as given, with no normalisation, so its weekday, DST flag and
// tm_gmtoff stay as the caller set them.
DateTime DateTime::fromCTime(const struct tm& record, int32_t offset)
{
    DateTime result;
    result.m_tm = record;
    result.m_offset = offset;
    return result;
}

time_t DateTime::toUnixTime() const
{
    return instant(m_tm);
}

DateTime& DateTime::fromUnixTime(time_t seconds)
{
    // localtime_r fills every field, DST flag and tm_gmtoff included, so no normalisation is
    // needed.
    localtime_r(&seconds, &m_tm);
    m_offset = NoOffset;
    return *this;
}

DateTime& DateTime::currentDateTime()
{
    m_tm = Clock::getTime();
    m_offset = NoOffset;
    normalizeSelf();
    return *this;
}

DateTime& DateTime::currentDateTimeUTC()
{
    m_tm = Clock::getTimeUTC();
    // The fields hold UTC and the offset is fixed at 0, so utcOffset reports 0.
    m_tm.tm_gmtoff = 0;
    m_offset = 0;
    return *this;
}

DateTime DateTime::toUTC(const DateTime& value)
{
    // UTC arithmetic on the fields: a local normalisation could move a UTC
    // time that falls into the zone's DST gap.
    struct tm fields = value.m_tm;
    // timegm reads the fields as UTC; subtracting the offset gives the real instant. Example:
    // 14:00 with an offset of 7200 becomes 12:00 UTC.
    time_t utc = timegm(&fields) - value.utcOffset();
    DateTime result;
    gmtime_r(&utc, &result.m_tm);
    result.m_tm.tm_gmtoff = 0;
    result.m_offset = 0;
    return result;
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    // Seconds from b to a: positive when a is later.
    return difftime(instant(a.m_tm), instant(b.m_tm));
}

int32_t DateTime::secondsTo(const DateTime& other) const
{
    // Positive when other is later than this one.
    return static_cast<int32_t>(diff(other, *this));
}

int DateTime::daysTo(const DateTime& other) const
{
    // Whole calendar days between the two dates, found through Date::daysTo.
    return date().daysTo(other.date());
}

double DateTime::diffTime(const struct tm& a, const struct tm& b)
{
    return difftime(instant(a), instant(b));
}

time_t DateTime::normalize(struct tm& record, int32_t offset)
{
    record.tm_isdst = -1;
    // mktime writes the zone's offset into tm_gmtoff, so a fixed offset has to be written back
    // after it.
    time_t result = mktime(&record);
    if (offset != NoOffset)
        record.tm_gmtoff = offset;
    return result;
}

bool DateTime::operator<(const DateTime& other) const
{
    return instant(m_tm) < instant(other.m_tm);
}

bool DateTime::operator>(const DateTime& other) const
{
    return instant(m_tm) > instant(other.m_tm);
}

bool DateTime::operator<=(const DateTime& other) const
{
    return instant(m_tm) <= instant(other.m_tm);
}

bool DateTime::operator>=(const DateTime& other) const
{
    return instant(m_tm) >= instant(other.m_tm);
}

bool DateTime::operator==(const DateTime& other) const
{
    return instant(m_tm) == instant(other.m_tm);
}

bool DateTime::operator!=(const DateTime& other) const
{
    return instant(m_tm) != instant(other.m_tm);
}

DateTime::Ranges DateTime::splitDays(const DateTime& from, const DateTime& to)
{
    Ranges ranges;
    // Starts with one range over the whole span; each midnight found cuts the last range in two.
    ranges.emplace_back(from, to);
    DateTime start = from;
    for (;;) {
        DateTime midnight = start;
        midnight.m_tm.tm_hour = 0;
        midnight.m_tm.tm_min = 0;
        midnight.m_tm.tm_sec = 0;
        // Midnight at the start of the next day; a day past the month's end rolls over in
        // normalisation.
        midnight.m_tm.tm_mday += 1;
        midnight.normalizeSelf();
        // A midnight equal to 'to' still cuts, leaving an empty last range. Example: 22:00 on day
        // 1 to 02:00 on day 3 gives 22:00-00:00, 00:00-00:00 of the next day, and 00:00-02:00.
        if (midnight > to)
            break;
        ranges.back().second = midnight;
        ranges.emplace_back(midnight, to);
        start = midnight;
    }
    ranges.back().second = to;
    return ranges;
}

DateTime::Ranges DateTime::splitRangeBy(const DateTime& from, const DateTime& to, const Time& step)
{
    Ranges ranges;
    ranges.emplace_back(from, to);
    // A zero step could never advance, so the whole span comes back as one range.
    if (step.hour() == 0 && step.minute() == 0 && step.second() == 0)
        return ranges;
    DateTime start = from;
    for (;;) {
        DateTime boundary = start;
        // Seconds, minutes and hours are added in separate calls, each normalised before the next.
        boundary.addSeconds(step.second());
        boundary.addMinutes(step.minute());
        boundary.addHours(step.hour());
        // The second reading of a repeated hour can normalise backwards; stop
        // rather than walk in circles.
        if (boundary >= to || boundary <= start)
            break;
        ranges.back().second = boundary;
        ranges.emplace_back(boundary, to);
        start = boundary;
    }
    ranges.back().second = to;
    return ranges;
}
