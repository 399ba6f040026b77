#pragma once
// NFC::SAM: the base of the SAM command sets.

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class ISO7816;

// A card in a SAM slot: its slot link (empty for the remote adapters), its
// kind, its answer to reset and the ISO/IEC 7816-4 logical channel. Command
// sets derive from it and override check and setDefaultPPS. Used on the
// thread that owns the reader; nothing is synchronised.
class SAM
{
public:
    // The same numbers travel as a SAM's type in SAM information and in
    // remote-SAM status messages.
    enum Type {
        Generic = 0,
        MifareSAM = 1,
        RemoteMifareSAM = 3,
        Harlosam = 4,
        RemoteHarlosam = 5,
    };

    enum Protocol {
        T0 = 0,
        T1 = 1,
    };

    SAM(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr, Type type);
    virtual ~SAM();

    static std::shared_ptr<SAM> make(std::shared_ptr<ISO7816> link, const std::vector<uint8_t>& atr, Type type);

    // The link's slot number; -1 without a link.
    virtual int slot() const;
    virtual Type type() const;
    virtual const std::vector<uint8_t>& atr() const;
    // Whether the SAM still answers; the base answers true.
    virtual bool check();
    // Brings the slot to the SAM kind's preferred protocol and speed; the
    // base answers true without any exchange.
    virtual bool setDefaultPPS();
    // One ISO/IEC 7816-3 PPS exchange: PPSS FF, PPS0 = protocol (| 0x10 and
    // PPS1 when pps1 is given), PCK. True only when the answer echoes the
    // request byte for byte; false without a link. Blocks for the exchange.
    virtual bool setPPS(Protocol protocol, const uint8_t* pps1);

    uint8_t logicalChannel() const { return m_logicalChannel; }
    // Keeps channel & 3 (basic logical channels of ISO/IEC 7816-4).
    void setLogicalChannel(uint8_t channel) { m_logicalChannel = channel & 0x03; }

    // The slot link; empty for the remote adapters.
    std::shared_ptr<ISO7816> iso7816() const { return m_link; }

protected:
    std::shared_ptr<ISO7816> m_link;
    Type m_type;
    std::vector<uint8_t> m_atr;
    uint8_t m_logicalChannel = 0;
};

} // namespace NFC
