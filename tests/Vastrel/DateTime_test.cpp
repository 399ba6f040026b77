/*
 * Checks DateTime, a Date paired with a Time and a UTC offset, across construction, offsets taken
 * from a given value or from the process's local zone, daylight-saving gaps and repeated hours,
 * BCD, text and Unix-time conversion, arithmetic, comparisons, struct tm access and the splitting
 * of a range into days or fixed steps. The fixture starts each test in UTC and restores the
 * caller's TZ afterwards, and tests that need daylight saving switch to Europe/Berlin. The helpers
 * text and at keep expectations short by formatting only date and time and by building values from
 * plain fields.
 */
#include "Vastrel/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

class DateTimeTest : public ::testing::Test
{
protected:
    // Setting TZ alone does not change what the C library's local-time functions use; tzset makes
    // it reread the variable, so every zone change here pairs the two calls.
    void useZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override
    {
        // The text getenv returns may not survive the next setenv, so it is copied into m_oldZone
        // before useZone runs; m_hadZone keeps an unset TZ apart from a set one, so TearDown can
        // unset it again instead of leaving it set to an empty string.
        const char* old = getenv("TZ");
        m_hadZone = old != nullptr;
        m_oldZone = old ? old : "";
        useZone("UTC");
    }
    void TearDown() override
    {
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_oldZone;
};

// Formats date and time only, so expectations do not depend on the offset.
std::string text(const DateTime& dt)
{
    return dt.toString("%F %T");
}

// Builds a Time without an offset, so the value's utcOffset follows whichever zone is in force
// when it is asked.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return DateTime(Date(y, mo, d), Time(h, mi, s));
}

TEST_F(DateTimeTest, BuiltFromDateAndTime)
{
    // The fourth Time argument is read as minutes: 120 gives a utcOffset of 7200 seconds, and
    // toUTC subtracts it, 13:05:09 less two hours giving 11:05:09 with offset 0.
    DateTime dt(Date(2024, 5, 9), Time(13, 5, 9, 120));
    EXPECT_EQ(text(dt), "2024-05-09 13:05:09");
    EXPECT_EQ(dt.utcOffset(), 7200);
    DateTime utc = DateTime::toUTC(dt);
    EXPECT_EQ(text(utc), "2024-05-09 11:05:09");
    EXPECT_EQ(utc.utcOffset(), 0);

    EXPECT_EQ(text(DateTime()), "1970-01-01 00:00:00");
    EXPECT_EQ(DateTime().date().toString("%Y-%m-%d"), "1970-01-01");
    EXPECT_EQ(dt.date().toString("%Y-%m-%d"), "2024-05-09");
    EXPECT_EQ(dt.time().toString("%T"), "13:05:09");
    // The offset lives in the DateTime; the Time handed back by time() carries none.
    EXPECT_EQ(dt.time().offset(), Time::NoOffset);

    Date today;
    today.currentDate();
    // A DateTime made from a Time alone takes today's date, checked here against
    // Date::currentDate.
    DateTime onlyTime(Time(8, 30, 0));
    EXPECT_EQ(onlyTime.date().toString("%F"), today.toString("%F"));
    EXPECT_EQ(onlyTime.time().toString("%T"), "08:30:00");
}

TEST_F(DateTimeTest, LocalOffsetFollowsDaylightSaving)
{
    useZone("Europe/Berlin");
    struct Case
    {
        DateTime value;
        int offset;
        bool dst;
        const char* utc;
    };
    // Offsets and flags follow the zone's rules at each wall time: 01:59:59 on 2024-03-31 is the
    // last second of winter time (3600), 03:00 the first of summer time (7200), and 03:00 on
    // 2024-10-27 is back in winter time. The last case carries an explicit offset of 0 minutes, so
    // utcOffset and toUTC use 0 while isDaylightSaving still reports the zone's summer rule.
    const Case cases[] = {
        {at(2024, 7, 1, 12), 7200, true, "2024-07-01 10:00:00"},
        {at(2024, 1, 15, 12), 3600, false, "2024-01-15 11:00:00"},
        {at(2024, 3, 31, 1, 59, 59), 3600, false, "2024-03-31 00:59:59"},
        {at(2024, 3, 31, 3), 7200, true, "2024-03-31 01:00:00"},
        {at(2024, 10, 27, 3, 0, 0), 3600, false, "2024-10-27 02:00:00"},
        {DateTime(Date(2024, 7, 1), Time(12, 0, 0, 0)), 0, true, "2024-07-01 12:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.value));
        EXPECT_EQ(c.value.utcOffset(), c.offset);
        EXPECT_EQ(c.value.isDaylightSaving(), c.dst);
        EXPECT_EQ(text(DateTime::toUTC(c.value)), c.utc);
    }
    // A zone offset keeps tracking the date after arithmetic.
    DateTime summer = at(2024, 7, 1, 12);
    // July plus six months is January, where the zone gives 3600.
    EXPECT_EQ(summer.addMonths(6).utcOffset(), 3600);
    // A given offset stays as given.
    DateTime fixed(Date(2024, 7, 1), Time(12, 0, 0, 60));
    // An offset of 60 minutes, 3600 seconds, holds in January as it did in July, because a given
    // offset ignores the zone.
    EXPECT_EQ(fixed.addMonths(6).utcOffset(), 3600);
    EXPECT_EQ(fixed.setUtcOffset(-18000).utcOffset(), -18000);
    // 3600 here shows that addMonths moved fixed itself to 2025-01-01: once NoOffset hands the
    // offset back to the zone, January gives winter time, where July would give 7200.
    EXPECT_EQ(fixed.setUtcOffset(DateTime::NoOffset).utcOffset(), 3600);
}

TEST_F(DateTimeTest, DaylightSavingGapAndRepeatedHour)
{
    useZone("Europe/Berlin");
    // 02:00-03:00 does not exist on 2024-03-31.
    EXPECT_EQ(text(at(2024, 3, 31, 1, 30).addHours(1)), "2024-03-31 03:30:00");
    // diff counts elapsed seconds, not wall-clock distance: 01:30 to 03:30 across the jump is one
    // real hour, and noon to noon over the short day is 23 hours, while daysTo still counts one
    // calendar day.
    EXPECT_EQ(DateTime::diff(at(2024, 3, 31, 3, 30), at(2024, 3, 31, 1, 30)), 3600.0);
    EXPECT_EQ(DateTime::diff(at(2024, 3, 31, 12), at(2024, 3, 30, 12)), 23 * 3600.0);
    EXPECT_EQ(at(2024, 3, 30, 12).daysTo(at(2024, 3, 31, 12)), 1);

    // 02:30 happens twice on 2024-10-27: first in summer time, then in winter time.
    DateTime first;
    // The two Unix times are 3600 seconds apart and both fall at 02:30 local time, the first at
    // UTC+2 and the second at UTC+1. Getting them back from toUnixTime, ordering them and
    // converting them to UTC shows the DateTime keeps the instant and not only the repeated
    // wall-clock fields.
    first.fromUnixTime(1729989000);
    DateTime second;
    second.fromUnixTime(1729992600);
    EXPECT_EQ(text(first), "2024-10-27 02:30:00");
    EXPECT_EQ(text(second), "2024-10-27 02:30:00");
    EXPECT_TRUE(first.isDaylightSaving());
    EXPECT_FALSE(second.isDaylightSaving());
    EXPECT_EQ(DateTime::diff(second, first), 3600.0);
    EXPECT_TRUE(first < second);
    EXPECT_EQ(first.toUnixTime(), 1729989000);
    EXPECT_EQ(second.toUnixTime(), 1729992600);
    EXPECT_EQ(text(DateTime::toUTC(first)), "2024-10-27 00:30:00");
    EXPECT_EQ(text(DateTime::toUTC(second)), "2024-10-27 01:30:00");
}

TEST_F(DateTimeTest, BcdRoundTrips)
{
    struct Case
    {
        uint64_t bcd;
        const char* text;
    };
    // Each hex nibble is one decimal digit in the order YYYYMMDDhhmmss, so 0x20240509130509 reads
    // as 2024-05-09 13:05:09.
    const Case cases[] = {{0x20240509130509ULL, "2024-05-09 13:05:09"},
                          {0x19991231235959ULL, "1999-12-31 23:59:59"},
                          {0x20000229000000ULL, "2000-02-29 00:00:00"},
                          {0x19700101000000ULL, "1970-01-01 00:00:00"}};
    // Running the same cases in both zones shows BCD carries the wall-clock fields as they are,
    // with no shift by the zone's offset.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        useZone(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.text);
            DateTime dt;
            EXPECT_EQ(text(dt.fromBCD(c.bcd)), c.text);
            EXPECT_EQ(dt.toBCD(), c.bcd);
        }
    }
    EXPECT_EQ(at(2024, 5, 9, 13, 5, 9).toBCD(), 0x20240509130509ULL);
}

TEST_F(DateTimeTest, TextRoundTripsAndStrictParsing)
{
    const std::string iso = "%Y-%m-%dT%H:%M:%SZ";
    DateTime dt;
    EXPECT_EQ(dt.fromString("2024-05-09T13:05:09Z", iso).toString(iso), "2024-05-09T13:05:09Z");
    // fromString keeps what it could read and fills in the rest: a bare date gets midnight, and
    // text that matches nothing yields the epoch. tryFromString below is the strict form.
    EXPECT_EQ(text(dt.fromString("2024-05-09", iso)), "2024-05-09 00:00:00");
    EXPECT_EQ(text(dt.fromString("nonsense", iso)), "1970-01-01 00:00:00");
    EXPECT_EQ(text(dt.fromString("20240509130509", "%Y%m%d%H%M%S")), "2024-05-09 13:05:09");
    EXPECT_EQ(text(dt.fromString("2024-05-09 13:05:09", "%F %T")), "2024-05-09 13:05:09");

    struct Case
    {
        const char* text;
        const char* format;
        bool ok;
    };
    // Rejected are a text that stops early, lacks the literal Z, has hour 25 or February 30,
    // carries a trailing character, or is empty.
    const Case cases[] = {
        {"2024-05-09T13:05:09Z", "%Y-%m-%dT%H:%M:%SZ", true},
        {"2024-05-09T13:05:09", "%Y-%m-%dT%H:%M:%S", true},
        {"20240509130509", "%Y%m%d%H%M%S", true},
        {"2024-05-09 13:05:09", "%F %T", true},
        {"2024-05-09", "%Y-%m-%dT%H:%M:%SZ", false},
        {"2024-05-09T13:05:09", "%Y-%m-%dT%H:%M:%SZ", false},
        {"2024-05-09T25:05:09Z", "%Y-%m-%dT%H:%M:%SZ", false},
        {"2024-02-30T10:00:00Z", "%Y-%m-%dT%H:%M:%SZ", false},
        {"2024-05-09T13:05:09Z+", "%Y-%m-%dT%H:%M:%SZ", false},
        {"", "%Y-%m-%dT%H:%M:%SZ", false},
        {"1970-01-01T00:00:00Z", "%Y-%m-%dT%H:%M:%SZ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from a known value shows that a rejected parse leaves the DateTime untouched,
        // while an accepted one must format back to exactly the input.
        DateTime value = at(2001, 2, 3, 4, 5, 6);
        EXPECT_EQ(value.tryFromString(c.text, c.format), c.ok);
        if (c.ok)
            EXPECT_EQ(value.toString(c.format), c.text);
        else
            EXPECT_EQ(text(value), "2001-02-03 04:05:06");
    }
}

TEST_F(DateTimeTest, UnixTimeBothWays)
{
    DateTime dt;
    EXPECT_EQ(text(dt.fromUnixTime(0)), "1970-01-01 00:00:00");
    EXPECT_EQ(dt.toUnixTime(), 0);
    useZone("Europe/Berlin");
    // The same instant 0 reads as 01:00 in Berlin, winter time being UTC+1, and converts back to
    // 0.
    EXPECT_EQ(text(dt.fromUnixTime(0)), "1970-01-01 01:00:00");
    EXPECT_EQ(dt.toUnixTime(), 0);
    // Past 2038: the count is not cut to 32 bits.
    const time_t later = 2524608000; // 2050-01-01 00:00:00 UTC
    EXPECT_EQ(text(dt.fromUnixTime(later)), "2050-01-01 01:00:00");
    EXPECT_EQ(dt.toUnixTime(), later);
}

TEST_F(DateTimeTest, ArithmeticAndDifferences)
{
    EXPECT_EQ(text(at(2024, 2, 28, 23).addDays(1)), "2024-02-29 23:00:00");
    EXPECT_EQ(text(at(2024, 2, 28, 23).addHours(2)), "2024-02-29 01:00:00");
    EXPECT_EQ(text(at(2024, 12, 31, 23, 59, 59).addSeconds(1)), "2025-01-01 00:00:00");
    EXPECT_EQ(text(at(2024, 1, 1).addMinutes(-1)), "2023-12-31 23:59:00");
    // Month and year arithmetic keep the day and let it roll over: January 31 plus one month is
    // February 31, two days past February 29 in 2024, so March 2; February 29 plus a year is the
    // nonexistent 2025-02-29, so March 1.
    EXPECT_EQ(text(at(2024, 1, 31, 8).addMonths(1)), "2024-03-02 08:00:00");
    EXPECT_EQ(text(at(2024, 2, 29, 8).addYears(1)), "2025-03-01 08:00:00");

    DateTime a = at(2024, 5, 9, 12);
    DateTime b = at(2024, 5, 9, 11);
    EXPECT_DOUBLE_EQ(DateTime::diff(a, b), 3600.0);
    EXPECT_DOUBLE_EQ(DateTime::diff(b, a), -3600.0);
    EXPECT_EQ(b.secondsTo(a), 3600);
    EXPECT_DOUBLE_EQ(DateTime::diffTime(a.toCTime(), b.toCTime()), 3600.0);
    // daysTo counts calendar dates crossed, not 24-hour spans: two seconds across midnight give 1,
    // and nearly a whole day within one date gives 0.
    EXPECT_EQ(at(2024, 5, 9, 23, 59, 59).daysTo(at(2024, 5, 10, 0, 0, 1)), 1);
    EXPECT_EQ(at(2024, 5, 9, 0, 0, 1).daysTo(at(2024, 5, 9, 23, 59, 59)), 0);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
    EXPECT_TRUE(a >= at(2024, 5, 9, 12));
    EXPECT_TRUE(b <= a);
    EXPECT_TRUE(a == at(2024, 5, 9, 12));
    EXPECT_TRUE(a != b);
    // Offsets take no part in comparisons.
    EXPECT_TRUE(DateTime(Date(2024, 5, 9), Time(12, 0, 0, 120)) == a);

    DateTime d = at(2024, 5, 9, 12);
    d.setDate(Date(2023, 1, 2));
    EXPECT_EQ(text(d), "2023-01-02 12:00:00");
    // setTime replaces the time and takes its offset along: 60 minutes becomes 3600 seconds.
    d.setTime(Time(7, 8, 9, 60));
    EXPECT_EQ(text(d), "2023-01-02 07:08:09");
    EXPECT_EQ(d.utcOffset(), 3600);
}

TEST_F(DateTimeTest, CTimeAndNow)
{
    struct tm raw = {};
    raw.tm_year = 124;
    raw.tm_mon = 4;
    raw.tm_mday = 40; // kept as given, not normalised
    // The second argument of fromCTime is stored as seconds: 60 comes back as 60, unlike the
    // fourth argument of Time, which is read as minutes.
    DateTime held = DateTime::fromCTime(raw, 60);
    EXPECT_EQ(held.toCTime().tm_mday, 40);
    EXPECT_EQ(held.utcOffset(), 60);

    useZone("Europe/Berlin");
    DateTime utc;
    utc.currentDateTimeUTC();
    DateTime local;
    local.currentDateTime();
    EXPECT_EQ(utc.utcOffset(), 0);
    EXPECT_EQ(utc.toCTime().tm_gmtoff, 0);
    // Both clocks are read moments apart, so two seconds of slack absorb the time between the
    // calls.
    EXPECT_NEAR(DateTime::diff(DateTime::toUTC(local), utc), 0.0, 2.0);
    EXPECT_NEAR(static_cast<double>(local.toUnixTime()), static_cast<double>(time(nullptr)), 2.0);
}

// Renders each range as (start, end) in month-day hour:minute, all on one line, so a whole split
// compares as a single string.
std::string pairs(const DateTime::Ranges& ranges)
{
    std::string out;
    for (const auto& r : ranges)
        out += "(" + r.first.toString("%m-%d %H:%M") + ", " + r.second.toString("%m-%d %H:%M") + ")";
    return out;
}

TEST_F(DateTimeTest, SplitDaysCutsAtMidnights)
{
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        useZone(zone);
        // splitDays cuts at each local midnight between the ends: 10:00 on the 9th to 08:00 on the
        // 11th gives a partial first day, a whole day and a partial last day.
        EXPECT_EQ(pairs(DateTime::splitDays(at(2024, 5, 9, 10), at(2024, 5, 11, 8))),
                  "(05-09 10:00, 05-10 00:00)(05-10 00:00, 05-11 00:00)(05-11 00:00, 05-11 08:00)");
        EXPECT_EQ(pairs(DateTime::splitDays(at(2024, 5, 9, 10), at(2024, 5, 9, 18))),
                  "(05-09 10:00, 05-09 18:00)");
        // An end exactly on midnight still yields a final range of zero length that starts and
        // ends at that midnight.
        EXPECT_EQ(pairs(DateTime::splitDays(at(2024, 5, 9, 10), at(2024, 5, 10))),
                  "(05-09 10:00, 05-10 00:00)(05-10 00:00, 05-10 00:00)");
        // Across the short DST day.
        EXPECT_EQ(pairs(DateTime::splitDays(at(2024, 3, 30, 12), at(2024, 4, 1, 6))),
                  "(03-30 12:00, 03-31 00:00)(03-31 00:00, 04-01 00:00)(04-01 00:00, 04-01 06:00)");
    }
}

TEST_F(DateTimeTest, SplitRangeByCutsEveryStep)
{
    // The last piece is cut short at the end: 10:00 to 11:10 in 30-minute steps gives two full
    // steps and a 10-minute remainder. A zero step gives the whole range as one piece.
    EXPECT_EQ(pairs(DateTime::splitRangeBy(at(2024, 5, 9, 10), at(2024, 5, 9, 11), Time(0, 30, 0))),
              "(05-09 10:00, 05-09 10:30)(05-09 10:30, 05-09 11:00)");
    EXPECT_EQ(pairs(DateTime::splitRangeBy(at(2024, 5, 9, 10), at(2024, 5, 9, 11, 10), Time(0, 30, 0))),
              "(05-09 10:00, 05-09 10:30)(05-09 10:30, 05-09 11:00)(05-09 11:00, 05-09 11:10)");
    EXPECT_EQ(pairs(DateTime::splitRangeBy(at(2024, 5, 9, 10), at(2024, 5, 9, 11), Time(0, 0, 0))),
              "(05-09 10:00, 05-09 11:00)");
    EXPECT_EQ(pairs(DateTime::splitRangeBy(at(2024, 5, 9, 22), at(2024, 5, 10, 2), Time(2, 0, 0))),
              "(05-09 22:00, 05-10 00:00)(05-10 00:00, 05-10 02:00)");
    useZone("Europe/Berlin");
    // Through the repeated hour: every boundary moves forward and the split ends.
    auto ranges = DateTime::splitRangeBy(at(2024, 10, 27, 1), at(2024, 10, 27, 5), Time(0, 30, 0));
    ASSERT_FALSE(ranges.empty());
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_TRUE(ranges[i - 1].first < ranges[i].first) << i;
    EXPECT_EQ(ranges.back().second.toString("%H:%M"), "05:00");
}

} // namespace
