/*
 * Records the driver's host operations so tests can check what was started and stopped, and in
 * what order. Commands are appended as strings to a call log, and the two queries answer from
 * public fields that tests set between driver calls. Every override and reader takes m_lock, so
 * calls from the driver's threads and reads from the test do not interleave. calls() returns a
 * copy of the log taken under the lock.
 */
#pragma once
// A recording stand-in for the machine's PPP link and service manager.

#include "drivers/Ruzav/HostOperations.h"

#include <mutex>
#include <string>
#include <vector>

namespace ruzav_test {

class FakeHost : public Ruzav::HostOperations
{
public:
    // "ppp0" flags; unreadable when flagsReadable is false.
    std::string flags = "0x1091";
    bool flagsReadable = true;
    bool exists = true;

    bool readPppFlags(std::string& out) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_flagReads;
        if (!flagsReadable)
            return false;
        out = flags;
        return true;
    }
    bool interfaceExists(const std::string& name) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_existsChecks;
        // Only the name "ppp0" can exist; each call is counted, which lets the link test assert 26
        // polls.
        return name == "ppp0" && exists;
    }
    int setLowLatency(const std::string& device) override { return record("setLowLatency " + device); }
    int startPppd(const std::string& device, int baudrate) override
    {
        return record("startPppd " + device + " " + std::to_string(baudrate));
    }
    void stopPppd() override { record("stopPppd"); }
    int restartService() override { return record("restartService"); }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    int existsChecks() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_existsChecks;
    }

private:
    // Always returns 0, so every recorded command reports success to the driver.
    int record(const std::string& call)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(call);
        return 0;
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    int m_flagReads = 0;
    int m_existsChecks = 0;
};

} // namespace ruzav_test
