#pragma once

#include "Vastrel/BaseMessage.h"

#include <memory>
#include <string>

// A message carrying a payload of type T to a service of type S. On the
// service's thread, handler() calls target->onMessage(T) with a copy of the
// payload; S must make that overload reachable from here.
template <typename T, typename S>
class Message : public BaseMessage
{
public:
    // The payload is copied; target is borrowed and must outlive the message.
    Message(const std::string& name, const T& payload, S* target)
        : BaseMessage(name), m_payload(payload), m_target(target)
    {
    }

    std::unique_ptr<BaseMessage> clone() const override
    {
        return std::unique_ptr<BaseMessage>(new Message(*this));
    }

    void handler() const override { m_target->onMessage(T(m_payload)); }

    const T& payload() const { return m_payload; }
    S* target() const { return m_target; }

protected:
    Message(const Message&) = default;

private:
    T m_payload;
    S* m_target;
};
