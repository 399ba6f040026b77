/*
 * Converts between bytes and base64 text in the standard alphabet. Both encoders check the length,
 * then share encodeBytes, which shifts each byte into a bit accumulator and writes one character
 * for every full 6 bits into a string already filled with '=' padding. Decoding runs the other
 * way: whitespace and '=' are dropped wherever they occur, every other character must be in the
 * reverse table, and a byte comes out each time 8 bits have gathered; leftover bits below 8 are
 * dropped.
 */
#include "Vastrel/Base64.h"

#include <stdexcept>

namespace {

const char b64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each character 0-127; 64 for characters outside the alphabet.
struct ReverseTable
{
    uint8_t value[128];
    ReverseTable()
    {
        for (uint8_t& v : value)
            v = 64;
        for (uint8_t i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(b64_table[i])] = i;
    }
};

// Filled by its constructor during static initialisation; decodeV only reads it.
const ReverseTable reverse_table;

// Longest input whose encoded length still fits a size_t.
constexpr std::size_t maxInput = 0xBFFFFFFFFFFFFFFDull;

std::string encodeBytes(const uint8_t* data, std::size_t count)
{
    // Sized for whole 4-character groups and filled with '=', so the loop overwrites all but the
    // padding. Example: 5 bytes are 40 bits, giving 6 characters in the loop and 1 from the 4
    // leftover bits, so 7 of the 8 are written and one '=' stays.
    std::string out(((count + 2) / 3) * 4, '=');
    std::size_t pos = 0;
    unsigned accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        accumulator = (accumulator << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out[pos++] = b64_table[(accumulator >> bits) & 0x3F];
        }
        // Keeps only the bits not yet written, so the accumulator never holds 14 bits or more.
        accumulator &= (1u << bits) - 1;
    }
    // The 2 or 4 leftover bits are moved to the top of one last 6-bit group and filled with zeros
    // below.
    if (bits > 0)
        out[pos++] = b64_table[(accumulator << (6 - bits)) & 0x3F];
    return out;
}

bool isSkipped(unsigned char c)
{
    return c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string Base64::encode(const std::string& text)
{
    if (text.size() > maxInput)
        throw std::length_error("String too large to be converted to base64.");
    return encodeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Base64::encodeV(const std::vector<uint8_t>& data)
{
    if (data.size() > maxInput)
        throw std::length_error("Data too large to be converted to base64.");
    return encodeBytes(data.data(), data.size());
}

std::vector<uint8_t> Base64::decodeV(const std::string& text)
{
    std::vector<uint8_t> out;
    // Upper bound: every 4 characters give at most 3 bytes, plus room for a partial group.
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned accumulator = 0;
    int bits = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isSkipped(c))
            continue;
        if (c >= 128 || reverse_table.value[c] >= 64)
            throw std::invalid_argument(
                "Data contains characters not legal in a base64 encoded string.");
        accumulator = (accumulator << 6) | reverse_table.value[c];
        bits += 6;
        // A byte is complete every 8 bits. Example: "QQ" gives 12 bits, one byte comes out, and
        // the other 4 bits are dropped at the end.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    return out;
}

std::string Base64::decode(const std::string& text)
{
    std::vector<uint8_t> bytes = decodeV(text);
    return std::string(bytes.begin(), bytes.end());
}
