/*
 * Bridges the RFID card-reader interface to an NFC::EMV device. read turns the device's token list
 * into card data and stores the card, and write checks the host's trip data as JSON, sends it, and
 * folds the device's answer into that stored card. Device failures are recorded through
 * recordDeviceError, which maps codes with mapEMVerror.
 */
#include "cards/EMV/CardReader.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"
#include "nfc/Tag.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace EMV {

namespace {

using Level = Log::Level;

const char* const TemplateName = "EMV";

// The result-code table's answer for a code it does not hold.
const char* const NoText = "Unknown error";

// Missing tokens read as empty text, so a short or empty device answer still fills every key.
std::string textAt(const std::vector<std::string>& texts, size_t index)
{
    return index < texts.size() ? texts[index] : std::string();
}

// The card brand by the first digit of the PAN.
std::string brandOf(const std::string& pan)
{
    if (pan.empty())
        return std::string();
    if (pan[0] == '4')
        return "VISA";
    if (pan[0] == '5')
        return "MASTERCARD";
    return std::string();
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : RFID::CardReader(TemplateName, tag, std::move(sam))
{
    if (tag)
        m_emv = NFC::EMV::make(tag->iso14443(), tag->uid(), tag->ats());
    else
        m_emv = NFC::EMV::make(nullptr, {}, {});
}

CardReader::~CardReader() = default;

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

RFID::Error::Code CardReader::mapEMVerror(NFC::EMV::Error code)
{
    // Two device codes have fixed targets; the rest are shifted by range, e.g. 5 -> 405 and 210 ->
    // 480.
    if (code == 209)
        return RFID::Error::DeviceIOError;
    if (code == 999)
        return RFID::Error::UnknownError;
    return static_cast<RFID::Error::Code>(code < 200 ? code + 400 : code + 270);
}

void CardReader::recordDeviceError(const std::string& context, NFC::EMV::Error code)
{
    std::string text = NFC::EMV::errorstr(code);
    // errorstr answers NoText for codes it lacks; adding the number keeps such codes
    // distinguishable, e.g. "Unknown error (1234)".
    if (text == NoText)
        text = String::format("Unknown error (%d)", static_cast<int>(code));
    setEMVerror(context, text, mapEMVerror(code));
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    std::shared_ptr<RFID::Card> card = RFID::Card::make(m_tag, TemplateName);
    VariantMap& data = card->data();
    log(Level::Info, "Reading EMV Card");
    double started = Clock::monotonicMillis();

    std::vector<std::string> tokens;
    // A failure does not end the read: tokens keeps whatever the device put in it, and the card is
    // still returned.
    NFC::EMV::Error result = m_emv->read(tokens);
    if (result != 0) {
        log(Level::Error, "Error received while Reading EMV Token: %d", static_cast<int>(result));
        // The manager sends the card with this error.
        recordDeviceError("readEMVtoken", result);
    }

    data["EMVtoken"] = textAt(tokens, 0);
    data["expDate"] = textAt(tokens, 1);
    std::string pan = textAt(tokens, 2);
    data["PAN"] = pan;
    // The brand is only guessed when the device returned a PAN, that is at least three tokens.
    data["cardBrand"] = tokens.size() >= 3 ? brandOf(pan) : std::string();

    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(started));
    // This card is kept for write, and a clone of it is returned.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    VariantMap written = data;

    // The trip data as the terminal takes it, and its tickets for the log.
    std::string tickets;
    std::string tripData;
    try {
        nlohmann::json input = data.toJson();
        // A null input passes and is handled as having no trip data; anything else that is not an
        // object is refused.
        if (!input.is_null() && !input.is_object()) {
            setError("writeTripData", "the card data is not an object");
            return nullptr;
        }
        nlohmann::json trip = input.is_object() && input.contains("tripData") ? input["tripData"] : nlohmann::json();
        if (!trip.is_null() && !trip.is_object()) {
            setError("writeTripData", "\"tripData\" is not an object");
            return nullptr;
        }
        nlohmann::json tk = trip.is_object() && trip.contains("tk") ? trip["tk"] : nlohmann::json();
        // Without a "tk" entry dump gives "null", so tripData stays empty and the device is sent
        // an empty text.
        tickets = tk.dump();
        if (!tickets.empty() && tickets != "null")
            tripData = trip.dump();
    } catch (const std::exception& e) {
        setError("writeTripData", e.what());
        return nullptr;
    }

    // Checked after the JSON checks: malformed input records an error even with no active card,
    // while a missing card is only logged.
    if (!m_activeCard) {
        log(Level::Error, "m_activeCard is null ===> Return nullptr");
        return nullptr;
    }
    log(Level::Info, "Sending Trip Data to Ruzav Reader");
    double started = Clock::monotonicMillis();
    log(Level::Info, "Tickets received: %s", tickets.c_str());

    std::vector<std::string> output;
    NFC::EMV::Error result = m_emv->write(tripData, output);
    if (result != 0) {
        log(Level::Error, "Error received while Sending Trip Data: %d", static_cast<int>(result));
        recordDeviceError("writeTripData", result);
        return nullptr;
    }

    if (!tripData.empty())
        written["tripData"] = Variant(tripData, Variant::Type::Map);
    if (!output.empty()) {
        // The device answers in order UID, token, brand, PAN; a shorter answer leaves the later
        // keys as the input had them.
        m_activeCard->setUID(output[0]);
        if (output.size() >= 2)
            written["EMVtoken"] = output[1];
        if (output.size() >= 3)
            written["cardBrand"] = output[2];
        if (output.size() >= 4)
            written["PAN"] = output[3];
    }
    // The expiry date is always cleared after a write, whatever the input held.
    written["expDate"] = std::string();

    m_activeCard->setData(written);
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(started));
    return m_activeCard->clone();
}

} // namespace EMV
