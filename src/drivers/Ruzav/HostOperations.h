#pragma once
// Ruzav::HostOperations: what the Ruzav driver asks of the machine it runs on.

#include <string>

namespace Ruzav {

// The PPP link and the service are the machine's: the driver reaches them
// only through this interface, so that tests record the requests instead of
// starting daemons. No operation goes through a shell; a device string is
// one argument whatever it holds.
class HostOperations
{
public:
    virtual ~HostOperations() = default;

    // The first line of the "ppp0" interface flags (hex text such as
    // "0x1091"); false when they cannot be read.
    virtual bool readPppFlags(std::string& flags) = 0;
    virtual bool interfaceExists(const std::string& name) = 0;
    // Low latency on the serial line; the program's exit status (-1 when it
    // could not run).
    virtual int setLowLatency(const std::string& device) = 0;
    // Starts the PPP daemon on the line as our own child; the exit status of
    // the start (0 when it runs), -1 when it could not be started.
    virtual int startPppd(const std::string& device, int baudrate) = 0;
    // Stops the PPP daemon this object started, and nothing else.
    virtual void stopPppd() = 0;
    // Asks the service manager to restart this service; the exit status.
    virtual int restartService() = 0;
};

} // namespace Ruzav
