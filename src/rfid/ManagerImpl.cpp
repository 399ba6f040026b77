/*
 * Runs the card reader's state machine on one message thread and serves the public commands
 * against it. Between messages, onIdle does one step of the current state: opening the device and
 * starting a SAM manager, searching for a tag, watching a found card until it leaves, or running a
 * firmware pass; setState switches LEDs, screen and idle timeout with each state. A command from
 * another thread becomes a message: the caller connects a slot to the message's reply signal,
 * posts it and polls the signal's semaphore, while the handler on the manager thread checks the
 * state, works under guarded and answers through reply. m_mutex guards the info, the last error
 * and the SAM manager pointer that other threads read.
 */
#include "rfid/ManagerImpl.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"
#include "nfc/Driver.h"
#include "nfc/ISO14443.h"
#include "nfc/Reader.h"
#include "nfc/SAM.h"
#include "nfc/Tag.h"
#include "rfid/CardReader.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/FirmwareInstaller.h"
#include "sam/SAMManager.h"

#include <list>
#include <map>

namespace RFID {

namespace {

using Level = Log::Level;

// Least time between two checks that the device is still open.
constexpr int DeviceCheckMs = 5000;
// Longest time one search call may look for a tag.
constexpr int SearchMs = 1000;
// Short search used to see whether a card is still in the field or has been replaced.
constexpr int RemovalSearchMs = 100;
// Search made before retrying a failed Ultralight read on the one reader model that gets a retry.
constexpr int UltralightRetrySearchMs = 10;
// How often a caller waiting for a reply looks whether the loop still runs.
constexpr int ReplyPollMs = 200;

// setState looks names up with at(), which throws for a state missing here, so each State value
// needs an entry.
const std::map<Manager::State, std::string>& stateNames()
{
    static const std::map<Manager::State, std::string> StateNames = {
        {Manager::Initializing, "Initializing"}, {Manager::Idle, "Idle"},         {Manager::Searching, "Searching"},
        {Manager::CardFound, "CardFound"},       {Manager::Updating, "Updating"}, {Manager::Error, "Error"},
    };
    return StateNames;
}

// True once the reply's semaphore is posted; checks in steps of ReplyPollMs (200 ms) and, once the
// loop has stopped, makes one last zero-time wait so a reply posted just before the stop still
// counts.
bool waitReply(Semaphore& semaphore, const std::function<bool()>& running)
{
    for (;;) {
        if (semaphore.Wait(ReplyPollMs))
            return true;
        // A command still queued when the loop ends is never handled.
        if (!running())
            return semaphore.Wait(0);
    }
}

// Answers a command on the manager thread; any exception from the caller's slot is swallowed so
// the handler, and the loop, go on.
template <typename... Args, typename... Values>
void reply(Signal<Args...>& signal, Values&&... values)
{
    try {
        signal.emit(std::forward<Values>(values)...);
    } catch (...) {
        // The caller's own slot failed; the semaphore has been posted.
    }
}

} // namespace

// An empty reader is replaced by a default NFC::Reader, so m_reader holds a reader from
// construction on.
Manager::Impl::Impl(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : MsgService<Manager::Impl>("Varnel"),
      m_state(Manager::Initializing),
      m_config(config),
      m_reader(reader ? std::move(reader) : std::make_shared<NFC::Reader>()),
      // Far in the past, so that the first check runs at once.
      m_deviceCheckAt(-1e18),
      m_samCheckAt(-1e18)
{
}

// Stops and joins the loop before touching the SAM manager, so no loop code runs meanwhile; the
// pointer is swapped out under the lock so other threads see none, and its signals are
// disconnected because their slots capture this.
Manager::Impl::~Impl()
{
    MsgService<Manager::Impl>::stop();
    waitStop();
    std::shared_ptr<SAMManager> samManager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        samManager.swap(m_samManager);
    }
    if (samManager) {
        samManager->samFound.disconnect_all();
        samManager->samRemoved.disconnect_all();
        samManager->samChanged.disconnect_all();
    }
    // The calls that took copies of them were calls of this object, which
    // have returned by now.
    m_replacedSamManagers.clear();
}

void Manager::Impl::requestStop()
{
    sendMsg(StopMessage{});
}

// ---------------------------------------------------------------------------
// Operations for any thread

Info Manager::Impl::info() const
{
    // Returns a copy taken under the lock, because the manager thread replaces m_info while other
    // threads read it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

RFID::Error Manager::Impl::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

std::shared_ptr<SAMManager> Manager::Impl::samManager() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samManager;
}

// Runs only from the loop and the destructor, dropping each replaced SAM manager that only this
// list still owns; one still held by a call on another thread stays until a later pass.
void Manager::Impl::releaseReplacedSamManagers()
{
    // m_samManager holds none of these, so nobody takes a new copy: a count
    // of one stays one.
    for (auto it = m_replacedSamManagers.begin(); it != m_replacedSamManagers.end();) {
        if (it->use_count() == 1)
            it = m_replacedSamManagers.erase(it);
        else
            ++it;
    }
}

// Copies the pointer under the lock and asks the SAM manager outside it, so m_mutex is never held
// while the manager works.
std::vector<std::shared_ptr<SAM>> Manager::Impl::sams() const
{
    std::shared_ptr<SAMManager> manager = samManager();
    return manager ? manager->sams() : std::vector<std::shared_ptr<SAM>>();
}

// Reads the state without the lock, so the state and the SAM lists can come from slightly
// different moments; error is filled only in the Error state, and active is true exactly for Idle,
// Searching and CardFound.
Manager::Status Manager::Impl::status() const
{
    Manager::Status s;
    s.state = m_state.load();
    if (std::shared_ptr<SAMManager> manager = samManager()) {
        s.sams = manager->sams();
        s.slots = manager->slots();
    }
    if (s.state == Manager::Error)
        s.error = error();
    switch (s.state) {
    case Manager::Idle:
    case Manager::Searching:
    case Manager::CardFound:
        s.active = true;
        log(Level::Debug, "m_state = %d ===> Set status.active = true", int(s.state));
        break;
    case Manager::Initializing:
    case Manager::Updating:
    case Manager::Error:
        s.active = false;
        log(Level::Debug, "m_state = %d ===> Set status.active = false", int(s.state));
        break;
    }
    return s;
}

bool Manager::Impl::setLed(uint8_t mask)
{
    return m_reader->setLEDs(mask);
}

// Logs and stores the description, then announces a separate copy outside the lock, so a handler
// may call info() without waiting on m_mutex.
void Manager::Impl::setInfo(const Info& info)
{
    log(Level::Info, "RFID Device ready : %s", info.path().c_str());
    log(Level::Info, "Manufacturer      : %s", info.manufacturer().c_str());
    log(Level::Info, "Model             : %s", info.model().c_str());
    log(Level::Info, "Firmware          : %s", info.firmware().c_str());
    log(Level::Info, "Type              : %s", info.type().c_str());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    announce(onInfoChanged, "onInfoChanged", Info(info));
}

// Logs and records the last error under the lock, because error() and status() hand it to other
// threads.
void Manager::Impl::setError(const RFID::Error& e)
{
    log(Level::Error, "ERROR (%d): %s", e.code(), e.what().c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = e;
}

void Manager::Impl::setError(int code, const std::string& text)
{
    RFID::Error e(code, text);
    log(Level::Error, "ERROR (%d): %s", code, e.what().c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = e;
}

// Emits an event and logs any exception a handler throws instead of letting it leave the loop;
// name only labels that log line.
template <typename... Args, typename... Values>
void Manager::Impl::announce(Signal<Args...>& signal, const char* name, Values&&... values)
{
    try {
        signal.emit(std::forward<Values>(values)...);
    } catch (const std::exception& e) {
        log(Level::Error, "Handler of '%s' failed: %s", name, e.what());
    } catch (...) {
        log(Level::Error, "Handler of '%s' failed", name);
    }
}

// Runs work and turns any exception into an UnknownError whose text starts with what: a thrown
// "timeout" under "Reading card" records "Reading card failed: timeout". True only when work
// returned normally.
template <typename F>
bool Manager::Impl::guarded(const char* what, F&& work)
{
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        setError(RFID::Error::UnknownError, String::format("%s failed: %s", what, e.what()));
    } catch (...) {
        setError(RFID::Error::UnknownError, String::format("%s failed", what));
    }
    return false;
}

// ---------------------------------------------------------------------------
// The loop

void Manager::Impl::onStart()
{
    // The first opening runs as the loop starts; if it throws, the state stays Initializing, so
    // onIdle tries again.
    guarded("Initialisation", [this] { processStateInit(); });
}

void Manager::Impl::onStop()
{
    releaseReplacedSamManagers();
}

// Frees SAM managers that are no longer held, then does one step of the current state's work; a
// thrown step only records the error, and the next idle call tries again.
void Manager::Impl::onIdle()
{
    releaseReplacedSamManagers();
    guarded("State work", [this] {
        switch (m_state.load()) {
        case Manager::Initializing:
        // Error is handled like Initializing: each idle call opens the device again.
        case Manager::Error:
            processStateInit();
            break;
        case Manager::Idle:
            // Idle only watches the device and the SAMs.
            checkHardware();
            break;
        case Manager::Searching:
            // Searching looks for a tag first and checks the hardware after that search.
            processStateSearching();
            checkHardware();
            break;
        case Manager::CardFound:
            processStateCardFound();
            break;
        case Manager::Updating:
            processStateUpdate();
            break;
        }
    });
}

void Manager::Impl::onMessage(StopMessage)
{
    // Ends the loop from within, after the messages queued before the stop message.
    MsgService<Manager::Impl>::stop();
}

void Manager::Impl::setState(Manager::State state)
{
    // The current state is a no-op, so the device calls and onStateChanged come only on a real
    // change.
    if (state == m_state.load())
        return;
    // Stored before the device calls, so status() on other threads already sees the new state.
    m_state = state;
    switch (state) {
    case Manager::Initializing:
        m_reader->setLEDs(0);
        m_reader->setScreen(NFC::Driver::Idle);
        m_idleTimeout = 1000;
        break;
    case Manager::Idle:
        m_reader->disableRF();
        m_reader->setLEDs(0);
        m_reader->setScreen(NFC::Driver::Idle);
        m_idleTimeout = 100;
        break;
    case Manager::Searching:
        m_reader->enableRF();
        m_reader->setLEDs(1);
        m_reader->setScreen(NFC::Driver::Searching);
        m_idleTimeout = 0;
        break;
    case Manager::CardFound:
        m_idleTimeout = 100;
        m_reader->setLEDs(3);
        m_reader->setScreen(NFC::Driver::CardFound);
        break;
    case Manager::Updating:
        m_reader->disableRF();
        m_reader->setLEDs(0);
        m_reader->setScreen(NFC::Driver::Updating);
        m_idleTimeout = 100;
        break;
    case Manager::Error:
        m_reader->setLEDs(8);
        m_reader->setScreen(NFC::Driver::Error);
        m_idleTimeout = 2000;
        break;
    }
    log(Level::Info, "State changed: %d (%s)", int(state), stateNames().at(state).c_str());
    announce(onStateChanged, "onStateChanged", state);
}

// Relays a SAM event with the SAM's info, then announces the current state again even though it
// has not changed; an empty SAM pointer sends nothing.
void Manager::Impl::relaySam(Signal<const SAM::Info&>& signal, const std::shared_ptr<SAM>& sam)
{
    if (!sam)
        return;
    SAM::Info info = sam->info();
    announce(signal, "SAM event", info);
    announce(onStateChanged, "onStateChanged", m_state.load());
}

// Opens the device, starts a new SAM manager and, once the SAMs are usable or the retries are used
// up, goes Idle, sets the allowed tag types, describes the reader and looks for firmware files.
// Each pass that cannot go on returns without changing state, so the next idle call runs it again.
void Manager::Impl::processStateInit()
{
    std::string device = m_config.device();
    unsigned int baudrate = m_config.baudrate();
    log(Level::Info, "Opening RFID reader device : %s @ %d baud", device.c_str(), int(baudrate));
    NFC::Driver::Settings settings;
    settings.rfid = std::make_shared<const nlohmann::json>(m_config.toJson());
    settings.configPath = m_config.configPath();
    m_reader->setDriverSettings(settings);
    // On failure the reader's error becomes the engine's error and the state Error, from which
    // onIdle opens the device again.
    if (!m_reader->open(device, static_cast<int>(baudrate))) {
        setError(RFID::Error::DeviceIOError, m_reader->error().what());
        setState(Manager::Error);
        announce(onError, "onError", error());
        return;
    }

    log(Level::Info, "Starting SAMManager...");
    // A fresh SAM manager for every opening; its three events are relayed through relaySam on this
    // engine.
    auto manager = std::make_shared<SAMManager>(m_reader, m_config);
    manager->samFound.connect([this](std::shared_ptr<SAM> s) { relaySam(onSamFound, s); });
    manager->samRemoved.connect([this](std::shared_ptr<SAM> s) { relaySam(onSamRemoved, s); });
    manager->samChanged.connect([this](std::shared_ptr<SAM> s) { relaySam(onSamChanged, s); });
    // Swapped under the lock, so other threads move from the old manager to the new one in one
    // step.
    std::shared_ptr<SAMManager> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_samManager;
        m_samManager = manager;
    }
    if (previous) {
        previous->samFound.disconnect_all();
        previous->samRemoved.disconnect_all();
        previous->samChanged.disconnect_all();
        // A caller on another thread (status() from an MQTT callback) may
        // still hold it: it is destroyed here once that copy is gone.
        m_replacedSamManagers.push_back(std::move(previous));
    }
    releaseReplacedSamManagers();

    if (m_config.samEnabled()) {
        manager->probe();
        int retries = m_config.initReTries();
        // With SAMs enabled, none found or one still locked means another pass while m_initRetries
        // is below initReTries, or always when initReTries is -1; a counter starting at 0 with
        // initReTries 3 returns three times and goes on at the fourth pass.
        if ((manager->sams().empty() || checkLockedSams()) && (m_initRetries < retries || retries == -1)) {
            log(Level::Error, "ERROR No SAM Found. Re-Initiating");
            ++m_initRetries;
            return;
        }
    }

    // Idle comes before the description, so onStateChanged is announced before onInfoChanged.
    setState(Manager::Idle);

    unsigned int lf = m_config.tagTypesLF();
    unsigned int hf = m_config.tagTypesHF();
    log(Level::Info, "Setting allowed Tag types: LF = 0x%x, HF = 0x%x", lf, hf);
    if (!m_reader->setTagTypes(lf, hf))
        log(Level::Warning, "WARNING: Could not set allowed tag types");

    Info info;
    info.setPath(device);
    info.setManufacturer(m_reader->manufacturer());
    info.setModel(m_reader->model());
    info.setType(m_reader->type());
    info.setFirmware(m_reader->firmware());
    info.setDeviceUID(m_reader->deviceUID());
    {
        // m_info is replaced under the lock; the event below gets a copy of its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    log(Level::Info, "RFID Device ready : %s", device.c_str());
    log(Level::Info, "Manufacturer      : %s", info.manufacturer().c_str());
    log(Level::Info, "Model             : %s", info.model().c_str());
    log(Level::Info, "Firmware          : %s", info.firmware().c_str());
    log(Level::Info, "Type              : %s", info.type().c_str());
    log(Level::Info, "DeviceUID         : %s", info.deviceUID().c_str());
    log(Level::Info, "App update result : %s", m_reader->appUpdateResult().c_str());
    log(Level::Info, "Sys update result : %s", m_reader->sysUpdateResult().c_str());
    announce(onInfoChanged, "onInfoChanged", Info(info));

    std::string firmwarePath = m_config.firmwarePath();
    log(Level::Info, "Checking for firmware updates in : %s", firmwarePath.c_str());
    // Only lists the files here; the pass itself runs in processStateUpdate on a later idle call
    // once the state is Updating.
    std::list<std::string> files = FirmwareInstaller(m_reader).listFirmwareFiles(firmwarePath);
    log(Level::Info, "Found %d file(s)", int(files.size()));
    if (!files.empty())
        setState(Manager::Updating);
}

void Manager::Impl::processStateUpdate()
{
    // Idle unless the pass returns Initializing, so a pass that throws also ends in Idle.
    FirmwareInstaller::Outcome outcome = FirmwareInstaller::Outcome::Idle;
    // The pass always ends the state, also when it fails on the way.
    guarded("Firmware update", [&] {
        // The current firmware is taken from the stored description set at the last opening.
        outcome = FirmwareInstaller(m_reader).install(
            m_config.firmwarePath(), info().firmware(),
            [this](int percent, int minutes, int seconds) {
                announce(onUpdateProgress, "onUpdateProgress", percent, minutes, seconds);
            });
    });
    // Initializing makes the next idle call open and describe the rebooted device again.
    setState(outcome == FirmwareInstaller::Outcome::Initializing ? Manager::Initializing : Manager::Idle);
}

// True when any present SAM is still locked; with no SAMs it gives false, so callers test
// emptiness separately.
bool Manager::Impl::checkLockedSams() const
{
    for (const auto& s : sams())
        if (!s->info().unlocked)
            return true;
    return false;
}

// Tag types whose presence the ISO14443 link can check; every other type is looked for again with
// a short search.
bool Manager::Impl::isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag)
{
    switch (static_cast<int>(tag->type())) {
    case NFC::Tag::ISO14443A:
    case NFC::Tag::MifarePlus2K:
    case NFC::Tag::MifarePlus4K:
    case NFC::Tag::MifareDESFire:
        return true;
    default:
        return false;
    }
}

// Checks at most every DeviceCheckMs (5000 ms) whether the device is still open; a closed one sets
// Error and announces onError, and for one reader model also onReaderResetRequired. With SAMs
// enabled, a full probe runs every samCheckPeriod ms (0 turns it off), and between probes only
// slots that failed a command are checked.
void Manager::Impl::checkHardware()
{
    if (Clock::elapsedMonotonicMillis(m_deviceCheckAt) >= DeviceCheckMs) {
        m_deviceCheckAt = Clock::monotonicMillis();
        if (!m_reader) {
            setState(Manager::Initializing);
        } else if (!m_reader->isOpen()) {
            setError(RFID::Error::DeviceIOError, "Device I/O error");
            setState(Manager::Error);
            announce(onError, "onError", error());
            if (m_reader->model() == "Ruzav") {
                log(Level::Debug, "Sending 'onReaderResetRequired' signal...");
                announce(onReaderResetRequired, "onReaderResetRequired");
            }
        }
    }

    if (!m_config.samEnabled())
        return;
    std::shared_ptr<SAMManager> manager;
    unsigned int period = m_config.samCheckPeriod();
    if (period != 0 && Clock::elapsedMonotonicMillis(m_samCheckAt) >= double(period)) {
        m_samCheckAt = Clock::monotonicMillis();
        manager = samManager();
        if (!manager)
            return;
        manager->probe();
    } else {
        // A SAM that stopped answering a command is checked now, not a
        // period later; those that answer wait for the period.
        manager = samManager();
        if (!manager || !manager->checkFailedSlots())
            return;
    }
    int retries = m_config.initReTries();
    // Same retry rule as at initialisation; with no retries left the engine keeps its state and
    // the SAMs it has.
    if ((manager->sams().empty() || checkLockedSams()) && (m_initRetries < retries || retries == -1))
        setState(Manager::Initializing);
}

// The NFC-level SAM of each SAM in the current manager, in its order, as the card readers take
// them.
std::vector<std::shared_ptr<NFC::SAM>> Manager::Impl::cardReaderSams() const
{
    std::vector<std::shared_ptr<NFC::SAM>> out;
    for (const auto& s : sams())
        out.push_back(s->nfcSam());
    return out;
}

void Manager::Impl::processStateSearching()
{
    // A command that arrives meanwhile ends the search after the current
    // device command: it is served first, and the search starts again.
    m_tag = m_reader->searchTag(SearchMs, [this] { return hasMessages(); });
    // No tag within SearchMs, or a search cut short by a waiting command: the state stays
    // Searching for the next idle call.
    if (!m_tag)
        return;
    log(Level::Info, "Card Found!");
    log(Level::Info, "Type: %d", int(m_tag->type()));
    log(Level::Info, "UID : %s", String::toHex(m_tag->uid()).c_str());
    log(Level::Info, "ATS : %s", String::toHex(m_tag->ats()).c_str());
    // The reader is chosen before the event and the state change; a failed choice leaves
    // m_cardReader empty and records the error.
    chooseCardReader();
    announce(onCardFound, "onCardFound", m_tag);
    setState(Manager::CardFound);
    // Reads only when enableRF asked for automatic reading.
    autoRead();
}

void Manager::Impl::chooseCardReader()
{
    // Cleared first, so a failed choice never leaves the previous card's reader in place.
    m_cardReader.reset();
    std::shared_ptr<NFC::Tag> tag = m_tag;
    guarded("Card reader choice", [&] { m_cardReader = CardReaderFactory::create(m_config, tag, cardReaderSams()); });
}

// Reads the card just found and announces onCardAutoRead with a card and an error object: the card
// read with an empty error on success, or a bare card made from the tag with the recorded error.
// SAMs enabled but none present gives NoActiveSAM, no reader gives UnknownCardTemplate, both with
// template "unknown".
void Manager::Impl::autoRead()
{
    if (!m_autoRead || !m_tag)
        return;
    std::shared_ptr<NFC::Tag> tag = m_tag;
    std::shared_ptr<Card> card;
    std::shared_ptr<RFID::Error> result;
    bool failed = false;
    bool ran = guarded("Automatic read", [&] {
        if (m_config.samEnabled() && sams().empty()) {
            setError(RFID::Error::NoActiveSAM, "");
            card = Card::make(tag, "unknown");
            result = error().clone();
            return;
        }
        if (!m_cardReader) {
            setError(RFID::Error::UnknownCardTemplate, "");
            card = Card::make(tag, "unknown");
            result = error().clone();
            return;
        }
        card = m_cardReader->read(static_cast<unsigned int>(m_usageLogs), static_cast<unsigned int>(m_topupLogs));
        // On that one reader model a failed Ultralight read gets a single retry, after a 10 ms
        // search finds the same UID or no card.
        if (!card && tag->type() == NFC::Tag::MifareUltralight && m_reader->model() == "Elatec") {
            log(Level::Info, "UL card read failed! ===> Retry");
            // Another card found here is not read under this one's UID.
            std::shared_ptr<NFC::Tag> seen = m_reader->searchTag(UltralightRetrySearchMs);
            if (!seen || seen->uid() == tag->uid())
                card = m_cardReader->read(static_cast<unsigned int>(m_usageLogs),
                                          static_cast<unsigned int>(m_topupLogs));
        }
        if (!card) {
            setError(m_cardReader->error());
            card = Card::make(tag, m_cardReader->name());
            result = error().clone();
            failed = true;
        } else if (tag->type() == NFC::Tag::EMV && m_cardReader->error().code() != 0) {
            setError(m_cardReader->error());
            result = error().clone();
        } else {
            result = std::make_shared<RFID::Error>();
        }
    });
    // A thrown read still yields a bare card, named after the chosen reader when there is one.
    if (!ran) {
        std::string name = m_cardReader ? m_cardReader->name() : std::string("unknown");
        card = Card::make(tag, name);
        result = error().clone();
    }
    announce(onCardAutoRead, "onCardAutoRead", card, result);
    // After the read's event: a card that has left is announced after it.
    if (failed)
        guarded("Automatic read", [&] { selectAgainAfterFailure(); });
}

// After a failed operation on an Ultralight card, searches briefly for it: the same UID resets the
// card reader's state for the next command, another UID ends the current card, and no card leaves
// the removal to the presence check. Other tag types are left as they are.
void Manager::Impl::selectAgainAfterFailure()
{
    if (!m_tag || m_tag->type() != NFC::Tag::MifareUltralight)
        return;
    std::shared_ptr<NFC::Tag> seen = m_reader->searchTag(RemovalSearchMs);
    if (!seen)
        return; // the presence check notices a card that has left
    if (seen->uid() != m_tag->uid()) {
        // Another card is selected now: nothing more may reach it under the
        // first card's UID and reader.
        log(Level::Info, "Card removed (tag changed)");
        cardLeft();
        return;
    }
    if (m_cardReader)
        m_cardReader->resetCardState();
}

// Announces the removal with the old tag, returns to Searching and only then drops the tag; the
// card reader stays until the next card's choice replaces it.
void Manager::Impl::cardLeft()
{
    std::shared_ptr<NFC::Tag> tag = m_tag;
    announce(onCardRemoved, "onCardRemoved", tag);
    setState(Manager::Searching);
    m_tag.reset();
}

// Checks whether the found card is still in the field: EMV through the driver's own presence
// check, types listed in isCheckPresenceSupported through the ISO14443 link, and the rest by a
// RemovalSearchMs search compared by UID. A present card keeps the state; a missing or changed one
// goes through cardLeft.
void Manager::Impl::processStateCardFound()
{
    if (!m_tag) {
        setState(Manager::Searching);
        return;
    }
    std::shared_ptr<NFC::Tag> tag = m_tag;
    std::shared_ptr<NFC::ISO14443> link = m_reader->iso14443();
    if (tag->type() == NFC::Tag::EMV) {
        std::shared_ptr<NFC::Driver> driver = link ? link->driver() : nullptr;
        if (driver && driver->EMV_checkPresence())
            return;
        log(Level::Info, "EMV transaction concluded");
    } else if (isCheckPresenceSupported(tag)) {
        if (link && link->checkPresence())
            return;
        log(Level::Info, "Card removed (tag not present)");
    } else {
        std::shared_ptr<NFC::Tag> seen = m_reader->searchTag(RemovalSearchMs);
        bool gone = true;
        if (!seen)
            log(Level::Info, "Card removed (tag not found)");
        else if (seen->uid() != tag->uid())
            log(Level::Info, "Card removed (tag changed)");
        else
            gone = false;
        // The card reader's state is reset after every such search, whether the card stayed or
        // left.
        if (m_cardReader)
            m_cardReader->resetCardState();
        if (!gone)
            return;
    }
    cardLeft();
}

// ---------------------------------------------------------------------------
// Commands: the calling side

template <typename T>
bool Manager::Impl::post(const T& message)
{
    // Queues without waiting; when the queue refuses, the error tells apart a loop that is not
    // running from a full queue.
    if (sendMsg(message))
        return true;
    if (!isRunning())
        setError(RFID::Error::DeviceNotInitialized, "Command not queued: the card manager is not running");
    else
        setError(RFID::Error::CommandTimeout, "Command not queued: the command queue is full");
    return false;
}

template <typename T>
std::shared_ptr<Card> Manager::Impl::callCard(const T& message, bool& ok)
{
    // ok starts false, so every early return reports failure.
    ok = false;
    std::shared_ptr<Card> card;
    std::shared_ptr<CardReplySignal> signal = message.reply.signal;
    // Runs on the manager thread inside reply and writes into this frame, so every return path
    // below disconnects it first; a reply with a non-zero code leaves card empty.
    signal->connect([&ok, &card](const RFID::Error& e, std::shared_ptr<Card> c) {
        if (e.code() == 0) {
            ok = true;
            card = std::move(c);
        }
    });
    if (!post(message)) {
        signal->disconnect_all();
        return nullptr;
    }
    bool answered = waitReply(signal->semaphore(), [this] { return isRunning(); });
    // Taking the signal's lock also orders the slot's writes before our reads.
    signal->disconnect_all();
    // Not answered means the loop stopped with the command still queued, which counts as
    // CommandTimeout.
    if (!answered) {
        setError(RFID::Error::CommandTimeout, "");
        ok = false;
        return nullptr;
    }
    return card;
}

bool Manager::Impl::enableRF(bool autoRead, unsigned long usageLogs, unsigned long topupLogs)
{
    EnableRFMessage m;
    m.autoRead = autoRead;
    m.usageLogs = usageLogs;
    m.topupLogs = topupLogs;
    bool ok = false;
    // The reply carries no card for this command; only ok is returned.
    callCard(m, ok);
    return ok;
}

bool Manager::Impl::disableRF()
{
    bool ok = false;
    callCard(DisableRFMessage(), ok);
    return ok;
}

std::shared_ptr<Card> Manager::Impl::createCard(const std::string& templateName, bool prePerso,
                                                const VariantMap& data)
{
    CreateCardMessage m;
    m.templateName = templateName;
    m.prePerso = prePerso;
    m.data = data;
    bool ok = false;
    return callCard(m, ok);
}

std::shared_ptr<Card> Manager::Impl::readCard(const std::string& templateName, unsigned long usageLogs,
                                              unsigned long topupLogs)
{
    ReadCardMessage m;
    m.templateName = templateName;
    m.usageLogs = usageLogs;
    m.topupLogs = topupLogs;
    bool ok = false;
    return callCard(m, ok);
}

std::shared_ptr<Card> Manager::Impl::writeCard(const VariantMap& data, const std::string& templateName,
                                               const std::string& uid)
{
    WriteCardMessage m;
    m.templateName = templateName;
    m.uid = uid;
    m.data = data;
    bool ok = false;
    return callCard(m, ok);
}

// Sends the write message with change set and no data, so the handler reads, changes and writes
// within one command.
std::shared_ptr<Card> Manager::Impl::updateCard(const std::string& templateName, const std::string& uid,
                                                Manager::CardChange change)
{
    WriteCardMessage m;
    m.templateName = templateName;
    m.uid = uid;
    m.change = std::move(change);
    bool ok = false;
    return callCard(m, ok);
}

bool Manager::Impl::beep(int volume, int frequency, int onMs, int offMs)
{
    BeepMessage m;
    m.volume = volume;
    m.frequency = frequency;
    m.onMs = onMs;
    m.offMs = offMs;
    bool ok = false;
    callCard(m, ok);
    return ok;
}

bool Manager::Impl::beepOK()
{
    BeepMessage m;
    m.volume = 50;
    m.frequency = 2600;
    m.onMs = 70;
    m.offMs = 30;
    // Queued without waiting for a reply, so true is returned whether or not the queue took the
    // message.
    sendMsg(m);
    return true;
}

bool Manager::Impl::beepError()
{
    BeepMessage m;
    m.volume = 50;
    m.frequency = 1300;
    m.onMs = 70;
    m.offMs = 30;
    sendMsg(m);
    // Two messages give the two beeps, each handled on its own.
    sendMsg(m);
    return true;
}

namespace {

// Same post-and-wait as callCard for commands whose reply carries a SAM; the engine's post,
// running and timeout actions come in as functions. True only when the reply's error code is 0.
template <typename T>
bool callSamMessage(Manager::Impl* impl, const T& message, const std::function<bool(const T&)>& post,
                    const std::function<bool()>& running, const std::function<void()>& timedOut)
{
    (void)impl;
    bool ok = false;
    std::shared_ptr<SamReplySignal> signal = message.signal;
    signal->connect([&ok](const RFID::Error& e, std::shared_ptr<SAM>) { ok = e.code() == 0; });
    if (!post(message)) {
        signal->disconnect_all();
        return false;
    }
    bool answered = waitReply(signal->semaphore(), running);
    signal->disconnect_all();
    if (!answered) {
        timedOut();
        return false;
    }
    return ok;
}

} // namespace

// The reply's SAM is not kept; only whether the unlock succeeded is returned.
bool Manager::Impl::unlockSam(int slot, std::shared_ptr<Key> key)
{
    UnlockSamMessage m;
    m.slot = slot;
    m.key = std::move(key);
    return callSamMessage<UnlockSamMessage>(
        this, m, [this](const UnlockSamMessage& x) { return post(x); }, [this] { return isRunning(); },
        [this] { setError(RFID::Error::CommandTimeout, ""); });
}

bool Manager::Impl::enableSam(int slot)
{
    SetSamEnableMessage m;
    m.slot = slot;
    return callSamMessage<SetSamEnableMessage>(
        this, m, [this](const SetSamEnableMessage& x) { return post(x); }, [this] { return isRunning(); },
        [this] { setError(RFID::Error::CommandTimeout, ""); });
}

bool Manager::Impl::disableSam(int slot)
{
    SetSamDisableMessage m;
    m.slot = slot;
    return callSamMessage<SetSamDisableMessage>(
        this, m, [this](const SetSamDisableMessage& x) { return post(x); }, [this] { return isRunning(); },
        [this] { setError(RFID::Error::CommandTimeout, ""); });
}

// Collects the JSON in a local and copies it into result only on success, so a failed or
// unanswered command leaves result as it was.
bool Manager::Impl::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                               nlohmann::json& result)
{
    SamCommandMessage m;
    m.slot = slot;
    m.channel = channel;
    m.command = command;
    m.args = args;
    bool ok = false;
    nlohmann::json out;
    std::shared_ptr<JsonReplySignal> signal = m.signal;
    signal->connect([&ok, &out](const RFID::Error& e, const nlohmann::json& j) {
        if (e.code() != 0)
            return;
        ok = true;
        out = j;
    });
    if (!post(m)) {
        signal->disconnect_all();
        return false;
    }
    bool answered = waitReply(signal->semaphore(), [this] { return isRunning(); });
    signal->disconnect_all();
    if (!answered) {
        setError(RFID::Error::CommandTimeout, "");
        return false;
    }
    if (ok)
        result = out;
    return ok;
}

// ---------------------------------------------------------------------------
// Commands: the handlers on the manager thread

namespace {

// Error for a template name that no card reader matches.
RFID::Error unknownTemplate(const std::string& templateName)
{
    return RFID::Error(RFID::Error::UnknownCardTemplate, "Unknown card template: " + Log::cut(templateName));
}

} // namespace

// Decides whether a card command may run and leaves m_cardReader set for it; an empty error means
// ready. In order it refuses: not initialised, RF off (Idle), no card, SAMs enabled but none
// present, then the template. "" or "auto" keeps the reader chosen for the card; another name
// builds a new reader unless the current one already has that name. Current reader A, request B
// that the factory knows: m_cardReader becomes B for this and later commands; an unknown C is
// refused and A stays.
RFID::Error Manager::Impl::checkReadyForCardOperation(const std::string& templateName)
{
    Manager::State state = m_state.load();
    if (state == Manager::Initializing || state == Manager::Error)
        return RFID::Error(RFID::Error::DeviceNotInitialized, "");
    if (state == Manager::Idle)
        return RFID::Error(RFID::Error::DeviceRFNotEnabled, "");
    if (!m_tag)
        return RFID::Error(RFID::Error::CardNotPresent, "");
    std::vector<std::shared_ptr<NFC::SAM>> list = cardReaderSams();
    if (m_config.samEnabled() && list.empty())
        return RFID::Error(RFID::Error::NoActiveSAM, "");
    const bool named = !templateName.empty() && templateName != "auto";
    if (named && (!m_cardReader || m_cardReader->name() != templateName)) {
        // A name without a reader is refused; the reader chosen for the
        // card stays for the commands after it.
        std::shared_ptr<CardReader> chosen = CardReaderFactory::createFromTemplateName(templateName, m_tag, list, 0);
        if (!chosen)
            return unknownTemplate(templateName);
        m_cardReader = std::move(chosen);
    }
    if (m_cardReader)
        return RFID::Error();
    return unknownTemplate(templateName);
}

// Allowed only from Idle, Searching or CardFound; stores the automatic-read choice and log counts
// for later reads and switches to Searching, even from CardFound, where the next search replaces
// m_tag. Any other state answers DeviceNotInitialized.
void Manager::Impl::onMessage(EnableRFMessage m)
{
    log(Level::Info, "Enabling RF (autoread=%d, usageLogs=%lu, topupLogs=%lu).", int(m.autoRead), m.usageLogs,
        m.topupLogs);
    RFID::Error result;
    bool ran = guarded("Enabling RF", [&] {
        Manager::State state = m_state.load();
        if (state == Manager::Idle || state == Manager::Searching || state == Manager::CardFound) {
            m_autoRead = m.autoRead;
            m_usageLogs = m.usageLogs;
            m_topupLogs = m.topupLogs;
            setState(Manager::Searching);
        } else {
            setError(RFID::Error::DeviceNotInitialized, "");
            result = error();
        }
    });
    if (!ran)
        result = error();
    reply(*m.reply.signal, result, std::shared_ptr<Card>());
}

void Manager::Impl::onMessage(DisableRFMessage m)
{
    log(Level::Info, "Disabling RF.");
    RFID::Error result;
    bool ran = guarded("Disabling RF", [&] {
        Manager::State state = m_state.load();
        if (state == Manager::Idle || state == Manager::Searching || state == Manager::CardFound) {
            // Going Idle turns RF off without announcing the present card as removed.
            setState(Manager::Idle);
        } else {
            setError(RFID::Error::DeviceNotInitialized, "");
            result = error();
        }
    });
    if (!ran)
        result = error();
    reply(*m.reply.signal, result, std::shared_ptr<Card>());
}

// Creates the card and, when data is given, writes it at once; onCardData and the reply's card
// come only for a card that ended without error.
void Manager::Impl::onMessage(CreateCardMessage m)
{
    log(Level::Info, "Creating card.");
    RFID::Error result;
    std::shared_ptr<Card> card;
    bool ran = guarded("Creating card", [&] {
        RFID::Error ready = checkReadyForCardOperation(m.templateName);
        if (ready) {
            setError(ready);
            result = ready;
            return;
        }
        card = m_cardReader->create(m.prePerso);
        if (card && !m.data.empty())
            card = m_cardReader->write(m.data);
        if (!card) {
            setError(m_cardReader->error());
            result = error();
            selectAgainAfterFailure();
        }
    });
    if (!ran) {
        card.reset();
        result = error();
    }
    if (!result && card)
        announce(onCardData, "onCardData", card, true);
    reply(*m.reply.signal, result, result ? std::shared_ptr<Card>() : card);
}

void Manager::Impl::onMessage(ReadCardMessage m)
{
    log(Level::Info, "Reading card.");
    RFID::Error result;
    std::shared_ptr<Card> card;
    bool ran = guarded("Reading card", [&] {
        RFID::Error ready = checkReadyForCardOperation(m.templateName);
        if (ready) {
            setError(ready);
            result = ready;
            return;
        }
        // The log counts come from the message here, not from the ones enableRF stored.
        card = m_cardReader->read(static_cast<unsigned int>(m.usageLogs), static_cast<unsigned int>(m.topupLogs));
        if (!card) {
            setError(m_cardReader->error());
            result = error();
            selectAgainAfterFailure();
        }
    });
    if (!ran) {
        card.reset();
        result = error();
    }
    if (!result && card)
        announce(onCardData, "onCardData", card, false);
    reply(*m.reply.signal, result, result ? std::shared_ptr<Card>() : card);
}

// Checks the requested UID against the card in the field, then writes either the message's data
// or, for updateCard, the data the change leaves on a fresh read; any refusal answers without
// writing.
void Manager::Impl::onMessage(WriteCardMessage m)
{
    log(Level::Info, "Writing card.");
    RFID::Error result;
    std::shared_ptr<Card> card;
    bool ran = guarded("Writing card", [&] {
        RFID::Error ready = checkReadyForCardOperation(m.templateName);
        if (ready) {
            setError(ready);
            result = ready;
            return;
        }
        if (!m.uid.empty()) {
            // A reader that has not read its card yet would read the card in
            // the field and write to it: compare with that card's UID then.
            std::shared_ptr<Card> active = m_cardReader->activeCard();
            // Compared as text, so m.uid has to be in the same form as the card's uidstr or the
            // tag UID in hex.
            const std::string present = active ? active->uidstr() : m_tag ? String::toHex(m_tag->uid()) : "";
            log(Level::Info, "Active    Card UID : %s", present.c_str());
            log(Level::Info, "Requested Card UID : %s", Log::cut(m.uid).c_str());
            if (present != m.uid) {
                setError(RFID::Error::CardNotPresent, "Requested to write card with different UID");
                result = error();
                return;
            }
        }
        VariantMap data = m.data;
        if (m.change) {
            // This read uses the log counts stored by enableRF.
            std::shared_ptr<Card> now = m_cardReader->read(static_cast<unsigned int>(m_usageLogs),
                                                           static_cast<unsigned int>(m_topupLogs));
            if (!now) {
                setError(m_cardReader->error());
                result = error();
                selectAgainAfterFailure();
                return;
            }
            // The UID is checked again on the card just read.
            if (!m.uid.empty() && now->uidstr() != m.uid) {
                setError(RFID::Error::CardNotPresent, "Requested to write card with different UID");
                result = error();
                return;
            }
            RFID::Error refused = m.change(*now);
            if (refused) {
                setError(refused);
                result = refused;
                return;
            }
            // The changed card's whole data is written; updateCard sends no data of its own.
            data = now->data();
        }
        card = m_cardReader->write(data);
        if (!card) {
            setError(m_cardReader->error());
            result = error();
            selectAgainAfterFailure();
            return;
        }
        // Sets the same LEDs that entering CardFound sets, after a successful write.
        m_reader->setLEDs(3);
    });
    if (!ran) {
        card.reset();
        result = error();
    }
    if (!result && card)
        announce(onCardData, "onCardData", card, true);
    reply(*m.reply.signal, result, result ? std::shared_ptr<Card>() : card);
}

void Manager::Impl::onMessage(UnlockSamMessage m)
{
    log(Level::Info, "Unlocking SAM (slot=%d)", m.slot);
    RFID::Error result;
    std::shared_ptr<SAM> sam;
    bool ran = guarded("Unlocking SAM", [&] {
        std::shared_ptr<SAMManager> manager = samManager();
        sam = manager ? manager->sam(m.slot) : nullptr;
        if (!sam) {
            setError(RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized");
            result = error();
            return;
        }
        // A failed unlock answers with no SAM and the SAM's own error.
        RFID::Error e = sam->unlock(0, m.key);
        if (e) {
            setError(e);
            result = e;
            sam.reset();
        }
    });
    if (!ran) {
        sam.reset();
        result = error();
    }
    reply(*m.signal, result, sam);
}

void Manager::Impl::onMessage(SetSamEnableMessage m)
{
    log(Level::Info, "Request to enable SAM %d received", m.slot);
    setSamEnabled(m.slot, true, *m.signal);
}

void Manager::Impl::onMessage(SetSamDisableMessage m)
{
    log(Level::Info, "Request to disable SAM %d received", m.slot);
    setSamEnabled(m.slot, false, *m.signal);
}

// Refused while a card is found; otherwise the slot must hold a SAM, and the SAM manager switches
// it on or off. The reply carries the SAM only on success.
void Manager::Impl::setSamEnabled(int slot, bool enable, SamReplySignal& signal)
{
    RFID::Error result;
    std::shared_ptr<SAM> sam;
    bool ran = guarded(enable ? "Enabling SAM" : "Disabling SAM", [&] {
        if (m_state.load() == Manager::CardFound) {
            setError(RFID::Error::InvalidState, "Cannot change SAM status while processing card");
            result = error();
            return;
        }
        std::shared_ptr<SAMManager> manager = samManager();
        sam = manager ? manager->sam(slot) : nullptr;
        if (!sam) {
            setError(RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized");
            result = error();
            return;
        }
        RFID::Error e = enable ? manager->enableSam(slot) : manager->disableSam(slot);
        if (e) {
            setError(e);
            result = e;
            sam.reset();
        }
    });
    if (!ran) {
        sam.reset();
        result = error();
    }
    reply(signal, result, sam);
}

// Refused before initialisation and while a card is found; on failure out is cleared so the reply
// carries null JSON, and the time taken is logged only on success.
void Manager::Impl::onMessage(SamCommandMessage m)
{
    log(Level::Info, "Executing SAM command : %s", Log::cut(m.command).c_str());
    RFID::Error result;
    nlohmann::json out;
    bool ran = guarded("SAM command", [&] {
        Manager::State state = m_state.load();
        if (state == Manager::Initializing || state == Manager::Error) {
            setError(RFID::Error::DeviceNotInitialized, "Device not initialized");
            result = error();
            return;
        }
        if (state == Manager::CardFound) {
            setError(RFID::Error::InvalidState, "Cannot execute SAM command while processing card");
            result = error();
            return;
        }
        std::shared_ptr<SAMManager> manager = samManager();
        if (!manager) {
            setError(RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized");
            result = error();
            return;
        }
        double started = Clock::monotonicMillis();
        RFID::Error e = manager->executeSamCommand(m.slot, m.channel, m.command, m.args, out);
        if (e) {
            setError(e);
            result = e;
            out = nlohmann::json();
            return;
        }
        log(Level::Info, "SAM command executed successfully : %s", Log::cut(m.command).c_str());
        log(Level::Info, "Operation completed in %.1f msec(s)", Clock::elapsedMonotonicMillis(started));
    });
    if (!ran) {
        out = nlohmann::json();
        result = error();
    }
    reply(*m.signal, result, out);
}

void Manager::Impl::onMessage(BeepMessage m)
{
    log(Level::Info, "Beeping buzzer : vol=%d, freq=%d, on=%d, off=%d", m.volume, m.frequency, m.onMs, m.offMs);
    RFID::Error result;
    bool ran = guarded("Beeping", [&] {
        Manager::State state = m_state.load();
        if (state == Manager::Initializing || state == Manager::Error) {
            setError(RFID::Error::DeviceNotInitialized, "");
            result = error();
            return;
        }
        // The arguments are cast to the device's sizes, volume to 8 bits and frequency and times
        // to 16 bits, so larger values wrap: a frequency of 70000 reaches the device as 4464.
        if (!m_reader->beep(static_cast<uint8_t>(m.volume), static_cast<uint16_t>(m.frequency),
                            static_cast<uint16_t>(m.onMs), static_cast<uint16_t>(m.offMs))) {
            setError(RFID::Error::DeviceIOError, m_reader->error().what());
            result = error();
        }
    });
    if (!ran)
        result = error();
    reply(*m.reply.signal, result, std::shared_ptr<Card>());
}

} // namespace RFID
