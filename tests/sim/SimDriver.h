#pragma once
// SimDriver: an NFC::Driver over simulated cards and SAMs, for tests.

#include "nfc/Driver.h"
#include "sim/SimCard.h"
#include "sim/SimSam.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A fault applied to one exchange. Faults wait in a queue; each matching
// exchange takes the first matching fault (after letting `skip` matching
// exchanges through).
struct SimFault {
    enum Kind {
        NoAnswer,   // the frame is lost: the card never sees it, no answer
        BadCrc,     // the card runs the command, its answer's CRC_A is broken
        CardLeaves, // the card leaves the field as the frame arrives
        TornWrite,  // the card runs the command but loses power halfway
        AnswerLost, // the card runs the command to its end, then leaves the field unanswered
        DeviceError, // the reader reports failure, leaving `answer` behind
        StatusWord,  // SAM slots: the SAM answers only `statusWord`, without running the command
    };
    Kind kind = NoAnswer;
    int command = -1; // first byte (INS for SAM exchanges) it applies to; -1 any
    int skip = 0;     // matching exchanges to let through first
    int slot = -1;    // -1: contactless; else the SAM slot (NoAnswer, CardLeaves)
    int keptBytes = 2; // TornWrite: data bytes that reach the memory
    // TornWrite on ISO 14443-4: the frame of the matching command that is
    // torn; 1 the command's own frame, n its (n-1)th continuation frame
    // (0xAF). The frames before it pass. A command that ends before its nth
    // frame leaves the fault waiting for the next matching command.
    int frame = 1;
    std::vector<uint8_t> answer; // DeviceError: what the failed exchange leaves
    int statusWord = 0x6F00;     // StatusWord: SW1 * 256 + SW2
    bool repeat = false;         // stays queued: every matching exchange (after skip) takes it
};

// One traced exchange half.
struct SimFrame {
    enum Link {
        PICC3,    // raw ISO/IEC 14443-3 frame
        PICC4,    // ISO/IEC 14443-4 information field
        SlotRaw,  // raw bytes to a SAM slot (PPS)
        SlotTPDU, // T=0 command: CLA INS P1 P2 P3 [data]
        SlotAPDU, // command: CLA INS P1 P2 Lc(low) [data] [Le(low)]
    };
    Link link = PICC3;
    bool outgoing = true;
    int slot = -1;
    std::vector<uint8_t> bytes; // answers to SAM commands: data, then SW1 SW2
    bool answered = true;       // incoming halves: whether anything came back
};

// The driver. Made closed; make() gives an opened one. Every public member
// is safe to call from any thread (a test thread may put a card in the field
// while the reader's thread searches).
class SimDriver : public NFC::Driver
{
public:
    explicit SimDriver(int slots = 4);
    ~SimDriver() override;

    // A new, opened driver.
    static std::shared_ptr<SimDriver> make(int slots = 4);

    // Field. putCard adds a card (a waiting searchTag wakes up); the first
    // card in the field is the one a search selects. Removing the current
    // card makes presence checks and exchanges fail.
    void putCard(std::shared_ptr<SimCard> card);
    void removeCard(const std::shared_ptr<SimCard>& card);
    void removeAllCards();
    std::shared_ptr<SimCard> currentCard() const;
    size_t cardsInField() const;
    // Whether this card is in the field (a torn write takes it out).
    bool inField(const std::shared_ptr<SimCard>& card) const;

    // SAM slots (0 to slots - 1). A SAM put in a slot is unpowered.
    void putSam(int slot, std::shared_ptr<SimSam> sam);
    void removeSam(int slot);
    std::shared_ptr<SimSam> sam(int slot) const;

    // Faults.
    void injectFault(const SimFault& fault);
    void clearFaults();
    // Only the faults of one SAM slot (-1: the contactless ones).
    void clearFaults(int slot);
    size_t pendingFaults() const;

    // Runs fn under the driver's lock: a card or SAM model can be read or
    // changed while another thread exchanges frames.
    void inspect(const std::function<void()>& fn);

    // Every frame and SAM exchange, in order.
    std::vector<SimFrame> trace() const;
    void clearTrace();
    // The outgoing bytes of one link, in order.
    std::vector<std::vector<uint8_t>> sent(SimFrame::Link link) const;

    // Device behaviour and what the device was asked to do.
    void setInfo(const Info& info);
    void setOpenResult(bool ok);
    void setStatusResult(bool ok);
    void setBeepResult(bool ok);
    void setTagTypesResult(bool ok);
    struct Beep {
        uint8_t volume;
        uint16_t frequency, onTime, offTime;
    };
    std::vector<Beep> beeps() const;
    uint8_t leds() const;
    Screen screen() const;
    bool rfEnabled() const;
    uint32_t lowFrequencyTypes() const;
    uint32_t highFrequencyTypes() const;
    int searches() const;

    // Payment terminal behaviour of the three EMV operations. Off by default:
    // the driver then acts as a device without one (true, nothing touched).
    struct PaymentTerminal {
        bool enabled = false;
        bool ok = true;       // what the operations answer
        int result = 0;       // written into the result code on failure when setsResult
        bool setsResult = true;
        std::vector<std::string> tokens;
        std::vector<std::string> output;
        bool present = true;
    };
    void setPaymentTerminal(const PaymentTerminal& terminal);
    std::vector<std::string> tripData() const; // trip data given, in order

    // Firmware update: the result, the reboot flag and the file names given.
    void setFirmwareResult(bool ok, bool rebootRequired);
    std::vector<std::string> firmwareFiles() const;
    // The progress calls (percent, minutes, seconds) of each later update, in
    // order; none given: 0, 50 and, on success, 100.
    struct ProgressStep {
        int percent, minutes, seconds;
    };
    void setFirmwareProgress(std::vector<ProgressStep> steps);

    // NFC::Driver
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
    bool ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                              std::vector<uint8_t>* response, int& sw) override;
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result) override;
    bool EMV_checkPresence() override;

private:
    struct Slot {
        std::shared_ptr<SimSam> sam;
        bool powered = false;
    };

    // commandExchange: a TPDU or APDU (false for raw slot bytes and frames).
    bool takeFault(int slot, int command, SimFault& fault, bool commandExchange = true);
    bool picc(bool iso4, const std::vector<uint8_t>& request, std::vector<uint8_t>& response);
    bool slotReady(int slot) const;
    void record(SimFrame::Link link, bool outgoing, int slot, const std::vector<uint8_t>& bytes,
                bool answered = true);
    void dropCurrent();

    mutable std::mutex m_mutex;
    std::condition_variable m_fieldChanged;
    int m_slotCount;
    bool m_open = false;
    bool m_openResult = true;
    bool m_statusResult = true;
    bool m_beepResult = true;
    bool m_tagTypesResult = true;
    Info m_info;
    std::vector<Beep> m_beeps;
    uint8_t m_leds = 0;
    Screen m_screen = Idle;
    bool m_rf = false;
    uint32_t m_lowFrequency = 0;
    uint32_t m_highFrequency = 0;
    int m_searches = 0;
    std::vector<std::shared_ptr<SimCard>> m_field;
    std::shared_ptr<SimCard> m_current;
    std::map<int, Slot> m_slots;
    std::vector<SimFault> m_faults;
    // A TornWrite waiting for a later frame of the running command, and how
    // many continuation frames are still to pass.
    std::vector<SimFault> m_armed;
    int m_armedFrames = 0;
    std::vector<SimFrame> m_trace;
    PaymentTerminal m_terminal;
    std::vector<std::string> m_tripData;
    bool m_firmwareOk = true;
    bool m_firmwareReboot = false;
    std::vector<std::string> m_firmwareFiles;
    std::vector<ProgressStep> m_firmwareProgress;
};
