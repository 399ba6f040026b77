// ruzav-sim: a Ruzav payment terminal on loopback addresses (B- and
// N-protocol over UDP, the side channel over TCP). See tests/sim/README.md.

#include "sim/RuzavSim.h"
#include "sim/RuzavSimScenario.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: ruzav-sim [--address a.b.c.d] [--scenario file.json] [--control socket]\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string address, scenarioFile, control;
    // Each option takes the next argument through value(), which moves i past it. An option at the
    // end without a value, any positional argument or an unknown option prints the usage and exits
    // with 2.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--address") {
            if (!value(address))
                return usage(), 2;
        } else if (arg == "--scenario") {
            if (!value(scenarioFile))
                return usage(), 2;
        } else if (arg == "--control") {
            if (!value(control))
                return usage(), 2;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }

    // Blocked before the simulator and scenario start, so threads they create inherit the mask and
    // these signals reach only sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        auto scenario = scenarioFile.empty() ? std::make_unique<RuzavSimScenario>()
                                             : RuzavSimScenario::fromFile(scenarioFile);
        // The scenario's options are the base; --address replaces only the address, and the ports
        // stay as the scenario gives them.
        RuzavSim::Options options = scenario->options();
        if (!address.empty())
            options.address = address;
        RuzavSim sim(options);
        // The simulator runs before the scenario starts, because the scenario is handed the
        // running simulator and the control path.
        sim.start();
        scenario->start(sim, control);
        // Flushed, so a parent reading a pipe sees the line at once.
        std::printf("ruzav-sim: %s (B %u, N %u, side channel %u)%s\n", options.address.c_str(), options.bPort,
                    options.nPort, options.sidePort, control.empty() ? "" : (", control " + control).c_str());
        std::fflush(stdout);
        // Every 200 ms the loop looks at quitRequested() ("quit" on the control socket);
        // sigtimedwait returns the signal number for a blocked signal, which ends the loop, and -1
        // on timeout.
        timespec tick{0, 200 * 1000 * 1000};
        while (!scenario->quitRequested()) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0)
                break;
        }
        // The scenario stops first, so its timeline and control socket no longer act on the
        // simulator as that stops.
        scenario->stop();
        sim.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ruzav-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
