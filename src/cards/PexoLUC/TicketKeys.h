#pragma once
// PexoLUC::TicketKeys: what a Pexo limited-use ticket reader keeps of its SAM offline keys.

#include <cstdint>
#include <vector>

namespace PexoLUC {

// The offline keys a reader has activated in the SAM, each as key version +
// (key entry << 8) + (logical channel << 16), and the card password and PACK
// once derived from the SAM's encipherment of the UID. Both ticket versions
// derive the password the same way: bytes 0-3 and 4-5 of the enciphered
// UID, most significant first. The values are wiped when the object goes
// and are never logged. No locks; one reader's.
class TicketKeys
{
public:
    TicketKeys() = default;
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;
    ~TicketKeys();

    static uint32_t keyId(int channel, int entry, int version);
    bool isActive(int channel, int entry, int version) const;
    void add(int channel, int entry, int version);
    void clearKeys() { m_activeKeys.clear(); }

    // False while either value holds its all-ones start value (a derived
    // value that happens to be all ones is derived again next time).
    bool derived() const { return m_pwd != 0xFFFFFFFF && m_pack != 0xFFFF; }
    uint32_t password() const { return m_pwd; }
    uint16_t pack() const { return m_pack; }
    // Takes the password and PACK from the enciphered UID; false (nothing
    // taken) for fewer than 6 bytes.
    bool takePassword(const std::vector<uint8_t>& enciphered);

private:
    std::vector<uint32_t> m_activeKeys;
    uint32_t m_pwd = 0xFFFFFFFF;
    uint16_t m_pack = 0xFFFF;
};

} // namespace PexoLUC
