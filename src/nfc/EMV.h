#pragma once
// NFC::EMV: a contactless bank card handled by the payment terminal.

#include "nfc/Tag.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

// The terminal runs the whole EMV transaction; this tag forwards the token
// read and the completion to the driver behind its link. Blocks as long as
// the terminal does.
class EMV : public Tag
{
public:
    // A result code of the payment terminal, 0 for success: 0 to 39 are its
    // transaction results, 200 to 209 its reader results.
    using Error = int32_t;

    // Given when the driver fails without giving a result code.
    static constexpr Error GeneralError = 200;

    EMV(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats);
    ~EMV() override;

    static std::shared_ptr<EMV> make(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid,
                                     const std::vector<uint8_t>& ats);

    // The card's tokens. 0 on success; else the terminal's code, or
    // GeneralError when the driver failed without one.
    Error read(std::vector<std::string>& tokens);
    // Completes the transaction with the trip data (which the driver may
    // change); output gets the terminal's strings. Failures as for read.
    Error write(std::string& tripData, std::vector<std::string>& output);

    // Text of a code; "Unknown error" for a code not in the table.
    static std::string errorstr(Error code);
};

} // namespace NFC
