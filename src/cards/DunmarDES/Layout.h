#pragma once
// DunmarDES::Layout: the byte layout of the Dunmar card's files and records.

#include "Vastrel/Variant.h"
#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DunmarDES {

// Every file and record is a run of fields from offset 0 on, little-endian;
// the bytes after the last field are zero. The data map holds each field
// under a prefix ("info/", "contract2/", "usageLog/0/") and its name:
// 8- and 16-bit numbers and the signed stored value as Int, 32-bit numbers
// as UInt, byte strings as upper-case hex text (String).
//
// Writing takes host input: a number must be a whole number (decimal, "0x"
// hexadecimal, or octal after a leading "0"; "-" only for the signed field)
// that fits its field, a byte string exactly two hex digits a byte. Anything
// else throws std::invalid_argument "Invalid value for '<key>': <text>"; a
// required field that is missing throws std::out_of_range "Key not found:
// <key>". No state; any thread.
namespace Layout {

enum class Type { U8, U16, U32, I32, Hex };

struct Field {
    const char* name;
    Type type;
    unsigned width; // bytes
};

using Fields = std::vector<Field>;
using Bytes = std::vector<uint8_t>;

// Card information (file 1), block state (file 2), counters (file 3), one
// contract slot (file 6), a usage record (file 7), the part of a top-up
// record (file 8) that its MAC covers.
const Fields& info();
const Fields& state();
const Fields& counters();
const Fields& contract();
const Fields& usageRecord();
const Fields& topupRecord();

// The value as a number of the type's range (not Hex).
int64_t number(const Variant& value, const std::string& key, Type type);

// Sets prefix + name for every field read from bytes (which must hold them).
void decode(const Fields& fields, const Bytes& bytes, const std::string& prefix, VariantMap& data);

// size bytes: the fields from data[prefix + name], every one required, then zeros.
Bytes encode(const Fields& fields, const VariantMap& data, const std::string& prefix, unsigned size);
// As encode, from one log entry's own map (keys are field names); a field the
// entry lacks, or holds as empty text, is written as 0.
Bytes encodeEntry(const Fields& fields, const VariantMap& entry, unsigned size);

} // namespace Layout
} // namespace DunmarDES
