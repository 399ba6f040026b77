#pragma once

#include "Vastrel/Date.h"
#include "Vastrel/Time.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// A local calendar date with time of day and an optional UTC offset in
// seconds (NoOffset = none), kept as a broken-down record normalised by
// mktime after every change.
class DateTime
{
public:
    static constexpr int32_t NoOffset = 0xFFFF;

    // 1970-01-01 00:00:00 local, no offset.
    DateTime();
    // Date fields of `date`, time fields of `time`, offset time.utcOffset()*60.
    DateTime(const Date& date, const Time& time);
    // Today's local date with the time's fields; offset as above.
    explicit DateTime(const Time& time);

    Date date() const;
    // Without offset.
    Time time() const;

    DateTime& setDate(const Date& date);
    DateTime& setTime(const Time& time);
    // Seconds; NoOffset removes it.
    DateTime& setUtcOffset(int32_t seconds);

    // The set offset in seconds, else the record's own.
    int32_t utcOffset() const;
    bool isDaylightSaving() const;

    int year() const;
    int month() const;   // 1-12
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;

    DateTime& addSeconds(int n);
    DateTime& addMinutes(int n);
    DateTime& addHours(int n);
    DateTime& addDays(int n);
    DateTime& addMonths(int n);
    DateTime& addYears(int n);

    // strftime of the (local) fields, at most 127 characters.
    std::string toString(const std::string& format) const;
    // Resets to 1970-01-01 00:00:00 without offset, reads what matches (as
    // Date::fromString), normalises. Mismatches are silent; for trusted text.
    DateTime& fromString(const std::string& text, const std::string& format);
    // Strict form for outside input; see Date::tryFromString. Leaves the value
    // unchanged on false.
    bool tryFromString(const std::string& text, const std::string& format);

    // 0xCCYYMMDDhhmmss in the low 56 bits.
    uint64_t toBCD() const;
    DateTime& fromBCD(uint64_t value);

    // The record itself.
    struct tm toCTime() const { return m_tm; }
    // Holds the record unchanged (not normalised) with the given offset.
    static DateTime fromCTime(const struct tm& record, int32_t offset = NoOffset);

    // Unix time of the record read as local time (offset plays no part).
    time_t toUnixTime() const;
    // Local date and time of the Unix time, no offset.
    DateTime& fromUnixTime(time_t seconds);

    // Current local date and time, no offset.
    DateTime& currentDateTime();
    // Current UTC date and time, offset 0.
    DateTime& currentDateTimeUTC();

    // Fields moved back by the offset (or the record's own), offset 0.
    static DateTime toUTC(const DateTime& value);

    // Seconds from b to a between the local instants.
    static double diff(const DateTime& a, const DateTime& b);
    int32_t secondsTo(const DateTime& other) const;
    // Date::daysTo between the two dates; time of day ignored.
    int daysTo(const DateTime& other) const;
    static double diffTime(const struct tm& a, const struct tm& b);
    // tm_isdst -1, normalise, write the offset (seconds) unless NoOffset;
    // returns the Unix time.
    static time_t normalize(struct tm& record, int32_t offset);

    bool operator<(const DateTime& other) const;
    bool operator>(const DateTime& other) const;
    bool operator<=(const DateTime& other) const;
    bool operator>=(const DateTime& other) const;
    bool operator==(const DateTime& other) const;
    bool operator!=(const DateTime& other) const;

    typedef std::vector<std::pair<DateTime, DateTime>> Ranges;
    // Cuts [from, to] at each local midnight.
    static Ranges splitDays(const DateTime& from, const DateTime& to);
    // Cuts [from, to] every `step`; a zero step gives the one pair.
    static Ranges splitRangeBy(const DateTime& from, const DateTime& to, const Time& step);

private:
    void normalizeSelf();

    struct tm m_tm;
    int32_t m_offset;
};
