#pragma once
// KeltoUtils: the bit-stream codec of the Kelto card's records.

#include "Vastrel/Date.h"
#include "Vastrel/Time.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The Kelto card keeps its records as bit streams: fields of 1 to 115 bits
// follow one another without byte alignment, most significant bit first.
//
// Read side: the functions take bits from the front of a byte buffer and
// shift the rest up, so byte 0 always starts with the first unread bit and
// a decoder hands the same buffer from one read to the next. A read of n bits
// shortens the buffer by n / 8 bytes. A field that needs more bytes than the
// buffer holds throws std::out_of_range naming its width and the bits left;
// the buffer's content is then undefined.
//
// A bit string of n bits travels as ceil(n / 8) bytes: the first n / 8 bytes
// whole, then one byte holding the last n mod 8 bits in its low bits.
//
// Write side: the functions append to a WriteBuffer, which keeps its own
// bits; nothing is shared between buffers. They trace each append to the
// log at debug level.
namespace KeltoUtils {

using Bytes = std::vector<uint8_t>;

// Day 0 of the card's day-count dates.
Date zeroDate();

// --- read side ---

// out = the first n bits of buf as a bit string; they leave buf. n <= 0
// takes nothing.
void extractLeftmostBits(Bytes& buf, int n, Bytes& out);
// The next n bits as a number, 1 <= n <= 32; 0 and nothing consumed for
// other n.
uint32_t popBits(Bytes& buf, int n);
// The next n bits as a bit string.
Bytes popVector(Bytes& buf, int n);
// 14 bits: days after 1997-01-01.
Date popDateDataC(Bytes& buf);
// 11 bits: minutes after 00:00, wrapping within the day; no UTC offset.
Time popTime2(Bytes& buf);
// 32 bits: the BCD date YYYYMMDD (month 00 reads as January, day 00 as 1).
Date popDateDataF(Bytes& buf);

// Reads that also count the bits of the data: the read functions above take
// the padding behind the last bit for data (a read shortens the buffer by
// whole bytes only), so a record that runs past its data would decode zero
// fields there. These throw as soon as a field needs more bits than the
// data had left; their results are those of the functions above.
class BitReader
{
public:
    // The data is all of buf, which the reads consume.
    explicit BitReader(Bytes& buf);

    uint32_t bits(int n);
    Bytes vector(int n);
    Date dateC();
    Time time2();
    Date dateF();

    std::size_t bitsLeft() const { return m_left; }

private:
    void take(int n);

    Bytes& m_buf;
    std::size_t m_left;
};

// --- write side ---

// Bits appended so far, and the bytes they make: every complete group of
// eight bits is one byte, first bit most significant, then one more byte
// with the 0 to 7 bits left over left-aligned (0 when none are). So bytes()
// always holds bitCount() / 8 + 1 bytes.
class WriteBuffer
{
public:
    WriteBuffer();

    const Bytes& bytes() const { return m_bytes; }
    std::size_t bitCount() const { return m_bits; }

    void clear();
    void appendBit(bool bit);

private:
    Bytes m_bytes;
    std::size_t m_bits = 0;
};

// Appends n bits of data, a big-endian number whose first byte holds only
// its top n mod 8 bits, right-aligned (all 8 when n mod 8 is 0). reset
// empties the buffer first. Bytes data lacks count as zero.
void pushBitsToBuf(WriteBuffer& buf, int n, const Bytes& data, bool reset);
// Appends the low n bits of value, 1 <= n <= 32; nothing (no reset either)
// for n above 32.
void pushBits(WriteBuffer& buf, uint32_t value, int n, bool reset);
// Appends n bits of the bit string data, in the layout popVector gives, so
// that what popVector read is written back unchanged. Never resets.
void pushVector(WriteBuffer& buf, const Bytes& data, int n);
// 14 bits: days after 1997-01-01; throws std::out_of_range for a date
// before it or after 2041-11-09, which the field cannot hold. Never resets.
void pushDateDataC(WriteBuffer& buf, const Date& date);
// 32 bits: the date in BCD. Never resets.
void pushDateDataF(WriteBuffer& buf, const Date& date);

} // namespace KeltoUtils
