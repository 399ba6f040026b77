/*
 * Runs three worker threads around the manager's MQTT client. The reading thread takes queued
 * additions from m_waiting in turn by prefix. The service thread subscribes and withdraws answer
 * filters and runs retry rounds. The announcing thread runs queued event jobs in order. Each
 * thread has its own mutex, condition variable and stop flag. The destructor closes the client
 * first and then stops and joins the threads one by one, each under its own lock.
 */
#include "sam/RemoteSams.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Log.h"

#include <climits>
#include <exception>

namespace RFID {

RemoteSams::RemoteSams(Hooks hooks) : m_hooks(std::move(hooks)), m_client("", "MQTT")
{
    // The stray handler is connected before any thread starts, so the first unclaimed message is
    // already counted.
    m_client.strayMessageSignal.connect([this](const std::string& topic) { stray(topic); });
    // Started once every member is there: the service thread calls the
    // client, which is declared after the threads.
    m_thread = std::thread([this] { run(); });
    m_serviceThread = std::thread([this] { serve(); });
    m_announceThread = std::thread([this] { announceAll(); });
}

RemoteSams::~RemoteSams()
{
    // Once the client is closed, no callback can reach withdraw, queueAddition or stray while the
    // threads stop.
    m_client.close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Waiting additions are discarded without running and without their withdrawn flags being
        // set. A job already running keeps going, and the join below waits for it.
        m_waiting.clear();
    }
    m_wake.notify_all();
    m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_serviceStop = true;
    }
    m_serviceWake.notify_all();
    m_serviceThread.join();
    {
        std::lock_guard<std::mutex> lock(m_announceMutex);
        m_announceStop = true;
        m_announcements.clear();
    }
    m_announceWork.notify_all();
    m_announceThread.join();
}

bool RemoteSams::queueAddition(const std::string& prefix, int slot, const std::string& uid,
                               std::function<void(const Withdrawn&)> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return false;
        // Only slot-independent: the same prefix and uid being read, not yet withdrawn, refuses
        // the addition whatever slot it names.
        if (m_reading && !*m_reading && m_readingPrefix == prefix && m_readingUid == uid)
            return false;
        const Key key(prefix, slot);
        auto it = m_waiting.find(key);
        if (it != m_waiting.end() && it->second.uid == uid)
            return false;
        // Only a new prefix and slot pair counts against the limits. Replacing an entry that waits
        // does not grow the map, so it is accepted even with MaxWaitingPerPeer of the prefix
        // waiting.
        if (it == m_waiting.end()) {
            size_t peer = 0;
            // Keys sort by prefix, then slot, so (prefix, INT_MIN) is at or before the prefix's
            // first entry. The walk counts that prefix's entries and stops at the next prefix.
            for (auto w = m_waiting.lower_bound(Key(prefix, INT_MIN)); w != m_waiting.end() && w->first.first == prefix;
                 ++w)
                ++peer;
            if (peer >= MaxWaitingPerPeer || m_waiting.size() >= MaxWaiting)
                return false;
        }
        // Replacing drops the earlier job and its flag unset; that job never runs.
        m_waiting[key] = Addition{uid, std::move(job), std::make_shared<std::atomic<bool>>(false)};
    }
    m_wake.notify_all();
    return true;
}

void RemoteSams::withdraw(const std::string& prefix, const std::set<std::string>& listed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries whose uid is listed are kept. Any other is flagged before it is erased, and its job
    // never runs.
    for (auto it = m_waiting.lower_bound(Key(prefix, INT_MIN)); it != m_waiting.end() && it->first.first == prefix;) {
        if (listed.count(it->second.uid)) {
            ++it;
            continue;
        }
        it->second.withdrawn->store(true);
        it = m_waiting.erase(it);
    }
    // The addition being read is only flagged; its job sees the flag through the Withdrawn pointer
    // it was given.
    if (m_reading && m_readingPrefix == prefix && !listed.count(m_readingUid))
        m_reading->store(true);
}

size_t RemoteSams::dropWaiting(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t dropped = 0;
    // Unlike withdraw, no flag is set and an addition already being read is left alone.
    for (auto it = m_waiting.lower_bound(Key(prefix, INT_MIN)); it != m_waiting.end() && it->first.first == prefix;) {
        it = m_waiting.erase(it);
        ++dropped;
    }
    return dropped;
}

void RemoteSams::filterChanged(const std::string& prefix)
{
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_changedFilters.insert(prefix);
    }
    m_serviceWake.notify_all();
}

void RemoteSams::requestRound()
{
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_roundWanted = true;
    }
    m_serviceWake.notify_all();
}

void RemoteSams::announce(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_announceMutex);
        if (m_announceStop)
            return;
        if (m_announcements.size() >= MaxAnnouncements) {
            // When full, the newest pending job is overwritten, so the queue never exceeds
            // MaxAnnouncements. The job given last still runs after all the others.
            m_announcements.back() = std::move(job);
            ++m_announcementsDropped;
        } else {
            m_announcements.push_back(std::move(job));
        }
    }
    m_announceWork.notify_one();
}

void RemoteSams::announceAll()
{
    std::unique_lock<std::mutex> lock(m_announceMutex);
    for (;;) {
        m_announceWork.wait(lock, [this] { return m_announceStop || !m_announcements.empty(); });
        if (m_announceStop)
            return;
        // The job and the drop count are taken together under the lock. The warning then reports
        // the drops since the previous job was taken.
        std::function<void()> job = std::move(m_announcements.front());
        m_announcements.pop_front();
        const unsigned long dropped = m_announcementsDropped;
        m_announcementsDropped = 0;
        // The lock is released while the job runs, so announce never waits for a listener.
        lock.unlock();
        if (dropped)
            Log::warning("[SAMManager] WARNING: %lu SAM event(s) dropped: more came than the listeners took",
                         dropped);
        try {
            job();
        } catch (const std::exception& e) {
            Log::error("[SAMManager] ERROR: %s", Log::cut(e.what()).c_str());
        }
        lock.lock();
    }
}

void RemoteSams::serve()
{
    std::unique_lock<std::mutex> lock(m_serviceMutex);
    for (;;) {
        m_serviceWake.wait(lock, [this] { return m_serviceStop || m_roundWanted || !m_changedFilters.empty(); });
        if (m_serviceStop)
            return;
        std::set<std::string> changed;
        // Changes and round requests that arrive while the lock is released set these again and
        // cause one more pass.
        changed.swap(m_changedFilters);
        const bool round = m_roundWanted;
        m_roundWanted = false;
        lock.unlock();
        try {
            // No lock of ours is held while the client is called.
            for (const std::string& prefix : changed) {
                const bool wanted = m_hooks.filterWanted && m_hooks.filterWanted(prefix);
                // m_heldFilters is touched only by this thread and needs no lock. A prefix whose
                // wanted state matches what is held makes no client call. A missing filterWanted
                // hook counts as not wanted.
                if (wanted == (m_heldFilters.count(prefix) != 0))
                    continue;
                const std::string target = prefix + "/sam/command";
                if (wanted) {
                    m_heldFilters.insert(prefix);
                    m_client.subscribeExpectedRpc(target);
                } else {
                    m_heldFilters.erase(prefix);
                    m_client.unsubscribeExpectedRpc(target);
                }
            }
            // The retry round runs after the filter changes of the same pass.
            if (round && m_hooks.retryRound)
                m_hooks.retryRound();
        } catch (const std::exception& e) {
            Log::error("[SAMManager] ERROR: %s", Log::cut(e.what()).c_str());
        }
        lock.lock();
    }
}

void RemoteSams::stray(const std::string& topic)
{
    unsigned long count = 0;
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(m_strayMutex);
        count = ++m_strays;
        const double now = Clock::monotonicMillis();
        // A warning is logged on the first stray, and again for the first stray at least
        // StrayWarningMs after the last warning. For example, after a warning at stray 10, strays
        // 11 to 15 within the second get debug lines, and stray 16 at 1200 ms warns with a count
        // of 6.
        if (m_strayWarnedAt < 0 || now - m_strayWarnedAt >= StrayWarningMs) {
            warn = true;
            count = m_strays - m_straysWarned;
            m_straysWarned = m_strays;
            m_strayWarnedAt = now;
        }
    }
    // Logging happens after the lock is released.
    const std::string text = Log::cut(topic);
    if (warn)
        Log::warning("[SAMManager] Ignored %lu message(s) for no pending request, the last on : %s", count,
                     text.c_str());
    else
        Log::debug("[SAMManager] Ignored a message for no pending request : %s", text.c_str());
}

bool RemoteSams::takeAddition(Addition& addition)
{
    if (m_waiting.empty())
        return false;
    // Round the prefixes: the first one after the prefix served last.
    auto it = m_waiting.lower_bound(Key(m_lastPrefix, INT_MAX));
    if (it == m_waiting.end())
        it = m_waiting.begin();
    m_lastPrefix = it->first.first;
    m_readingPrefix = it->first.first;
    m_readingUid = it->second.uid;
    // Keeping the flag lets withdraw mark this addition while its job runs outside the lock.
    m_reading = it->second.withdrawn;
    addition = std::move(it->second);
    m_waiting.erase(it);
    return true;
}

void RemoteSams::run()
{
    for (;;) {
        Addition addition;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The previous reading is forgotten under the lock before waiting. From then on,
            // queueAddition no longer refuses its uid.
            m_reading.reset();
            m_wake.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
            if (m_stop)
                return;
            // The wait predicate guarantees a non-empty map, so the result is not checked.
            takeAddition(addition);
        }
        try {
            addition.job(addition.withdrawn);
        } catch (const std::exception& e) {
            Log::error("[SAMManager] ERROR: %s", Log::cut(e.what()).c_str());
        }
    }
}

} // namespace RFID
