// KeltoUtils: the bit-stream codec of the Kelto card's records.

#include "cards/KeltoDESv1/KeltoUtils.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace KeltoUtils;

// Strips the spaces so rows can group hex by byte; for example, "AB CD EF" becomes "ABCDEF" before
// String::fromHex.
Bytes hex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    return String::fromHex(digits);
}

std::string hexOf(const Bytes& b)
{
    return String::toHex(b);
}

// One read from the front of a buffer: what it returns (as text) and what
// it leaves.
struct ReadRow {
    const char* name;
    const char* input;
    // The read under test pops from the buffer it is given, so the buffer after the call is the
    // one compared with left.
    std::function<std::string(Bytes&)> read;
    std::string result;
    const char* left; // nullptr: not checked
};

std::function<std::string(Bytes&)> bits(int n)
{
    // Prints the popped value as unpadded upper-case hex: 12 bits of AB CD EF give "ABC", and a
    // zero-width or over-wide read gives "0".
    return [n](Bytes& b) { return String::format("%X", popBits(b, n)); };
}

std::function<std::string(Bytes&)> vector(int n)
{
    return [n](Bytes& b) { return hexOf(popVector(b, n)); };
}

std::string dateC(Bytes& b)
{
    return popDateDataC(b).toString("%Y-%m-%d");
}

std::string dateF(Bytes& b)
{
    return popDateDataF(b).toString("%Y-%m-%d");
}

std::string time2(Bytes& b)
{
    return popTime2(b).toString("%H:%M:%S");
}

TEST(KeltoCodec, ReadsFromTheFrontOfTheBuffer)
{
    // A read removes the whole bytes its width spans and shifts the rest up, zero-filled: 12 bits
    // of AB CD EF leave DEF0, one byte shorter, and 85 bits of twelve bytes leave two. Widths 0
    // and 33 return 0 and leave the buffer as it was. A vector's last partial byte comes back
    // right-aligned, so 10 bits of AB C0 give AB 03.
    const ReadRow rows[] = {
        {"12 bits", "AB CD EF", bits(12), "ABC", "DEF0"},
        {"no bits", "AB CD", bits(0), "0", "ABCD"},
        {"33 bits", "AB CD EF 01 23", bits(33), "0", "ABCDEF0123"},
        {"32 bits", "12 34 56 78 9A", bits(32), "12345678", "9A"},
        {"3 bits", "A0", bits(3), "5", "00"},
        {"a 10-bit string", "AB C0", vector(10), "AB03", "00"},
        {"an 85-bit string", "41 42 43 44 45 46 47 48 49 4A 4B 4C", vector(85), "4142434445464748494A09", "6980"},
        {"day 9990", "9C 18", dateC, "2024-05-09", "00"},
        {"day 0", "00 00", dateC, "1997-01-01", nullptr},
        {"day 16383", "FF FC", dateC, "2041-11-09", nullptr},
        {"BCD date", "20 24 05 09", dateF, "2024-05-09", ""},
        {"BCD date, month and day 00", "20 24 00 00", dateF, "2024-01-01", ""},
        {"minute 0", "00 00", time2, "00:00:00", nullptr},
        {"minute 1439", "B3 E0", time2, "23:59:00", nullptr},
        {"minute 1440 wraps", "B4 00", time2, "00:00:00", nullptr},
        {"minute 2047 wraps", "FF E0", time2, "10:07:00", nullptr},
        {"minute 90", "0B 40", time2, "01:30:00", nullptr},
    };
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes buf = hex(row.input);
        // A dataC date is a 14-bit day count from 1997-01-01 (9C 18 >> 2 = 9990). dataF is four
        // BCD bytes, and a month or day of 00 reads as 01. time2 is an 11-bit minute count taken
        // modulo 1440, so 2047 gives 607 minutes, 10:07.
        EXPECT_EQ(row.result, row.read(buf));
        // An empty left is still checked: it means the read used up every byte.
        if (row.left) {
            EXPECT_EQ(row.left, hexOf(buf));
        }
    }
}

TEST(KeltoCodec, FieldEndingAtTheLastBitDecodesCompletely)
{
    // 6 + 2 + 14 + 11 + 7 bits = 40 bits in five bytes: 37, day 9990, 01:30, 0x55.
    std::string s;
    // Appends n bits of v, most significant first, so add(37, 6) gives 100101.
    auto add = [&s](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            s += (v >> i) & 1 ? '1' : '0';
    };
    add(37, 6);
    add(2, 2);
    add(9990, 14);
    add(90, 11);
    add(0x55, 7);
    Bytes buf;
    // Cuts the 40 characters into five groups of eight bits, so no padding is needed.
    for (size_t i = 0; i < s.size(); i += 8)
        buf.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 8), nullptr, 2)));
    ASSERT_EQ(5u, buf.size());
    EXPECT_EQ(37u, popBits(buf, 6));
    EXPECT_EQ(2u, popBits(buf, 2));
    // The day count starts at bit 8 and straddles three bytes, so this read is not aligned to a
    // byte.
    EXPECT_EQ("2024-05-09", popDateDataC(buf).toString("%Y-%m-%d"));
    EXPECT_EQ("01:30:00", popTime2(buf).toString("%H:%M:%S"));
    // This field ends exactly on the last bit, so the read must not count as running past the end.
    // Three bytes stay: the 14- and 11-bit reads remove one byte each, and widths below 8 remove
    // none.
    EXPECT_EQ(0x55u, popBits(buf, 7));
    // Reads shorten the buffer by whole bytes only: what is left is padding.
    EXPECT_EQ(Bytes(3, 0x00), buf);
}

TEST(KeltoCodec, ReadsPastTheEndThrowWithWidthAndBitsLeft)
{
    Bytes one = hex("AB");
    // The message gives the width asked for and the bits still in the buffer, here one byte's 8.
    try {
        popBits(one, 16);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("Field of 16 bits runs past the end of the data (8 bits left)", e.what());
    }
    Bytes three = hex("20 24 05");
    // A BCD date takes 32 bits, so three bytes are too few.
    EXPECT_THROW(popDateDataF(three), std::out_of_range);
    Bytes none;
    EXPECT_THROW(popVector(none, 1), std::out_of_range);
}

TEST(KeltoCodec, AppendsBitsToItsOwnBuffer)
{
    WriteBuffer buf;
    // A true last argument starts the buffer over before appending; 5 in 3 bits is 101, padded to
    // A0.
    pushBits(buf, 5, 3, true);
    EXPECT_EQ("A0", hexOf(buf.bytes()));
    // false appends after the three bits: 101 then 11111111 is 1011 1111 1110 0000.
    pushBits(buf, 0xFF, 8, false);
    EXPECT_EQ("BFE0", hexOf(buf.bytes()));

    // A second buffer does not see the first one's bits.
    WriteBuffer other;
    pushBits(other, 0x1234, 16, false);
    // bytes() holds bitCount / 8 + 1 bytes, so 16 bits give three.
    EXPECT_EQ("123400", hexOf(other.bytes())) << "the extra byte is there when no bits are left over";
    EXPECT_EQ("BFE0", hexOf(buf.bytes()));

    pushBits(other, 0x3F, 4, true);
    EXPECT_EQ("F0", hexOf(other.bytes())) << "only the low four bits";
    EXPECT_EQ(4u, other.bitCount());

    // A width above 32 leaves the buffer untouched, so the four bits from before remain.
    pushBits(other, 0xFFFFFFFF, 33, true);
    EXPECT_EQ("F0", hexOf(other.bytes())) << "above 32 bits nothing happens, not even the reset";

    pushBitsToBuf(other, 12, hex("0A BC"), true);
    EXPECT_EQ("ABC0", hexOf(other.bytes())) << "the first data byte holds the top four bits";
}

TEST(KeltoCodec, WrittenFieldsReadBackUnchanged)
{
    WriteBuffer buf;
    pushBits(buf, 37, 6, true);
    pushVector(buf, hex("AA 03"), 10);
    const Bytes name = hex("41 42 43 44 45 46 47 48 49 4A 09");
    pushVector(buf, name, 85);
    pushDateDataC(buf, Date(2024, 5, 9));
    pushDateDataF(buf, Date(1980, 12, 31));
    pushBits(buf, 123456, 32, false);
    // dateC takes 14 bits and dateF 32, which gives 179 bits in all.
    EXPECT_EQ(6u + 10 + 85 + 14 + 32 + 32, buf.bitCount());

    // Reading back from bytes() works because its extra trailing byte is only zero padding.
    Bytes in = buf.bytes();
    EXPECT_EQ(37u, popBits(in, 6));
    EXPECT_EQ("AA03", hexOf(popVector(in, 10)));
    EXPECT_EQ(hexOf(name), hexOf(popVector(in, 85)));
    EXPECT_EQ("2024-05-09", popDateDataC(in).toString("%Y-%m-%d"));
    EXPECT_EQ("1980-12-31", popDateDataF(in).toString("%Y-%m-%d"));
    EXPECT_EQ(123456u, popBits(in, 32));
}

TEST(KeltoCodec, DatesOutsideTheDayCountAreRefused)
{
    WriteBuffer buf;
    pushDateDataC(buf, Date(1997, 1, 1));
    pushDateDataC(buf, Date(2041, 11, 9));
    // Day 0 and day 16383 are the two ends of the 14-bit count: 00000000000000 then
    // 11111111111111, padded, gives 0003FFF0.
    EXPECT_EQ("0003FFF0", hexOf(buf.bytes()).substr(0, 8));
    EXPECT_THROW(pushDateDataC(buf, Date(1996, 12, 31)), std::out_of_range);
    EXPECT_THROW(pushDateDataC(buf, Date(2041, 11, 10)), std::out_of_range);
    // The refused dates append nothing, so the count stays at the two 14-bit fields.
    EXPECT_EQ(28u, buf.bitCount());
}

} // namespace
