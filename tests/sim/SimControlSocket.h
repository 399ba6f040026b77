#pragma once
// SimControlSocket: the line-based Unix control socket of a simulator program.

#include <atomic>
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

    SimControlSocket() = default;
    ~SimControlSocket();

    SimControlSocket(const SimControlSocket&) = delete;
    SimControlSocket& operator=(const SimControlSocket&) = delete;

    // Throws std::runtime_error when the socket cannot be made.
    void start(const std::string& path, Handler handler);
    void stop();

private:
    void serve();
    void serveClient(int fd);

    Handler m_handler;
    std::string m_path;
    int m_listen = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
