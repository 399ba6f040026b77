#pragma once
// RuzavReader::SideChannelReader: the command set of the Ruzav side channel.

#include "drivers/Ruzav/Result.h"
#include "drivers/Ruzav/SideChannelMsg.h"
#include "drivers/Ruzav/Timing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RuzavReader {

class SideChannelTransport;

enum class SideChannelCommands : uint8_t {
    ECHO = 0x00,
    setHardwareUIconfig = 0x08,
    SET_LEDS = 0x0C,
    InitAIDlist = 0x30,
    AddAID = 0x31,
    NonEMVcardOver = 0x39,
    passThroughEnable = 0x40,
    passThroughAPDU = 0x41,
    ISO14443_3 = 0x4F,
    SetPassBackTimeout = 0x55,
    SAMPowerOn = 0x60,
    SAMPowerOff = 0x61,
    SAMpassThroughAPDU = 0x62,
    setSAMclock = 0x63,
};

// Each operation is one exchange (the echo and the card search read until
// their answer) and returns a Result; none throws. Slots are the terminal's,
// counted from 1. No lock: one caller at a time.
class SideChannelReader
{
public:
    explicit SideChannelReader(SideChannelTransport& transport);

    // The configuration file whose "rfid"/"cardTypes"/"desfire" names the
    // application identifiers ("varnel.conf" until set).
    void setConfigPath(const std::string& path) { m_configPath = path; }
    void setTiming(const Timing& timing) { m_timing = timing; }

    // 202 without a message, 201 for one that did not parse, else getResult.
    static int checkMsgResponse(const std::shared_ptr<SideChannelMsg>& msg);
    // 0 without a status or with status 0; 200 otherwise (0x56 unlogged).
    static int getResult(const std::shared_ptr<SideChannelMsg>& msg);
    static std::shared_ptr<SideChannelMsg> makeCommand(SideChannelCommands code);

    // Sends 99 and reads until its echo; 202 after more than 10 s of other
    // messages or 1 s of silence.
    int echo();
    // Sends the DESFire application identifiers of the configuration (two
    // defaults without any); 208 when the terminal refuses, 200 when the
    // configuration cannot be read or names an identifier that is not hex.
    int configAIDs();
    int setHardwareUIconfig(uint8_t config);
    int passThroughEnable(uint8_t enable);
    int nonEMVcardOver(uint8_t value);
    int setLEDs(uint8_t mask);
    int setPassBackTimeout(const std::vector<uint8_t>& bytes);
    // On success the answer to reset goes in front of atr.
    int powerOnSAM(int slot, std::vector<uint8_t>& atr);
    int powerOffSAM(int slot);
    int setSAMclock(int slot);
    // response gets the data without SW1 SW2 when SW1 is 0x90; status the
    // status word whenever one came. A time-out sets samCommandTimedOut().
    int SAMpassThroughAPDU(int slot, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& response, int& status);
    // A DESFire native command in, its native answer (status, data) out. A
    // write record of more than 56 bytes is held back until its 0xAF
    // continuation and then sent whole as 0x8B.
    int passThroughAPDU(const std::vector<uint8_t>& command, std::vector<uint8_t>& response, int timeoutMs);
    bool checkDESFirePresence();
    // A frame with its two CRC bytes in, the answer with its CRC_A out.
    int sendCmdISO14443_3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& response, int timeoutMs);
    bool isLUCcardPresent(int timeoutMs);
    // CRC_A of ISO/IEC 14443-3.
    static uint16_t CRC(const std::vector<uint8_t>& bytes);

    // Reads the terminal's notifications until a card is reported: 900 for a
    // card that is not a bank card (type, UID, and for DESFire the ATS
    // appended), 901 for a bank card (type 512, result and token from its
    // Tap Result), 204 for an error notification, 201 for a record too
    // short for its own lengths, 202 after timeoutMs without a frame or more
    // than 10 s of other messages, 200 for display state 4 after a dropped
    // card notice. The token is upper-case hex.
    int searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeoutMs, int& result,
                  std::string& token, bool nonEMVdropped);
    // Reads the notifications that came while no search ran (at most ten
    // reads of timeoutMs / 10); true when one reported a card.
    bool getIdleMessages(int timeoutMs);
    // What a display state 4 after a SAM time-out asks for: the service's
    // restart. Nothing by default.
    void setRestartRequest(const std::function<void()>& request) { m_restart = request; }

    bool samCommandTimedOut() const { return m_SAMcmdTimeout; }

private:
    int simple(SideChannelCommands code, const std::vector<uint8_t>& data, const char* debugLine,
               const char* errorLine, std::shared_ptr<SideChannelMsg>* answer = nullptr);
    // Reads the identifiers; false (logged) when the configuration cannot be used.
    bool readAIDs(std::vector<std::vector<uint8_t>>& aids);
    int displayState(int state, int& type, int& result, bool nonEMVdropped);
    int cardRecord(const std::vector<uint8_t>& record, int& type, std::vector<uint8_t>& uid,
                   std::vector<uint8_t>& ats);
    int bankCard(int& type, int timeoutMs, int& result, std::string& token);
    int tapResult(const std::vector<uint8_t>& d, int& result, std::string& token);

    SideChannelTransport& m_transport;
    bool m_SAMcmdTimeout = false;
    // The first part of a long record write, until its continuation.
    std::vector<uint8_t> m_recordData;
    std::string m_configPath = "varnel.conf";
    Timing m_timing = Timing::real();
    std::function<void()> m_restart;
};

} // namespace RuzavReader
