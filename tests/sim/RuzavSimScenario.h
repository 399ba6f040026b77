#pragma once
// RuzavSimScenario: a RuzavSim set up from a JSON scenario, and its control socket.

#include "sim/RuzavSim.h"
#include "sim/SimControlSocket.h"

#include <atomic>
#include <memory>
#include <string>

// The JSON form (every key optional):
//
// {
//   "address": "127.0.0.2", "terminalId": "RZV00042",
//   "appVersion": "RZV-PAY 3.14.1", "maintenanceVersion": "RZV-MNT 2.0.7",
//   "bankCard": { "uid": "04AABBCCDD", "token": "...", "brand": "VISA",
//                 "pan": "4111XXXXXXXX1111", "expiry": "2912" },
//   "card": { "kind": "desfireEV1", "uid": "hex" },   (kinds as twn4-sim's)
//   "sams": [ { "slot": 0, "kind": "av2" | "av3" | "blank-av2" | "harlo" | "atr",
//               "atr": "hex" } ],                     (slots 0-3: terminal slots 1-4)
//   "silent": false
// }
//
// Control commands, one per line, answered "OK ..." or "ERR <reason>":
//   status                 "OK tap=<0|1> side=<0|1> leds=<hex> requests=<n> trips=<n>"
//   notify <hex>           sends the side-channel message now
//   card <kind> <uid>      a card of the kind enters the field
//   remove                 the card leaves the field
//   sam <slot> <kind>      a SAM in slot 0-3 ("none" empties it)
//   tap card               the card in the field is reported (0x38)
//   tap bank [<SSSS> [<token hex>]]  a bank card: 0x50, then a Tap Result
//                          with status SSSS (hex) and the token
//   display <state>        a Display State notification (0x03)
//   silent on|off          the B- and N-protocol stop or resume answering
//   tripdata               "OK <the last trip data received>"
//   quit                   asks the program to end (quitRequested)
class RuzavSimScenario
{
public:
    // Throws std::runtime_error for JSON that does not describe a scenario.
    explicit RuzavSimScenario(const std::string& json = "{}");
    static std::unique_ptr<RuzavSimScenario> fromFile(const std::string& path);

    // The simulator's options as the scenario gives them.
    RuzavSim::Options options() const { return m_options; }
    // Sets the simulator up (it must run already or be started after) and
    // opens the control socket when a path is given.
    void start(RuzavSim& sim, const std::string& controlPath = "");
    void stop();

    std::string command(const std::string& line);
    bool quitRequested() const { return m_quit; }

private:
    RuzavSim::Options m_options;
    std::string m_json;
    RuzavSim* m_sim = nullptr;
    SimControlSocket m_control;
    std::atomic<bool> m_quit{false};
};
