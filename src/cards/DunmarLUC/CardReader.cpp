/*
 * Version 1 of the Dunmar ticket: a TicketReader fixed to Version::V1, with static codecs that
 * pass the map and bytes straight to Layout.
 */
#include "cards/DunmarLUC/CardReader.h"

namespace DunmarLUC {

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : TicketReader("DunmarLUC", Version::V1, std::move(tag), sams)
{
}

CardReader::~CardReader() = default;

CardData CardReader::encodeCardData(const VariantMap& data)
{
    return Layout::encode(Version::V1, data);
}

VariantMap CardReader::decodeCardData(const CardData& data)
{
    return Layout::decode(Version::V1, data);
}

} // namespace DunmarLUC
