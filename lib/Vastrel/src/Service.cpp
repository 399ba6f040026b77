/*
 * Runs a service's onStart(), task() and onStop() hooks on the caller's thread or on a Thread of
 * its own, tracking Created, Running, Stopping and Stopped in an atomic state. A background run
 * stays Running or Stopping after task() returns until waitStop() or the destructor joins the
 * thread and marks it Stopped. A thread-local pointer tells each method whether it is on the
 * service's own thread, so it never joins itself.
 */
#include "Vastrel/Service.h"

#include "Vastrel/Thread.h"

#include <cstdarg>

namespace Vastrel {

namespace {
// The service whose thread is the current one, to refuse a self-join.
thread_local const Service* t_currentService = nullptr;
}

Service::Service(const std::string& name) : m_name(name), m_state(State::Created)
{
    log(Log::Level::Info, std::string("Initializing service..."));
}

Service::~Service()
{
    State state = m_state.load();
    if (state == State::Running || state == State::Stopping) {
        if (m_thread) {
            // A service destroyed from its own thread cannot join itself, so the thread is
            // detached instead.
            if (onOwnThread())
                m_thread->detach();
            else
                m_thread->join();
            m_thread.reset();
        }
        m_state = State::Stopped;
        log(Log::Level::Info, std::string("Service stopped"));
    }
    log(Log::Level::Info, std::string("Service terminated. Bye!"));
}

void Service::log(Log::Level level, const char* format, ...) const
{
    // The name is joined into the format string before it is expanded.
    std::string tagged = "[" + m_name + "] " + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, tagged.c_str(), args);
    va_end(args);
}

void Service::log(Log::Level level, const std::string& text) const
{
    Log::print(level, "[" + m_name + "] " + text);
}

bool Service::run(bool blocking)
{
    State state = m_state.load();
    // A second run() while one is active starts nothing and reports success.
    if (state == State::Running || state == State::Stopping)
        return true;

    m_state = State::Running;
    if (blocking) {
        log(Log::Level::Info, std::string("Running service..."));
        // A blocking run executes all three hooks on the caller's thread and returns only after
        // onStop().
        onStart();
        task();
        onStop();
        m_state = State::Stopped;
        return true;
    }

    log(Log::Level::Info, std::string("Running service in new thread..."));
    // threadEntry receives this through run(this) and must not outlive the object; the destructor
    // and waitStop() join it.
    m_thread.reset(new Thread(&Service::threadEntry, this));
    if (!m_thread->run(this)) {
        m_thread.reset();
        m_state = State::Stopped;
        log(Log::Level::Error, std::string("Failed to start service thread"));
        return false;
    }
    return true;
}

void Service::stop()
{
    if (m_state.load() != State::Running)
        return;
    log(Log::Level::Info, std::string("Stopping service..."));
    // With a worker thread the state becomes Stopping until waitStop() joins it. During a blocking
    // run there is no thread, so only the state changes and nothing here interrupts task().
    if (m_thread) {
        m_thread->terminate();
        m_state = State::Stopping;
    } else {
        m_state = State::Stopped;
        log(Log::Level::Info, std::string("Service stopped"));
    }
}

void Service::waitStop()
{
    State state = m_state.load();
    if (state != State::Running && state != State::Stopping)
        return;
    // Called from the service's own thread it returns at once, because joining itself would never
    // finish.
    if (onOwnThread())
        return;
    if (m_thread) {
        m_thread->join();
        m_thread.reset();
    }
    m_state = State::Stopped;
    log(Log::Level::Info, std::string("Service stopped"));
}

void Service::onStart() {}

void Service::onStop() {}

void Service::task() {}

void Service::threadEntry(void* self)
{
    Service* service = static_cast<Service*>(self);
    // Marks this thread as the service's, so onOwnThread() is true only here; the state is left
    // for waitStop() to set.
    t_currentService = service;
    service->log(Log::Level::Info, std::string("Thread started"));
    service->onStart();
    service->task();
    service->onStop();
    t_currentService = nullptr;
}

bool Service::onOwnThread() const
{
    return t_currentService == this;
}

} // namespace Vastrel
