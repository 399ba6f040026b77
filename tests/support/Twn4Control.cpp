/*
 * Opens a new Unix stream connection for each command, sends the line with a newline appended, and
 * reads the reply one byte at a time up to the first newline. The connection is then closed.
 */
#include "support/Twn4Control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnel_test {

std::string twn4Control(const std::string& socketPath, const std::string& line)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("ERR connect: ") + std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that is longer than sun_path instead of writing past it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        return std::string("ERR connect: ") + std::strerror(error);
    }
    const std::string out = line + "\n";
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    // Reading stops at a newline, at end of stream or on an error, and the newline is not kept.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        answer.push_back(c);
    ::close(fd);
    return answer;
}

} // namespace varnel_test
