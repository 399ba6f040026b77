/*
 * Constructs a Tag by moving the link in and copying the UID and ATS. make wraps the constructor
 * in std::make_shared so that the tag is held by shared ownership.
 */
#include "nfc/Tag.h"

#include "nfc/ISO14443.h"

#include <utility>

namespace NFC {

Tag::Tag(std::shared_ptr<ISO14443> link, Type type, const std::vector<uint8_t>& uid,
         const std::vector<uint8_t>& ats)
    : m_iso14443(std::move(link)), m_type(type), m_uid(uid), m_ats(ats)
{
}

Tag::~Tag() = default;

std::shared_ptr<Tag> Tag::make(std::shared_ptr<ISO14443> link, Type type, const std::vector<uint8_t>& uid,
                               const std::vector<uint8_t>& ats)
{
    return std::make_shared<Tag>(std::move(link), type, uid, ats);
}

} // namespace NFC
