// BitBuffer: bit order, packing, field encodings, sub-buffers and the
// behaviour past the end.

#include "rfid/BitBuffer.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using Bytes = std::vector<uint8_t>;

// data() packs the bits from the read position onward. This hex text therefore drops bits already
// popped and pads the last byte with zero bits.
std::string hex(const BitBuffer& b)
{
    return String::toHex(b.data());
}

TEST(BitBuffer, PushesMostSignificantBitFirst)
{
    BitBuffer b;
    // Five in three bits is 101, and the pushed 1 makes 1011. That fills the top nibble of the
    // first byte, so data() gives B0 after four zero pad bits.
    b.pushInt(5, 3);
    b.pushBit(true);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(hex(b), "B0");
    // The number in parentheses matches the one byte that data() holds for these four bits, and
    // the zero bytes of an empty buffer.
    EXPECT_EQ(b.toString(), "(1) B0");
}

TEST(BitBuffer, ConstructionForms)
{
    EXPECT_EQ(BitBuffer().size(), 0u);
    EXPECT_EQ(BitBuffer().toString(), "(0) ");

    // A buffer constructed from a length alone holds that many zero bits. Eleven bits need two
    // bytes, so hex shows 0000.
    BitBuffer zeros(11);
    EXPECT_EQ(zeros.size(), 11u);
    EXPECT_EQ(hex(zeros), "0000");
    EXPECT_EQ(zeros.popInt(11), 0u);
    EXPECT_EQ(zeros.size(), 0u);

    BitBuffer bytes(Bytes{0x12, 0x34});
    EXPECT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes.popInt(16), 0x1234u);

    // Pushing after n zero bits continues behind them.
    BitBuffer padded(3);
    // Three zero bits followed by 11111 make the single byte 00011111, that is 1F.
    padded.pushInt(0x1F, 5);
    EXPECT_EQ(hex(padded), "1F");
}

TEST(BitBuffer, DataRepacksFromTheReadPosition)
{
    BitBuffer b(Bytes{0x12, 0x34});
    // The first four bits of 0x12 are 0001. The remaining twelve bits 0010 0011 0100 repack as 23
    // and then 4 with four zero pad bits, hence 2340.
    EXPECT_EQ(b.popInt(4), 1u);
    EXPECT_EQ(hex(b), "2340");
    EXPECT_EQ(b.size(), 12u);
    // data() leaves the buffer as it was.
    EXPECT_EQ(b.popInt(12), 0x234u);
    EXPECT_EQ(b.size(), 0u);
}

TEST(BitBuffer, PopPastTheEndReadsZerosAndStays)
{
    BitBuffer b;
    b.pushInt(0x7, 3);
    EXPECT_EQ(b.popInt(8), 0xE0u); // the three bits in bits 7 to 5
    EXPECT_EQ(b.size(), 0u);
    // Once size() is zero, every pop returns zero bits and the size stays at zero.
    EXPECT_FALSE(b.popBit());
    EXPECT_EQ(b.popInt(32), 0u);
    EXPECT_EQ(b.size(), 0u);
    // The buffer still works after reading past its end.
    b.pushInt(0xA, 4);
    EXPECT_EQ(b.popInt(4), 0xAu);
}

TEST(BitBuffer, IntegerFieldsOfEveryWidthRoundTrip)
{
    BitBuffer b;
    const unsigned int value = 0xDEADBEEF;
    // Widths run from 0 to 32, so the total is 0 + 1 + ... + 32 = 528 bits. pushInt keeps only the
    // low n bits of the value, which the masked reads below confirm.
    for (unsigned long n = 0; n <= 32; ++n)
        b.pushInt(value, n);
    EXPECT_EQ(b.size(), 32u * 33u / 2u);
    for (unsigned long n = 0; n <= 32; ++n) {
        SCOPED_TRACE(n);
        // Width 32 takes the whole value because 1u << 32 would shift past the width of unsigned
        // int. Width 0 gives mask 0 and expects a zero read.
        unsigned int mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
        EXPECT_EQ(b.popInt(n), value & mask);
    }
    EXPECT_EQ(b.size(), 0u);
}

TEST(BitBuffer, BitIndexesStoredBytesFromTheLeastSignificantBit)
{
    BitBuffer b(Bytes{0x01, 0x80});
    // bit(i) looks at stored byte i / 8, bit i % 8, counted from the least significant end. So
    // 0x01 sets bit 0 and 0x80 sets bit 15, unlike the most-significant-first order of push and
    // pop.
    EXPECT_TRUE(b.bit(0));
    EXPECT_FALSE(b.bit(7));
    EXPECT_FALSE(b.bit(8));
    EXPECT_TRUE(b.bit(15));
    EXPECT_FALSE(b.bit(16)); // beyond the unread bits
    // bit() keeps its index origin at the first stored byte while its upper limit follows size(),
    // which is 15 after this pop.
    EXPECT_EQ(b.popInt(1), 0u);
    EXPECT_TRUE(b.bit(0)); // still the same stored byte
    EXPECT_FALSE(b.bit(15)); // now beyond size()
}

TEST(BitBuffer, SetBitSetsAndClearsTheBitThatBitReads)
{
    BitBuffer b(Bytes{0x00, 0x00});
    // Bit 9 is bit 1 of the second stored byte, so the bytes become 00 02.
    b.setBit(9, true);
    EXPECT_TRUE(b.bit(9));
    EXPECT_EQ(hex(b), "0002");
    b.setBit(9, false);
    EXPECT_FALSE(b.bit(9));
    EXPECT_EQ(hex(b), "0000");
    b.setBit(16, true); // beyond the unread bits: nothing
    EXPECT_EQ(hex(b), "0000");
}

// Describes one packed field encoding. push writes a fixed value and bits is its width. count is
// those bits read as a plain integer, and readBack is the typed pop formatted as text.
struct FieldRow {
    const char* name;
    std::function<void(BitBuffer&)> push;
    unsigned long bits;
    unsigned int count; // the field as an integer of its width
    std::function<std::string(BitBuffer&)> pop;
    std::string readBack;
};

TEST(BitBuffer, PackedFieldsHaveTheirWidthsAndCounts)
{
    // DateF holds the date's digits as hex nibbles. DateC counts days since 1997-01-01 (2024-03-15
    // is 9935), and Date10 counts days since 2024-01-01 (31 + 29 + 14 = 74). Time2 is minutes of
    // the day (13 * 60 + 45 = 825) and Time3 is quarter hours (13 * 4 + 3 = 55). Dates before the
    // base read back as the base, and seconds are dropped.
    const FieldRow rows[] = {
        {"pushDateF 2024-03-15", [](BitBuffer& b) { b.pushDateF(Date(2024, 3, 15)); }, 32, 0x20240315,
         [](BitBuffer& b) { return b.popDateF().toString("%F"); }, "2024-03-15"},
        {"pushDateC 2024-03-15", [](BitBuffer& b) { b.pushDateC(Date(2024, 3, 15)); }, 14, 9935,
         [](BitBuffer& b) { return b.popDateC().toString("%F"); }, "2024-03-15"},
        {"pushDateC before its base", [](BitBuffer& b) { b.pushDateC(Date(1996, 12, 31)); }, 14, 0,
         [](BitBuffer& b) { return b.popDateC().toString("%F"); }, "1997-01-01"},
        {"pushDateC at its last day", [](BitBuffer& b) { b.pushDateC(Date(2041, 11, 9)); }, 14, 16383,
         [](BitBuffer& b) { return b.popDateC().toString("%F"); }, "2041-11-09"},
        {"pushDate10 2024-03-15", [](BitBuffer& b) { b.pushDate10(Date(2024, 3, 15)); }, 10, 74,
         [](BitBuffer& b) { return b.popDate10().toString("%F"); }, "2024-03-15"},
        {"pushDate10 2023-12-31", [](BitBuffer& b) { b.pushDate10(Date(2023, 12, 31)); }, 10, 0,
         [](BitBuffer& b) { return b.popDate10().toString("%F"); }, "2024-01-01"},
        {"pushDate10 at its last day", [](BitBuffer& b) { b.pushDate10(Date(2026, 10, 20)); }, 10, 1023,
         [](BitBuffer& b) { return b.popDate10().toString("%F"); }, "2026-10-20"},
        {"pushTime2 13:45:30", [](BitBuffer& b) { b.pushTime2(Time(13, 45, 30)); }, 11, 825,
         [](BitBuffer& b) { return b.popTime2().toString("%T"); }, "13:45:00"},
        {"pushTime3 13:45:30", [](BitBuffer& b) { b.pushTime3(Time(13, 45, 30)); }, 7, 55,
         [](BitBuffer& b) { return b.popTime3().toString("%T"); }, "13:45:00"},
        {"pushTime3 23:59:59", [](BitBuffer& b) { b.pushTime3(Time(23, 59, 59)); }, 7, 95,
         [](BitBuffer& b) { return b.popTime3().toString("%T"); }, "23:45:00"},
    };
    for (const FieldRow& row : rows) {
        SCOPED_TRACE(row.name);
        BitBuffer b;
        row.push(b);
        EXPECT_EQ(b.size(), row.bits);
        // The copy is read as a raw integer so that b itself is still unread for the typed pop
        // that follows.
        BitBuffer copy(b);
        EXPECT_EQ(copy.popInt(row.bits), row.count);
        EXPECT_EQ(row.pop(b), row.readBack);
        EXPECT_EQ(b.size(), 0u);
    }
}

TEST(BitBuffer, SixBitCharacters)
{
    BitBuffer b;
    // A width of 0 takes the text's own length. Each character is stored as its code minus 0x20,
    // so A, B, space and 1 become 33, 34, 0 and 17, which pack as 86 20 11.
    b.pushChar6("AB 1", 0);
    EXPECT_EQ(b.size(), 24u);
    EXPECT_EQ(hex(b), "862011");
    BitBuffer fromBytes(Bytes{0x86, 0x20, 0x11});
    EXPECT_EQ(fromBytes.popChar6(4), "AB 1");

    BitBuffer lower;
    // Lower-case letters lie outside the space-to-underscore range and become spaces. Padding
    // fills up to four characters, and the read trims the trailing spaces down to an empty string.
    lower.pushChar6("ab", 4);
    EXPECT_EQ(lower.size(), 24u);
    EXPECT_EQ(hex(lower), "000000");
    EXPECT_EQ(lower.popChar6(4), "");
}

TEST(BitBuffer, SixBitAlphabetEdges)
{
    // Each row pushes text with width n and expects six bits per character written. A negative n
    // writes nothing.
    struct Row {
        std::string text;
        int n;
        unsigned long bits;
        std::string readBack;
    } rows[] = {
        {" !09:@AZ[_", 0, 60, " !09:@AZ[_"},
        {"AB", 4, 24, "AB"},            // padded with spaces, trimmed on reading
        {"ABCDEF", 3, 18, "ABC"},       // cut to n
        {"A\x7F\x80~`B", 0, 36, "A    B"}, // outside space..underscore: space
        {"  LEAD", 0, 36, "  LEAD"},    // leading spaces stay
        {"XYZ", -1, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " n=" + std::to_string(row.n));
        BitBuffer b;
        b.pushChar6(row.text, row.n);
        EXPECT_EQ(b.size(), row.bits);
        // The read asks for exactly as many characters as were written. For the negative-width row
        // that is zero, which reads an empty string.
        EXPECT_EQ(b.popChar6(static_cast<int>(row.bits / 6)), row.readBack);
    }
    // Zero or negative counts read nothing, so all eight bits stay unread.
    BitBuffer b(Bytes{0xFF});
    EXPECT_EQ(b.popChar6(0), "");
    EXPECT_EQ(b.popChar6(-2), "");
    EXPECT_EQ(b.size(), 8u);
}

TEST(BitBuffer, SubBuffersMoveBitsInOrder)
{
    BitBuffer other;
    // other holds 101 and then 10101011. Behind the leading 1 they give 1101 1010 1011 plus four
    // pad bits, that is DAB0.
    other.pushInt(0x5, 3);
    other.pushInt(0xAB, 8);
    BitBuffer b;
    b.pushBit(true);
    b.pushBuffer(other);
    EXPECT_EQ(other.size(), 11u); // other is not changed
    EXPECT_EQ(b.size(), 12u);
    EXPECT_EQ(hex(b), "DAB0");

    // The first five bits, 11011, are 0x1B. The seven bits left, 0101011, are 0x2B.
    BitBuffer head = b.popBuffer(5);
    EXPECT_EQ(head.size(), 5u);
    EXPECT_EQ(head.popInt(5), 0x1Bu);
    EXPECT_EQ(b.size(), 7u);
    BitBuffer rest = b.popBuffer(100); // no more than there is
    EXPECT_EQ(rest.size(), 7u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(rest.popInt(7), 0x2Bu);

    // A partly read buffer hands over its unread bits only.
    BitBuffer partly(Bytes{0xF0, 0x0F});
    // After four bits are popped, 0000 0000 1111 remains, which packs to 00 F0.
    partly.popInt(4);
    BitBuffer tail;
    tail.pushBuffer(partly);
    EXPECT_EQ(hex(tail), "00F0");
    EXPECT_EQ(tail.size(), 12u);
}

TEST(BitBuffer, LongRecordsSurviveARoundTrip)
{
    // Sizes of a 114-byte ticket record: two 224-bit signatures after the fields.
    Bytes sigR(28), sigS(28);
    for (std::size_t i = 0; i < 28; ++i) {
        // Distinct byte patterns in the two signatures catch a shift or a swap between them.
        sigR[i] = static_cast<uint8_t>(i * 7 + 1);
        sigS[i] = static_cast<uint8_t>(0xFF - i);
    }
    BitBuffer b;
    b.pushInt(3, 4);
    b.pushChar6("PRAHA HL.N.", 16);
    b.pushInt(123456, 20);
    b.pushBit(true);
    b.pushBuffer(BitBuffer(sigR));
    b.pushBuffer(BitBuffer(sigS));
    Bytes record = b.data();
    // 4 + 16 * 6 + 20 + 1 + 2 * 224 = 569 bits, which round up to 72 bytes.
    ASSERT_EQ(record.size(), (4 + 96 + 20 + 1 + 448 + 7) / 8u);

    BitBuffer in(record);
    EXPECT_EQ(in.popInt(4), 3u);
    // The eleven-character name was padded with spaces to sixteen characters, and the read trims
    // them again.
    EXPECT_EQ(in.popChar6(16), "PRAHA HL.N.");
    EXPECT_EQ(in.popInt(20), 123456u);
    EXPECT_TRUE(in.popBit());
    // The signatures start at bit 121, not on a byte boundary, so popBuffer must realign them for
    // data() to equal the original bytes.
    EXPECT_EQ(in.popBuffer(224).data(), sigR);
    EXPECT_EQ(in.popBuffer(224).data(), sigS);
}

TEST(BitBuffer, DumpWritesTheUnreadBytes)
{
    BitBuffer b(Bytes{0x41, 0x42});
    b.popInt(8);
    std::ostringstream out;
    // Only the second byte is unread, so 42 appears and the popped 41 does not.
    b.dump(8, out);
    EXPECT_NE(out.str().find("42"), std::string::npos);
    EXPECT_EQ(out.str().find("41"), std::string::npos);
}

} // namespace
