#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A calendar date kept as a broken-down local time record. Every change
// writes the raw field and lets mktime normalise it (2024-13-01 becomes
// 2025-01-01), recomputing weekday, day of year and DST for the local zone.
class Date
{
public:
    // 1970-01-01 00:00:00.
    Date();
    // Full year, month 1-12, day 1-31; month < 1 is January, day < 1 is 1;
    // values beyond range roll over.
    Date(int year, int month, int day);
    // January of `year` with the day set to dayOfYear (< 1 taken as 1).
    Date(int year, int dayOfYear);

    Date& set(int year, int month, int day);
    Date& set(int year, int dayOfYear);

    Date& addDays(int n);
    Date& addMonths(int n);
    Date& addYears(int n);

    int year() const;
    int month() const;      // 1-12
    int day() const;        // 1-31
    int dayOfWeek() const;  // 1 Monday .. 7 Sunday
    int dayOfYear() const;  // 1-366
    int daysInMonth() const;

    static bool isLeapYear(int year);
    // True when year-month-day names a real date.
    static bool isValid(int year, int month, int day);

    // Whole days from this date to `other`, rounded to the nearest day (a half
    // rounds up), so a DST change between them does not change the count.
    int daysTo(const Date& other) const;
    // Seconds from this instant to `other`, cut to 32 bits.
    int32_t secondsTo(const Date& other) const;
    // Seconds from b to a.
    static double diffTime(const struct tm& a, const struct tm& b);
    // Sets tm_isdst to -1, normalises in place, returns the Unix time.
    static time_t normalize(struct tm& record);
    // With TZ unset the C library looks at /etc/localtime again on every
    // mktime; naming that file in TZ keeps the zone read once. Changes no
    // local time. Call at start, before any thread.
    static void pinTimeZone();

    bool operator<(const Date& other) const;
    bool operator>(const Date& other) const;
    bool operator<=(const Date& other) const;
    bool operator>=(const Date& other) const;
    bool operator==(const Date& other) const;
    bool operator!=(const Date& other) const;

    // strftime of the record, at most 127 characters.
    std::string toString(const std::string& format) const;

    // Resets to 1970-01-01 00:00:00 and reads the fields of `text` by the
    // conversions of `format` (%Y up to 4 digits; %m %d %H %M %S up to 2;
    // %F, %T, %%; other characters must match). Stops silently at the first
    // mismatch, keeping what was read; then normalises. For trusted text.
    Date& fromString(const std::string& text, const std::string& format);

    // Strict form for outside input: true only when the whole text matches the
    // whole format and every field is in range (no roll-over). On false the
    // value is left unchanged.
    bool tryFromString(const std::string& text, const std::string& format);

    // 0xCCYYMMDD.
    uint32_t toBCD() const;
    // Reads the year from bits 31-16, month 15-8, day 7-0 (month 0 -> 1,
    // day 0 -> 1), time 00:00:00, normalised. Nibbles are not checked.
    Date& fromBCD(uint32_t value);

    // Current local date and time of day.
    Date& currentDate();

    const struct tm& record() const { return m_tm; }

private:
    struct tm m_tm;
};
