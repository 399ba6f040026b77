#pragma once
// SimControlSocket: the line-based Unix control socket of a simulator program.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// Serves one client at a time: each line read is handed to the handler and
// its answer written back on a line of its own. An existing socket file at
// the path is replaced; the file is removed again by stop().
class SimControlSocket
{
public:
    using Handler = std::function<std::string(const std::string& line)>;
    // A line (without its '\r') that gets no answer and is not handed on.
    using Skip = std::function<bool(const std::string& line)>;

    // How a program's clients are served beyond the defaults.
    struct Options {
        Skip skip;                  // none: every line is answered
        std::size_t maxPending = 0; // a client whose unfinished line is longer is dropped; 0: no limit
    };

    SimControlSocket() = default;
    ~SimControlSocket();

    SimControlSocket(const SimControlSocket&) = delete;
    SimControlSocket& operator=(const SimControlSocket&) = delete;

    // Throws std::runtime_error when the socket cannot be made.
    void start(const std::string& path, Handler handler);
    void start(const std::string& path, Handler handler, Options options);
    void stop();

private:
    void serve();
    void serveClient(int fd);

    Handler m_handler;
    Options m_options;
    std::string m_path;
    int m_listen = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
