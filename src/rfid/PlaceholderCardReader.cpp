/*
 * Each card operation of this format fails at once: notBuilt records an error through the
 * CardReader base and returns no card.
 */
#include "rfid/PlaceholderCardReader.h"

namespace RFID {

PlaceholderCardReader::PlaceholderCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                             std::shared_ptr<NFC::SAM> sam, unsigned int aid)
    : CardReader(name, std::move(tag), std::move(sam))
    , m_aid(aid)
{
}

// Shared by create, read and write so all three fail the same way, with the operation's name
// heading the recorded error.
std::shared_ptr<Card> PlaceholderCardReader::notBuilt(const char* operation)
{
    setError(operation, "not built yet");
    return nullptr;
}

std::shared_ptr<Card> PlaceholderCardReader::create(bool)
{
    return notBuilt("create");
}

std::shared_ptr<Card> PlaceholderCardReader::read(unsigned int, unsigned int)
{
    return notBuilt("read");
}

std::shared_ptr<Card> PlaceholderCardReader::write(const VariantMap&)
{
    return notBuilt("write");
}

} // namespace RFID
