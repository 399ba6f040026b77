#pragma once
// RuzavReader::Timing: the clock and the sleep of the readers' waits.

#include <functional>

namespace RuzavReader {

// Elapsed-time limits (the antenna wait, the echo, the card search's
// fail-safe, the download time limit) read monotonicMillis; fixed pauses
// go through sleepMillis. Tests replace both to run long waits at once.
struct Timing {
    std::function<double()> monotonicMillis;
    std::function<void(int ms)> sleepMillis;

    // The monotonic clock and a real sleep.
    static Timing real();
    // Whole seconds since start (a monotonicMillis value), truncated.
    long elapsedSeconds(double start) const;
};

} // namespace RuzavReader
