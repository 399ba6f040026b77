#pragma once
// ElatecTWN::Driver: the Elatec TWN4 module as an NFC::Driver.

#include "nfc/Driver.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Elatec;

namespace ElatecTWN {

// The TWN4 on a serial or USB serial line: LEDs, beeper, HF radio with tag
// search, ISO 14443 exchanges and two contact slots (0 and 1) for SAMs. No
// screen, no firmware update, no payment functions. Every device operation
// returns false at once when the driver is closed and otherwise blocks for
// its module commands (up to about a second each, a search up to its
// time-out). Each operation holds the driver's lock while it talks to the
// module, so an LED change from another thread never splits an exchange.
class Driver : public NFC::Driver
{
public:
    // A closed driver; open() initialises a module.
    Driver();
    // Opens at once (the baud rate is not used: the module runs at 115200).
    Driver(const std::string& path, int baudrate);
    ~Driver() override;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Test-opens the path, then initialises the module (mode detection, LEDs
    // off, version and UID). False with the port's error text, or with
    // "Could not initialize device"; the driver is closed then.
    bool open(const std::string& path, int baudrate, std::string* errorText = nullptr) override;
    // Releases the line; texts and type stay. Always true.
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    // Up to three version queries 100 ms apart; false when none answered
    // (the driver stays open).
    bool status() override;
    bool reset() override;
    // Toggles only the module LEDs that change; nothing is sent when none do.
    bool setLEDs(uint8_t mask) override;
    // The module has no screen: false.
    bool setScreen(Screen screen) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    // The module's search switches the field on: sends nothing.
    bool enableRF() override;
    bool disableRF() override;
    // Searches back to back until a tag answers or timeout ms have passed
    // (one attempt for 0 or less); type from the family, SAK, ATQA and ATS.
    bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_getATS(std::vector<uint8_t>& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(std::vector<uint8_t>& atqb) override;
    // Always 2.
    int ISO7816_slots() const override;
    // 0 (empty, or a slot other than 0 and 1), 1 powered off, 2 powered on.
    // A slot not known yet is powered on to find out.
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    // Not through this driver: false.
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
    // No payment function: true, nothing touched.
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) override;
    bool EMV_checkPresence() override;
    // A search with time-out 0 is one module search command.
    bool searchesByCommand() const override;

    // The card manager's LED bits to the module's LED bits.
    static uint8_t mapLEDmask(uint8_t mask);
    // The NFC::Tag::Type of a found tag from its family byte, SAK, ATQA (low
    // byte first as reported) and whether it gave an ATS.
    static int mapTagType(int family, uint8_t sak, uint16_t atqa, bool hasAts);
    static int mapMifareType(uint8_t sak, uint16_t atqa, bool hasAts);
    // 3 on USB, 2 on a serial line, 0 when closed or unknown.
    int getDevType();
    // The SDK number of the version text's third "/" piece (406 for one
    // holding 4.06), 0 when there is none.
    int getSdkVersionInt() const;

private:
    bool initDevice(const std::string& path);
    bool powerOn(int slot, std::vector<uint8_t>* atr);

    // Guards the module line and the fields below.
    mutable std::recursive_mutex m_mutex;
    std::shared_ptr<Elatec> m_elatec;
    std::string m_version;
    std::string m_manufacturer;
    Type m_type = Unknown;
    int m_slotState[2] = {0, 0};
    uint8_t m_ledState = 0;
    std::string m_deviceUID;
};

} // namespace ElatecTWN
