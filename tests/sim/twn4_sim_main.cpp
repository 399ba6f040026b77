// twn4-sim: an Elatec TWN4 module on a pseudo-terminal, reached through a
// symbolic link (as udev gives /dev/rfid). See tests/sim/README.md.

#include "sim/Twn4Sim.h"
#include "sim/Twn4SimScenario.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: twn4-sim [--mode binary|binary-crc|ascii|ascii-crc] [--mute]\n"
                 "                [--scenario file.json] [--control socket] link-path\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string link, scenarioFile, control, modeText;
    bool mute = false;
    // The first argument that is not empty and does not start with '-' becomes the link path; a
    // second such argument, like an unknown option, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--mode") {
            if (!value(modeText))
                return usage(), 2;
        } else if (arg == "--scenario") {
            if (!value(scenarioFile))
                return usage(), 2;
        } else if (arg == "--control") {
            if (!value(control))
                return usage(), 2;
        } else if (arg == "--mute") {
            mute = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && link.empty()) {
            link = arg;
        } else {
            usage();
            return 2;
        }
    }
    // The link path is required; without it no pseudo-terminal can be named.
    if (link.empty()) {
        usage();
        return 2;
    }

    // The signals are taken by sigtimedwait below, on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        auto scenario = scenarioFile.empty() ? std::make_unique<Twn4SimScenario>()
                                             : Twn4SimScenario::fromFile(scenarioFile);
        Twn4Sim::Mode mode;
        // --mode when given, otherwise the scenario's mode, which is "binary" when it names none.
        if (!Twn4Sim::parseMode(modeText.empty() ? scenario->mode() : modeText, mode)) {
            std::fprintf(stderr, "twn4-sim: unknown mode %s\n", modeText.c_str());
            return 2;
        }
        Twn4Sim sim(mode, link);
        // start() configures the module from the scenario, then fills the slots and starts the
        // timeline and the control socket.
        scenario->start(sim, control);
        // A mode on the command line wins over the scenario's.
        sim.setMode(mode);
        // --mute can only turn muting on; without it the scenario's setting stands.
        if (mute)
            sim.setMute(true);
        std::printf("twn4-sim: %s -> %s, mode %s%s\n", link.c_str(), sim.slavePath().c_str(),
                    Twn4Sim::modeName(mode).c_str(), control.empty() ? "" : (", control " + control).c_str());
        std::fflush(stdout);

        // Every 200 ms the loop looks at quitRequested(); a SIGINT, SIGTERM or SIGHUP ends it at
        // once.
        timespec tick{0, 200 * 1000 * 1000};
        while (!scenario->quitRequested()) {
            int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig > 0)
                break;
        }
        // Only the scenario is stopped explicitly; the simulator is destroyed when the block ends.
        scenario->stop();
    } catch (const std::exception& e) {
        // Scenario, socket or link errors exit with 1; bad arguments and an unknown mode exit with
        // 2.
        std::fprintf(stderr, "twn4-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
