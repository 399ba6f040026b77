/*
 * Forwards each link call to the driver and reports its answer unchanged. A null driver
 * short-circuits to false without touching the output arguments. Only the two data exchanges are
 * traced, each logging the request before and the response after the driver call.
 */
#include "nfc/ISO14443.h"

#include "nfc/Driver.h"
#include "nfc/Log.h"

#include <utility>

namespace NFC {

ISO14443::ISO14443(std::shared_ptr<Driver> driver) : m_driver(std::move(driver))
{
}

bool ISO14443::checkPresence()
{
    return m_driver && m_driver->ISO14443_checkPresence();
}

bool ISO14443::TDX3(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Log::outgoingPICC(request);
    bool ok = m_driver && m_driver->ISO14443_TDX3(request, response);
    // Traced whatever the result, so a failed exchange still shows what came back.
    Log::incomingPICC(response);
    return ok;
}

bool ISO14443::TDX4(const std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    Log::outgoingPICC(request);
    // Traced as in TDX3; after a failure the log shows whatever response holds, possibly its
    // earlier content.
    bool ok = m_driver && m_driver->ISO14443_TDX4(request, response);
    Log::incomingPICC(response);
    return ok;
}

bool ISO14443::getATS(std::vector<uint8_t>& ats)
{
    return m_driver && m_driver->ISO14443_getATS(ats);
}

bool ISO14443::getATQA(uint16_t& atqa)
{
    return m_driver && m_driver->ISO14443_getATQA(atqa);
}

bool ISO14443::getSAK(uint8_t& sak)
{
    return m_driver && m_driver->ISO14443_getSAK(sak);
}

bool ISO14443::getATQB(std::vector<uint8_t>& atqb)
{
    return m_driver && m_driver->ISO14443_getATQB(atqb);
}

} // namespace NFC
