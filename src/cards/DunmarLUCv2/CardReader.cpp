/*
 * Version-2 Dunmar ticket reader: it passes its name and layout version V2 to TicketReader, tells
 * the two versions apart by lock byte 0, and encodes and decodes through the shared Layout codec
 * with V2.
 */
#include "cards/DunmarLUCv2/CardReader.h"

#include "nfc/Ultralight.h"

#include "Vastrel/Log.h"

namespace DunmarLUCv2 {

namespace {

using Version = DunmarLUC::Layout::Version;

constexpr int LockPage = 2;
constexpr uint8_t VersionBits = 0x07;

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : TicketReader("DunmarLUCv2", Version::V2, std::move(tag), sams)
{
}

CardReader::~CardReader() = default;

int CardReader::readCardVersion(std::shared_ptr<NFC::Ultralight> tag)
{
    std::vector<uint8_t> page;
    // A null tag is handled as an invalid-argument read, so it falls back to version 2 and is
    // logged like any failed read.
    NFC::Ultralight::Error result = tag ? tag->read(LockPage, page) : NFC::Ultralight::InvalidArgument;
    if (result != NFC::Ultralight::None || page.size() < 3) {
        Log::error("[%04d] ERROR  %s", LockPage, NFC::Ultralight::errorToStr(result).c_str());
        return 2;
    }
    return (page[2] & VersionBits) ? 5 : 2;
}

CardReader::CardData CardReader::encodeCardData(const VariantMap& data)
{
    return DunmarLUC::Layout::encode(Version::V2, data);
}

VariantMap CardReader::decodeCardData(const CardData& data)
{
    return DunmarLUC::Layout::decode(Version::V2, data);
}

} // namespace DunmarLUCv2
