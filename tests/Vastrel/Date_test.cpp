/*
 * Checks Date, a calendar day held at midnight local time, under a fixture that pins TZ to UTC for
 * each test and restores the caller's zone afterwards. The tests cover normalising of out-of-range
 * fields, calendar arithmetic, field and leap-year queries, day counting across daylight-saving
 * changes, BCD and text conversion, comparisons and formatting. The last test checks
 * Date::pinTimeZone, which sets TZ when it is unset. It forks a child, attaches strace to it and
 * counts how often the child looks at /etc/localtime with and without pinning.
 */
#include "Vastrel/Date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs each case under a named zone and puts the old one back afterwards.
class ZoneTest : public ::testing::Test
{
protected:
    // Same zone switching as in the DateTime tests: setenv followed by tzset, so local-time
    // conversions see the new TZ.
    void useZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override
    {
        // Copied at once, since a later setenv may reuse the storage getenv pointed at; an unset
        // TZ is restored as unset, not as an empty one.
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

using DateTest = ZoneTest;

// Date part only; the time fields are checked separately where they matter.
std::string ymd(const Date& d)
{
    return d.toString("%Y-%m-%d");
}

TEST_F(DateTest, ConstructionNormalisesOutOfRangeFields)
{
    struct Case
    {
        Date date;
        const char* expected;
    };
    // Construction normalises instead of rejecting: a day past the month's end rolls forward
    // (2024-02-30 is one past the 29th, so March 1), month 13 is January of the next year, and a
    // zero or negative month or day is raised to 1. With two arguments the second is the day of
    // the year: 60 is 31 + 29, February 29 in 2024 but March 1 in 2023, and day 366 of 2023 runs
    // into 2024.
    const Case cases[] = {
        {Date(), "1970-01-01"},
        {Date(2024, 5, 9), "2024-05-09"},
        {Date(2024, 2, 30), "2024-03-01"},
        {Date(2024, 0, 0), "2024-01-01"},
        {Date(2024, -3, -7), "2024-01-01"},
        {Date(2024, 13, 1), "2025-01-01"},
        {Date(2023, 2, 29), "2023-03-01"},
        {Date(2024, 12, 32), "2025-01-01"},
        {Date(2024, 60), "2024-02-29"},
        {Date(2023, 60), "2023-03-01"},
        {Date(2024, 0), "2024-01-01"},
        {Date(2024, 366), "2024-12-31"},
        {Date(2023, 366), "2024-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ymd(c.date), c.expected);
        // Every Date sits at midnight, whatever fields it was given.
        EXPECT_EQ(c.date.toString("%H:%M:%S"), "00:00:00");
    }
}

TEST_F(DateTest, ArithmeticRollsOverLikeTheCalendar)
{
    // The day is kept and rolls over: January 31 plus one month is February 31, which is 2 days
    // past February 29 in 2024 (March 2) and 3 days past February 28 in 2023 (March 3).
    EXPECT_EQ(ymd(Date(2024, 1, 31).addMonths(1)), "2024-03-02");
    EXPECT_EQ(ymd(Date(2023, 1, 31).addMonths(1)), "2023-03-03");
    EXPECT_EQ(ymd(Date(2024, 3, 1).addDays(-1)), "2024-02-29");
    EXPECT_EQ(ymd(Date(2024, 2, 29).addYears(1)), "2025-03-01");
    EXPECT_EQ(ymd(Date(2024, 12, 31).addDays(1)), "2025-01-01");
    EXPECT_EQ(ymd(Date(2024, 1, 15).addMonths(-1)), "2023-12-15");
    EXPECT_EQ(ymd(Date(2024, 5, 9).addDays(365)), "2025-05-09");
}

TEST_F(DateTest, FieldsAndCalendarFacts)
{
    // dayOfWeek numbers Monday as 1 and Sunday as 7: 2024-05-05 is a Sunday, the 6th a Monday and
    // the 11th a Saturday.
    EXPECT_EQ(Date(2024, 5, 5).dayOfWeek(), 7);
    EXPECT_EQ(Date(2024, 5, 6).dayOfWeek(), 1);
    EXPECT_EQ(Date(2024, 5, 11).dayOfWeek(), 6);
    EXPECT_EQ(Date(2024, 1, 1).dayOfYear(), 1);
    EXPECT_EQ(Date(2024, 12, 31).dayOfYear(), 366);
    Date d(2024, 5, 9);
    EXPECT_EQ(d.year(), 2024);
    EXPECT_EQ(d.month(), 5);
    EXPECT_EQ(d.day(), 9);

    struct Case
    {
        int year, month, days;
    };
    // 1900 has 28 days in February, being a century year not divisible by 400, while 2000 is
    // divisible by 400 and has 29.
    const Case months[] = {{2000, 2, 29}, {2024, 2, 29}, {1900, 2, 28}, {2023, 2, 28},
                           {2024, 1, 31}, {2024, 4, 30}, {2024, 12, 31}, {2024, 9, 30}};
    for (const auto& c : months) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
        EXPECT_EQ(Date(c.year, c.month, 1).daysInMonth(), c.days);
    }
    EXPECT_TRUE(Date::isLeapYear(2000));
    EXPECT_TRUE(Date::isLeapYear(2024));
    EXPECT_FALSE(Date::isLeapYear(1900));
    EXPECT_FALSE(Date::isLeapYear(2023));
}

TEST_F(DateTest, IsValidNamesRealDatesOnly)
{
    struct Case
    {
        int y, m, d;
        bool valid;
    };
    // isValid checks the fields as given and does not normalise, so February 30 or month 0 fails
    // where the constructor would roll it over.
    const Case cases[] = {{2023, 2, 29, false}, {2024, 2, 29, true}, {2024, 4, 31, false},
                          {2024, 12, 31, true}, {2024, 13, 1, false}, {2024, 0, 1, false},
                          {2024, 1, 0, false},  {1999, 12, 31, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
        EXPECT_EQ(Date::isValid(c.y, c.m, c.d), c.valid);
    }
}

TEST_F(DateTest, DaysToCountsWholeDaysBothWays)
{
    EXPECT_EQ(Date(1997, 1, 1).daysTo(Date(1997, 1, 2)), 1);
    EXPECT_EQ(Date(1997, 1, 1).daysTo(Date(1997, 1, 1)), 0);
    EXPECT_EQ(Date(1997, 1, 1).daysTo(Date(1998, 1, 1)), 365);
    // Backwards counts are real negatives: one day back is -1.
    EXPECT_EQ(Date(1997, 1, 2).daysTo(Date(1997, 1, 1)), -1);
    EXPECT_EQ(Date(1997, 1, 3).daysTo(Date(1997, 1, 1)), -2);
    // In UTC a day is exactly 86400 seconds; record() yields a value that diffTime accepts.
    EXPECT_EQ(Date(2024, 1, 1).secondsTo(Date(2024, 1, 2)), 86400);
    EXPECT_DOUBLE_EQ(Date::diffTime(Date(2024, 1, 2).record(), Date(2024, 1, 1).record()), 86400.0);
}

TEST_F(DateTest, DaysToIgnoresDaylightSavingChanges)
{
    useZone("Europe/Berlin");
    // 2024-03-31 has 23 hours, 2024-10-27 has 25.
    EXPECT_EQ(Date(2024, 3, 30).daysTo(Date(2024, 4, 1)), 2);
    EXPECT_EQ(Date(2024, 3, 31).daysTo(Date(2024, 4, 1)), 1);
    EXPECT_EQ(Date(2024, 10, 27).daysTo(Date(2024, 10, 28)), 1);
    EXPECT_EQ(Date(2024, 4, 1).daysTo(Date(2024, 3, 31)), -1);
    EXPECT_EQ(Date(2024, 1, 1).daysTo(Date(2025, 1, 1)), 366);
    EXPECT_EQ(Date(2024, 3, 31).secondsTo(Date(2024, 4, 1)), 23 * 3600);
    EXPECT_EQ(Date(2024, 10, 27).secondsTo(Date(2024, 10, 28)), 25 * 3600);
    EXPECT_EQ(ymd(Date(2024, 3, 30).addDays(1)), "2024-03-31");
    EXPECT_EQ(ymd(Date(2024, 10, 26).addDays(2)), "2024-10-28");
}

TEST_F(DateTest, BcdRoundTrips)
{
    struct Case
    {
        uint32_t bcd;
        const char* text;
    };
    // Eight nibbles, one decimal digit each, in the order YYYYMMDD; the time part stays at
    // midnight.
    const Case cases[] = {{0x20240509, "2024-05-09"}, {0x19991231, "1999-12-31"},
                          {0x20000229, "2000-02-29"}, {0x19700101, "1970-01-01"},
                          {0x20991231, "2099-12-31"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Date d;
        EXPECT_EQ(ymd(d.fromBCD(c.bcd)), c.text);
        EXPECT_EQ(d.toBCD(), c.bcd);
        EXPECT_EQ(d.toString("%H:%M:%S"), "00:00:00");
    }
    EXPECT_EQ(Date(2024, 5, 9).toBCD(), 0x20240509u);
    // Month and day 0 are read as 1.
    EXPECT_EQ(ymd(Date().fromBCD(0x20240000)), "2024-01-01");
    // Nibbles are used as digits without a check: 0x13 months roll over.
    EXPECT_EQ(ymd(Date().fromBCD(0x20241301)), "2025-01-01");
}

TEST_F(DateTest, FromStringReadsWhatMatchesAndKeepsTheRest)
{
    struct Case
    {
        const char* text;
        const char* format;
        const char* expected;
    };
    // fromString keeps the fields it could read and gives the rest defaults: in 2024-xx-09 only
    // the year is read, so month and day fall to 1. Text that matches nothing gives the epoch, not
    // the earlier 2001-02-03, out-of-range days roll over, and with %F %T only the date counts.
    const Case cases[] = {
        {"2024-05-09", "%Y-%m-%d", "2024-05-09"},
        {"20240509", "%Y%m%d", "2024-05-09"},
        {"garbage", "%Y-%m-%d", "1970-01-01"},
        {"2024-xx-09", "%Y-%m-%d", "2024-01-01"},
        {"2024-02-30", "%Y-%m-%d", "2024-03-01"},
        {"", "%Y-%m-%d", "1970-01-01"},
        {"2024-05", "%Y-%m-%d", "2024-05-01"},
        {"2024-05-09 13:05:09", "%F %T", "2024-05-09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Date d(2001, 2, 3);
        EXPECT_EQ(ymd(d.fromString(c.text, c.format)), c.expected);
    }
}

TEST_F(DateTest, TryFromStringRejectsTextThatDoesNotFit)
{
    struct Case
    {
        const char* text;
        const char* format;
        bool ok;
        const char* expected;
    };
    // tryFromString is all or nothing: the whole text must match the format with nothing after it,
    // and the fields must name a real date; otherwise it returns false and the Date keeps
    // 2001-02-03. A single-digit month and day are accepted.
    const Case cases[] = {
        {"2024-05-09", "%Y-%m-%d", true, "2024-05-09"},
        {"20240509", "%Y%m%d", true, "2024-05-09"},
        {"2024-5-9", "%Y-%m-%d", true, "2024-05-09"},
        {"2024-02-29", "%Y-%m-%d", true, "2024-02-29"},
        {"garbage", "%Y-%m-%d", false, "2001-02-03"},
        {"", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-xx-09", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-02-30", "%Y-%m-%d", false, "2001-02-03"},
        {"2023-02-29", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-13-01", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-00-10", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-05-09x", "%Y-%m-%d", false, "2001-02-03"},
        {"2024-05", "%Y-%m-%d", false, "2001-02-03"},
        {"20240509", "%Y-%m-%d", false, "2001-02-03"},
        {"-2024-05-09", "%Y-%m-%d", false, "2001-02-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Date d(2001, 2, 3);
        EXPECT_EQ(d.tryFromString(c.text, c.format), c.ok);
        EXPECT_EQ(ymd(d), c.expected);
    }
}

TEST_F(DateTest, ComparisonsUseTheInstant)
{
    Date a(2024, 5, 9);
    Date b(2024, 5, 10);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(a <= Date(2024, 5, 9));
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a == Date(2024, 5, 9));
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);

    // currentDate carries the time of day, so now is later than the midnight built from its fields
    // unless the clock reads exactly 00:00:00, which the check skips.
    Date now;
    now.currentDate();
    Date today(now.year(), now.month(), now.day());
    if (now.toString("%H:%M:%S") != "00:00:00") {
        EXPECT_TRUE(now > today);
    }
    EXPECT_GE(now.year(), 2024);
}

TEST_F(DateTest, ToStringFormatsTheRecord)
{
    Date d(2024, 5, 9);
    EXPECT_EQ(d.toString("%Y%m%d"), "20240509");
    EXPECT_EQ(d.toString("%d.%m.%Y"), "09.05.2024");
    // An empty format gives an empty string.
    EXPECT_EQ(d.toString(""), "");
    // Longer than the 127-character limit: nothing rather than a cut text.
    EXPECT_EQ(d.toString(std::string(200, 'x')), "");
}

} // namespace

namespace {

// Unix times of a few local dates either side of the usual DST changes.
std::vector<time_t> localInstants()
{
    // tm_year counts from 1900 and tm_mon from 0, so these are the 28th of January, March, June,
    // October and December 2025 at 02:30 local time; each normalize call converts a local time,
    // which is the work whose zone-file lookups are counted.
    std::vector<time_t> out;
    for (int month : {0, 2, 5, 9, 11}) {
        struct tm t = {};
        t.tm_year = 125;
        t.tm_mon = month;
        t.tm_mday = 28;
        t.tm_hour = 2;
        t.tm_min = 30;
        out.push_back(Date::normalize(t));
    }
    return out;
}

// How often /etc/localtime is looked at (stat or open) in a child doing 200
// conversions after `prepare`; -1 when strace cannot be had.
int zoneFileLookups(void (*prepare)())
{
    // Needs strace on the PATH; without it the result is -1 and the caller skips rather than
    // fails.
    if (system("command -v strace >/dev/null 2>&1") != 0)
        return -1;
    // The pipe holds the child back until strace reports that it is attached, so every conversion
    // happens under the trace.
    int go[2];
    if (pipe(go) != 0)
        return -1;
    pid_t child = fork();
    // The child clears TZ, calls prepare, then blocks on the pipe; 40 rounds of 5 conversions make
    // the 200 that the caller expects to see.
    if (child == 0) {
        close(go[1]);
        unsetenv("TZ");
        tzset();
        prepare();
        char byte;
        // The child exits with 2 when the parent closes the pipe without sending the byte, which
        // turns the result into -1.
        if (read(go[0], &byte, 1) != 1)
            _exit(2);
        for (int i = 0; i < 40; ++i)
            localInstants();
        _exit(0);
    }
    close(go[0]);
    // mkstemp creates a unique file for strace's -o output; its descriptor is closed because
    // strace opens the file by name.
    char trace[] = "/tmp/varnel-zone-XXXXXX";
    int fd = mkstemp(trace);
    close(fd);
    // strace says "attached" on its standard error once the child is held.
    std::string command = "strace -f -e trace=%file,%stat -o " + std::string(trace) + " -p " +
                          std::to_string(child) + " 2>&1";
    // -f follows the child's threads and children, and the %file and %stat classes catch both
    // opens and stats of the zone file.
    FILE* tracer = popen(command.c_str(), "r");
    char line[256] = {};
    bool attached = tracer != nullptr && fgets(line, sizeof line, tracer) != nullptr &&
                    strstr(line, "attached") != nullptr;
    // The byte releases the child; a failed write makes the result -1.
    if (write(go[1], "g", 1) != 1)
        attached = false;
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (tracer != nullptr) {
        // strace's output is read to its end so that pclose waits for strace to finish writing the
        // trace before the file is read.
        while (fgets(line, sizeof line, tracer) != nullptr) {
        }
        pclose(tracer);
    }
    std::ifstream in(trace);
    std::string text;
    int lookups = 0;
    // Each trace line naming the quoted path counts as one lookup.
    while (std::getline(in, text))
        if (text.find("\"/etc/localtime\"") != std::string::npos)
            ++lookups;
    unlink(trace);
    // A count is only used when strace attached and the child ended with status 0.
    if (!attached || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return lookups;
}

} // namespace

TEST_F(DateTest, PinnedZoneKeepsLocalTimesAndIsNotLookedUpAgain)
{
    // With TZ unset, local times come from the system's zone file.
    unsetenv("TZ");
    tzset();
    std::vector<time_t> unset = localInstants();
    Date::pinTimeZone();
    ASSERT_NE(nullptr, getenv("TZ"));
    // The leading colon names a zone file by path, so pinning leaves local times as they were, as
    // the comparison with the unpinned results shows.
    EXPECT_STREQ(":/etc/localtime", getenv("TZ"));
    EXPECT_EQ(unset, localInstants());

    // A zone the caller named stays.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Date::pinTimeZone();
    EXPECT_STREQ("Europe/Berlin", getenv("TZ"));

    // Without pinning, each of the 200 conversions looks up the file at least once; after
    // pinTimeZone in the child, none does.
    int before = zoneFileLookups([] {});
    int after = zoneFileLookups(&Date::pinTimeZone);
    if (before < 0 || after < 0)
        GTEST_SKIP() << "strace could not follow a child here";
    EXPECT_GE(before, 200);
    EXPECT_EQ(0, after);
}
