#pragma once
// Twn4SimScenario: cards and SAMs for Twn4Sim from a JSON scenario, a
// timeline that moves cards in and out of the field, and a control socket.

#include "sim/SimCard.h"
#include "sim/SimControlSocket.h"
#include "sim/SimSam.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Twn4Sim;
namespace Sim {
class MifareSamModel;
}

// A contactless card given by its parameters: kind, UID, ATS, ATQA, SAK,
// family byte, and a table of ISO 14443-4 answers by command (exact match,
// hex). Commands not in the table get no answer.
class Twn4SimScriptedCard : public SimCard
{
public:
    NFC::Tag::Type type = NFC::Tag::ISO14443A;
    std::vector<uint8_t> uidBytes;
    std::vector<uint8_t> atsBytes;
    uint16_t atqaValue = 0x0344;
    uint8_t sakValue = 0x20;
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> answers;

    NFC::Tag::Type tagType() const override { return type; }
    std::vector<uint8_t> uid() const override { return uidBytes; }
    std::vector<uint8_t> ats() const override { return atsBytes; }
    uint16_t atqa() const override { return atqaValue; }
    uint8_t sak() const override { return sakValue; }
    bool transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer) override;
};

// Runs a scenario against a module. The JSON form (every key optional):
//
// {
//   "mode": "binary" | "binary-crc" | "ascii" | "ascii-crc",
//   "mute": false,
//   "version": "TWN4/B1.64/NCF4.06/PRS1.04", "usbType": 0, "deviceUID": "hex",
//   "cards": [ { "name": "ticket", "kind": "ultralight" | "ultralightC" |
//                "ultralightEV1" | "classic1k" | "classic4k" | "desfireEV1" |
//                "desfireEV2" | "iso14443-4",
//                "uid": "hex", "enterMs": 1000, "leaveMs": 4000,
//                "image": { card image } | "file.json",
//                "ats": "hex", "atqa": "0344", "sak": "20", "family": 128,
//                "answers": { "6A": "00A9C005" } } ],
//   "sams": [ { "slot": 0, "kind": "av2" | "av3" | "blank-av2" | "harlo" | "atr",
//               "atr": "hex",
//               "entries": [ { "no": 18, "type": "desfire" | "iso" | "aes",
//                              "key": "hex", "version": 0 } ],
//               "secret": "hex", "centres": [1], "keySets": [0, 1],
//               "profile": "tira" | "ruv", "issuerKeySets": [1] } ],
//   "cardKeys": [ { "no": 18, "type": "desfire", "key": "hex", "version": 0 } ]
// }
//
// "image" (DESFire and Ultralight kinds) is a card image as SimDESFireImage
// or SimUltralightImage read it, inline or as a file relative to the
// scenario; its SAM keys come from the first MIFARE SAM and the first Harlo
// SAM of "sams". "cardKeys" holds the MIFARE SAM key entries the cards were
// made with, in a model of its own outside the slots: the images take their
// MIFARE keys from it instead, so that the SAM in a slot may start blank and
// get its keys by personalisation, as a validator's does. "entries" fill key
// entries of a MIFARE SAM kind; "secret", "centres" and "keySets" set up the
// Harlo model; "profile" "ruv" gives it the Ruv ticket's application and
// cipher profile, "issuerKeySets" its issuer key set versions.
//
// A card with "enterMs" enters the field that many milliseconds after
// start() and leaves at "leaveMs" when given; a card without "enterMs" waits
// for a "put" on the control socket.
//
// The control socket (a Unix stream socket) takes one command per line and
// answers "OK" or "ERR <reason>" on a line of its own:
//   put <name>            the named card enters the field
//   remove [<name>]       the named card (or every card) leaves the field
//   card <kind> <uid>     a new card of the kind enters the field
//   sam <slot> <kind>     a SAM of the kind sits in the slot ("none" empties it)
//   sw <slot> <SW> [<INS>] every later command to that slot's SAM (with that
//                         INS) is answered with the status word alone (hex)
//   sw <slot> off         the slot's SAM answers its commands again
//   mute on|off           the module stops or resumes answering
//   mode <mode>           the module switches its framing
//   status                "OK mode=<mode> mute=<0|1> leds=<hex> rf=<0|1> cards=<names>"
//   dump <name> <file>    writes the named card's current image to the file
//   tear <n> [cmd=<hex>] [skip=<k>] [kept=<bytes>] [ran=1]
//                         the next card command (starting with that byte)
//                         loses power at its nth frame (see README.md);
//                         with ran=1 the frame runs on the card and only
//                         its answer is lost
//   renew <name>          the named card leaves the field and is made anew
//                         from the scenario, as it was at the start
//   quit                  asks the program to end (see quitRequested)
class Twn4SimScenario
{
public:
    // Throws std::runtime_error for JSON that does not describe a scenario.
    // Image files named by cards are found relative to baseDir.
    explicit Twn4SimScenario(const std::string& json = "{}", const std::string& baseDir = "");
    static std::unique_ptr<Twn4SimScenario> fromFile(const std::string& path);
    ~Twn4SimScenario();

    Twn4SimScenario(Twn4SimScenario&&) = delete;
    Twn4SimScenario(const Twn4SimScenario&) = delete;

    // The framing the scenario asks for ("binary" when it names none).
    std::string mode() const { return m_mode; }

    // Configures the module, fills the slots and starts the timeline and,
    // when controlPath is given, the control socket there (an existing
    // socket file is replaced). Throws std::runtime_error when the socket
    // cannot be made.
    void start(Twn4Sim& sim, const std::string& controlPath = "");
    // Stops the timeline and the socket (also done by the destructor).
    void stop();

    // Runs one control command as the socket would; returns the answer line.
    std::string command(const std::string& line);
    bool quitRequested() const { return m_quit; }

    // The named card's model, and a new model of it as the scenario gives it
    // (null for an unknown name); the SAM model in a slot. For tests that
    // drive the models in process, without a module.
    std::shared_ptr<SimCard> cardModel(const std::string& name);
    std::shared_ptr<SimCard> freshCard(const std::string& name);
    std::shared_ptr<SimSam> samModel(int slot) const;

    // Makes a card or SAM model of the kinds above; null for an unknown kind.
    static std::shared_ptr<SimCard> makeCard(const std::string& kind, const std::vector<uint8_t>& uid);
    static std::shared_ptr<SimSam> makeSam(const std::string& kind, const std::vector<uint8_t>& atr = {});

private:
    struct Card {
        std::string name;
        std::string entry; // its scenario entry, as JSON text
        std::shared_ptr<SimCard> model;
        int family = -1;
        long enterMs = -1;
        long leaveMs = -1;
        bool inField = false;
    };
    struct Sam {
        int slot = 0;
        std::shared_ptr<SimSam> model;
    };

    // A card from its "image" (object or file), keys from the SAMs above.
    std::shared_ptr<SimCard> makeImageCard(const std::string& kind, const nlohmann::json& card,
                                           const std::string& baseDir) const;
    std::shared_ptr<SimCard> makeScenarioCard(const nlohmann::json& card, const std::string& baseDir) const;
    void timeline();
    Card* find(const std::string& name);

    std::string m_baseDir;
    std::string m_mode = "binary";
    bool m_mute = false;
    std::string m_version;
    int m_usbType = -1;
    std::vector<uint8_t> m_deviceUid;
    std::vector<Card> m_cards;
    std::vector<Sam> m_sams;
    std::shared_ptr<Sim::MifareSamModel> m_cardKeys; // "cardKeys", when given
    std::map<int, std::shared_ptr<SimSam>> m_pulled; // by slot, for "insert"

    Twn4Sim* m_sim = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_quit{false};
    std::thread m_timeline;
    int m_anonymous = 0;
    // Last: stopped first, while the rest its handler reaches still stands.
    SimControlSocket m_control;
};
