/*
 * Listens on one TCP address and port and hands out accepted connections as TCPClient objects.
 * listen() resolves the address, binds the first result and keeps the descriptor in m_socket,
 * which is -1 whenever no socket is open. listening(), address() and port() read that descriptor,
 * and close() sets it back to -1. accept() waits no longer than the time set with setTimeout().
 * When waiting or accepting fails it closes the listening socket itself, so listening() stays
 * false until listen() runs again.
 */
#include "Vastrel/TCPServer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const std::string TCPServer::ANY_ADDRESS = "0.0.0.0";

// An m_timeout of -1 makes accept() block in accept4 without polling first.
TCPServer::TCPServer() : m_socket(-1), m_timeout(-1) {}

TCPServer::~TCPServer() = default;

void TCPServer::listen(unsigned short port, const std::string& address)
{
    // Nothing else would ever close the old socket.
    if (listening())
        close();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // Only the first result of the lookup is bound. With port 0 the kernel picks a free port,
    // which port() then reports.
    int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0)
        throw std::runtime_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));

    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        int err = errno;
        ::freeaddrinfo(res);
        throw std::runtime_error(std::strerror(err));
    }
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while older connections on it still linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
        int err = errno;
        ::freeaddrinfo(res);
        ::close(fd);
        m_socket = -1;
        throw std::runtime_error(std::strerror(err));
    }
    ::freeaddrinfo(res);
    m_socket = fd;
}

int TCPServer::close()
{
    if (m_socket < 0)
        return m_socket;
    int r = ::close(m_socket);
    m_socket = -1;
    return r;
}

bool TCPServer::listening() const
{
    return m_socket >= 0;
}

std::string TCPServer::address() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Only an IPv4 address yields text; an IPv6 socket or a closed one gives "".
    if (m_socket < 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0
        || ss.ss_family != AF_INET)
        return std::string();
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
}

unsigned short TCPServer::port() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket < 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

void TCPServer::setTimeout(int ms)
{
    m_timeout = ms;
}

TCPClient TCPServer::accept()
{
    // poll() skips a negative descriptor and would report a quiet time-out.
    if (m_socket < 0)
        throw std::runtime_error(std::strerror(EBADF));
    // A negative timeout skips poll so that accept4 blocks. A timeout of 0 polls once and returns
    // at once.
    if (m_timeout >= 0) {
        pollfd p{m_socket, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, m_timeout);
        } while (r < 0 && errno == EINTR);
        if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) {
            int err = r < 0 ? errno : EBADF;
            close();
            throw std::runtime_error(std::strerror(err));
        }
        // When no connection arrives within the timeout, an empty TCPClient comes back instead of
        // an exception.
        if (r == 0)
            return TCPClient();
    }
    int fd;
    do {
        fd = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        close();
        throw std::runtime_error(std::strerror(err));
    }
    return TCPClient(fd);
}
