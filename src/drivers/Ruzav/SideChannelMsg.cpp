/*
 * Parses raw side-channel bytes into tagged entries and writes entries back as raw bytes.
 * deserialize splits byte 0 into a command code (low 7 bits) and, when bit 7 marks a response,
 * takes byte 1 as the status; any remaining bytes become one Data entry. serialize concatenates
 * the values in push order, so a command must get its Command entry before its Data. popTAG copies
 * the first match and leaves it in place.
 */
#include "drivers/Ruzav/SideChannelMsg.h"

#include "Vastrel/Log.h"

namespace RuzavReader {

SideChannelMsg::SideChannelMsg(const std::vector<uint8_t>& bytes)
{
    deserialize(bytes);
}

void SideChannelMsg::pushTAG(TAGs tag, const std::vector<uint8_t>& value)
{
    m_entries.push_back({static_cast<int>(tag), value});
}

std::vector<uint8_t> SideChannelMsg::popTAG(TAGs tag) const
{
    for (const auto& e : m_entries)
        if (e.tag == static_cast<int>(tag))
            return e.value;
    return {};
}

bool SideChannelMsg::hasTAG(TAGs tag) const
{
    for (const auto& e : m_entries)
        if (e.tag == static_cast<int>(tag))
            return true;
    return false;
}

std::vector<uint8_t> SideChannelMsg::serialize() const
{
    std::vector<uint8_t> bytes;
    for (const auto& e : m_entries)
        bytes.insert(bytes.end(), e.value.begin(), e.value.end());
    return bytes;
}

void SideChannelMsg::deserialize(const std::vector<uint8_t>& bytes)
{
    m_entries.clear();
    if (bytes.empty()) {
        Log::error("[Ruzav] Invalid TAG list detected");
        m_valid = false;
        return;
    }
    // Example: 85 00 11 gives Command {05}, Status {00}, Data {11}.
    bool response = (bytes[0] & 0x80) != 0;
    pushTAG(TAGs::Command, {static_cast<uint8_t>(bytes[0] & 0x7F)});
    std::size_t data = 1;
    if (response) {
        if (bytes.size() < 2) {
            Log::error("[Ruzav] Status not found in response");
            m_valid = false;
            return;
        }
        pushTAG(TAGs::Status, {bytes[1]});
        data = 2;
    }
    // A message of only a code (and status) gets no Data entry, so popTAG(Data) then returns
    // empty.
    if (bytes.size() > data)
        pushTAG(TAGs::Data, std::vector<uint8_t>(bytes.begin() + static_cast<long>(data), bytes.end()));
    m_valid = true;
}

} // namespace RuzavReader
