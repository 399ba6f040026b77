// t2151-sim: a T2151 reader on a pseudo-terminal, reached through a symbolic
// link (as udev gives /dev/rfid). See tests/sim/README.md.

#include "sim/T2151Sim.h"
#include "sim/TlvSimProgram.h"
#include "sim/TlvSimScenario.h"

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    TlvSimOptions options;
    bool help = false;
    // False on bad arguments (exit 2); help set means the usage was asked for (exit 0).
    if (!parseTlvSimOptions(argc, argv,
                            "usage: t2151-sim [--mute] [--scenario file.json] [--control socket] link-path\n",
                            options, help))
        return 2;
    if (help)
        return 0;
    // Done before the scenario and the simulator are made.
    blockTlvSimSignals();
    try {
        auto scenario = options.scenario.empty() ? std::make_unique<TlvSimScenario>()
                                                  : TlvSimScenario::fromFile(options.scenario);
        // The line speed comes from the scenario; the target argument is the link path.
        T2151Sim sim(scenario->speed(), options.target);
        // Unlike cvend-sim, the simulator is also passed as the second argument; the banner names
        // the link, its pseudo-terminal and the speed.
        runTlvSim(sim, &sim, *scenario, options,
                  "t2151-sim: " + options.target + " -> " + sim.slavePath() + ", " +
                      std::to_string(scenario->speed()) + " baud");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "t2151-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
