/*
 * Binds one datagram socket to a local address and port, then receives from and sends to IPv4
 * peers. listen() closes any earlier socket, resolves the address and binds the first result.
 * receive() and available() share the udp_detail helpers with UDPClient, and each failing call
 * leaves its text in m_error for error().
 */
#include "Vastrel/UDPServer.h"

#include "UdpSocket.h"

#include <cerrno>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace udp_detail;

const std::string UDPServer::ANY_ADDRESS = "0.0.0.0";

UDPServer::UDPServer() : m_socket(-1) {}

UDPServer::~UDPServer()
{
    close();
}

bool UDPServer::listen(unsigned short port, const std::string& address)
{
    close();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        m_error = rc == EAI_SYSTEM ? errnoText(errno) : errorText(rc, ::gai_strerror(rc));
        return false;
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        m_error = errnoText(errno);
        ::freeaddrinfo(res);
        return false;
    }
    int one = 1;
    // SO_REUSEADDR lets the port be bound again right after an earlier socket on it was closed.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
        m_error = errnoText(errno);
        ::freeaddrinfo(res);
        ::close(fd);
        return false;
    }
    ::freeaddrinfo(res);
    m_socket = fd;
    return true;
}

bool UDPServer::receive(std::vector<unsigned char>& data, std::string& address,
                        unsigned short& port, unsigned long maxLength)
{
    return udp_detail::receive(m_socket, data, address, port, maxLength, m_error);
}

bool UDPServer::send(const std::vector<unsigned char>& data, const std::string& address,
                     unsigned short port)
{
    addrinfo hints{};
    // Only IPv4 destinations resolve, so a name with no IPv4 address fails here.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // No service is passed, so the port is written into the copied address afterwards.
    int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        m_error = rc == EAI_SYSTEM ? errnoText(errno) : errorText(rc, ::gai_strerror(rc));
        return false;
    }
    // The address is copied out before freeaddrinfo releases the list it lives in.
    sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    ::freeaddrinfo(res);
    to.sin_port = htons(port);
    // Without a prior listen(), m_socket is -1, so sendto fails and its errno text goes to
    // m_error.
    if (::sendto(m_socket, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to)
        < 0) {
        m_error = errnoText(errno);
        return false;
    }
    return true;
}

bool UDPServer::available(int ms)
{
    return udp_detail::available(m_socket, ms);
}

int UDPServer::close()
{
    if (m_socket < 0)
        return m_socket;
    int r = ::close(m_socket);
    m_socket = -1;
    return r;
}

bool UDPServer::listening() const
{
    return m_socket >= 0;
}

std::string UDPServer::address() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket < 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::string();
    // An IPv6 bound address gives "", although port() still reports its port.
    return addressText(ss);
}

unsigned short UDPServer::port() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket < 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    return portOf(ss);
}

const char* UDPServer::error() const
{
    return m_error.c_str();
}
