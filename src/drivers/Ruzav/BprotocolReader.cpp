/*
 * Drives a Ruzav payment reader with B-protocol and N-protocol requests over a BprotocolTransport.
 * Most commands go through exchange: makeCommand builds a Request whose first field is the command
 * code, the transport sends it and waits for one reply, and checkMsgResponse maps that reply to
 * Success, Timeout, MalformedMessage or the reader's numeric code. switchAntenna and
 * updateParamsFirmware transmit once and then read notifications until another message type or a
 * time limit ends them. m_tapModeEnabled caches tap mode between enableRF and disableRF.
 */
#include "drivers/Ruzav/BprotocolReader.h"

#include "drivers/Ruzav/BprotocolTransport.h"
#include "drivers/Ruzav/TokenMask.h"

#include "Vastrel/Base64.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace RuzavReader {

namespace {

// Wait for a plain command's single reply; handshake uses 1000 ms instead.
constexpr int AnswerTimeoutMs = 3000;
// Wait per message in the notification loops; a gap this long ends them with Timeout.
constexpr int NoticeTimeoutMs = 5000;
// Limit on the Base64 text of the compressed trip data.
constexpr std::size_t MaxTripDataBase64 = 256;
const char* const FirmwareMarker = "RuzavFW.mfh";

// Two uppercase hex digits: a command with value 0x1A is sent as "1A".
std::string codeText(Command command)
{
    return String::format("%02X", static_cast<int>(command));
}

} // namespace

BprotocolReader::BprotocolReader(BprotocolTransport& transport) : m_transport(transport) {}

std::shared_ptr<BprotocolMsg> BprotocolReader::makeCommand(Command command, MessageType type, bool isNprotocol)
{
    auto msg = BprotocolMsg::make();
    msg->m_isNprotocol = isNprotocol;
    msg->m_messageType = type;
    msg->pushFID(CommandCode, codeText(command));
    return msg;
}

// The null check comes first so a missing reply is never dereferenced.
int BprotocolReader::checkMsgResponse(const std::shared_ptr<BprotocolMsg>& answer)
{
    if (!answer)
        return Timeout;
    if (!answer->valid()) {
        Log::info("[Ruzav] Malformed Message");
        return MalformedMessage;
    }
    return getResult(answer);
}

// Examples: no R field or "000" gives Success; "004" is an approval, also Success; "022" parses
// "22" to 22, the code enableRF and disableRF test; "130" gives 30; "100" parses to 0 and becomes
// GeneralError.
int BprotocolReader::getResult(const std::shared_ptr<BprotocolMsg>& answer)
{
    std::string r = answer->popFID(ResultCode);
    if (r.empty() || r == "000")
        return Success;
    if (r.size() == 3 && r[0] == '0' && r[1] == '0' && r[2] >= '1' && r[2] <= '9') {
        Log::error("[Ruzav] Reader returned approval code: %s", r.c_str());
        return Success;
    }
    Log::error("[Ruzav] Reader returned error: %s", r.c_str());
    int code = 0;
    try {
        code = static_cast<int>(String::toInteger(r.substr(1), 10));
    } catch (const std::invalid_argument&) {
        code = 0;
    }
    // A failure must never read as success ("100" would give 0).
    return code == 0 ? GeneralError : code;
}

// fill adds fields after the command code; answer, when given, gets the reply even when it is null
// or carries an error code.
int BprotocolReader::exchange(Command command, bool isNprotocol, int timeoutMs, std::shared_ptr<BprotocolMsg>* answer,
                              const std::function<void(BprotocolMsg&)>& fill)
{
    auto msg = makeCommand(command, Request, isNprotocol);
    if (fill)
        fill(*msg);
    auto reply = m_transport.transceive(msg, timeoutMs);
    if (answer)
        *answer = reply;
    return checkMsgResponse(reply);
}

int BprotocolReader::appInfo(bool isNprotocol, std::string& version, const char* line)
{
    Log::debug("%s", line);
    std::shared_ptr<BprotocolMsg> answer;
    int result = exchange(Command::GetAppInfo, isNprotocol, AnswerTimeoutMs, &answer);
    // Retried once when the first try fails or the reply is not a GetAppInfo answer ("80"); only
    // the retry's result is checked, not its code.
    if (result != Success || answer->popFID(CommandCode) != "80") {
        Log::debug("[Ruzav] Re-sending command GetAppInfo...");
        result = exchange(Command::GetAppInfo, isNprotocol, AnswerTimeoutMs, &answer);
        if (result != Success)
            return result;
    }
    version = answer->popFID(InfoText);
    return Success;
}

// The fixed values are set whatever happens; firmware is empty when GetAppInfo fails, and the
// terminal id is fetched regardless of the returned result.
int BprotocolReader::getInfo(Info& info)
{
    info.numberOfSlots = 4;
    info.numberOfLEDs = 4;
    info.model = "Ruzav";
    info.manufacturer = "Terminal Technologies";
    std::string firmware;
    int result = appInfo(false, firmware, "[Ruzav] Sending command GetAppInfo...");
    info.firmware = result == Success ? firmware : "";
    m_transport.getTerminalId(info.terminalId);
    return result;
}

int BprotocolReader::getMaintenanceAppVersion(std::string& version)
{
    return appInfo(true, version, "[Ruzav] Sending command GetAppInfo to N-protocol...");
}

int BprotocolReader::setTerminalDateTime()
{
    Log::debug("[Ruzav] Sending command SyncTime to N-protocol...");
    std::shared_ptr<BprotocolMsg> answer;
    int result = exchange(Command::SyncTime, true, AnswerTimeoutMs, &answer);
    // Same single retry as appInfo with "91" expected; the retry's reply is not kept.
    if (result != Success || answer->popFID(CommandCode) != "91") {
        Log::debug("[Ruzav] Re-sending command SyncTime...");
        result = exchange(Command::SyncTime, true, AnswerTimeoutMs);
    }
    return result;
}

int BprotocolReader::switchAntenna()
{
    // Elapsed seconds are sampled before each wait, so a final answer received during the wait
    // that began at 15 s still counts as Success even if it arrives near 20 s.
    const double start = m_timing.monotonicMillis();
    auto msg = makeCommand(Command::TermCless, Request, false);
    msg->pushsFID(AntennaOption, "3");
    Log::debug("[Ruzav] Sending command TermCless...");
    if (!m_transport.transmit(msg))
        return GeneralError;
    for (;;) {
        long elapsed = m_timing.elapsedSeconds(start);
        auto answer = m_transport.receive(NoticeTimeoutMs);
        int result = checkMsgResponse(answer);
        // Code 30 means tap mode is already active.
        if (result == 30) {
            Log::info("[Ruzav] Already in TAP mode ===> Return Success");
            return Success;
        }
        if (result != Success)
            return result;
        if (answer->m_messageType != Notification) {
            if (elapsed < 16)
                return Success;
            break;
        }
        if (elapsed > 15)
            break;
    }
    Log::error("[Ruzav] Timeout occurred during antenna switching");
    return Timeout;
}

int BprotocolReader::enableRF()
{
    Log::debug("[Ruzav] Sending command TapModeStart...");
    // The cached flag skips the exchange; it is set only after a Success below and cleared by
    // disableRF.
    if (m_tapModeEnabled) {
        Log::info("Tap Mode already enabled ===> Return Success");
        return Success;
    }
    auto fill = [](BprotocolMsg& m) { m.pushFID(TapModeOption, "2"); };
    int result = exchange(Command::TapModeStart, false, AnswerTimeoutMs, nullptr, fill);
    // Only a Timeout is retried, once; a code from the reader is not.
    if (result == Timeout)
        result = exchange(Command::TapModeStart, false, AnswerTimeoutMs, nullptr, fill);
    if (result == 22) {
        Log::info("[Ruzav] Already in Tap Mode ===> Return Success");
        result = Success;
    }
    if (result == Success)
        m_tapModeEnabled = true;
    return result;
}

int BprotocolReader::disableRF()
{
    // Cleared before sending, so even a failed stop makes the next enableRF send TapModeStart.
    m_tapModeEnabled = false;
    Log::debug("[Ruzav] Sending command TapModeStop...");
    int result = exchange(Command::TapModeStop, false, AnswerTimeoutMs);
    if (result == 22) {
        Log::info("[Ruzav] Not in Tap mode (Already disabled) ===> Return Success");
        return Success;
    }
    return result;
}

int BprotocolReader::handshake()
{
    Log::debug("[Ruzav] Sending command handshake...");
    int result = exchange(Command::Handshake, false, 1000);
    if (result == 30) {
        Log::info("[Ruzav] Normal response when in Tap-In mode ===> Return Success");
        return Success;
    }
    return result;
}

// Window bits 15 + 16 select the gzip wrapper. The size limit keeps the length within uInt, and
// the output buffer is sized from deflateBound so one deflate call with Z_FINISH must reach
// Z_STREAM_END; any other result throws after the stream is freed.
std::vector<uint8_t> BprotocolReader::gzip(const std::string& data)
{
    if (data.size() > 2000000000u)
        throw std::runtime_error("size may use more memory than intended when decompressing");
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate init failed");
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

int BprotocolReader::completeEMVtransaction(const std::string& tripData, std::vector<std::string>& cardData)
{
    // TapModePoll is sent even with missing or oversized trip data; the result then stays
    // NoTicketsSelected or TripDataTooBig whatever the reply says.
    auto msg = makeCommand(Command::TapModePoll, Request, false);
    int result = Success;
    bool withTripData = false;
    if (!tripData.empty()) {
        Log::info("tripData received: %s", tripData.c_str());
        std::string base64;
        try {
            base64 = Base64::encodeV(gzip(tripData));
        } catch (const std::exception& e) {
            // Nothing is sent: the transaction stays open until terminated.
            Log::error("[Ruzav] Failed to compress tripData: %s", e.what());
            return GeneralError;
        }
        Log::info("tripDataBase64(%d): %s", static_cast<int>(base64.size()), base64.c_str());
        // Example: 200 gzip bytes become 268 Base64 characters and are refused.
        if (base64.size() <= MaxTripDataBase64) {
            Log::info("//Add Base64 data to message");
            msg->pushsFID(TripData, base64);
            withTripData = true;
        } else {
            Log::error("tripData > 256 bytes! ===> Return ERROR: TripDataTooBig");
            result = TripDataTooBig;
        }
    } else {
        Log::error("No tripData received! ===> Return ERROR: NoTicketsSelected");
        result = NoTicketsSelected;
    }
    Log::debug("[Ruzav] Sending command TapModePoll...");
    auto answer = m_transport.transceive(msg, AnswerTimeoutMs);
    if (withTripData) {
        result = checkMsgResponse(answer);
        if (result != Success)
            Log::error("An error occured during EMV transaction completion: %d", result);
    }
    if (!answer) {
        Log::info("[Ruzav] No Card Data Received!");
        return result;
    }
    // Any reply, even an error or malformed one, appends four entries (UID, token, brand, PAN), ""
    // for absent fields; cardData is never cleared.
    Log::info("[Ruzav] Card Data Received:");
    std::string uid = answer->popsFID(UID);
    std::string token = answer->popFID(EMVcardToken);
    std::string brand = answer->popFID(CardBrand);
    std::string pan = answer->popFID(MaskedPAN);
    cardData.push_back(uid);
    Log::info("[Ruzav] UID: %s", uid.c_str());
    cardData.push_back(token);
    Log::info("[Ruzav] EMVcardToken: %s", maskedToken(token).c_str());
    cardData.push_back(brand);
    Log::info("[Ruzav] CardBrand: %s", brand.c_str());
    cardData.push_back(pan);
    Log::info("[Ruzav] MaskedPAN: %s", pan.c_str());
    return result;
}

int BprotocolReader::getEMVcardToken(std::vector<std::string>& cardData)
{
    Log::debug("[Ruzav] Sending command TapModePeek...");
    std::shared_ptr<BprotocolMsg> answer;
    int result = exchange(Command::TapModePeek, false, AnswerTimeoutMs, &answer);
    // An error reply is only logged; its fields are still appended below.
    if (result != Success)
        Log::error("An error occured during token retrieval: %d", result);
    if (!answer) {
        Log::info("[Ruzav] No Card Data Received!");
        return result;
    }
    Log::info("[Ruzav] Card Data Received:");
    std::string token = answer->popFID(EMVcardToken);
    std::string expiry = answer->popFID(ExpDate);
    std::string pan = answer->popFID(MaskedPAN);
    cardData.push_back(token);
    Log::info("[Ruzav] EMVcardToken: %s", maskedToken(token).c_str());
    cardData.push_back(expiry);
    Log::info("[Ruzav] ExpDate: %s", expiry.c_str());
    cardData.push_back(pan);
    Log::info("[Ruzav] MaskedPAN: %s", pan.c_str());
    return result;
}

// Reads rfid.firmwarePath from the JSON config at m_configPath; an unreadable file, bad JSON,
// missing key or non-string value logs and returns false. The marker is created empty, truncating
// any existing file.
bool BprotocolReader::createFirmwareFile()
{
    std::string directory;
    try {
        std::ifstream in(m_configPath);
        if (!in)
            throw std::runtime_error("cannot open " + m_configPath);
        nlohmann::json doc = nlohmann::json::parse(in);
        const nlohmann::json& path = doc.at("rfid").at("firmwarePath");
        if (!path.is_string())
            throw std::runtime_error("\"firmwarePath\" is not a string");
        directory = path.get<std::string>();
    } catch (const std::exception& e) {
        Log::error("[Ruzav] Cannot read the firmware path from %s: %s", m_configPath.c_str(), e.what());
        Log::error("[Ruzav] Failed to create Ruzav FW file");
        return false;
    }
    std::string file = Utils::combinePath(directory, FirmwareMarker);
    Log::error("[Ruzav] Creating Ruzav FW file %s", file.c_str());
    std::ofstream out(file, std::ios::trunc);
    if (!out) {
        Log::error("[Ruzav] Failed to create Ruzav FW file");
        return false;
    }
    return true;
}

int BprotocolReader::updateParamsFirmware(bool& willReboot, int timeoutSeconds, const Progress& progress,
                                          bool& mightReboot)
{
    const double start = m_timing.monotonicMillis();
    auto report = [&](int p, int m, int s) {
        if (progress)
            progress(p, m, s);
    };
    report(0, 0, 0);
    Log::debug("[Ruzav] Sending command CallParams...");
    auto msg = makeCommand(Command::CallParams, Request, true);
    msg->pushFID(CallParamsOption, "1");
    if (!m_transport.transmit(msg))
        return GeneralError;

    // Countdown from 1:50: each pass adds 1 % up to 94 and then holds 95, and drops a second,
    // rolling to 0:59 after 1:00 and then staying at 0:01. The first report after 0,0,0 is 1 %, 1
    // min, 49 s.
    int percent = 0;
    int minutes = 1;
    int seconds = 50;
    for (;;) {
        long elapsed = m_timing.elapsedSeconds(start);
        if (percent <= 93) {
            ++percent;
            --seconds;
            if (seconds <= 0) {
                if (minutes == 1) {
                    seconds = 59;
                    minutes = 0;
                } else {
                    seconds = 1;
                }
            }
        } else {
            percent = 95;
        }
        report(percent, minutes, seconds);

        auto answer = m_transport.receive(NoticeTimeoutMs);
        int result = checkMsgResponse(answer);
        // A null reply or an error code ends the update at once, without the closing notification;
        // 99 marks a notice carrying text.
        if (result != Success && result != 99)
            return result;
        if (result == 99) {
            std::string notice = answer->popFID(InfoText);
            // A flag already true, including one the caller passed in true, sends a repeated
            // notice to the plain log branch.
            if (notice == "Will reboot" && !willReboot) {
                willReboot = true;
                Log::warning("[Ruzav] WARNING: RFID Device will reboot. Waiting for 1 min...");
                if (minutes == 1)
                    seconds = 60;
                if (percent < 40)
                    percent = 40;
                // Six 10 s sleeps. Example: from 12 % percent is raised to 40 and reported as 50,
                // 60, 70, 80, 90, 95; seconds go 50 down to 0 when still in the first minute.
                for (int i = 0; i < 6; ++i) {
                    m_timing.sleepMillis(10000);
                    if (seconds > 9)
                        seconds -= 10;
                    if (percent < 86)
                        percent += 10;
                    else
                        percent = 95;
                    report(percent, 0, seconds);
                }
                Log::info("[Ruzav] 1 min elapsed! Continue waiting for N2 message ...");
                minutes = 0;
            } else if (notice == "Might reboot" && !mightReboot) {
                mightReboot = true;
                Log::info("[Ruzav] Reader FW udate notification received (might reboot) ===> Create RuzavFW.mfh "
                          "to continue downloading");
                // On success the update stops here without the closing notification; a failed
                // marker lets the download go on.
                if (createFirmwareFile())
                    return FWdownloadStarted;
                Log::error("[Ruzav] Failed to display taskbar ===> Continue downloading ...");
            } else {
                Log::info("[Ruzav] Reader reboot notification received: %s ===> Continue downloading",
                          notice.c_str());
            }
        }
        // Only the message type decides, so a non-notification message ends the update even with
        // code 99.
        bool finished = answer->m_messageType != Notification;
        bool overTime = elapsed > timeoutSeconds;
        if (finished || overTime) {
            // The closing CallParams is sent on both the finished and the time-limit path.
            auto closing = makeCommand(Command::CallParams, Notification, true);
            if (!m_transport.transmit(closing)) {
                Log::error("[Ruzav] TMS update failed!");
                return GeneralError;
            }
            if (!finished) {
                // Stopped by the time limit, not ended by the terminal.
                Log::error("[Ruzav] TMS update stopped after %ld s without its final answer", elapsed);
                return Timeout;
            }
            report(100, 0, 0);
            Log::info("[Ruzav] TMS update successful!");
            return Success;
        }
    }
}

} // namespace RuzavReader
