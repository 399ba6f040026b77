/*
 * Builds and parses the byte body of a Ruzav message, holding plain fields and sub-fields as
 * identifier and raw value in two lists, in push or read order. serialize writes every plain field
 * first and one sub-field block last, the shape deserialize expects. Lookups return the first
 * match, so a duplicate identifier is kept but never read back.
 */
#include "drivers/Ruzav/BprotocolMsg.h"

#include "Vastrel/Log.h"

namespace RuzavReader {

namespace {

// Linear scan: an absent identifier and a present empty value both give "", so callers cannot tell
// them apart.
std::string text(const std::vector<BprotocolMsg::FIDandValue>& list, int id)
{
    for (const auto& entry : list)
        if (entry.id == id)
            return std::string(entry.value.begin(), entry.value.end());
    return "";
}

} // namespace

BprotocolMsg::BprotocolMsg(const std::vector<uint8_t>& body)
{
    deserialize(body);
}

void BprotocolMsg::pushFID(FID fid, const std::string& value)
{
    m_fields.push_back({fid, std::vector<uint8_t>(value.begin(), value.end())});
}

std::string BprotocolMsg::popFID(FID fid) const
{
    return text(m_fields, fid);
}

void BprotocolMsg::pushsFID(sFID sfid, const std::string& value)
{
    m_subFields.push_back({sfid, std::vector<uint8_t>(value.begin(), value.end())});
}

std::string BprotocolMsg::popsFID(sFID sfid) const
{
    return text(m_subFields, sfid);
}

std::vector<uint8_t> BprotocolMsg::serialize() const
{
    std::vector<uint8_t> body;
    // Example: pushFID(ResultCode, "000") then pushsFID(UID, "AB") gives 1C 'R' '0' '0' '0' 1C '9'
    // 1D 'u' 'A' 'B'.
    for (const auto& f : m_fields) {
        body.push_back(FS);
        body.push_back(static_cast<uint8_t>(f.id));
        body.insert(body.end(), f.value.begin(), f.value.end());
    }
    if (!m_subFields.empty()) {
        body.push_back(FS);
        body.push_back(SubFields);
        for (const auto& s : m_subFields) {
            body.push_back(GS);
            body.push_back(static_cast<uint8_t>(s.id));
            body.insert(body.end(), s.value.begin(), s.value.end());
        }
    }
    return body;
}

void BprotocolMsg::deserialize(const std::vector<uint8_t>& body)
{
    m_fields.clear();
    m_subFields.clear();
    const std::size_t end = body.size();
    std::size_t p = 0;
    while (p < end) {
        // Separator, identifier and at least one more byte.
        if (end - p < 3) {
            Log::error("[Ruzav] Invalid FID list detected");
            m_valid = false;
            return;
        }
        // A value runs to the next FS or the body's end; an empty value passes in the middle of a
        // body but fails the length check above when it is the last field.
        int id = body[p + 1];
        if (id != SubFields) {
            std::size_t v = p + 2;
            std::size_t next = v;
            while (next < end && body[next] != FS)
                ++next;
            m_fields.push_back({id, std::vector<uint8_t>(body.begin() + static_cast<long>(v),
                                                         body.begin() + static_cast<long>(next))});
            p = next;
            continue;
        }
        // The block takes the rest of the body: each sub-field stops at FS or GS, and a later FS
        // is read as one more sub-field separator, so no plain field is parsed after '9'.
        std::size_t s = p + 2;
        while (s < end) {
            if (end - s < 3) {
                Log::error("[Ruzav] Invalid sFID list detected");
                m_valid = false;
                return;
            }
            int sid = body[s + 1];
            std::size_t next = s + 2;
            while (next < end && body[next] != FS && body[next] != GS)
                ++next;
            m_subFields.push_back({sid, std::vector<uint8_t>(body.begin() + static_cast<long>(s + 2),
                                                             body.begin() + static_cast<long>(next))});
            s = next;
        }
        break;
    }
    // Reached only after a complete parse, which also clears a false left by an earlier failed
    // call.
    m_valid = true;
}

} // namespace RuzavReader
