#pragma once
// The card byte codecs: one field of a card file read (pop) or written (push)
// at a position in a byte vector.

#include "Vastrel/Date.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/Time.h"
#include "Vastrel/Variant.h"
#include "rfid/BytePosition.h"

#include <cstdint>
#include <string>
#include <vector>

// Every codec reads or writes its field at `it` and leaves `it` just behind
// the field. Multi-byte values are little-endian unless the name says
// "Reverse" (big-endian); "Inverted" stores a 32-bit date-time as one
// little-endian value. The field widths, byte orders and bit positions are
// the card layouts of the card formats.
//
// A field that does not fit between the position and the end of the vector
// throws std::out_of_range; nothing is read or written then and the position
// stays. Pushes overwrite bytes the vector already holds: the caller sizes it.
// No state, no locks: any thread may call them.

// A number a host gave for a card field of `bits` bits (1 to 63), signed or
// not: a whole number in decimal (leading zeros are no octal prefix) or in
// hex after "0x" (20 digits at most), within the field's range. True or
// false, a map, a fraction, an unsigned number wrapped past 63 bits or text
// that is no number throws std::invalid_argument "Invalid value for
// '<key>': <the value, cut as Log::cut does>", before anything is written.
int64_t fieldNumber(const Variant& value, const std::string& key, unsigned bits, bool isSigned);
// The error above, for the value text of key.
[[noreturn]] void invalidFieldValue(const std::string& key, const std::string& text);

// Integers.
uint8_t popByte(BytePosition& it);
uint16_t popShort(BytePosition& it);
uint16_t popReverseShort(BytePosition& it);
uint32_t popLong(BytePosition& it);
uint32_t popReverseLong(BytePosition& it);
int32_t popSignedLong(BytePosition& it);
int32_t popReverseSignedLong(BytePosition& it);

void pushByte(BytePosition& it, uint8_t value);
void pushShort(BytePosition& it, uint16_t value);
void pushReverseShort(BytePosition& it, uint16_t value);
void pushLong(BytePosition& it, uint32_t value);
void pushReverseLong(BytePosition& it, uint32_t value);
void pushReverseSignedLong(BytePosition& it, int32_t value);

// Texts and byte strings.

// n bytes as characters, white space and NULs removed at both ends.
std::string popString(BytePosition& it, unsigned long n);
// Exactly n bytes: the text's first n bytes, padded with zero bytes.
void pushString(BytePosition& it, const std::string& text, unsigned long n);
std::vector<uint8_t> popVector(BytePosition& it, unsigned long n);
// The n bytes last byte first.
std::vector<uint8_t> popReverseVector(BytePosition& it, unsigned long n);
void pushVector(BytePosition& it, const std::vector<uint8_t>& bytes);

// n bytes as 2n upper-case hex digits.
std::string popHexString(BytePosition& it, unsigned long n);
// n bytes; byte i from the (at most) two characters at 2i, read as a hex
// number (either case, leading white space skipped, reading stops at the
// first non-hex character). A pair from which no number can be read gives 0.
// A text too short for byte i (no character left at 2i) throws
// std::out_of_range; nothing is written then.
void pushHexString(BytePosition& it, const std::string& text, unsigned long n);

// n bytes taken last byte first, as upper-case hex (stored 01 02 03 -> "030201").
std::string popInstanceID(BytePosition& it, unsigned long n);
// The bytes of a hex text (String::fromHex), cut or zero-extended at the end
// to n bytes, written last byte first. Throws std::invalid_argument "Odd
// length!" or "Not a hex digit!" before writing anything.
void pushInstanceID(BytePosition& it, const std::string& text, unsigned long n);

// Dates and times. A zero year field reads as the null date 1990-01-01.

// DateC, 2 bytes: day bits 0-4, month 5-8, year - 1990 in 9-15 (clamped to
// 0..127); 1 January of 1990 or earlier is written as 0.
Date popDateC(BytePosition& it);
void pushDateC(BytePosition& it, const Date& date);
// Big-endian DateC; any value with a zero year field reads as 1990-01-01.
Date popReverseDateC(BytePosition& it);
void pushReverseDateC(BytePosition& it, const Date& date);

// TimeC, 2 bytes: seconds / 2 in bits 0-4, minute 5-10, hour 11-15; no offset.
Time popTimeC(BytePosition& it);
void pushTimeC(BytePosition& it, const Time& time);

// DateC then TimeC, both little-endian.
DateTime popDateTimeC(BytePosition& it);
void pushDateTimeC(BytePosition& it, const DateTime& value);

// DateC2, 2 bytes: day bits 0-4, month 5-8, year - 2010 in 9-14; a date
// before 2010 or 1 January 2010 is written as 0. A date in 2010 therefore
// reads back as 1990-01-01: the layout has no room to tell them apart.
void pushDateC2(BytePosition& it, const Date& date);
Date popReverseDateC2(BytePosition& it);
void pushReverseDateC2(BytePosition& it, const Date& date);

// DateTimeC2, 32 bits from the top: year - 2010 (6), month (4), day (5),
// hour (5), minute (6), second (6); before 2010 or exactly 2010-01-01
// 00:00:00 is written as 0. popDateTimeC2 reads the upper 16 bits and then
// the lower 16 bits, each little-endian; Reverse is big-endian, Inverted
// little-endian.
DateTime popDateTimeC2(BytePosition& it);
DateTime popReverseDateTimeC2(BytePosition& it);
void pushReverseDateTimeC2(BytePosition& it, const DateTime& value);
DateTime popInvertedDateTimeC2(BytePosition& it);
void pushInvertedDateTimeC2(BytePosition& it, const DateTime& value);

// 10 bytes: UTC offset in minutes (16-bit LE; 0xFFFF = none), second,
// minute, hour, 0, day, month, year (16-bit LE).
DateTime popDate(BytePosition& it);
void pushDate(BytePosition& it, const DateTime& value);

// 4 BCD bytes YYYYMMDD, big-endian (2024-03-15 is 20 24 03 15); reading does
// not check the nibbles and takes a month or day of 0 as 1.
Date popReverseBCDDate(BytePosition& it);
void pushReverseBCDDate(BytePosition& it, const Date& date);

// 3 bytes: ((year - 1900) << 4 | month) 16-bit LE, then day << 3.
Date popCompactDate(BytePosition& it);
void pushCompactDate(BytePosition& it, const Date& date);
