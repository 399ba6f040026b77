#pragma once
// RFID::RemoteSams: what the SAM manager keeps for the SAMs of its peers.

#include "Vastrel/MQTT/Client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace RFID {

// The SAM manager's own MQTT client (empty topic base) and one thread for
// the work that needs answers from peers: the client's callback thread,
// which delivers those answers, must never wait for them. The destructor
// stops the client and the thread, in that order; it must not run on
// either of them.
class RemoteSams
{
public:
    RemoteSams();
    ~RemoteSams();
    RemoteSams(const RemoteSams&) = delete;
    RemoteSams& operator=(const RemoteSams&) = delete;

    MQTT::Client& client() { return m_client; }

    // Runs job on the remote thread, after the jobs posted before.
    void post(std::function<void()> job);
    // Marks a uid as being added; false when it already is.
    bool beginAdding(const std::string& uid);
    void endAdding(const std::string& uid);

private:
    void run();

    MQTT::Client m_client;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::set<std::string> m_adding;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace RFID
