// cvend-sim: a FEIG cVEND terminal on a loopback TCP port (0 takes a free
// one, printed at start). See tests/sim/README.md.

#include "sim/CVendSim.h"
#include "sim/TlvSimProgram.h"
#include "sim/TlvSimScenario.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    TlvSimOptions options;
    bool help = false;
    if (!parseTlvSimOptions(argc, argv, "usage: cvend-sim [--mute] [--scenario file.json] [--control socket] port\n",
                            options, help))
        return 2;
    if (help)
        return 0;
    // The whole target must be digits: "80x" leaves *end non-zero and is refused, and the range
    // check keeps the cast to uint16_t below exact.
    char* end = nullptr;
    long port = std::strtol(options.target.c_str(), &end, 10);
    if (*end || port < 0 || port > 65535) {
        std::fprintf(stderr, "cvend-sim: bad port %s\n", options.target.c_str());
        return 2;
    }
    // Done before the scenario and simulator are made.
    blockTlvSimSignals();
    try {
        auto scenario = options.scenario.empty() ? std::make_unique<TlvSimScenario>()
                                                  : TlvSimScenario::fromFile(options.scenario);
        CVendSim sim(static_cast<uint16_t>(port));
        // The second argument is null here, where t2151-sim passes its simulator; the last is the
        // banner text with sim.address().
        runTlvSim(sim, nullptr, *scenario, options, "cvend-sim: " + sim.address());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cvend-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
