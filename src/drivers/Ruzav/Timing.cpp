/*
 * Wires Timing to the monotonic clock and a real thread sleep.
 */
#include "drivers/Ruzav/Timing.h"

#include "Vastrel/Clock.h"

#include <chrono>
#include <thread>

namespace RuzavReader {

Timing Timing::real()
{
    Timing t;
    t.monotonicMillis = [] { return Clock::monotonicMillis(); };
    t.sleepMillis = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return t;
}

long Timing::elapsedSeconds(double start) const
{
    // Truncates toward zero: a start at 1000 ms read at 3999 ms gives 2.
    return static_cast<long>((monotonicMillis() - start) / 1000.0);
}

} // namespace RuzavReader
