/*
 * Pushes write at bit m_write and add a zero byte whenever m_write starts a new byte; pops read at
 * bit m_read and drop the front byte once its last bit is read. As a result, m_bytes holds only
 * the bytes that still have unread bits. The date, time and 6-bit character codecs are built on
 * pushInt and popInt, which handle the most significant bit first. data() repacks the unread bits
 * from the read offset into whole bytes.
 */
#include "rfid/BitBuffer.h"

#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <algorithm>
#include <iterator>

namespace {

const Date DateCBase(1997, 1, 1);
const Date Date10Base(2024, 1, 1);

// A negative count, from a date before base, is clamped to 0, so such a date encodes as the base
// itself instead of wrapping to a huge unsigned value.
unsigned int daysFrom(const Date& base, const Date& date)
{
    int days = base.daysTo(date);
    return days < 0 ? 0u : static_cast<unsigned int>(days);
}

unsigned int secondsSinceMidnight(const Time& time)
{
    int32_t seconds = Time().secondsTo(time);
    return seconds < 0 ? 0u : static_cast<unsigned int>(seconds);
}

} // namespace

BitBuffer::BitBuffer()
    : m_read(0)
    , m_write(0)
{
}

// Example: n = 10 gives two zero bytes and m_write 10, so later pushes continue in the second byte
// at bit 10.
BitBuffer::BitBuffer(unsigned long n)
    : m_read(0)
    , m_write(n)
    , m_bytes((n + 7) / 8, 0)
{
}

BitBuffer::BitBuffer(const std::vector<uint8_t>& bytes)
    : m_read(0)
    , m_write(8 * bytes.size())
    , m_bytes(bytes.begin(), bytes.end())
{
}

bool BitBuffer::bit(unsigned long i) const
{
    if (i >= size())
        return false;
    auto byte = std::next(m_bytes.begin(), static_cast<long>((i / 8) % 256));
    return (*byte >> (i % 8)) & 1;
}

void BitBuffer::setBit(unsigned long i, bool value)
{
    if (i >= size())
        return;
    auto byte = std::next(m_bytes.begin(), static_cast<long>((i / 8) % 256));
    unsigned char mask = static_cast<unsigned char>(1u << (i % 8));
    if (value)
        *byte |= mask;
    else
        *byte &= static_cast<unsigned char>(~mask);
}

std::vector<uint8_t> BitBuffer::data() const
{
    std::vector<uint8_t> out((size() + 7) / 8, 0);
    auto byte = m_bytes.begin();
    // k walks the stream positions of the unread bits and n their place in the output; the front
    // byte holds bit m_read at bit 7 - m_read % 8. Example: m_read 3, m_write 12 copies bits 3 to
    // 7 of the first byte and bits 8 to 11 of the second into output bits 0 to 8 of two bytes.
    for (unsigned long k = m_read, n = 0; k < m_write; ++k, ++n) {
        if ((*byte >> (7 - k % 8)) & 1)
            out[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        if (k % 8 == 7)
            ++byte;
    }
    return out;
}

std::string BitBuffer::toString() const
{
    std::vector<uint8_t> bytes = data();
    return String::format("(%d) %s", static_cast<int>(bytes.size()), String::toHex(bytes).c_str());
}

void BitBuffer::dump(int width, std::ostream& stream) const
{
    Utils::dump(data(), stream, width, true);
}

void BitBuffer::pushBit(bool value)
{
    // A new byte is needed only at a byte boundary; otherwise back() is the partly written byte,
    // which popBit keeps until all of its bits are read.
    if (m_write % 8 == 0)
        m_bytes.push_back(0);
    if (value)
        m_bytes.back() |= static_cast<unsigned char>(0x80 >> (m_write % 8));
    ++m_write;
}

void BitBuffer::pushInt(unsigned int value, unsigned long n)
{
    // k runs from n - 1 down to 0, so the most significant bit goes first: pushInt(5, 3) pushes 1,
    // 0, 1.
    for (unsigned long k = n; k-- > 0;)
        pushBit((value >> (k % 32)) & 1);
}

void BitBuffer::pushDateF(const Date& date)
{
    pushInt(date.toBCD(), 32);
}

void BitBuffer::pushDateC(const Date& date)
{
    pushInt(daysFrom(DateCBase, date), 14);
}

void BitBuffer::pushDate10(const Date& date)
{
    pushInt(daysFrom(Date10Base, date), 10);
}

void BitBuffer::pushTime2(const Time& time)
{
    pushInt(secondsSinceMidnight(time) / 60, 11);
}

void BitBuffer::pushTime3(const Time& time)
{
    // Example: 10:20 is 37200 seconds, and 37200 / 900 gives 41 quarter hours.
    pushInt(secondsSinceMidnight(time) / 900, 7);
}

void BitBuffer::pushChar6(const std::string& text, int n)
{
    if (n == 0)
        n = static_cast<int>(text.size());
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<std::size_t>(i) < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        // Example: 'A' (0x41) becomes code 33; popChar6 adds 0x20 back.
        pushInt(c >= 0x20 && c <= 0x5F ? c - 0x20u : 0u, 6);
    }
}

void BitBuffer::pushBuffer(const BitBuffer& other)
{
    // Popping from a copy leaves other unchanged, and a buffer pushed into itself appends its
    // unread bits once instead of feeding on its own growing end.
    BitBuffer copy(other);
    while (copy.size() > 0)
        pushBit(copy.popBit());
}

bool BitBuffer::popBit()
{
    if (size() == 0)
        return false;
    bool value = (m_bytes.front() >> (7 - m_read % 8)) & 1;
    // Once bit 0 of the front byte has been read, that byte leaves the list.
    if (m_read % 8 == 7)
        m_bytes.pop_front();
    ++m_read;
    return value;
}

unsigned int BitBuffer::popInt(unsigned long n)
{
    unsigned int value = 0;
    for (unsigned long k = n; k-- > 0;)
        if (popBit())
            value |= 1u << (k % 32);
    return value;
}

Date BitBuffer::popDateF()
{
    return Date().fromBCD(popInt(32));
}

Date BitBuffer::popDateC()
{
    return Date(DateCBase).addDays(static_cast<int>(popInt(14)));
}

Date BitBuffer::popDate10()
{
    return Date(Date10Base).addDays(static_cast<int>(popInt(10)));
}

Time BitBuffer::popTime2()
{
    return Time().addMinutes(static_cast<int>(popInt(11)));
}

Time BitBuffer::popTime3()
{
    return Time().addMinutes(15 * static_cast<int>(popInt(7)));
}

std::string BitBuffer::popChar6(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += static_cast<char>(popInt(6) + 0x20);
    return String::rtrim(text);
}

BitBuffer BitBuffer::popBuffer(unsigned long n)
{
    BitBuffer out;
    for (unsigned long m = std::min(n, size()); m > 0; --m)
        out.pushBit(popBit());
    return out;
}
