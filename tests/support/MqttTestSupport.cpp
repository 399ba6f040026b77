/*
 * Test helpers that record MQTT listener callbacks as text events, block until events or messages
 * appear, redirect stderr into a temporary file so log output can be searched, and poll any
 * predicate until a deadline. Every RecordingListener method takes m_lock, add notifies waiters
 * after each append, and each wait rechecks its predicate on every wake-up. A LogCapture must
 * outlive the code whose log it reads, since its destructor puts stderr back.
 */
#include "support/MqttTestSupport.h"

#include "Vastrel/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnel_test {

void RecordingListener::onMessageReceived(const std::string& topic, const std::string& payload,
                                          int qos, bool retained)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back({topic, payload, qos, retained});
    }
    // The message is stored before its event is added, so a waiter woken by "message <topic>"
    // already finds it in m_messages.
    add("message " + topic);
}

void RecordingListener::add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
    m_cond.notify_all();
}

std::string RecordingListener::waitFor(const std::string& prefix, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    std::string found;
    // Returns the earliest recorded match, not the newest; on timeout found stays empty.
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& e : m_events)
            if (e.compare(0, prefix.size(), prefix) == 0) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<RecordingListener::Message> RecordingListener::waitMessages(size_t count,
                                                                        int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return m_messages.size() >= count; });
    // Returns every message so far, which after a timeout may be fewer than count.
    return m_messages;
}

std::vector<std::string> RecordingListener::events()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

size_t RecordingListener::count(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return countLocked(prefix);
}

// Callers must already hold m_lock; inside the wait predicates the lock is held by the waiting
// thread.
size_t RecordingListener::countLocked(const std::string& prefix) const
{
    size_t n = 0;
    for (const auto& e : m_events)
        if (e.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

size_t RecordingListener::waitCount(const std::string& prefix, size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return countLocked(prefix) >= count; });
    return countLocked(prefix);
}

LogCapture::LogCapture()
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-log-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkstemp replaces the trailing XXXXXX in place, which is why the template is copied into a
    // writable, null-terminated buffer.
    int fd = mkstemp(buf.data());
    if (fd < 0)
        return;
    m_path = buf.data();
    // Buffered stderr output is flushed first so it lands on the real stderr, not in the capture
    // file.
    fflush(stderr);
    m_savedFd = dup(2);
    dup2(fd, 2);
    // fd 2 now refers to the file, so the extra descriptor is no longer needed.
    close(fd);
    Log::open("varnel-test", true, false);
    Log::setLevel(Log::Level::Debug);
}

LogCapture::~LogCapture()
{
    if (m_savedFd >= 0) {
        fflush(stderr);
        // Restores the saved stderr; only then is the captured text copied to it.
        dup2(m_savedFd, 2);
        close(m_savedFd);
        // Keep the text visible in the test output.
        std::string t = text();
        (void)!write(2, t.data(), t.size());
    }
    if (!m_path.empty())
        unlink(m_path.c_str());
}

std::string LogCapture::text() const
{
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> LogCapture::lines(const std::string& part) const
{
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) == std::string::npos)
            continue;
        // Drop "varnel-test: [   1.234] ".
        size_t p = line.find("] ");
        // For "varnel-test: [   1.234] connected" this keeps "connected"; a line without "] " is
        // kept whole.
        out.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return out;
}

bool LogCapture::waitFor(const std::string& part, int timeoutMs) const
{
    // Rereads and rescans the whole file on each 10 ms poll.
    return waitUntil([&] { return !lines(part).empty(); }, timeoutMs);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // done is checked before the deadline, so a timeout of 0 still tests it once.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace varnel_test

// Under ThreadSanitizer: the library is not built with the sanitizer, so
// its own releases of a token's shared count are invisible, and its
// deleting a token that a publishing thread of ours let go of earlier looks
// like a race. Lock orders are not suppressed here: one of ours against the
// library's lock (held while it calls back) is the deadlock to catch; the
// one cycle inside the library is named in tests/tsan.supp.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:mqtt::async_client::remove_token\n";
}
