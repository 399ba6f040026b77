#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A message for a service's queue. Every message gets a process-wide id when
// it is built (the first is 1); a clone keeps the id, so the copy held in a
// queue carries the id of the message that was sent.
class BaseMessage
{
public:
    // Takes the next id from getUniqueId().
    explicit BaseMessage(const std::string& name);
    virtual ~BaseMessage();

    // A new heap copy with the same name and id.
    virtual std::unique_ptr<BaseMessage> clone() const;
    // Runs the message on the target service's thread; does nothing here.
    virtual void handler() const;

    const std::string& name() const { return m_name; }
    int64_t id() const { return m_id; }

    // Next value of the process-wide counter (atomic; 1, 2, 3, ...).
    static int64_t getUniqueId();

protected:
    BaseMessage(const BaseMessage&) = default;
    BaseMessage& operator=(const BaseMessage&) = delete;

private:
    std::string m_name;
    int64_t m_id;
};
