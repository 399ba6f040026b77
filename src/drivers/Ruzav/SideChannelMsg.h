#pragma once
// RuzavReader::SideChannelMsg: one message of the Ruzav side channel.

#include <cstdint>
#include <memory>
#include <vector>

namespace RuzavReader {

// The parts of a message.
enum class TAGs : int {
    Command = 1,
    Status = 2,
    Data = 3,
};

// A command is its code and data; a response (code with bit 7 set) carries a
// status byte after the code; a notification is a code without bit 7 and
// data. Messages travel as shared pointers; an empty pointer is "no message".
class SideChannelMsg
{
public:
    struct TAGandValue {
        int tag = 0;
        std::vector<uint8_t> value;
    };

    // Empty; valid() is false until a successful parse.
    SideChannelMsg() = default;
    explicit SideChannelMsg(const std::vector<uint8_t>& bytes);

    static std::shared_ptr<SideChannelMsg> make() { return std::make_shared<SideChannelMsg>(); }
    static std::shared_ptr<SideChannelMsg> make(const std::vector<uint8_t>& bytes)
    {
        return std::make_shared<SideChannelMsg>(bytes);
    }

    void pushTAG(TAGs tag, const std::vector<uint8_t>& value);
    // The value of the first entry with the tag; empty when none.
    std::vector<uint8_t> popTAG(TAGs tag) const;
    bool hasTAG(TAGs tag) const;
    // The values of all entries in order; tags are not written.
    std::vector<uint8_t> serialize() const;
    // An empty message, or a response without its status byte, is logged
    // and leaves valid() false.
    void deserialize(const std::vector<uint8_t>& bytes);
    bool valid() const { return m_valid; }

private:
    std::vector<TAGandValue> m_entries;
    bool m_valid = false;
};

} // namespace RuzavReader
