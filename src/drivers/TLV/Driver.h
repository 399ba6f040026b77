#pragma once
// TLV::Driver: the device operations both TLV reader drivers share.

#include "drivers/TLV/Reader.h"
#include "nfc/Driver.h"

#include <mutex>
#include <string>

namespace TLV {

// Maps the NFC::Driver operations onto one reader command each; true
// exactly when the reader's result is 0. The variants open, close, describe
// and update the device. Every operation holds the driver's lock, so an LED
// change from a command thread never splits another thread's exchange.
class Driver : public NFC::Driver
{
public:
    static std::string hardwareStatusStr(uint32_t code);

    // Closes the driver if open, opens the variant's link and reads the
    // device's description; a link without a description is closed again.
    bool open(const std::string& path, int baudrate, std::string* errorText = nullptr) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;

    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    // No screen: false.
    bool setScreen(Screen screen) override;
    // Frequency and on time only.
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
    // No tag-type filter: false without a frame.
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    bool enableRF() override;
    bool disableRF() override;
    // type is the device's NFC::Tag::Type value.
    bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    // Not offered by the device: false, outputs untouched.
    bool ISO14443_getATS(std::vector<uint8_t>& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(std::vector<uint8_t>& atqb) override;
    // Four slots, 0 to 3.
    int ISO7816_slots() const override;
    // 2 for a card in the slot, else 0.
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) override;
    bool ISO7816_powerOff(int slot) override;
    // Only the mode is sent.
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    // No payment function: true, nothing touched.
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) override;
    bool EMV_checkPresence() override;

protected:
    explicit Driver(const char* prefix);

    virtual Reader& reader() = 0;

    // Opens the link to the device and checks that it answers; on false
    // (errorText set where the link tells why) the link may still be open.
    virtual bool openLink(const std::string& path, int baudrate, std::string* errorText) = 0;
    // Reads the device's description; true when it came.
    virtual bool readDescription() = 0;
    virtual void closeLink() = 0;
    // The description read last.
    virtual const TLV::Info& description() const = 0;
    // openLink, then the description: open when both succeed.
    bool connect(const std::string& path, int baudrate, std::string* errorText);
    // Ping with DE AD BE EF; true for an answer of 0 or 3.
    bool pingDevice(int timeoutMs);

    // The device description as both variants report it: local, no device
    // UID, no update results.
    static Info describe(const TLV::Info& device);

    using Lock = std::lock_guard<std::recursive_mutex>;
    mutable std::recursive_mutex m_mutex;
    const char* m_prefix;
    bool m_open = false;
};

} // namespace TLV
