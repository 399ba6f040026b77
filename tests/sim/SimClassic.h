#pragma once
// Card model of MIFARE Classic 1K and 4K block and value commands (NXP
// MF1S50yyX / MF1S70yyX), without the sector authentication: the protocol
// class under test has no login, so every block is open.

#include "sim/SimCard.h"

#include <cstdint>
#include <vector>

// READ (30), WRITE (A0, then 16 bytes), INCREMENT (C1), DECREMENT (C0),
// RESTORE (C2), each followed by a 4-byte operand the card does not
// acknowledge, and TRANSFER (B0) of the transfer buffer. Answers are 4-bit
// ACK (0xA) and NAK codes: 0x0 for a bad block or a write to block 0, 0x1
// for a broken CRC_A, 0x4 for a value command on a block that is not a value
// block, an overflow, or a TRANSFER without a valid transfer buffer.
class SimClassic : public SimCard
{
public:
    static const std::vector<uint8_t> DefaultUid;

    explicit SimClassic(bool fourK = false, const std::vector<uint8_t>& uid = DefaultUid);

    NFC::Tag::Type tagType() const override
    {
        return m_fourK ? NFC::Tag::MifareClassic4K : NFC::Tag::MifareClassic1K;
    }
    std::vector<uint8_t> uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_fourK ? 0x0002 : 0x0004; }
    uint8_t sak() const override { return m_fourK ? 0x18 : 0x08; }
    void activate() override;
    void powerOff() override;
    bool transceive3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer) override;
    void tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes) override;

    // Blocks as stored (for tests).
    int blockCount() const { return static_cast<int>(m_memory.size() / 16); }
    std::vector<uint8_t> block(int block) const;
    void setBlock(int block, const std::vector<uint8_t>& bytes);
    // A value block: value, ~value, value, then addr, ~addr, addr, ~addr.
    void setValueBlock(int block, int32_t value, uint8_t address);
    // The value of a well-formed value block; false otherwise.
    bool value(int block, int32_t& value) const;
    static bool isSectorTrailer(int block);

private:
    enum Pending { NoPending, WriteData, IncrementData, DecrementData, RestoreData };

    bool command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer);
    bool validBlock(int block) const { return block >= 0 && block < blockCount(); }

    bool m_fourK;
    std::vector<uint8_t> m_uid;
    std::vector<uint8_t> m_memory;
    Pending m_pending = NoPending;
    int m_pendingBlock = -1;
    bool m_bufferValid = false;
    int32_t m_buffer = 0;
    uint8_t m_bufferAddress = 0;
};
