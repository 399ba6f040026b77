// The card byte codecs: every field as bytes, the position's advance, round
// trips, and fields that do not fit the vector.

#include "rfid/CardUtils.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

// Dates, times and date-times are compared as formatted text, so a failing row prints a readable
// value.
std::string text(const Date& d)
{
    return d.toString("%Y-%m-%d");
}

std::string text(const Time& t)
{
    return t.toString("%H:%M:%S");
}

std::string text(const DateTime& dt)
{
    return dt.toString("%Y-%m-%d %H:%M:%S");
}

// Builds a DateTime from its six parts without giving a UTC offset.
DateTime dateTime(int y, int mo, int d, int h, int mi, int s)
{
    return DateTime(Date(y, mo, d), Time(h, mi, s));
}

// A guard byte after the field shows that a push writes nothing beyond it.
constexpr uint8_t Guard = 0xEE;

// One push case: the call under test and every byte it must write, in order, from the start of the
// vector.
struct PushRow {
    const char* name;
    std::function<void(BytePosition&)> push;
    Bytes expected;
};

// pushHexString reads byte i from the text pair at offset 2i: leading blanks of a pair are
// skipped, reading stops at the first non-hex character, a one-digit last pair counts, a pair
// without digits gives 0, and text past 2n characters is ignored. pushInstanceID pads the text's
// bytes with zeros to n and writes them back to front, so A1B2 with n=4 gives 00 00 B2 A1, and
// a1b2c3 with n=2 keeps A1 B2 only.
TEST(CardUtilsPush, WritesTheFieldAndAdvancesByItsWidth)
{
    // pushDateC stores (year - 1990) << 9 | month << 5 | day, low byte first: 2024-03-15 gives 34
    // << 9 | 3 << 5 | 15 = 0x446F, bytes 6F 44. 2200 clamps to field 127, 1985 to field 0 with
    // month and day kept, and 1990-01-01, given directly or reached by clamping 1985-01-01, writes
    // 00 00. pushTimeC stores hour << 11 | minute << 5 | second / 2, so 13:45:31 gives 0x6DAF,
    // bytes AF 6D, losing the odd second.
    const PushRow rows[] = {
        {"pushByte", [](BytePosition& it) { pushByte(it, 0xA5); }, {0xA5}},
        {"pushShort", [](BytePosition& it) { pushShort(it, 0x1234); }, {0x34, 0x12}},
        {"pushReverseShort", [](BytePosition& it) { pushReverseShort(it, 0x1234); }, {0x12, 0x34}},
        {"pushLong", [](BytePosition& it) { pushLong(it, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"pushReverseLong", [](BytePosition& it) { pushReverseLong(it, 0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
        {"pushReverseSignedLong -2", [](BytePosition& it) { pushReverseSignedLong(it, -2); },
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {"pushString ABC n=5", [](BytePosition& it) { pushString(it, "ABC", 5); }, {0x41, 0x42, 0x43, 0x00, 0x00}},
        {"pushString cut to n=2", [](BytePosition& it) { pushString(it, "ABC", 2); }, {0x41, 0x42}},
        {"pushString n=0", [](BytePosition& it) { pushString(it, "ABC", 0); }, {}},
        {"pushVector", [](BytePosition& it) { pushVector(it, {1, 2, 3}); }, {1, 2, 3}},
        {"pushVector empty", [](BytePosition& it) { pushVector(it, {}); }, {}},
        {"pushHexString 0aff n=2", [](BytePosition& it) { pushHexString(it, "0aff", 2); }, {0x0A, 0xFF}},
        {"pushHexString ignores characters beyond 2n", [](BytePosition& it) { pushHexString(it, "0A0B0C", 2); },
         {0x0A, 0x0B}},
        {"pushHexString last pair of one digit", [](BytePosition& it) { pushHexString(it, "0AF", 2); },
         {0x0A, 0x0F}},
        {"pushHexString skips leading blanks of a pair", [](BytePosition& it) { pushHexString(it, " A1b", 2); },
         {0x0A, 0x1B}},
        {"pushHexString stops at a non-hex character", [](BytePosition& it) { pushHexString(it, "1G2", 2); },
         {0x01, 0x02}},
        {"pushHexString unreadable pair gives 0", [](BytePosition& it) { pushHexString(it, "7FZZ", 2); },
         {0x7F, 0x00}},
        {"pushHexString blank pair gives 0", [](BytePosition& it) { pushHexString(it, "7F  ", 2); }, {0x7F, 0x00}},
        {"pushInstanceID A1B2 n=4", [](BytePosition& it) { pushInstanceID(it, "A1B2", 4); },
         {0x00, 0x00, 0xB2, 0xA1}},
        {"pushInstanceID cut to n=2", [](BytePosition& it) { pushInstanceID(it, "a1b2c3", 2); }, {0xB2, 0xA1}},
        {"pushDateC 2024-03-15", [](BytePosition& it) { pushDateC(it, Date(2024, 3, 15)); }, {0x6F, 0x44}},
        {"pushDateC 1990-01-01", [](BytePosition& it) { pushDateC(it, Date(1990, 1, 1)); }, {0x00, 0x00}},
        {"pushDateC 1985-01-01", [](BytePosition& it) { pushDateC(it, Date(1985, 1, 1)); }, {0x00, 0x00}},
        {"pushDateC 1985-03-05 keeps month and day", [](BytePosition& it) { pushDateC(it, Date(1985, 3, 5)); },
         {0x65, 0x00}},
        {"pushDateC year clamped to 127", [](BytePosition& it) { pushDateC(it, Date(2200, 5, 6)); }, {0xA6, 0xFE}},
        {"pushReverseDateC 2024-03-15", [](BytePosition& it) { pushReverseDateC(it, Date(2024, 3, 15)); },
         {0x44, 0x6F}},
        {"pushReverseDateC 1990-01-01", [](BytePosition& it) { pushReverseDateC(it, Date(1990, 1, 1)); },
         {0x00, 0x00}},
        {"pushTimeC 13:45:31", [](BytePosition& it) { pushTimeC(it, Time(13, 45, 31)); }, {0xAF, 0x6D}},
        {"pushDateTimeC 2024-03-15 13:45:31",
         [](BytePosition& it) { pushDateTimeC(it, dateTime(2024, 3, 15, 13, 45, 31)); }, {0x6F, 0x44, 0xAF, 0x6D}},
        {"pushDateC2 2024-03-15", [](BytePosition& it) { pushDateC2(it, Date(2024, 3, 15)); }, {0x6F, 0x1C}},
        {"pushReverseDateC2 2024-03-15", [](BytePosition& it) { pushReverseDateC2(it, Date(2024, 3, 15)); },
         {0x1C, 0x6F}},
        {"pushReverseDateC2 2010-06-15", [](BytePosition& it) { pushReverseDateC2(it, Date(2010, 6, 15)); },
         {0x00, 0xCF}},
        {"pushReverseDateC2 2010-01-01", [](BytePosition& it) { pushReverseDateC2(it, Date(2010, 1, 1)); },
         {0x00, 0x00}},
        {"pushReverseDateC2 2009-07-08", [](BytePosition& it) { pushReverseDateC2(it, Date(2009, 7, 8)); },
         {0x00, 0x00}},
        {"pushReverseDateC2 year cut to 6 bits", [](BytePosition& it) { pushReverseDateC2(it, Date(2080, 1, 2)); },
         {0x0C, 0x22}},
        {"pushReverseDateTimeC2 2024-03-15 13:45:30",
         [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2024, 3, 15, 13, 45, 30)); },
         {0x38, 0xDE, 0xDB, 0x5E}},
        {"pushInvertedDateTimeC2 2024-03-15 13:45:30",
         [](BytePosition& it) { pushInvertedDateTimeC2(it, dateTime(2024, 3, 15, 13, 45, 30)); },
         {0x5E, 0xDB, 0xDE, 0x38}},
        {"pushReverseDateTimeC2 2010-01-01 00:00:00",
         [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2010, 1, 1, 0, 0, 0)); }, {0, 0, 0, 0}},
        {"pushReverseDateTimeC2 2009-12-31 23:59:59",
         [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2009, 12, 31, 23, 59, 59)); }, {0, 0, 0, 0}},
        {"pushInvertedDateTimeC2 2009-06-01 12:00:00",
         [](BytePosition& it) { pushInvertedDateTimeC2(it, dateTime(2009, 6, 1, 12, 0, 0)); }, {0, 0, 0, 0}},
        {"pushReverseDateTimeC2 2010-01-01 00:00:01",
         [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2010, 1, 1, 0, 0, 1)); },
         {0x00, 0x42, 0x00, 0x01}},
        {"pushDate 2024-03-15 13:45:30 +60 min",
         [](BytePosition& it) { pushDate(it, DateTime(Date(2024, 3, 15), Time(13, 45, 30, 60))); },
         {0x3C, 0x00, 0x1E, 0x2D, 0x0D, 0x00, 0x0F, 0x03, 0xE8, 0x07}},
        {"pushDate negative offset in two's complement",
         [](BytePosition& it) { pushDate(it, DateTime(Date(2024, 3, 15), Time(13, 45, 30, -60))); },
         {0xC4, 0xFF, 0x1E, 0x2D, 0x0D, 0x00, 0x0F, 0x03, 0xE8, 0x07}},
        {"pushReverseBCDDate 2024-03-15", [](BytePosition& it) { pushReverseBCDDate(it, Date(2024, 3, 15)); },
         {0x20, 0x24, 0x03, 0x15}},
        {"pushCompactDate 2024-03-15", [](BytePosition& it) { pushCompactDate(it, Date(2024, 3, 15)); },
         {0xC3, 0x07, 0x78}},
        {"pushCompactDate before 1900", [](BytePosition& it) { pushCompactDate(it, Date(1850, 2, 3)); },
         {0x02, 0x00, 0x18}},
    };
    for (const PushRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes(row.expected.size() + 1, Guard);
        BytePosition it(bytes);
        row.push(it);
        // The position must end exactly as many bytes in as the field is wide, so consecutive
        // pushes line up.
        EXPECT_EQ(static_cast<std::size_t>(it.position() - bytes.begin()), row.expected.size());
        Bytes expected = row.expected;
        expected.push_back(Guard);
        // Compared as hex text so that a mismatch prints both byte sequences readably.
        EXPECT_EQ(String::toHex(bytes), String::toHex(expected));
    }
}

// One pop case: the input bytes, the value read as text, and how far the position must move.
struct PopRow {
    const char* name;
    Bytes input;
    std::function<std::string(BytePosition&)> pop;
    std::string expected;
    std::size_t advance;
};

// The C2 date is (year - 2010) << 9 | month << 5 | day with the year cut to 6 bits: 2024-03-15
// gives 0x1C6F, written 6F 1C by pushDateC2 and 1C 6F by the Reverse form, and 2080 gives field 70
// & 63 = 6. 2010-01-01 and 2009-07-08 both write 00 00, while 2010-06-15 keeps month and day as 00
// CF; popReverseDateC2 masks the year to 6 bits and reads field 0 as 1990-01-01.
TEST(CardUtilsPop, ReadsTheFieldAndAdvancesByItsWidth)
{
    // The C2 date-time is one 32-bit value of year(6) month(4) day(5) hour(5) minute(6) second(6)
    // bits: 2024-03-15 13:45:30 gives 14 << 26 | 3 << 22 | 15 << 17 | 13 << 12 | 45 << 6 | 30 =
    // 0x38DEDB5E. The Reverse form stores it high byte first, the Inverted form low byte first,
    // and popDateTimeC2 reads two 16-bit halves, high half first, each low byte first: DE 38 5E
    // DB. A zero year field reads as 1990-01-01, keeping the seconds.
    const PopRow rows[] = {
        {"popShort", {0x34, 0x12}, [](BytePosition& it) { return std::to_string(popShort(it)); }, "4660", 2},
        {"popReverseShort", {0x12, 0x34}, [](BytePosition& it) { return std::to_string(popReverseShort(it)); },
         "4660", 2},
        {"popLong", {0xFF, 0xFF, 0xFF, 0xFF}, [](BytePosition& it) { return std::to_string(popLong(it)); },
         "4294967295", 4},
        {"popLong order", {0x78, 0x56, 0x34, 0x12}, [](BytePosition& it) { return std::to_string(popLong(it)); },
         "305419896", 4},
        {"popReverseLong", {0x12, 0x34, 0x56, 0x78},
         [](BytePosition& it) { return std::to_string(popReverseLong(it)); }, "305419896", 4},
        {"popSignedLong", {0xFF, 0xFF, 0xFF, 0xFF}, [](BytePosition& it) { return std::to_string(popSignedLong(it)); },
         "-1", 4},
        {"popReverseSignedLong", {0xFF, 0xFF, 0xFF, 0xFE},
         [](BytePosition& it) { return std::to_string(popReverseSignedLong(it)); }, "-2", 4},
        {"popString trims blanks and NULs", {0x20, 0x41, 0x42, 0x00, 0x00},
         [](BytePosition& it) { return popString(it, 5); }, "AB", 5},
        {"popString keeps inner NULs", {0x41, 0x00, 0x42, 0x00},
         [](BytePosition& it) { return popString(it, 4); }, std::string("A\0B", 3), 4},
        {"popVector", {1, 2, 3}, [](BytePosition& it) { return String::toHex(popVector(it, 3)); }, "010203", 3},
        {"popReverseVector", {1, 2, 3}, [](BytePosition& it) { return String::toHex(popReverseVector(it, 3)); },
         "030201", 3},
        {"popHexString", {0x0A, 0xFF}, [](BytePosition& it) { return popHexString(it, 2); }, "0AFF", 2},
        {"popInstanceID", {0x01, 0x02, 0x03}, [](BytePosition& it) { return popInstanceID(it, 3); }, "030201", 3},
        {"popInstanceID of a pushed id", {0x00, 0x00, 0xB2, 0xA1}, [](BytePosition& it) { return popInstanceID(it, 4); },
         "A1B20000", 4},
        {"popDateC 00 00", {0x00, 0x00}, [](BytePosition& it) { return text(popDateC(it)); }, "1990-01-01", 2},
        {"popDateC 6F 44", {0x6F, 0x44}, [](BytePosition& it) { return text(popDateC(it)); }, "2024-03-15", 2},
        {"popDateC year field 0 keeps month and day", {0x65, 0x00},
         [](BytePosition& it) { return text(popDateC(it)); }, "1990-03-05", 2},
        {"popReverseDateC 44 6F", {0x44, 0x6F}, [](BytePosition& it) { return text(popReverseDateC(it)); },
         "2024-03-15", 2},
        {"popReverseDateC year field 0 is the null date", {0x00, 0x65},
         [](BytePosition& it) { return text(popReverseDateC(it)); }, "1990-01-01", 2},
        {"popTimeC AF 6D", {0xAF, 0x6D}, [](BytePosition& it) { return text(popTimeC(it)); }, "13:45:30", 2},
        {"popDateTimeC", {0x6F, 0x44, 0xAF, 0x6D}, [](BytePosition& it) { return text(popDateTimeC(it)); },
         "2024-03-15 13:45:30", 4},
        {"popReverseDateC2 1C 6F", {0x1C, 0x6F}, [](BytePosition& it) { return text(popReverseDateC2(it)); },
         "2024-03-15", 2},
        {"popReverseDateC2 of a 2010 date", {0x00, 0xCF},
         [](BytePosition& it) { return text(popReverseDateC2(it)); }, "1990-01-01", 2},
        {"popReverseDateC2 ignores bit 15", {0x9C, 0x6F},
         [](BytePosition& it) { return text(popReverseDateC2(it)); }, "2024-03-15", 2},
        {"popDateTimeC2", {0xDE, 0x38, 0x5E, 0xDB}, [](BytePosition& it) { return text(popDateTimeC2(it)); },
         "2024-03-15 13:45:30", 4},
        {"popReverseDateTimeC2", {0x38, 0xDE, 0xDB, 0x5E},
         [](BytePosition& it) { return text(popReverseDateTimeC2(it)); }, "2024-03-15 13:45:30", 4},
        {"popInvertedDateTimeC2", {0x5E, 0xDB, 0xDE, 0x38},
         [](BytePosition& it) { return text(popInvertedDateTimeC2(it)); }, "2024-03-15 13:45:30", 4},
        {"popReverseDateTimeC2 year field 0 keeps the time", {0x00, 0x42, 0x00, 0x01},
         [](BytePosition& it) { return text(popReverseDateTimeC2(it)); }, "1990-01-01 00:00:01", 4},
        {"popInvertedDateTimeC2 zero", {0, 0, 0, 0},
         [](BytePosition& it) { return text(popInvertedDateTimeC2(it)); }, "1990-01-01 00:00:00", 4},
        {"popDate skips byte 5", {0xFF, 0xFF, 0x1E, 0x2D, 0x0D, 0x99, 0x0F, 0x03, 0xE8, 0x07},
         [](BytePosition& it) { return text(popDate(it)); }, "2024-03-15 13:45:30", 10},
        {"popReverseBCDDate", {0x20, 0x24, 0x03, 0x15}, [](BytePosition& it) { return text(popReverseBCDDate(it)); },
         "2024-03-15", 4},
        {"popReverseBCDDate month and day 0", {0x20, 0x24, 0x00, 0x00},
         [](BytePosition& it) { return text(popReverseBCDDate(it)); }, "2024-01-01", 4},
        {"popCompactDate", {0xC3, 0x07, 0x78}, [](BytePosition& it) { return text(popCompactDate(it)); },
         "2024-03-15", 3},
    };
    for (const PopRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes = row.input;
        bytes.push_back(Guard); // a pop must leave what follows for the next field
        BytePosition it(bytes);
        // popInstanceID reads the bytes back to front, so the id pushed as A1B2 with n=4 comes
        // back as A1B20000, its zero padding now behind.
        EXPECT_EQ(row.pop(it), row.expected);
        // Each pop moves its full width whatever the result: popString takes all n bytes after
        // trimming, and popDate takes ten though it skips byte 5.
        EXPECT_EQ(static_cast<std::size_t>(it.position() - bytes.begin()), row.advance);
    }
}

// popDate reads the first two bytes as a minute offset, 3C 00 = 60, which utcOffset reports in
// seconds, 3600; then second 1E = 30, minute 2D = 45, hour 0D = 13, byte 5 skipped, day 0F, month
// 03, and year E8 07 = 2024, low byte first. pushDate writes the same layout with byte 5 as 0 and
// -60 minutes as C4 FF.
TEST(CardUtilsPop, TenByteDateKeepsItsOffset)
{
    Bytes bytes = {0x3C, 0x00, 0x1E, 0x2D, 0x0D, 0x00, 0x0F, 0x03, 0xE8, 0x07};
    BytePosition it(bytes);
    DateTime value = popDate(it);
    EXPECT_EQ(text(value), "2024-03-15 13:45:30");
    EXPECT_EQ(value.utcOffset(), 60 * 60);
}

// Three pops share one position, each starting where the last ended: 2 + 3 + 2 bytes leave 1 of 8.
TEST(CardUtilsPop, FieldsFollowEachOther)
{
    Bytes bytes = {0x34, 0x12, 0x41, 0x42, 0x00, 0x6F, 0x44, 0xFF};
    BytePosition it(bytes);
    EXPECT_EQ(popShort(it), 0x1234);
    // The three bytes 41 42 00 give "AB" with the NUL trimmed, yet the position still moves three
    // bytes, onto 6F 44.
    EXPECT_EQ(popString(it, 3), "AB");
    EXPECT_EQ(text(popDateC(it)), "2024-03-15");
    EXPECT_EQ(it.remaining(), 1u);
    // A push after pops writes at the same shared position, here into the last byte.
    pushByte(it, 0x01);
    EXPECT_EQ(it.remaining(), 0u);
    EXPECT_EQ(bytes.back(), 0x01);
}

// width is the field's full size; the vector has exactly that many bytes, so push and pop must
// each use all of them.
struct RoundTripRow {
    const char* name;
    std::size_t width;
    std::function<void(BytePosition&)> push;
    std::function<std::string(BytePosition&)> pop;
    std::string expected;
};

// Values at the range ends are picked: 2117 is DateC year field 127, 2073 is C2 year field 63, and
// 0xDEADBEEF sets the top bit of 32. TimeC reads 23:59:59 back as 23:59:58 since seconds are
// stored halved, and the InstanceID text fills all n bytes, so its back-to-front order undoes
// itself.
TEST(CardUtilsRoundTrip, WhatIsWrittenReadsBack)
{
    // pushReverseBCDDate writes the year as two BCD bytes, high pair first, then month and day:
    // 1987-11-09 gives 19 87 11 09, and a BCD month or day of 00 reads back as 1. pushCompactDate
    // stores (year - 1900) << 4 | month low byte first, then day << 3: 2024-03-15 gives 124 << 4 |
    // 3 = 0x7C3 as C3 07, then 15 << 3 = 0x78; a year before 1900 gets field 0 with month and day
    // kept.
    const RoundTripRow rows[] = {
        {"Short", 2, [](BytePosition& it) { pushShort(it, 0xBEEF); },
         [](BytePosition& it) { return std::to_string(popShort(it)); }, "48879"},
        {"ReverseShort", 2, [](BytePosition& it) { pushReverseShort(it, 0xBEEF); },
         [](BytePosition& it) { return std::to_string(popReverseShort(it)); }, "48879"},
        {"Long", 4, [](BytePosition& it) { pushLong(it, 0xDEADBEEF); },
         [](BytePosition& it) { return std::to_string(popLong(it)); }, "3735928559"},
        {"ReverseLong", 4, [](BytePosition& it) { pushReverseLong(it, 0xDEADBEEF); },
         [](BytePosition& it) { return std::to_string(popReverseLong(it)); }, "3735928559"},
        {"Long as SignedLong", 4, [](BytePosition& it) { pushLong(it, static_cast<uint32_t>(-123456)); },
         [](BytePosition& it) { return std::to_string(popSignedLong(it)); }, "-123456"},
        {"ReverseSignedLong", 4, [](BytePosition& it) { pushReverseSignedLong(it, -2147483647 - 1); },
         [](BytePosition& it) { return std::to_string(popReverseSignedLong(it)); }, "-2147483648"},
        {"String", 8, [](BytePosition& it) { pushString(it, "Varnel", 8); },
         [](BytePosition& it) { return popString(it, 8); }, "Varnel"},
        {"Vector", 3, [](BytePosition& it) { pushVector(it, {9, 8, 7}); },
         [](BytePosition& it) { return String::toHex(popVector(it, 3)); }, "090807"},
        {"HexString", 4, [](BytePosition& it) { pushHexString(it, "deadBEEF", 4); },
         [](BytePosition& it) { return popHexString(it, 4); }, "DEADBEEF"},
        {"InstanceID", 4, [](BytePosition& it) { pushInstanceID(it, "0102a0b0", 4); },
         [](BytePosition& it) { return popInstanceID(it, 4); }, "0102A0B0"},
        {"DateC", 2, [](BytePosition& it) { pushDateC(it, Date(2117, 12, 31)); },
         [](BytePosition& it) { return text(popDateC(it)); }, "2117-12-31"},
        {"ReverseDateC", 2, [](BytePosition& it) { pushReverseDateC(it, Date(1991, 2, 28)); },
         [](BytePosition& it) { return text(popReverseDateC(it)); }, "1991-02-28"},
        {"TimeC drops an odd second", 2, [](BytePosition& it) { pushTimeC(it, Time(23, 59, 59)); },
         [](BytePosition& it) { return text(popTimeC(it)); }, "23:59:58"},
        {"DateTimeC", 4, [](BytePosition& it) { pushDateTimeC(it, dateTime(2030, 7, 4, 6, 7, 8)); },
         [](BytePosition& it) { return text(popDateTimeC(it)); }, "2030-07-04 06:07:08"},
        {"ReverseDateC2", 2, [](BytePosition& it) { pushReverseDateC2(it, Date(2073, 12, 31)); },
         [](BytePosition& it) { return text(popReverseDateC2(it)); }, "2073-12-31"},
        {"DateC2 read big-endian after a swap", 2,
         [](BytePosition& it) {
             // pushDateC2 writes low byte first into a scratch pair; swapping the two gives the
             // high-byte-first form that popReverseDateC2 reads, 6F 1C becoming 1C 6F.
             Bytes le(2);
             BytePosition p(le);
             pushDateC2(p, Date(2024, 3, 15));
             pushVector(it, {le[1], le[0]});
         },
         [](BytePosition& it) { return text(popReverseDateC2(it)); }, "2024-03-15"},
        {"ReverseDateTimeC2", 4, [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2073, 12, 31, 23, 59, 59)); },
         [](BytePosition& it) { return text(popReverseDateTimeC2(it)); }, "2073-12-31 23:59:59"},
        {"InvertedDateTimeC2", 4, [](BytePosition& it) { pushInvertedDateTimeC2(it, dateTime(2011, 1, 1, 0, 0, 0)); },
         [](BytePosition& it) { return text(popInvertedDateTimeC2(it)); }, "2011-01-01 00:00:00"},
        {"10-byte date", 10, [](BytePosition& it) { pushDate(it, DateTime(Date(1999, 12, 31), Time(23, 59, 59, 120))); },
         [](BytePosition& it) { return text(popDate(it)); }, "1999-12-31 23:59:59"},
        {"ReverseBCDDate", 4, [](BytePosition& it) { pushReverseBCDDate(it, Date(1987, 11, 9)); },
         [](BytePosition& it) { return text(popReverseBCDDate(it)); }, "1987-11-09"},
        {"CompactDate", 3, [](BytePosition& it) { pushCompactDate(it, Date(1900, 12, 31)); },
         [](BytePosition& it) { return text(popCompactDate(it)); }, "1900-12-31"},
    };
    for (const RoundTripRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes(row.width, Guard);
        BytePosition out(bytes);
        row.push(out);
        // Nothing may remain after the push nor after the pop, so both sides use exactly width
        // bytes.
        EXPECT_EQ(out.remaining(), 0u);
        BytePosition in(bytes);
        EXPECT_EQ(row.pop(in), row.expected);
        EXPECT_EQ(in.remaining(), 0u);
    }
}

TEST(CardUtilsRoundTrip, EveryDayOfTheDateCRangeSurvives)
{
    // A zero year field reads as the null date in the big-endian form, so
    // 1990 survives only the little-endian one.
    Bytes bytes(4);
    // Steps of 13 days run up to year field 127, 2117; both forms share one 4-byte vector, DateC
    // in bytes 0-1 and ReverseDateC in bytes 2-3, read back in the same order.
    for (Date d(1991, 1, 1); d.year() < 2118; d.addDays(13)) {
        BytePosition out(bytes);
        pushDateC(out, d);
        pushReverseDateC(out, d);
        BytePosition in(bytes);
        ASSERT_EQ(text(popDateC(in)), text(d));
        ASSERT_EQ(text(popReverseDateC(in)), text(d));
    }
}

TEST(CardUtilsRoundTrip, DateTimeC2SurvivesFrom2011)
{
    Bytes bytes(8);
    // Steps of 37 days plus 3671 seconds (1 h 1 min 11 s) move every field, odd seconds included,
    // which the 6-bit second keeps; the loop stops before 2074 as 2073 is year field 63, and
    // starts in 2011 because 2010-01-01 00:00:00 writes four zero bytes and a zero year field
    // reads back as 1990.
    for (DateTime t = dateTime(2011, 1, 1, 0, 0, 0); t.year() < 2074; t.addSeconds(86400 * 37 + 3671)) {
        BytePosition out(bytes);
        pushReverseDateTimeC2(out, t);
        pushInvertedDateTimeC2(out, t);
        BytePosition in(bytes);
        ASSERT_EQ(text(popReverseDateTimeC2(in)), text(t));
        ASSERT_EQ(text(popInvertedDateTimeC2(in)), text(t));
    }
}

// Every codec refuses a vector that ends inside its field: no byte is read or
// written beyond the end, the position stays and the vector is unchanged.
struct ShortRow {
    const char* name;
    // The field's size in bytes, which is also the vector length that one call fills exactly.
    std::size_t width;
    std::function<void(BytePosition&)> call;
};

// The check is on the field width n, not on the text: pushString with AB and n=6 still needs six
// bytes, pushHexString with three pairs three, and pushInstanceID with 01 and n=7 seven.
TEST(CardUtilsBounds, AFieldThatDoesNotFitIsAnError)
{
    const ShortRow rows[] = {
        {"popShort", 2, [](BytePosition& it) { popShort(it); }},
        {"popReverseShort", 2, [](BytePosition& it) { popReverseShort(it); }},
        {"popLong", 4, [](BytePosition& it) { popLong(it); }},
        {"popReverseLong", 4, [](BytePosition& it) { popReverseLong(it); }},
        {"popSignedLong", 4, [](BytePosition& it) { popSignedLong(it); }},
        {"popReverseSignedLong", 4, [](BytePosition& it) { popReverseSignedLong(it); }},
        {"pushByte", 1, [](BytePosition& it) { pushByte(it, 1); }},
        {"pushShort", 2, [](BytePosition& it) { pushShort(it, 1); }},
        {"pushReverseShort", 2, [](BytePosition& it) { pushReverseShort(it, 1); }},
        {"pushLong", 4, [](BytePosition& it) { pushLong(it, 1); }},
        {"pushReverseLong", 4, [](BytePosition& it) { pushReverseLong(it, 1); }},
        {"pushReverseSignedLong", 4, [](BytePosition& it) { pushReverseSignedLong(it, -1); }},
        {"popString", 6, [](BytePosition& it) { popString(it, 6); }},
        {"pushString", 6, [](BytePosition& it) { pushString(it, "AB", 6); }},
        {"popVector", 5, [](BytePosition& it) { popVector(it, 5); }},
        {"popReverseVector", 5, [](BytePosition& it) { popReverseVector(it, 5); }},
        {"pushVector", 3, [](BytePosition& it) { pushVector(it, {1, 2, 3}); }},
        {"popHexString", 3, [](BytePosition& it) { popHexString(it, 3); }},
        {"pushHexString", 3, [](BytePosition& it) { pushHexString(it, "010203", 3); }},
        {"popInstanceID", 7, [](BytePosition& it) { popInstanceID(it, 7); }},
        {"pushInstanceID", 7, [](BytePosition& it) { pushInstanceID(it, "01", 7); }},
        {"popDateC", 2, [](BytePosition& it) { popDateC(it); }},
        {"pushDateC", 2, [](BytePosition& it) { pushDateC(it, Date(2024, 1, 2)); }},
        {"popReverseDateC", 2, [](BytePosition& it) { popReverseDateC(it); }},
        {"pushReverseDateC", 2, [](BytePosition& it) { pushReverseDateC(it, Date(2024, 1, 2)); }},
        {"popTimeC", 2, [](BytePosition& it) { popTimeC(it); }},
        {"pushTimeC", 2, [](BytePosition& it) { pushTimeC(it, Time(1, 2, 3)); }},
        {"popDateTimeC", 4, [](BytePosition& it) { popDateTimeC(it); }},
        {"pushDateTimeC", 4, [](BytePosition& it) { pushDateTimeC(it, dateTime(2024, 1, 2, 3, 4, 5)); }},
        {"pushDateC2", 2, [](BytePosition& it) { pushDateC2(it, Date(2024, 1, 2)); }},
        {"popReverseDateC2", 2, [](BytePosition& it) { popReverseDateC2(it); }},
        {"pushReverseDateC2", 2, [](BytePosition& it) { pushReverseDateC2(it, Date(2024, 1, 2)); }},
        {"popDateTimeC2", 4, [](BytePosition& it) { popDateTimeC2(it); }},
        {"popReverseDateTimeC2", 4, [](BytePosition& it) { popReverseDateTimeC2(it); }},
        {"pushReverseDateTimeC2", 4,
         [](BytePosition& it) { pushReverseDateTimeC2(it, dateTime(2024, 1, 2, 3, 4, 5)); }},
        {"popInvertedDateTimeC2", 4, [](BytePosition& it) { popInvertedDateTimeC2(it); }},
        {"pushInvertedDateTimeC2", 4,
         [](BytePosition& it) { pushInvertedDateTimeC2(it, dateTime(2024, 1, 2, 3, 4, 5)); }},
        {"popDate", 10, [](BytePosition& it) { popDate(it); }},
        {"pushDate", 10, [](BytePosition& it) { pushDate(it, dateTime(2024, 1, 2, 3, 4, 5)); }},
        {"popReverseBCDDate", 4, [](BytePosition& it) { popReverseBCDDate(it); }},
        {"pushReverseBCDDate", 4, [](BytePosition& it) { pushReverseBCDDate(it, Date(2024, 1, 2)); }},
        {"popCompactDate", 3, [](BytePosition& it) { popCompactDate(it); }},
        {"pushCompactDate", 3, [](BytePosition& it) { pushCompactDate(it, Date(2024, 1, 2)); }},
    };
    for (const ShortRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One byte short, starting one byte into the vector.
        Bytes bytes(row.width, Guard);
        BytePosition it(bytes, 1);
        EXPECT_THROW(row.call(it), std::out_of_range);
        // A refused call leaves the position at 1, so the same position can still be used after
        // the error is caught.
        EXPECT_EQ(it.position() - bytes.begin(), 1);
        EXPECT_EQ(bytes, Bytes(row.width, Guard));
        // The exact width is fine.
        BytePosition whole(bytes);
        EXPECT_NO_THROW(row.call(whole));
        EXPECT_EQ(whole.remaining(), 0u);
    }
}

// Zero-length fields need no bytes and succeed on an empty vector; a field needing one or more
// bytes throws out_of_range.
TEST(CardUtilsBounds, AnEmptyVectorTakesEmptyFieldsOnly)
{
    Bytes none;
    BytePosition it(none);
    EXPECT_EQ(popString(it, 0), "");
    EXPECT_TRUE(popVector(it, 0).empty());
    pushVector(it, {});
    EXPECT_THROW(pushByte(it, 0), std::out_of_range);
    EXPECT_THROW(popShort(it), std::out_of_range);
}

// A start may equal the vector's end, leaving nothing to read, but not lie past it; the iterator
// form refuses a start after its end, and a skip past the end throws and leaves the position where
// it was.
TEST(CardUtilsBounds, PositionsOutsideTheVectorAreRefused)
{
    Bytes bytes(3);
    EXPECT_THROW(BytePosition(bytes, 4), std::out_of_range);
    EXPECT_NO_THROW(BytePosition(bytes, 3));
    EXPECT_THROW(BytePosition(bytes.end(), bytes.begin()), std::out_of_range);
    BytePosition it(bytes);
    EXPECT_THROW(it.skip(4), std::out_of_range);
    EXPECT_EQ(it.remaining(), 3u);
    it.skip(3);
    EXPECT_EQ(it.remaining(), 0u);
}

// A count at the top of unsigned long, where adding it to the position would wrap, is still
// refused: each call throws and two bytes remain.
TEST(CardUtilsBounds, HugeCountsDoNotWrapAround)
{
    Bytes bytes(4);
    BytePosition it(bytes, 2);
    EXPECT_THROW(popVector(it, static_cast<unsigned long>(-1)), std::out_of_range);
    EXPECT_THROW(pushHexString(it, "00", static_cast<unsigned long>(-1)), std::out_of_range);
    EXPECT_THROW(pushString(it, "x", static_cast<unsigned long>(-1)), std::out_of_range);
    EXPECT_EQ(it.remaining(), 2u);
}

// Text fields from the host with the wrong form: an error, nothing written.
TEST(CardUtilsText, HexTextTooShortForItsFieldIsAnErrorAndWritesNothing)
{
    struct Row {
        const char* text;
        unsigned long n;
    } rows[] = {
        {"", 1},
        {"", 2},
        {"0A", 2},   // the second pair would start at the end of the text
        {"0A0B", 3},
        {"0A", 4},   // the third pair would start beyond the end
    };
    // Each pair starts at offset 2i for i < n and needs a character there: "0A0B" with n=3 has
    // none at offset 4. The text is checked before the first byte is written, so bytes and
    // position stay as they were.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\" n=" + std::to_string(row.n));
        Bytes bytes(row.n, Guard);
        BytePosition it(bytes);
        EXPECT_THROW(pushHexString(it, row.text, row.n), std::out_of_range);
        EXPECT_EQ(bytes, Bytes(row.n, Guard));
        EXPECT_EQ(it.remaining(), row.n);
    }
}

// Unlike pushHexString, which skips blanks and stops at other characters, pushInstanceID refuses
// text of odd length or with any non-hex character, a blank included, with invalid_argument and a
// fixed message, writing nothing.
TEST(CardUtilsText, InstanceIdTextThatIsNotHexIsRefused)
{
    struct Row {
        const char* text;
        const char* what;
    } rows[] = {
        {"A1B", "Odd length!"},
        {"A1G2", "Not a hex digit!"},
        {"A1 2", "Not a hex digit!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Bytes bytes(4, Guard);
        BytePosition it(bytes);
        try {
            pushInstanceID(it, row.text, 4);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.what);
        }
        EXPECT_EQ(bytes, Bytes(4, Guard));
        EXPECT_EQ(it.remaining(), 4u);
    }
}

} // namespace

// A host's number for a card field: the value the field gets, or refused
// with the field's name and the value, cut as outside text is. A number text
// longer than any number of a field is written in is refused too: every
// error text that quotes a value it took stays short.
TEST(CardUtilsNumbers, FieldNumbersAndTheirRefusals)
{
    // bits and isSigned describe the field; expected is checked only when accepted is true.
    struct Row {
        const char* what;
        Variant value;
        unsigned bits;
        bool isSigned;
        long long expected; // when accepted
        bool accepted;
    };
    // 1001 characters whose value, 1, fits every field here, so the refusal comes from the length
    // alone.
    const std::string padded = std::string(1000, '0') + "1";
    // Accepted forms are decimal text, 0x hex text, twenty characters with leading zeros, and 0x
    // with sixteen hex digits; 256 is one past 8 unsigned bits, a bool is refused, and the largest
    // unsigned 64-bit value, -1 if taken as signed 64-bit, is refused for an unsigned 32-bit
    // field.
    const Row rows[] = {
        {"decimal", Variant("255"), 8, false, 255, true},
        {"hex", Variant("0x10"), 8, false, 16, true},
        {"leading zeros", Variant("00000000000000000012"), 8, false, 12, true},
        {"hex, 16 digits", Variant("0x000000000000FFFF"), 16, false, 0xFFFF, true},
        {"negative", Variant(-5), 8, true, -5, true},
        {"past the field", Variant(256), 8, false, 0, false},
        {"true", Variant(true), 8, false, 0, false},
        {"wrapped past 63 bits", Variant(18446744073709551615ULL), 32, false, 0, false},
        {"a thousand leading zeros", Variant(padded), 32, false, 0, false},
        {"a thousand hex zeros", Variant("0x" + padded), 32, false, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.accepted) {
            EXPECT_EQ(r.expected, fieldNumber(r.value, "k", r.bits, r.isSigned));
            continue;
        }
        try {
            fieldNumber(r.value, "k", r.bits, r.isSigned);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // rfind from position 0 returns 0 only when the text starts with the prefix; the size
            // bound shows that even the 1003-character hex value is cut before it is quoted.
            EXPECT_EQ(0u, what.rfind("Invalid value for 'k': ", 0)) << what;
            EXPECT_LT(what.size(), 400u);
        }
    }
}
