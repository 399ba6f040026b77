#pragma once
// Pelix::Fields: the field conversions of the Pelix identity card files.

#include "rfid/BytePosition.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Pelix {

// Dates are "%Y-%m-%d" texts over DateC words; texts are fixed-width fields
// padded with zero bytes. The writers take host input, so a value that does
// not fit its field throws std::invalid_argument naming the key instead of
// being cut; a missing key throws what the const VariantMap lookup throws
// ("Key not found: <key>"). No state; any thread.
namespace Fields {

// A decimal or "0x" hexadecimal number of at most bits bits.
uint32_t number(const VariantMap& data, const std::string& key, unsigned bits);
void pushByteField(BytePosition& it, const VariantMap& data, const std::string& key);
// Little-endian.
void pushShortField(BytePosition& it, const VariantMap& data, const std::string& key);

// The text's bytes, zero bytes up to width; longer texts are refused.
void pushText(BytePosition& it, const VariantMap& data, const std::string& key, unsigned long width);
// White space and NUL bytes removed at both ends.
std::string popText(BytePosition& it, unsigned long width);

// An empty text is the zero word (read back as 1990-01-01); any other text
// must be a whole date.
void pushDate(BytePosition& it, const VariantMap& data, const std::string& key);
std::string popDate(BytePosition& it);

// 1 when the value reads as true, else 0.
void pushFlag(BytePosition& it, const VariantMap& data, const std::string& key);

// Hex text of at most width bytes, zero bytes after it. Throws "Odd
// length!" or "Not a hex digit!" for text that is no hex.
void pushHex(BytePosition& it, const VariantMap& data, const std::string& key, unsigned long width);

// The five name texts that open profile 3 (bytes 0 to 279) on both cards.
void popNames(BytePosition& it, VariantMap& data);
void pushNames(BytePosition& it, const VariantMap& data);

} // namespace Fields

} // namespace Pelix
