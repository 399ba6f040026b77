/*
 * Runs a Unix stream socket that reads lines from one client at a time on a background thread and
 * answers each through the handler. start binds and listens, then launches serve(), which polls
 * for connections and hands each to serveClient until m_stopping is set. stop() sets that flag,
 * joins the thread, closes the listening socket and removes the path. start sets the handler,
 * options and listening descriptor before the thread exists.
 */
#include "sim/SimControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

SimControlSocket::~SimControlSocket()
{
    stop();
}

void SimControlSocket::start(const std::string& path, Handler handler)
{
    start(path, std::move(handler), Options());
}

void SimControlSocket::start(const std::string& path, Handler handler, Options options)
{
    // Starting an object that is already running first shuts down the old socket and thread.
    stop();
    sockaddr_un sa{};
    // sun_path must hold the path and its terminating NUL.
    if (path.size() >= sizeof sa.sun_path)
        throw std::runtime_error("control socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
    // Bound under another name and renamed once listening, so a client that
    // sees the path never finds it refusing.
    const std::string bound = path.size() + 1 < sizeof sa.sun_path ? path + "~" : path;
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, bound.c_str(), sizeof sa.sun_path - 1);
    ::unlink(bound.c_str());
    // When the path leaves no room for the '~', it is bound directly; otherwise rename replaces
    // any file at the path in one step.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
        (bound != path && ::rename(bound.c_str(), path.c_str()) != 0)) {
        // errno is saved before close can overwrite it.
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("control socket " + path + ": " + why);
    }
    m_handler = std::move(handler);
    m_options = std::move(options);
    m_path = path;
    m_listen = fd;
    m_stopping = false;
    m_thread = std::thread([this] { serve(); });
}

void SimControlSocket::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
        ::unlink(m_path.c_str());
    }
}

void SimControlSocket::serve()
{
    while (!m_stopping) {
        pollfd pfd{m_listen, POLLIN, 0};
        // The 100 ms timeout bounds how long stop() waits for the thread to notice m_stopping.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveClient(fd);
        ::close(fd);
    }
}

void SimControlSocket::serveClient(int fd)
{
    std::string pending;
    char buf[256];
    while (!m_stopping) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (m_options.skip && m_options.skip(line))
                continue;
            std::string answer = m_handler(line) + "\n";
            // With MSG_NOSIGNAL, a client that has gone makes send fail instead of raising
            // SIGPIPE.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                return;
        }
        // Checked after complete lines are removed, so only the unfinished remainder counts toward
        // the limit.
        if (m_options.maxPending && pending.size() > m_options.maxPending)
            return;
    }
}
