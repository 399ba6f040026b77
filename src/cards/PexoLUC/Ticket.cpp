// The ticket record of PexoLUC::CardReader and its create, read and write.

#include "cards/PexoLUC/CardReader.h"

#include "cards/PexoFamily/Fields.h"
#include "rfid/BytePosition.h"
#include "rfid/CardUtils.h"

#include "Vastrel/Clock.h"

#include <stdexcept>

namespace PexoLUC {

namespace {

using Level = Log::Level;
namespace Fields = Pexo::Fields;

// The record's fields in card order; integers little-endian.
enum class Kind {
    Byte,
    Short,
    DateTime,    // DateTimeC
    Date,        // DateC
    Flags,       // byte 8: product flags and version
    OptionalByte, // 0 when the map lacks it
    Reserved,    // one zero byte, not read
};

// key is null for the Flags and Reserved kinds, which take no key from the table.
struct Field {
    Kind kind;
    const char* key;
};

// serializeData and deserializeData both walk this table, so its order is the byte layout. The
// Flags entry lands at byte 8, which create also writes directly; adding fields before it would
// move that byte.
const Field Record[] = {
    {Kind::Byte, "state/status"},
    {Kind::Byte, "state/statusDeviceType"},
    {Kind::Short, "state/statusDeviceId"},
    {Kind::DateTime, "state/statusTimestamp"},
    {Kind::Flags, nullptr},
    {Kind::Byte, "state/passengerType"},
    {Kind::Short, "info/issuerId"},
    {Kind::DateTime, "info/issueTimestamp"},
    {Kind::Date, "info/expiryDate"},
    {Kind::Short, "periodPass/productId"},
    {Kind::Byte, "periodPass/status"},
    {Kind::Byte, "periodPass/days"},
    {Kind::DateTime, "periodPass/issueTimestamp"},
    {Kind::DateTime, "periodPass/activationTimestamp"},
    {Kind::Short, "storedJourneys/productId"},
    {Kind::Byte, "storedJourneys/status"},
    {Kind::Byte, "storedJourneys/journeys"},
    {Kind::DateTime, "storedJourneys/issueTimestamp"},
    {Kind::DateTime, "storedJourneys/activationTimestamp"},
    {Kind::Byte, "usageLog/deviceType"},
    {Kind::Byte, "usageLog/productType"},
    {Kind::Byte, "usageLog/journeysBefore"},
    {Kind::Byte, "usageLog/journeysAfter"},
    {Kind::DateTime, "usageLog/timestamp"},
    {Kind::Short, "usageLog/deviceId"},
    {Kind::Short, "usageLog/productId"},
    {Kind::Short, "usageLog/routeId"},
    {Kind::Short, "usageLog/routeExecutionId"},
    {Kind::Short, "usageLog/fromStopId"},
    {Kind::Short, "usageLog/toStopId"},
    {Kind::Short, "usageLog/vehicleId"},
    {Kind::OptionalByte, "info/carrierId"},
    {Kind::Reserved, nullptr},
    {Kind::Byte, "topupLog/deviceType"},
    {Kind::Byte, "topupLog/productType"},
    {Kind::Byte, "topupLog/journeysBefore"},
    {Kind::Byte, "topupLog/journeysAfter"},
    {Kind::DateTime, "topupLog/timestamp"},
    {Kind::Short, "topupLog/deviceId"},
    {Kind::Short, "topupLog/productId"},
    // Bytes 78 and 79 are reserved: written 0, not read.
};

// The two product flags use bits 0x80 and 0x20 of byte 8, and the version uses the low four bits.
// Bits 0x40 and 0x10 are written as 0 and ignored on read.
constexpr const char* StoredJourneysKey = "state/cardType/hasStoredJourneys";
constexpr const char* PeriodPassKey = "state/cardType/hasPeriodPass";
constexpr const char* VersionKey = "info/version";
constexpr uint8_t StoredJourneysBit = 0x80;
constexpr uint8_t PeriodPassBit = 0x20;
// What deserializeData reads: everything but the last two reserved bytes.
constexpr size_t ReadSize = 78;

// Blank ticket configuration: pages 4 on need the password, for reads too.
constexpr uint8_t DefaultAuth0 = 4;
constexpr uint8_t DefaultAccess = 0x80;
constexpr uint8_t DefaultVctid = 5;
// Goes into byte 8 of a blank record: version 1 with both product flags clear.
constexpr uint8_t BlankVersion = 0x01;

} // namespace

CardReader::Bytes CardReader::serializeData(const VariantMap& data)
{
    // The record starts zeroed; the table fills 78 bytes and leaves bytes 78 and 79 at 0.
    Bytes record(RecordSize, 0x00);
    try {
        BytePosition it(record);
        for (const Field& f : Record) {
            switch (f.kind) {
            case Kind::Byte:
                // number throws when the value does not fit in 8 bits; the catch below turns that
                // into an empty result.
                pushByte(it, static_cast<uint8_t>(Fields::number(data, f.key, 8)));
                break;
            case Kind::Short:
                pushShort(it, static_cast<uint16_t>(Fields::number(data, f.key, 16)));
                break;
            case Kind::DateTime:
                Fields::pushDateTime(it, data, f.key);
                break;
            case Kind::Date:
                Fields::pushDate(it, data, f.key);
                break;
            case Kind::Flags: {
                uint8_t flags = 0;
                // This is a lookup in a const map, so a missing flag key throws; both flag keys
                // and the version are required.
                if (data[StoredJourneysKey].toBool())
                    flags |= StoredJourneysBit;
                if (data[PeriodPassKey].toBool())
                    flags |= PeriodPassBit;
                // The version has the low four bits; a larger one would not read back.
                flags |= static_cast<uint8_t>(Fields::number(data, VersionKey, 4));
                pushByte(it, flags);
                break;
            }
            case Kind::OptionalByte:
                // Only info/carrierId may be absent, in which case it is written as 0.
                pushByte(it, data.exists(f.key) ? static_cast<uint8_t>(Fields::number(data, f.key, 8)) : 0);
                break;
            case Kind::Reserved:
                pushByte(it, 0x00);
                break;
            }
        }
    } catch (const std::exception& e) {
        // Any conversion failure leaves no partial record; callers must test for an empty result.
        setError("serializeData", e.what());
        return Bytes();
    }
    return record;
}

VariantMap CardReader::deserializeData(const Bytes& bytes) const
{
    // readTicket passes 88 bytes, the record plus its MAC. Bytes past the table, including the
    // MAC, are not read.
    if (bytes.size() < ReadSize)
        throw std::invalid_argument("Ticket record too short: " + std::to_string(bytes.size()) + " bytes");
    // BytePosition is built over a non-const buffer, so the input is copied.
    Bytes copy = bytes;
    BytePosition it(copy);
    VariantMap data;
    for (const Field& f : Record) {
        switch (f.kind) {
        case Kind::Byte:
        // On read, info/carrierId is always present in the result, even though writing treats it
        // as optional.
        case Kind::OptionalByte:
            data[f.key] = Variant(static_cast<int>(popByte(it)));
            break;
        case Kind::Short:
            data[f.key] = Variant(static_cast<int>(popShort(it)));
            break;
        case Kind::DateTime:
            data[f.key] = Variant(Fields::popDateTimeText(it));
            break;
        case Kind::Date:
            data[f.key] = Variant(Fields::popDateText(it));
            break;
        case Kind::Flags: {
            const uint8_t flags = popByte(it);
            data[StoredJourneysKey] = Variant((flags & StoredJourneysBit) != 0);
            data[PeriodPassKey] = Variant((flags & PeriodPassBit) != 0);
            data[VersionKey] = Variant(static_cast<int>(flags & 0x0F));
            break;
        }
        case Kind::Reserved:
            // Skipping keeps the later fields aligned.
            it.skip(1);
            break;
        }
    }
    return data;
}

std::shared_ptr<RFID::Card> CardReader::readTicket(ReadStep& step)
{
    auto card = RFID::Card::make(m_tag, "PexoLUC");
    log(Level::Info, "Reading Card");
    const double start = Clock::monotonicMillis();

    // step is set before each stage, so a failure leaves it naming the stage that failed; write
    // relies on this.
    step = ReadStep::Password;
    if (!haveSam("read"))
        return nullptr;
    if (!authenticate())
        return nullptr;

    step = ReadStep::Pages;
    Bytes bytes;
    // Pages 4 to 25 hold the 80-byte record followed by the 8-byte MAC.
    if (!readPages(RecordPage, RecordEndPage, bytes))
        return nullptr;

    step = ReadStep::Mac;
    if (!verifyCert(bytes))
        return nullptr;

    step = ReadStep::Done;
    card->setData(deserializeData(bytes));
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // The reader keeps the card as its active card, and the caller gets a clone.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // The log counts are ignored; the ticket holds one usage and one top-up entry inside its
    // record.
    ReadStep step;
    return readTicket(step);
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!haveSam("write"))
        return nullptr;
    // The check-before-write read happens only when no card is active yet.
    if (!m_activeCard) {
        ReadStep step;
        if (!readTicket(step)) {
            // A ticket that did not read is not overwritten: it may be
            // another's or a forgery. The one exception is what a torn write
            // leaves on this single-copy layout: the password is right and
            // only the MAC fails, so the record and its MAC are written anew.
            if (step != ReadStep::Mac)
                return nullptr;
            log(Level::Warning, "WARN: Ticket MAC does not verify. Rewriting the record.");
            // A fresh card with no data stands in as the active card, and the data written below
            // is then set on it.
            m_activeCard = RFID::Card::make(m_tag, "PexoLUC");
        }
    }
    log(Level::Info, "Writing Card");
    const double start = Clock::monotonicMillis();

    // The password is checked again; when it was already derived, m_keys supplies it without a SAM
    // call.
    if (!authenticate())
        return nullptr;
    Bytes bytes = serializeData(data);
    // A bad map stops the write before any page is sent.
    if (bytes.empty())
        return nullptr;
    Bytes mac;
    if (!generateCert(mac, bytes))
        return nullptr;
    bytes.insert(bytes.end(), mac.begin(), mac.end());
    // After a read, the cache holds the card's pages, so only changed pages are sent. A failure
    // partway leaves earlier pages written, the case the MAC-only recovery above handles.
    if (!writePages(RecordPage, RecordEndPage, bytes))
        return nullptr;

    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // The card takes the caller's map as its data; nothing is read back.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card");
    const double start = Clock::monotonicMillis();
    if (!haveSam("create"))
        return nullptr;

    // A blank record is all zeros except the version in byte 8.
    Bytes bytes(RecordSize, 0x00);
    bytes[8] = BlankVersion;
    Bytes mac;
    if (!generateCert(mac, bytes))
        return nullptr;
    bytes.insert(bytes.end(), mac.begin(), mac.end());

    Configuration configuration;
    configuration.mirror = 0x00;
    configuration.auth0 = DefaultAuth0;
    configuration.access = DefaultAccess;
    configuration.vctid = DefaultVctid;
    // The password is derived here to go into the configuration; no PWD_AUTH is sent.
    if (!generatePassword(uid(), configuration.pwd, configuration.pack))
        return nullptr;
    // The record and MAC are written before writeConfig sets AUTH0 to 4. After that, pages 4 on
    // need the password.
    if (!writePages(RecordPage, RecordEndPage, bytes) || !writeConfig(configuration))
        return nullptr;

    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // Every page from 4 to 25 is now cached, so the read-back sends PWD_AUTH and checks the MAC
    // over cached bytes without another page read.
    return read(0, 0);
}

} // namespace PexoLUC
