/*
 * Decides from a DESFire access-rights word whether an operation is granted freely, and keeps
 * data-file cache entries free of gaps from offset 0.
 */
#include "cards/DESFireFileAccess.h"

#include <algorithm>

namespace RFID {
namespace DESFireFileAccess {

// Looks only at the read (bits 15–12), write (11–8) and read-and-write (7–4) nibbles: with 0x3E12,
// Write and Value are free, while Read and Credit are not.
bool isFree(uint16_t accessRights, Right right)
{
    constexpr unsigned Free = 0x0E;
    const unsigned read = accessRights >> 12 & 0x0F, write = accessRights >> 8 & 0x0F,
                   readWrite = accessRights >> 4 & 0x0F;
    switch (right) {
    case Right::Read:
        return read == Free || readWrite == Free;
    case Right::Write:
        return write == Free || readWrite == Free;
    case Right::Value:
        return read == Free || write == Free || readWrite == Free;
    case Right::Credit:
        return readWrite == Free;
    }
    return false;
}

void patchEntry(std::map<uint32_t, std::vector<uint8_t>>& files, uint32_t fileNo, unsigned long offset,
                const std::vector<uint8_t>& bytes)
{
    auto it = files.find(fileNo);
    if (it == files.end()) {
        if (offset == 0)
            files[fileNo] = bytes;
        return;
    }
    // Bytes beyond a gap would make the unknown bytes between look known.
    std::vector<uint8_t>& entry = it->second;
    // An offset equal to the entry's size appends: a 32-byte entry patched at 32 with 16 bytes
    // grows to 48, while a patch at 40 is ignored.
    if (offset > entry.size())
        return;
    if (entry.size() < offset + bytes.size())
        entry.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), entry.begin() + static_cast<long>(offset));
}

} // namespace DESFireFileAccess
} // namespace RFID
