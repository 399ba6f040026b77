/*
 * Simulates a MIFARE Classic card's memory and its block and value commands. transceive3 checks
 * the CRC_A and hands the bare command to command(). A WRITE or value command arms m_pending and
 * m_pendingBlock, and command() takes the next frame as its data or operand. INCREMENT, DECREMENT
 * and RESTORE fill only the transfer buffer (m_buffer, m_bufferAddress, m_bufferValid); TRANSFER
 * writes that buffer into a value block. activate and powerOff clear the pending step and the
 * buffer but keep memory, and tear reproduces a partial write or TRANSFER from the same state.
 */
#include "sim/SimClassic.h"

#include "sim/SimCardCrypto.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

const std::vector<uint8_t> SimClassic::DefaultUid = {0xC1, 0xA5, 0x51, 0xC0};

namespace {

constexpr uint8_t Ack = 0x0A;

} // namespace

// Memory holds 64 blocks for 1K or 256 for 4K, 16 bytes each. m_memory is declared after m_fourK
// and m_uid, so it exists before the body writes to it through setBlock.
SimClassic::SimClassic(bool fourK, const std::vector<uint8_t>& uid)
    : m_fourK(fourK), m_uid(uid), m_memory(static_cast<size_t>(fourK ? 256 : 64) * 16, 0x00)
{
    if (m_uid.size() != 4)
        throw std::invalid_argument("SimClassic: the UID has 4 bytes");
    // Block 0: UID, BCC, SAK, ATQA and the maker's bytes.
    std::copy(m_uid.begin(), m_uid.end(), m_memory.begin());
    m_memory[4] = static_cast<uint8_t>(m_uid[0] ^ m_uid[1] ^ m_uid[2] ^ m_uid[3]);
    m_memory[5] = sak();
    m_memory[6] = static_cast<uint8_t>(atqa() & 0xFF);
    m_memory[7] = static_cast<uint8_t>(atqa() >> 8);
    // Transport configuration of every sector trailer: keys FF..FF, access FF 07 80 69.
    for (int b = 0; b < blockCount(); ++b) {
        if (!isSectorTrailer(b))
            continue;
        std::vector<uint8_t> trailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                        0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        setBlock(b, trailer);
    }
}

// Blocks 3, 127, 143 and 255 are trailers; from block 128 on, only every sixteenth block is one.
bool SimClassic::isSectorTrailer(int block)
{
    // Sectors 0-31 have 4 blocks, sectors 32-39 of the 4K card 16.
    if (block < 128)
        return block % 4 == 3;
    return block % 16 == 15;
}

void SimClassic::activate()
{
    // A new selection drops a half-done WRITE or value command and the transfer buffer; memory
    // persists.
    m_pending = NoPending;
    m_bufferValid = false;
}

void SimClassic::powerOff()
{
    m_pending = NoPending;
    m_bufferValid = false;
}

std::vector<uint8_t> SimClassic::block(int block) const
{
    if (!validBlock(block))
        throw std::out_of_range("SimClassic: no such block");
    return std::vector<uint8_t>(m_memory.begin() + block * 16, m_memory.begin() + (block + 1) * 16);
}

void SimClassic::setBlock(int block, const std::vector<uint8_t>& bytes)
{
    if (!validBlock(block) || bytes.size() != 16)
        throw std::out_of_range("SimClassic: no such block");
    std::copy(bytes.begin(), bytes.end(), m_memory.begin() + block * 16);
}

void SimClassic::setValueBlock(int block, int32_t value, uint8_t address)
{
    // Stored little-endian: setValueBlock(4, 1, 5) writes 01 00 00 00 FE FF FF FF 01 00 00 00 05
    // FA 05 FA.
    uint32_t v = static_cast<uint32_t>(value);
    std::vector<uint8_t> bytes(16);
    for (int i = 0; i < 4; ++i) {
        uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        bytes[static_cast<size_t>(i)] = b;
        bytes[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(~b);
        bytes[static_cast<size_t>(8 + i)] = b;
    }
    bytes[12] = address;
    bytes[13] = static_cast<uint8_t>(~address);
    bytes[14] = address;
    bytes[15] = static_cast<uint8_t>(~address);
    setBlock(block, bytes);
}

bool SimClassic::value(int block, int32_t& value) const
{
    // Trailers never count as value blocks, even when their bytes match the layout.
    if (!validBlock(block) || isSectorTrailer(block))
        return false;
    auto b = this->block(block);
    for (int i = 0; i < 4; ++i) {
        if (b[static_cast<size_t>(i)] != b[static_cast<size_t>(8 + i)] ||
            b[static_cast<size_t>(i)] != static_cast<uint8_t>(~b[static_cast<size_t>(4 + i)]))
            return false;
    }
    if (b[12] != b[14] || b[13] != b[15] || b[12] != static_cast<uint8_t>(~b[13]))
        return false;
    uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    value = static_cast<int32_t>(v);
    return true;
}

bool SimClassic::transceive3(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer)
{
    answer.clear();
    // A frame needs at least one command byte plus the two CRC bytes; anything shorter gets no
    // answer.
    if (frame.size() < 3)
        return false;
    if (!SimCardCrypto::crcAOk(frame)) {
        // A corrupted frame also abandons a pending command, so the next frame starts afresh.
        m_pending = NoPending;
        answer = {0x01};
        return true;
    }
    std::vector<uint8_t> cmd(frame.begin(), frame.end() - 2);
    return command(cmd, answer);
}

bool SimClassic::command(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer)
{
    if (m_pending != NoPending) {
        Pending pending = m_pending;
        int block = m_pendingBlock;
        // Cleared before acting, so any answer, NAK included, ends the two-step command.
        m_pending = NoPending;
        if (pending == WriteData) {
            if (cmd.size() != 16) {
                answer = {0x00};
                return true;
            }
            // Block 0 was refused when WRITE was accepted, but trailers may be written.
            setBlock(block, cmd);
            answer = {Ack};
            return true;
        }
        // The operand of a value command: silent when accepted.
        if (cmd.size() != 4) {
            answer = {0x00};
            return true;
        }
        int32_t current = 0;
        value(block, current);
        // The operand is little-endian and signed: FF FF FF FF gives -1.
        int64_t operand = static_cast<int32_t>(cmd[0] | (cmd[1] << 8) | (cmd[2] << 16) |
                                               (static_cast<uint32_t>(cmd[3]) << 24));
        int64_t result = current;
        if (pending == IncrementData)
            result += operand;
        else if (pending == DecrementData)
            result -= operand;
        // The sum is kept in 64 bits so overflow shows: 0x7FFFFFFF plus 1 is above the int32
        // maximum and gives NAK 0x4 with the buffer invalidated.
        if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min()) {
            m_bufferValid = false;
            answer = {0x04};
            return true;
        }
        m_buffer = static_cast<int32_t>(result);
        // The buffer takes the source block's address byte, which TRANSFER later writes into its
        // target.
        m_bufferAddress = m_memory[static_cast<size_t>(block * 16 + 12)];
        m_bufferValid = true;
        return false;
    }

    if (cmd.size() != 2)
        return false;
    int block = cmd[1];
    int32_t current = 0;
    switch (cmd[0]) {
    case 0x30: // READ; key A of a trailer reads as zeros
        if (!validBlock(block)) {
            answer = {0x00};
            return true;
        }
        answer = this->block(block);
        if (isSectorTrailer(block))
            std::fill(answer.begin(), answer.begin() + 6, 0x00);
        answer = SimCardCrypto::withCrcA(answer);
        return true;
    case 0xA0: // WRITE
        if (!validBlock(block) || block == 0) {
            answer = {0x00};
            return true;
        }
        m_pending = WriteData;
        m_pendingBlock = block;
        answer = {Ack};
        return true;
    case 0xC1: // INCREMENT
    case 0xC0: // DECREMENT
    case 0xC2: // RESTORE
        if (!validBlock(block)) {
            answer = {0x00};
            return true;
        }
        // A block without a well-formed value gets NAK 0x4 and also invalidates any earlier
        // buffer.
        if (!value(block, current)) {
            m_bufferValid = false;
            answer = {0x04};
            return true;
        }
        m_pending = cmd[0] == 0xC1 ? IncrementData : cmd[0] == 0xC0 ? DecrementData : RestoreData;
        m_pendingBlock = block;
        answer = {Ack};
        return true;
    case 0xB0: // TRANSFER
        if (!validBlock(block) || block == 0 || isSectorTrailer(block)) {
            answer = {0x00};
            return true;
        }
        if (!m_bufferValid) {
            answer = {0x04};
            return true;
        }
        // The buffer stays valid afterwards, so one result can be transferred into several blocks.
        setValueBlock(block, m_buffer, m_bufferAddress);
        answer = {Ack};
        return true;
    default:
        // HALT and anything unknown: silent.
        return false;
    }
}

void SimClassic::tear(const std::vector<uint8_t>& frame, bool iso4, int keptBytes)
{
    // Only raw frames with a good CRC_A are torn; anything else leaves state alone.
    if (iso4 || frame.size() < 3 || !SimCardCrypto::crcAOk(frame))
        return;
    std::vector<uint8_t> cmd(frame.begin(), frame.end() - 2);
    // Clamped to 0..16: -3 keeps no new bytes, 20 keeps all 16.
    int kept = std::max(0, std::min(keptBytes, 16));
    if (m_pending == WriteData && cmd.size() == 16) {
        std::copy(cmd.begin(), cmd.begin() + kept, m_memory.begin() + m_pendingBlock * 16);
    } else if (m_pending == NoPending && cmd.size() == 2 && cmd[0] == 0xB0 && m_bufferValid &&
               validBlock(cmd[1]) && cmd[1] != 0 && !isSectorTrailer(cmd[1])) {
        // A torn TRANSFER leaves the block half old, half new.
        std::vector<uint8_t> old = block(cmd[1]);
        // The full new value block is built first, then old bytes from kept onward are copied back
        // over it: with kept 4, bytes 0 to 3 are new and 4 to 15 old.
        setValueBlock(cmd[1], m_buffer, m_bufferAddress);
        std::vector<uint8_t> fresh = block(cmd[1]);
        std::copy(old.begin() + kept, old.end(), fresh.begin() + kept);
        setBlock(cmd[1], fresh);
    }
    // A tear ends any two-step command, since the card lost power.
    m_pending = NoPending;
}
