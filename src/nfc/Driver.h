#pragma once
// NFC::Driver: the interface every reader device implements.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace NFC {

// The one seam between the card layer and a reader device. Every operation
// reports failure only through its result and never throws. A closed driver
// answers its device operations with false. Calls are not synchronised: they
// all come from the thread that owns the reader.
class Driver
{
public:
    // How the device is attached.
    enum Type : uint32_t {
        Unknown = 0,
        Local = 1,
        Serial = 2,
        Usb = 3,
    };

    // The device's self-description.
    struct Info {
        Type type = Unknown;
        std::string model;
        std::string manufacturer;
        std::string firmware;
        int32_t numberOfLEDs = 0;
        int32_t numberOfSlots = 0;
        std::string deviceUID;
        std::string appUpdateResult;
        std::string sysUpdateResult;
    };

    // The screen the card manager asks for in each of its states.
    enum Screen {
        Idle = 0,
        Searching = 1,
        CardFound = 2,
        Updating = 3,
        Error = 4,
    };

    // ISO/IEC 7816-4 command header. le is sent only when hasLe is set.
    struct APDUHeader {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint16_t lc = 0;
        uint16_t le = 0;
        bool hasLe = false;
        bool deviceFlag = false;
    };

    // ISO/IEC 7816-3 T=0 command header; p3 is the length byte.
    struct TPDUHeader {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint8_t p3 = 0;
    };

    // Communication parameters of a contact slot after a PPS exchange.
    // protocolData is the CCID SetParameters protocol data structure: five
    // bytes for T=0, seven for T=1.
    struct CommSettings {
        int32_t protocol = 0;
        int32_t mode = 0;
        uint16_t word1 = 0; // passed on by some devices only; zero unless set
        uint16_t word2 = 0;
        uint8_t protocolData[7] = {0, 0, 0, 0, 0, 0, 0};
    };

    using Progress = std::function<void(int percent, int minutesLeft, int secondsLeft)>;

    // What the service was configured with, for drivers that need more than
    // the device string: the "rfid" section (empty until the card manager
    // hands it over) and the configuration file's path.
    struct Settings {
        std::shared_ptr<const nlohmann::json> rfid;
        std::string configPath = "varnel.conf";
    };

    virtual ~Driver() = default;

    // 1. Opens the device (a serial path, or a host with a TCP port). Closes
    // first when already open. On failure answers false and writes the reason
    // into errorText when one is given. Blocks while the device is probed.
    virtual bool open(const std::string& path, int baudrate, std::string* errorText = nullptr) = 0;
    // 2. Releases the device; false when it could not.
    virtual bool close() = 0;
    // 3. Whether a connection is held; no device traffic.
    virtual bool isOpen() const = 0;
    // 4. A copy of the device description.
    virtual Info info() const = 0;
    // 5. Live check that the device answers now.
    virtual bool status() = 0;
    // 6. Resets the device.
    virtual bool reset() = 0;
    // 7. Lights the LEDs whose bits are set.
    virtual bool setLEDs(uint8_t mask) = 0;
    // 8. Asks for a screen; no device has one.
    virtual bool setScreen(Screen screen) = 0;
    // 9. Sounds the buzzer; blocks for about onTime + offTime.
    virtual bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) = 0;
    // 10. The kinds of tag the device searches for.
    virtual bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) = 0;
    // 11., 12. Radio field on and off.
    virtual bool enableRF() = 0;
    virtual bool disableRF() = 0;
    // 13. Waits up to timeout ms for a card. True when one was found: type is
    // an NFC::Tag::Type value, uid and ats the card's (ats empty when none).
    // False leaves the arguments unchanged.
    virtual bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout) = 0;
    // 14. True while the current card is still in the field.
    virtual bool ISO14443_checkPresence() = 0;
    // 15. One raw ISO/IEC 14443-3 frame; the caller adds and checks CRC_A.
    // False when the card gave no answer.
    virtual bool ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) = 0;
    // 16. One ISO/IEC 14443-4 information field and its answer's.
    virtual bool ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) = 0;
    // 17.-20. Activation data of the current card.
    virtual bool ISO14443_getATS(std::vector<uint8_t>& ats) = 0;
    virtual bool ISO14443_getATQA(uint16_t& atqa) = 0;
    virtual bool ISO14443_getSAK(uint8_t& sak) = 0;
    virtual bool ISO14443_getATQB(std::vector<uint8_t>& atqb) = 0;
    // 21. Number of contact slots, numbered from 0.
    virtual int ISO7816_slots() const = 0;
    // 22. 0 when the slot holds no card, else non-zero.
    virtual int ISO7816_slotState(int slot) = 0;
    // 23. Powers the slot's card; stores its answer to reset when atr is given.
    virtual bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) = 0;
    // 24. Powers the slot's card off.
    virtual bool ISO7816_powerOff(int slot) = 0;
    // 25. Sets the slot's protocol and timing.
    virtual bool ISO7816_setCommSettings(int slot, const CommSettings& settings) = 0;
    // 26. Raw bytes to the card and its raw answer (PPS exchange).
    virtual bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) = 0;
    // 27. One T=0 command. response gets the answer data without the status
    // word; sw gets SW1 * 256 + SW2. True when the exchange took place,
    // whatever the status word.
    virtual bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                                      std::vector<uint8_t>* response, int& sw) = 0;
    // 28. One ISO/IEC 7816-4 command; results as for ISO7816_exchangeTPDU.
    virtual bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                                      std::vector<uint8_t>* response, int& sw) = 0;
    // 29. Installs a firmware file, reporting progress; blocks until done.
    virtual bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) = 0;
    // 30. Payment terminal: the bank card's tokens. On failure result holds
    // an NFC::EMV::Error code. Other devices answer true, touching nothing.
    virtual bool EMV_getToken(std::vector<std::string>& tokens, int& result) = 0;
    // 31. Payment terminal: completes the transaction with the trip data.
    virtual bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) = 0;
    // 32. Payment terminal: whether the bank card is still presented.
    virtual bool EMV_checkPresence() = 0;

    // Called by the reader's probe before open() with the reader's settings;
    // the default ignores them.
    virtual void configure(const Settings& settings) { (void)settings; }

    // True when searchTag with a time-out of 0 is one search command on the
    // device, so that a longer search may run as a series of them with other
    // callers' commands in between. False: a search is one indivisible call.
    virtual bool searchesByCommand() const { return false; }
};

} // namespace NFC
