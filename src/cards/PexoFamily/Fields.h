#pragma once
// Pexo::Fields: the field conversions of the Pexo DESFire card files.

#include "rfid/BytePosition.h"

#include "Vastrel/Date.h"

#include "Vastrel/Variant.h"
#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Pexo {

// Texts of the data map: dates "%Y-%m-%d", date-times "%Y-%m-%dT%H:%M:%SZ".
// The writers take host input, so every value is checked before a byte is
// built: a number must be a decimal (or 0x) number that fits its field, a
// date or date-time must parse in full. A wrong value throws
// std::invalid_argument naming the key; a missing key throws what the const
// VariantMap lookup throws ("Key not found: <key>"). No state; any thread.
namespace Fields {

extern const char* const DateFormat;
extern const char* const DateTimeFormat;

// The value under key as a number of at most bits bits.
uint32_t number(const VariantMap& data, const std::string& key, unsigned bits);
uint32_t number(const Variant& value, const std::string& key, unsigned bits);

// Fields of a log entry: the field of entry under name, or an empty text
// when the entry lacks it; as a number, 0 for an empty text.
Variant field(const VariantMap& entry, const std::string& name);
uint32_t optionalNumber(const VariantMap& entry, const std::string& name, unsigned bits);

// DateC, DateTimeC and CompactDate fields read into texts, and written from
// the text under key.
std::string popDateText(BytePosition& it);
std::string popDateTimeText(BytePosition& it);
std::string popCompactDateText(BytePosition& it);
void pushDate(BytePosition& it, const VariantMap& data, const std::string& key);
void pushDateTime(BytePosition& it, const VariantMap& data, const std::string& key);
// As pushDateTime; an empty text is 1970-01-01 00:00:00 (log records).
void pushDateTime(BytePosition& it, const Variant& value, const std::string& key);

// A flag byte: each flag's bit, its key the prefix and the name.
struct Flag {
    const char* name;
    uint8_t bit;
};
using FlagList = std::vector<Flag>;
// The flags of version 4 and the account-based card under "state/flags/".
extern const FlagList StateFlags;

// The card state's first ten bytes in every version: "state/status", its
// time stamp, device type and id, the flag byte (flags under prefix) and
// "state/passengerType".
void popState(BytePosition& it, const std::string& prefix, const FlagList& flags, VariantMap& data);
void pushState(BytePosition& it, const std::string& prefix, const FlagList& flags, const VariantMap& data);
// The card information's first seven bytes in every version: "info/version",
// "info/issuerId" and "info/issueTimestamp".
void popInfoHead(BytePosition& it, VariantMap& data);
void pushInfoHead(BytePosition& it, const VariantMap& data);

// Card state and card information (16 bytes each) of version 4 and the
// account-based card; the birth date is stored as given.
void decodeCardState(std::vector<uint8_t>& bytes, VariantMap& data);
std::vector<uint8_t> encodeCardState(const VariantMap& data);
void decodeCardInfo(std::vector<uint8_t>& bytes, VariantMap& data);
std::vector<uint8_t> encodeCardInfo(const VariantMap& data, const Date& birthDate);

// Log records (32 bytes): usage (file 10) and top-up (file 11). The top-up
// record of older versions has no "actionId". Encoding takes a missing field
// as 0 (1970-01-01 00:00:00 for a date-time).
VariantMap decodeUsageRecord(std::vector<uint8_t>& record);
VariantMap decodeTopupRecord(std::vector<uint8_t>& record, bool actionId);
std::vector<uint8_t> encodeUsageRecord(const VariantMap& entry);
std::vector<uint8_t> encodeTopupRecord(const VariantMap& entry, bool actionId);

// A capping file (24 bytes) of section ("capping-trips", "capping-epurse").
void decodeCapping(std::vector<uint8_t>& bytes, const std::string& section, VariantMap& data);
std::vector<uint8_t> encodeCapping(const VariantMap& data, const std::string& section);

} // namespace Fields

} // namespace Pexo
