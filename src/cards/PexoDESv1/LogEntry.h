#pragma once
// PexoDESv1::LogEntry: one transaction of the card's log ring (16 bytes).

#include "cards/PexoDESv1/Element.h"

#include "Vastrel/DateTime.h"

#include <string>

namespace PexoDESv1 {

// "amount" (Int), "terminalID" (String) and "timestamp" (String
// "%Y%m%d%H%M%S", local time). Bytes: terminal id (5, ASCII, zero-padded),
// day, month, year (2, big-endian), hour, minute, second, amount (signed 32
// bits, big-endian).
class LogEntry : public Element
{
public:
    static constexpr size_t Size = 16;
    static constexpr size_t TerminalIdSize = 5;
    static const char* const TimestampFormat;

    // Amount 0, no terminal id, 1970-01-01 00:00:00.
    LogEntry();

    int amount() const;
    std::string terminalID() const;
    // Parsed as the card view parses it: a text that does not match gives
    // what could be read of it.
    DateTime timestamp() const;
    void setAmount(int amount);
    void setTerminalID(const std::string& id);
    void setTimestamp(const DateTime& timestamp);

    // A terminal id longer than 5 bytes gives its first 5.
    std::vector<uint8_t> toVector() const override;
    // The terminal id keeps all 5 bytes, zero bytes included.
    LogEntry& fromVector(const std::vector<uint8_t>& bytes) override;
};

} // namespace PexoDESv1
