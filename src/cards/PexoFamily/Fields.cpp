/*
 * Converts the Pexo card sections (state, info, capping) and the 32-byte usage and top-up log
 * records between raw bytes and flat VariantMap fields. Each decode function reads fields with the
 * pop helpers in a fixed order, and its encode partner writes the same fields in the same order
 * into a zero-filled buffer of the section's size, so any byte not written stays zero. Dates and
 * timestamps appear in the map as text in DateFormat or DateTimeFormat. A value that does not
 * parse, or a number too wide for its bits, goes to invalidFieldValue under its key.
 */
#include "cards/PexoFamily/Fields.h"

#include "rfid/CardUtils.h"

#include "Vastrel/Date.h"
#include "Vastrel/DateTime.h"

#include <stdexcept>

namespace Pexo {
namespace Fields {

// Date-only text such as "2024-03-01"; parsed by pushDate and produced by both date pop helpers.
const char* const DateFormat = "%Y-%m-%d";
const char* const DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

namespace {

using Bytes = std::vector<uint8_t>;

// Marked noreturn, so callers skip the rest of the push once a field is rejected.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

} // namespace

// A missing name gives an empty-string Variant, which optionalNumber treats as 0 and the Variant
// form of pushDateTime treats as an empty timestamp.
Variant field(const VariantMap& entry, const std::string& name)
{
    return entry.exists(name) ? entry[name] : Variant("");
}

// Empty or absent gives 0; any other text must fit in bits, e.g. "70000" with bits 16 is handed to
// fieldNumber and rejected there.
uint32_t optionalNumber(const VariantMap& entry, const std::string& name, unsigned bits)
{
    Variant v = field(entry, name);
    if (v.toString().empty())
        return 0;
    return number(v, name, bits);
}

uint32_t number(const Variant& value, const std::string& key, unsigned bits)
{
    return static_cast<uint32_t>(fieldNumber(value, key, bits, false));
}

uint32_t number(const VariantMap& data, const std::string& key, unsigned bits)
{
    return number(data[key], key, bits);
}

std::string popDateText(BytePosition& it)
{
    return popDateC(it).toString(DateFormat);
}

std::string popDateTimeText(BytePosition& it)
{
    return popDateTimeC(it).toString(DateTimeFormat);
}

std::string popCompactDateText(BytePosition& it)
{
    return popCompactDate(it).toString(DateFormat);
}

// Dates are required: empty text fails tryFromString and is rejected under key.
void pushDate(BytePosition& it, const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    Date date;
    if (!date.tryFromString(text, DateFormat))
        invalid(key, text);
    pushDateC(it, date);
}

// The map form requires a timestamp: an empty one is rejected here, although the Variant form
// below would accept it.
void pushDateTime(BytePosition& it, const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    if (text.empty())
        invalid(key, text);
    pushDateTime(it, data[key], key);
}

// Empty text is allowed here and pushes a default-constructed DateTime; the log records use this
// for absent timestamps.
void pushDateTime(BytePosition& it, const Variant& value, const std::string& key)
{
    const std::string text = value.toString();
    DateTime dt;
    if (!text.empty() && !dt.tryFromString(text, DateTimeFormat))
        invalid(key, text);
    pushDateTimeC(it, dt);
}

// No flag uses bit 0x10, so popState never reports that bit and pushState always writes it as
// zero.
const FlagList StateFlags = {{"hasEPurse", 0x01},    {"hasProduct0", 0x02}, {"hasProduct1", 0x04},
                             {"hasProduct2", 0x08},  {"personalized", 0x20}, {"employee", 0x40},
                             {"hasAbt", 0x80}};

// Field order must match pushState exactly: status, timestamp, device type, 16-bit device id, flag
// byte, passenger type. Only the flag keys take prefix; the other keys are always under "state/".
void popState(BytePosition& it, const std::string& prefix, const FlagList& flags, VariantMap& data)
{
    data["state/status"] = Variant(static_cast<int>(popByte(it)));
    data["state/statusTimestamp"] = Variant(popDateTimeText(it));
    data["state/statusDeviceType"] = Variant(static_cast<int>(popByte(it)));
    data["state/statusDeviceId"] = Variant(static_cast<int>(popShort(it)));
    const uint8_t bits = popByte(it);
    for (const Flag& f : flags)
        data[prefix + f.name] = Variant(bool(bits & f.bit));
    data["state/passengerType"] = Variant(static_cast<int>(popByte(it)));
}

// Every flag whose key is missing or false leaves its bit clear.
void pushState(BytePosition& it, const std::string& prefix, const FlagList& flags, const VariantMap& data)
{
    pushByte(it, static_cast<uint8_t>(number(data, "state/status", 8)));
    pushDateTime(it, data, "state/statusTimestamp");
    pushByte(it, static_cast<uint8_t>(number(data, "state/statusDeviceType", 8)));
    pushShort(it, static_cast<uint16_t>(number(data, "state/statusDeviceId", 16)));
    uint8_t bits = 0;
    for (const Flag& f : flags)
        if (data[prefix + f.name].toBool())
            bits |= f.bit;
    pushByte(it, bits);
    pushByte(it, static_cast<uint8_t>(number(data, "state/passengerType", 8)));
}

void popInfoHead(BytePosition& it, VariantMap& data)
{
    data["info/version"] = Variant(static_cast<int>(popByte(it)));
    data["info/issuerId"] = Variant(static_cast<int>(popShort(it)));
    data["info/issueTimestamp"] = Variant(popDateTimeText(it));
}

void pushInfoHead(BytePosition& it, const VariantMap& data)
{
    pushByte(it, static_cast<uint8_t>(number(data, "info/version", 8)));
    pushShort(it, static_cast<uint16_t>(number(data, "info/issuerId", 16)));
    pushDateTime(it, data, "info/issueTimestamp");
}

void decodeCardState(Bytes& bytes, VariantMap& data)
{
    BytePosition it(bytes);
    popState(it, "state/flags/", StateFlags, data);
    data["state/passengerTypeExpiryDate"] = Variant(popDateText(it));
}

// A 16-byte file; pushState's fields then the expiry date, with any bytes after them left zero.
Bytes encodeCardState(const VariantMap& data)
{
    Bytes b(16, 0);
    BytePosition it(b);
    pushState(it, "state/flags/", StateFlags, data);
    pushDate(it, data, "state/passengerTypeExpiryDate");
    return b;
}

void decodeCardInfo(Bytes& bytes, VariantMap& data)
{
    BytePosition it(bytes);
    popInfoHead(it, data);
    data["info/carrierId"] = Variant(static_cast<int>(popShort(it)));
    data["info/passengerBirthDate"] = Variant(popCompactDateText(it));
    // Read as unsigned so an id at or above 2^31 keeps its value.
    data["info/passengerId"] = Variant(static_cast<unsigned int>(popLong(it)));
}

// The birth date comes as a Date argument rather than from the map and is written in the compact
// form that decodeCardInfo reads back as text.
Bytes encodeCardInfo(const VariantMap& data, const Date& birthDate)
{
    Bytes b(16, 0);
    BytePosition it(b);
    pushInfoHead(it, data);
    pushShort(it, static_cast<uint16_t>(number(data, "info/carrierId", 16)));
    pushCompactDate(it, birthDate);
    pushLong(it, number(data, "info/passengerId", 32));
    return b;
}

namespace {

// The fields the two records share, offsets 0 to 15.
VariantMap popRecordHead(BytePosition& it)
{
    VariantMap m;
    m["transType"] = Variant(static_cast<int>(popByte(it)));
    m["transTimestamp"] = Variant(popDateTimeText(it));
    m["transCounter"] = Variant(static_cast<int>(popShort(it)));
    // Amount kept unsigned so the full 32-bit range survives.
    m["transAmount"] = Variant(static_cast<unsigned int>(popLong(it)));
    m["deviceId"] = Variant(static_cast<int>(popShort(it)));
    m["deviceType"] = Variant(static_cast<int>(popByte(it)));
    m["productId"] = Variant(static_cast<int>(popShort(it)));
    return m;
}

} // namespace

VariantMap decodeUsageRecord(Bytes& record)
{
    BytePosition it(record);
    VariantMap m = popRecordHead(it);
    m["initialTimestamp"] = Variant(popDateTimeText(it));
    for (const char* name : {"routeExecutionId", "routeId", "vehicleId", "boardingStopId", "alightingStopId"})
        m[name] = Variant(static_cast<int>(popShort(it)));
    return m;
}

// actionId selects the top-up layout with a 32-bit action id after the shared head; without it
// only the head is read.
VariantMap decodeTopupRecord(Bytes& record, bool actionId)
{
    BytePosition it(record);
    VariantMap m = popRecordHead(it);
    if (actionId)
        m["actionId"] = Variant(static_cast<unsigned int>(popLong(it)));
    return m;
}

namespace {

// The fields the two records share, offsets 0 to 15.
void pushRecordHead(BytePosition& it, const VariantMap& e)
{
    // Every head field is optional: an absent or empty value is written as zero, so an entry with
    // no fields still encodes.
    pushByte(it, static_cast<uint8_t>(optionalNumber(e, "transType", 8)));
    pushDateTime(it, field(e, "transTimestamp"), "transTimestamp");
    pushShort(it, static_cast<uint16_t>(optionalNumber(e, "transCounter", 16)));
    pushLong(it, optionalNumber(e, "transAmount", 32));
    pushShort(it, static_cast<uint16_t>(optionalNumber(e, "deviceId", 16)));
    pushByte(it, static_cast<uint8_t>(optionalNumber(e, "deviceType", 8)));
    pushShort(it, static_cast<uint16_t>(optionalNumber(e, "productId", 16)));
}

} // namespace

Bytes encodeUsageRecord(const VariantMap& entry)
{
    // Head ends at offset 15, so the initial timestamp starts at 16, with the five 16-bit ids
    // after it; the bytes after the last id stay zero.
    Bytes record(32, 0);
    BytePosition it(record);
    pushRecordHead(it, entry);
    pushDateTime(it, field(entry, "initialTimestamp"), "initialTimestamp");
    for (const char* name : {"routeExecutionId", "routeId", "vehicleId", "boardingStopId", "alightingStopId"})
        pushShort(it, static_cast<uint16_t>(optionalNumber(entry, name, 16)));
    return record;
}

Bytes encodeTopupRecord(const VariantMap& entry, bool actionId)
{
    Bytes record(32, 0);
    BytePosition it(record);
    pushRecordHead(it, entry);
    // Without actionId the bytes from offset 16 on stay zero.
    if (actionId)
        pushLong(it, optionalNumber(entry, "actionId", 32));
    return record;
}

// Keys are "<section>/date" and "<section>/zone0Id" to "<section>/zone4Count"; with section
// "capping", zone 3's count is "capping/zone3Count".
void decodeCapping(Bytes& bytes, const std::string& section, VariantMap& data)
{
    BytePosition it(bytes);
    data[section + "/date"] = Variant(popDateText(it));
    for (int z = 0; z < 5; ++z) {
        const std::string zone = section + "/zone" + std::to_string(z);
        data[zone + "Id"] = Variant(static_cast<int>(popShort(it)));
        data[zone + "Count"] = Variant(static_cast<int>(popShort(it)));
    }
}

Bytes encodeCapping(const VariantMap& data, const std::string& section)
{
    // 24 bytes: the date followed by five Id/Count pairs of 16 bits each. Unlike the log records,
    // these values go through number rather than optionalNumber, so empty text is not turned into
    // 0 here.
    Bytes bytes(24, 0);
    BytePosition it(bytes);
    pushDate(it, data, section + "/date");
    for (int z = 0; z < 5; ++z) {
        const std::string zone = section + "/zone" + std::to_string(z);
        pushShort(it, static_cast<uint16_t>(number(data, zone + "Id", 16)));
        pushShort(it, static_cast<uint16_t>(number(data, zone + "Count", 16)));
    }
    return bytes;
}

} // namespace Fields
} // namespace Pexo
