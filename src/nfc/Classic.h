#pragma once
// NFC::Classic: the block and value-block commands of MIFARE Classic.

#include "nfc/Tag.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

// Raw ISO/IEC 14443-3 frames through the link's TDX3 with CRC_A computed and
// checked here; the card's 4-bit ACK/NAK answers become Error codes (NXP
// MF1S50yyX data sheet). No key login: nothing here authenticates a sector.
// Each command blocks for its exchanges and never throws.
class Classic : public Tag
{
public:
    enum KeyType {
        KeyA = 0x60,
        KeyB = 0x61,
    };

    enum Error : int {
        None = 0,
        InvalidArgument = 1, // NAK 0x0, or a block or data that fits no frame
        InvalidCrc = 2,      // NAK 0x1, or an answer whose CRC_A is wrong
        CounterOverflow = 3, // NAK 0x4
        EEPROMWriteError = 4, // NAK 0x2, 0x5, 0x7
        OtherError = 5,      // NAK 0x6, 0x9
        Timeout = 253,       // the link gave no answer
        InvalidResponseSize = 254,
        Unknown = 255, // a 4-bit answer not in the table; the unimplemented operations
    };

    // The tag keeps the kind the reader reported (1K or 4K).
    Classic(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats,
            Type type = MifareClassic4K);
    ~Classic() override;

    static std::shared_ptr<Classic> make(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid,
                                         const std::vector<uint8_t>& ats, Type type = MifareClassic4K);

    // Not implemented: always Unknown.
    Error login(const std::vector<uint8_t>& key, KeyType keyType, int block);
    Error readValueBlock(int block, int& value);
    Error writeValueBlock(int block, int value);

    // CRC_A of ISO/IEC 14443-3.
    uint16_t CRC(const std::vector<uint8_t>& data) const;
    // The code of a one-byte answer by its low 4 bits.
    Error checkACK(uint8_t answer) const;
    // Checks an answer that must carry n data bytes and their CRC_A.
    Error checkResponse(const std::vector<uint8_t>& answer, size_t n) const;

    // READ: the 16 bytes of the block; out unchanged on failure.
    Error readDataBlock(int block, std::vector<uint8_t>& out);
    // WRITE of up to 16 bytes, zero-filled; longer data is InvalidArgument
    // and nothing is sent.
    Error writeDataBlock(int block, const std::vector<uint8_t>& data);
    // TRANSFER of the transfer buffer into the block.
    Error transferValueBlock(uint8_t block);
    // RESTORE of the block into the transfer buffer.
    Error restoreValueBlock(uint8_t block);
    // INCREMENT and DECREMENT of the block's value into the transfer buffer.
    // The card is silent after the value on success; a NAK then is reported.
    Error incrementValueBlock(int block, int value);
    Error decrementValueBlock(int block, int value);
    // RESTORE of the source, then TRANSFER to the destination.
    Error copyValueBlock(int source, int destination);

private:
    // Sends the frame with its CRC_A; false when the link gave no answer.
    bool send(std::vector<uint8_t> frame, std::vector<uint8_t>& answer);
    // The card's acknowledgement of a frame.
    Error acknowledge(std::vector<uint8_t> frame);
    // A command frame, then a data frame that the card does not acknowledge.
    Error valueCommand(uint8_t command, int block, const std::vector<uint8_t>& data);
};

} // namespace NFC
