#pragma once

#include <ctime>

// Static clock functions. millis()/elapsedMillis() read the wall clock and are
// meant for dating things (log prefixes, timestamps). Time-outs and intervals
// use monotonicMillis()/elapsedMonotonicMillis(), which a step of the system
// time does not move.
class Clock
{
public:
    // Current wall-clock time (CLOCK_REALTIME) in milliseconds, fraction kept.
    static double millis();
    // millis() - start; negative when the system clock was set back past start.
    static double elapsedMillis(double start);

    // Milliseconds on CLOCK_MONOTONIC (arbitrary origin); for time-outs.
    static double monotonicMillis();
    // monotonicMillis() - start; never affected by clock steps.
    static double elapsedMonotonicMillis(double start);

    // Current calendar time in whole seconds (time()).
    static long seconds();
    // Whole seconds from start to now (difftime, truncated).
    static long elapsedSeconds(long start);

    // Now, broken down in local time / in UTC.
    static struct tm getTime();
    static struct tm getTimeUTC();

    // Sets the system clock to the given local time (zero nanoseconds). On
    // failure writes "ERROR: Clock::setTime() failed : <error>" to stderr.
    static void setTime(const struct tm& time);

    // Stores a process-wide offset from UTC (kept for callers; nothing reads it).
    static void setOffsetFromUTC(int offset);
    static int offsetFromUTC();
};
