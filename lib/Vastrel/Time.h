#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A time of day kept as a broken-down record whose date fields stay at
// 1970-01-01, plus an optional UTC offset in minutes (NoOffset = none).
// Values out of range wrap within the day (25:00:00 is 01:00:00).
class Time
{
public:
    static constexpr int32_t NoOffset = 0xFFFF;

    // 00:00:00, no offset.
    Time();
    Time(int hour, int minute, int second, int32_t offset = NoOffset);

    Time& set(int hour, int minute, int second, int32_t offset = NoOffset);

    int hour() const;
    int minute() const;
    int second() const;
    // Offset in minutes: the given one, else the local zone's from the last
    // normalisation.
    int utcOffset() const;
    // Unix time of this time of day on 1970-01-01, local time.
    time_t seconds() const;

    Time& addSeconds(int n);
    Time& addMinutes(int n);
    Time& addHours(int n);

    int32_t secondsTo(const Time& other) const;
    static double diff(const Time& a, const Time& b);
    static double diffTime(const struct tm& a, const struct tm& b);

    static bool isValid(int hour, int minute, int second);
    // tm_isdst -1, normalise, apply the offset (minutes) unless NoOffset, put
    // the date fields back to 1970-01-01; returns the Unix time.
    static time_t normalize(struct tm& record, int32_t offset);

    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    bool operator<=(const Time& other) const;
    bool operator>=(const Time& other) const;
    bool operator==(const Time& other) const;
    bool operator!=(const Time& other) const;

    // strftime, at most 127 characters.
    std::string toString(const std::string& format) const;
    // Resets to 00:00:00 without offset, reads what matches (as
    // Date::fromString), normalises. Mismatches are silent; for trusted text.
    Time& fromString(const std::string& text, const std::string& format);
    // Strict form for outside input; see Date::tryFromString. Leaves the value
    // unchanged on false.
    bool tryFromString(const std::string& text, const std::string& format);

    // 0x00hhmmss.
    uint32_t toBCD() const;
    // Hours, minutes, seconds from bits 23-0 (31-24 ignored), no offset,
    // normalised (so out-of-range values wrap). Nibbles are not checked.
    Time& fromBCD(uint32_t value);

    // Current local time of day (offset field of today), no offset.
    Time& currentTime();
    // Current UTC time of day, no offset.
    Time& currentTimeUTC();

    const struct tm& record() const { return m_tm; }
    int32_t offset() const { return m_offset; }

private:
    void normalizeSelf();

    struct tm m_tm;
    int32_t m_offset;
};
