/*
 * Runs a T2151 reader simulation on the master side of a pseudo-terminal, serving TlvSim frames on
 * its own thread until destruction. The driver opens the slave, or a symbolic link to it.
 * lineSpeed reads the terminal speed the driver set back through the master. hears records each
 * such speed and accepts a frame only when it equals the speed the reader holds; speedChanged
 * replaces that speed after a successful speed request.
 */
#include "sim/T2151Sim.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Maps the termios speed constants the simulation knows to baud rates; any other speed gives 0.
int rateOf(speed_t s)
{
    switch (s) {
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    default:
        return 0;
    }
}

} // namespace

T2151Sim::T2151Sim(int speed, const std::string& linkPath)
    : TlvSim(Variant::T2151), m_linkPath(linkPath), m_speed(speed)
{
    char name[256];
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    m_slavePath = name;
    // Raw from the start; the reader keeps the slave open so that the pair
    // survives the driver closing and reopening it.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    if (!m_linkPath.empty()) {
        // The link is made under a temporary name and renamed over the path, so an existing link
        // there is replaced in one step; the process id keeps concurrent processes apart.
        std::string tmp = m_linkPath + ".new" + std::to_string(::getpid());
        ::unlink(tmp.c_str());
        if (::symlink(m_slavePath.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), m_linkPath.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            ::close(m_master);
            ::close(m_slave);
            throw std::runtime_error("link " + m_linkPath + ": " + std::strerror(err));
        }
    }
    // serve returns when the line hangs up or fails, so it is started again until the destructor
    // sets m_stop.
    m_thread = std::thread([this] {
        while (!m_stop)
            serve(m_master, m_stop);
    });
}

T2151Sim::~T2151Sim()
{
    m_stop = true;
    halt();
    if (m_thread.joinable())
        m_thread.join();
    if (!m_linkPath.empty()) {
        char target[512];
        ssize_t n = ::readlink(m_linkPath.c_str(), target, sizeof target - 1);
        // The link is removed only while it still points at this slave, so a newer simulation that
        // took over the path keeps its link; readlink does not terminate the text, hence the
        // length n.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == m_slavePath)
            ::unlink(m_linkPath.c_str());
    }
    ::close(m_master);
    ::close(m_slave);
}

std::string T2151Sim::path() const
{
    return m_linkPath.empty() ? m_slavePath : m_linkPath;
}

void T2151Sim::setSpeed(int speed)
{
    m_speed = speed;
}

int T2151Sim::speed() const
{
    return m_speed;
}

std::vector<int> T2151Sim::speedsSeen() const
{
    std::lock_guard<std::mutex> lock(m_speedMutex);
    return m_seen;
}

int T2151Sim::lineSpeed() const
{
    termios tio{};
    if (::tcgetattr(m_master, &tio) != 0)
        return 0;
    return rateOf(::cfgetospeed(&tio));
}

bool T2151Sim::hears(int speed) const
{
    {
        std::lock_guard<std::mutex> lock(m_speedMutex);
        // Every frame and every rz pair checked is recorded, whether heard or not.
        m_seen.push_back(speed);
    }
    return speed == m_speed;
}

void T2151Sim::speedChanged(uint32_t speed)
{
    // TlvSim calls this only after the reply to the speed request is written, so that reply still
    // goes out at the old speed.
    m_speed = static_cast<int>(speed);
}
