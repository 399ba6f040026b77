#pragma once
// RFID::Manager: the card manager as the command services see it.

#include "Vastrel/Signal.h"
#include "Vastrel/VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"
#include "rfid/Info.h"
#include "sam/SAM.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Reader;
class Tag;
} // namespace NFC

namespace RFID {

class Config;

// Owns the engine that runs the reader's state machine on the manager thread
// and re-emits each of its twelve events on a signal of the same name.
//
// Command operations (enableRF ... beep) post a message to the manager thread
// and block until it has answered; they must not be called on the manager
// thread (from an event handler, say). A command that cannot be queued (loop
// not running, queue full) or whose handler fails answers at once with an
// error. On false or empty, error() tells why. info, status, error, sams and
// setLed run on the calling thread and never wait for the engine's work;
// setLed waits at most for the device operation in progress.
class Manager
{
public:
    // Reworks the data of a card read just now, on the manager thread; an
    // error leaves the card unwritten and becomes the command's error. It must
    // not call the manager.
    using CardChange = std::function<RFID::Error(Card& card)>;

    enum State {
        Initializing = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5,
    };

    struct Status {
        State state = Initializing;
        RFID::Error error;
        std::vector<std::shared_ptr<SAM>> sams;
        std::vector<bool> slots;
        bool active = false;
    };

    class Impl;

    // Touches no device. An empty reader makes the engine use its own.
    Manager(const Config& config, std::shared_ptr<NFC::Reader> reader);
    // Stops and joins a loop still running, then destroys the engine.
    virtual ~Manager();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Runs the loop on the calling thread until stop() is handled; returns at
    // once when the loop already runs.
    void runSync();
    // Runs the loop on a new thread; returns at once.
    void runAsync();
    // Asks the loop to end after the messages queued before; never waits.
    void stop();

    Info info() const;
    Status status() const;
    RFID::Error error() const;
    std::vector<std::shared_ptr<SAM>> sams() const;
    bool setLed(unsigned char mask);

    bool enableRF(bool autoRead, unsigned long usageLogs, unsigned long topupLogs);
    bool disableRF();
    std::shared_ptr<Card> createCard(const std::string& templateName, bool prePerso, const VariantMap& data);
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned long usageLogs,
                                   unsigned long topupLogs);
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName,
                                    const std::string& uid);
    // Reads the card (uid as in writeCard), hands the card read to change and
    // writes the data change leaves, as one command: no other command reaches
    // the card between the read and the write, so values computed from the
    // read card are the card's own. The written card, or empty.
    std::shared_ptr<Card> updateCard(const std::string& templateName, const std::string& uid, CardChange change);
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    bool enableSam(int slot);
    bool disableSam(int slot);
    // On success result is replaced by the command's JSON; else untouched.
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                    nlohmann::json& result);
    bool beep(int volume, int frequency, int onMs, int offMs);
    // Queue one (OK) or two (error) beeps and return true without waiting.
    bool beepOK();
    bool beepError();

    Signal<State> onStateChanged;
    Signal<Info> onInfoChanged;
    Signal<RFID::Error> onError;
    Signal<std::shared_ptr<NFC::Tag>> onCardFound;
    Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
    // The card as a read, write, update or create command has just left it
    // (written: the command wrote it), before that command is answered: a
    // service that keeps a card stays in step with what others did to it.
    Signal<std::shared_ptr<Card>, bool> onCardData;
    Signal<const SAM::Info&> onSamFound;
    Signal<const SAM::Info&> onSamRemoved;
    Signal<const SAM::Info&> onSamChanged;
    Signal<> onReaderResetRequired;
    Signal<int, int, int> onUpdateProgress;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace RFID
