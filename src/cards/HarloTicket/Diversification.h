#pragma once
// HarloTicket: the diversification input that the Ultralight tickets keyed in the Harlo SAM share.

#include <cstdint>
#include <vector>

namespace HarloTicket {

// The byte put in front of the 7-byte card UID to make the 8-byte input from
// which the Harlo SAM derives a ticket's password and PACK, and with which
// the Tira ticket's trip block is diversified. One value for every ticket
// format that derives its password this way, or the SAM would derive another
// password for the same ticket. The ISO/IEC 14443-3 cascade tag, which leads
// the first cascade level of a 7-byte UID.
constexpr uint8_t UidPrefix = 0x88;

// UidPrefix followed by the UID as given (7 bytes on these tickets).
std::vector<uint8_t> diversificationInput(const std::vector<uint8_t>& uid);

} // namespace HarloTicket
