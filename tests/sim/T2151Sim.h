#pragma once
// T2151Sim: a T2151 reader on a pseudo-terminal, for tests and by hand.

#include "sim/TlvSim.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The reader on the master side of a pseudo-terminal pair; the driver opens
// the slave or a symbolic link to it. The reader has a line speed of its
// own and hears a frame only while the speed the driver set on its end of
// the line (read from the terminal settings) is that speed. A setConfig is
// answered at the old speed; the new one holds from then on.
class T2151Sim : public TlvSim
{
public:
    // Throws std::runtime_error when the pty or the link cannot be made.
    explicit T2151Sim(int speed = 115200, const std::string& linkPath = "");
    ~T2151Sim() override;

    std::string path() const;
    std::string slavePath() const { return m_slavePath; }

    void setSpeed(int speed);
    int speed() const;
    // The line speeds of the frames heard so far, answered or not, in order.
    std::vector<int> speedsSeen() const;

protected:
    int lineSpeed() const override;
    bool hears(int speed) const override;
    void speedChanged(uint32_t speed) override;

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_linkPath;
    std::atomic<int> m_speed;
    mutable std::mutex m_speedMutex;
    mutable std::vector<int> m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
