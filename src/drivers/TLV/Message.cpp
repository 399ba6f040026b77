/*
 * Builds request payloads and parses reply payloads as ordered TLV lists. Pushes append entries in
 * call order, and serialize writes them back in that order. deserialize replaces the whole list
 * and records in m_valid whether the bytes split exactly into entries. Every pop goes through
 * take, which removes the first entry with the tag, so repeated tags come out in order and a
 * second pop of a single tag behaves as missing; m_missing then picks between an empty result and
 * an exception.
 */
#include "drivers/TLV/Message.h"

#include <algorithm>
#include <stdexcept>

namespace TLV {

Message::Message(Missing missing) : m_missing(missing) {}

Message::Message(Missing missing, const Bytes& payload) : m_missing(missing)
{
    deserialize(payload);
}

void Message::pushInt(int tag, int width, int value)
{
    // Width is clamped to 0..4 and the low bytes go out most significant first: tag 5, width 2,
    // value 0x12345678 stores 56 78, and width 0 stores an empty value.
    width = std::max(0, std::min(width, 4));
    Tlv t;
    t.tag = tag;
    t.length = width;
    for (int i = width - 1; i >= 0; --i)
        t.value.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    m_tlvs.push_back(std::move(t));
}

void Message::pushVec(int tag, const Bytes& bytes)
{
    m_tlvs.push_back(Tlv{tag, static_cast<int>(bytes.size()), bytes});
}

void Message::pushStr(int tag, const std::string& text)
{
    m_tlvs.push_back(Tlv{tag, static_cast<int>(text.size()), Bytes(text.begin(), text.end())});
}

bool Message::take(int tag, const char* kind, Tlv& out)
{
    for (auto it = m_tlvs.begin(); it != m_tlvs.end(); ++it) {
        if (it->tag == tag) {
            out = std::move(*it);
            m_tlvs.erase(it);
            return true;
        }
    }
    if (m_missing == Missing::Throw)
        throw std::runtime_error(std::string("missing tag type: ") + kind);
    return false;
}

int Message::popInt(int tag)
{
    Tlv t;
    if (!take(tag, "int", t))
        return 0;
    uint32_t v = 0;
    // Bounded by both the length and the value size; with more than four bytes the early ones
    // shift out of the 32 bits, so 01 02 03 04 05 yields 0x02030405.
    for (int i = 0; i < t.length && i < static_cast<int>(t.value.size()); ++i)
        v = v << 8 | t.value[static_cast<std::size_t>(i)];
    return static_cast<int>(v);
}

Message::Bytes Message::popVec(int tag)
{
    Tlv t;
    if (!take(tag, "vector", t))
        return {};
    return t.value;
}

std::string Message::popStr(int tag)
{
    Tlv t;
    if (!take(tag, "string", t))
        return {};
    return std::string(t.value.begin(), t.value.end());
}

bool Message::contains(int tag) const
{
    return findTVL(tag) != m_tlvs.end();
}

bool Message::contains(const std::list<int>& tags) const
{
    for (int tag : tags)
        if (!contains(tag))
            return false;
    return true;
}

std::list<int> Message::tags() const
{
    std::list<int> out;
    for (const auto& t : m_tlvs)
        out.push_back(t.tag);
    return out;
}

Message::List::const_iterator Message::findTVL(int tag) const
{
    return std::find_if(m_tlvs.begin(), m_tlvs.end(), [tag](const Tlv& t) { return t.tag == tag; });
}

void Message::clear()
{
    m_tlvs.clear();
}

Message::Bytes Message::serialize() const
{
    Bytes out;
    for (const auto& t : m_tlvs) {
        out.push_back(static_cast<uint8_t>(t.tag & 0xFF));
        out.push_back(static_cast<uint8_t>((t.length >> 8) & 0xFF));
        out.push_back(static_cast<uint8_t>(t.length & 0xFF));
        out.insert(out.end(), t.value.begin(), t.value.end());
    }
    return out;
}

void Message::deserialize(const Bytes& payload)
{
    m_tlvs.clear();
    std::size_t pos = 0;
    for (;;) {
        if (pos >= payload.size()) {
            m_valid = true;
            return;
        }
        if (payload.size() - pos < 3) {
            m_valid = false;
            return;
        }
        int tag = payload[pos];
        // The length is two bytes, big-endian. For 02 00 01 00 this gives tag 2, n 1 and the next
        // entry at pos 4, where the loop ends with m_valid true; 02 00 05 00 fails the check below
        // and leaves m_valid false.
        std::size_t n = static_cast<std::size_t>(payload[pos + 1] << 8 | payload[pos + 2]);
        if (payload.size() - pos - 3 < n) {
            m_valid = false;
            return;
        }
        auto from = payload.begin() + static_cast<std::ptrdiff_t>(pos + 3);
        m_tlvs.push_back(Tlv{tag, static_cast<int>(n), Bytes(from, from + static_cast<std::ptrdiff_t>(n))});
        pos += 3 + n;
    }
}

} // namespace TLV
