/*
 * Helpers behind UDPClient and UDPServer: error text as "(number) text", IPv4 text and port from a
 * socket address, a receive into a buffer of fixed size and a readiness check with poll.
 */
#include "UdpSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

namespace udp_detail {

std::string errorText(int number, const char* text)
{
    char buf[512];
    // snprintf cuts text longer than the buffer to 511 characters.
    std::snprintf(buf, sizeof buf, "(%d) %s", number, text);
    return buf;
}

std::string errnoText(int err)
{
    return errorText(err, std::strerror(err));
}

std::string addressText(const sockaddr_storage& ss)
{
    if (ss.ss_family != AF_INET)
        return std::string();
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
}

unsigned short portOf(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool receive(int fd, std::vector<unsigned char>& data, std::string& address,
             unsigned short& port, unsigned long maxLength, std::string& error)
{
    data.assign(maxLength, 0);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
        // Interrupted calls are retried, so only a real error ends the wait for a datagram.
        n = ::recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errnoText(errno);
        return false;
    }
    // recvfrom cuts a longer datagram to the buffer.
    data.resize(static_cast<std::size_t>(n));
    address = addressText(from);
    port = portOf(from);
    return true;
}

bool available(int fd, int ms)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        // A negative ms waits without limit, and 0 checks once without waiting.
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // An error or hang-up without readable data reports false.
    return r > 0 && (p.revents & POLLIN);
}

} // namespace udp_detail
