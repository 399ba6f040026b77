/*
 * Checks a time-of-day type that keeps hours, minutes and seconds within one day on the fixed date
 * 1970-01-01, together with a UTC offset in minutes. The fixture sets TZ to UTC before each test
 * and restores the previous value afterwards, calling tzset each time so the C library sees the
 * change; tests that need another zone switch with useZone. The cases cover wrapping arithmetic,
 * BCD packing, offsets that are given or taken from the zone, differences and comparisons, range
 * checks, and lenient against strict parsing.
 */
#include "Vastrel/Time.h"

#include "Vastrel/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

class TimeTest : public ::testing::Test
{
protected:
    void useZone(const char* zone)
    {
        // tzset makes the C library read the new TZ; without it the zone it has already loaded
        // would stay in use.
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override
    {
        const char* old = getenv("TZ");
        // Remembers whether TZ was set at all, since an unset TZ is restored with unsetenv rather
        // than by setting an empty value.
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

// Formats only the clock fields, so the expected strings ignore the date and the offset.
std::string hms(const Time& t)
{
    return t.toString("%H:%M:%S");
}

TEST_F(TimeTest, ValuesWrapWithinTheDay)
{
    // The same cases run under two zones, so the wrapping must not depend on the zone.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        useZone(zone);
        struct Case
        {
            Time time;
            const char* expected;
        };
        // Fields and arithmetic roll over modulo a day: 25:00:00 becomes 01:00:00, -1 second
        // becomes 23:59:59, 90 minutes carry one hour to give 13:30:00, and 10:00 minus 11 hours
        // gives 23:00:00.
        const Case cases[] = {
            {Time(), "00:00:00"},
            {Time(13, 5, 9), "13:05:09"},
            {Time(25, 0, 0), "01:00:00"},
            {Time(0, 0, -1), "23:59:59"},
            {Time(23, 59, 59).addSeconds(1), "00:00:00"},
            {Time(0, 0, 0).addMinutes(-1), "23:59:00"},
            {Time(10, 0, 0).addHours(25), "11:00:00"},
            {Time(10, 0, 0).addHours(-11), "23:00:00"},
            {Time(12, 90, 0), "13:30:00"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.expected);
            EXPECT_EQ(hms(c.time), c.expected);
            // The date fields stay at 1970-01-01.
            EXPECT_EQ(c.time.record().tm_year, 70);
            EXPECT_EQ(c.time.record().tm_mon, 0);
            EXPECT_EQ(c.time.record().tm_mday, 1);
        }
    }
}

TEST_F(TimeTest, BcdRoundTrips)
{
    struct Case
    {
        uint32_t bcd;
        const char* text;
    };
    // Each byte holds two decimal digits: hours in the third byte, then minutes, then seconds, so
    // 0x130509 is 13:05:09.
    const Case cases[] = {{0x130509, "13:05:09"}, {0x235959, "23:59:59"}, {0x000000, "00:00:00"},
                          {0x120000, "12:00:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Time t;
        EXPECT_EQ(hms(t.fromBCD(c.bcd)), c.text);
        EXPECT_EQ(t.toBCD(), c.bcd);
    }
    EXPECT_EQ(Time(13, 5, 9, Time::NoOffset).toBCD(), 0x130509u);
    // The top byte is ignored and out-of-range digits roll over.
    EXPECT_EQ(hms(Time().fromBCD(0xAB130509)), "13:05:09");
    // 0x256161 reads as 25:61:61: 61 seconds carry one minute and leave 01, 62 minutes carry one
    // hour and leave 02, and 26 hours wrap to 02.
    EXPECT_EQ(hms(Time().fromBCD(0x256161)), "02:02:01");
}

TEST_F(TimeTest, OffsetIsGivenOrTheZones)
{
    EXPECT_EQ(Time(10, 0, 0, 120).utcOffset(), 120);
    EXPECT_EQ(Time(10, 0, 0, -90).utcOffset(), -90);
    // addHours keeps an offset that was given explicitly.
    EXPECT_EQ(Time(10, 0, 0, 120).addHours(1).utcOffset(), 120);
    EXPECT_EQ(Time(10, 0, 0).utcOffset(), 0);
    useZone("Europe/Berlin");
    // Without a given offset the zone decides; the fixed January date puts Berlin on standard
    // time, 60 minutes.
    EXPECT_EQ(Time(10, 0, 0).utcOffset(), 60);
    EXPECT_EQ(Time(10, 0, 0, 120).utcOffset(), 120);
}

TEST_F(TimeTest, CurrentTimeCarriesTodaysOffset)
{
    useZone("Europe/Berlin");
    Time local;
    local.currentTime();
    DateTime now;
    now.currentDateTime();
    // Time keeps its offset in minutes and DateTime in seconds, hence the factor 60; currentTime
    // still leaves the date at 1970.
    EXPECT_EQ(local.utcOffset() * 60, now.utcOffset());
    EXPECT_EQ(local.record().tm_year, 70);

    Time utc;
    utc.currentTimeUTC();
    int diff = static_cast<int>(Time::diff(local, utc));
    // Folds the difference into 0..86399, because local and UTC may lie on different sides of
    // midnight: local 00:30 against UTC 23:30 gives -82800, which becomes 3600.
    diff = ((diff % 86400) + 86400) % 86400;
    // Allow for a second ticking between the two reads.
    EXPECT_NEAR(diff, now.utcOffset(), 2);
}

TEST_F(TimeTest, DifferencesAndComparisons)
{
    Time a(10, 0, 0);
    Time b(11, 0, 0);
    EXPECT_EQ(a.secondsTo(b), 3600);
    EXPECT_EQ(b.secondsTo(a), -3600);
    EXPECT_DOUBLE_EQ(Time::diff(b, a), 3600.0);
    EXPECT_DOUBLE_EQ(Time::diffTime(b.record(), a.record()), 3600.0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= Time(10, 0, 0));
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a == Time(10, 0, 0));
    EXPECT_TRUE(a != b);
    EXPECT_EQ(Time(0, 0, 0).seconds(), 0);
    useZone("Europe/Berlin");
    // seconds counts from the UTC epoch, so 01:00 in Berlin, which is UTC+1 on the fixed date, is
    // 00:00 UTC and gives 0.
    EXPECT_EQ(Time(1, 0, 0).seconds(), 0);
}

TEST_F(TimeTest, IsValidOnlyForInRangeFields)
{
    EXPECT_TRUE(Time::isValid(0, 0, 0));
    EXPECT_TRUE(Time::isValid(23, 59, 59));
    // Each field must lie in its clock range; 24, 60 and -1 are refused here rather than wrapped
    // as the constructor does.
    EXPECT_FALSE(Time::isValid(24, 0, 0));
    EXPECT_FALSE(Time::isValid(12, 60, 0));
    EXPECT_FALSE(Time::isValid(12, 0, 60));
    EXPECT_FALSE(Time::isValid(-1, 0, 0));
}

TEST_F(TimeTest, TextFormsLenientAndStrict)
{
    struct Case
    {
        const char* text;
        const char* lenient;
        bool strictOk;
    };
    // Lenient parsing keeps fields read before a mismatch and zeroes the rest (13:xx:09 gives
    // 13:00:00), gives 00:00:00 for out-of-range fields, and accepts one-digit fields and trailing
    // text; strict parsing also rejects the trailing space.
    const Case cases[] = {
        {"13:05:09", "13:05:09", true}, {"13:xx:09", "13:00:00", false},
        {"garbage", "00:00:00", false}, {"", "00:00:00", false},
        {"24:00:00", "00:00:00", false}, {"23:59:60", "00:00:00", false},
        {"13:05:09 ", "13:05:09", false}, {"7:5:9", "07:05:09", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Time t(1, 2, 3, 120);
        EXPECT_EQ(hms(t.fromString(c.text, "%H:%M:%S")), c.lenient);
        // fromString drops the given offset of 120, even when parsing fails.
        EXPECT_EQ(t.offset(), Time::NoOffset);
        Time s(1, 2, 3);
        EXPECT_EQ(s.tryFromString(c.text, "%H:%M:%S"), c.strictOk);
        // A failed tryFromString leaves the earlier time, 01:02:03, in place.
        EXPECT_EQ(hms(s), c.strictOk ? c.lenient : "01:02:03");
    }
}

} // namespace
