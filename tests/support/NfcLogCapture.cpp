/*
 * Runs a test body in a forked child that mounts its own /dev and binds a datagram socket at
 * /dev/log, so the log goes to that socket only. The child reports over a pipe whether this
 * worked, drains the socket on a thread while the body runs, then sends each datagram as a
 * length-prefixed frame. The parent reads the flag and the frames and reduces each datagram to its
 * priority and message text.
 */
#include "support/NfcLogCapture.h"

#include "Vastrel/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Retries on EINTR and returns false on any other error or a zero-byte write, so partial writes
// are finished or the call fails.
bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns false at end of file, so a caller can read frames until the writer has closed the pipe.
bool readAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void child(int out, const std::function<void()>& body)
{
    // A private mount namespace with a fresh /dev: our sink is the only
    // /dev/log, and there is no console for LOG_CONS to write to.
    bool sandboxed = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", "/dev", "tmpfs", 0, "size=1m,mode=755") == 0;
    int sink = -1;
    if (sandboxed) {
        sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        sandboxed = sink >= 0 && bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // 4 << 20 asks for a 4 MiB receive buffer, leaving room for bursts between the reader's
        // polls.
        int size = 4 << 20;
        setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    char flag = sandboxed ? 1 : 0;
    // The parent reads this byte before any frames; 0 ends the child with nothing more sent.
    writeAll(out, &flag, 1);
    if (!sandboxed)
        _exit(0);

    // Drained while the body runs: a datagram socket queues only a few
    // messages before the sender blocks.
    std::vector<std::string> datagrams;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buffer[8192];
        for (;;) {
            // Read before the poll: a line sent between an empty poll and
            // the end of the body must still be drained.
            const bool finished = done;
            struct pollfd pfd = {sink, POLLIN, 0};
            int ready = poll(&pfd, 1, 20);
            if (ready > 0) {
                ssize_t n = recv(sink, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    datagrams.emplace_back(buffer, static_cast<size_t>(n));
                continue;
            }
            // The loop ends only after a poll that found nothing once done was set, so every line
            // sent before Log::close is drained.
            if (ready == 0 && finished)
                break;
        }
    });

    Log::open("varnel", false, false);
    Log::setLevel(Log::Level::Debug);
    body();
    // Log::close comes before done is set, so the reader's final check happens after the log is
    // closed.
    Log::close();
    done = true;
    reader.join();

    for (const auto& datagram : datagrams) {
        // Each frame is a 4-byte length in host byte order followed by that many bytes.
        uint32_t length = static_cast<uint32_t>(datagram.size());
        writeAll(out, &length, sizeof length);
        writeAll(out, datagram.data(), length);
    }
    // _exit skips the destructors and exit handlers of the forked copy of the test process.
    _exit(0);
}

} // namespace

NfcLogCapture captureNfcLog(const std::function<void()>& body)
{
    NfcLogCapture result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], body);
    }
    // With the child's write end the only one left open, the reads below see end of file when the
    // child exits.
    close(fds[1]);

    char flag = 0;
    // Without the flag byte, or with 0, the result stays unsandboxed with no lines.
    if (readAll(fds[0], &flag, 1) && flag) {
        result.sandboxed = true;
        uint32_t length = 0;
        while (readAll(fds[0], &length, sizeof length)) {
            std::string datagram(length, '\0');
            if (!readAll(fds[0], &datagram[0], length))
                break;
            // "<PRI>timestamp varnel: [   seconds] text"
            int priority = -1;
            if (datagram.size() > 2 && datagram[0] == '<')
                priority = std::atoi(datagram.c_str() + 1);
            auto ident = datagram.find("varnel: ");
            // 8 is the length of "varnel: ".
            std::string text = ident == std::string::npos ? datagram : datagram.substr(ident + 8);
            if (!text.empty() && text[0] == '[') {
                auto end = text.find("] ");
                if (end != std::string::npos)
                    text = text.substr(end + 2);
            }
            result.priorities.push_back(priority);
            result.lines.push_back(text);
        }
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child so no zombie process is left.
    waitpid(pid, &status, 0);
    return result;
}
