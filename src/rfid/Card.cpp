/*
 * Builds cards from a tag's type and UID and hands out independent copies.
 */
#include "rfid/Card.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "nfc/Tag.h"

namespace RFID {

Card::Card()
{
    Log::warning("[Card] created default @ %p.", static_cast<void*>(this));
}

Card::Card(std::shared_ptr<NFC::Tag> tag, const std::string& name) : m_name(name)
{
    if (tag) {
        m_type = static_cast<int>(tag->type());
        m_uid = String::toHex(tag->uid());
    }
}

Card::~Card() = default;

std::shared_ptr<Card> Card::make()
{
    return std::make_shared<Card>();
}

std::shared_ptr<Card> Card::make(std::shared_ptr<NFC::Tag> tag, const std::string& name)
{
    return std::make_shared<Card>(std::move(tag), name);
}

std::shared_ptr<Card> Card::clone() const
{
    // The copy constructor is protected, so std::make_shared cannot reach it; the pointer is made
    // from new instead.
    return std::shared_ptr<Card>(new Card(*this));
}

} // namespace RFID
