/*
 * Wraps one blocking TCP socket descriptor with connect, timed waits, and byte, buffer and line
 * I/O. Timeout and keep-alive settings are stored in members and written to the socket when
 * connect() creates it, and also by a setter that changes them while connected. A timeout in a
 * read or write returns without closing. A peer close or any other error closes the socket through
 * closeOnError(), after which connected() is false. A value of -1 in m_socket marks the
 * unconnected state throughout.
 */
#include "Vastrel/TCPClient.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::runtime_error systemError(int err)
{
    return std::runtime_error(std::strerror(err));
}

// Splits milliseconds for SO_RCVTIMEO and SO_SNDTIMEO: 1500 gives 1 s and 500000 us, and 0 gives a
// zero timeval, which the socket takes as no timeout.
timeval toTimeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// These are the errors recv and send report when a socket timeout expires.
bool isTimeout(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Waits for one event on fd; the poll result, EINTR retried.
int waitFor(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    int r;
    // A retry after EINTR waits the full ms again.
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

TCPClient::TCPClient() : TCPClient(-1) {}

// Adopts socket as already open, or -1 for none. The stored keep-alive values reach the descriptor
// only through connect() or a setter that changes them.
TCPClient::TCPClient(int socket)
    : m_socket(socket), m_connectTimeout(0), m_readTimeout(0), m_writeTimeout(0),
      m_keepAlive(false), m_keepAliveTime(7200), m_keepAliveInterval(75), m_keepAliveProbes(9)
{
}

// The default destructor leaves the descriptor open, so close() must be called to release it.
TCPClient::~TCPClient() = default;

bool TCPClient::connected() const
{
    return m_socket != -1;
}

// Resolves host with getaddrinfo and connects to the first address only, IPv4 or IPv6, after
// applying the stored timeouts and keep-alive settings. With a zero connect timeout the connect
// blocks; otherwise it runs non-blocking under poll. Every failure closes the new socket, leaves
// the client unconnected and throws runtime_error.
void TCPClient::connect(const std::string& host, unsigned short port)
{
    // address() yields only an IPv4 peer's dotted form, so this shortcut applies only when host
    // was given in that form.
    if (connected() && address() == host && this->port() == port)
        return;
    // Nothing else would ever close the old socket.
    if (connected())
        close();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0)
        throw std::runtime_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));

    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        int err = errno;
        ::freeaddrinfo(res);
        throw systemError(err);
    }

    // This is the common exit for failures once the socket exists: it frees the lookup, closes fd
    // and resets m_socket before throwing.
    auto fail = [&](int err) {
        ::freeaddrinfo(res);
        ::close(fd);
        m_socket = -1;
        throw systemError(err);
    };

    m_socket = fd;
    timeval rtv = toTimeval(m_readTimeout);
    timeval wtv = toTimeval(m_writeTimeout);
    int keep = m_keepAlive ? 1 : 0;
    // The three keep-alive tunables are set even when keep-alive is off, so turning it on later
    // needs only SO_KEEPALIVE.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, sizeof keep) != 0
        || ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &m_keepAliveTime, sizeof(int)) != 0
        || ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &m_keepAliveInterval, sizeof(int)) != 0
        || ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &m_keepAliveProbes, sizeof(int)) != 0)
        fail(errno);

    if (m_connectTimeout == 0) {
        int r;
        do {
            r = ::connect(fd, res->ai_addr, res->ai_addrlen);
        } while (r < 0 && errno == EINTR);
        if (r != 0)
            fail(errno);
        ::freeaddrinfo(res);
        return;
    }

    // The socket is non-blocking only for the connect. EINPROGRESS is awaited with poll for
    // writability, and SO_ERROR then holds the connect's own result.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        fail(errno);
    int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    bool timedOut = false;
    if (r != 0 && err == EINPROGRESS) {
        int w = waitFor(fd, POLLOUT, m_connectTimeout);
        if (w < 0) {
            err = errno;
        } else if (w == 0) {
            timedOut = true;
        } else {
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    // The original flags are restored so later reads and writes block under the socket timeouts. A
    // restore error counts only when the connect itself succeeded.
    if (::fcntl(fd, F_SETFL, flags) != 0 && err == 0 && !timedOut)
        err = errno;
    if (timedOut) {
        ::freeaddrinfo(res);
        ::close(fd);
        m_socket = -1;
        throw std::runtime_error("Connect timeout");
    }
    if (err != 0)
        fail(err);
    ::freeaddrinfo(res);
}

// Returns -1 without any call when nothing is open, else close()'s result. m_socket is reset even
// when close() fails.
int TCPClient::close()
{
    if (m_socket == -1)
        return -1;
    int r = ::close(m_socket);
    m_socket = -1;
    return r;
}

// Gives the peer address of an IPv4 connection only. An IPv6 peer, an unconnected socket or any
// failure gives an empty string.
std::string TCPClient::address() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket == -1 || ::getpeername(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0
        || ss.ss_family != AF_INET)
        return std::string();
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
}

// Gives the peer port for IPv4 or IPv6, and 0 when unconnected or unknown.
unsigned short TCPClient::port() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_socket == -1 || ::getpeername(m_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// The value is read only by the next connect(), where 0 selects the blocking connect.
void TCPClient::setConnectTimeout(int ms)
{
    m_connectTimeout = ms;
}

// The new value is applied at once to a live socket and stored for the next connect().
void TCPClient::setReadTimeout(int ms)
{
    if (ms == m_readTimeout)
        return;
    m_readTimeout = ms;
    if (connected()) {
        timeval tv = toTimeval(ms);
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

void TCPClient::setWriteTimeout(int ms)
{
    if (ms == m_writeTimeout)
        return;
    m_writeTimeout = ms;
    if (connected()) {
        timeval tv = toTimeval(ms);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
}

void TCPClient::setKeepAlive(bool on)
{
    if (on == m_keepAlive)
        return;
    m_keepAlive = on;
    if (connected()) {
        int v = on ? 1 : 0;
        ::setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
    }
}

// Sets the idle seconds before the first probe, following the same store-and-apply rule as the
// timeouts.
void TCPClient::setKeepAliveTime(int seconds)
{
    if (seconds == m_keepAliveTime)
        return;
    m_keepAliveTime = seconds;
    if (connected())
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

void TCPClient::setKeepAliveInterval(int seconds)
{
    if (seconds == m_keepAliveInterval)
        return;
    m_keepAliveInterval = seconds;
    if (connected())
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void TCPClient::setKeepAliveProbes(int count)
{
    if (count == m_keepAliveProbes)
        return;
    m_keepAliveProbes = count;
    if (connected())
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Waits up to ms for data; a negative ms waits without limit, as poll does. A peer close also
// wakes it, so true can mean the next read() will fail and close the socket. A poll error closes
// the socket and throws.
bool TCPClient::available(int ms)
{
    if (!connected())
        return false;
    int r = waitFor(m_socket, POLLIN, ms);
    if (r < 0) {
        int err = errno;
        close();
        throw systemError(err);
    }
    return r > 0;
}

// Closes the socket and returns -1, the value every read and write reports for an error.
int TCPClient::closeOnError()
{
    close();
    return -1;
}

// Returns the byte as 0..255, or -1. A -1 on timeout keeps the connection. A -1 from a closed peer
// (recv gives 0) or from an error closes it, so callers tell the cases apart with connected().
int TCPClient::read()
{
    if (!connected())
        return -1;
    unsigned char b;
    for (;;) {
        ssize_t n = ::recv(m_socket, &b, 1, 0);
        if (n == 1)
            return b;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isTimeout(errno))
            return -1;
        return closeOnError();
    }
}

// Loops until length bytes arrive. A timeout ends the loop and returns the count so far, possibly
// 0. A peer close or error returns -1, and bytes already placed in data are not counted in that
// result.
int TCPClient::read(unsigned char* data, unsigned long length)
{
    if (!connected())
        return -1;
    unsigned long total = 0;
    while (total < length) {
        ssize_t n = ::recv(m_socket, data + total, length - total, 0);
        if (n > 0) {
            total += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isTimeout(errno))
            break;
        return closeOnError();
    }
    return static_cast<int>(total);
}

// Appends only the bytes actually read to data and keeps its earlier content; a scratch buffer of
// length bytes is filled first.
int TCPClient::read(std::vector<unsigned char>& data, unsigned long length)
{
    std::vector<unsigned char> scratch(length);
    int n = read(scratch.data(), length);
    if (n > 0)
        data.insert(data.end(), scratch.begin(), scratch.begin() + n);
    return n;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Returns 1 on
// success, 0 on timeout, or -1 after closing.
int TCPClient::write(unsigned char byte)
{
    if (!connected())
        return -1;
    for (;;) {
        ssize_t n = ::send(m_socket, &byte, 1, MSG_NOSIGNAL);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isTimeout(errno))
            return 0;
        return closeOnError();
    }
}

// Uses the same loop as the buffer read: a timeout returns the bytes sent so far, and a send of 0
// or an error closes the socket and returns -1.
int TCPClient::write(const unsigned char* data, unsigned long length)
{
    if (!connected())
        return -1;
    unsigned long total = 0;
    while (total < length) {
        ssize_t n = ::send(m_socket, data + total, length - total, MSG_NOSIGNAL);
        if (n > 0) {
            total += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && isTimeout(errno))
            break;
        return closeOnError();
    }
    return static_cast<int>(total);
}

int TCPClient::write(const std::vector<unsigned char>& data)
{
    return write(data.data(), data.size());
}

int TCPClient::print(const std::string& text)
{
    return write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Appends CR LF to text before sending.
int TCPClient::println(const std::string& text)
{
    return print(text + "\r\n");
}

// Output longer than 255 bytes is cut to what the buffer holds, since vsnprintf returns the full
// length it wanted. A format error sends nothing.
int TCPClient::printf(const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > 255)
        n = 255;
    return write(reinterpret_cast<const unsigned char*>(buf), static_cast<unsigned long>(n));
}

// Appends to line without clearing it, drops every '\r' and stops at '\n', which is not stored. A
// false result on timeout or error leaves any partial text in line. Each byte costs one recv call.
bool TCPClient::getline(std::string& line)
{
    for (;;) {
        int c = read();
        if (c < 0)
            return false;
        if (c == '\n')
            return true;
        if (c != '\r')
            line.push_back(static_cast<char>(c));
    }
}

// Points at the descriptor member itself, so the value seen through it follows later connect() and
// close() calls.
void* TCPClient::getNative()
{
    return &m_socket;
}

void TCPClient::init() {}

void TCPClient::cleanup() {}
