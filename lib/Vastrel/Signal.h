#pragma once

#include "Vastrel/Semaphore.h"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

// Synchronous event: emit() calls every connected function in connection
// order on the emitting thread, holding the signal's own (non-recursive)
// mutex, then posts the signal's semaphore once. A thread that waits on
// semaphore() therefore learns that an emission has ended; this is how a
// one-shot reply signal wakes the caller that sent a command.
//
// A slot must not connect to, disconnect from, emit or destroy the signal
// that is calling it. Different signals have different mutexes, so a slot may
// emit another signal.
//
// Not copyable: a reply signal travels in messages as a std::shared_ptr.
template <typename... Args>
class Signal
{
public:
    using Function = std::function<void(Args...)>;

    Signal() : m_lastId(0), m_semaphore("", 0, 1) {}

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Stores the function as a new slot and returns its id (1 for the first
    // slot; ids are never reused). Blocks while an emission runs.
    int connect(const Function& fn) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.emplace(++m_lastId, fn);
        return m_lastId;
    }

    // connect() with a function that calls obj->fn(args...); fn takes the
    // signal's arguments (or types they convert to) and its result is
    // ignored. Only the raw pointer is kept: obj must outlive every emission
    // that can reach it.
    template <typename T, typename R, typename... P>
    int connect_member(T* obj, R (T::*fn)(P...)) const
    {
        return connect([obj, fn](Args... args) { (obj->*fn)(std::forward<Args>(args)...); });
    }
    template <typename T, typename R, typename... P>
    int connect_member(const T* obj, R (T::*fn)(P...) const) const
    {
        return connect([obj, fn](Args... args) { (obj->*fn)(std::forward<Args>(args)...); });
    }

    // Removes the slot with that id; false when there is none. Blocks while
    // an emission runs, so after it returns that slot is not running.
    bool disconnect(int id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slots.erase(id) != 0;
    }

    // Removes every slot; later slots still get new ids. Blocks while an
    // emission runs, so after it returns no slot of this signal is running.
    void disconnect_all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.clear();
    }

    // True when at least one slot is connected.
    bool hasSlots() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_slots.empty();
    }

    // Calls every slot with the arguments, then posts the semaphore once.
    // A slot that throws an exception derived from std::exception (an empty
    // function included) ends the emission: the semaphore is posted and a
    // plain std::exception is thrown to the emitter. Any other exception
    // passes through unchanged and nothing is posted.
    void emit(Args... args)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            for (const auto& slot : m_slots) {
                Function fn = slot.second;
                fn(args...);
            }
        } catch (const std::exception&) {
            m_semaphore.Post(1);
            throw std::exception();
        }
        m_semaphore.Post(1);
    }

    // Posted once after every emission, whether or not anyone waits, so its
    // count grows with emissions nobody waited for.
    Semaphore& semaphore() const { return m_semaphore; }

private:
    mutable std::map<int, Function> m_slots;
    mutable int m_lastId;
    mutable Semaphore m_semaphore;
    mutable std::mutex m_mutex;
};
