#pragma once

#include <semaphore.h>
#include <string>

// Process-private counting semaphore with a millisecond time-out on Wait.
// The maximum count is informational (message queues use it as capacity); it
// is not enforced by Post.
class Semaphore
{
public:
    // Starts with the count min(initial, max). When the semaphore cannot be
    // created, Post/Wait/Try return false.
    Semaphore(const std::string& name, unsigned initial, unsigned max);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Raises the count `count` times (0 counts as 1). False at the first raise
    // that fails (count at the platform limit) or without a semaphore.
    bool Post(unsigned count = 1);

    // Takes one count. ms < 0: blocks until available; a signal handler ends
    // the wait with false. ms == 0: one attempt, never blocks. ms > 0: waits at
    // most ms milliseconds measured on the monotonic clock (a step of the
    // system time does not lengthen or shorten it); signals resume the wait.
    // Returns true when a count was taken.
    bool Wait(int ms);

    // One attempt without blocking.
    bool Try();

    // False when the semaphore could not be created.
    bool IsValid() const { return m_valid; }

    unsigned GetMaxCount() const { return m_max; }
    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
    unsigned m_max;
    sem_t m_sem;
    bool m_valid;
};
