/*
 * Defines the field list of each Dunmar file and record and converts between those bytes and the
 * data map. decode walks a field list and pops each value from a copy of the bytes. encode and
 * encodeEntry fill a zeroed buffer of the given size field by field through pushField, which hands
 * numeric fields to checkedNumber for the range check, so every value is checked as it is pushed.
 * Each field list is a function-local static, built on its first call.
 */
#include "cards/DunmarDES/Layout.h"

#include "rfid/BytePosition.h"
#include "rfid/CardUtils.h"

#include <cctype>
#include <stdexcept>

namespace DunmarDES {
namespace Layout {

namespace {

// Being [[noreturn]] lets checkedNumber end with this call and no return statement;
// invalidFieldValue must therefore never return, or the behaviour is undefined.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

// Hex digits only, at least one.
bool hexDigitsOnly(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

// Maps each numeric type to the bit width and signedness that fieldNumber checks against, e.g. U16
// to 16 bits unsigned and I32 to 32 bits signed. Hex has no number form, so it breaks out of the
// switch and is rejected with the value's text.
int64_t checkedNumber(const Variant& value, const std::string& key, Type type)
{
    switch (type) {
    case Type::U8:
        return fieldNumber(value, key, 8, false);
    case Type::U16:
        return fieldNumber(value, key, 16, false);
    case Type::U32:
        return fieldNumber(value, key, 32, false);
    case Type::I32:
        return fieldNumber(value, key, 32, true);
    case Type::Hex:
        break;
    }
    invalid(key, value.toString());
}

// Writes one field at the cursor and advances it. A Hex field needs exactly two digits per byte:
// the 5-byte instanceId takes 10 hex digits, so "ABCDEF" is rejected before any byte is pushed.
void pushField(BytePosition& it, const Field& f, const Variant& value, const std::string& key)
{
    if (f.type == Type::Hex) {
        const std::string text = value.toString();
        if (text.size() != 2 * f.width || !hexDigitsOnly(text))
            invalid(key, text);
        pushHexString(it, text, f.width);
        return;
    }
    // The range check runs before the casts, so they only narrow values already known to fit. I32
    // is pushed as its 32-bit two's-complement pattern, e.g. a storedValue of -1 as 0xFFFFFFFF.
    const int64_t n = checkedNumber(value, key, f.type);
    switch (f.type) {
    case Type::U8:
        pushByte(it, static_cast<uint8_t>(n));
        break;
    case Type::U16:
        pushShort(it, static_cast<uint16_t>(n));
        break;
    case Type::U32:
    case Type::I32:
        pushLong(it, static_cast<uint32_t>(n));
        break;
    // Never reached, since Hex returned above; listing it lets the switch cover every enumerator.
    case Type::Hex:
        break;
    }
}

} // namespace

const Fields& info()
{
    // The fields total 7+1+1+1+4+4+1+2+4+2+2+4 = 33 bytes. riderTypeExpirationTimestamp also
    // appears in counters(), but each list is used under its own prefix, so the two keys do not
    // clash.
    static const Fields f = {
        {"cardElectronicId", Type::Hex, 7},
        {"cardIteration", Type::U8, 1},
        {"cardType", Type::U8, 1},
        {"cardVersion", Type::U8, 1},
        {"riderTypeExpirationTimestamp", Type::U32, 4},
        {"cardExpirationTimestamp", Type::U32, 4},
        {"riderTypeExternalId", Type::U8, 1},
        {"preferredLanguage", Type::U16, 2},
        {"cardLastInitializationTimestamp", Type::U32, 4},
        {"issuerId", Type::U16, 2},
        {"currencyCode", Type::U16, 2},
        {"refundableDeposit", Type::U32, 4},
    };
    return f;
}

const Fields& state()
{
    static const Fields f = {
        {"blockStatus", Type::U8, 1},
        {"blockTimestamp", Type::U32, 4},
    };
    return f;
}

const Fields& counters()
{
    // The fields total 40 bytes: four 4-byte counters, the 4-byte stored value, four 1-byte
    // contract values and four more 4-byte values.
    static const Fields f = {
        {"transactionCounter", Type::U32, 4},
        {"alic", Type::U32, 4},
        {"alwc", Type::U32, 4},
        {"countersTimestamp", Type::U32, 4},
        {"storedValue", Type::I32, 4},
        {"contractValue2", Type::U8, 1},
        {"contractValue3", Type::U8, 1},
        {"contractValue4", Type::U8, 1},
        {"contractValue5", Type::U8, 1},
        {"dailyCumulativeSpending", Type::U32, 4},
        {"weeklyCumulativeSpending", Type::U32, 4},
        {"monthlyCumulativeSpending", Type::U32, 4},
        {"riderTypeExpirationTimestamp", Type::U32, 4},
    };
    return f;
}

const Fields& contract()
{
    // The fields total 4+5+1+1+4+4+4 = 23 bytes, which is the slot stride of 23 * i in file 6.
    static const Fields f = {
        {"contractId", Type::U32, 4},
        {"instanceId", Type::Hex, 5},
        {"contractCategory", Type::U8, 1},
        {"contractState", Type::U8, 1},
        {"contractStateChangeDateTime", Type::U32, 4},
        {"startDateTime", Type::U32, 4},
        {"expirationDateTime", Type::U32, 4},
    };
    return f;
}

const Fields& usageRecord()
{
    // The fields sum to 63 bytes.
    static const Fields f = {
        {"transactionDate", Type::U32, 4},
        {"secondsValid", Type::U16, 2},
        {"transfersLeft", Type::U8, 1},
        {"contractCategory", Type::U8, 1},
        {"contractId", Type::U32, 4},
        {"usageLogContractPointer", Type::U8, 1},
        {"activeTransitTypeId", Type::U8, 1},
        {"fareItemCategory", Type::U8, 1},
        {"fareItemType", Type::U8, 1},
        {"activityType", Type::U8, 1},
        {"boardingActivity", Type::U8, 1},
        {"passengerRiderTypeExternalId1", Type::U8, 1},
        {"noOfPassengers1", Type::U8, 1},
        {"passengerRiderTypeExternalId2", Type::U8, 1},
        {"noOfPassengers2", Type::U8, 1},
        {"passengerRiderTypeExternalId3", Type::U8, 1},
        {"noOfPassengers3", Type::U8, 1},
        {"routeMachineId", Type::U16, 2},
        {"boardingStopMachineId", Type::U32, 4},
        {"journeyId", Type::U32, 4},
        {"journeySequenceCounter", Type::U8, 1},
        {"terminalId", Type::U16, 2},
        {"terminalType", Type::U8, 1},
        {"transactionId", Type::U32, 4},
        {"amountDebited", Type::U32, 4},
        {"merchantShortNumber", Type::U16, 2},
        {"ptoReference", Type::U8, 1},
        {"alightingStopMachineId", Type::U32, 4},
        {"boardingZoneStageMachineId", Type::U16, 2},
        {"alightingZoneStageMachineId", Type::U16, 2},
        {"tripDistanceTraveled", Type::U16, 2},
        {"tripStagesOrZonesTraveled", Type::U8, 1},
        {"journeyDistanceTraveled", Type::U16, 2},
        {"journeyStagesOrZonesTraveled", Type::U8, 1},
    };
    return f;
}

const Fields& topupRecord()
{
    // The top-up record names the merchant number "merchantShorthNumber";
    // hosts know it by that name.
    static const Fields f = {
        {"transactionDate", Type::U32, 4},
        {"contractCategory", Type::U8, 1},
        {"contractId", Type::U32, 4},
        {"topupLogContractPointer", Type::U8, 1},
        {"fareItemCategory", Type::U8, 1},
        {"fareItemType", Type::U8, 1},
        {"activityType", Type::U8, 1},
        {"terminalId", Type::U16, 2},
        {"terminalType", Type::U8, 1},
        {"transactionId", Type::U32, 4},
        {"amountCredited", Type::U32, 4},
        {"merchantShorthNumber", Type::U16, 2},
        {"ptoReference", Type::U8, 1},
    };
    return f;
}

int64_t number(const Variant& value, const std::string& key, Type type)
{
    // The same check pushField applies, so callers can validate a value before any card command; a
    // Hex type always throws.
    return checkedNumber(value, key, type);
}

void decode(const Fields& fields, const Bytes& bytes, const std::string& prefix, VariantMap& data)
{
    // BytePosition is built over a non-const Bytes and pops advance through it, so a local copy
    // keeps the caller's const input untouched. data[prefix + name] creates each key or overwrites
    // it.
    Bytes copy = bytes;
    BytePosition it(copy);
    for (const Field& f : fields) {
        Variant& v = data[prefix + f.name];
        switch (f.type) {
        case Type::U8:
            v = Variant(static_cast<unsigned int>(popByte(it)));
            break;
        case Type::U16:
            v = Variant(static_cast<unsigned int>(popShort(it)));
            break;
        case Type::U32:
            v = Variant(static_cast<unsigned int>(popLong(it)));
            break;
        case Type::I32:
            v = Variant(static_cast<int>(popSignedLong(it)));
            break;
        case Type::Hex:
            v = Variant(popHexString(it, f.width));
            break;
        }
    }
}

Bytes encode(const Fields& fields, const VariantMap& data, const std::string& prefix, unsigned size)
{
    // The buffer is zero-filled first, so bytes past the last field stay 0 whenever size exceeds
    // the fields' total.
    Bytes b(size, 0x00);
    BytePosition it(b);
    for (const Field& f : fields) {
        const std::string key = prefix + f.name;
        pushField(it, f, data[key], key);
    }
    return b;
}

Bytes encodeEntry(const Fields& fields, const VariantMap& entry, unsigned size)
{
    Bytes b(size, 0x00);
    BytePosition it(b);
    for (const Field& f : fields) {
        // Unlike encode, a missing or empty field skips its width and leaves the zero already
        // there, so every later field stays at its offset. Errors name the bare field name, not a
        // prefixed key.
        if (!entry.exists(f.name) || entry[f.name].toString().empty()) {
            it.skip(f.width);
            continue;
        }
        pushField(it, f, entry[f.name], f.name);
    }
    return b;
}

} // namespace Layout
} // namespace DunmarDES
