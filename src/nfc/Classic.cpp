/*
 * Drives the block and value-block commands of a Classic card over the tag's ISO/IEC 14443 link.
 * Every frame goes through send(), which appends the CRC_A and exchanges the frame through the
 * link's TDX3. acknowledge() and checkResponse() turn the answer into an Error, and checkACK()
 * reads one-byte answers by their low nibble. Writes and value commands take two frames: a command
 * the card must acknowledge, then a data frame, which is sent only after the first returns None.
 * Copying a value is a RESTORE into the transfer buffer followed by a TRANSFER, so those two calls
 * must run in that order.
 */
#include "nfc/Classic.h"

#include "nfc/Crypto.h"
#include "nfc/ISO14443.h"

#include <map>
#include <utility>

namespace NFC {

namespace {

// MIFARE Classic commands (NXP MF1S50yyX).
constexpr uint8_t CmdRead = 0x30;
constexpr uint8_t CmdWrite = 0xA0;
constexpr uint8_t CmdTransfer = 0xB0;
constexpr uint8_t CmdRestore = 0xC2;
constexpr uint8_t CmdIncrement = 0xC1;
constexpr uint8_t CmdDecrement = 0xC0;

// One row of AckTable: a 4-bit card answer and the Error it maps to. Several answers share one
// code, such as 0x2, 0x5 and 0x7 for EEPROMWriteError.
struct AckEntry {
    uint8_t answer;
    Classic::Error code;
};

// The card's 4-bit answers.
constexpr AckEntry AckTable[] = {
    {0xA, Classic::None},          {0x0, Classic::InvalidArgument},  {0x1, Classic::InvalidCrc},
    {0x2, Classic::EEPROMWriteError}, {0x4, Classic::CounterOverflow}, {0x5, Classic::EEPROMWriteError},
    {0x6, Classic::OtherError},    {0x7, Classic::EEPROMWriteError}, {0x9, Classic::OtherError},
};

// A block number travels as one frame byte, so only 0 to 255 are accepted. validBlock(256) is
// false, and nothing is sent.
bool validBlock(int block)
{
    return block >= 0 && block <= 0xFF;
}

} // namespace

// Hands the link, kind, UID and ATS to Tag; constructing the object sends no frame.
Classic::Classic(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats,
                 Type type)
    : Tag(std::move(link), type, uid, ats)
{
}

Classic::~Classic() = default;

std::shared_ptr<Classic> Classic::make(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid,
                                       const std::vector<uint8_t>& ats, Type type)
{
    return std::make_shared<Classic>(std::move(link), uid, ats, type);
}

Classic::Error Classic::login(const std::vector<uint8_t>&, KeyType, int)
{
    return Unknown;
}

Classic::Error Classic::readValueBlock(int, int&)
{
    return Unknown;
}

Classic::Error Classic::writeValueBlock(int, int)
{
    return Unknown;
}

uint16_t Classic::CRC(const std::vector<uint8_t>& data) const
{
    return Crypto::crc16(data);
}

// Rebuilds the lookup from AckTable on each call and matches only the low nibble, so 0xFA and 0x0A
// both give None. A nibble that is not in the table, such as 0x3, gives Unknown.
Classic::Error Classic::checkACK(uint8_t answer) const
{
    std::map<uint8_t, Error> table;
    for (const auto& entry : AckTable)
        table[entry.answer] = entry.code;
    auto it = table.find(answer & 0x0F);
    return it == table.end() ? Unknown : it->second;
}

// A one-byte answer is read as an ACK/NAK whatever n is. Otherwise the answer must be n data bytes
// plus two CRC bytes (18 for a 16-byte READ), and the CRC_A run over the data and its own CRC
// comes to 0 when the frame is intact.
Classic::Error Classic::checkResponse(const std::vector<uint8_t>& answer, size_t n) const
{
    if (answer.empty())
        return InvalidResponseSize;
    if (answer.size() == 1)
        return checkACK(answer[0]);
    if (answer.size() != n + 2)
        return InvalidResponseSize;
    return CRC(answer) == 0 ? None : InvalidCrc;
}

bool Classic::send(std::vector<uint8_t> frame, std::vector<uint8_t>& answer)
{
    // The CRC goes after the frame, low byte first, which is the layout the zero-residue check in
    // checkResponse() relies on for answers.
    uint16_t crc = CRC(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    // A tag without a link reports false, which every caller turns into Timeout.
    auto link = iso14443();
    return link && link->TDX3(frame, answer);
}

// One byte is an ACK or NAK. Three bytes are taken as a one-byte answer with its CRC_A and count
// as None when the CRC checks. Any other length is InvalidResponseSize.
Classic::Error Classic::acknowledge(std::vector<uint8_t> frame)
{
    std::vector<uint8_t> answer;
    if (!send(std::move(frame), answer))
        return Timeout;
    switch (answer.size()) {
    case 0:
        return InvalidResponseSize;
    case 1:
        return checkACK(answer[0]);
    case 3:
        return CRC(answer) == 0 ? None : InvalidCrc;
    default:
        return InvalidResponseSize;
    }
}

Classic::Error Classic::readDataBlock(int block, std::vector<uint8_t>& out)
{
    if (!validBlock(block))
        return InvalidArgument;
    std::vector<uint8_t> answer;
    if (!send({CmdRead, static_cast<uint8_t>(block)}, answer))
        return Timeout;
    Error code = checkResponse(answer, 16);
    if (code != None)
        return code;
    // An ACK alone carries no block.
    if (answer.size() == 1)
        return InvalidResponseSize;
    // Keeps the 16 data bytes and drops the two CRC bytes, which checkResponse() has already
    // verified.
    out.assign(answer.begin(), answer.begin() + 16);
    return None;
}

Classic::Error Classic::writeDataBlock(int block, const std::vector<uint8_t>& data)
{
    // A block holds 16 bytes; more would be lost without notice.
    if (!validBlock(block) || data.size() > 16)
        return InvalidArgument;
    // The card must acknowledge the WRITE command before the data frame goes out; a NAK or silence
    // here stops the write before any data is sent.
    Error code = acknowledge({CmdWrite, static_cast<uint8_t>(block)});
    if (code != None)
        return code;
    std::vector<uint8_t> bytes = data;
    // Short data is zero-filled, so 10 bytes go out as those 10 bytes followed by 6 zero bytes.
    bytes.resize(16, 0x00);
    return acknowledge(std::move(bytes));
}

Classic::Error Classic::transferValueBlock(uint8_t block)
{
    return acknowledge({CmdTransfer, block});
}

Classic::Error Classic::valueCommand(uint8_t command, int block, const std::vector<uint8_t>& data)
{
    if (!validBlock(block))
        return InvalidArgument;
    Error code = acknowledge({command, static_cast<uint8_t>(block)});
    if (code != None)
        return code;
    // The card stays silent after the data when it accepts it, so a missing
    // answer is success; a NAK it does send is not.
    std::vector<uint8_t> answer;
    // A failed send, meaning no answer, counts as success here, and so does an answer of any
    // length other than one byte.
    if (send(data, answer) && answer.size() == 1)
        return checkACK(answer[0]);
    return None;
}

Classic::Error Classic::restoreValueBlock(uint8_t block)
{
    // RESTORE uses the same two-frame exchange as INCREMENT and DECREMENT, with four zero bytes as
    // its data frame.
    return valueCommand(CmdRestore, block, {0x00, 0x00, 0x00, 0x00});
}

// Gives the value as four bytes, least significant first: 300 (0x12C) gives 2C 01 00 00, and -1
// gives FF FF FF FF through the unsigned cast.
static std::vector<uint8_t> valueBytes(int value)
{
    uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Classic::Error Classic::incrementValueBlock(int block, int value)
{
    return valueCommand(CmdIncrement, block, valueBytes(value));
}

Classic::Error Classic::decrementValueBlock(int block, int value)
{
    return valueCommand(CmdDecrement, block, valueBytes(value));
}

Classic::Error Classic::copyValueBlock(int source, int destination)
{
    // Both block numbers are checked before any frame is sent, so a bad destination never leaves a
    // restored transfer buffer behind.
    if (!validBlock(source) || !validBlock(destination))
        return InvalidArgument;
    Error code = restoreValueBlock(static_cast<uint8_t>(source));
    if (code != None)
        return code;
    // Reached only when RESTORE succeeded, so the transfer buffer holds the source's value when it
    // is transferred.
    return transferValueBlock(static_cast<uint8_t>(destination));
}

} // namespace NFC
