#include "support/FakeConnackBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace varnel_test {

FakeConnackBroker::FakeConnackBroker(int code) : m_code(code)
{
    if (pipe(m_stopPipe) != 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    m_listenFd = fd;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

FakeConnackBroker::~FakeConnackBroker()
{
    if (m_stopPipe[1] >= 0) {
        char c = 0;
        (void)!write(m_stopPipe[1], &c, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        close(m_listenFd);
    for (int fd : m_stopPipe)
        if (fd >= 0)
            close(fd);
}

void FakeConnackBroker::serve()
{
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> fds = {{m_stopPipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            int c = accept(m_listenFd, nullptr, nullptr);
            if (c >= 0)
                clients.push_back(c);
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int c = fds[i].fd;
            uint8_t buf[512];
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) {
                close(c);
                clients.erase(std::find(clients.begin(), clients.end(), c));
                continue;
            }
            // Loopback delivers the small CONNECT in one piece; 0x10 is its
            // packet type.
            if (buf[0] == 0x10) {
                ++m_connects;
                if (m_code >= 0) {
                    const uint8_t connack[4] = {0x20, 0x02, 0x00, static_cast<uint8_t>(m_code)};
                    (void)!write(c, connack, sizeof(connack));
                }
            }
        }
    }
    for (int c : clients)
        close(c);
}

} // namespace varnel_test
