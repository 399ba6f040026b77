/*
 * Implements the NFC::Driver operations common to the TLV readers by forwarding each to one
 * command of the variant's reader(), reporting success only for a Success result. Opening runs the
 * variant's openLink, then readDescription, and sets m_open only when both pass; close calls
 * closeLink only while open. Methods that reach the reader or the open state take the recursive
 * m_mutex, which lets open call close and connect, and lets variants call pingDevice, while
 * already holding it. Operations the device lacks return a fixed value without a frame.
 */
#include "drivers/TLV/Driver.h"

#include "Vastrel/Log.h"

#include <map>
#include <vector>

namespace TLV {

Driver::Driver(const char* prefix) : m_prefix(prefix) {}

std::string Driver::hardwareStatusStr(uint32_t code)
{
    // Codes outside this table give "Unknown".
    static const std::map<uint32_t, std::string> Texts = {
        {HardwareOK, "Hardware OK"},
        {HardwareFault, "Hardware Fault"},
        {ChipNotFound, "Chip not Found"},
        {HardwareBusy, "Hardware Busy"},
        {HardwareConfigError, "Hardware Config Error"},
    };
    auto it = Texts.find(code);
    return it == Texts.end() ? "Unknown" : it->second;
}

NFC::Driver::Info Driver::describe(const TLV::Info& device)
{
    Info info;
    info.type = Local;
    info.model = device.model;
    info.manufacturer = device.manufacturer;
    info.firmware = device.firmware;
    info.numberOfLEDs = static_cast<int32_t>(device.leds);
    info.numberOfSlots = static_cast<int32_t>(device.slots);
    info.deviceUID = "n/a";
    info.appUpdateResult = "n/a";
    info.sysUpdateResult = "n/a";
    return info;
}

bool Driver::connect(const std::string& path, int baudrate, std::string* errorText)
{
    Lock lock(m_mutex);
    if (!openLink(path, baudrate, errorText))
        return false;
    // A link that opened but gave no description is closed, so the driver never reports open
    // without one; after a failed openLink, closing is left to the variant.
    if (!readDescription()) {
        closeLink();
        return false;
    }
    m_open = true;
    return true;
}

bool Driver::pingDevice(int timeoutMs)
{
    static const std::vector<uint8_t> PingData = {0xDE, 0xAD, 0xBE, 0xEF};
    Lock lock(m_mutex);
    const int result = reader().ping(PingData, timeoutMs);
    // NotSupported is a reply too, so it counts as an answer like Success.
    return result == Success || result == NotSupported;
}

bool Driver::open(const std::string& path, int baudrate, std::string* errorText)
{
    Lock lock(m_mutex);
    // Reopening first closes the current link, so the same driver can switch path or rate.
    if (m_open)
        close();
    return connect(path, baudrate, errorText);
}

bool Driver::close()
{
    Lock lock(m_mutex);
    if (m_open) {
        closeLink();
        m_open = false;
    }
    // Closing an already closed driver does nothing and still returns true.
    return true;
}

bool Driver::isOpen() const
{
    Lock lock(m_mutex);
    return m_open;
}

NFC::Driver::Info Driver::info() const
{
    Lock lock(m_mutex);
    // No exchange: the result comes from the description read at the last open.
    return describe(description());
}

bool Driver::status()
{
    Lock lock(m_mutex);
    Status s;
    // A failed status exchange gives false without a log; only a reply with a non-OK hardware code
    // is logged.
    if (reader().getStatus(s) != Success)
        return false;
    if (s.hardware == HardwareOK)
        return true;
    ::Log::error("[%s] ERROR: Hardware status : (%d) %s", m_prefix, static_cast<int>(s.hardware),
                 hardwareStatusStr(s.hardware).c_str());
    return false;
}

bool Driver::reset()
{
    Lock lock(m_mutex);
    return reader().reboot(1000) == Success;
}

bool Driver::setLEDs(uint8_t mask)
{
    Lock lock(m_mutex);
    return reader().setLEDs(mask) == Success;
}

bool Driver::setScreen(Screen)
{
    return false;
}

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onTime, uint16_t)
{
    Lock lock(m_mutex);
    return reader().beep(frequency, onTime) == Success;
}

bool Driver::setTagTypes(uint32_t, uint32_t highFrequency)
{
    Lock lock(m_mutex);
    // Only highFrequency reaches the reader; lowFrequency is ignored.
    return reader().setTagTypes(highFrequency) == Success;
}

bool Driver::enableRF()
{
    Lock lock(m_mutex);
    return reader().enableRF() == Success;
}

bool Driver::disableRF()
{
    Lock lock(m_mutex);
    return reader().disableRF() == Success;
}

bool Driver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout)
{
    Lock lock(m_mutex);
    // The reader takes the timeout first, in a different order from this method's parameters.
    return reader().searchTag(timeout, type, uid, ats) == Success;
}

bool Driver::ISO14443_checkPresence()
{
    Lock lock(m_mutex);
    return reader().checkPresence() == Success;
}

bool Driver::ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return reader().TDX3(request, response) == Success;
}

bool Driver::ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return reader().TDX4(request, response) == Success;
}

bool Driver::ISO14443_getATS(std::vector<uint8_t>&)
{
    return false;
}

bool Driver::ISO14443_getATQA(uint16_t&)
{
    return false;
}

bool Driver::ISO14443_getSAK(uint8_t&)
{
    return false;
}

bool Driver::ISO14443_getATQB(std::vector<uint8_t>&)
{
    return false;
}

int Driver::ISO7816_slots() const
{
    return 4;
}

int Driver::ISO7816_slotState(int slot)
{
    Lock lock(m_mutex);
    bool present = false;
    // A failed status request also gives 0, the same as an empty slot.
    return reader().getSlotStatus(slot, present) == Success && present ? 2 : 0;
}

bool Driver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    Lock lock(m_mutex);
    std::vector<uint8_t> buffer;
    // atr is written only on success and only when the caller passed one.
    if (reader().powerOn(slot, buffer) != Success)
        return false;
    if (atr)
        *atr = buffer;
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    Lock lock(m_mutex);
    return reader().powerOff(slot) == Success;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    Lock lock(m_mutex);
    TLV::CommSettings value;
    // The mode is cast into the TLV settings' single 32-bit value.
    value.value = static_cast<uint32_t>(settings.mode);
    return reader().setCommSettings(slot, value) == Success;
}

bool Driver::ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return reader().transceive(slot, request, response) == Success;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    Lock lock(m_mutex);
    TLV::TPDUHeader h;
    h.cla = header.cla;
    h.ins = header.ins;
    h.p1 = header.p1;
    h.p2 = header.p2;
    h.p3 = header.p3;
    std::vector<uint8_t> out;
    // A null data pointer sends an empty body; the header is copied field by field into the
    // reader's TLV type.
    if (reader().exchangeTPDU(slot, h, data ? *data : std::vector<uint8_t>(), sw, out) != Success)
        return false;
    // response is left untouched on failure or when null.
    if (response)
        *response = out;
    return true;
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    Lock lock(m_mutex);
    TLV::APDUHeader h;
    h.cla = header.cla;
    h.ins = header.ins;
    h.p1 = header.p1;
    h.p2 = header.p2;
    // Unlike the TPDU header, this one carries lc, le and the hasLe flag.
    h.lc = header.lc;
    h.le = header.le;
    h.hasLe = header.hasLe;
    std::vector<uint8_t> out;
    if (reader().exchangeAPDU(slot, h, data ? *data : std::vector<uint8_t>(), sw, out) != Success)
        return false;
    if (response)
        *response = out;
    return true;
}

bool Driver::EMV_getToken(std::vector<std::string>&, int&)
{
    // Returns true with tokens and result unchanged, so callers see success with no token.
    return true;
}

bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&)
{
    return true;
}

bool Driver::EMV_checkPresence()
{
    // Returns true without an exchange.
    return true;
}

} // namespace TLV
