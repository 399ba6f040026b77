#pragma once
// RFID::SAMChannelInitializer: puts a MIFARE SAM on a logical channel for a scope.

#include "sam/MifareSAM.h"

#include <cstdint>
#include <memory>

namespace RFID {

// Saves the SAM's logical channel, switches it to the given one and puts
// the saved channel back when the scope ends, on every exit path. An empty
// SAM pointer makes it do nothing.
class SAMChannelInitializer
{
public:
    SAMChannelInitializer(std::shared_ptr<NFC::MifareSAM> sam, int channel) : m_sam(std::move(sam))
    {
        if (m_sam) {
            m_channel = m_sam->logicalChannel();
            m_sam->setLogicalChannel(static_cast<uint8_t>(channel));
        }
    }
    ~SAMChannelInitializer()
    {
        if (m_sam)
            m_sam->setLogicalChannel(m_channel);
    }
    SAMChannelInitializer(const SAMChannelInitializer&) = delete;
    SAMChannelInitializer& operator=(const SAMChannelInitializer&) = delete;

private:
    std::shared_ptr<NFC::MifareSAM> m_sam;
    uint8_t m_channel = 0;
};

} // namespace RFID
