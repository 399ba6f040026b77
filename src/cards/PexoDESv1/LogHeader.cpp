/*
 * Converts the ring header between three map fields and six big-endian bytes; the constructor sets
 * every key, so the getters always find one.
 */
#include "cards/PexoDESv1/LogHeader.h"

#include <stdexcept>

namespace PexoDESv1 {

LogHeader::LogHeader()
{
    setCapacity(DefaultCapacity);
    setSize(0);
    setNext(0);
}

int LogHeader::capacity() const
{
    return m_map["capacity"].toInt();
}

int LogHeader::size() const
{
    return m_map["size"].toInt();
}

int LogHeader::next() const
{
    return m_map["next"].toInt();
}

void LogHeader::setCapacity(int capacity)
{
    m_map["capacity"] = Variant(capacity);
}

void LogHeader::setSize(int size)
{
    m_map["size"] = Variant(size);
}

void LogHeader::setNext(int next)
{
    m_map["next"] = Variant(next);
}

std::vector<uint8_t> LogHeader::toVector() const
{
    std::vector<uint8_t> out;
    // Values outside 0..65535 lose their high bits: 115 gives 00 73, while -1 gives FF FF and
    // reads back as 65535.
    for (int v : {capacity(), size(), next()}) {
        out.push_back(static_cast<uint8_t>(v >> 8 & 0xFF));
        out.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return out;
}

LogHeader& LogHeader::fromVector(const std::vector<uint8_t>& bytes)
{
    // Only the first six bytes are used; anything after them is ignored.
    if (bytes.size() < Size)
        throw std::invalid_argument("Log header shorter than 6 bytes");
    auto at = [&bytes](size_t i) { return static_cast<int>(bytes[i] << 8 | bytes[i + 1]); };
    setCapacity(at(0));
    setSize(at(2));
    setNext(at(4));
    return *this;
}

} // namespace PexoDESv1
