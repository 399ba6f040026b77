/*
 * Records the failed operation, its code and text, moving both strings in.
 */
#include "nfc/Error.h"

#include <utility>

namespace NFC {

Error::Error(std::string operation, int code, std::string text)
    : m_operation(std::move(operation)), m_code(code), m_text(std::move(text))
{
}

} // namespace NFC
