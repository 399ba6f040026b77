#pragma once

#include "Vastrel/Mutex.h"
#include "Vastrel/Semaphore.h"

#include <deque>
#include <utility>

// Bounded first-in, first-out queue for one consumer and any number of
// producers. The semaphore counts the items ready to be taken; the mutex
// guards only the item store and is never held while an item is used.
template <typename T>
class Queue
{
public:
    // capacity: the most items held at once (the semaphore's maximum count).
    explicit Queue(int capacity) : m_ready("", 0, capacity > 0 ? capacity : 0) {}

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    int capacity() const { return static_cast<int>(m_ready.GetMaxCount()); }

    // Appends the item when fewer than capacity() are held. On false the item
    // was not stored and is left to the caller. Never blocks for long.
    bool push(T& item)
    {
        if (!m_ready.IsValid())
            return false;
        {
            Lock lock(m_mutex);
            if (m_items.size() >= static_cast<std::size_t>(capacity()))
                return false;
            m_items.push_back(std::move(item));
        }
        // Posted after the unlock: a consumer woken while the mutex is still
        // held would block on it at once. A valid semaphore refuses a post
        // only at its maximum count, which already covers every item held.
        m_ready.Post(1);
        return true;
    }

    // Waits up to ms milliseconds (0: one attempt, negative: no limit) for an
    // item and moves the first one into out. False when the wait ran out or
    // was cut short by wake() with nothing queued.
    bool take(int ms, T& out)
    {
        if (!m_ready.Wait(ms))
            return false;
        Lock lock(m_mutex);
        if (m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    // Ends a waiting take() early, without an item.
    void wake() { m_ready.Post(1); }

    // Removes and returns every item held, oldest first.
    std::deque<T> drain()
    {
        Lock lock(m_mutex);
        std::deque<T> items;
        items.swap(m_items);
        return items;
    }

    std::size_t size() const
    {
        Lock lock(m_mutex);
        return m_items.size();
    }

private:
    class Lock
    {
    public:
        explicit Lock(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
        ~Lock() { m_mutex.unlock(); }

    private:
        Mutex& m_mutex;
    };

    Semaphore m_ready;
    mutable Mutex m_mutex;
    std::deque<T> m_items;
};
