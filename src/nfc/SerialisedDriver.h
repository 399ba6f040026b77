#pragma once
// NFC::SerialisedDriver: a driver whose operations never overlap.

#include "nfc/Driver.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace NFC {

// Wraps the driver the reader opened so that two threads never talk to the
// device at once: the manager thread's card, SAM and state traffic and an LED
// or beep command from a command thread take turns, one whole operation each.
// The lock is recursive so that a progress callback of updateFirmware may
// drive the LEDs, and first come, first served, so that a call waits at most
// for the operations queued before it even while the manager thread polls
// without a pause. A tag search on a device that searches command by command
// takes one turn per search command, so another call waits for one command,
// not for the whole search; elsewhere a search is one turn.
class SerialisedDriver : public Driver
{
public:
    explicit SerialisedDriver(std::shared_ptr<Driver> inner);
    ~SerialisedDriver() override;

    std::shared_ptr<Driver> inner() const { return m_inner; }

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
    // As above; between search commands the search also ends, without a tag,
    // once giveUp answers true.
    bool searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout,
                   const std::function<bool()>& giveUp);
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO14443_getATS(std::vector<uint8_t>& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(std::vector<uint8_t>& atqb) override;
    // A constant of the device kind: answered without a turn, so that a
    // status query never waits for the device.
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) override;
    bool EMV_checkPresence() override;
    bool searchesByCommand() const override;

private:
    // A recursive lock handed out in arrival order.
    class TurnLock
    {
    public:
        void lock();
        void unlock();

    private:
        std::mutex m_mutex;
        std::condition_variable m_turn;
        uint64_t m_next = 0;
        uint64_t m_serving = 0;
        std::thread::id m_owner;
        int m_depth = 0;
    };

    std::shared_ptr<Driver> m_inner;
    mutable TurnLock m_lock;
};

} // namespace NFC
