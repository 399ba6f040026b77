/*
 * Implements the card reader base and the factory's two operations, which hand their arguments to
 * the functions installed by setChooser and otherwise offer no reader. The two functions live in
 * this file, guarded by one mutex. Each operation copies its function under the lock and calls the
 * copy after releasing it.
 */
#include "rfid/CardReaderStandIn.h"

#include "Vastrel/Log.h"
#include "nfc/Tag.h"
#include "rfid/Config.h"

#include <mutex>

namespace RFID {

namespace {
// Held only while the two functions are copied or replaced, never while one runs, so a chooser may
// itself call setChooser without deadlocking on this non-recursive mutex.
std::mutex ChooserMutex;
CardReaderFactory::ChooseFn Choose;
CardReaderFactory::NamedFn Named;
} // namespace

CardReader::CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : m_tag(std::move(tag)), m_sam(std::move(sam)), m_name(name)
{
}

CardReader::~CardReader() = default;

void CardReader::resetCardState() {}

// Logs first, then replaces any earlier error with CardReadWriteError and the text "operation:
// text".
void CardReader::setError(const std::string& operation, const std::string& text)
{
    Log::error("[%s] ERROR: Operation '%s' failed: %s", m_name.c_str(), operation.c_str(), text.c_str());
    m_error = Error(Error::CardReadWriteError, operation + ": " + text);
}

std::shared_ptr<Card> CardReader::activeCard() const
{
    // Hands out m_activeCard->clone() rather than the reader's own card pointer; empty while no
    // card is active.
    return m_activeCard ? m_activeCard->clone() : nullptr;
}

std::shared_ptr<CardReader> CardReaderFactory::create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                                      const SAMList& sams)
{
    (void)config;
    // The copy lets the call below run outside the lock, while setChooser may swap the functions
    // for the next call.
    ChooseFn choose;
    {
        std::lock_guard<std::mutex> lock(ChooserMutex);
        choose = Choose;
    }
    if (!choose) {
        // A null tag is logged as type 0.
        Log::error("[RFIDCardReaderFactory] ERROR: Card type is not supported : %d", tag ? int(tag->type()) : 0);
        return nullptr;
    }
    // The config is not passed on; the chooser decides from the tag and SAMs alone.
    return choose(std::move(tag), sams);
}

std::shared_ptr<CardReader> CardReaderFactory::createFromTemplateName(const std::string& name,
                                                                      std::shared_ptr<NFC::Tag> tag,
                                                                      const SAMList& sams, unsigned int aid)
{
    Log::info("[RFIDCardReaderFactory] Using template name : %s", name.c_str());
    NamedFn named;
    {
        std::lock_guard<std::mutex> lock(ChooserMutex);
        named = Named;
    }
    return named ? named(name, std::move(tag), sams, aid) : nullptr;
}

void CardReaderFactory::setChooser(ChooseFn choose, NamedFn named)
{
    std::lock_guard<std::mutex> lock(ChooserMutex);
    Choose = std::move(choose);
    Named = std::move(named);
}

} // namespace RFID
