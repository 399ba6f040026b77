#include "cards/PelixAcc/CardReader.h"

#include "sam/Secrets.h"

#include "Vastrel/Clock.h"

#include <openssl/crypto.h>

namespace PelixAcc {

using Level = Log::Level;

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : DESFireCardReader("PelixAcc", std::move(tag), sams.empty() ? nullptr : sams.front())
{
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

bool CardReader::authenticateAccess()
{
    Bytes key = RFID::Secrets::current().pelixAccessKey();
    const bool ok = authenticate(0, key);
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(Aid) || !authenticateAccess())
        return nullptr;
    card->data()["accessGranted"] = Variant(true);
    logDuration(start);
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    const double start = Clock::millis();
    // Nothing of this card is written: a map that asks for other values
    // would be reported as written although the card never got them.
    const VariantMap& active = m_activeCard->data();
    for (const std::string& key : data.keys()) {
        if (!active.exists(key) || active[key] != data[key]) {
            setError("write", "The data of this card cannot be written");
            return nullptr;
        }
    }
    if (!selectApplication(Aid))
        return nullptr;
    logDuration(start);
    // The answer carries the data written; the active card stays what the
    // card holds, so a later write is still judged against the card.
    auto written = m_activeCard->clone();
    written->setData(data);
    return written;
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    if (!m_sam) {
        // The card level with the factory key, as the card's maker leaves it.
        if (selectApplication(0))
            authenticate(0, Bytes());
        setError("create", "No active SAM");
        return nullptr;
    }
    if (!selectApplication(Aid) || !authenticateAccess())
        return nullptr;
    logDuration(start);
    return read(0, 0);
}

} // namespace PelixAcc
