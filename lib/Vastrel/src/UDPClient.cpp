/*
 * Wraps one connected datagram socket for a single peer. connect() resolves the host, creates a
 * socket for the first result and connects it. send() and receive() then use that socket, and each
 * failure leaves its errno or resolver text in m_error for error() to return.
 */
#include "Vastrel/UDPClient.h"

#include "UdpSocket.h"

#include <cerrno>

#include <netdb.h>
#include <unistd.h>

using namespace udp_detail;

UDPClient::UDPClient() : m_socket(-1) {}

UDPClient::~UDPClient()
{
    close();
}

bool UDPClient::connect(const std::string& host, unsigned short port)
{
    if (connected()) {
        // address() is the peer's dotted IPv4 text. Only a numeric IPv4 host equal to it, with the
        // same port, skips the reconnect.
        if (address() == host && this->port() == port)
            return true;
        close();
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno rather than in the resolver code.
        m_error = rc == EAI_SYSTEM ? errnoText(errno) : errorText(rc, ::gai_strerror(rc));
        return false;
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        m_error = errnoText(errno);
        ::freeaddrinfo(res);
        return false;
    }
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        m_error = errnoText(errno);
        ::freeaddrinfo(res);
        ::close(fd);
        return false;
    }
    ::freeaddrinfo(res);
    m_socket = fd;
    return true;
}

bool UDPClient::send(const std::vector<unsigned char>& data)
{
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
    if (::send(m_socket, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
        m_error = errnoText(errno);
        return false;
    }
    return true;
}

bool UDPClient::receive(std::vector<unsigned char>& data, std::string& address,
                        unsigned short& port, unsigned long maxLength)
{
    // A connected datagram socket receives only from its peer.
    return udp_detail::receive(m_socket, data, address, port, maxLength, m_error);
}

bool UDPClient::available(int ms)
{
    return udp_detail::available(m_socket, ms);
}

int UDPClient::close()
{
    if (m_socket < 0)
        return m_socket;
    int r = ::close(m_socket);
    m_socket = -1;
    return r;
}

bool UDPClient::connected() const
{
    return m_socket >= 0;
}

std::string UDPClient::address() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket < 0 || ::getpeername(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::string();
    return addressText(ss);
}

unsigned short UDPClient::port() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket < 0 || ::getpeername(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    return portOf(ss);
}

const char* UDPClient::error() const
{
    // The pointer stays valid until the next failure rewrites m_error.
    return m_error.c_str();
}
