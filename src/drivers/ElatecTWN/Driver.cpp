/*
 * Drives an Elatec TWN module through an Elatec object for the NFC driver interface: contactless
 * search and exchanges, two contact slots, LEDs, beeper and device facts. open checks the serial
 * port, then initDevice builds the Elatec object, turns the LEDs off and caches version, UID,
 * manufacturer and connection type; close drops the object, and the command methods check that it
 * exists before they use it. Methods that reach the device hold the recursive m_mutex, so a locked
 * method may call another that locks too, as searchTag and ISO7816_slotState do. m_ledState and
 * m_slotState mirror the LEDs and slot power as this driver last set them.
 */
#include "drivers/ElatecTWN/Driver.h"

#include "drivers/ElatecTWN/Elatec.h"
#include "nfc/Tag.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Log.h"
#include "Vastrel/SerialPort.h"
#include "Vastrel/String.h"
#include "Vastrel/Thread.h"

#include <cctype>
#include <exception>

namespace ElatecTWN {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// status tries the version query up to this many times, pausing StatusPauseMs after each failure.
constexpr int StatusAttempts = 3;
constexpr int StatusPauseMs = 100;

bool validSlot(int slot)
{
    // The module has two contact slots, and m_slotState has an entry for each, indexed 0 and 1.
    return slot == 0 || slot == 1;
}

} // namespace

Driver::Driver() = default;

Driver::Driver(const std::string& path, int baudrate)
{
    // The result of open is dropped; isOpen tells whether the device came up.
    open(path, baudrate, nullptr);
}

Driver::~Driver() = default;

// --- mappings ----------------------------------------------------------------

uint8_t Driver::mapLEDmask(uint8_t mask)
{
    // Host mask bits 0x01 and 0x02 both light module LED 0x04, 0x04 maps to 0x02 and 0x08 to 0x01;
    // for example mask 0x05 gives 0x06, and higher bits are ignored.
    uint8_t module = 0;
    if (mask & 0x03)
        module |= 0x04;
    if (mask & 0x04)
        module |= 0x02;
    if (mask & 0x08)
        module |= 0x01;
    return module;
}

int Driver::mapMifareType(uint8_t sak, uint16_t atqa, bool hasAts)
{
    // SAK values of NXP AN10833 (MIFARE type identification).
    switch (sak) {
    case 0x00:
        return NFC::Tag::MifareUltralight;
    case 0x08:
        return hasAts ? NFC::Tag::MifarePlus2K : NFC::Tag::MifareClassic1K;
    case 0x09:
        return NFC::Tag::MifareMini;
    case 0x10:
        return NFC::Tag::MifarePlus2K;
    case 0x11:
        return NFC::Tag::MifarePlus4K;
    case 0x18:
        return hasAts ? NFC::Tag::MifarePlus4K : NFC::Tag::MifareClassic4K;
    case 0x20:
        if (atqa == 0x0344)
            return NFC::Tag::MifareDESFire;
        // Of the SAK 0x20 cases only ATQA 0x0344 is taken as DESFire; otherwise bit 0x0004 is
        // tested before 0x0002, so an ATQA with both set maps to MifarePlus2K.
        if (atqa & 0x0004)
            return NFC::Tag::MifarePlus2K;
        if (atqa & 0x0002)
            return NFC::Tag::MifarePlus4K;
        return NFC::Tag::ISO14443A;
    default:
        return NFC::Tag::ISO14443A;
    }
}

int Driver::mapTagType(int family, uint8_t sak, uint16_t atqa, bool hasAts)
{
    // Only type A tags are told apart by SAK and ATQA; every type B tag maps to one type, and any
    // other family to Unknown.
    if (family == RFID::Card::ISO14443A)
        return mapMifareType(sak, atqa, hasAts);
    if (family == RFID::Card::ISO14443B)
        return NFC::Tag::ISO14443B;
    return NFC::Tag::Unknown;
}

int Driver::getDevType()
{
    Lock lock(m_mutex);
    Elatec::USBType_t usb = 0;
    // The module is queried on each call, unlike m_type, which initDevice sets once.
    if (!m_elatec || !m_elatec->getUSBType(usb))
        return Unknown;
    return usb != 0 ? Usb : Serial;
}

int Driver::getSdkVersionInt() const
{
    Lock lock(m_mutex);
    if (m_version.empty())
        return 0;
    // The version text is split on '/', and the digits of its third piece form the number: a third
    // piece of 4.06 gives 406, the scale the check in ISO7816_setCommSettings uses.
    std::vector<std::string> pieces = String::tokenizeV(m_version, "/");
    if (pieces.size() < 3)
        return 0;
    std::string digits;
    for (char c : pieces[2])
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    if (digits.empty())
        return 0;
    try {
        return static_cast<int>(String::toInteger(digits, 0));
    } catch (const std::exception&) {
        // A number that cannot be converted counts as 0, the same as a version too short to hold a
        // third piece.
        return 0;
    }
}

// --- opening -----------------------------------------------------------------

bool Driver::open(const std::string& path, int, std::string* errorText)
{
    Lock lock(m_mutex);
    // Reopening first drops the old Elatec object, so a failed open leaves the driver closed.
    if (m_elatec)
        close();

    // A quick open tells an absent device apart from a mute one.
    {
        // The probe port is closed again before initDevice, so the port is not held open twice;
        // its error text is what the caller gets when the path cannot be opened at all.
        SerialPort port;
        if (!port.open(path, 9600, -1, 8, 1, 0)) {
            if (errorText)
                *errorText = port.errorStr();
            return false;
        }
        port.close();
    }
    if (!initDevice(path)) {
        if (errorText)
            *errorText = "Could not initialize device";
        return false;
    }
    // Both slots start unknown, so the first ISO7816_slotState query tries a power-on.
    m_slotState[0] = m_slotState[1] = 0;
    return true;
}

bool Driver::initDevice(const std::string& path)
{
    m_elatec = std::make_shared<Elatec>(path);
    // Any failed step drops the Elatec object, so isOpen is false after a half-done
    // initialisation.
    if (!m_elatec->initLED(0x07) || !m_elatec->turnOffLED(0x07) || !m_elatec->getVersionString(m_version)) {
        m_elatec.reset();
        return false;
    }
    // The module's LEDs are all off now, whatever an earlier session lit.
    m_ledState = 0;

    std::vector<uint8_t> uid;
    if (!m_elatec->getDeviceUID(uid)) {
        m_elatec.reset();
        return false;
    }
    m_deviceUID = String::toHex(uid);
    // The manufacturer is the version text up to the first '/', or the whole text when there is
    // none.
    m_manufacturer = m_version.substr(0, m_version.find('/'));

    Elatec::USBType_t usb = 0;
    if (m_elatec->getUSBType(usb))
        m_type = usb != 0 ? Usb : Serial;
    else
        m_type = Unknown;
    return true;
}

bool Driver::close()
{
    Lock lock(m_mutex);
    m_elatec.reset();
    return true;
}

bool Driver::isOpen() const
{
    Lock lock(m_mutex);
    return m_elatec != nullptr;
}

NFC::Driver::Info Driver::info() const
{
    Lock lock(m_mutex);
    Info info;
    info.type = m_type;
    info.model = "Elatec";
    info.manufacturer = m_manufacturer;
    info.firmware = m_version;
    info.numberOfLEDs = 2;
    info.numberOfSlots = 2;
    info.deviceUID = m_deviceUID;
    info.appUpdateResult = "n/a";
    info.sysUpdateResult = "n/a";
    return info;
}

bool Driver::status()
{
    Lock lock(m_mutex);
    if (!m_elatec)
        return false;
    // Up to three tries with a 100 ms pause after each failure, the lock held throughout, so other
    // threads wait up to about 300 ms.
    for (int attempt = 1; attempt <= StatusAttempts; ++attempt) {
        std::string version;
        if (m_elatec->getVersionString(version))
            return true;
        Log::warning("[ElatecDriver] WARN: status() failed, attempt : %d of %d", attempt, StatusAttempts);
        Thread::sleep(StatusPauseMs);
    }
    return false;
}

bool Driver::reset()
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->reset();
}

// --- LEDs, beeper, field -----------------------------------------------------

bool Driver::setLEDs(uint8_t mask)
{
    Lock lock(m_mutex);
    if (!m_elatec)
        return false;
    uint8_t wanted = mapLEDmask(mask);
    // The module toggles LEDs instead of setting them, so the XOR of old and new state flips only
    // the ones that change: from 0x04 to 0x06 it toggles 0x02.
    if (wanted == m_ledState)
        return true;
    if (!m_elatec->toogleLED(static_cast<uint8_t>(m_ledState ^ wanted)))
        return false;
    // m_ledState changes only after the toggle succeeds, so it keeps matching the LEDs when the
    // command fails.
    m_ledState = wanted;
    return true;
}

bool Driver::setScreen(Screen)
{
    return false;
}

bool Driver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->beep(volume, frequency, onTime, offTime);
}

bool Driver::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->setTagTypes(lowFrequency, highFrequency);
}

bool Driver::enableRF()
{
    Lock lock(m_mutex);
    // No command is sent; the call only reports whether the device is open.
    return m_elatec != nullptr;
}

bool Driver::disableRF()
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->setRFOff();
}

// --- contactless -------------------------------------------------------------

bool Driver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout)
{
    std::vector<uint8_t> found;
    RFID::Card::Type family = RFID::Card::ISO14443A;
    const double start = Clock::monotonicMillis();
    // The loop searches at least once, even with a timeout of 0; the timeout is measured on the
    // monotonic clock and checked only after a failed search.
    for (;;) {
        {
            // The lock is taken per search command so that an LED change
            // from another thread gets in between.
            Lock lock(m_mutex);
            if (!m_elatec)
                return false;
            if (m_elatec->searchTag(found, family))
                break;
        }
        if (Clock::elapsedMonotonicMillis(start) >= timeout)
            return false;
    }

    Lock lock(m_mutex);
    uint8_t sak = 0;
    uint16_t atqa = 0;
    bool hasAts = false;
    // The ATS, ATQA and SAK are asked for only when family is above 127; a failed ATQA or SAK
    // stays 0, and a SAK of 0 maps to MifareUltralight.
    if (family > 127) {
        hasAts = ISO14443_getATS(ats);
        if (!ISO14443_getATQA(atqa))
            atqa = 0;
        if (!ISO14443_getSAK(sak))
            sak = 0;
    }
    type = mapTagType(family, sak, atqa, hasAts);
    uid = found;
    return true;
}

bool Driver::ISO14443_checkPresence()
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO14443_4_checkPresence();
}

bool Driver::ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO14443_3_TDX(&request, &response);
}

bool Driver::ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO14443_4_TDX(&request, &response);
}

bool Driver::ISO14443_getATS(std::vector<uint8_t>& ats)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO14443A_getATS(&ats);
}

bool Driver::ISO14443_getATQA(uint16_t& atqa)
{
    Lock lock(m_mutex);
    std::vector<uint8_t> bytes;
    if (!m_elatec || !m_elatec->ISO14443A_getATQA(&bytes) || bytes.size() != 2)
        return false;
    // The module gives the ATQA low byte first: bytes 0x44 0x03 give 0x0344.
    atqa = static_cast<uint16_t>(bytes[0] + 256 * bytes[1]);
    return true;
}

bool Driver::ISO14443_getSAK(uint8_t& sak)
{
    Lock lock(m_mutex);
    std::vector<uint8_t> bytes;
    if (!m_elatec || !m_elatec->ISO14443A_getSAK(&bytes) || bytes.empty())
        return false;
    sak = bytes[0];
    return true;
}

bool Driver::ISO14443_getATQB(std::vector<uint8_t>& atqb)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO14443B_getATQB(&atqb);
}

bool Driver::searchesByCommand() const
{
    return true;
}

// --- contact slots -----------------------------------------------------------

int Driver::ISO7816_slots() const
{
    return 2;
}

bool Driver::powerOn(int slot, std::vector<uint8_t>* atr)
{
    // The caller must hold m_mutex; both callers take it before calling.
    if (!m_elatec || !validSlot(slot))
        return false;
    // The state is cleared before the attempt, so a failed power-on leaves the slot at 0 and not
    // at its old value.
    m_slotState[slot] = 0;
    std::vector<uint8_t> answer;
    int first = -1;
    int second = -1;
    // Both status values from the module must be 0 for the power-on to count.
    if (!m_elatec->ISO7816_IccPowerOn(slot, &answer, first, second) || first != 0 || second != 0)
        return false;
    if (atr)
        *atr = answer;
    m_slotState[slot] = 2;
    return true;
}

int Driver::ISO7816_slotState(int slot)
{
    Lock lock(m_mutex);
    if (!validSlot(slot))
        return 0;
    // Only 0 triggers a new power-on attempt, so a slot that keeps failing is powered on again at
    // every query, while a slot powered off (1) stays off.
    if (m_slotState[slot] == 1 || m_slotState[slot] == 2)
        return m_slotState[slot];
    return powerOn(slot, nullptr) ? 2 : 0;
}

bool Driver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    Lock lock(m_mutex);
    return powerOn(slot, atr);
}

bool Driver::ISO7816_powerOff(int slot)
{
    Lock lock(m_mutex);
    if (!m_elatec || !validSlot(slot))
        return false;
    std::vector<uint8_t> out;
    // The second byte of the reply must be 0; a shorter reply counts as a failure and leaves the
    // slot state as it was.
    if (!m_elatec->ISO7816_IccPowerOff(slot, &out) || out.size() < 2 || out[1] != 0)
        return false;
    m_slotState[slot] = 1;
    return true;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    Lock lock(m_mutex);
    if (!m_elatec)
        return false;
    // Six header bytes, the two 16-bit words high byte first; with the protocol data below the
    // block is 13 bytes for T=0 and T=1, and stays 6 for any other protocol.
    std::vector<uint8_t> block = {
        static_cast<uint8_t>(settings.protocol & 0xFF), static_cast<uint8_t>(settings.mode & 0xFF),
        static_cast<uint8_t>(settings.word1 >> 8),      static_cast<uint8_t>(settings.word1 & 0xFF),
        static_cast<uint8_t>(settings.word2 >> 8),      static_cast<uint8_t>(settings.word2 & 0xFF),
    };
    if (settings.protocol == 0) {
        // T=0 has five protocol bytes; the block keeps the T=1 size.
        block.insert(block.end(), settings.protocolData, settings.protocolData + 5);
        block.push_back(0x00);
        block.push_back(0x00);
    } else if (settings.protocol == 1) {
        block.insert(block.end(), settings.protocolData, settings.protocolData + 7);
    }
    int sdk = getSdkVersionInt();
    // A version of 405 or below, or one that cannot be read and gives 0, keeps the 13-byte block.
    if (sdk > 405) {
        // Firmware built on SDK 4.06 and later expects one more byte.
        Log::debug("[ElatecDriver] New Elatec SDK Detected : %d", sdk);
        Log::debug("[ElatecDriver] Amending ISO7816_setCommSettings()");
        block.push_back(0x00);
    }
    return m_elatec->ISO7816_setCommSettings(slot, &block);
}

bool Driver::ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Lock lock(m_mutex);
    return m_elatec && m_elatec->ISO7816_transceive(slot, &request, &response);
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    Lock lock(m_mutex);
    if (!m_elatec)
        return false;
    std::vector<uint8_t> bytes = {header.cla, header.ins, header.p1, header.p2, header.p3};
    return m_elatec->ISO7816_exchangeTPDU(slot, &bytes, data, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data,
                                  std::vector<uint8_t>* response, int& sw)
{
    Lock lock(m_mutex);
    if (!m_elatec)
        return false;
    // Bit 0x01 says an Le is present and bit 0x02 carries deviceFlag.
    uint8_t flags = static_cast<uint8_t>((header.hasLe ? 0x01 : 0x00) | (header.deviceFlag ? 0x02 : 0x00));
    // Lc and Le go low byte first, so an Lc of 0x0105 is sent as 0x05 0x01.
    std::vector<uint8_t> bytes = {
        header.cla,
        header.ins,
        header.p1,
        header.p2,
        static_cast<uint8_t>(header.lc & 0xFF),
        static_cast<uint8_t>(header.lc >> 8),
        static_cast<uint8_t>(header.le & 0xFF),
        static_cast<uint8_t>(header.le >> 8),
        flags,
    };
    return m_elatec->ISO7816_exchangeAPDU(slot, &bytes, data, response, sw);
}

// --- what the module does not do ---------------------------------------------

bool Driver::updateFirmware(const std::string&, bool&, const Progress&)
{
    return false;
}

bool Driver::EMV_getToken(std::vector<std::string>&, int&)
{
    // The EMV calls do nothing and report success, leaving their output arguments untouched.
    return true;
}

bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&)
{
    return true;
}

bool Driver::EMV_checkPresence()
{
    return true;
}

} // namespace ElatecTWN
