#pragma once
// NFC::Tag: one detected contactless card.

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class ISO14443;

// A card found in the field: its kind, UID and answer to select, and the
// link to reach it. Set at construction and never changed; a new search
// makes a new tag. The tag protocols derive from it.
class Tag
{
public:
    // One bit per kind, as the driver reports it.
    enum Type : uint32_t {
        ISO14443A = 1,
        ISO14443B = 2,
        MifareClassic1K = 4,
        MifareClassic4K = 8,
        MifarePlus2K = 16,
        MifarePlus4K = 32,
        MifareUltralight = 64,
        MifareMini = 128,
        MifareDESFire = 256,
        EMV = 512,
        Unknown = 0x8000,
    };

    Tag(std::shared_ptr<ISO14443> link, Type type, const std::vector<uint8_t>& uid,
        const std::vector<uint8_t>& ats);
    virtual ~Tag();

    static std::shared_ptr<Tag> make(std::shared_ptr<ISO14443> link, Type type, const std::vector<uint8_t>& uid,
                                     const std::vector<uint8_t>& ats);

    Type type() const { return m_type; }
    const std::vector<uint8_t>& uid() const { return m_uid; }
    // Empty when the card gave no answer to select.
    const std::vector<uint8_t>& ats() const { return m_ats; }
    std::shared_ptr<ISO14443> iso14443() const { return m_iso14443; }

private:
    std::shared_ptr<ISO14443> m_iso14443;
    Type m_type;
    std::vector<uint8_t> m_uid;
    std::vector<uint8_t> m_ats;
};

} // namespace NFC
