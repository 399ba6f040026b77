#pragma once

#include <pthread.h>

// Plain non-recursive mutex. Every operation returns false when the
// underlying call fails; trylock() returns false when the mutex is held.
class Mutex
{
public:
    Mutex();
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until the mutex is taken.
    bool lock();
    bool unlock();
    // Never blocks.
    bool trylock();

private:
    pthread_mutex_t m_mutex;
    bool m_valid;
};
