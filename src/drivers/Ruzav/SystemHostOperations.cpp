/*
 * Runs host programs as child processes found through PATH and waits for their exit codes. It also
 * keeps one pppd child whose process id is guarded by a mutex, so starting, stopping and querying
 * it from different threads see the same id.
 */
#include "drivers/Ruzav/SystemHostOperations.h"

#include "Vastrel/Log.h"

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace Ruzav {

namespace {

pid_t spawn(const std::vector<std::string>& argv)
{
    // The pointers refer into argv's strings, which stay alive for the whole call; the trailing
    // nullptr ends the list as exec-style calls require.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        Log::error("[Ruzav] Cannot start %s: %s", argv[0].c_str(), std::strerror(rc));
        return -1;
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal gives -1, the same as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::shared_ptr<SystemHostOperations> SystemHostOperations::shared()
{
    // A function-local static is built once, on the first call, even with concurrent callers, and
    // then shared by every caller.
    static std::shared_ptr<SystemHostOperations> one = std::make_shared<SystemHostOperations>();
    return one;
}

bool SystemHostOperations::readPppFlags(std::string& flags)
{
    std::ifstream in("/sys/class/net/ppp0/flags");
    if (!in)
        return false;
    std::string line;
    if (!std::getline(in, line) || line.empty())
        return false;
    flags = line.substr(0, 98);
    return true;
}

bool SystemHostOperations::interfaceExists(const std::string& name)
{
    return if_nametoindex(name.c_str()) != 0;
}

int SystemHostOperations::run(const std::vector<std::string>& argv)
{
    pid_t pid = spawn(argv);
    return pid < 0 ? -1 : waitFor(pid);
}

int SystemHostOperations::setLowLatency(const std::string& device)
{
    return run({"setserial", device, "low_latency"});
}

int SystemHostOperations::startPppd(const std::string& device, int baudrate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pppd > 0) {
        // Reap one that ended by itself; one that runs is left alone.
        int status = 0;
        // A result of 0 means the child still runs, so no second daemon is started and 0 is
        // returned; any other result clears the id and a new one is started.
        if (waitpid(m_pppd, &status, WNOHANG) == 0)
            return 0;
        m_pppd = 0;
    }
    pid_t pid = spawn({"pppd", device, std::to_string(baudrate), "nodetach"});
    if (pid < 0)
        return -1;
    m_pppd = pid;
    return 0;
}

void SystemHostOperations::stopPppd()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pppd <= 0)
        return;
    ::kill(m_pppd, SIGKILL);
    // Waiting after SIGKILL reaps the child so no zombie stays behind.
    waitFor(m_pppd);
    m_pppd = 0;
}

pid_t SystemHostOperations::pppdId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pppd;
}

int SystemHostOperations::restartService()
{
    return run({"systemctl", "restart", "varnel"});
}

} // namespace Ruzav
