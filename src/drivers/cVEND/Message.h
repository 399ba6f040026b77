#pragma once
// cvend::Message: a TLV message of the FEIG cVEND terminal.

#include "drivers/TLV/Message.h"

#include <memory>

namespace cvend {

// A pop of a missing tag throws std::runtime_error "missing tag type: int"
// (", vector", ", string").
class Message : public TLV::Message
{
public:
    Message() : TLV::Message(Missing::Throw) {}
    explicit Message(const Bytes& payload) : TLV::Message(Missing::Throw, payload) {}

    static std::shared_ptr<Message> make() { return std::make_shared<Message>(); }
    static std::shared_ptr<Message> make(const Bytes& payload) { return std::make_shared<Message>(payload); }
};

} // namespace cvend
