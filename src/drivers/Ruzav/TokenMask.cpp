/*
 * Renders a token as its length and stars: five characters give "(5) *****".
 */
#include "drivers/Ruzav/TokenMask.h"

#include "Vastrel/String.h"

namespace RuzavReader {

std::string maskedToken(const std::string& token)
{
    return String::format("(%zu) ", token.size()) + std::string(token.size(), '*');
}

} // namespace RuzavReader
