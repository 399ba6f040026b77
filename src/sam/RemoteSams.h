#pragma once
// RFID::RemoteSams: what the SAM manager keeps for the SAMs of its peers.

#include "Vastrel/MQTT/Client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace RFID {

// The SAM manager's own MQTT client (empty topic base) and two threads for
// the work that needs answers from peers or calls into the client: the
// client's callback thread, which delivers those answers, must never wait
// for them, nor for a lock held by a thread that waits inside the client.
// The destructor closes the client (no callback or retry of it runs
// afterwards) and then stops the threads; it must not run on any of them.
//
// The service thread alone subscribes and withdraws the answer filters of
// peers (filterChanged marks a prefix; the thread asks Hooks::filterWanted
// and tells the client only of a change), so the calls reach the client in
// the order of the changes and the last one matches the manager's SAMs. It
// also runs the retry rounds of set-aside SAMs (requestRound; one more
// after the running one when asked meanwhile), whose requests wait
// together; neither waits for a reading of an announced SAM. MaxWaiting
// and MaxWaitingPerPeer also bound the SAMs the manager keeps.
//
// The manager's SAM events go out on a third thread, the announcing thread,
// in the order they were raised: the client's library holds its own lock
// for as long as a callback runs, and a listener (the host service
// publishing the event) may wait for that library.
//
// Announced SAMs wait for the other thread, the reading thread, as
// additions, at most one per peer prefix and slot number, MaxWaitingPerPeer
// per prefix and MaxWaiting in all; the thread takes them in turn from each
// prefix, so one peer announcing many SAMs that never answer holds up
// another peer's SAM by one reading at most.
class RemoteSams
{
public:
    static constexpr size_t MaxWaitingPerPeer = 16;
    static constexpr size_t MaxWaiting = 256;
    // The longest text a peer may give a SAM in its status (an ATR of 33
    // bytes is 66 hex digits).
    static constexpr size_t MaxTextBytes = 128;
    // SAM events waiting for the announcing thread, at most.
    static constexpr size_t MaxAnnouncements = 1024;
    // Stray messages: a warning at most this often, debug lines between.
    static constexpr double StrayWarningMs = 1000;

    // Set when the addition was withdrawn (read by the addition's job).
    using Withdrawn = std::shared_ptr<const std::atomic<bool>>;

    struct Hooks {
        // Whether the prefix's answers are to be kept subscribed now.
        std::function<bool(const std::string&)> filterWanted;
        // One retry of every set-aside SAM.
        std::function<void()> retryRound;
    };

    // Without a hook the service thread leaves that work undone.
    explicit RemoteSams(Hooks hooks = Hooks());
    ~RemoteSams();
    RemoteSams(const RemoteSams&) = delete;
    RemoteSams& operator=(const RemoteSams&) = delete;

    MQTT::Client& client() { return m_client; }

    // Queues the reading of a SAM that prefix announced in slot under uid.
    // It replaces one of the same prefix and slot that still waits; the
    // same uid already waiting or being read is left alone. False when
    // nothing was queued.
    bool queueAddition(const std::string& prefix, int slot, const std::string& uid,
                       std::function<void(const Withdrawn&)> job);
    // The prefix withdrew every SAM but those listed: its other additions
    // are dropped, and one being read is marked withdrawn.
    void withdraw(const std::string& prefix, const std::set<std::string>& listed);
    // Drops the additions of the prefix that wait (its peer does not answer).
    // The number dropped.
    size_t dropWaiting(const std::string& prefix);

    // The prefix's SAMs changed: its answer filter is brought in line on the
    // service thread. Never calls into the client.
    void filterChanged(const std::string& prefix);
    // Asks for a retry round on the service thread; returns at once.
    void requestRound();

    // Runs job on the announcing thread after every job given before;
    // returns at once. With MaxAnnouncements pending, job takes the place of
    // the last one, which is dropped (a warning counts them): whatever the
    // flood, the last change is announced last and nobody waits.
    void announce(std::function<void()> job);

    // Counts a message that nothing took; a debug line for each, a warning
    // with the count at most once per StrayWarningMs.
    void stray(const std::string& topic);

private:
    struct Addition {
        std::string uid;
        std::function<void(const Withdrawn&)> job;
        std::shared_ptr<std::atomic<bool>> withdrawn;
    };
    using Key = std::pair<std::string, int>; // prefix, slot

    void run();
    void serve();
    void announceAll();
    // The next addition, the prefix after the last served first (lock held).
    bool takeAddition(Addition& addition);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Key, Addition> m_waiting;
    std::string m_lastPrefix;
    // The addition being read, if any.
    std::string m_readingPrefix;
    std::string m_readingUid;
    std::shared_ptr<std::atomic<bool>> m_reading;
    bool m_stop = false;

    Hooks m_hooks;
    std::mutex m_serviceMutex;
    std::condition_variable m_serviceWake;
    std::set<std::string> m_changedFilters;
    bool m_roundWanted = false;
    bool m_serviceStop = false;
    // The prefixes whose answers the service thread holds subscribed.
    std::set<std::string> m_heldFilters;

    std::mutex m_announceMutex;
    std::condition_variable m_announceWork;
    std::deque<std::function<void()>> m_announcements;
    unsigned long m_announcementsDropped = 0;
    bool m_announceStop = false;

    std::mutex m_strayMutex;
    unsigned long m_strays = 0;
    unsigned long m_straysWarned = 0;
    double m_strayWarnedAt = -1;

    std::thread m_thread;
    std::thread m_serviceThread;
    std::thread m_announceThread;

    // Its callbacks (stray(), the manager's handlers calling in here) use
    // the members above: the destructor closes it before anything else.
    MQTT::Client m_client;
};

} // namespace RFID
