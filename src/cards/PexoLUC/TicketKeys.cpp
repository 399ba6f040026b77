/*
 * Keeps the offline keys a reader has activated as packed 32-bit ids in a vector searched
 * linearly, and the password and PACK parsed from enciphered UID bytes. The destructor zeroes both
 * values through volatile pointers so the stores are not optimized away.
 */
#include "cards/PexoLUC/TicketKeys.h"

#include <algorithm>

namespace PexoLUC {

TicketKeys::~TicketKeys()
{
    volatile uint32_t* pwd = &m_pwd;
    *pwd = 0;
    volatile uint16_t* pack = &m_pack;
    *pack = 0;
}

uint32_t TicketKeys::keyId(int channel, int entry, int version)
{
    // Channel 1, entry 21, version 0 gives 0x00011500.
    return static_cast<uint32_t>(version) + (static_cast<uint32_t>(entry) << 8) +
           (static_cast<uint32_t>(channel) << 16);
}

bool TicketKeys::isActive(int channel, int entry, int version) const
{
    return std::find(m_activeKeys.begin(), m_activeKeys.end(), keyId(channel, entry, version)) !=
           m_activeKeys.end();
}

void TicketKeys::add(int channel, int entry, int version)
{
    m_activeKeys.push_back(keyId(channel, entry, version));
}

bool TicketKeys::takePassword(const std::vector<uint8_t>& b)
{
    if (b.size() < 6)
        return false;
    m_pwd = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
            b[3];
    m_pack = static_cast<uint16_t>(b[4] << 8 | b[5]);
    return true;
}

} // namespace PexoLUC
