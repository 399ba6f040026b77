#include "Vastrel/Timer.h"

#include "Vastrel/Log.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

// State shared by a timer and its thread. The mutex guards every field; the
// condition variable carries start, restart, stop and the thread's exit.
struct Timer::Control
{
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;      // true from start() until the run ends
    bool threadActive = false; // a thread serves this timer and may use it
    bool destroying = false;
    uint64_t epoch = 0;        // bumped whenever a run ends (stop or expiry)
    uint64_t restarts = 0;     // bumped by start() on a running timer
    int interval = 0;
    int remaining = 0;
};

namespace {

template <typename F>
void runSlots(const char* what, F&& fn)
{
    // A throwing slot must not end the process from a detached thread.
    try {
        fn();
    } catch (const std::exception& e) {
        Log::error("[Timer] %s failed: %s", what, e.what());
    } catch (...) {
        Log::error("[Timer] %s failed", what);
    }
}

} // namespace

Timer::Timer(Type type) : Timer(type, nullptr, nullptr) {}

Timer::Timer(Type type, Callback fn, void* arg)
    : m_type(type), m_callback(fn), m_callbackArg(arg), m_control(std::make_shared<Control>())
{
}

Timer::Timer(Type type, const std::function<void()>& timeout, const std::function<void()>& finished)
    : Timer(type)
{
    onTimeout.connect(timeout);
    onFinished.connect(finished);
}

Timer::~Timer()
{
    std::unique_lock<std::mutex> lock(m_control->mutex);
    if (m_control->running) {
        m_control->running = false;
        ++m_control->epoch;
    }
    m_control->destroying = true;
    m_control->wake.notify_all();
    m_control->wake.wait(lock, [this] { return !m_control->threadActive; });
}

Timer& Timer::start(int ms)
{
    std::lock_guard<std::mutex> lock(m_control->mutex);
    m_control->interval = ms;
    m_control->remaining = ms;
    if (m_control->running) {
        ++m_control->restarts;
        m_control->wake.notify_all();
        return *this;
    }
    m_control->running = true;
    if (m_control->threadActive) {
        // The thread of the previous run is still winding down; it serves
        // this run once it has emitted onFinished.
        m_control->wake.notify_all();
        return *this;
    }
    m_control->threadActive = true;
    try {
        std::thread(&Timer::loop, m_control, this, m_control->epoch).detach();
    } catch (...) {
        m_control->running = false;
        m_control->threadActive = false;
        throw;
    }
    return *this;
}

void Timer::stop()
{
    std::lock_guard<std::mutex> lock(m_control->mutex);
    if (!m_control->running)
        return;
    m_control->running = false;
    ++m_control->epoch;
    m_control->wake.notify_all();
}

bool Timer::running() const
{
    std::lock_guard<std::mutex> lock(m_control->mutex);
    return m_control->running;
}

int Timer::interval() const
{
    std::lock_guard<std::mutex> lock(m_control->mutex);
    return m_control->interval;
}

void Timer::notify()
{
    onTimeout.emit();
    if (m_callback)
        m_callback(m_callbackArg);
}

void Timer::loop(std::shared_ptr<Control> control, Timer* timer, uint64_t run)
{
    Control& c = *control;
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        // One run: from start() until stop, destruction or a single expiry.
        // A stop that came before this thread got here has already ended it.
        uint64_t seenRestarts = c.restarts;
        for (;;) {
            const auto begin = std::chrono::steady_clock::now();
            const int remaining = c.remaining;
            auto interrupted = [&] { return c.epoch != run || c.restarts != seenRestarts; };
            if (remaining < 0)
                c.wake.wait(lock, interrupted);
            else
                c.wake.wait_until(lock, begin + std::chrono::milliseconds(remaining), interrupted);
            if (c.epoch != run)
                break;
            if (c.restarts != seenRestarts) {
                seenRestarts = c.restarts;
                continue;
            }

            c.remaining = 0;
            lock.unlock();
            runSlots("Timeout slot", [timer] {
                timer->onTimeout.emit();
                if (timer->m_callback)
                    timer->m_callback(timer->m_callbackArg);
            });
            lock.lock();

            if (c.epoch != run)
                break;
            if (c.restarts != seenRestarts) {
                // Restarted by a slot or another thread during the expiry.
                seenRestarts = c.restarts;
                continue;
            }
            if (timer->m_type == Type::Periodic) {
                c.remaining = c.interval;
                continue;
            }
            c.running = false;
            ++c.epoch;
            break;
        }

        lock.unlock();
        runSlots("Finished slot", [timer] { timer->onFinished.emit(); });
        lock.lock();
        if (!c.running || c.destroying)
            break;
        // start() came while this run was ending: serve the new run here.
        run = c.epoch;
    }
    c.threadActive = false;
    c.wake.notify_all();
}
