#pragma once
// TlvSimScenario: cards, SAMs and answers for a TlvSim (t2151-sim,
// cvend-sim) from a JSON scenario, a timeline and a control socket.

#include "sim/SimCard.h"
#include "sim/SimControlSocket.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TlvSim;
class T2151Sim;

// The JSON form (every key optional):
//
// {
//   "speed": 115200,                      (t2151-sim: the reader's line speed)
//   "manufacturer": "T21xx", "model": "T2151", "firmware": "1.2.2", "leds": 2,
//   "updateResults": ["app text", "sys text"],   (cvend-sim: the tag-35 texts)
//   "pingResult": 0, "hardwareStatus": 0, "mute": false,
//   "verdict": { "result": 0, "reboot": 1 },     (after a firmware transfer; -1: no tag 17)
//   "cards": [ { "name": "ticket", "kind": "ultralightEV1", "uid": "hex",
//                "enterMs": 1000, "leaveMs": 4000 } ],
//   "sams": [ { "slot": 0, "kind": "av2", "atr": "hex" } ]
// }
//
// Card and SAM kinds are those of twn4-sim. Slots run from 0 to 3.
//
// The control socket takes one command per line and answers "OK ..." or
// "ERR <reason>":
//   put <name> | remove [<name>] | card <kind> <uid> | sam <slot> <kind>
//   mute on|off | noise on|off | omit | malformed | badcrc | delay <ms> | rz
//   script <code> <result> | ping <result> | hw <status> | speed <rate>
//   verdict <result> [<reboot>] | killrz <bytes> | firmware | status | quit
// "firmware" answers "OK <name>:<size> ..." for the files received so far;
// "status" answers "OK mute=<0|1> leds=<hex> rf=<0|1> cards=<names>
// transfers=<n>" (t2151-sim adds "speed=<rate>").
class TlvSimScenario
{
public:
    // Throws std::runtime_error for JSON that does not describe a scenario.
    explicit TlvSimScenario(const std::string& json = "{}");
    static std::unique_ptr<TlvSimScenario> fromFile(const std::string& path);
    ~TlvSimScenario();

    TlvSimScenario(const TlvSimScenario&) = delete;
    TlvSimScenario& operator=(const TlvSimScenario&) = delete;

    // The reader speed the scenario asks for (115200 when none).
    int speed() const { return m_speed; }

    // Configures the device, fills the slots, starts the timeline and the
    // control socket (when a path is given). t2151 is the same device when
    // it is a T2151Sim (for "speed"), else null.
    void start(TlvSim& sim, T2151Sim* t2151, const std::string& controlPath = "");
    void stop();

    std::string command(const std::string& line);
    bool quitRequested() const { return m_quit; }

private:
    struct Card {
        std::string name;
        std::shared_ptr<SimCard> model;
        long enterMs = -1;
        long leaveMs = -1;
        bool inField = false;
    };

    void timeline();
    Card* find(const std::string& name);

    std::string m_json;
    int m_speed = 115200;
    std::vector<Card> m_cards;

    TlvSim* m_sim = nullptr;
    T2151Sim* m_t2151 = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_quit{false};
    std::thread m_timeline;
    int m_anonymous = 0;
    // Last: stopped first, while the rest its handler reaches still stands.
    SimControlSocket m_control;
};
