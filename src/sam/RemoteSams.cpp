#include "sam/RemoteSams.h"

#include "Vastrel/Log.h"

#include <exception>

namespace RFID {

RemoteSams::RemoteSams() : m_client("", "MQTT"), m_thread([this] { run(); }) {}

RemoteSams::~RemoteSams()
{
    m_client.stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void RemoteSams::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

bool RemoteSams::beginAdding(const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adding.insert(uid).second;
}

void RemoteSams::endAdding(const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_adding.erase(uid);
}

void RemoteSams::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            Log::error("[SAMManager] ERROR: %s", e.what());
        }
    }
}

} // namespace RFID
