/*
 * Gives each message its name and an id from a process-wide atomic counter, so the first id is 1
 * and messages built on different threads never share one; clone builds a copy with the copy
 * constructor, and the base handler does nothing.
 */
#include "Vastrel/BaseMessage.h"

#include <atomic>

namespace {
std::atomic<int64_t> global_id{0};
}

BaseMessage::BaseMessage(const std::string& name) : m_name(name), m_id(getUniqueId()) {}

BaseMessage::~BaseMessage() = default;

std::unique_ptr<BaseMessage> BaseMessage::clone() const
{
    return std::unique_ptr<BaseMessage>(new BaseMessage(*this));
}

void BaseMessage::handler() const {}

int64_t BaseMessage::getUniqueId()
{
    return global_id.fetch_add(1) + 1;
}
