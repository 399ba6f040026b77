/*
 * Every error report goes through recordError, which logs it and replaces the last error, and log
 * lines carry the template name as prefix. selectAgain repeats the driver's tag search and
 * compares the UID. dataChanged compares a new value with the active card's data to decide whether
 * a file write can be skipped.
 */
#include "rfid/CardReader.h"

#include "nfc/Driver.h"
#include "nfc/ISO14443.h"
#include "nfc/SAM.h"
#include "nfc/Tag.h"

#include <cstdarg>

namespace RFID {

CardReader::CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : m_tag(std::move(tag))
    , m_sam(std::move(sam))
    , m_name(name)
{
}

CardReader::~CardReader() = default;

void CardReader::resetCardState() {}

namespace {

// As long as the manager's search for a card that may have left.
constexpr int SelectAgainMs = 100;

} // namespace

bool CardReader::selectAgain(const char* operation)
{
    // A missing tag, link or driver leaves driver empty, and the test below then fails by
    // short-circuit before m_tag is dereferenced.
    std::shared_ptr<NFC::ISO14443> link = m_tag ? m_tag->iso14443() : nullptr;
    std::shared_ptr<NFC::Driver> driver = link ? link->driver() : nullptr;
    int type = 0;
    std::vector<uint8_t> uid, ats;
    // The search must find the same UID; a different card in the field counts as not found.
    if (!driver || !driver->searchTag(type, uid, ats, SelectAgainMs) || uid != m_tag->uid()) {
        setError(operation, "Card not found again");
        return false;
    }
    log(Log::Level::Debug, "Card selected again");
    return true;
}

void CardReader::setError(const std::string& operation, const std::string& text)
{
    recordError(operation, text, Error::CardReadWriteError);
}

void CardReader::setEMVerror(const std::string& operation, const std::string& text, Error::Code code)
{
    recordError(operation, text, code);
}

void CardReader::recordError(const std::string& operation, const std::string& text, int code)
{
    log(Log::Level::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), text.c_str());
    // The whole Error is replaced, so the SAM metadata of an earlier failure is dropped.
    m_error = Error(code, operation + ": " + text);
}

std::shared_ptr<Card> CardReader::activeCard() const
{
    // The caller gets a clone, so it cannot change the reader's active card.
    return m_activeCard ? m_activeCard->clone() : nullptr;
}

void CardReader::addSamMetadata(const nlohmann::json& metadata)
{
    m_error.setSamMetadata(metadata);
}

void CardReader::log(Log::Level level, const char* format, ...) const
{
    std::string prefixed = "[" + m_name + "] " + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void CardReader::log(Log::Level level, const std::string& text) const
{
    Log::print(level, "[" + m_name + "] " + text);
}

bool CardReader::dataChanged(unsigned int fileId, unsigned long fileSize, const std::string& key,
                             const VariantMap& data) const
{
    if (!m_activeCard)
        return true;
    Variant before = m_activeCard->data().get(key);
    Variant after = data.get(key);
    // A null new value means the update leaves this key alone, so it is skipped just like an
    // unchanged one.
    if (after.isNull() || after == before) {
        log(Log::Level::Info, "Skipping file          : id=%02x, size=% 4d", fileId, static_cast<int>(fileSize));
        return false;
    }
    return true;
}

} // namespace RFID
