/*
 * Drives a card terminal reached over a PPP link on a serial device. open starts pppd or reuses a
 * running one, checking the link between steps. It then connects the UDP B-protocol channel
 * (terminal info, antenna, radio off), the TCP side channel (setup for card search, pass-through,
 * SAM slots and LEDs) and the UDP N-protocol channel (date, version, parameter and firmware
 * download). After that, enable/disable and EMV completion go to the B-protocol reader, card and
 * SAM exchanges to the side reader, and firmware updates to the N-protocol reader. Calls that
 * touch state take the recursive m_lock, and two timers call back in: a delayed first enable and
 * the abort of an EMV transaction left uncompleted.
 */
#include "drivers/Ruzav/Driver.h"

#include "drivers/Ruzav/SystemHostOperations.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace Ruzav {

namespace {

using Bytes = std::vector<uint8_t>;
using namespace RuzavReader;

// Shared by every Driver in the process. It is set when a TMS download succeeds, after which
// connectNprotocol skips date, version and download on later opens. updateFirmware clears it when
// the terminal will reboot.
std::atomic<bool> TMSupdateSucceeded{false};

// What Driver() takes; a null host: the machine's.
struct Defaults {
    // Guards host and options; the default constructor reads them, and setDefaults and
    // resetDefaults write them.
    std::mutex lock;
    std::shared_ptr<HostOperations> host;
    Driver::Options options;
};

Defaults& defaults()
{
    // A function-local static, built on first use and shared for the whole process.
    static Defaults d;
    return d;
}

std::shared_ptr<HostOperations> defaultHost()
{
    Defaults& d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    // A host set with setDefaults wins; otherwise the shared system operations are used.
    if (d.host)
        return d.host;
    return SystemHostOperations::shared();
}

Driver::Options defaultOptions()
{
    Defaults& d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    return d.options;
}

// initPPPd checks for ppp0 at most this many times, pausing pppPollPauseMs after each check.
constexpr int PppPolls = 25;
// Read, write and connect time-outs of the side-channel TCP socket, in milliseconds.
constexpr int SideChannelTimeoutMs = 10000;
// Download attempts in connectNprotocol and in updateFirmware respectively.
constexpr int OpenDownloadTries = 3;
constexpr int UpdateDownloadTries = 5;
// Wait for each DESFire pass-through answer in ISO14443_TDX4.
constexpr int CardTimeoutMs = 1000;
// How long enableLocked listens for a card-present message still in flight.
constexpr int IdleMessagesMs = 500;
// The flags text is parsed as a number and only this bit is tested.
constexpr unsigned long IffUp = 0x1; // IFF_UP of <net/if.h>

// The answer to reset reported for any MIFARE SAM: its historical bytes
// spell "MIFARE Plus SAM;".
const Bytes MifareSamAtr{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F, 0x03, 0x83, 0x4D, 0x49,
                         0x46, 0x41, 0x52, 0x45, 0x20, 0x50, 0x6C, 0x75, 0x73, 0x20, 0x53, 0x41, 0x4D, 0x3B};
// Compared byte for byte with the whole received ATR.
const Bytes HarloSamAtr{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};

std::string historicalText(const Bytes& atr)
{
    // The last 15 bytes as text, or the whole ATR when it is shorter: a 7-byte ATR is returned
    // entire.
    std::size_t from = atr.size() > 15 ? atr.size() - 15 : 0;
    return std::string(atr.begin() + static_cast<long>(from), atr.end());
}

bool isMifareSam(const std::string& text)
{
    // Exact matches only; an extra byte or a different case fails.
    return text == "MIFARE Plus SAM" || text == "MIFARE SAM AV30";
}

std::string command(const std::vector<std::string>& argv)
{
    // Builds only the log text; the real call goes through the HostOperations.
    return String::join(argv, " ");
}

} // namespace

bool Driver::tmsUpdateSucceeded()
{
    return TMSupdateSucceeded;
}

void Driver::setTmsUpdateSucceeded(bool done)
{
    TMSupdateSucceeded = done;
}

// Affects Drivers built afterwards with the default constructor; existing ones keep what they were
// given.
void Driver::setDefaults(std::shared_ptr<HostOperations> host, const Options& options)
{
    Defaults& d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    d.host = std::move(host);
    d.options = options;
}

void Driver::resetDefaults()
{
    // Back to the machine's host, which defaultHost falls back to when none is stored, and to
    // default-built Options.
    Defaults& d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    d.host.reset();
    d.options = Options();
}

Driver::Driver() : Driver(defaultHost(), defaultOptions()) {}

Driver::Driver(std::shared_ptr<HostOperations> host, const Options& options)
    : m_host(std::move(host)), m_options(options)
{
    // Each reader gets the same timing and configuration path.
    m_bReader.setTiming(m_options.timing);
    m_nReader.setTiming(m_options.timing);
    m_sideReader.setTiming(m_options.timing);
    m_nReader.setConfigPath(m_options.configPath);
    m_bReader.setConfigPath(m_options.configPath);
    m_sideReader.setConfigPath(m_options.configPath);
    // When the side reader asks for a restart, the service restart runs through the host and its
    // return code is only logged.
    m_sideReader.setRestartRequest([this] {
        int rc = m_host->restartService();
        Log::info("[Ruzav] system(%s) returned: %d", command({"systemctl", "restart", "varnel"}).c_str(), rc);
    });
    // The first-enable delay and the EMV transaction guard call back into this object when they
    // expire.
    m_initTimer.onTimeout.connect_member(this, &Driver::EMV_enableReader);
    m_transactionTimer.onTimeout.connect_member(this, &Driver::EMV_terminateTransaction);
}

Driver::Driver(const std::string& device, int baudrate) : Driver()
{
    // open's result is not kept; isOpen reports whether the connection came up.
    open(device, baudrate);
}

Driver::~Driver()
{
    // Both timers are stopped before the lock is taken, then the connections are closed if open.
    m_initTimer.stop();
    m_transactionTimer.stop();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_isOpen) {
        closeConnections();
        m_isOpen = false;
    }
}

void Driver::configure(const Settings& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Only a string "ruzavAddress" inside an rfid object changes the address. It takes effect at
    // the next open, because connectListenUDP reads it only there.
    if (settings.rfid && settings.rfid->is_object()) {
        auto address = settings.rfid->find("ruzavAddress");
        if (address != settings.rfid->end() && address->is_string())
            m_options.terminalAddress = address->get<std::string>();
    }
    // The configuration path is always replaced, even when empty, and passed on to all three
    // readers.
    m_options.configPath = settings.configPath;
    m_nReader.setConfigPath(settings.configPath);
    m_bReader.setConfigPath(settings.configPath);
    m_sideReader.setConfigPath(settings.configPath);
}

// ---- PPP link and connections ---------------------------------------------

bool Driver::isPPPup()
{
    std::string flags;
    if (!m_host->readPppFlags(flags)) {
        Log::error("[Ruzav] ppp0 interface is not up (unknwon state)");
        return false;
    }
    char* end = nullptr;
    // Base 0 accepts decimal, octal or hex: "0x1003" reads as 4099, whose bit 0x1 is set, so the
    // link counts as up.
    unsigned long value = std::strtoul(flags.c_str(), &end, 0);
    // No digits parsed means an unknown state, treated as down.
    if (end == flags.c_str()) {
        Log::error("[Ruzav] ppp0 interface is not up (unknwon state)");
        return false;
    }
    if ((value & IffUp) == 0)
        return false;
    Log::info("[Ruzav] ppp0 interface is up");
    return true;
}

bool Driver::initPPPd(const std::string& device, int baudrate, std::string* error)
{
    (void)error;
    Log::info("[Ruzav] Inside %s()", "initPPPd");
    // A link that already exists and is up is reused without touching the serial device.
    if (m_host->interfaceExists("ppp0") && isPPPup()) {
        Log::debug("[Ruzav] ppp0 interface exists and it's up ===> Return true!");
        return true;
    }
    Log::info("[Ruzav] Setting serial low_latency...");
    // The return codes of the host calls are only logged; success is judged by polling ppp0.
    int rc = m_host->setLowLatency(device);
    Log::info("[Ruzav] system(%s) returned: %d", command({"setserial", device, "low_latency"}).c_str(), rc);
    Log::info("[Ruzav] Starting pppd...");
    rc = m_host->startPppd(device, baudrate);
    Log::info("[Ruzav] system(%s) returned: %d",
              command({"pppd", device, std::to_string(baudrate), "nodetach"}).c_str(), rc);
    bool up = false;
    // Up to 25 checks; the pause follows every check, including the one that found the link up.
    for (int poll = 0; poll < PppPolls && !up; ++poll) {
        if (m_host->interfaceExists("ppp0")) {
            Log::debug("[Ruzav] ppp0 interface exists ===> Checking if it's up...");
            up = isPPPup();
        } else {
            Log::debug("[Ruzav] ppp0 interface does not exist");
        }
        m_options.timing.sleepMillis(m_options.pppPollPauseMs);
    }
    // On failure, pppd is stopped before false is returned.
    if (!up) {
        Log::error("[Ruzav] Failed to init pppd ===> kill pppd");
        m_host->stopPppd();
        return false;
    }
    return true;
}

bool Driver::connectListenUDP(UDPClient& client, UDPServer& server, unsigned short port)
{
    // The client sends to the terminal's address and port. The server listens on the same port on
    // any address, and readBytes accepts only datagrams from the connected address.
    if (!client.connect(m_options.terminalAddress, port)) {
        Log::error("[Ruzav] UDP Client Failed to connect to port %d", port);
        return false;
    }
    if (!server.listen(port, UDPServer::ANY_ADDRESS)) {
        Log::error("[Ruzav] UDP Server Failed to listen to port %d", port);
        // The connected client is closed, so a failure here leaves neither socket open.
        client.close();
        return false;
    }
    return true;
}

bool Driver::connectBprotocol()
{
    Log::info("[Ruzav] B-protocol connection init");
    if (!connectListenUDP(m_bClient, m_bServer, BprotocolPort)) {
        Log::error("[Ruzav] Failed to connect to B-protocol (port 33333)");
        return false;
    }
    // getInfo fills m_terminalInfo, which info() reports later.
    if (m_bReader.getInfo(m_terminalInfo) != Success) {
        Log::error("[Ruzav] Failed to retrieve reader info");
        return false;
    }
    if (m_bReader.switchAntenna() != Success) {
        Log::error("[Ruzav] Failed to switch the antenna to reader");
        return false;
    }
    // The radio field is left off; only enableRF switches it on.
    if (m_bReader.disableRF() != Success) {
        Log::error("[Ruzav] Failed to disable RF");
        return false;
    }
    return true;
}

bool Driver::connectSideChannel()
{
    Log::info("[Ruzav] Side Channel connection init");
    m_tcp.setReadTimeout(SideChannelTimeoutMs);
    m_tcp.setWriteTimeout(SideChannelTimeoutMs);
    m_tcp.setConnectTimeout(SideChannelTimeoutMs);
    try {
        // connect reports failure by throwing; the message is logged and the step fails.
        m_tcp.connect(m_options.terminalAddress, SideChannelPort);
    } catch (const std::exception& e) {
        Log::error("[Ruzav] An exception occurred while connecting to Side Channel (port 33330)%s", e.what());
        return false;
    }
    // Each setup step must succeed, in this order. The first failure ends the attempt, and open
    // then closes the connections.
    if (m_sideReader.echo() != Success) {
        Log::error("[Ruzav] Failed to Initialize Side Channel Comms");
        return false;
    }
    if (m_sideReader.configAIDs() != Success) {
        Log::error("[Ruzav] Failed to set AIDs");
        return false;
    }
    if (m_sideReader.setHardwareUIconfig(3) != Success) {
        Log::error("[Ruzav] Failed to enable reader's LEDs/Beeper");
        return false;
    }
    if (m_sideReader.passThroughEnable(1) != Success) {
        Log::error("[Ruzav] Failed to enable reader's Pass-Through mode");
        return false;
    }
    if (m_sideReader.setPassBackTimeout({0, 0, 0, 0}) != Success) {
        Log::error("[Ruzav] Failed to set PassBackTimeout");
        return false;
    }
    // Ends any non-EMV card session left over; its result is not checked.
    m_sideReader.nonEMVcardOver(2);
    return true;
}

bool Driver::connectNprotocol()
{
    Log::info("[Ruzav] N-protocol connection init");
    if (!connectListenUDP(m_nClient, m_nServer, NprotocolPort)) {
        Log::error("[Ruzav] Failed to connect to N-protocol (port 33332)");
        return false;
    }
    // After a TMS success in this process, the channel is only connected and nothing else is sent.
    if (TMSupdateSucceeded)
        return true;
    // Failures of the date/time and version steps are only logged; they do not stop the open.
    if (m_nReader.setTerminalDateTime() != Success)
        Log::error("[Ruzav] Failed to set Ruzav's terminal date/time ===> Continue ...");
    std::string version;
    if (m_nReader.getMaintenanceAppVersion(version) != Success)
        Log::error("[Ruzav] Failed to get maintenance app version ===> Continue ...");
    else
        Log::info("[Ruzav] Maintenance Application Version: %s", version.c_str());
    bool willReboot = false;
    bool mightReboot = false;
    auto progress = [](int, int, int) {};
    for (int tries = 1; tries <= OpenDownloadTries; ++tries) {
        int result = m_nReader.updateParamsFirmware(willReboot, m_options.downloadSeconds, progress, mightReboot);
        if (result == Success) {
            TMSupdateSucceeded = true;
            Log::info("[Ruzav] TMS update succeeded!");
            return true;
        }
        // A firmware download is running on the terminal. disableLocked ignores disables until the
        // next open or updateFirmware clears the flag.
        if (result == FWdownloadStarted) {
            m_FWdownloadInProgress = true;
            Log::info("[Ruzav] FW download started!");
            return true;
        }
        Log::error("[Ruzav] Failed to download params and/or update firmware from TMS (No of tries: %d)", tries);
        // A retry needs the link up; with the link down, the open fails.
        if (!isPPPup())
            return false;
        Log::info("[Ruzav] PPP is up ===> Retry...");
    }
    // After three failed tries with the link still up, the open goes on anyway.
    return true;
}

void Driver::closeConnections()
{
    // Closes all five, including those that were never opened.
    m_bClient.close();
    m_nClient.close();
    m_bServer.close();
    m_nServer.close();
    m_tcp.close();
}

bool Driver::open(const std::string& path, int baudrate, std::string* errorText)
{
    (void)errorText;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Cleared on every open; connectNprotocol may set it again.
    m_FWdownloadInProgress = false;
    if (m_isOpen) {
        Log::info("[Ruzav] Closing UDP/TCP connections");
        closeConnections();
        m_isOpen = false;
    }
    if (!initPPPd(path, baudrate)) {
        Log::error("[Ruzav] Failed to start pppd");
        return false;
    }
    // A failed step closes what the earlier ones connected.
    bool ok = isPPPup() && connectBprotocol() && isPPPup() && connectSideChannel() && isPPPup() &&
              connectNprotocol();
    if (!ok) {
        closeConnections();
        return false;
    }
    m_isOpen = true;
    // Slot states go back to 0, so ISO7816_slotState powers each slot on again at its first query.
    for (int& state : m_slotState)
        state = 0;
    return true;
}

bool Driver::close()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_isOpen) {
        Log::info("[Ruzav] Closing UDP/TCP connections");
        closeConnections();
        m_isOpen = false;
    }
    return true;
}

bool Driver::isOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_isOpen;
}

NFC::Driver::Info Driver::info() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Info info;
    info.type = Local;
    // Fields come from the last successful getInfo, at connect or in status(); both update results
    // are always "n/a".
    info.model = m_terminalInfo.model;
    info.manufacturer = m_terminalInfo.manufacturer;
    info.firmware = m_terminalInfo.firmware;
    info.numberOfLEDs = m_terminalInfo.numberOfLEDs;
    info.numberOfSlots = m_terminalInfo.numberOfSlots;
    info.deviceUID = m_terminalInfo.terminalId;
    info.appUpdateResult = "n/a";
    info.sysUpdateResult = "n/a";
    return info;
}

bool Driver::status()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "status");
    // A failed enable from the init timer is reported once as a false status, then cleared.
    if (m_failedToEnableReader) {
        m_failedToEnableReader = false;
        return false;
    }
    // While a card is being handled, the terminal is not queried.
    if (m_nonEMVcardPresent || m_EMVcardPresent)
        return true;
    return m_bReader.getInfo(m_terminalInfo) == Success;
}

bool Driver::reset()
{
    return true;
}

bool Driver::setLEDs(uint8_t mask)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "setLEDs");
    // Sent only while a non-EMV card is present and the mask is not 1; every other case reports
    // success without a call.
    if (mask == 1 || !m_nonEMVcardPresent)
        return true;
    return m_sideReader.setLEDs(mask) == Success;
}

bool Driver::setScreen(Screen screen)
{
    (void)screen;
    return true;
}

bool Driver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    (void)volume;
    (void)frequency;
    (void)onTime;
    (void)offTime;
    Log::debug("[Ruzav] Inside %s()", "beep");
    return true;
}

bool Driver::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    (void)lowFrequency;
    (void)highFrequency;
    return false;
}

// ---- radio field, search and bank cards -------------------------------------

bool Driver::enableRF()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "enableRF");
    // Only the first enableRF of this Driver is deferred; the init timer calls EMV_enableReader
    // after initialEnableDelayMs.
    if (!m_initialEnableReceived) {
        m_initialEnableReceived = true;
        m_enablePending = true;
        m_initTimer.start(m_options.initialEnableDelayMs);
        Log::debug("[Ruzav] Initial Enable Received ===> Enabling after 3'' (wait to complete initialization)");
        return true;
    }
    // Enables that arrive before that timer fires are dropped; a disable cancels the pending one.
    if (m_enablePending) {
        Log::debug("[Ruzav] Enable received while waiting to complete initialization ===> Ignore!");
        return true;
    }
    return enableLocked();
}

// Runs with m_lock held, from enableRF and from the init timer callback.
bool Driver::enableLocked()
{
    m_nonEMVdropped = false;
    if (m_cardDetected) {
        m_cardDetected = false;
        // After a detected card, a card-present message may still be queued. If one arrives within
        // 500 ms, the non-EMV session is marked present and dropped, so it is ended below and the
        // next searchTag is told.
        if (m_sideReader.getIdleMessages(IdleMessagesMs)) {
            Log::error("[Ruzav] NonEMVcardPresent message dropped! ===> Terminate non-EMV transaction!");
            m_nonEMVcardPresent = true;
            m_nonEMVdropped = true;
        }
    }
    // An EMV card still present is aborted with empty trip data, and the field is switched off
    // before being switched on again. A failed disable fails the enable.
    if (m_EMVcardPresent) {
        m_EMVcardPresent = false;
        std::vector<std::string> cardData;
        m_bReader.completeEMVtransaction("", cardData);
        if (!disableLocked())
            return false;
    }
    if (m_nonEMVcardPresent) {
        m_nonEMVcardPresent = false;
        m_sideReader.nonEMVcardOver(2);
    }
    // All per-card state is cleared and the transaction guard stopped before the radio is switched
    // back on.
    m_nonEMVcardType = 0;
    m_nonEMVcardUID.clear();
    m_isEV1 = false;
    m_tapResult = 0;
    m_EMVtoken.clear();
    m_transactionTimer.stop();
    Log::debug("[Ruzav] Enabling reader");
    return m_bReader.enableRF() == Success;
}

bool Driver::disableRF()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "disableRF");
    return disableLocked();
}

// Runs with m_lock held; enableLocked also uses it to turn the field off after an EMV abort.
bool Driver::disableLocked()
{
    // A disable before the delayed first enable cancels that enable, so EMV_enableReader later
    // finds nothing pending.
    if (m_enablePending) {
        Log::debug("[Ruzav] Disable Received During Initialization! ===> Do not enable reader!");
        m_enablePending = false;
        m_initTimer.stop();
    }
    // While a firmware download runs on the terminal, the disable is not sent but is still
    // reported as done.
    if (m_FWdownloadInProgress) {
        Log::debug("[Ruzav] FW Download In Progress ===> Ignore disableRF command");
        return true;
    }
    return m_bReader.disableRF() == Success;
}

void Driver::EMV_enableReader()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "EMV_enableReader");
    m_initTimer.stop();
    if (!m_enablePending)
        return; // cancelled by a disable while this call waited for the lock
    m_enablePending = false;
    Log::debug("[Ruzav] Timeout waiting reader initialization! ===> Enabling reader (initialization delay elapsed)");
    // Two attempts; if both fail, m_failedToEnableReader makes the next status() return false.
    if (enableLocked())
        return;
    Log::debug("[Ruzav] Failed to enable reader after initialization! ===> Retry");
    if (enableLocked())
        return;
    Log::debug("[Ruzav] Failed to enable reader again! ===> Set m_failedToEnableReader to reconnect");
    m_failedToEnableReader = true;
}

bool Driver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "searchTag");
    // A non-EMV card already found is only checked for presence. Its cached type and UID are
    // returned and ats is left as it was; once the card is gone, the flag is cleared and false is
    // returned.
    if (m_nonEMVcardPresent) {
        if (m_sideReader.isLUCcardPresent(timeout)) {
            type = m_nonEMVcardType;
            uid = m_nonEMVcardUID;
            return true;
        }
        m_nonEMVcardPresent = false;
        return false;
    }
    // The search works on copies, so the caller's values change only on a result handled below.
    int foundType = type;
    Bytes foundUid = uid;
    Bytes foundAts = ats;
    // The search fills m_tapResult and m_EMVtoken; the dropped flag is passed once and then
    // cleared.
    int result = m_sideReader.searchTag(foundType, foundUid, foundAts, timeout, m_tapResult, m_EMVtoken,
                                        m_nonEMVdropped);
    m_nonEMVdropped = false;
    switch (result) {
    case nonEMVcardDetected:
        m_nonEMVcardPresent = true;
        m_cardDetected = true;
        m_nonEMVcardType = foundType;
        m_nonEMVcardUID = foundUid;
        break;
    case EMVcardDetected:
        // The transaction guard starts: without EMV_completeTransaction within transactionMs,
        // EMV_terminateTransaction aborts the transaction.
        m_transactionTimer.start(m_options.transactionMs);
        m_EMVcardPresent = true;
        m_cardDetected = true;
        break;
    // No card and a tap error still count as a successful search and hand the values back.
    case Success:
    case TapError:
        break;
    default:
        return false;
    }
    type = foundType;
    uid = foundUid;
    ats = foundAts;
    return true;
}

bool Driver::EMV_getToken(std::vector<std::string>& tokens, int& result)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "EMV_getToken");
    // result is the tap result of the last search; a token, when present, is appended.
    result = m_tapResult;
    if (!m_EMVtoken.empty())
        tokens.push_back(m_EMVtoken);
    // Zero or negative counts as no error.
    if (m_tapResult < 1)
        return true;
    Log::error("[Ruzav] 'Tap Result' notification contains error %d", m_tapResult);
    return false;
}

bool Driver::EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "EMV_completeTransaction");
    result = 0;
    // The transaction guard is stopped before the completion is sent.
    m_transactionTimer.stop();
    bool ok = false;
    int r = m_bReader.completeEMVtransaction(tripData, output);
    if (r == Success) {
        ok = true;
    } else {
        Log::error("[Ruzav] ERROR (%d) during EMV transaction completion", r);
        // A non-time-out error is final and is returned in result. A time-out is retried once with
        // the same trip data; a second time-out sends empty trip data to abort, with result set to
        // Timeout. Success leaves result at 0.
        if (r != Timeout) {
            result = r;
        } else {
            r = m_bReader.completeEMVtransaction(tripData, output);
            if (r == Success) {
                ok = true;
            } else if (r != Timeout) {
                result = r;
            } else {
                result = Timeout;
                Log::error("[Ruzav] Timeout during EMV transaction completion ===> Abort transaction (Use empty "
                           "tripData)");
                m_bReader.completeEMVtransaction("", output);
            }
        }
    }
    // Whatever the outcome, the card counts as gone.
    m_EMVcardPresent = false;
    return ok;
}

bool Driver::EMV_checkPresence()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_EMVcardPresent;
}

void Driver::EMV_terminateTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "EMV_terminateTransaction");
    m_transactionTimer.stop();
    if (!m_EMVcardPresent)
        return; // completed while this call waited for the lock
    Log::error("[Ruzav] Timeout waiting write card message from BLM detected ===> Terminate transaction (Use empty "
               "tripData)!");
    std::vector<std::string> cardData;
    // The terminal is told to end the transaction with empty trip data; the return code is logged
    // whatever it is.
    int r = m_bReader.completeEMVtransaction("", cardData);
    Log::error("[Ruzav] ERROR (%d) during EMV transaction termination", r);
    m_EMVcardPresent = false;
}

// ---- card exchanges -----------------------------------------------------------

bool Driver::ISO14443_checkPresence()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // When the card is gone, the side channel is told the non-EMV session is over and the present
    // flag is cleared.
    if (m_sideReader.checkDESFirePresence())
        return true;
    m_sideReader.nonEMVcardOver(2);
    m_nonEMVcardPresent = false;
    return false;
}

bool Driver::ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO14443_TDX3");
    // 30 is the time-out argument of this exchange.
    return m_sideReader.sendCmdISO14443_3(request, response, 30) == Success;
}

bool Driver::ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO14443_TDX4");
    if (request.empty())
        return false;
    Log::debug("[Ruzav] Sending command( %d ): %02X", static_cast<int>(request.size()), request[0]);
    Log::debug("[Ruzav] m_isEV1 = %d", m_isEV1 ? 1 : 0);
    // A 0x3B command of exactly 56 bytes, or a longer one after a GetVersion showed EV1, goes in
    // two frames. All but its last 16 bytes go first; then, only if the card answers exactly 0xAF,
    // 0xAF followed by those 16 bytes. A 56-byte request gives frames of 40 and 17 bytes.
    if (request[0] == 0x3B && (request.size() == 56 || (request.size() > 56 && m_isEV1))) {
        // One split command uses up the EV1 mark.
        m_isEV1 = false;
        Bytes first(request.begin(), request.end() - 16);
        Bytes answer;
        if (m_sideReader.passThroughAPDU(first, answer, CardTimeoutMs) != Success)
            return false;
        // Any other first answer is returned as it is, and the last 16 bytes are never sent.
        if (answer == Bytes{0xAF}) {
            Bytes rest{0xAF};
            rest.insert(rest.end(), request.end() - 16, request.end());
            answer.clear();
            if (m_sideReader.passThroughAPDU(rest, answer, CardTimeoutMs) != Success)
                return false;
        }
        response = answer;
        return true;
    }
    Bytes answer;
    if (m_sideReader.passThroughAPDU(request, answer, CardTimeoutMs) != Success)
        return false;
    if (request[0] == 0x60) {
        // A GetVersion answer too short for its byte 4 shows no EV1.
        m_isEV1 = answer.size() > 4 && answer[4] == 1;
        if (m_isEV1)
            Log::info("[Ruzav] DESFire EV1 card!");
    }
    response = answer;
    return true;
}

bool Driver::ISO14443_getATS(std::vector<uint8_t>& ats)
{
    (void)ats;
    return false;
}

bool Driver::ISO14443_getATQA(uint16_t& atqa)
{
    (void)atqa;
    return false;
}

bool Driver::ISO14443_getSAK(uint8_t& sak)
{
    (void)sak;
    return false;
}

bool Driver::ISO14443_getATQB(std::vector<uint8_t>& atqb)
{
    (void)atqb;
    return false;
}

// ---- SAM slots ------------------------------------------------------------------

int Driver::ISO7816_slots() const
{
    // Slots are 0 to 3 here; the side reader is addressed with slot + 1.
    return 4;
}

int Driver::ISO7816_slotState(int slot)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO7816_slotState");
    if (slot < 0 || slot > 3)
        return 0;
    // States: 0 not yet known, 1 after a power-off, 2 after a power-on. A known state is returned
    // without asking the terminal; 0 triggers a power-on without an ATR check.
    if (m_slotState[slot] != 0)
        return m_slotState[slot];
    return ISO7816_powerOn(slot, nullptr) ? 2 : 0;
}

bool Driver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO7816_powerOn");
    if (slot < 0 || slot > 3)
        return false;
    // Reset first, so every failure path below leaves the slot at 0.
    m_slotState[slot] = 0;
    Bytes answer;
    auto powerOn = [&] {
        answer.clear();
        if (m_sideReader.powerOnSAM(slot + 1, answer) != Success) {
            Log::info("[Ruzav] Failed to activate SAM in slot(%d)", slot);
            return false;
        }
        Log::info("[Ruzav] Received ATR(% 5d): %s", static_cast<int>(answer.size()), String::toHex(answer).c_str());
        Log::info("[Ruzav] ATR historical bytes: %s", historicalText(answer).c_str());
        return true;
    };
    if (m_sideReader.setSAMclock(slot + 1) != Success) {
        Log::info("[Ruzav] Failed to activate SAM in slot(%d)", slot);
        return false;
    }
    if (!powerOn())
        return false;
    // Without an ATR pointer, any answer counts and the SAM type is not checked.
    if (!atr) {
        m_slotState[slot] = 2;
        return true;
    }
    // A MIFARE SAM is reported with the fixed ATR rather than the received one.
    if (isMifareSam(historicalText(answer))) {
        Log::info("[Ruzav] MIFARE SAM found!");
        *atr = MifareSamAtr;
        m_slotState[slot] = 2;
        return true;
    }
    if (answer == HarloSamAtr) {
        Log::info("[Ruzav] Harlo SAM found!");
        *atr = answer;
        m_slotState[slot] = 2;
        return true;
    }
    // For any other ATR the SAM is powered on once more and the MIFARE check repeated. A second
    // miss returns false with state 0 and *atr untouched.
    if (!powerOn())
        return false;
    if (isMifareSam(historicalText(answer))) {
        *atr = MifareSamAtr;
        m_slotState[slot] = 2;
        return true;
    }
    return false;
}

bool Driver::ISO7816_powerOff(int slot)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO7816_powerOff");
    if (slot < 0 || slot > 3)
        return false;
    if (m_sideReader.powerOffSAM(slot + 1) != Success) {
        Log::error("[Ruzav] Failed to powerOff SAM in slot(%d)", slot);
        return false;
    }
    // A powered-off slot keeps state 1, so slotState reports it without a new power-on.
    m_slotState[slot] = 1;
    return true;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    (void)slot;
    (void)settings;
    Log::debug("[Ruzav] Inside %s()", "ISO7816_setCommSettings");
    return true;
}

bool Driver::ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    (void)slot;
    (void)request;
    (void)response;
    Log::debug("[Ruzav] Inside %s()", "ISO7816_transceive");
    return true;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    (void)slot;
    (void)header;
    (void)data;
    (void)response;
    (void)sw;
    Log::debug("[Ruzav] Inside %s()", "ISO7816_exchangeTPDU");
    Log::error("[Ruzav] T=0 exchanges are not offered by this terminal");
    return false;
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log::debug("[Ruzav] Inside %s()", "ISO7816_exchangeAPDU");
    Log::debug("[Ruzav] APDU Header: CLA(%02X) INS(%02X) P1(%02X) P2(%02X) Lc(%02X) Le(%02X)", header.cla, header.ins,
               header.p1, header.p2, header.lc, header.le);
    Log::debug("[Ruzav] LePresent: %d - ExtAPDU: %d", header.hasLe ? 1 : 0, header.deviceFlag ? 1 : 0);
    // Short APDU: CLA INS P1 P2, then Lc when above 0, the data, and Le when present. With lc 2,
    // two data bytes and Le 0, the APDU is 8 bytes.
    Bytes apdu{header.cla, header.ins, header.p1, header.p2};
    if (header.lc > 255) {
        Log::error("[Ruzav] Lc length %d > 255", header.lc);
        return false;
    }
    if (header.lc > 0)
        apdu.push_back(static_cast<uint8_t>(header.lc));
    if (data) {
        Log::debug("[Ruzav] APDU data(%d): %s", static_cast<int>(data->size()), String::toHex(*data).c_str());
        apdu.insert(apdu.end(), data->begin(), data->end());
    }
    if (header.hasLe) {
        // Only single-byte Lc and Le are built; larger values fail the call.
        if (header.le > 255) {
            Log::error("[Ruzav] Le length %d > 255", header.le);
            return false;
        }
        apdu.push_back(static_cast<uint8_t>(header.le));
    }
    Bytes received;
    // sw comes straight from the side reader; response is set only on success and only when a
    // pointer is given.
    if (m_sideReader.SAMpassThroughAPDU(slot + 1, apdu, received, sw) != Success)
        return false;
    if (response)
        *response = received;
    return true;
}

// ---- firmware -------------------------------------------------------------------

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    (void)file;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // A download started at open no longer blocks disables.
    m_FWdownloadInProgress = false;
    rebootRequired = false;
    bool mightReboot = true; // no marker file during this update
    int result = -1;
    // Up to five attempts, stopping at the first Success.
    for (int tries = 0; tries < UpdateDownloadTries && result != Success; ++tries) {
        Log::info("[Ruzav] Starting FW download: Try(%d)", tries);
        result = m_nReader.updateParamsFirmware(rebootRequired, m_options.downloadSeconds, progress, mightReboot);
    }
    if (result != Success) {
        Log::info("[Ruzav] FW download failed ===> Return false");
        return false;
    }
    // A coming reboot clears the process-wide TMS flag, so the next open runs the N-protocol
    // download steps again.
    if (rebootRequired)
        TMSupdateSucceeded = false;
    Log::info("[Ruzav] FW download succeeded ===> Return true");
    return true;
}

} // namespace Ruzav
