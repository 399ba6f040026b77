#include "Vastrel/Thread.h"

#include <cerrno>
#include <ctime>
#include <sched.h>

Thread::Thread(Function fn, void* arg)
    : m_fn(fn)
    , m_arg(arg)
    , m_running(0)
    , m_joinable(false)
    , m_thread()
    , m_stop("", 0, 1)
{
}

Thread::~Thread()
{
    if (m_joinable.exchange(false))
        pthread_detach(m_thread);
}

void Thread::task(void*)
{
}

bool Thread::run(void* arg)
{
    if (m_running.load() != 0)
        return false;
    // A thread that ended but was never joined would leak its resources.
    if (m_joinable.exchange(false))
        pthread_join(m_thread, nullptr);
    if (m_arg == nullptr)
        m_arg = arg;
    // Marked running before the start so that running() is true at once and
    // a second run() cannot start a twin.
    m_running.store(1);
    if (pthread_create(&m_thread, nullptr, &Thread::threadFunction, this) != 0) {
        m_running.store(0);
        return false;
    }
    m_joinable.store(true);
    return true;
}

void* Thread::threadFunction(void* self)
{
    Thread* thread = static_cast<Thread*>(self);
    thread->m_running.store(1);
    if (thread->m_fn != nullptr)
        thread->m_fn(thread->m_arg);
    else
        thread->task(thread->m_arg);
    thread->m_running.store(0);
    return nullptr;
}

bool Thread::join()
{
    if (!m_joinable.load())
        return false;
    if (pthread_equal(m_thread, pthread_self()))
        return false;
    if (!m_joinable.exchange(false))
        return false;
    if (pthread_join(m_thread, nullptr) != 0) {
        m_joinable.store(true);
        return false;
    }
    return true;
}

bool Thread::detach()
{
    if (!m_joinable.exchange(false))
        return false;
    if (pthread_detach(m_thread) != 0) {
        m_joinable.store(true);
        return false;
    }
    return true;
}

bool Thread::yield()
{
    return sched_yield() == 0;
}

void Thread::sleep(int ms)
{
    if (ms <= 0)
        return;
    // An absolute monotonic deadline: clock steps do not move it and a signal
    // handler only resumes the sleep.
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return;
    long long nsec = static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(nsec / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool Thread::terminate()
{
    return m_stop.Post(1);
}

bool Thread::terminated(int ms)
{
    if (ms == 0)
        return m_stop.Try();
    return m_stop.Wait(ms);
}
