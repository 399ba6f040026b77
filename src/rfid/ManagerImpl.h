#pragma once
// RFID::Manager::Impl: the card manager's engine, a message service on the manager thread.

#include "Vastrel/MsgService.h"
#include "Vastrel/Signal.h"
#include "rfid/Config.h"
#include "rfid/Error.h"
#include "rfid/Info.h"
#include "rfid/Manager.h"
#include "rfid/Messages.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NFC {
class Reader;
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

class CardReader;
class SAMManager;

// Keeps one of six states and does its work whenever the wait for a command
// runs out: opens the device and sets up the SAMs (Initializing, Error),
// checks device and SAMs (Idle), searches (Searching), watches the card
// (CardFound). Commands are run between two pieces of that work.
//
// Every device, tag, SAM and card-reader call runs on the manager thread;
// info, status, sams, error and setLed may be called from any thread (the
// fields they read are guarded by a lock never held across a call out, and
// the reader serialises its device calls). No exception leaves a command
// handler or the state work: a failing command is answered with an error, a
// failing event handler is logged, and the loop goes on.
class Manager::Impl : private MsgService<Manager::Impl>
{
    friend class MsgService<Manager::Impl>;
    friend class Message<EnableRFMessage, Manager::Impl>;
    friend class Message<DisableRFMessage, Manager::Impl>;
    friend class Message<CreateCardMessage, Manager::Impl>;
    friend class Message<ReadCardMessage, Manager::Impl>;
    friend class Message<WriteCardMessage, Manager::Impl>;
    friend class Message<UnlockSamMessage, Manager::Impl>;
    friend class Message<SetSamEnableMessage, Manager::Impl>;
    friend class Message<SetSamDisableMessage, Manager::Impl>;
    friend class Message<SamCommandMessage, Manager::Impl>;
    friend class Message<BeepMessage, Manager::Impl>;
    friend class Message<StopMessage, Manager::Impl>;

public:
    // Service "Varnel", state Initializing, a copy of config; an empty reader
    // is replaced by a new one. Touches no device.
    Impl(const Config& config, std::shared_ptr<NFC::Reader> reader);
    // Stops and joins a running loop first.
    ~Impl() override;

    using MsgService<Manager::Impl>::run;
    using MsgService<Manager::Impl>::isRunning;

    // Queues the stop message; nothing when the loop is not running.
    void requestStop();

    Info info() const;
    Manager::Status status() const;
    std::vector<std::shared_ptr<SAM>> sams() const;
    bool setLed(uint8_t mask);
    RFID::Error error() const;
    Manager::State state() const { return m_state.load(); }

    // Commands: see RFID::Manager.
    bool enableRF(bool autoRead, unsigned long usageLogs, unsigned long topupLogs);
    bool disableRF();
    std::shared_ptr<Card> createCard(const std::string& templateName, bool prePerso, const VariantMap& data);
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned long usageLogs,
                                   unsigned long topupLogs);
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName,
                                    const std::string& uid);
    std::shared_ptr<Card> updateCard(const std::string& templateName, const std::string& uid,
                                     Manager::CardChange change);
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    bool enableSam(int slot);
    bool disableSam(int slot);
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                    nlohmann::json& result);
    bool beep(int volume, int frequency, int onMs, int offMs);
    bool beepOK();
    bool beepError();

    // Logs "RFID Device ready" and the entries, stores and announces it.
    void setInfo(const Info& info);

    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
    Signal<std::shared_ptr<Card>, bool> onCardData;
    Signal<RFID::Error> onError;
    Signal<Info> onInfoChanged;
    Signal<std::shared_ptr<NFC::Tag>> onCardFound;
    Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
    Signal<const SAM::Info&> onSamChanged;
    Signal<const SAM::Info&> onSamFound;
    Signal<const SAM::Info&> onSamRemoved;
    Signal<Manager::State> onStateChanged;
    Signal<int, int, int> onUpdateProgress;
    Signal<> onReaderResetRequired;

private:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

    void onMessage(EnableRFMessage m);
    void onMessage(DisableRFMessage m);
    void onMessage(CreateCardMessage m);
    void onMessage(ReadCardMessage m);
    void onMessage(WriteCardMessage m);
    void onMessage(UnlockSamMessage m);
    void onMessage(SetSamEnableMessage m);
    void onMessage(SetSamDisableMessage m);
    // Enable and disable share their checks and answers.
    void setSamEnabled(int slot, bool enable, SamReplySignal& signal);
    void onMessage(SamCommandMessage m);
    void onMessage(BeepMessage m);
    void onMessage(StopMessage m);

    void setState(Manager::State state);
    void setError(const RFID::Error& e);
    void setError(int code, const std::string& text);

    void processStateInit();
    void processStateSearching();
    void processStateCardFound();
    void processStateUpdate();
    void checkHardware();
    bool checkLockedSams() const;
    static bool isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag);

    void chooseCardReader();
    void autoRead();
    // After a card operation failed on an Ultralight tag: the tag may have
    // refused a command and gone idle, so it is found again (the search of
    // the card's presence check) and the card reader starts afresh. When the
    // search finds another card, the first one has left (cardLeft), and the
    // next search finds the other one as a new card.
    void selectAgainAfterFailure();
    // m_tag has left the field: announced, and the search starts again.
    void cardLeft();
    RFID::Error checkReadyForCardOperation(const std::string& templateName);
    std::vector<std::shared_ptr<NFC::SAM>> cardReaderSams() const;
    std::shared_ptr<SAMManager> samManager() const;
    // Destroys the replaced SAM managers that no other thread holds any more
    // (manager thread); one still held waits for a later turn.
    void releaseReplacedSamManagers();

    void relaySam(Signal<const SAM::Info&>& signal, const std::shared_ptr<SAM>& sam);
    // Emits an event; a handler that throws is logged and the work goes on.
    template <typename... Args, typename... Values>
    void announce(Signal<Args...>& signal, const char* name, Values&&... values);
    // Runs a command's work; an exception becomes the last error (900 with
    // its text), which the caller is then answered with.
    template <typename F>
    bool guarded(const char* what, F&& work);

    // Queues a command and waits for its reply; false when it could not be
    // queued (the last error says why).
    template <typename T>
    bool post(const T& message);
    template <typename T>
    std::shared_ptr<Card> callCard(const T& message, bool& ok);
    bool callSam(const SamReplySignal& signal);

    std::atomic<Manager::State> m_state;
    mutable std::mutex m_mutex; // guards m_info, m_error and m_samManager
    Info m_info;
    RFID::Error m_error;
    Config m_config;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::Reader> m_reader;
    std::shared_ptr<CardReader> m_cardReader;
    bool m_autoRead = false;
    std::shared_ptr<SAMManager> m_samManager;
    // SAM managers replaced by a later initialisation while another thread
    // may still hold a copy: their destruction joins threads that wait for
    // the MQTT library, so it must happen here, never on a caller's thread
    // (an MQTT callback). Manager thread only, and the destructor.
    std::vector<std::shared_ptr<SAMManager>> m_replacedSamManagers;
    uint64_t m_usageLogs = 1;
    uint64_t m_topupLogs = 0;
    int m_initRetries = 0;
    double m_deviceCheckAt;
    double m_samCheckAt;
};

} // namespace RFID
