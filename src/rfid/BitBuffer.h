#pragma once
// BitBuffer: a first-in, first-out queue of bits for bit-packed card data.

#include "Vastrel/Date.h"
#include "Vastrel/Time.h"

#include <cstdint>
#include <iostream>
#include <list>
#include <string>
#include <vector>

// Bits are pushed at the back and popped from the front, most significant bit
// of each field first. Bit k of the stream (k counted from the buffer's start)
// sits in bit 7 - k % 8 of its byte, so a bit keeps its place in its byte for
// the buffer's whole life; data() repacks the unread bits.
//
// Nothing fails: a pop past the end reads 0 bits and leaves the buffer as it
// is; field values are cut to their widths. A plain value, not shared between
// threads.
class BitBuffer
{
public:
    // Empty.
    BitBuffer();
    // n zero bits ready to be read.
    explicit BitBuffer(unsigned long n);
    // The bytes, 8 bits each, most significant bit first.
    explicit BitBuffer(const std::vector<uint8_t>& bytes);
    BitBuffer(const BitBuffer& other) = default;
    BitBuffer& operator=(const BitBuffer& other) = default;

    // Unread bits.
    unsigned long size() const { return m_write - m_read; }

    // Bit i % 8, counted from the least significant bit, of the stored byte
    // (i / 8) % 256 counted from the first stored byte; false when i is not
    // below size(). This indexing is not the push/pop order and ignores the
    // read position's place in the first byte.
    bool bit(unsigned long i) const;
    // Sets (value true) or clears (value false) the bit that bit(i) reads;
    // nothing when i is not below size().
    void setBit(unsigned long i, bool value);

    // The unread bits packed into (size() + 7) / 8 bytes, most significant bit
    // first, the last byte's unused low bits 0.
    std::vector<uint8_t> data() const;
    // "(%d) %s": the byte count of data() and its bytes as upper-case hex.
    std::string toString() const;
    // Hex dump of data(), width bytes a line, with the character column.
    void dump(int width, std::ostream& stream = std::cout) const;

    void pushBit(bool value);
    // The low n bits of value (n at most 32; 0 appends nothing).
    void pushInt(unsigned int value, unsigned long n);
    // 32 bits: the date as BCD digits YYYYMMDD.
    void pushDateF(const Date& date);
    // 14 bits: days from 1997-01-01 (0 for an earlier date; later than
    // 2041-11-09 wraps).
    void pushDateC(const Date& date);
    // 10 bits: days from 2024-01-01 (0 for an earlier date; later than
    // 2026-10-20 wraps).
    void pushDate10(const Date& date);
    // 11 bits: whole minutes since 00:00.
    void pushTime2(const Time& time);
    // 7 bits: whole quarter hours since 00:00.
    void pushTime3(const Time& time);
    // n 6-bit characters (code = ASCII - 32 for " " to "_"); n = 0 means the
    // text's length, n < 0 writes nothing. Other characters (lower case
    // letters among them) and positions past the text's end are written as
    // code 0, the space.
    void pushChar6(const std::string& text, int n);
    // All unread bits of other, in order; other is not changed.
    void pushBuffer(const BitBuffer& other);

    // False when empty.
    bool popBit();
    // n bits (at most 32), the first one at bit n - 1 of the result; bits
    // past the end read as 0.
    unsigned int popInt(unsigned long n);
    Date popDateF();
    Date popDateC();
    Date popDate10();
    Time popTime2();
    Time popTime3();
    // n characters (none when n <= 0), trailing white space and NULs removed.
    std::string popChar6(int n);
    // The first min(n, size()) bits as a new buffer.
    BitBuffer popBuffer(unsigned long n);

private:
    unsigned long m_read;
    unsigned long m_write;
    // Every byte that still holds an unread bit, oldest first.
    std::list<unsigned char> m_bytes;
};
