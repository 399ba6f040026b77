/*
 * Converts between VariantMap values and fixed-width byte fields of the Pelix profile files. The
 * pop functions read at the BytePosition and return or store text. The push functions check the
 * value first and throw through invalidFieldValue instead of writing a value that does not fit.
 * The Names table drives both popNames and pushNames, so their order cannot drift apart.
 */
#include "cards/Pelix/ProfileFields.h"

#include "rfid/CardUtils.h"

#include "Vastrel/Date.h"
#include "Vastrel/String.h"

#include <stdexcept>
#include <utility>

namespace Pelix {
namespace Fields {

namespace {

// The same format in pushDate and popDate, so a date read and written again keeps its text.
const char* const DateFormat = "%Y-%m-%d";

// Marked noreturn so the checks can call it without an else branch.
[[noreturn]] void invalid(const std::string& key, const std::string& text)
{
    invalidFieldValue(key, text);
}

} // namespace

// The 8 or 16 passed by the callers is the width that their casts then narrow to.
uint32_t number(const VariantMap& data, const std::string& key, unsigned bits)
{
    return static_cast<uint32_t>(fieldNumber(data[key], key, bits, false));
}

void pushByteField(BytePosition& it, const VariantMap& data, const std::string& key)
{
    pushByte(it, static_cast<uint8_t>(number(data, key, 8)));
}

void pushShortField(BytePosition& it, const VariantMap& data, const std::string& key)
{
    pushShort(it, static_cast<uint16_t>(number(data, key, 16)));
}

void pushText(BytePosition& it, const VariantMap& data, const std::string& key, unsigned long width)
{
    const std::string text = data[key].toString();
    // The length is counted in bytes, not characters: a 13-byte text for a 12-byte field throws
    // "13 bytes, at most 12".
    if (text.size() > width)
        invalid(key, String::format("%zu bytes, at most %lu", text.size(), width));
    pushString(it, text, width);
}

std::string popText(BytePosition& it, unsigned long width)
{
    return popString(it, width);
}

void pushDate(BytePosition& it, const VariantMap& data, const std::string& key)
{
    const std::string text = data[key].toString();
    // An empty text keeps this default date. Any other text must parse fully, or the key is
    // reported.
    Date date(1990, 1, 1);
    if (!text.empty() && !date.tryFromString(text, DateFormat))
        invalid(key, text);
    pushDateC(it, date);
}

std::string popDate(BytePosition& it)
{
    return popDateC(it).toString(DateFormat);
}

void pushFlag(BytePosition& it, const VariantMap& data, const std::string& key)
{
    pushByte(it, data[key].toBool() ? 1 : 0);
}

void pushHex(BytePosition& it, const VariantMap& data, const std::string& key, unsigned long width)
{
    // Example: "ABCD" with width 4 becomes AB CD 00 00. More than width bytes throws before
    // anything is pushed.
    std::vector<uint8_t> bytes = String::fromHex(data[key].toString());
    if (bytes.size() > width)
        invalid(key, String::format("%zu bytes, at most %lu", bytes.size(), width));
    bytes.resize(width, 0);
    pushVector(it, bytes);
}

namespace {

// Widths in byte order of profile 3: 40 + 80 + 80 + 40 + 40 = 280 bytes.
const std::pair<const char*, unsigned long> Names[] = {{"profile3/academicNumber", 40},
                                                       {"profile3/firstName", 80},
                                                       {"profile3/lastName", 80},
                                                       {"profile3/firstNameLatin", 40},
                                                       {"profile3/lastNameLatin", 40}};

} // namespace

void popNames(BytePosition& it, VariantMap& data)
{
    for (const auto& n : Names)
        data[n.first] = Variant(popText(it, n.second));
}

// Checks each name just before pushing it, so a name that is too long throws with the earlier
// names already placed in the buffer.
void pushNames(BytePosition& it, const VariantMap& data)
{
    for (const auto& n : Names)
        pushText(it, data, n.first, n.second);
}

} // namespace Fields
} // namespace Pelix
