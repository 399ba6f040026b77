#pragma once

// A stand-in broker on 127.0.0.1 that answers every CONNECT with one fixed
// CONNACK return code, or never answers: the refusals a real broker does not
// produce on demand (MQTT 3.1.1 section 3.2.2.3). It answers nothing else
// (no SUBACK, no PINGRESP), and may drop each session a while after its
// CONNECT, as a broken broker does.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel_test {

class FakeConnackBroker
{
public:
    // code >= 0: CONNACK with that return code; code < 0: stay silent.
    // dropAfterMs > 0: each connection is closed that long after its
    // CONNECT.
    explicit FakeConnackBroker(int code, int dropAfterMs = 0);
    ~FakeConnackBroker();
    FakeConnackBroker(const FakeConnackBroker&) = delete;
    FakeConnackBroker& operator=(const FakeConnackBroker&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    int port() const { return m_port; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    // Number of CONNECT packets seen so far.
    int connects() const { return m_connects; }
    // Number of connections it closed after dropAfterMs.
    int drops() const { return m_drops; }

private:
    void serve();

    int m_code;
    int m_dropAfterMs;
    int m_listenFd = -1;
    int m_port = 0;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<int> m_connects{0};
    std::atomic<int> m_drops{0};
    std::thread m_thread;
};

} // namespace varnel_test
