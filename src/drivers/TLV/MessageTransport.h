#pragma once
// TLV::MessageTransport: a TLV transport that speaks one variant's messages.

#include "drivers/TLV/Transport.h"

#include <memory>

namespace TLV {

// Receives and makes messages of type M (a TLV::Message with
// M::make(payload)); the variant supplies the link.
template <class M>
class MessageTransport : public Transport
{
public:
    std::shared_ptr<M> receive(int timeoutMs) { return std::static_pointer_cast<M>(receiveMessage(timeoutMs)); }
    std::shared_ptr<M> transceive(const std::shared_ptr<M>& message, int timeoutMs)
    {
        return std::static_pointer_cast<M>(transceiveMessage(message, timeoutMs));
    }

    std::shared_ptr<Message> makeMessage(const Bytes& payload) const override { return M::make(payload); }

protected:
    MessageTransport(const char* prefix, bool lockedExchanges) : Transport(prefix, lockedExchanges) {}
};

} // namespace TLV
