#pragma once
// The files of the Ruv card application and the texts of its dates, shared
// by the read and the write of RuvDES::CardReader.

#include <cstdint>

namespace RuvDES {
namespace Layout {

constexpr uint8_t CardInfoFile = 2;
constexpr uint8_t ProfileFile = 4;
constexpr uint8_t TransferFile = 6;
constexpr uint8_t CounterFile = 26;
constexpr uint8_t Util1File = 27;

constexpr unsigned long CardInfoSize = 48;
constexpr unsigned long ProfileSize = 50;
constexpr unsigned long TransferRecordSize = 52;
constexpr unsigned long Util1Size = 32;

// The published counter is this minus the value file: each write debits
// the file by one, so the counter grows by one per transaction.
constexpr uint32_t CounterBase = 2100000000u;

// Card keys and the Harlo SAM entries that hold them (AES).
constexpr uint8_t ProfileKey = 2, ProfileEntry = 51;
constexpr uint8_t CounterKey = 3, CounterEntry = 52;

constexpr const char* DateFormat = "%Y-%m-%d";
constexpr const char* DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

} // namespace Layout
} // namespace RuvDES
