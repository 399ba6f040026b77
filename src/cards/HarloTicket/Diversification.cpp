/*
 * Builds the Harlo SAM's diversification input by putting UidPrefix before the card UID.
 */
#include "cards/HarloTicket/Diversification.h"

namespace HarloTicket {

std::vector<uint8_t> diversificationInput(const std::vector<uint8_t>& uid)
{
    std::vector<uint8_t> input = {UidPrefix};
    input.insert(input.end(), uid.begin(), uid.end());
    return input;
}

} // namespace HarloTicket
