#pragma once
// DunmarLUCv2::CardReader: version 2 of the Dunmar limited-use ticket on a MIFARE Ultralight C.

#include "cards/DunmarLUC/TicketReader.h"

#include "Vastrel/VariantMap.h"

#include <memory>
#include <vector>

namespace NFC {
class Ultralight;
} // namespace NFC

namespace DunmarLUCv2 {

// Version 2: a 28-byte information record with the rider type, the info MAC
// at common-area offset 32, and layout B named by bit 0 of byte 36 (selector
// 01 00 00 00). Creation marks the ticket with lock byte 0 = 0x07, by which
// the factory tells the versions apart.
class CardReader : public DunmarLUC::TicketReader
{
public:
    using CardData = DunmarLUC::CardData;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // 5 (a version-2 ticket) when any of bits 0-2 of lock byte 0 (page 2
    // byte 2) is set, else 2 (version 1); 2 also when the page cannot be
    // read, which is logged. Uses no reader.
    static int readCardVersion(std::shared_ptr<NFC::Ultralight> tag);

    // The codec of the version-2 layout; no reader state.
    static CardData encodeCardData(const VariantMap& data);
    static VariantMap decodeCardData(const CardData& data);
};

} // namespace DunmarLUCv2
