/*
 * Binds a driver to one contact slot and forwards each slot call with that slot number. m_failed
 * tracks whether the last data exchange failed: transceive and the TPDU and APDU exchanges set it
 * through noteResult, and a successful powerOn clears it. powerOff and setCommSettings leave it
 * alone. A null driver reads as an empty slot or a failed call.
 */
#include "nfc/ISO7816.h"

#include "nfc/Log.h"

#include <utility>

namespace NFC {

ISO7816::ISO7816(std::shared_ptr<Driver> driver, int slot) : m_driver(std::move(driver)), m_slot(slot)
{
}

int ISO7816::state()
{
    return m_driver ? m_driver->ISO7816_slotState(m_slot) : 0;
}

bool ISO7816::powerOn(std::vector<uint8_t>* atr)
{
    // A failed power-on keeps the earlier m_failed value.
    bool ok = m_driver && m_driver->ISO7816_powerOn(m_slot, atr);
    if (ok)
        m_failed = false;
    return ok;
}

bool ISO7816::powerOff()
{
    return m_driver && m_driver->ISO7816_powerOff(m_slot);
}

bool ISO7816::setCommSettings(const Driver::CommSettings& settings)
{
    return m_driver && m_driver->ISO7816_setCommSettings(m_slot, settings);
}

bool ISO7816::noteResult(bool ok)
{
    // Each exchange overwrites the flag, so one success after a failure clears it.
    m_failed = !ok;
    return ok;
}

// Untraced, unlike the TPDU and APDU exchanges, though it still updates m_failed.
bool ISO7816::transceive(std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    return noteResult(m_driver && m_driver->ISO7816_transceive(m_slot, request, response));
}

bool ISO7816::exchangeTPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data,
                           std::vector<uint8_t>* response, int& sw)
{
    Log::outgoingPDU(header, data);
    bool ok = m_driver && m_driver->ISO7816_exchangeTPDU(m_slot, header, data, response, sw);
    Log::incomingPDU(response, sw);
    return noteResult(ok);
}

bool ISO7816::exchangeAPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data,
                           std::vector<uint8_t>* response, int& sw)
{
    Log::outgoingPDU(header, data);
    bool ok = m_driver && m_driver->ISO7816_exchangeAPDU(m_slot, header, data, response, sw);
    Log::incomingPDU(response, sw);
    return noteResult(ok);
}

} // namespace NFC
