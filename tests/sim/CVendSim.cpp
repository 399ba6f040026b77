/*
 * Listens on a loopback TCP port and, on a background thread, accepts one connection at a time and
 * hands it to serve until the destructor sets the stop flag. The constructor does all the setup
 * and throws if any step fails. The destructor sets the flag, calls halt and joins the thread
 * before it closes the socket.
 */
#include "sim/CVendSim.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CVendSim::CVendSim(uint16_t port) : TlvSim(Variant::CVend)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // getsockname reads back the port the kernel chose when port 0 was asked for.
    socklen_t len = sizeof addr;
    // The first step that fails skips the rest; errno is saved before close can overwrite it.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        if (m_listen >= 0)
            ::close(m_listen);
        throw std::runtime_error(std::string("listen: ") + std::strerror(err));
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 50 ms timeout lets the loop see m_stop even when no connection arrives.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            // The next connection is accepted only after serve returns for this one.
            serve(fd, m_stop);
            ::close(fd);
        }
    });
}

CVendSim::~CVendSim()
{
    // The flag is set before join, so the loop ends within one poll interval.
    m_stop = true;
    halt();
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen);
}

std::string CVendSim::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}
