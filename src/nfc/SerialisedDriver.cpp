/*
 * Forwards each Driver call to the wrapped driver while holding a TurnLock, so calls from
 * different threads reach the device one at a time. TurnLock works like a ticket queue: lock()
 * draws a ticket from m_next and sleeps until m_serving reaches it, and unlock() moves m_serving
 * on and wakes every waiter. A thread that already holds the turn and locks again only raises
 * m_depth. ISO7816_slots and searchesByCommand take no turn. searchTag with a positive timeout, on
 * a device that searches by command, takes a fresh turn for each search command instead of holding
 * one turn for the whole search.
 */
#include "nfc/SerialisedDriver.h"

#include "Vastrel/Clock.h"

namespace NFC {

SerialisedDriver::SerialisedDriver(std::shared_ptr<Driver> inner) : m_inner(std::move(inner)) {}

SerialisedDriver::~SerialisedDriver() = default;

void SerialisedDriver::TurnLock::lock()
{
    // m_mutex guards only the ticket counters and is held for a moment. The device turn is the
    // ticket, not this mutex.
    std::unique_lock<std::mutex> guard(m_mutex);
    // A thread that re-enters while holding the turn only deepens the count. If it drew a new
    // ticket it would wait behind its own turn for ever.
    if (m_depth > 0 && m_owner == std::this_thread::get_id()) {
        ++m_depth;
        return;
    }
    // Example: with m_next at 5 and m_serving at 3, this caller gets ticket 5 and waits until
    // tickets 3 and 4 have been released. The predicate also guards against spurious wake-ups.
    uint64_t ticket = m_next++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
    m_owner = std::this_thread::get_id();
    m_depth = 1;
}

void SerialisedDriver::TurnLock::unlock()
{
    // This assumes the calling thread holds the turn. Only the outermost unlock of a nested lock
    // releases it.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (--m_depth > 0)
        return;
    // Clearing the owner keeps the released thread from counting as a re-entry if it locks again.
    // It has to queue for a new ticket.
    m_owner = std::thread::id();
    ++m_serving;
    // Every waiter is waiting for its own ticket number, so all are woken. Waking only one might
    // wake the wrong ticket and leave the right one asleep.
    m_turn.notify_all();
}

bool SerialisedDriver::open(const std::string& path, int baudrate, std::string* errorText)
{
    // std::lock_guard works with TurnLock because TurnLock has lock and unlock. The turn is
    // released when the call returns or throws.
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->open(path, baudrate, errorText);
}

bool SerialisedDriver::close()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->close();
}

bool SerialisedDriver::isOpen() const
{
    // m_lock is mutable so that const queries can still take a turn.
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->isOpen();
}

Driver::Info SerialisedDriver::info() const
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->info();
}

bool SerialisedDriver::status()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->status();
}

bool SerialisedDriver::reset()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->reset();
}

bool SerialisedDriver::setLEDs(uint8_t mask)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->setLEDs(mask);
}

bool SerialisedDriver::setScreen(Screen screen)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->setScreen(screen);
}

bool SerialisedDriver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->beep(volume, frequency, onTime, offTime);
}

bool SerialisedDriver::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->setTagTypes(lowFrequency, highFrequency);
}

bool SerialisedDriver::enableRF()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->enableRF();
}

bool SerialisedDriver::disableRF()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->disableRF();
}

bool SerialisedDriver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout)
{
    // The same search with no giveUp check.
    return searchTag(type, uid, ats, timeout, nullptr);
}

bool SerialisedDriver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeout,
                                 const std::function<bool()>& giveUp)
{
    // A non-positive timeout, or a device that searches in one go, is done as a single turn.
    if (timeout <= 0 || !m_inner->searchesByCommand()) {
        std::lock_guard<TurnLock> lock(m_lock);
        return m_inner->searchTag(type, uid, ats, timeout);
    }
    // The device's own loop, one turn per command: a caller queued meanwhile
    // gets the device before the next search command.
    const double start = Clock::monotonicMillis();
    // Each pass runs one zero-timeout search command under its own turn. The turn ends at the
    // inner block, before the time check, so a queued caller gets the device next. At least one
    // command always runs. Example: with timeout 500, commands are repeated until 500 ms have
    // passed since start.
    for (;;) {
        {
            std::lock_guard<TurnLock> lock(m_lock);
            if (m_inner->searchTag(type, uid, ats, 0))
                return true;
        }
        // giveUp runs without the turn, so it may itself call this driver.
        if (Clock::elapsedMonotonicMillis(start) >= timeout || (giveUp && giveUp()))
            return false;
    }
}

bool SerialisedDriver::ISO14443_checkPresence()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_checkPresence();
}

bool SerialisedDriver::ISO14443_TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_TDX3(request, response);
}

bool SerialisedDriver::ISO14443_TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_TDX4(request, response);
}

bool SerialisedDriver::ISO14443_getATS(std::vector<uint8_t>& ats)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_getATS(ats);
}

bool SerialisedDriver::ISO14443_getATQA(uint16_t& atqa)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_getATQA(atqa);
}

bool SerialisedDriver::ISO14443_getSAK(uint8_t& sak)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_getSAK(sak);
}

bool SerialisedDriver::ISO14443_getATQB(std::vector<uint8_t>& atqb)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO14443_getATQB(atqb);
}

int SerialisedDriver::ISO7816_slots() const
{
    // No turn is taken here.
    return m_inner->ISO7816_slots();
}

int SerialisedDriver::ISO7816_slotState(int slot)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_slotState(slot);
}

bool SerialisedDriver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_powerOn(slot, atr);
}

bool SerialisedDriver::ISO7816_powerOff(int slot)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_powerOff(slot);
}

bool SerialisedDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_setCommSettings(slot, settings);
}

bool SerialisedDriver::ISO7816_transceive(int slot, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_transceive(slot, request, response);
}

bool SerialisedDriver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* data, std::vector<uint8_t>* response, int& sw)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_exchangeTPDU(slot, header, data, response, sw);
}

bool SerialisedDriver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* data, std::vector<uint8_t>* response, int& sw)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->ISO7816_exchangeAPDU(slot, header, data, response, sw);
}

bool SerialisedDriver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress)
{
    // The progress callback runs inside this turn. Driver calls it makes re-enter through the
    // depth count instead of queueing.
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->updateFirmware(file, rebootRequired, progress);
}

bool SerialisedDriver::EMV_getToken(std::vector<std::string>& tokens, int& result)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->EMV_getToken(tokens, result);
}

bool SerialisedDriver::EMV_completeTransaction(std::string& tripData, std::vector<std::string>& output, int& result)
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->EMV_completeTransaction(tripData, output, result);
}

bool SerialisedDriver::EMV_checkPresence()
{
    std::lock_guard<TurnLock> lock(m_lock);
    return m_inner->EMV_checkPresence();
}

bool SerialisedDriver::searchesByCommand() const
{
    return m_inner->searchesByCommand();
}

} // namespace NFC
