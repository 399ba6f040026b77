#pragma once
// Runs a program (the built varnel, say) as a child process with the
// given arguments and standard input, its standard output and error in
// files; the child is killed and reaped on every outcome.

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnel_test {

class VarnelProcess
{
public:
    VarnelProcess() = default;
    ~VarnelProcess();
    VarnelProcess(const VarnelProcess&) = delete;
    VarnelProcess& operator=(const VarnelProcess&) = delete;

    // Starts program with args (argv[0] is added); input is written to its
    // standard input, which is then closed. False when it did not start.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");
    // Waits up to timeoutMs for the end; the exit status (128 + signal for a
    // signal), or -1 on time-out (the child keeps running).
    int wait(int timeoutMs);
    // Sends the signal and reaps the child; its status as wait() gives it.
    int kill(int signal);
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    std::string out() const;
    std::string err() const;
    // Standard error after its first `from` bytes (a long log, read again
    // and again).
    std::string err(size_t from) const;
    // Waits up to timeoutMs until standard error (where -e logs) holds text.
    bool waitForErr(const std::string& text, int timeoutMs) const;

private:
    pid_t m_pid = -1;
    std::string m_dir;
    int m_status = -1;
};

} // namespace varnel_test
