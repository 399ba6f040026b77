#pragma once
// TLV::Message: the tag-length-value payload of a TLV reader frame.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace TLV {

// An ordered list of TLVs (tag 1 byte, length 2 bytes big-endian, value).
// The same tag may occur more than once; every pop takes out the first
// entry with its tag. What a pop of a missing tag does is the variant's:
// an empty value, or std::runtime_error "missing tag type: <kind>".
class Message
{
public:
    using Bytes = std::vector<uint8_t>;

    struct Tlv {
        int tag = 0;
        int length = 0;
        Bytes value;
    };
    using List = std::list<Tlv>;

    enum class Missing { Empty, Throw };

    explicit Message(Missing missing);
    Message(Missing missing, const Bytes& payload);
    virtual ~Message() = default;

    // Appends the low width bytes of value, most significant first (a
    // width above 4 gives 4).
    void pushInt(int tag, int width, int value);
    void pushVec(int tag, const Bytes& bytes);
    void pushStr(int tag, const std::string& text);

    // An unsigned big-endian number of the entry's length (into 32 bits).
    int popInt(int tag);
    Bytes popVec(int tag);
    std::string popStr(int tag);

    bool contains(int tag) const;
    // True when every listed tag occurs; an empty list gives true.
    bool contains(const std::list<int>& tags) const;
    std::list<int> tags() const;
    List::const_iterator findTVL(int tag) const;
    List::const_iterator end() const { return m_tlvs.end(); }

    // Leaves valid as it is.
    void clear();
    // Whether the last parse tiled the whole payload.
    bool valid() const { return m_valid; }

    Bytes serialize() const;
    // Replaces the content; TLVs in front of a fault stay and valid is false.
    void deserialize(const Bytes& payload);

private:
    // The first entry with the tag taken out of the list; false when none.
    bool take(int tag, const char* kind, Tlv& out);

    List m_tlvs;
    bool m_valid = false;
    Missing m_missing;
};

} // namespace TLV
