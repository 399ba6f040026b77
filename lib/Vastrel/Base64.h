#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// No state: every member may be called from any thread at the same time.
class Base64
{
public:
    Base64() = delete;

    // 4 characters per started group of 3 bytes; no input gives "".
    // Throws std::length_error when the result length cannot be represented.
    static std::string encode(const std::string& text);
    static std::string encodeV(const std::vector<uint8_t>& data);

    // Decodes leniently: white space and "=" are skipped wherever they stand,
    // padding is not required and trailing bits that do not fill a byte are
    // dropped. Any other character outside the alphabet throws
    // std::invalid_argument "Data contains characters not legal in a base64
    // encoded string.".
    static std::vector<uint8_t> decodeV(const std::string& text);
    static std::string decode(const std::string& text);
};
