// RuvDES::CardReader: the layout and the read.

#include "cards/RuvDES/CardReader.h"

#include "cards/HarloCard/TransferRecord.h"
#include "cards/RuvDES/Layout.h"
#include "cards/RuvDES/Types.h"

#include "rfid/CardUtils.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

namespace RuvDES {

using Level = Log::Level;

using namespace Layout;

namespace {

Variant integer(unsigned value)
{
    return Variant(static_cast<int>(value));
}

Variant unsigned32(uint32_t value)
{
    return Variant(static_cast<unsigned int>(value));
}

// Decodes a reversed DateC and prints it in DateFormat.
Variant date(BytePosition& it)
{
    return Variant(popReverseDateC(it).toString(DateFormat));
}

Variant bcdDate(BytePosition& it)
{
    return Variant(popReverseBCDDate(it).toString(DateFormat));
}

// Decodes a reversed DateTimeC2 and prints it in DateTimeFormat.
Variant dateTime(BytePosition& it)
{
    return Variant(popReverseDateTimeC2(it).toString(DateTimeFormat));
}

// The code byte is cast to ProfileCode and named by profileCodeToStr.
Variant profileName(uint8_t code)
{
    return Variant(profileCodeToStr(static_cast<ProfileCode>(code)));
}

} // namespace

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, const SAMList& sams)
{
    return std::make_shared<CardReader>(std::move(tag), sams);
}

// Only the first SAM of the list is used; an empty list gives none, which is enough for reading.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const SAMList& sams)
    : DESFireCardReader("RuvDES", std::move(tag), sams.empty() ? nullptr : sams.front())
{
}

// For example, idCenter 0x01, keyVersion 0x02 and an 8-byte card id give 10 bytes: 01 02 followed
// by the id.
CardReader::Bytes CardReader::calcDivInput(uint8_t idCenter, uint8_t keyVersion, const Bytes& cardId)
{
    Bytes div = {idCenter, keyVersion};
    div.insert(div.end(), cardId.begin(), cardId.end());
    return div;
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    setError("create", "This card is not created by the system");
    return nullptr;
}

// The card information comes first because it sets the diversification input. The remaining files
// are then read, and m_stale is cleared only after every step succeeds.
std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int)
{
    log(Level::Info, "Reading Card.");
    auto card = RFID::Card::make(m_tag, m_name);
    VariantMap& data = card->data();
    const double start = Clock::millis();
    // After a failed write the selection goes to the card again, which ends
    // its transaction and makes the caches follow what the card holds.
    if (m_stale)
        clearCache();
    if (!selectApplication(Aid) || !readCardInfo(data))
        return nullptr;
    try {
        // Taken back from the values just decoded. The 8-byte hex card id becomes the byte id, and
        // a conversion error is recorded under "readCardInfo".
        m_idCenter = static_cast<uint8_t>(data["cardInfo/idCenter"].toUInt());
        m_keyVersion = static_cast<uint8_t>(data["cardInfo/keyVersion"].toUInt());
        m_cardId = String::fromHex(data["cardInfo/cardId"].toString());
        m_divInput = calcDivInput(m_idCenter, m_keyVersion, m_cardId);
    } catch (const std::exception& e) {
        setError("readCardInfo", e.what());
        return nullptr;
    }
    if (!readProfileInfo(data) || !readTransferInfo(data, usageLogs) || !readCounter(data) || !readUtil1(data))
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    m_stale = false;
    return card->clone();
}

bool CardReader::readCardInfo(VariantMap& data)
{
    // The whole file, so that a card information of another layout is
    // caught here rather than read in part.
    Bytes b;
    // The cached bytes are used only when their size matches the layout exactly.
    auto cached = m_dataFiles.find(CardInfoFile);
    if (cached != m_dataFiles.end() && cached->second.size() == CardInfoSize) {
        b = cached->second;
    } else {
        if (!readDataFile(CardInfoFile, 0, b, 0, false))
            return false;
        // Both a short and a long answer are refused.
        if (b.size() != CardInfoSize) {
            setError("readCardInfo", "Wrong size received");
            return false;
        }
        m_dataFiles[CardInfoFile] = b;
    }
    try {
        BytePosition it(b);
        // The first two bytes are not decoded.
        it.skip(2);
        data["cardInfo/version"] = integer(popByte(it));
        data["cardInfo/cardType"] = integer(popByte(it));
        data["cardInfo/cardSubType"] = integer(popByte(it));
        // As the byte's digits, not the algorithm's name.
        data["cardInfo/algorithm"] = Variant(popHexString(it, 1));
        data["cardInfo/keyVersion"] = integer(popByte(it));
        data["cardInfo/idCenter"] = integer(popByte(it));
        data["cardInfo/provider"] = integer(popByte(it));
        data["cardInfo/cardId"] = Variant(popHexString(it, 8));
        data["cardInfo/alterCardId"] = Variant(popHexString(it, 5));
        data["cardInfo/issueDate"] = bcdDate(it);
        data["cardInfo/expireDate"] = bcdDate(it);
        data["cardInfo/userCode"] = integer(popByte(it));
        data["cardInfo/cardState"] = integer(popByte(it));
        data["cardInfo/controlFlag"] = Variant(popHexString(it, 2));
        data["cardInfo/regionCode"] = integer(popByte(it));
        data["cardInfo/deposit"] = integer(popByte(it));
        data["cardInfo/maxBalance"] = unsigned32(popReverseLong(it));
        data["cardInfo/maxTransAmount"] = unsigned32(popReverseLong(it));
        data["cardInfo/productCode"] = integer(popReverseShort(it));
        // True only for a byte of exactly 1.
        data["cardInfo/extraInfo"] = Variant(popByte(it) == 1);
    } catch (const std::exception& e) {
        setError("readCardInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::readProfileInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(ProfileFile, ProfileSize, b, 0, false))
        return false;
    // A longer answer is accepted and only its first ProfileSize bytes are decoded.
    if (b.size() < ProfileSize) {
        setError("readProfileInfo", "Wrong size received");
        return false;
    }
    try {
        BytePosition it(b);
        it.skip(2);
        data["profileInfo/issueStatus"] = integer(popByte(it));
        data["profileInfo/startDate"] = date(it);
        data["profileInfo/expireDate"] = date(it);
        data["profileInfo/language"] = integer(popByte(it));
        const uint8_t code = popByte(it);
        data["profileInfo/profileCode"] = integer(code);
        data["profileInfo/profileName"] = profileName(code);
        const uint8_t code1 = popByte(it);
        data["profileInfo/profile1/code"] = integer(code1);
        data["profileInfo/profile1/name"] = profileName(code1);
        data["profileInfo/profile1/expireDate"] = date(it);
        const uint8_t code2 = popByte(it);
        data["profileInfo/profile2/code"] = integer(code2);
        data["profileInfo/profile2/name"] = profileName(code2);
        data["profileInfo/profile2/expireDate"] = date(it);
        data["profileInfo/saleStatus"] = integer(popByte(it));
        data["profileInfo/agencyId"] = integer(popByte(it));
        // These 17 bytes are not decoded.
        it.skip(17);
        data["profileInfo/profileId"] = unsigned32(popReverseLong(it));
        data["profileInfo/birthDate"] = bcdDate(it);
    } catch (const std::exception& e) {
        setError("readProfileInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::readTransferRecord(VariantMap& data, size_t i)
{
    Bytes r;
    if (!readRecord(TransferFile, i, TransferRecordSize, r, false))
        return false;
    // An empty answer means the card holds no record i; nothing is added, which is how
    // readTransferInfo sees the end.
    if (r.empty())
        return true;
    try {
        // A short record is thrown as an error here so that the catch below records it like any
        // decode failure.
        if (r.size() < TransferRecordSize)
            throw std::length_error("Wrong response size");
        VariantMap record = HarloCard::decodeTransferRecord(r, "startTrip/stationId");
        // Entry by entry: a Map value would come back with every number unsigned.
        const std::string prefix = String::format("usageLog/%d", static_cast<int>(i));
        for (const std::string& key : record.keys())
            data[prefix + "/" + key] = record[key];
    } catch (const std::exception& e) {
        // A record that cannot be decoded fails the read like any other file.
        setError("readTransferRecord", e.what());
        return false;
    }
    return true;
}

// For example, n = 10 with three records on the card reads records 0 to 2, stops at the empty
// fourth and sets "usageLog/_size" to 3. With n = 0, no command is sent.
bool CardReader::readTransferInfo(VariantMap& data, size_t n)
{
    size_t count = 0;
    try {
        for (; count < n; ++count) {
            if (!readTransferRecord(data, count))
                return false;
            if (data.get(String::format("usageLog/%d", static_cast<int>(count))).isNull())
                break;
        }
        data["usageLog/_size"] = Variant(static_cast<unsigned int>(count));
    } catch (const std::exception& e) {
        setError("readTransferInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::readCounter(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(CounterFile, value, false))
        return false;
    // The counter is CounterBase minus the file's value, so a file value of CounterBase - 5 reads
    // as 5, and each debit of the file by one raises the counter by one.
    data["counter"] = unsigned32(CounterBase - value);
    return true;
}

bool CardReader::readUtil1(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(Util1File, Util1Size, b, 0, false))
        return false;
    // As for the profile file, a longer answer is accepted and only Util1Size bytes are decoded.
    if (b.size() < Util1Size) {
        setError("readUtil1", "Wrong size received");
        return false;
    }
    try {
        BytePosition it(b);
        it.skip(2);
        // Three single bytes, in this order.
        for (const char* key : {"util1/statusCode", "util1/transGroupCode", "util1/transTypeCode"})
            data[key] = integer(popByte(it));
        data["util1/routeId"] = integer(popReverseShort(it));
        data["util1/stopId"] = integer(popReverseShort(it));
        data["util1/vehicleId"] = unsigned32(popReverseLong(it));
        data["util1/driverConsoleId"] = unsigned32(popReverseLong(it));
        data["util1/loginTime"] = dateTime(it);
    } catch (const std::exception& e) {
        // Decoded data that is wrong fails the read, never a part of it.
        setError("readUtil1", e.what());
        return false;
    }
    return true;
}

} // namespace RuvDES
