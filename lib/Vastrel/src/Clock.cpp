/*
 * Reads the real-time and monotonic clocks in milliseconds, whole seconds and broken-down local or
 * UTC time, sets the system clock, and keeps a process-wide UTC offset that only its own setter
 * and getter touch.
 */
#include "Vastrel/Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
int Clock_UTCOffset = 0;

double readMillis(clockid_t id)
{
    struct timespec ts;
    // A failed read gives 0.0, so an elapsed value taken from it would be the whole other reading.
    if (clock_gettime(id, &ts) != 0)
        return 0.0;
    return (static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec)) /
           1000000.0;
}
} // namespace

double Clock::millis()
{
    return readMillis(CLOCK_REALTIME);
}

double Clock::elapsedMillis(double start)
{
    return millis() - start;
}

// The monotonic clock does not jump when the real-time clock is set, so intervals should be
// measured with it.
double Clock::monotonicMillis()
{
    return readMillis(CLOCK_MONOTONIC);
}

double Clock::elapsedMonotonicMillis(double start)
{
    return monotonicMillis() - start;
}

long Clock::seconds()
{
    return static_cast<long>(::time(nullptr));
}

long Clock::elapsedSeconds(long start)
{
    return static_cast<long>(difftime(::time(nullptr), static_cast<time_t>(start)));
}

struct tm Clock::getTime()
{
    time_t now = ::time(nullptr);
    struct tm result;
    localtime_r(&now, &result);
    return result;
}

struct tm Clock::getTimeUTC()
{
    time_t now = ::time(nullptr);
    struct tm result;
    gmtime_r(&now, &result);
    return result;
}

void Clock::setTime(const struct tm& time)
{
    struct tm copy = time;
    struct timespec ts;
    // mktime reads the fields as local time, and the caller's tm_isdst decides which reading of a
    // repeated hour is meant.
    ts.tv_sec = mktime(&copy);
    ts.tv_nsec = 0;
    // Setting the clock needs privilege; a failure is only printed on standard error, and the
    // caller is not told.
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        int err = errno;
        fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", strerror(err));
    }
}

void Clock::setOffsetFromUTC(int offset)
{
    Clock_UTCOffset = offset;
}

int Clock::offsetFromUTC()
{
    return Clock_UTCOffset;
}
