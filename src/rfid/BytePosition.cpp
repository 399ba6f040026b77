/*
 * A bounds-checked cursor over a borrowed byte vector: the constructors and take throw
 * std::out_of_range before the position changes, so a failed call leaves it where it was.
 */
#include "rfid/BytePosition.h"

#include "Vastrel/String.h"

#include <stdexcept>

BytePosition::BytePosition(std::vector<uint8_t>& bytes, std::size_t offset)
    : m_position(bytes.begin())
    , m_end(bytes.end())
{
    // An offset equal to the size is allowed: the position is then at the end, with nothing
    // remaining.
    if (offset > bytes.size())
        throw std::out_of_range(String::format("Card data position %zu beyond its %zu byte(s)", offset,
                                               bytes.size()));
    m_position += static_cast<std::ptrdiff_t>(offset);
}

BytePosition::BytePosition(Iterator position, Iterator end)
    : m_position(position)
    , m_end(end)
{
    if (position > end)
        throw std::out_of_range("Card data position beyond its end");
}

BytePosition& BytePosition::skip(std::size_t n)
{
    take(n);
    return *this;
}

BytePosition::Iterator BytePosition::take(std::size_t n)
{
    if (n > remaining())
        throw std::out_of_range(String::format("Card data too short: %zu byte(s) needed, %zu left", n,
                                               remaining()));
    Iterator start = m_position;
    m_position += static_cast<std::ptrdiff_t>(n);
    return start;
}
