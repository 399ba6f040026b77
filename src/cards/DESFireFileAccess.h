#pragma once
// What the DESFire and DESFire EV2 card reader bases share about file access:
// the free access rights and the data-file cache entries.

#include <cstdint>
#include <map>
#include <vector>

namespace RFID {
namespace DESFireFileAccess {

// The access rights an operation is checked against.
enum class Right { Read, Write, Value, Credit };

// Whether the access word grants the operation freely (key 0xE); the DESFire
// data sheet has such an operation travel plain.
bool isFree(uint16_t accessRights, Right right);

// The protocol addresses files by one byte; the bases take wider numbers.
inline uint8_t fileByte(uint32_t fileNo)
{
    return static_cast<uint8_t>(fileNo & 0xFF);
}

// Puts bytes read or written at offset into the file's cache entry when they
// join it (or start it at offset 0); an entry holds the file from offset 0.
void patchEntry(std::map<uint32_t, std::vector<uint8_t>>& files, uint32_t fileNo, unsigned long offset,
                const std::vector<uint8_t>& bytes);

} // namespace DESFireFileAccess
} // namespace RFID
