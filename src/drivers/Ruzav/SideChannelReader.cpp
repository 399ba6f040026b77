/*
 * Builds side-channel commands, sends them through SideChannelTransport and turns the replies into
 * Result codes. Most commands go through simple(): one Command plus Data message, a transceive,
 * and checkMsgResponse, which maps no reply to Timeout, an unparsable one to MalformedMessage and
 * a nonzero status to GeneralError. Card traffic is wrapped. Native commands travel as APDUs of
 * class 0x90 whose 0x91 answers are reshaped into native form. ISO14443-3 frames lose their CRC on
 * the way out and get one recomputed on the way back. Two pieces of state live between calls:
 * m_recordData holds a long 0x3B write until its 0xAF continuation arrives, and m_SAMcmdTimeout
 * records whether the last SAM exchange timed out.
 */
#include "drivers/Ruzav/SideChannelReader.h"

#include "drivers/Ruzav/SideChannelTransport.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace RuzavReader {

namespace {

using Bytes = std::vector<uint8_t>;

// Reply time for every exchange made through simple() and for ISO14443-3 frames.
constexpr int AnswerTimeoutMs = 3000;
constexpr int EchoFrameMs = 1000;
constexpr uint8_t EchoByte = 99;
// This status still yields GeneralError, but it is not logged as erroneous.
constexpr uint8_t StatusNotAnswered = 0x56;
// Fixed bytes the terminal expects before an identifier list.
const Bytes AidListHeader{0x01, 0x02, 0x03, 0x04};
// DESFire write record, its continuation and its single-frame form.
constexpr uint8_t WriteRecord = 0x3B;
constexpr uint8_t AdditionalFrame = 0xAF;
constexpr uint8_t WriteRecordWhole = 0x8B;
// A 0x3B command longer than this many bytes (code included) is held back and answered with 0xAF;
// see passThroughAPDU.
constexpr std::size_t MaxRecordFrame = 56;

uint8_t byteOf(SideChannelCommands code)
{
    return static_cast<uint8_t>(code);
}

// The empty string passes, so readAIDs checks emptiness separately.
bool isHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

SideChannelReader::SideChannelReader(SideChannelTransport& transport) : m_transport(transport) {}

// No reply (nothing arrived in time) gives Timeout; a reply that failed to parse gives
// MalformedMessage; otherwise the status byte decides.
int SideChannelReader::checkMsgResponse(const std::shared_ptr<SideChannelMsg>& msg)
{
    if (!msg)
        return Timeout;
    if (!msg->valid()) {
        Log::error("[Ruzav] Malformed message received");
        return MalformedMessage;
    }
    return getResult(msg);
}

// A message without a Status tag, or with status 0, counts as success; every other status is
// GeneralError.
int SideChannelReader::getResult(const std::shared_ptr<SideChannelMsg>& msg)
{
    if (!msg->hasTAG(TAGs::Status))
        return Success;
    Bytes status = msg->popTAG(TAGs::Status);
    if (status.empty() || status[0] == 0)
        return Success;
    if (status[0] != StatusNotAnswered)
        Log::error("[Ruzav] Erroneous status received: %d", status[0]);
    return GeneralError;
}

std::shared_ptr<SideChannelMsg> SideChannelReader::makeCommand(SideChannelCommands code)
{
    auto msg = SideChannelMsg::make();
    msg->pushTAG(TAGs::Command, {byteOf(code)});
    return msg;
}

// Common one-message exchange. On failure errorLine is logged with the result as its only format
// argument. The raw reply goes back through answer even on failure, and it may be null.
int SideChannelReader::simple(SideChannelCommands code, const Bytes& data, const char* debugLine,
                              const char* errorLine, std::shared_ptr<SideChannelMsg>* answer)
{
    if (debugLine)
        Log::debug("%s", debugLine);
    auto msg = makeCommand(code);
    msg->pushTAG(TAGs::Data, data);
    auto reply = m_transport.transceive(msg, AnswerTimeoutMs);
    int result = checkMsgResponse(reply);
    if (result != Success && errorLine)
        Log::error(errorLine, result);
    if (answer)
        *answer = reply;
    return result;
}

int SideChannelReader::setLEDs(uint8_t mask)
{
    return simple(SideChannelCommands::SET_LEDS, {mask},
                  String::format("[Ruzav] Sending SET_LEDS command with mask: 0x%02X", mask).c_str(),
                  "[Ruzav] Error received in SET_LEDS response: %d");
}

int SideChannelReader::setHardwareUIconfig(uint8_t config)
{
    return simple(SideChannelCommands::setHardwareUIconfig, {config}, "[Ruzav] Sending setHardwareUIconfig command...",
                  "[Ruzav] Error received in setHardwareUIconfig response: %d");
}

int SideChannelReader::passThroughEnable(uint8_t enable)
{
    return simple(SideChannelCommands::passThroughEnable, {enable}, "[Ruzav] Sending passThroughEnable command...",
                  nullptr);
}

int SideChannelReader::setPassBackTimeout(const Bytes& bytes)
{
    return simple(SideChannelCommands::SetPassBackTimeout, bytes, "[Ruzav] Sending SetPassBackTimeout command...",
                  "[Ruzav] Error received in SetPassBackTimeout response: %d");
}

int SideChannelReader::nonEMVcardOver(uint8_t value)
{
    return simple(SideChannelCommands::NonEMVcardOver, {value}, "[Ruzav] Sending NonEMVcardOver command...",
                  "[Ruzav] Error received in NonEMVcardOver response: %d");
}

int SideChannelReader::powerOffSAM(int slot)
{
    return simple(SideChannelCommands::SAMPowerOff, {static_cast<uint8_t>(slot)},
                  "[Ruzav] Sending SAMPowerOff command...", nullptr);
}

int SideChannelReader::setSAMclock(int slot)
{
    return simple(SideChannelCommands::setSAMclock,
                  {static_cast<uint8_t>(slot), 0x01, 0x01, 0x01, 0x1A, 0x02, 0x01, 0x96},
                  "[Ruzav] Sending SAM configuration command (setSAMclock)...", nullptr);
}

// The ATR bytes are inserted at the front of atr; anything already in it stays after them.
int SideChannelReader::powerOnSAM(int slot, Bytes& atr)
{
    std::shared_ptr<SideChannelMsg> answer;
    int result = simple(SideChannelCommands::SAMPowerOn, {static_cast<uint8_t>(slot)},
                        "[Ruzav] Sending SAMPowerOn command...", "[Ruzav] Error received in SAMPowerOn response: %d",
                        &answer);
    if (result == Success) {
        Bytes data = answer->popTAG(TAGs::Data);
        atr.insert(atr.begin(), data.begin(), data.end());
    }
    return result;
}

// The slot number precedes the APDU. A timeout sets m_SAMcmdTimeout, and any answered exchange
// clears it. Only SW1 0x90 counts as success and fills response without the status word. Once a
// status word is read, status gets SW1*256+SW2: 6A 82 gives 27266 and GeneralError, with response
// untouched.
int SideChannelReader::SAMpassThroughAPDU(int slot, const Bytes& apdu, Bytes& response, int& status)
{
    Log::debug("[Ruzav] Sending 7816 command 0x%02X", apdu.size() > 1 ? apdu[1] : 0);
    Bytes data{static_cast<uint8_t>(slot)};
    data.insert(data.end(), apdu.begin(), apdu.end());
    std::shared_ptr<SideChannelMsg> answer;
    int result = simple(SideChannelCommands::SAMpassThroughAPDU, data, nullptr, nullptr, &answer);
    if (result != Success) {
        Log::error("[Ruzav] Error received in passThroughAPDU response: %d", result);
        if (result == Timeout) {
            Log::error("[Ruzav] SAM command timeout ===> Set m_SAMcmdTimeout");
            m_SAMcmdTimeout = true;
        }
        return result;
    }
    m_SAMcmdTimeout = false;
    Bytes reply = answer->popTAG(TAGs::Data);
    if (reply.size() < 2) {
        Log::error("[Ruzav] SAM answer without a status word (%zu bytes)", reply.size());
        return MalformedMessage;
    }
    uint8_t sw1 = reply[reply.size() - 2];
    uint8_t sw2 = reply[reply.size() - 1];
    if (sw1 == 0x90) {
        Log::debug("[Ruzav] SW1SW2 received: 0x%02X%02X", sw1, sw2);
        response.assign(reply.begin(), reply.end() - 2);
    } else {
        Log::error("[Ruzav] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X", sw1, sw2);
        result = GeneralError;
    }
    status = sw1 * 256 + sw2;
    Log::debug("[Ruzav] Status returned: %d", status);
    return result;
}

// Sends one ECHO, then reads ECHO frames until one carrying a status arrives. When receiveFrame
// yields no message, checkMsgResponse returns Timeout at once. The 10-second limit therefore only
// matters while status-less ECHO frames keep arriving.
int SideChannelReader::echo()
{
    const double start = m_timing.monotonicMillis();
    Log::debug("[Ruzav] Sending ECHO command...");
    auto msg = makeCommand(SideChannelCommands::ECHO);
    msg->pushTAG(TAGs::Data, {EchoByte});
    if (!m_transport.transmit(msg)) {
        Log::error("[Ruzav] Failed to connect to Side Channel");
        return GeneralError;
    }
    for (;;) {
        // Taken before the wait, so the limit check sees the time up to the start of this frame.
        long elapsed = m_timing.elapsedSeconds(start);
        // Notifications meanwhile are kept for the card search.
        auto answer = m_transport.receiveFrame(byteOf(SideChannelCommands::ECHO), EchoFrameMs);
        int result = checkMsgResponse(answer);
        if (result != Success) {
            Log::error("[Ruzav] Error %d occurred while receiving message", result);
            return result;
        }
        if (answer->hasTAG(TAGs::Status)) {
            Log::info("[Ruzav] ECHO command received ===> Check echo byte");
            Bytes data = answer->popTAG(TAGs::Data);
            // The echoed data must begin with EchoByte; any other answer that has a status gives
            // GeneralError.
            if (!data.empty() && data[0] == EchoByte)
                return Success;
            Log::error("[Ruzav] ECHO command error");
            return GeneralError;
        }
        if (elapsed > 10) {
            Log::error("[Ruzav] Timeout occurred while waiting for card");
            return Timeout;
        }
    }
}

// Identifiers are the keys of rfid.cardTypes.desfire in the JSON configuration, and their values
// are ignored. A missing rfid, cardTypes or desfire returns true and leaves aids unchanged. A
// wrong type, a non-hex or empty key, an unreadable file or bad JSON is logged and returns false,
// possibly after some keys were already appended.
bool SideChannelReader::readAIDs(std::vector<Bytes>& aids)
{
    try {
        std::ifstream in(m_configPath);
        if (!in)
            throw std::runtime_error("cannot open " + m_configPath);
        nlohmann::json doc = nlohmann::json::parse(in);
        nlohmann::json desfire;
        if (doc.contains("rfid")) {
            const nlohmann::json& rfid = doc["rfid"];
            if (!rfid.is_object())
                throw std::runtime_error("\"rfid\" is not an object");
            if (rfid.contains("cardTypes")) {
                const nlohmann::json& types = rfid["cardTypes"];
                if (!types.is_object())
                    throw std::runtime_error("\"cardTypes\" is not an object");
                if (types.contains("desfire"))
                    desfire = types["desfire"];
            }
        }
        if (desfire.is_null())
            return true;
        if (!desfire.is_object())
            throw std::runtime_error("\"desfire\" is not an object");
        for (const auto& item : desfire.items()) {
            if (!isHex(item.key()) || item.key().empty())
                throw std::runtime_error("application identifier \"" + item.key() + "\" is not hex text");
            aids.push_back(String::fromHex(item.key()));
        }
        return true;
    } catch (const std::exception& e) {
        Log::error("[Ruzav] Cannot read the AIDs from %s: %s", m_configPath.c_str(), e.what());
        return false;
    }
}

// InitAIDlist goes first, then every identifier in one AddAID. The terminal must answer with one
// result byte per identifier, each of them zero. An empty list is replaced by the two default
// identifiers.
int SideChannelReader::configAIDs()
{
    int result = simple(SideChannelCommands::InitAIDlist, AidListHeader, "[Ruzav] Sending InitAIDlist command...",
                        "[Ruzav] Error received in InitAIDlist response: %d");
    if (result != Success)
        return result;
    std::vector<Bytes> aids;
    if (!readAIDs(aids))
        return GeneralError;
    Log::info("[Ruzav] AIDs Number Found: %d", static_cast<int>(aids.size()));
    if (aids.empty()) {
        Log::info("[Ruzav] No AIDs Found ===> Using default AIDs (A9C002, A9C003)");
        aids = {{0xA9, 0xC0, 0x02}, {0xA9, 0xC0, 0x03}};
    }
    Bytes data = AidListHeader;
    // Each entry is 0x01, the length, then the identifier; A9C002 adds 01 03 A9 C0 02 after the
    // header.
    for (const Bytes& aid : aids) {
        data.push_back(0x01);
        data.push_back(static_cast<uint8_t>(aid.size()));
        data.insert(data.end(), aid.begin(), aid.end());
    }
    std::shared_ptr<SideChannelMsg> answer;
    result = simple(SideChannelCommands::AddAID, data, "[Ruzav] Sending AddAID command...",
                    "[Ruzav] Error received in AddAID response: %d", &answer);
    if (result != Success)
        return result;
    Bytes results = answer->popTAG(TAGs::Data);
    if (results.size() != aids.size()) {
        Log::error("[Ruzav] AIDs Config Failure (Wrong Results Number)");
        return AIDsConfigFailure;
    }
    for (uint8_t r : results) {
        if (r != 0) {
            Log::error("[Ruzav] AIDs Config Failure: %d", r);
            return AIDsConfigFailure;
        }
    }
    return Success;
}

// Wraps a native command (code, then data) as the APDU 90 code 00 00 [Lc data] 00, and unwraps the
// answer as SW2 followed by the data. Only SW1 0x91 is accepted. Example: 6A becomes 90 6A 00 00
// 00, and the answer 01 02 91 00 gives 00 01 02. When a long write is held back, response is
// appended to rather than cleared.
int SideChannelReader::passThroughAPDU(const Bytes& command, Bytes& response, int timeoutMs)
{
    Log::debug("[Ruzav] APDU request(%d): %s", static_cast<int>(command.size()), String::toHex(command).c_str());
    if (command.empty()) {
        m_recordData.clear();
        Log::error("[Ruzav] Empty pass-through command");
        return GeneralError;
    }
    uint8_t code = command[0];
    Bytes wrapped = command;
    // The long write is stored whole and 0xAF is returned, so the caller's next AF frame carries
    // the rest and both go out together.
    if (code == WriteRecord && command.size() > MaxRecordFrame) {
        Log::info("[Ruzav] Store data of 0x3B command and return 0xAF");
        m_recordData = command;
        response.push_back(AdditionalFrame);
        return Success;
    }
    // The continuation's data, without its AF code, joins the stored command and goes out as one
    // 0x8B command. Any other command discards the stored part.
    if (!m_recordData.empty() && code == AdditionalFrame) {
        Log::info("[Ruzav] APDU command = Stored first part data + Second part data");
        wrapped = m_recordData;
        wrapped.insert(wrapped.end(), command.begin() + 1, command.end());
        code = WriteRecordWhole;
    }
    m_recordData.clear();
    Log::debug("[Ruzav] Sending passThroughAPDU command 0x%02X", code);
    Log::debug("[Ruzav] Sending command: %02X", code);
    if (wrapped.size() - 1 > 255) {
        // Lc is one byte: such a command cannot be wrapped.
        Log::error("[Ruzav] Pass-through command of %zu data bytes is too long", wrapped.size() - 1);
        return GeneralError;
    }
    Bytes apdu{0x90, code, 0x00, 0x00};
    if (wrapped.size() > 1) {
        apdu.push_back(static_cast<uint8_t>(wrapped.size() - 1));
        apdu.insert(apdu.end(), wrapped.begin() + 1, wrapped.end());
    }
    apdu.push_back(0x00);
    auto msg = makeCommand(SideChannelCommands::passThroughAPDU);
    msg->pushTAG(TAGs::Data, apdu);
    auto answer = m_transport.transceive(msg, timeoutMs);
    int result = checkMsgResponse(answer);
    if (result != Success) {
        Log::error("[Ruzav] Error received in passThroughAPDU response: %d", result);
        return result;
    }
    Bytes data = answer->popTAG(TAGs::Data);
    if (data.size() < 2) {
        Log::error("[Ruzav] Card answer without a status word (%zu bytes)", data.size());
        return MalformedMessage;
    }
    response.clear();
    uint8_t sw1 = data[data.size() - 2];
    uint8_t sw2 = data[data.size() - 1];
    if (sw1 != 0x91) {
        Log::error("[Ruzav] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X", sw1, sw2);
        return GeneralError;
    }
    response.push_back(sw2);
    response.insert(response.end(), data.begin(), data.end() - 2);
    return Success;
}

// Sends the fixed APDU 90 20 00 00 00 with a 1-second reply time. Only the status word 91 1C means
// present; anything else, or no answer, is reported as removal.
bool SideChannelReader::checkDESFirePresence()
{
    auto msg = makeCommand(SideChannelCommands::passThroughAPDU);
    msg->pushTAG(TAGs::Data, {0x90, 0x20, 0x00, 0x00, 0x00});
    auto answer = m_transport.transceive(msg, 1000);
    int result = checkMsgResponse(answer);
    if (result != Success) {
        Log::error("[Ruzav] Card removed (Error returned: %d)", result);
        return false;
    }
    Bytes data = answer->popTAG(TAGs::Data);
    if (data.size() < 2) {
        Log::error("[Ruzav] Card removed (answer of %zu bytes)", data.size());
        return false;
    }
    uint8_t sw1 = data[data.size() - 2];
    uint8_t sw2 = data[data.size() - 1];
    if (sw1 != 0x91 || sw2 != 0x1C) {
        Log::error("[Ruzav] Card removed (SW1SW2 received: 0x%02X%02X)", sw1, sw2);
        return false;
    }
    return true;
}

// The ISO/IEC 14443 type A CRC, starting from 0x6363; callers append it low byte first.
uint16_t SideChannelReader::CRC(const Bytes& bytes)
{
    uint16_t crc = 0x6363;
    for (uint8_t b : bytes) {
        uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
        t = static_cast<uint8_t>(t ^ (t << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
    }
    return crc;
}

// frame must end in two CRC bytes, which are not sent. The data starts with the time-out as two
// big-endian bytes, then 5 for code 0xA2 or 7 otherwise, then the bit count without the CRC.
// Example: a 4-byte frame at 30 ms gives 00 1E 07 00 10 followed by its first two bytes.
int SideChannelReader::sendCmdISO14443_3(const Bytes& frame, Bytes& response, int timeoutMs)
{
    if (frame.size() < 3) {
        Log::error("[Ruzav] ISO14443-3 frame of %zu bytes has no command", frame.size());
        return GeneralError;
    }
    const std::size_t bits = (frame.size() - 2) * 8;
    Bytes data{static_cast<uint8_t>((timeoutMs >> 8) & 0xFF), static_cast<uint8_t>(timeoutMs & 0xFF),
               static_cast<uint8_t>(frame[0] == 0xA2 ? 5 : 7), static_cast<uint8_t>((bits >> 8) & 0xFF),
               static_cast<uint8_t>(bits & 0xFF)};
    data.insert(data.end(), frame.begin(), frame.end() - 2);
    Log::debug("[Ruzav] ISO14443-3 request(%d): %s", static_cast<int>(frame.size()), String::toHex(frame).c_str());
    Log::debug("[Ruzav] Sending ISO14443_3 command 0x%02X", frame[0]);
    auto msg = makeCommand(SideChannelCommands::ISO14443_3);
    msg->pushTAG(TAGs::Data, data);
    auto answer = m_transport.transceive(msg, AnswerTimeoutMs);
    int result = checkMsgResponse(answer);
    Bytes reply;
    if (result == Success) {
        reply = answer->popTAG(TAGs::Data);
        if (reply.size() < 2) {
            Log::error("[Ruzav] ISO14443-3 answer of %zu bytes", reply.size());
            result = MalformedMessage;
        }
    }
    // On failure, a 0x60 frame whose next two bytes are both nonzero gets eight 0x99 bytes in
    // response, and the error code is still returned.
    if (result != Success) {
        Log::error("[Ruzav] Error received in ISO14443-3 response: %d", result);
        if (frame[0] == 0x60 && frame[1] != 0 && frame[2] != 0) {
            Log::error("[Ruzav] Error during LUC Get Version command ===> Return dummy version!");
            response.assign(8, 0x99);
        }
        return result;
    }
    Log::debug("[Ruzav] Data received(%d): %s", static_cast<int>(reply.size()), String::toHex(reply).c_str());
    // The first two reply bytes are dropped, and the rest gets a fresh CRC. The single byte 0x0A
    // answering a 0xA2 frame is returned bare.
    response.assign(reply.begin() + 2, reply.end());
    if (frame[0] == 0xA2 && response.size() == 1 && response[0] == 0x0A) {
        Log::debug("[Ruzav] Successful UL write execution ===> Return ACK (0x0A) without CRC");
        return Success;
    }
    uint16_t crc = CRC(response);
    response.push_back(static_cast<uint8_t>(crc & 0xFF));
    response.push_back(static_cast<uint8_t>(crc >> 8));
    return Success;
}

// Polls with 60 00 00, where the zeros take the CRC's place so only 60 is sent, with a 30 ms
// time-out. On any error it sends NonEMVcardOver(2) before reporting the card absent.
bool SideChannelReader::isLUCcardPresent(int timeoutMs)
{
    (void)timeoutMs;
    Bytes response;
    int result = sendCmdISO14443_3({0x60, 0x00, 0x00}, response, 30);
    if (result != Success) {
        Log::debug("[Ruzav] LUC card removed - error returned: %d", result);
        nonEMVcardOver(2);
        return false;
    }
    return true;
}

} // namespace RuzavReader
