#pragma once
// RuzavReader::BprotocolReader: the commands of the B-protocol and the N-protocol.

#include "drivers/Ruzav/BprotocolMsg.h"
#include "drivers/Ruzav/Result.h"
#include "drivers/Ruzav/Timing.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RuzavReader {

class BprotocolTransport;

enum class Command : int {
    GetAppInfo = 0x80,
    SyncTime = 0x91,
    TermCless = 0x45,
    TapModeStart = 0x85,
    TapModeStop = 0x86,
    Handshake = 0x95,
    TapModePoll = 0x87,
    TapModePeek = 0x88,
    CallParams = 0x90,
};

// What getInfo learns about the terminal.
struct Info {
    int numberOfSlots = 0;
    int numberOfLEDs = 0;
    std::string firmware;
    std::string model;
    std::string manufacturer;
    std::string terminalId;
};

// One command per operation, each a request and its answer (or a series of
// notices) through the transport; every operation returns a Result and
// blocks for at most its time-outs (a download for its whole run). The
// protocol letter is the operation's, whichever transport it runs on. No
// lock: one caller at a time.
class BprotocolReader
{
public:
    using Progress = std::function<void(int percent, int minutes, int seconds)>;

    explicit BprotocolReader(BprotocolTransport& transport);

    // The configuration file that holds "rfid"/"firmwarePath" for the
    // firmware marker file ("varnel.conf" until set).
    void setConfigPath(const std::string& path) { m_configPath = path; }
    void setTiming(const Timing& timing) { m_timing = timing; }

    static std::shared_ptr<BprotocolMsg> makeCommand(Command command, MessageType type, bool isNprotocol);
    // 202 without an answer, 201 for a body that did not parse, else getResult.
    static int checkMsgResponse(const std::shared_ptr<BprotocolMsg>& answer);
    // The 'R' field: absent or "000" to "009" is 0; otherwise the digits
    // after its first character ("E22" is 22), and 200 where those read as 0.
    static int getResult(const std::shared_ptr<BprotocolMsg>& answer);

    int getInfo(Info& info);
    int getMaintenanceAppVersion(std::string& version);
    int setTerminalDateTime();
    // Waits up to 15 s of notices for the antenna switch.
    int switchAntenna();
    int enableRF();
    int disableRF();
    int handshake();
    // Sends the trip data gzip-compressed in Base64 (206 when that is longer
    // than 256 characters, 207 without trip data: sent without it then) and
    // appends UID, token, brand and masked PAN of the answer to cardData.
    int completeEMVtransaction(const std::string& tripData, std::vector<std::string>& cardData);
    int getEMVcardToken(std::vector<std::string>& cardData);
    // Runs a parameter and firmware download; 902 after "Might reboot" once
    // the marker file is made; 202 when the notices stop for 5 s or the
    // download reaches timeoutSeconds.
    int updateParamsFirmware(bool& willReboot, int timeoutSeconds, const Progress& progress, bool& mightReboot);
    // Creates the empty "RuzavFW.mfh" in the configured firmware directory.
    bool createFirmwareFile();

    bool tapModeEnabled() const { return m_tapModeEnabled; }

    // gzip (deflate, window 15 + 16) of the bytes; throws std::runtime_error.
    static std::vector<uint8_t> gzip(const std::string& data);

private:
    int exchange(Command command, bool isNprotocol, int timeoutMs, std::shared_ptr<BprotocolMsg>* answer = nullptr,
                 const std::function<void(BprotocolMsg&)>& fill = nullptr);
    int appInfo(bool isNprotocol, std::string& version, const char* line);

    BprotocolTransport& m_transport;
    bool m_tapModeEnabled = false;
    std::string m_configPath = "varnel.conf";
    Timing m_timing = Timing::real();
};

} // namespace RuzavReader
