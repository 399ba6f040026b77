/*
 * Starts a child with posix_spawn, feeding its standard input through a pipe and sending its
 * standard output and error to the files "out" and "err" in a temporary directory. The directory
 * is made on the first start and kept for later starts. wait() and kill() reap the child with
 * waitpid, store its decoded status in m_status and set m_pid to -1, so later calls return that
 * stored status. The readers reopen the files on every call, so they see whatever the child has
 * written so far.
 */
#include "support/VarnelProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnel_test {

namespace {

// A nonzero from skips that many bytes, so a long log need not be rescanned from its start.
std::string readAll(const std::string& path, size_t from = 0)
{
    std::ifstream in(path, std::ios::binary);
    if (from > 0)
        in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The result follows the shell's rule: exit code 3 gives 3, SIGKILL (9) gives 137, and any other
// status gives -1.
int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

VarnelProcess::~VarnelProcess()
{
    if (m_pid > 0)
        kill(SIGKILL);
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

bool VarnelProcess::start(const std::string& program, const std::vector<std::string>& args, const std::string& input)
{
    // A later start reuses this directory and truncates out and err.
    if (m_dir.empty()) {
        char pattern[] = "/tmp/varnel-proc-XXXXXX";
        if (!::mkdtemp(pattern))
            return false;
        m_dir = pattern;
    }
    int fds[2];
    // O_CLOEXEC keeps the write end out of the child, so it sees end of input once this side
    // closes it; the dup2 onto fd 0 clears the flag there.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string outPath = m_dir + "/out", errPath = m_dir + "/err";
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        m_pid = -1;
        ::close(fds[1]);
        return false;
    }
    // The tools read their answers as lines; a child that ends early
    // gives EPIPE, which is no failure here.
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // Short writes are resumed; an error such as EPIPE ends the loop.
    while (done < input.size()) {
        ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    return true;
}

int VarnelProcess::wait(int timeoutMs)
{
    if (m_pid <= 0)
        return m_status;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG polls every 10 ms until the deadline; timeoutMs 0 checks once.
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_status = decode(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int VarnelProcess::kill(int signal)
{
    if (m_pid <= 0)
        return m_status;
    ::kill(m_pid, signal);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = decode(status);
    return m_status;
}

std::string VarnelProcess::out() const
{
    return readAll(m_dir + "/out");
}

std::string VarnelProcess::err() const
{
    return readAll(m_dir + "/err");
}

std::string VarnelProcess::err(size_t from) const
{
    return readAll(m_dir + "/err", from);
}

bool VarnelProcess::waitForErr(const std::string& text, int timeoutMs) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // do-while checks at least once, even when timeoutMs is 0; each pass rereads the whole err
    // file.
    do {
        if (err().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace varnel_test
