#pragma once
// NFC::Reader: the one reader of the system; finds the device and makes tags and SAMs.

#include "nfc/Driver.h"
#include "nfc/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NFC {

class ISO14443;
class ISO7816;
class SAM;
class SerialisedDriver;
class Tag;

// Opens the attached device by probing the device drivers in a fixed order,
// keeps the contactless link and one contact link per SAM slot, makes the
// tag object for each card found and the SAM command set for each SAM
// powered on, and forwards the device operations the card manager needs.
//
// Every device call goes through one lock (SerialisedDriver), so an LED
// command from a command thread never overlaps the manager thread's traffic;
// the reader's own fields have a lock of their own, held only briefly. No
// operation throws on a device failure: it answers false or empty and
// records the reason in error().
class Reader
{
public:
    // A driver the probe may try. Network candidates get the host and port
    // split from the device string and run before the serial test open;
    // serial candidates get the path and the baud rate after it.
    struct Candidate {
        enum Kind { Network, Serial };
        std::string name;
        Kind kind = Serial;
        std::function<std::shared_ptr<Driver>()> make;
    };

    // Closed, probing the built-in drivers.
    Reader();
    // Closed, probing the given candidates in their order (tests give their
    // own drivers here).
    explicit Reader(std::vector<Candidate> candidates);
    // Reader() then open(); the result is not reported.
    Reader(const std::string& path, int baudrate);
    // Closes the device as close() does.
    ~Reader();

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The built-in drivers in probe order: the cVEND terminal, then the TWN4
    // module, the T2151 reader and the Ruzav terminal; a driver not built
    // into this program is absent.
    static std::vector<Candidate> builtInCandidates();

    // Settings handed to every candidate before it is opened (configure()).
    void setDriverSettings(const Driver::Settings& settings);
    Driver::Settings driverSettings() const;

    // Closes a held driver, probes for a device and proves that it answers
    // (a short beep). False with error() set when no device answered; the
    // reader is then closed. Blocks for the whole probe.
    bool open(const std::string& path, int baudrate);
    // Closes the driver and drops it with every link; true without one. False
    // (everything kept) when the driver refused to close.
    bool close();
    // The driver's live check (device traffic); false without a driver.
    bool isOpen();

    // The device description; "" and 0 without a driver.
    std::string manufacturer();
    std::string model();
    std::string firmware();
    std::string deviceUID();
    std::string appUpdateResult();
    std::string sysUpdateResult();
    int numberOfLEDs();
    // "unknown", "local", "serial", "usb"; "" for any other value.
    std::string type();

    // Device operations: false without a driver, else the driver's answer.
    bool enableRF();
    bool disableRF();
    bool beep(uint8_t volume, uint16_t frequencyHz, uint16_t onMs, uint16_t offMs);
    bool setLEDs(uint8_t mask);
    bool setScreen(Driver::Screen screen);
    bool updateFirmware(const std::string& file, bool& rebootRequired, const Driver::Progress& progress);
    // Records "Failed to set allowed Tag types" when the driver refuses.
    bool setTagTypes(uint32_t lowFrequencyMask, uint32_t highFrequencyMask);

    // Waits up to timeoutMs for a card; the tag object of its kind, or empty.
    // On a device that searches command by command the search also ends,
    // empty, once giveUp answers true (asked between search commands).
    std::shared_ptr<Tag> searchTag(int timeoutMs, const std::function<bool()>& giveUp = nullptr);
    // The contactless link; empty while closed.
    std::shared_ptr<ISO14443> iso14443();

    // Contact slots of the open device; 0 without a driver.
    int numberOfSlots();
    // True when the slot holds no card, and for a slot the device does not
    // have.
    bool isSlotEmpty(int slot);
    // Powers the slot on and makes the SAM command set its answer to reset
    // names; empty on any failure.
    std::shared_ptr<SAM> turnOnSam(int slot);
    bool turnOffSam(int slot);
    // The slot's link, or empty.
    std::shared_ptr<ISO7816> iso7816(int slot);

    // A copy of the last recorded failure (code 0 until one).
    Error error() const;

private:
    std::shared_ptr<SerialisedDriver> driver() const;
    std::shared_ptr<Driver> makeDevice(const std::string& path, int baudrate);
    std::shared_ptr<SAM> makeSAM(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr);
    std::shared_ptr<Tag> makeTag(int type, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats);
    // Records and logs a failure; the text is cut to 511 characters.
    void setErrorText(const std::string& operation, int code, const std::string& text);
    // Closes and drops the held driver with every link; false when it would
    // not close.
    bool dropDriver(bool keepOnFailure);

    std::vector<Candidate> m_candidates;
    mutable std::mutex m_mutex; // guards the five fields below
    std::shared_ptr<SerialisedDriver> m_driver;
    std::shared_ptr<ISO14443> m_iso14443;
    std::map<int, std::shared_ptr<ISO7816>> m_slots;
    Error m_error;
    Driver::Settings m_settings;
};

} // namespace NFC
