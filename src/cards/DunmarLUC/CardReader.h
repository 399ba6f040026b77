#pragma once
// DunmarLUC::CardReader: version 1 of the Dunmar limited-use ticket on a MIFARE Ultralight C.

#include "cards/DunmarLUC/TicketReader.h"

#include "Vastrel/VariantMap.h"

#include <memory>
#include <vector>

namespace DunmarLUC {

// Version 1: a 26-byte information record, the info MAC at common-area
// offset 30 followed by two padding bytes, and layout B named by bit 0 of
// byte 39 (selector 00 00 00 01). Creation leaves the lock bytes alone.
class CardReader : public TicketReader
{
public:
    using CardData = DunmarLUC::CardData;

    // The MIFARE SAMs of the list are the ones used, by their slots.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // The codec of the version-1 layout; no reader state. encodeCardData
    // throws std::out_of_range for a missing key or a short electronic id.
    static CardData encodeCardData(const VariantMap& data);
    static VariantMap decodeCardData(const CardData& data);
};

} // namespace DunmarLUC
