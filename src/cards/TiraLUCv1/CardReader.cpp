/*
 * Builds the TiraLUCv1 reader from a tag and its SAMs: the base reader gets the first SAM, and the
 * Ultralight wrapper gets the tag's ISO 14443 link, UID and ATS, which are empty when the tag is
 * null. The Harlo SAM is that first SAM only when it casts to the Harlo type, and today() uses the
 * injected date source.
 */
#include "cards/TiraLUCv1/CardReader.h"

#include "nfc/Tag.h"
#include "sam/Harlosam.h"

#include "Vastrel/Clock.h"

namespace TiraLUCv1 {

namespace {

const std::vector<uint8_t>& tagUid(const std::shared_ptr<NFC::Tag>& tag)
{
    // Static, so the returned reference outlives the call when there is no tag.
    static const std::vector<uint8_t> none;
    return tag ? tag->uid() : none;
}

const std::vector<uint8_t>& tagAts(const std::shared_ptr<NFC::Tag>& tag)
{
    static const std::vector<uint8_t> none;
    return tag ? tag->ats() : none;
}

std::shared_ptr<NFC::SAM> firstSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

Date localToday()
{
    const struct tm now = Clock::getTime();
    return Date(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::CardReader("TiraLUCv1", tag, firstSam(sams))
    , m_ultralight(tag ? tag->iso14443() : nullptr, tagUid(tag), tagAts(tag))
    , m_harlosam(std::dynamic_pointer_cast<NFC::Harlosam>(firstSam(sams)))
    , m_today(localToday)
{
}

CardReader::~CardReader() = default;

const CardReader::Bytes& CardReader::uid() const
{
    return m_ultralight.uid();
}

Date CardReader::today() const
{
    // Falls back to the local date when setToday stored an empty function.
    return m_today ? m_today() : localToday();
}

} // namespace TiraLUCv1
