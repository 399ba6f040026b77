/*
 * Keeps a calendar date as a struct tm that mktime normalises after every change, so fields past
 * their range roll into the next month or year and the weekday and day of year are filled in.
 * Comparisons and differences run mktime on a copy, giving seconds since the epoch in the local
 * zone. Text conversion is handed to TimeFields, and the BCD form packs a four-digit year, the
 * month and the day into one 32-bit value.
 */
#include "Vastrel/Date.h"

#include "TimeFields.h"
#include "Vastrel/Clock.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The C library reads the time zone on its first use, behind a lock of its
// own that thread checkers cannot see; reading it before any thread starts
// keeps that first read out of the threads.
[[maybe_unused]] const bool TimeZoneRead = (tzset(), true);

// The instant a normalised record denotes; its DST flag is kept so that the
// two readings of a repeated hour stay apart.
time_t instant(const struct tm& record)
{
    struct tm copy = record;
    return mktime(&copy);
}

uint32_t toBcdByte(int value)
{
    // Two decimal digits in one byte: 2024 % 100 is 24, giving 0x24. Values over 99 keep only
    // their last two digits.
    return static_cast<uint32_t>(((value / 10) % 10) << 4 | (value % 10));
}

int nibble(uint32_t value, int shift)
{
    return static_cast<int>((value >> shift) & 0xF);
}

// 1970-01-01 at midnight; a parse that fills no field leaves this date.
void resetRecord(struct tm& t)
{
    memset(&t, 0, sizeof t);
    t.tm_year = 70;
    t.tm_mday = 1;
}

} // namespace

Date::Date()
{
    resetRecord(m_tm);
    normalize(m_tm);
}

Date::Date(int year, int month, int day)
{
    set(year, month, day);
}

Date::Date(int year, int dayOfYear)
{
    set(year, dayOfYear);
}

Date& Date::set(int year, int month, int day)
{
    memset(&m_tm, 0, sizeof m_tm);
    m_tm.tm_year = year - 1900;
    // Month and day below 1 are raised to 1, while values above range roll on: set(2023, 13, 1)
    // normalises to 1 January 2024.
    m_tm.tm_mon = (month < 1 ? 1 : month) - 1;
    m_tm.tm_mday = day < 1 ? 1 : day;
    normalize(m_tm);
    return *this;
}

Date& Date::set(int year, int dayOfYear)
{
    // The day runs past January and normalisation carries it: set(2024, 60) gives 29 February
    // 2024.
    return set(year, 1, dayOfYear);
}

Date& Date::addDays(int n)
{
    m_tm.tm_mday += n;
    normalize(m_tm);
    return *this;
}

Date& Date::addMonths(int n)
{
    m_tm.tm_mon += n;
    normalize(m_tm);
    return *this;
}

Date& Date::addYears(int n)
{
    m_tm.tm_year += n;
    normalize(m_tm);
    return *this;
}

int Date::year() const
{
    return m_tm.tm_year + 1900;
}

int Date::month() const
{
    return m_tm.tm_mon + 1;
}

int Date::day() const
{
    return m_tm.tm_mday;
}

int Date::dayOfWeek() const
{
    // Sunday, 0 in struct tm, comes back as 7, so the week runs from Monday 1 to Sunday 7.
    return m_tm.tm_wday == 0 ? 7 : m_tm.tm_wday;
}

int Date::dayOfYear() const
{
    return m_tm.tm_yday + 1;
}

int Date::daysInMonth() const
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = m_tm.tm_mon;
    if (m < 0 || m > 11)
        return 0;
    // February gains a day in leap years; a month index outside 0-11 gives 0.
    return days[m] + (m == 1 && isLeapYear(year()) ? 1 : 0);
}

bool Date::isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool Date::isValid(int year, int month, int day)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // Noon keeps a DST change at midnight from moving the day.
    t.tm_hour = 12;
    normalize(t);
    // Normalisation moves a day that does not exist, so any changed field means the input was not
    // a real date: 31 April becomes 1 May and fails.
    return t.tm_year == year - 1900 && t.tm_mon == month - 1 && t.tm_mday == day;
}

int Date::daysTo(const Date& other) const
{
    double days = difftime(instant(other.m_tm), instant(m_tm)) / 86400.0;
    // Rounded to the nearest whole day, so a 23- or 25-hour day across a DST change still counts
    // as one.
    return static_cast<int>(std::floor(days + 0.5));
}

int32_t Date::secondsTo(const Date& other) const
{
    return static_cast<int32_t>(difftime(instant(other.m_tm), instant(m_tm)));
}

double Date::diffTime(const struct tm& a, const struct tm& b)
{
    return difftime(instant(a), instant(b));
}

void Date::pinTimeZone()
{
    if (getenv("TZ") == nullptr) {
        // Only when TZ is unset is it pointed at the system zone file; tzset then reads it again.
        setenv("TZ", ":/etc/localtime", 1);
        tzset();
    }
}

time_t Date::normalize(struct tm& record)
{
    // -1 lets mktime work out DST for the date itself rather than keep a stale flag.
    record.tm_isdst = -1;
    return mktime(&record);
}

bool Date::operator<(const Date& other) const
{
    return instant(m_tm) < instant(other.m_tm);
}

bool Date::operator>(const Date& other) const
{
    return instant(m_tm) > instant(other.m_tm);
}

bool Date::operator<=(const Date& other) const
{
    return instant(m_tm) <= instant(other.m_tm);
}

bool Date::operator>=(const Date& other) const
{
    return instant(m_tm) >= instant(other.m_tm);
}

bool Date::operator==(const Date& other) const
{
    return instant(m_tm) == instant(other.m_tm);
}

bool Date::operator!=(const Date& other) const
{
    return instant(m_tm) != instant(other.m_tm);
}

std::string Date::toString(const std::string& format) const
{
    return TimeFields::format(m_tm, format);
}

Date& Date::fromString(const std::string& text, const std::string& format)
{
    resetRecord(m_tm);
    // Empty text leaves the 1970-01-01 record; the parse result is not checked here, unlike
    // tryFromString.
    if (!text.empty())
        TimeFields::read(text, format, m_tm);
    normalize(m_tm);
    return *this;
}

bool Date::tryFromString(const std::string& text, const std::string& format)
{
    struct tm t;
    resetRecord(t);
    // The stored date changes only when the text parses and its fields are in range.
    if (!TimeFields::read(text, format, t) || !TimeFields::inRange(t))
        return false;
    normalize(t);
    m_tm = t;
    return true;
}

uint32_t Date::toBCD() const
{
    int y = year();
    return toBcdByte(y / 100) << 24 | toBcdByte(y % 100) << 16 | toBcdByte(month()) << 8 |
           toBcdByte(day());
}

Date& Date::fromBCD(uint32_t value)
{
    // Four BCD digits of the year come from the top 16 bits, then two each for month and day:
    // 0x20240229 gives 29 February 2024.
    int y = nibble(value, 28) * 1000 + nibble(value, 24) * 100 + nibble(value, 20) * 10 +
            nibble(value, 16);
    int m = nibble(value, 12) * 10 + nibble(value, 8);
    int d = nibble(value, 4) * 10 + nibble(value, 0);
    return set(y, m, d);
}

Date& Date::currentDate()
{
    // The clock's hour, minute and second stay in the record, and the comparison and difference
    // methods take them into account.
    m_tm = Clock::getTime();
    normalize(m_tm);
    return *this;
}
