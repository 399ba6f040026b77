#pragma once

#include "Vastrel/Log.h"

#include <atomic>
#include <memory>
#include <string>

class Thread;

namespace Vastrel {

// A named service with three overridable steps (onStart, task, onStop), run
// either on the calling thread (run(true)) or on a thread of its own
// (run(false)). Lines logged through log() carry the tag "[<name>] ".
//
// A threaded service must be stopped and joined (stop() then waitStop())
// before the parts of it that its steps use are destroyed: a subclass whose
// steps touch its own members does that in its own destructor.
class Service
{
public:
    enum class State : int
    {
        Created = 0,
        Running = 1,
        Stopping = 2,
        Stopped = 3,
    };

    // State Created, no thread; logs "Initializing service...".
    explicit Service(const std::string& name);
    // Joins a thread that is still there, then logs "Service terminated. Bye!".
    virtual ~Service();

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& name() const { return m_name; }
    State state() const { return m_state.load(); }
    bool isRunning() const { return m_state.load() == State::Running; }
    bool isStopped() const { return m_state.load() == State::Stopped; }

    // Logs "[<name>] " + format through Log::vprint.
    void log(Log::Level level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    // Logs "[<name>] " + text; a "%" in the text is printed unchanged.
    void log(Log::Level level, const std::string& text) const;

    // Nothing while Running or Stopping. Blocking: runs onStart, task and
    // onStop on the calling thread and returns when task has returned (state
    // Stopped). Not blocking: starts the service thread and returns at once;
    // false only when the thread could not be started.
    bool run(bool blocking);

    // Asks a running service to end: with a thread the state becomes
    // Stopping (waitStop() joins it); without one it becomes Stopped. Never
    // blocks. Nothing in any other state.
    virtual void stop();

    // Joins the service thread (blocks until task and onStop have returned),
    // then the state is Stopped. Nothing unless Running or Stopping, and
    // nothing when called on the service's own thread. A message loop must
    // have been told to end by stop() first.
    void waitStop();

protected:
    virtual void onStart();
    virtual void onStop();
    virtual void task();

private:
    static void threadEntry(void* self);
    bool onOwnThread() const;

    std::string m_name;
    std::unique_ptr<Thread> m_thread;
    std::atomic<State> m_state;
};

} // namespace Vastrel
