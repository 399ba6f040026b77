/*
 * Reads and writes fixed-width card fields through a BytePosition. Each pop or push asks take(n)
 * for the next n bytes, which checks the range and moves the position past them, then decodes or
 * encodes in place. Plain names are little-endian and "Reverse" names big-endian. "Inverted" is
 * the little-endian form of a packed 32-bit value. Packed dates come in two formats: C counts
 * years from 1990 and C2 from 2010. fieldNumber checks a host value against a field's bit width
 * before it is written, throwing std::invalid_argument through invalidFieldValue.
 */
#include "rfid/CardUtils.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

using Iterator = BytePosition::Iterator;

// Field writers on a range that take() has already checked.
void putLE16(Iterator p, uint16_t v)
{
    // 0x1234 is stored as 34 12; putBE16 stores it as 12 34.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putBE16(Iterator p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void putLE32(Iterator p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putBE32(Iterator p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

uint16_t getLE16(Iterator p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint16_t getBE16(Iterator p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t getLE32(Iterator p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t getBE32(Iterator p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Returned by the C2 decoders, and by popReverseDateC, when the year field is 0.
const Date NullDate(1990, 1, 1);

uint16_t encodeDateC(const Date& date)
{
    // Only a 1 January on or before 1990 encodes as 0. Other pre-1990 dates clamp the year to 0
    // but keep their month and day.
    if (date.year() <= 1990 && date.month() == 1 && date.day() == 1)
        return 0;
    int year = std::clamp(date.year() - 1990, 0, 127);
    // Bits 15-9 hold years since 1990, bits 8-5 the month and bits 4-0 the day. For example,
    // 2024-03-15 gives 34<<9 | 3<<5 | 15 = 0x446F.
    return static_cast<uint16_t>(year << 9 | (date.month() & 0xF) << 5 | (date.day() & 0x1F));
}

Date decodeDateC(uint16_t v)
{
    // There is no null check, so 0 decodes as year 1990 with month 0 and day 0.
    return Date(1990 + (v >> 9), (v >> 5) & 0xF, v & 0x1F);
}

uint16_t encodeTimeC(const Time& time)
{
    // Seconds are halved into bits 4-0, with the minute in bits 10-5 and the hour in bits 15-11.
    // For example, 13:45:31 gives 15 | 45<<5 | 13<<11 = 28079, which decodes back as 13:45:30.
    return static_cast<uint16_t>(((time.second() / 2) & 0x1F) | (time.minute() & 0x3F) << 5 |
                                 (time.hour() & 0x1F) << 11);
}

Time decodeTimeC(uint16_t w)
{
    return Time((w >> 11) & 0x1F, (w >> 5) & 0x3F, (w & 0x1F) * 2);
}

uint16_t encodeDateC2(const Date& date)
{
    if (date.year() < 2010 || (date.year() == 2010 && date.month() == 1 && date.day() == 1))
        return 0;
    // The year takes six bits (14-9), so bit 15 is always 0. For example, 2024-03-15 gives 14<<9 |
    // 3<<5 | 15 = 7279.
    int year = std::min(date.year() - 2010, 127) & 0x3F;
    return static_cast<uint16_t>(year << 9 | (date.month() & 0xF) << 5 | (date.day() & 0x1F));
}

Date decodeDateC2(uint16_t u)
{
    int year = (u >> 9) & 0x3F;
    // Any value whose year bits are 0 is null, whatever its month and day.
    if (year == 0)
        return NullDate;
    return Date(2010 + year, (u >> 5) & 0xF, u & 0x1F);
}

uint32_t encodeDateTimeC2(const DateTime& v)
{
    if (v.year() < 2010 || (v.year() == 2010 && v.month() == 1 && v.day() == 1 && v.hour() == 0 &&
                            v.minute() == 0 && v.second() == 0))
        return 0;
    // Bits 31-26 hold the year since 2010, then the month (25-22), day (21-17), hour (16-12),
    // minute (11-6) and a full-precision second (5-0).
    uint32_t year = static_cast<uint32_t>(std::min(v.year() - 2010, 127) & 0x3F);
    return year << 26 | static_cast<uint32_t>(v.month() & 0xF) << 22 |
           static_cast<uint32_t>(v.day() & 0x1F) << 17 | static_cast<uint32_t>(v.hour() & 0x1F) << 12 |
           static_cast<uint32_t>(v.minute() & 0x3F) << 6 | static_cast<uint32_t>(v.second() & 0x3F);
}

DateTime decodeDateTimeC2(uint32_t d)
{
    // The time is decoded before the year check, so a null date still keeps its time.
    Time time(static_cast<int>((d >> 12) & 0x1F), static_cast<int>((d >> 6) & 0x3F),
              static_cast<int>(d & 0x3F));
    int year = static_cast<int>((d >> 26) & 0x3F);
    if (year == 0)
        return DateTime(NullDate, time);
    return DateTime(Date(2010 + year, static_cast<int>((d >> 22) & 0xF), static_cast<int>((d >> 17) & 0x1F)),
                    time);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isBlank(char c)
{
    // The same six characters std::isspace accepts in the C locale, without depending on the
    // current locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One pair of pushHexString: leading white space skipped, hex digits up to
// the first other character; 0 when there is no digit.
uint8_t parseHexPair(const std::string& pair)
{
    std::size_t i = 0;
    while (i < pair.size() && isBlank(pair[i]))
        ++i;
    unsigned value = 0;
    // Only as many digits as the pair holds, at most two, so the value stays within 0xFF. For
    // example, " f" gives 0x0F, "1g" gives 0x01 and "g1" gives 0.
    for (; i < pair.size() && isHexDigit(pair[i]); ++i)
        value = value << 4 | static_cast<unsigned>(hexValue(pair[i]));
    return static_cast<uint8_t>(value);
}

} // namespace

uint16_t popShort(BytePosition& it)
{
    return getLE16(it.take(2));
}

uint16_t popReverseShort(BytePosition& it)
{
    return getBE16(it.take(2));
}

uint32_t popLong(BytePosition& it)
{
    return getLE32(it.take(4));
}

uint32_t popReverseLong(BytePosition& it)
{
    return getBE32(it.take(4));
}

int32_t popSignedLong(BytePosition& it)
{
    // The four bytes are reinterpreted as two's complement, so FF FF FF FF gives -1.
    return static_cast<int32_t>(getLE32(it.take(4)));
}

int32_t popReverseSignedLong(BytePosition& it)
{
    return static_cast<int32_t>(getBE32(it.take(4)));
}

uint8_t popByte(BytePosition& it)
{
    return *it.take(1);
}

void pushByte(BytePosition& it, uint8_t value)
{
    *it.take(1) = value;
}

void pushShort(BytePosition& it, uint16_t value)
{
    putLE16(it.take(2), value);
}

void pushReverseShort(BytePosition& it, uint16_t value)
{
    putBE16(it.take(2), value);
}

void pushLong(BytePosition& it, uint32_t value)
{
    putLE32(it.take(4), value);
}

void pushReverseLong(BytePosition& it, uint32_t value)
{
    putBE32(it.take(4), value);
}

void pushReverseSignedLong(BytePosition& it, int32_t value)
{
    putBE32(it.take(4), static_cast<uint32_t>(value));
}

std::string popString(BytePosition& it, unsigned long n)
{
    Iterator p = it.take(n);
    // The whole n-byte field, including any padding, goes to String::trim.
    std::string text(p, p + static_cast<std::ptrdiff_t>(n));
    return String::trim(text);
}

void pushString(BytePosition& it, const std::string& text, unsigned long n)
{
    Iterator p = it.take(n);
    // A longer text is cut to n bytes and a shorter one padded with zero bytes: "AB" in 4 bytes is
    // 'A' 'B' 00 00.
    std::size_t copied = std::min<std::size_t>(text.size(), n);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(copied), p);
    std::fill(p + static_cast<std::ptrdiff_t>(copied), p + static_cast<std::ptrdiff_t>(n), 0);
}

std::vector<uint8_t> popVector(BytePosition& it, unsigned long n)
{
    Iterator p = it.take(n);
    return std::vector<uint8_t>(p, p + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> popReverseVector(BytePosition& it, unsigned long n)
{
    std::vector<uint8_t> bytes = popVector(it, n);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

void pushVector(BytePosition& it, const std::vector<uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), it.take(bytes.size()));
}

std::string popHexString(BytePosition& it, unsigned long n)
{
    return String::toHex(popVector(it, n));
}

void pushHexString(BytePosition& it, const std::string& text, unsigned long n)
{
    // The range is checked before the text, so when both are at fault the position's error is the
    // one thrown.
    if (n > it.remaining())
        it.take(n); // throws the position's error
    // Parse every byte first: a text too short for its field must not leave
    // a half-written field behind.
    std::vector<uint8_t> bytes(n);
    for (unsigned long i = 0; i < n; ++i) {
        // Byte i comes from characters 2i and 2i+1. Characters past 2n are ignored, and a trailing
        // single character counts as a byte: "1A2" for n = 2 gives 1A 02, while "1A" for n = 2
        // throws.
        std::size_t start = 2 * i;
        if (start >= text.size())
            throw std::out_of_range(String::format("Hex text too short: %zu character(s) for %lu byte(s)",
                                                   text.size(), n));
        bytes[i] = parseHexPair(text.substr(start, 2));
    }
    pushVector(it, bytes);
}

std::string popInstanceID(BytePosition& it, unsigned long n)
{
    // The field 01 02 03 yields the hex of 03 02 01.
    return String::toHex(popReverseVector(it, n));
}

void pushInstanceID(BytePosition& it, const std::string& text, unsigned long n)
{
    std::vector<uint8_t> bytes = String::fromHex(text);
    // Padding or cutting happens at the end before the reversal. For example, "0102" with n = 4
    // becomes 01 02 00 00 and is stored as 00 00 02 01.
    bytes.resize(n, 0);
    std::reverse(bytes.begin(), bytes.end());
    pushVector(it, bytes);
}

Date popDateC(BytePosition& it)
{
    return decodeDateC(getLE16(it.take(2)));
}

void pushDateC(BytePosition& it, const Date& date)
{
    putLE16(it.take(2), encodeDateC(date));
}

Date popReverseDateC(BytePosition& it)
{
    uint16_t v = getBE16(it.take(2));
    // Unlike popDateC, this checks for year bits 0 and returns NullDate.
    if ((v >> 9) == 0)
        return NullDate;
    return decodeDateC(v);
}

void pushReverseDateC(BytePosition& it, const Date& date)
{
    putBE16(it.take(2), encodeDateC(date));
}

Time popTimeC(BytePosition& it)
{
    return decodeTimeC(getLE16(it.take(2)));
}

void pushTimeC(BytePosition& it, const Time& time)
{
    putLE16(it.take(2), encodeTimeC(time));
}

DateTime popDateTimeC(BytePosition& it)
{
    Iterator p = it.take(4);
    // The date word comes first, then the time word, each little-endian.
    return DateTime(decodeDateC(getLE16(p)), decodeTimeC(getLE16(p + 2)));
}

void pushDateTimeC(BytePosition& it, const DateTime& value)
{
    Iterator p = it.take(4);
    putLE16(p, encodeDateC(value.date()));
    putLE16(p + 2, encodeTimeC(value.time()));
}

void pushDateC2(BytePosition& it, const Date& date)
{
    putLE16(it.take(2), encodeDateC2(date));
}

Date popReverseDateC2(BytePosition& it)
{
    return decodeDateC2(getBE16(it.take(2)));
}

void pushReverseDateC2(BytePosition& it, const Date& date)
{
    putBE16(it.take(2), encodeDateC2(date));
}

DateTime popDateTimeC2(BytePosition& it)
{
    Iterator p = it.take(4);
    // The first little-endian word is the high half. For the bytes 11 22 33 44 this gives
    // 0x22114433, whereas popInvertedDateTimeC2 gives 0x44332211 and popReverseDateTimeC2 gives
    // 0x11223344.
    return decodeDateTimeC2(static_cast<uint32_t>(getLE16(p)) << 16 | getLE16(p + 2));
}

DateTime popReverseDateTimeC2(BytePosition& it)
{
    return decodeDateTimeC2(getBE32(it.take(4)));
}

void pushReverseDateTimeC2(BytePosition& it, const DateTime& value)
{
    putBE32(it.take(4), encodeDateTimeC2(value));
}

DateTime popInvertedDateTimeC2(BytePosition& it)
{
    return decodeDateTimeC2(getLE32(it.take(4)));
}

void pushInvertedDateTimeC2(BytePosition& it, const DateTime& value)
{
    putLE32(it.take(4), encodeDateTimeC2(value));
}

DateTime popDate(BytePosition& it)
{
    // The 10-byte layout is: bytes 0-1 offset (little-endian), 2 second, 3 minute, 4 hour, 5
    // unused, 6 day, 7 month, 8-9 year (little-endian).
    Iterator p = it.take(10);
    Time time(p[4], p[3], p[2], static_cast<int32_t>(getLE16(p)));
    Date date(getLE16(p + 8), p[7], p[6]);
    return DateTime(date, time);
}

void pushDate(BytePosition& it, const DateTime& value)
{
    Iterator p = it.take(10);
    // The offset in minutes; the date-time keeps it in seconds.
    putLE16(p, static_cast<uint16_t>(value.utcOffset() / 60));
    p[2] = static_cast<uint8_t>(value.second());
    p[3] = static_cast<uint8_t>(value.minute());
    p[4] = static_cast<uint8_t>(value.hour());
    // Byte 5 is written as zero and never read.
    p[5] = 0;
    p[6] = static_cast<uint8_t>(value.day());
    p[7] = static_cast<uint8_t>(value.month());
    putLE16(p + 8, static_cast<uint16_t>(value.year()));
}

Date popReverseBCDDate(BytePosition& it)
{
    return Date().fromBCD(getBE32(it.take(4)));
}

void pushReverseBCDDate(BytePosition& it, const Date& date)
{
    putBE32(it.take(4), date.toBCD());
}

Date popCompactDate(BytePosition& it)
{
    Iterator p = it.take(3);
    // The little-endian word holds years since 1900 in bits 15-4 and the month in bits 3-0, and
    // the day sits in the top five bits of byte 2. For example, 2024-03-15 gives C3 07 78.
    uint16_t c = getLE16(p);
    return Date(1900 + (c >> 4), c & 0xF, p[2] >> 3);
}

void pushCompactDate(BytePosition& it, const Date& date)
{
    Iterator p = it.take(3);
    // Years before 1900 are stored as 0, and only twelve bits of the count are kept.
    int years = std::max(date.year() - 1900, 0) & 0xFFF;
    putLE16(p, static_cast<uint16_t>(years << 4 | (date.month() & 0xF)));
    p[2] = static_cast<uint8_t>(date.day() << 3);
}

void invalidFieldValue(const std::string& key, const std::string& text)
{
    // Always throws, naming the key and the value.
    throw std::invalid_argument("Invalid value for '" + key + "': " + Log::cut(text));
}

// Accepts decimal or "0x" hexadecimal text with an optional leading '-', and returns the value
// only if it fits a field of bits width. The width is clamped to 1..63. For example, an 8-bit
// signed field takes -128..127, and an 8-bit unsigned field takes 0..255 and "-0".
int64_t fieldNumber(const Variant& value, const std::string& key, unsigned bits, bool isSigned)
{
    const std::string& text = value.toString();
    // An unsigned value of 2^63 or more is held as the signed number of the
    // same bits: "-100" under UInt is 2^64 - 100, never -100.
    const bool wrapped = value.type() == Variant::Type::UInt && !text.empty() && text[0] == '-';
    // The error quotes the unsigned value instead of the negative text.
    if (wrapped)
        invalidFieldValue(key, std::to_string(static_cast<uint64_t>(value.toInt())));
    // These types are refused whatever their text looks like.
    if (value.type() == Variant::Type::Bool || value.type() == Variant::Type::Map)
        invalidFieldValue(key, text);
    const bool negative = !text.empty() && text[0] == '-';
    size_t at = negative ? 1 : 0;
    // As Variant reads numbers: "0x" is hexadecimal, a leading zero is no
    // octal prefix.
    int base = 10;
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    // No field's number needs more digits than 2^64 - 1 has: a longer text,
    // zeros in front or not, is refused, so that no error text quoting a
    // value taken here grows with what a host sent.
    if (at >= text.size() || text.size() - at > 20)
        invalidFieldValue(key, text);
    // Only digits are allowed, so leading spaces, a '+' or trailing characters, which strtoull
    // would skip or stop at, are refused.
    for (size_t i = at; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!(base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0))
            invalidFieldValue(key, text);
    }
    // Cleared so that an earlier call's errno is not taken for overflow here. ERANGE appears for
    // 20-digit texts above 2^64 - 1.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(text.c_str() + at, nullptr, base);
    if (errno != 0)
        invalidFieldValue(key, text);
    const unsigned width = std::max(1u, std::min(bits, 63u));
    if (isSigned) {
        // high is 2^(width-1) - 1, and a negative value may reach one more. For 8 bits, 127 and
        // -128 pass and 128 fails. With width 63 the range is -2^62..2^62 - 1.
        const unsigned long long high = (1ULL << (width - 1)) - 1;
        if (magnitude > (negative ? high + 1 : high))
            invalidFieldValue(key, text);
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    // Any bit at or above the width refuses the value. For 8 bits, 0x1FF shifts to 1 and throws,
    // while 255 shifts to 0 and passes.
    if ((negative && magnitude != 0) || magnitude >> width != 0)
        invalidFieldValue(key, text);
    return static_cast<int64_t>(magnitude);
}
