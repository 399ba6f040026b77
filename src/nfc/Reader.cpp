/*
 * Finds the attached reader and hands out links to it. open() first tries every network candidate
 * with the host and port taken from the device string. If none answers, it test-opens the path as
 * a serial line and then tries every serial candidate. The first driver that opens is wrapped in a
 * SerialisedDriver, must answer a beep, and is then published together with the contactless link
 * and one ISO7816 link per slot. The device operations copy the driver pointer under the lock and
 * call it outside the lock, so a slow device call never holds m_mutex.
 */
#include "nfc/Reader.h"

#include "Vastrel/String.h"
#include "drivers/ElatecTWN/Driver.h"
#include "drivers/Ruzav/Driver.h"
#include "drivers/T2151/Driver.h"
#include "drivers/cVEND/Driver.h"
#include "nfc/Classic.h"
#include "nfc/DESFire.h"
#include "nfc/EMV.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Log.h"
#include "nfc/SAM.h"
#include "nfc/SerialisedDriver.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace NFC {

namespace {

// The TCP port of the cVEND terminal when the device string names none.
constexpr uint16_t DefaultTerminalPort = 1973;

// Opens the path as a serial line and closes it again; the text of the
// system error when that is not possible.
bool testSerial(const std::string& path, std::string& error)
{
    // O_NOCTTY keeps the line from becoming the controlling terminal. O_NONBLOCK keeps open() from
    // waiting for the modem lines, since only reachability is tested here.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    termios tio;
    // tcgetattr fails on a path that opens but is not a terminal (for example a regular file), so
    // such a path is rejected before any serial driver is tried.
    bool ok = ::tcgetattr(fd, &tio) == 0;
    if (!ok)
        error = std::strerror(errno);
    ::close(fd);
    return ok;
}

} // namespace

Reader::Reader() : Reader(builtInCandidates()) {}

Reader::Reader(std::vector<Candidate> candidates) : m_candidates(std::move(candidates)) {}

// The result of open() is dropped; callers check isOpen() or error() instead.
Reader::Reader(const std::string& path, int baudrate) : Reader()
{
    open(path, baudrate);
}

Reader::~Reader()
{
    close();
}

std::vector<Reader::Candidate> Reader::builtInCandidates()
{
    // Probe order: the cVEND terminal (an IPv4 address only), the TWN4
    // module, the T2151 reader, the Ruzav terminal.
    return {{"cVEND", Candidate::Network, [] { return std::make_shared<CVendRemote::Driver>(); }},
            {"ElatecTWN", Candidate::Serial, [] { return std::make_shared<ElatecTWN::Driver>(); }},
            {"T2151", Candidate::Serial, [] { return std::make_shared<ZavivEzarez::Driver>(); }},
            {"Ruzav", Candidate::Serial, [] { return std::make_shared<Ruzav::Driver>(); }}};
}

std::shared_ptr<SerialisedDriver> Reader::driver() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driver;
}

Error Reader::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void Reader::setErrorText(const std::string& operation, int code, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // substr(0, 511) leaves a shorter text whole. The log line is cut the same way, so the
        // record and the log agree.
        m_error = Error(operation, code, text.substr(0, 511));
    }
    Log::print(Log::Reader, "ERROR: (%i) %s: %s", code, operation.c_str(), text.substr(0, 511).c_str());
}

// close() runs without m_mutex held, so the getters stay usable while the device shuts down.
// keepOnFailure decides whether a refused close keeps everything (close()) or drops it anyway
// (open()).
bool Reader::dropDriver(bool keepOnFailure)
{
    std::shared_ptr<Driver> held = driver();
    if (!held)
        return true;
    bool closed = held->close();
    if (!closed && keepOnFailure)
        return false;
    // The driver and all links are cleared under one lock, so no caller can see a driver without
    // its links or a link without its driver.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driver.reset();
    m_iso14443.reset();
    // The slot links hold the driver too: none may outlive it.
    m_slots.clear();
    return closed;
}

bool Reader::open(const std::string& path, int baudrate)
{
    std::shared_ptr<Driver> held = driver();
    if (held) {
        if (held->isOpen())
            Log::print(Log::Reader, "NFC Driver already open. Closing...");
        // Closed whether or not it still answers, so its port is released.
        dropDriver(false);
    }

    // makeDevice records its own error text on failure. When it fails after the drop above, the
    // reader stays closed.
    std::shared_ptr<Driver> found = makeDevice(path, baudrate);
    if (!found)
        return false;
    // Every later call goes through this wrapper's lock, including the beep just below and all
    // traffic from the links built on it.
    auto device = std::make_shared<SerialisedDriver>(found);

    // The beep proves that the opened driver really talks to a device. A driver that opened but
    // stays silent is closed here and never published.
    if (!device->beep(50, 2600, 70, 0)) {
        setErrorText("openDevice", -1, "Device not responding");
        device->close();
        return false;
    }

    // The links are built before the lock is taken and published in one step together with the
    // driver.
    auto contactless = std::make_shared<ISO14443>(device);
    std::map<int, std::shared_ptr<ISO7816>> slots;
    for (int i = 0; i < device->ISO7816_slots(); ++i)
        slots[i] = std::make_shared<ISO7816>(device, i);

    std::lock_guard<std::mutex> lock(m_mutex);
    m_driver = device;
    m_iso14443 = contactless;
    m_slots = std::move(slots);
    return true;
}

void Reader::setDriverSettings(const Driver::Settings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
}

Driver::Settings Reader::driverSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

std::shared_ptr<Driver> Reader::makeDevice(const std::string& path, int baudrate)
{
    Log::print(Log::Reader, "Probing for NFC devices...");
    std::shared_ptr<Driver> found;
    const Driver::Settings settings = driverSettings();

    // The part before the first colon is the host and the rest is the port. For example,
    // "host:4000" gives host "host" and port 4000, and "host:" keeps DefaultTerminalPort.
    // "/dev/ttyS0" has no colon, so network candidates get the whole path as host.
    std::string host = path;
    uint16_t port = DefaultTerminalPort;
    std::string::size_type colon = path.find(':');
    if (colon != std::string::npos) {
        host = path.substr(0, colon);
        std::string rest = path.substr(colon + 1);
        if (!rest.empty())
            port = static_cast<uint16_t>(std::strtol(rest.c_str(), nullptr, 10));
    }
    // Candidates run in m_candidates order and the first whose open() succeeds wins. Each
    // candidate gets the current settings before it is opened, and those that fail are released
    // when d goes out of scope.
    for (const auto& candidate : m_candidates) {
        if (candidate.kind != Candidate::Network)
            continue;
        std::shared_ptr<Driver> d = candidate.make();
        if (d)
            d->configure(settings);
        if (d && d->open(host, port, nullptr)) {
            found = d;
            break;
        }
    }

    if (!found) {
        std::string serialError;
        // The serial test runs only when no network candidate opened. If it fails, the probe ends
        // with the system's error text and no serial driver is tried.
        if (!testSerial(path, serialError)) {
            setErrorText("makeDevice", -1, serialError);
            return nullptr;
        }
        for (const auto& candidate : m_candidates) {
            if (candidate.kind != Candidate::Serial)
                continue;
            std::shared_ptr<Driver> d = candidate.make();
            if (d)
                d->configure(settings);
            // Serial candidates get the whole device string, colon included, together with the
            // baud rate.
            if (d && d->open(path, baudrate, nullptr)) {
                found = d;
                break;
            }
        }
    }

    if (!found) {
        setErrorText("makeDevice", -1, "NFC device not found");
        return nullptr;
    }
    // info() is read once here, only to log which device was found.
    Driver::Info info = found->info();
    Log::print(Log::Reader, "Found '%s' device : %s", info.manufacturer.c_str(), info.firmware.c_str());
    return found;
}

bool Reader::close()
{
    // keepOnFailure is true: a driver that refuses to close stays held together with its links.
    return dropDriver(true);
}

bool Reader::isOpen()
{
    std::shared_ptr<Driver> d = driver();
    // status() asks the device itself; holding a driver alone is not enough.
    return d && d->status();
}

std::string Reader::manufacturer()
{
    std::shared_ptr<Driver> d = driver();
    // Each getter makes a fresh info() call on the driver rather than reading a cached copy.
    return d ? d->info().manufacturer : std::string();
}

std::string Reader::model()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().model : std::string();
}

std::string Reader::firmware()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().firmware : std::string();
}

std::string Reader::deviceUID()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().deviceUID : std::string();
}

std::string Reader::appUpdateResult()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().appUpdateResult : std::string();
}

std::string Reader::sysUpdateResult()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().sysUpdateResult : std::string();
}

int Reader::numberOfLEDs()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->info().numberOfLEDs : 0;
}

std::string Reader::type()
{
    static const std::map<uint32_t, std::string> TypeNames = {
        {Driver::Unknown, "unknown"}, {Driver::Local, "local"}, {Driver::Serial, "serial"}, {Driver::Usb, "usb"}};
    std::shared_ptr<Driver> d = driver();
    if (!d)
        return "";
    // Looked up by numeric value, so a type outside the map gives "" rather than a wrong name.
    auto it = TypeNames.find(static_cast<uint32_t>(d->info().type));
    return it == TypeNames.end() ? std::string() : it->second;
}

bool Reader::enableRF()
{
    std::shared_ptr<Driver> d = driver();
    return d && d->enableRF();
}

bool Reader::disableRF()
{
    std::shared_ptr<Driver> d = driver();
    return d && d->disableRF();
}

bool Reader::beep(uint8_t volume, uint16_t frequencyHz, uint16_t onMs, uint16_t offMs)
{
    std::shared_ptr<Driver> d = driver();
    return d && d->beep(volume, frequencyHz, onMs, offMs);
}

bool Reader::setLEDs(uint8_t mask)
{
    std::shared_ptr<Driver> d = driver();
    return d && d->setLEDs(mask);
}

bool Reader::setScreen(Driver::Screen screen)
{
    std::shared_ptr<Driver> d = driver();
    return d && d->setScreen(screen);
}

bool Reader::updateFirmware(const std::string& file, bool& rebootRequired, const Driver::Progress& progress)
{
    std::shared_ptr<Driver> d = driver();
    return d && d->updateFirmware(file, rebootRequired, progress);
}

bool Reader::setTagTypes(uint32_t lowFrequencyMask, uint32_t highFrequencyMask)
{
    std::shared_ptr<Driver> d = driver();
    if (!d)
        return false;
    if (!d->setTagTypes(lowFrequencyMask, highFrequencyMask)) {
        setErrorText("setTagTypes", -1, "Failed to set allowed Tag types");
        return false;
    }
    return true;
}

std::shared_ptr<Tag> Reader::searchTag(int timeoutMs, const std::function<bool()>& giveUp)
{
    std::shared_ptr<SerialisedDriver> d = driver();
    if (!d)
        return nullptr;
    int type = 0;
    std::vector<uint8_t> uid;
    std::vector<uint8_t> ats;
    // type, uid and ats are filled by the driver only on success; otherwise no tag is made.
    if (!d->searchTag(type, uid, ats, timeoutMs, giveUp))
        return nullptr;
    return makeTag(type, uid, ats);
}

std::shared_ptr<Tag> Reader::makeTag(int type, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats)
{
    std::shared_ptr<ISO14443> link = iso14443();
    // The integer type from the driver picks the class. Classic and EMV go through factories, and
    // any type not listed gets a plain Tag.
    switch (type) {
    case Tag::MifareClassic1K:
    case Tag::MifareClassic4K:
        return Classic::make(link, uid, ats, static_cast<Tag::Type>(type));
    case Tag::MifareUltralight:
        return std::make_shared<Ultralight>(link, uid, ats);
    case Tag::MifareDESFire:
        // DESFire EV2 cards too.
        return std::make_shared<DESFire>(link, uid, ats);
    case Tag::EMV:
        return EMV::make(link, uid, ats);
    default:
        return Tag::make(link, static_cast<Tag::Type>(type), uid, ats);
    }
}

std::shared_ptr<ISO14443> Reader::iso14443()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iso14443;
}

int Reader::numberOfSlots()
{
    std::shared_ptr<Driver> d = driver();
    return d ? d->ISO7816_slots() : 0;
}

std::shared_ptr<ISO7816> Reader::iso7816(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(slot);
    return it == m_slots.end() ? nullptr : it->second;
}

bool Reader::isSlotEmpty(int slot)
{
    // state() goes to the device; a slot missing from m_slots answers empty without any device
    // traffic.
    std::shared_ptr<ISO7816> link = iso7816(slot);
    // A slot the device does not have holds no SAM.
    return !link || link->state() == 0;
}

std::shared_ptr<SAM> Reader::turnOnSam(int slot)
{
    std::shared_ptr<ISO7816> link = iso7816(slot);
    if (!link)
        return nullptr;
    Log::print(Log::Reader, "[Slot#%d] Turning on SAM", slot);
    std::vector<uint8_t> atr;
    // The ATR is needed below to choose the SAM class, so powerOn always gets a buffer here.
    if (!link->powerOn(&atr)) {
        Log::print(Log::Reader, "[Slot#%d] Could not turn on SAM", slot);
        return nullptr;
    }
    Log::print(Log::Reader, "[Slot#%d] ATR : %s", slot, String::toHex(atr).c_str());
    Log::print(Log::Reader, "[Slot#%d] Setting PPS", slot);
    std::shared_ptr<SAM> sam = makeSAM(link, atr);
    // This is the first exchange with the new SAM. On failure the slot is left powered and no SAM
    // object is returned.
    if (!sam->setDefaultPPS()) {
        Log::print(Log::Reader, "[Slot#%d] Failed to set PPS", slot);
        return nullptr;
    }
    Log::print(Log::Reader, "[Slot#%d] SAM turned on (type=%d)", slot, static_cast<int>(sam->type()));
    return sam;
}

std::shared_ptr<SAM> Reader::makeSAM(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr)
{
    // The ATR must equal one of the stored ATRs byte for byte; any other answer to reset gives a
    // SAM::Generic command set.
    if (atr == MifareSAM::ExpectedATR_AV2 || atr == MifareSAM::ExpectedATR_AV3)
        return std::make_shared<MifareSAM>(link, atr);
    if (atr == Harlosam::ExpectedATR)
        return std::make_shared<Harlosam>(link, atr);
    return SAM::make(link, atr, SAM::Generic);
}

bool Reader::turnOffSam(int slot)
{
    std::shared_ptr<ISO7816> link = iso7816(slot);
    if (!link)
        return false;
    Log::print(Log::Reader, "[Slot#%d] Turning off SAM", slot);
    // Only the power-off result is reported; the slot's link stays held by the reader.
    if (!link->powerOff()) {
        Log::print(Log::Reader, "[Slot#%d] Could not turn off SAM", slot);
        return false;
    }
    return true;
}

} // namespace NFC
