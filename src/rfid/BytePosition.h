#pragma once
// BytePosition: the read/write position of the card byte codecs.

#include <cstddef>
#include <cstdint>
#include <vector>

// A position in a byte vector that knows where the vector ends, so that a
// codec never reads or writes beyond it. Card files come from the card and
// from the host, so their length is outside input: a field that does not fit
// is an error, not a read past the end.
//
// The position borrows the vector: the vector must outlive it and must not be
// resized while it is in use (that would invalidate the iterators). Not
// locked; one position belongs to one thread.
class BytePosition
{
public:
    using Iterator = std::vector<uint8_t>::iterator;

    // At byte `offset` of the vector (default its first byte). Throws
    // std::out_of_range when the offset lies beyond the end.
    explicit BytePosition(std::vector<uint8_t>& bytes, std::size_t offset = 0);
    // Between two iterators of one vector; throws std::out_of_range when
    // position lies beyond end.
    BytePosition(Iterator position, Iterator end);

    Iterator position() const { return m_position; }
    Iterator end() const { return m_end; }
    // Bytes left between the position and the end.
    std::size_t remaining() const { return static_cast<std::size_t>(m_end - m_position); }

    // Moves n bytes on. Throws std::out_of_range, and stays, when fewer
    // than n bytes are left.
    BytePosition& skip(std::size_t n);

    // The start of the next n bytes, moving the position behind them; the
    // codecs read or write exactly those n bytes. Throws std::out_of_range,
    // and stays, when fewer than n bytes are left.
    Iterator take(std::size_t n);

private:
    Iterator m_position;
    Iterator m_end;
};
