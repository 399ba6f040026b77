/*
 * Turns the simulator command line into options and runs a started scenario until a stop signal or
 * a "quit" command arrives. blockTlvSimSignals blocks SIGINT, SIGTERM and SIGHUP with
 * pthread_sigmask, and threads created afterwards inherit that mask. runTlvSim then collects those
 * signals synchronously with sigtimedwait instead of through a handler.
 */
#include "sim/TlvSimProgram.h"

#include "sim/TlvSim.h"
#include "sim/TlvSimScenario.h"

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

sigset_t signalSet()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

bool parseTlvSimOptions(int argc, char** argv, const char* usage, TlvSimOptions& options, bool& help)
{
    help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A value option needs a following word. A trailing "--scenario" has none, and since it
        // starts with '-' it falls to the last branch, which prints the usage and returns false.
        if ((arg == "--scenario" || arg == "--control") && i + 1 < argc) {
            (arg == "--scenario" ? options.scenario : options.control) = argv[++i];
        } else if (arg == "--mute") {
            options.mute = true;
        } else if (arg == "-h" || arg == "--help") {
            help = true;
            std::fprintf(stderr, "%s", usage);
            return true;
        } else if (!arg.empty() && arg[0] != '-' && options.target.empty()) {
            options.target = arg;
        } else {
            std::fprintf(stderr, "%s", usage);
            return false;
        }
    }
    if (options.target.empty()) {
        std::fprintf(stderr, "%s", usage);
        return false;
    }
    return true;
}

void blockTlvSimSignals()
{
    sigset_t signals = signalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void runTlvSim(TlvSim& sim, T2151Sim* t2151, TlvSimScenario& scenario, const TlvSimOptions& options,
               const std::string& banner)
{
    scenario.start(sim, t2151, options.control);
    if (options.mute)
        sim.setMute(true);
    std::printf("%s%s\n", banner.c_str(), options.control.empty() ? "" : (", control " + options.control).c_str());
    std::fflush(stdout);
    sigset_t signals = signalSet();
    // The 200 ms timeout sets how late a "quit" from the control socket can be noticed, because
    // only a signal ends the wait early.
    timespec tick{0, 200 * 1000 * 1000};
    while (!scenario.quitRequested())
        if (sigtimedwait(&signals, nullptr, &tick) > 0)
            break;
    scenario.stop();
}
