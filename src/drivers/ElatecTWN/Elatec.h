#pragma once
// Elatec: the function set of the Elatec TWN4 module.

#include "rfid/Card.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PRS;

// One operation per module function: builds the parameter bytes, runs the
// command through the PRS transport and decodes the reply. Every operation
// blocks for one exchange (at most about a second) and returns false when
// the exchange failed, the reply's CRC was wrong, the module's result byte
// was not 0, the reply was too short for its layout or the function's own
// boolean was false. Outputs keep their contents on failure unless a comment
// says otherwise. Commands on one object must not overlap.
class Elatec
{
public:
    using USBType_t = uint8_t;
    using DeviceType_t = uint8_t;
    using Error_t = uint32_t;
    using GPIO_PullUD_t = uint8_t;
    using GPIO_OutputType_t = uint8_t;

    // Opens the line and detects the module's protocol mode.
    explicit Elatec(const std::string& path);
    ~Elatec();

    Elatec(const Elatec&) = delete;
    Elatec& operator=(const Elatec&) = delete;

    // The transport, for its mode.
    const PRS& transport() const { return *m_prs; }

    // --- system -----------------------------------------------------------
    bool reset();
    bool getVersionString(std::string& text);
    bool getUSBType(USBType_t& type);
    bool getDeviceType(DeviceType_t& type);
    bool sleep(int time);
    // uid is replaced by whatever intact reply arrived, even a refusal.
    bool getDeviceUID(std::vector<uint8_t>& uid);
    bool setParameters(const std::vector<uint8_t>& params);
    bool getLastError(Error_t& error);
    bool rng(uint8_t& value);

    // --- I/O --------------------------------------------------------------
    bool GPIOConfigureOutputs(uint8_t bits, GPIO_PullUD_t pull, GPIO_OutputType_t outputType);
    bool GPIOConfigureInputs(uint8_t bits, GPIO_PullUD_t pull);
    bool GPIOSetBits(uint8_t bits);
    bool GPIOClearBits(uint8_t bits);
    bool GPIOToggleBits(uint8_t bits);
    bool GPIOBlinkBits(uint8_t bits, uint16_t first, uint16_t second);
    bool GPIOTestBit(uint8_t bit, int& value);
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime);
    bool DiagLEDOn();
    bool DiagLEDOff();
    bool DiagLEDToggle();
    bool DiagLEDIsOn(int& on);
    bool initLED(uint8_t mask);
    bool turnOnLED(uint8_t mask);
    bool turnOffLED(uint8_t mask);
    bool toogleLED(uint8_t mask);
    bool blinkLED(uint8_t mask, int first, int second);

    // --- radio field and tag search ---------------------------------------
    // type receives the family byte (128 ISO 14443 A, 129 ISO 14443 B;
    // other values are families the system does not handle) as soon as the
    // reply holds it, even when the UID then proves short.
    bool searchTag(std::vector<uint8_t>& uid, RFID::Card::Type& type);
    bool setRFOff();
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency);
    // True also for a reply too short to hold both masks (outputs untouched).
    bool getTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency);
    bool getSupportedTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency);

    // --- MIFARE Classic ---------------------------------------------------
    bool MifareClassic_login(const std::vector<uint8_t>& key, int first, int second);
    bool MifareClassic_readDataBlock(int block, std::vector<uint8_t>& data);
    bool MifareClassic_writeDataBlock(int block, const std::vector<uint8_t>& data);
    bool MifareClassic_readValueBlock(int block, int& value);
    bool MifareClassic_writeValueBlock(int block, int value);
    bool MifareClassic_incrementValueBlock(int block, int value);
    bool MifareClassic_decrementValueBlock(int block, int value);
    bool MifareClassic_copyValueBlock(int first, int second);

    // --- MIFARE Ultralight family -----------------------------------------
    bool MifareUltralight_readPage(int page, std::vector<uint8_t>& data);
    bool MifareUltralight_writePage(int page, const std::vector<uint8_t>& data);
    bool MifareUltralightC_authenticate(const std::vector<uint8_t>& key);
    bool MifareUltralightC_authenticateSAM(int first, int second, const std::vector<uint8_t>& data);
    bool MifareUltralightC_writeKeyFromSAM(int first, int second, const std::vector<uint8_t>& data);
    bool MifareUltralightEV1_fastRead(int first, int second, std::vector<uint8_t>& data);
    bool MifareUltralightEV1_incrCounter(int counter, int value);
    bool MifareUltralightEV1_readCounter(int counter, int& value);
    bool MifareUltralightEV1_readSignature(std::vector<uint8_t>& signature);
    bool MifareUltralightEV1_getVersion(std::vector<uint8_t>& version);
    // False without sending when password has fewer than 4 or second fewer
    // than 2 bytes.
    bool MifareUltralightEV1_pwdAuth(const std::vector<uint8_t>& password, const std::vector<uint8_t>& second);
    bool MifareUltralightEV1_checkTearingEvent(int counter, uint8_t& flag);

    // --- crypto -----------------------------------------------------------
    bool Crypto_init(int value, const std::vector<uint8_t>& data);
    bool Crypto_encrypt(std::vector<uint8_t>& data);
    bool Crypto_decrypt(std::vector<uint8_t>& data);
    bool Crypto_resetInitVector();

    // --- ISO 7816 contact slots (slot 0 and 1) -----------------------------
    // The slot is sent as its index plus 0x20. A null status or atr fails
    // without sending; a null tx or data is sent as no bytes.
    bool ISO7816_getSlotStatus(int slot, std::vector<uint8_t>* status);
    // first and second: the two values trailing the answer to reset.
    bool ISO7816_IccPowerOn(int slot, std::vector<uint8_t>* atr, int& first, int& second);
    bool ISO7816_IccPowerOff(int slot, std::vector<uint8_t>* out);
    bool ISO7816_setCommSettings(int slot, const std::vector<uint8_t>* settings);
    // rx is emptied before sending.
    bool ISO7816_transceive(int slot, const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx);
    // header: 9 bytes for an APDU, 5 for a TPDU; sw gets SW1 * 256 + SW2.
    bool ISO7816_exchangeAPDU(int slot, const std::vector<uint8_t>* header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw);
    bool ISO7816_exchangeTPDU(int slot, const std::vector<uint8_t>* header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw);

    // --- ISO 14443 --------------------------------------------------------
    // A null ats, atqb, atqa or sak fails without sending.
    bool ISO14443A_getATS(std::vector<uint8_t>* ats);
    bool ISO14443B_getATQB(std::vector<uint8_t>* atqb);
    bool ISO14443_4_checkPresence();
    bool ISO14443_4_TDX(const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx);
    bool ISO14443A_getATQA(std::vector<uint8_t>* atqa);
    bool ISO14443A_getSAK(std::vector<uint8_t>* sak);
    // rx, when given, is emptied before sending.
    bool ISO14443_3_TDX(const std::vector<uint8_t>* tx, std::vector<uint8_t>* rx);

    // --- file system ------------------------------------------------------
    bool fs_mount(uint32_t value);
    bool fs_format();
    bool fs_open(uint8_t first, uint32_t second, uint8_t third);
    bool fs_close(uint8_t value);
    bool fs_closeAll();
    bool fs_seek(uint8_t first, uint8_t second, uint32_t offset);
    bool fs_tell(uint8_t first, uint8_t second, uint32_t& offset);
    bool fs_read(uint8_t first, uint16_t length, std::vector<uint8_t>* data);
    bool fs_write(uint8_t first, const std::vector<uint8_t>* data);
    bool fs_findFirst(uint32_t& first, uint32_t& second);
    bool fs_findNext(uint32_t& first, uint32_t& second);
    bool fs_delete(uint32_t value);
    bool fs_rename(uint32_t first, uint32_t second);
    bool fs_getStorageInfo(uint32_t& first, uint32_t& second);

private:
    // ok: the exchange worked and the result byte was 0; d gets the data.
    bool call(uint16_t code, const std::vector<uint8_t>& params, std::vector<uint8_t>& d);
    bool call(uint16_t code, const std::vector<uint8_t>& params);
    // ok, at least minimum data bytes and a true function boolean in d[0].
    bool callBool(uint16_t code, const std::vector<uint8_t>& params, std::vector<uint8_t>& d, std::size_t minimum,
                  bool exactlyOne = false);
    bool exchangeSlot(uint16_t code, uint16_t tail, int slot, const std::vector<uint8_t>* header,
                      const std::vector<uint8_t>* data, std::vector<uint8_t>* response, int& sw);

    std::unique_ptr<PRS> m_prs;
};
