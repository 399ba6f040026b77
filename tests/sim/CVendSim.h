#pragma once
// CVendSim: a FEIG cVEND terminal on a loopback TCP port, for tests and by hand.

#include "sim/TlvSim.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// Serves one connection at a time on 127.0.0.1; the next is accepted when
// the current one ends.
class CVendSim : public TlvSim
{
public:
    // port 0 takes a free one. Throws std::runtime_error when it cannot listen.
    explicit CVendSim(uint16_t port = 0);
    ~CVendSim() override;

    uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // Connections accepted so far.
    int connections() const { return m_connections; }

protected:
    int connection() const override { return m_connections; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
