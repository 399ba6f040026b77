#pragma once
// Ruzav::Driver: the Ruzav payment terminal as an NFC::Driver.

#include "drivers/Ruzav/BprotocolReader.h"
#include "drivers/Ruzav/BprotocolTransport.h"
#include "drivers/Ruzav/HostOperations.h"
#include "drivers/Ruzav/SideChannelReader.h"
#include "drivers/Ruzav/SideChannelTransport.h"
#include "drivers/Ruzav/Timing.h"
#include "nfc/Driver.h"

#include "Vastrel/SerialPort.h"
#include "Vastrel/TCPClient.h"
#include "Vastrel/Timer.h"
#include "Vastrel/UDPClient.h"
#include "Vastrel/UDPServer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ruzav {

// The terminal hangs on a serial line that carries a PPP link. open() starts
// the PPP daemon when "ppp0" is not up, then connects the B-protocol (UDP
// 33333), the side channel (TCP 33330) and the N-protocol (UDP 33332) at the
// terminal's address, which the "rfid" setting "ruzavAddress" gives
// (DefaultTerminalAddress without it). Bank cards are reported as type 512
// and completed with the trip data of the card manager's write; other cards
// are served through the side channel's pass-through; four SAM slots.
//
// Every operation, and both timer functions (the delayed first enable and
// the termination of an unwritten bank-card transaction), take one lock, so
// their exchanges never interleave. Operations block for their exchanges
// (a search for up to its time-out per notification, open for the PPP start
// and a download).
class Driver : public NFC::Driver
{
public:
    static constexpr const char* DefaultTerminalAddress = "10.0.0.2";
    static constexpr unsigned short BprotocolPort = 33333;
    static constexpr unsigned short NprotocolPort = 33332;
    static constexpr unsigned short SideChannelPort = 33330;

    // What tests change; the defaults are the terminal's.
    struct Options {
        std::string terminalAddress = DefaultTerminalAddress;
        std::string configPath = "varnel.conf";
        RuzavReader::Timing timing = RuzavReader::Timing::real();
        int initialEnableDelayMs = 3000;
        int transactionMs = 7000;
        int pppPollPauseMs = 200;
        int downloadSeconds = 300;
    };

    // The machine's host operations and the terminal's defaults, unless
    // setDefaults() has put others in place.
    Driver();
    Driver(std::shared_ptr<HostOperations> host, const Options& options);
    // Runs the open sequence at once.
    Driver(const std::string& device, int baudrate);
    ~Driver() override;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The terminal address ("rfid"/"ruzavAddress") and the configuration path.
    void configure(const Settings& settings) override;

    bool open(const std::string& path, int baudrate, std::string* errorText = nullptr) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool setScreen(Screen screen) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_getATS(std::vector<uint8_t>& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(std::vector<uint8_t>& atqb) override;
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    // True without an exchange: the terminal sets the protocol itself, and
    // the SAM's PPS step relies on this answer.
    bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    // False: the terminal offers no T=0 exchange.
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    // Runs the terminal's download again (the file only asks for it).
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) override;
    bool EMV_checkPresence() override;

    // The steps of open().
    bool initPPPd(const std::string& device, int baudrate, std::string* error = nullptr);
    bool connectBprotocol();
    bool connectSideChannel();
    bool connectNprotocol();
    // The PPP test: the "ppp0" flags have the interface-up bit.
    bool isPPPup();
    // The timer functions.
    void EMV_enableReader();
    void EMV_terminateTransaction();

    // Whether a download from the terminal management system succeeded in
    // this process; shared by every driver.
    static bool tmsUpdateSucceeded();
    static void setTmsUpdateSucceeded(bool done);

    // What Driver() takes from now on, in this process (a null host: the
    // machine's). The reader's probe makes its driver with Driver(): this
    // puts a recording host under it. resetDefaults() puts the machine's
    // host and the terminal's defaults back.
    static void setDefaults(std::shared_ptr<HostOperations> host, const Options& options);
    static void resetDefaults();

private:
    bool connectListenUDP(UDPClient& client, UDPServer& server, unsigned short port);
    void closeConnections();
    bool enableLocked();
    bool disableLocked();

    std::shared_ptr<HostOperations> m_host;
    Options m_options;
    mutable std::recursive_mutex m_lock;

    SerialPort m_serial; // never opened: the PPP daemon owns the line
    UDPClient m_bClient;
    UDPClient m_nClient;
    UDPServer m_bServer;
    UDPServer m_nServer;
    TCPClient m_tcp;
    RuzavReader::BprotocolTransport m_bTransport{m_bClient, m_bServer};
    RuzavReader::BprotocolTransport m_nTransport{m_nClient, m_nServer};
    RuzavReader::BprotocolReader m_bReader{m_bTransport};
    RuzavReader::BprotocolReader m_nReader{m_nTransport};
    RuzavReader::SideChannelTransport m_sideTransport{m_tcp};
    RuzavReader::SideChannelReader m_sideReader{m_sideTransport};

    RuzavReader::Info m_terminalInfo;
    bool m_isOpen = false;
    bool m_nonEMVcardPresent = false;
    bool m_EMVcardPresent = false;
    int m_nonEMVcardType = 0;
    std::vector<uint8_t> m_nonEMVcardUID;
    int m_slotState[4] = {0, 0, 0, 0};
    bool m_isEV1 = false;
    int m_tapResult = 0;
    std::string m_EMVtoken;
    bool m_cardDetected = false;
    bool m_initialEnableReceived = false;
    bool m_failedToEnableReader = false;
    bool m_FWdownloadInProgress = false;
    bool m_nonEMVdropped = false;
    // The delayed first enable is due: set when m_initTimer starts, cleared
    // when it runs or a disable cancels it (also one already fired).
    bool m_enablePending = false;

    // Last, so that they are destroyed first: a timer waits for its thread.
    Timer m_transactionTimer{Timer::Type::SingleShot};
    Timer m_initTimer{Timer::Type::SingleShot};
};

} // namespace Ruzav
