#pragma once

#include "Vastrel/Semaphore.h"

#include <atomic>
#include <pthread.h>

// One POSIX thread running a plain function, or the virtual task() of a
// subclass when no function is given. The object must outlive its thread:
// join() before destroying it.
class Thread
{
public:
    typedef void (*Function)(void*);

    // Stores the function (may be null) and its argument; does not start.
    explicit Thread(Function fn = nullptr, void* arg = nullptr);
    // Detaches a thread that is still joinable.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread. The given argument is used only when none was stored.
    // False when the function is still running or the thread cannot be created.
    bool run(void* arg = nullptr);

    // Waits for the thread to end. False when called from the thread itself,
    // when not joinable (never started, already joined or detached) or when
    // the wait fails.
    bool join();

    // False when not joinable or detaching fails.
    bool detach();

    // True while the function or task runs.
    bool running() const { return m_running.load() != 0; }

    // Gives up the processor; true on success.
    static bool yield();

    // Suspends the calling thread for ms milliseconds on the monotonic clock;
    // a signal handler does not cut the sleep short. ms <= 0 returns at once.
    static void sleep(int ms);

    // Posts one cooperative stop request.
    bool terminate();

    // Takes a pending stop request: ms == 0 one attempt, otherwise
    // Semaphore::Wait(ms) (ms < 0 blocks).
    bool terminated(int ms);

    // Runs on the new thread when no function was given. Does nothing here.
    virtual void task(void* arg);

private:
    static void* threadFunction(void* self);

    Function m_fn;
    void* m_arg;
    std::atomic<int> m_running;
    std::atomic<bool> m_joinable;
    pthread_t m_thread;
    Semaphore m_stop;
};
