/*
 * Runs a fake MQTT broker on a loopback port that the kernel picks. It answers each connection's
 * first CONNECT packet with a CONNACK carrying the given code, or sends nothing when the code is
 * negative. A background thread polls a stop pipe, the listening socket and every client in one
 * loop. It counts CONNECTs and, when dropAfterMs is positive, closes each answered connection that
 * long afterwards. The destructor writes to the stop pipe, then joins the thread before closing
 * the descriptors the thread uses.
 */
#include "support/FakeConnackBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>

namespace varnel_test {

FakeConnackBroker::FakeConnackBroker(int code, int dropAfterMs) : m_code(code), m_dropAfterMs(dropAfterMs)
{
    // If the pipe or socket setup fails, the constructor returns without starting a thread, and
    // the destructor then has nothing to join.
    if (pipe(m_stopPipe) != 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port zero is left in addr, so bind takes an ephemeral port, which getsockname then reads
    // back.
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
        // A single byte on the pipe wakes poll in serve(), which then leaves its loop.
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
    using Clock = std::chrono::steady_clock;
    std::vector<int> clients;
    // When each connection that sent its CONNECT is dropped.
    std::map<int, Clock::time_point> dropAt;
    auto closeClient = [&](int c) {
        close(c);
        clients.erase(std::find(clients.begin(), clients.end(), c));
        dropAt.erase(c);
    };
    for (;;) {
        // The poll timeout is at most one second and is shortened to the nearest pending drop. A
        // drop due in 250.4 ms gives 250 + 1 = 251 ms, and an overdue one gives 0, so no drop
        // fires early.
        int timeoutMs = 1000;
        const auto now = Clock::now();
        for (const auto& d : dropAt)
            timeoutMs = std::min<int>(
                timeoutMs,
                std::max<int>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d.second - now).count() + 1));
        std::vector<pollfd> fds = {{m_stopPipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeoutMs) < 0)
            continue;
        // A stop request takes priority over any pending client data in the same wakeup.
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
            // End of stream or a read error closes the client at once, before any scheduled drop.
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) {
                closeClient(c);
                continue;
            }
            // Loopback delivers the small CONNECT in one piece; 0x10 is its
            // packet type. Whatever follows it goes unanswered.
            if (buf[0] == 0x10 && !dropAt.count(c)) {
                ++m_connects;
                if (m_code >= 0) {
                    // The MQTT CONNACK is fixed header 0x20 with remaining length 2, then a zero
                    // flags byte and the return code.
                    const uint8_t connack[4] = {0x20, 0x02, 0x00, static_cast<uint8_t>(m_code)};
                    (void)!write(c, connack, sizeof(connack));
                }
                if (m_dropAfterMs > 0)
                    dropAt[c] = Clock::now() + std::chrono::milliseconds(m_dropAfterMs);
            }
        }
        // Due descriptors are gathered first because closeClient erases from dropAt, which would
        // invalidate the loop over it.
        std::vector<int> due;
        for (const auto& d : dropAt)
            if (d.second <= Clock::now())
                due.push_back(d.first);
        for (int c : due) {
            closeClient(c);
            ++m_drops;
        }
    }
    // Clients still open at stop are closed without counting as drops.
    for (int c : clients)
        close(c);
}

} // namespace varnel_test
