#pragma once
// Ruzav::SystemHostOperations: the host operations on the real machine.

#include "drivers/Ruzav/HostOperations.h"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Ruzav {

// Flags from "/sys/class/net/<name>/flags" read directly, interfaces by
// if_nametoindex, and the programs "setserial", "pppd" (with "nodetach", so
// it stays our child and its id is known) and "systemctl" found through
// PATH and started from argument vectors. Only the pppd started here is
// ever stopped, by its process id, and it is reaped. One object serves the
// whole process (shared()), so the daemon outlives the driver that started
// it, as it does with a daemon in the background.
class SystemHostOperations : public HostOperations
{
public:
    SystemHostOperations() = default;
    ~SystemHostOperations() override = default;

    static std::shared_ptr<SystemHostOperations> shared();

    bool readPppFlags(std::string& flags) override;
    bool interfaceExists(const std::string& name) override;
    int setLowLatency(const std::string& device) override;
    int startPppd(const std::string& device, int baudrate) override;
    void stopPppd() override;
    int restartService() override;

    // Runs the program found through PATH with these arguments (argv[0]
    // included) and waits for it; its exit status, or -1.
    static int run(const std::vector<std::string>& argv);
    // The id of the pppd started here; 0 when none runs.
    pid_t pppdId();

private:
    std::mutex m_mutex;
    pid_t m_pppd = 0;
};

} // namespace Ruzav
