#pragma once

#include "Vastrel/Signal.h"

#include <cstdint>
#include <functional>
#include <memory>

// A countdown served by a detached thread of its own. At every expiry it
// emits onTimeout and then calls the plain callback, both on the timer's
// thread; a single-shot timer then ends, a periodic one starts its next
// period (measured from the end of the expiry's slots). When its run ends
// (single-shot expiry, stop() or destruction) it emits onFinished on the
// timer's thread.
//
// One timer is never served by two threads: a start() that comes while the
// thread of a stopped run is still winding down is served by that same
// thread after it has emitted onFinished. Durations are measured on the
// monotonic clock.
//
// Destroying a timer stops it and waits until its thread has left the timer
// (after onFinished), so no slot runs after the destructor returns. A timer
// must therefore not be destroyed from one of its own slots.
class Timer
{
public:
    enum class Type : int
    {
        SingleShot = 0,
        Periodic = 1,
    };

    typedef void (*Callback)(void*);

    explicit Timer(Type type);
    // fn(arg) is called on the timer's thread after each emission of onTimeout.
    Timer(Type type, Callback fn, void* arg);
    // timeout is connected to onTimeout and finished to onFinished.
    Timer(Type type, const std::function<void()>& timeout, const std::function<void()>& finished);
    // Stops the timer and waits until its thread no longer uses it.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the interval to ms and counts down ms from now: starts the timer,
    // or restarts the countdown of a running one. 0 expires at once; a
    // negative value never expires and ends only through stop(). Returns the
    // timer. Throws std::system_error when no thread can be started.
    Timer& start(int ms);

    // Ends a running timer at once: no further onTimeout, then onFinished on
    // the timer's thread. Nothing when not running. Never blocks for long.
    void stop();

    bool running() const;
    int interval() const;
    Type type() const { return m_type; }

    // Emits onTimeout and calls the plain callback on the calling thread.
    void notify();

    Signal<> onTimeout;
    Signal<> onFinished;

private:
    struct Control;

    static void loop(std::shared_ptr<Control> control, Timer* timer, uint64_t run);

    Type m_type;
    Callback m_callback;
    void* m_callbackArg;
    std::shared_ptr<Control> m_control;
};
