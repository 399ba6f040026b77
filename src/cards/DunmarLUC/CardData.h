#pragma once
// DunmarLUC::CardData: one Dunmar ticket as the byte parts of its pages.

#include <cstdint>
#include <vector>

namespace DunmarLUC {

// A plain value owned by the operation that uses it. A read fills every
// member; the encoder fills status, info and layoutData and the writer
// computes the rest.
struct CardData {
    std::vector<uint8_t> status;     // common-area bytes 0-3
    std::vector<uint8_t> info;       // the information record, 26 bytes (version 2: 28)
    std::vector<uint8_t> infoMac;    // 4 bytes
    std::vector<uint8_t> selector;   // the layout selector, 4 bytes
    std::vector<uint8_t> macA;       // 4 bytes
    std::vector<uint8_t> macB;       // 4 bytes
    std::vector<uint8_t> layoutData; // 32 bytes: the active layout's, or the new one
};

} // namespace DunmarLUC
