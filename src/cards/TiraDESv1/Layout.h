#pragma once
// The files of the Tira card application and the texts of its dates, shared
// by the read and the write of TiraDESv1::CardReader.

#include <cstdint>

namespace TiraDESv1 {
namespace Layout {

constexpr uint8_t CardInfoFile = 2;
constexpr uint8_t HolderProfileFile = 4;
constexpr uint8_t PurseFile = 5;
constexpr uint8_t UsageLogFile = 6;
constexpr uint8_t CountFile = 12;     // + product number
constexpr uint8_t StartDateFile = 14; // + product number
constexpr uint8_t PassIssueFile = 16;
constexpr uint8_t TopupLogFile = 20;
constexpr uint8_t CounterFile = 26;
constexpr uint8_t Util1File = 27;

constexpr unsigned long TopupRecordSize = 38;
constexpr unsigned long UsageRecordSize = 52;

constexpr const char* DateFormat = "%Y-%m-%d";
constexpr const char* DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

} // namespace Layout
} // namespace TiraDESv1
