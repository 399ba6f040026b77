#pragma once
// HarloCard: the transfer record that the DESFire cards keyed in the Harlo SAM share.

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <vector>

namespace HarloCard {

// One 52-byte transfer record (Tira's usage log, Ruv's transfer records):
// two header bytes skipped, big-endian fields but for the accumulated trip
// count and amount (bytes 48-49, little-endian), the airport bits of byte
// 50. stationKey names the start trip's station id, which the two layouts
// spell differently. A record too short for its fields throws
// std::out_of_range.
VariantMap decodeTransferRecord(std::vector<uint8_t>& record, const char* stationKey);

} // namespace HarloCard
