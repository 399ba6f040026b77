#pragma once
// T2151::Message: a TLV message of the T2151 serial reader.

#include "drivers/TLV/Message.h"

#include <memory>

namespace T2151 {

// A pop of a missing tag gives 0, an empty vector or an empty string.
class Message : public TLV::Message
{
public:
    Message() : TLV::Message(Missing::Empty) {}
    explicit Message(const Bytes& payload) : TLV::Message(Missing::Empty, payload) {}

    static std::shared_ptr<Message> make() { return std::make_shared<Message>(); }
    static std::shared_ptr<Message> make(const Bytes& payload) { return std::make_shared<Message>(payload); }
};

} // namespace T2151
