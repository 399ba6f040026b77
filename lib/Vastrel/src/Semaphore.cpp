/*
 * Wraps an unnamed POSIX semaphore shared between threads of one process; m_valid records whether
 * sem_init succeeded and every call returns false when it did not. Wait() chooses a blocking,
 * polling or timed wait by the sign of its argument.
 */
#include "Vastrel/Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : m_name(name)
    , m_max(max)
    , m_valid(sem_init(&m_sem, 0, std::min(initial, max)) == 0)
{
}

Semaphore::~Semaphore()
{
    if (m_valid)
        sem_destroy(&m_sem);
}

bool Semaphore::Post(unsigned count)
{
    if (!m_valid)
        return false;
    // A count of zero still posts once.
    if (count == 0)
        count = 1;
    for (unsigned i = 0; i < count; ++i) {
        if (sem_post(&m_sem) != 0)
            return false;
    }
    return true;
}

bool Semaphore::Wait(int ms)
{
    if (!m_valid)
        return false;
    // A negative ms blocks until a post arrives; zero only polls.
    if (ms < 0)
        return sem_wait(&m_sem) == 0;
    if (ms == 0)
        return sem_trywait(&m_sem) == 0;

    // The deadline is on the monotonic clock so that setting the system time
    // neither stalls nor cuts short a running wait.
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return false;
    // Carries overflowing nanoseconds into seconds: tv_nsec 900000000 plus 250 ms gives
    // 1150000000, so tv_sec gains 1 and tv_nsec becomes 150000000.
    long long nsec = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(nsec / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000LL);

    for (;;) {
        if (sem_clockwait(&m_sem, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        // A signal restarts the wait against the same absolute deadline, so the total never
        // exceeds ms; a timeout or any other error returns false.
        if (errno != EINTR)
            return false;
    }
}

bool Semaphore::Try()
{
    return m_valid && sem_trywait(&m_sem) == 0;
}
