#pragma once
// RuzavReader::maskedToken: how a bank-card token appears in the log.

#include <string>

namespace RuzavReader {

// The token's length and one '*' per character, never its value.
std::string maskedToken(const std::string& token);

} // namespace RuzavReader
