/*
 * Encodes and decodes the card's bit-stream records. On the read side, every pop function goes
 * through extractLeftmostBits, which takes bits from the front of a byte buffer and shifts the
 * rest up, so successive reads share one buffer. BitReader wraps those pops with its own count of
 * the data's real bits, so zero padding behind the last bit is refused rather than decoded. On the
 * write side, pushBits, pushVector and the date pushes all go through pushBitsToBuf, which splits
 * the data into single bits for WriteBuffer::appendBit and traces each append. Day-count dates on
 * both sides count from zeroDate; full dates travel as the BCD that Date converts.
 */
#include "cards/KeltoDESv1/KeltoUtils.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace KeltoUtils {

namespace {

// The largest day count a 14-bit field holds (2041-11-09).
constexpr int MaxDayCount = (1 << 14) - 1;

// Bytes a read of n bits needs.
std::size_t bytesFor(int n)
{
    // Rounds up to whole bytes: 11 bits need 1 + 1 = 2 bytes, 16 bits need 2.
    return static_cast<std::size_t>(n / 8 + (n % 8 ? 1 : 0));
}

void runsPast(int n, std::size_t left)
{
    throw std::out_of_range(String::format("Field of %d bits runs past the end of the data (%zu bits left)", n, left));
}

// Checks against the buffer's byte size, padding bits included; only BitReader checks against the
// real data bits.
void need(const Bytes& buf, int n)
{
    if (buf.size() < bytesFor(n))
        runsPast(n, buf.size() * 8);
}

// Each element of a bit string is one bit, so the result has one character per element.
std::string bitText(const Bytes& bits)
{
    std::string s;
    s.reserve(bits.size());
    for (uint8_t b : bits)
        s += b ? '1' : '0';
    return s;
}

// Walks bitCount() bits only, so the zero bits of the trailing partial byte are not shown.
std::string allBits(const WriteBuffer& buf)
{
    std::string s;
    s.reserve(buf.bitCount());
    for (std::size_t i = 0; i < buf.bitCount(); ++i)
        s += (buf.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

} // namespace

Date zeroDate()
{
    return Date(1997, 1, 1);
}

// --- read side ---

void extractLeftmostBits(Bytes& buf, int n, Bytes& out)
{
    // out is emptied first, so a call with n <= 0 leaves it empty and buf unchanged.
    out.clear();
    if (n <= 0)
        return;
    need(buf, n);
    // For n = 11, k = 1 and r = 3: out gets byte 0 whole, then the top 3 bits of byte 1 as a value
    // from 0 to 7.
    const std::size_t k = static_cast<std::size_t>(n / 8);
    const int r = n % 8;
    out.assign(buf.begin(), buf.begin() + static_cast<long>(k));
    if (r > 0)
        out.push_back(static_cast<uint8_t>(buf[k] >> (8 - r)));

    // Shift the rest up by n bits; the buffer loses the k whole bytes.
    Bytes rest(buf.size() - k);
    // Each new byte is the old byte k shifted left by r, with the top r bits of the byte after it.
    // With r = 3, rest[0] = buf[1] << 3 | buf[2] >> 5. The last byte takes in zeros, so the buffer
    // shrinks by k bytes, not by the ceiling.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        unsigned v = static_cast<unsigned>(buf[i + k]) << r;
        if (r > 0 && i + k + 1 < buf.size())
            v |= buf[i + k + 1] >> (8 - r);
        // The cast drops the bits shifted above bit 7; those bits were the ones just taken.
        rest[i] = static_cast<uint8_t>(v);
    }
    buf.swap(rest);
}

uint32_t popBits(Bytes& buf, int n)
{
    // The check comes before extractLeftmostBits, so an out-of-range n leaves buf untouched.
    if (n < 1 || n > 32)
        return 0;
    Bytes b;
    extractLeftmostBits(buf, n, b);
    // The whole bytes first, then the right-aligned rest.
    uint32_t value = 0;
    const int r = n % 8;
    // Only the last byte can be partial, so it alone shifts by r. For n = 11, value = b[0] << 3 |
    // b[1].
    for (std::size_t i = 0; i < b.size(); ++i) {
        const bool last = i + 1 == b.size();
        const int width = last && r > 0 ? r : 8;
        value = value << width | b[i];
    }
    return value;
}

Bytes popVector(Bytes& buf, int n)
{
    Bytes out;
    extractLeftmostBits(buf, n, out);
    return out;
}

Date popDateDataC(Bytes& buf)
{
    // need is checked before popBits, so a short buffer throws instead of yielding a wrong date.
    need(buf, 14);
    const uint32_t days = popBits(buf, 14);
    return zeroDate().addDays(static_cast<int>(days));
}

Time popTime2(Bytes& buf)
{
    need(buf, 11);
    const uint32_t minutes = popBits(buf, 11);
    // The minutes are added to midnight. A count of 1440 or more (11 bits reach 2047) wraps into
    // the same day.
    Time t(0, 0, 0, Time::NoOffset);
    t.addMinutes(static_cast<int>(minutes));
    return t;
}

Date popDateDataF(Bytes& buf)
{
    need(buf, 32);
    const uint32_t bcd = popBits(buf, 32);
    Date d;
    // The BCD value is handed whole to Date::fromBCD.
    d.fromBCD(bcd);
    return d;
}

// --- reads that count the bits ---

BitReader::BitReader(Bytes& buf) : m_buf(buf), m_left(buf.size() * 8)
{
}

// Only positive n is counted, which matches the pop functions: n <= 0 consumes nothing. The throw
// comes before the decrement, so m_left is not lowered on failure.
void BitReader::take(int n)
{
    if (n > 0 && static_cast<std::size_t>(n) > m_left)
        runsPast(n, m_left);
    if (n > 0)
        m_left -= static_cast<std::size_t>(n);
}

uint32_t BitReader::bits(int n)
{
    // Rejects n outside 1 to 32 before take, so those calls neither count bits nor move the
    // buffer, just like popBits.
    if (n < 1 || n > 32)
        return 0;
    take(n);
    return popBits(m_buf, n);
}

Bytes BitReader::vector(int n)
{
    take(n);
    return popVector(m_buf, n);
}

Date BitReader::dateC()
{
    // Takes 14 bits from the real-bit count, then lets popDateDataC also check the buffer's byte
    // size.
    take(14);
    return popDateDataC(m_buf);
}

Time BitReader::time2()
{
    take(11);
    return popTime2(m_buf);
}

Date BitReader::dateF()
{
    take(32);
    return popDateDataF(m_buf);
}

// --- write side ---

WriteBuffer::WriteBuffer() : m_bytes(1, 0)
{
}

void WriteBuffer::clear()
{
    // Back to a single zero byte, the state the constructor gives, which keeps bytes() at
    // bitCount() / 8 + 1 bytes.
    m_bytes.assign(1, 0);
    m_bits = 0;
}

void WriteBuffer::appendBit(bool bit)
{
    // Sets bit 7 - (m_bits mod 8) of the last byte. For the ninth bit, m_bits is 8 and the value
    // is 0x80 in the new byte.
    if (bit)
        m_bytes.back() = static_cast<uint8_t>(m_bytes.back() | 0x80 >> (m_bits % 8));
    ++m_bits;
    // A byte is opened as soon as eight bits fill the current one, so back() always has room for
    // the next bit.
    if (m_bits % 8 == 0)
        m_bytes.push_back(0);
}

void pushBitsToBuf(WriteBuffer& buf, int n, const Bytes& data, bool reset)
{
    if (reset)
        buf.clear();
    // Captured after any reset, so the trace shows the buffer as this append found it.
    const std::string before = String::toHex(buf.bytes());
    const int k = n > 0 ? n / 8 : 0;
    const int r = n > 0 ? n % 8 : 0;
    auto byteAt = [&data](int i) -> uint8_t { return static_cast<std::size_t>(i) < data.size() ? data[i] : 0; };

    Bytes first, remaining;
    // The partial part comes first: the low r bits of data[0], highest first. For n = 11 and data
    // {0x05, 0xAB}, the bits are 1, 0, 1, then the eight bits of 0xAB, giving 10110101011.
    if (r > 0)
        for (int bit = r - 1; bit >= 0; --bit)
            first.push_back((byteAt(0) >> bit) & 1);
    // When r is 0 there is no partial first byte, so the whole bytes start at data[0].
    const int from = r > 0 ? 1 : 0;
    for (int i = from; i < from + k; ++i)
        for (int bit = 7; bit >= 0; --bit)
            remaining.push_back((byteAt(i) >> bit) & 1);
    for (uint8_t b : first)
        buf.appendBit(b != 0);
    for (uint8_t b : remaining)
        buf.appendBit(b != 0);

    // The trace can carry holder names and birth dates: debug level only.
    const std::size_t shown = data.size() < 4 ? data.size() : 4;
    Log::debug("bitCount: %d, byteCount: %d, pushedBits: %s, bitsNr: %d", r, k,
               String::toHex(data.data(), shown).c_str(), n);
    Log::debug("buffer before: %s, firstByte: %s, remainingBytes: %s", before.c_str(), bitText(first).c_str(),
               bitText(remaining).c_str());
    Log::debug("bitBuffer: %s, bitBufferByteCount: %zu, bitBufferBitCount: %zu, buffer after: %s",
               allBits(buf).c_str(), buf.bitCount() / 8, buf.bitCount() % 8, String::toHex(buf.bytes()).c_str());
}

void pushBits(WriteBuffer& buf, uint32_t value, int n, bool reset)
{
    // Returns before pushBitsToBuf, so reset does not happen either.
    if (n > 32)
        return;
    Bytes data;
    // Uses as few bytes as hold n bits, so the first byte's low n mod 8 bits carry the top of the
    // value. For n = 14, those are bits 13 to 8 from value >> 8.
    if (n <= 8)
        data = {static_cast<uint8_t>(value)};
    else if (n <= 16)
        data = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    else if (n <= 24)
        data = {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    else
        data = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value)};
    pushBitsToBuf(buf, n, data, reset);
}

void pushVector(WriteBuffer& buf, const Bytes& data, int n)
{
    if (n <= 0)
        return;
    // For n = 85, k = 10 and r = 5: ten whole bytes, then the low 5 bits of data[10].
    const std::size_t k = static_cast<std::size_t>(n / 8);
    const int r = n % 8;
    // Whole bytes first, then the low bits of the next byte: popVector's layout.
    if (k > 0)
        pushBitsToBuf(buf, static_cast<int>(k * 8), Bytes(data.begin(), data.begin() + std::min(k, data.size())),
                      false);
    if (r > 0)
        pushBitsToBuf(buf, r, Bytes{k < data.size() ? data[k] : uint8_t(0)}, false);
}

void pushDateDataC(WriteBuffer& buf, const Date& date)
{
    // The range test is done in int before the cast, so dates before day 0 throw instead of
    // wrapping to a large count.
    const int days = zeroDate().daysTo(date);
    Log::debug("daysFromZeroDate: %d", days);
    if (days < 0 || days > MaxDayCount)
        throw std::out_of_range("Date " + date.toString("%Y-%m-%d") + " lies outside the 14-bit day count");
    pushBits(buf, static_cast<uint32_t>(days), 14, false);
}

void pushDateDataF(WriteBuffer& buf, const Date& date)
{
    // All 32 bits are written as given by Date::toBCD.
    pushBits(buf, date.toBCD(), 32, false);
}

} // namespace KeltoUtils
