#pragma once
// The command line of t2151-sim and cvend-sim: options, signals, run loop.

#include <functional>
#include <string>

class TlvSim;
class T2151Sim;
class TlvSimScenario;

struct TlvSimOptions {
    std::string scenario;
    std::string control;
    std::string target; // t2151-sim: the link path; cvend-sim: the port
    bool mute = false;
};

// Parses "[--mute] [--scenario file] [--control socket] target"; false with
// the usage printed for anything else. help is set for -h.
bool parseTlvSimOptions(int argc, char** argv, const char* usage, TlvSimOptions& options, bool& help);

// Starts the scenario on the device, prints banner, and waits for SIGINT,
// SIGTERM, SIGHUP or "quit". Call with the signals blocked (blockTlvSimSignals).
void runTlvSim(TlvSim& sim, T2151Sim* t2151, TlvSimScenario& scenario, const TlvSimOptions& options,
               const std::string& banner);
void blockTlvSimSignals();
