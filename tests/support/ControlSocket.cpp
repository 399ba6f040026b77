/*
 * Sends one command line to a Unix stream socket and reads back a single answer line. Every
 * failure before the send comes back as a "socket:" or "connect:" text instead of an answer.
 */
#include "support/ControlSocket.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnel_test {

std::string askLine(const std::string& path, const std::string& line)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zero-filled, so copying at most one byte less than sun_path keeps a
    // terminator even when path is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return std::string("connect: ") + std::strerror(err);
    }
    const std::string out = line + "\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    // Reading one byte at a time stops exactly at the first newline; if the peer closes first,
    // whatever arrived so far is the answer.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        answer.push_back(c);
    ::close(fd);
    return answer;
}

} // namespace varnel_test
