/*
 * Builds MIFARE Ultralight command frames, appends CRC_A low byte first, sends them with TDX3 over
 * the tag's ISO14443 link and checks the answer. exchange is the common path: a one-byte answer is
 * read through checkACK, an answer of n+2 bytes must leave a CRC residue of 0, and its first n
 * bytes are returned. Commands without data pass n = 0 and expect an ACK. The Ultralight C
 * authentication steps go through exchangeWithStatus, which expects 9 bytes led by a status byte.
 * checkTearingEvent and vcsl also accept a lone ACK in place of their one data byte.
 */
#include "nfc/Ultralight.h"

#include "nfc/ISO14443.h"

#include <map>
#include <utility>

namespace NFC {

namespace {

// MIFARE Ultralight commands (NXP data sheets).
constexpr uint8_t CmdRead = 0x30;
constexpr uint8_t CmdFastRead = 0x3A;
constexpr uint8_t CmdWrite = 0xA2;
constexpr uint8_t CmdCompWrite = 0xA0;
constexpr uint8_t CmdGetVersion = 0x60;
constexpr uint8_t CmdReadSig = 0x3C;
constexpr uint8_t CmdReadCnt = 0x39;
constexpr uint8_t CmdIncrCnt = 0xA5;
constexpr uint8_t CmdCheckTearing = 0x3E;
constexpr uint8_t CmdPwdAuth = 0x1B;
constexpr uint8_t CmdAuthenticate = 0x1A;
constexpr uint8_t CmdAuthenticate2 = 0xAF;
constexpr uint8_t CmdVcsl = 0x4B;

constexpr uint8_t Ack = 0x0A;
// The card's status in front of its cryptogram in the two Ultralight C
// authentication answers.
constexpr uint8_t StatusMoreFrames = 0xAF;
constexpr uint8_t StatusOk = 0x00;

} // namespace

Ultralight::Ultralight(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid,
                       const std::vector<uint8_t>& ats)
    : Tag(std::move(link), MifareUltralight, uid, ats)
{
}

Ultralight::~Ultralight() = default;

// Maps a one-byte answer: Ack gives None, the listed NAK values map to their errors, and any other
// byte gives Unknown.
Ultralight::Error Ultralight::checkACK(uint8_t answer) const
{
    switch (answer) {
    case 0x0A:
        return None;
    case 0x00:
        return InvalidArgument;
    case 0x01:
        return InvalidCrc;
    case 0x02:
    case 0x05:
    case 0x07:
        return EEPROMWriteError;
    case 0x04:
        return CounterOverflow;
    case 0x06:
    case 0x09:
        return OtherError;
    default:
        return Unknown;
    }
}

Ultralight::Error Ultralight::checkResponse(const std::vector<uint8_t>& answer, size_t n) const
{
    // An empty answer has neither an ACK nor data.
    if (answer.empty())
        return InvalidResponseSize;
    // A single byte is read as ACK or NAK even when data was expected. exchange then rejects an
    // ACK in that case.
    if (answer.size() == 1)
        return checkACK(answer[0]);
    // Example: read expects n = 16, so anything other than 18 bytes fails.
    if (answer.size() != n + 2)
        return InvalidResponseSize;
    // Over data and CRC together the CRC_A of an intact answer is 0.
    return CRC(answer) == 0 ? None : InvalidCrc;
}

std::string Ultralight::errorToStr(int code)
{
    // The static table is built once, on the first call. Codes not in it get the fallback text.
    static const std::map<int, std::string> Table = {
        {None, "None"},
        {InvalidArgument, "InvalidArgument"},
        {InvalidCrc, "InvalidCrc"},
        {CounterOverflow, "CounterOverflow"},
        {EEPROMWriteError, "EEPROMWriteError"},
        {OtherError, "OtherError"},
        {Timeout, "Timeout"},
        {InvalidResponseSize, "InvalidResponseSize"},
        {Unknown, "Unknown"},
    };
    auto it = Table.find(code);
    return it == Table.end() ? "Unkown" : it->second;
}

uint16_t Ultralight::CRC(const std::vector<uint8_t>& data) const
{
    // ISO/IEC 14443-3 CRC_A: x^16 + x^12 + x^5 + 1 reflected, preset 0x6363.
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        uint8_t b = byte ^ static_cast<uint8_t>(crc & 0xFF);
        b ^= static_cast<uint8_t>(b << 4);
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

Ultralight::Error Ultralight::exchange(std::vector<uint8_t> frame, size_t n, std::vector<uint8_t>* data,
                                       std::vector<uint8_t>* raw)
{
    // frame is taken by value, so appending the CRC leaves the caller's vector unchanged. The CRC
    // covers only the command bytes.
    uint16_t crc = CRC(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));

    std::vector<uint8_t> answer;
    auto link = iso14443();
    // A missing link is reported like a failed transceive, as Timeout.
    bool ok = link && link->TDX3(frame, answer);
    // raw is filled before any check, so callers can look at a failed answer. It is empty when
    // there is no link.
    if (raw)
        *raw = answer;
    if (!ok)
        return Timeout;

    Error code = checkResponse(answer, n);
    if (code != None)
        return code;
    // A lone ACK to a command that returns data carries none.
    if (n > 0 && answer.size() == 1)
        return InvalidResponseSize;
    if (data)
        data->assign(answer.begin(), answer.begin() + static_cast<long>(n));
    return None;
}

Ultralight::Error Ultralight::exchangeWithStatus(std::vector<uint8_t> frame, uint8_t status,
                                                 std::vector<uint8_t>& data)
{
    std::vector<uint8_t> answer;
    // 9 bytes are one status byte and an 8-byte cryptogram, so data receives 8 bytes.
    Error code = exchange(std::move(frame), 9, &answer);
    if (code != None)
        return code;
    // Only the expected status byte makes the cryptogram valid.
    if (answer[0] != status)
        return Unknown;
    data.assign(answer.begin() + 1, answer.end());
    return None;
}

Ultralight::Error Ultralight::read(uint8_t page, std::vector<uint8_t>& data)
{
    return exchange({CmdRead, page}, 16, &data);
}

Ultralight::Error Ultralight::fastRead(uint8_t firstPage, uint8_t count, std::vector<uint8_t>& data)
{
    // The arithmetic is done in int, so an overflow is caught. Example: first page 0xF0 with count
    // 0x20 reaches 0x10F, which is refused.
    if (count == 0 || firstPage + count - 1 > 0xFF)
        return InvalidArgument;
    uint8_t lastPage = static_cast<uint8_t>(firstPage + count - 1);
    // Each page is 4 bytes. Example: count 3 expects 12 data bytes plus 2 CRC bytes.
    return exchange({CmdFastRead, firstPage, lastPage}, 4u * count, &data);
}

Ultralight::Error Ultralight::write(uint8_t page, const std::vector<uint8_t>& data)
{
    // The data length is not checked here; the card's answer decides.
    std::vector<uint8_t> frame = {CmdWrite, page};
    frame.insert(frame.end(), data.begin(), data.end());
    return exchange(std::move(frame), 0, nullptr);
}

Ultralight::Error Ultralight::compWrite(uint8_t page, const std::vector<uint8_t>& data)
{
    // Two phases, each acknowledged: the command frame, then a 16-byte data frame. The data frame
    // is sent only after the first ACK.
    Error code = exchange({CmdCompWrite, page}, 0, nullptr);
    if (code != None)
        return code;
    std::vector<uint8_t> block = data;
    // The data is cut or zero-padded to 16 bytes.
    block.resize(16, 0x00);
    return exchange(std::move(block), 0, nullptr);
}

Ultralight::Error Ultralight::getVersion(std::vector<uint8_t>& version)
{
    std::vector<uint8_t> raw;
    Error code = exchange({CmdGetVersion}, 8, &version, &raw);
    // The payment terminal's way of saying it could not run the command.
    if (code == Timeout && raw == std::vector<uint8_t>(8, 0x99))
        return TerminalError;
    return code;
}

Ultralight::Error Ultralight::readSignature(std::vector<uint8_t>& signature)
{
    return exchange({CmdReadSig, 0x00}, 32, &signature);
}

Ultralight::Error Ultralight::readCounter(uint8_t counter, int& value)
{
    std::vector<uint8_t> data;
    Error code = exchange({CmdReadCnt, counter}, 3, &data);
    if (code == None)
        value = data[0] | (data[1] << 8) | (data[2] << 16);
    return code;
}

Ultralight::Error Ultralight::incrCounter(uint8_t counter, int value)
{
    // The counters are 24 bits wide; anything else would be cut silently.
    if (value < 0 || value > 0xFFFFFF)
        return InvalidArgument;
    // The value goes little-endian into three bytes, followed by a 0x00 byte. Example: 0x000100
    // becomes 00 01 00 00.
    return exchange({CmdIncrCnt, counter, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
                     static_cast<uint8_t>((value >> 16) & 0xFF), 0x00},
                    0, nullptr);
}

Ultralight::Error Ultralight::checkTearingEvent(uint8_t counter, uint8_t& flag)
{
    std::vector<uint8_t> data;
    std::vector<uint8_t> raw;
    Error code = exchange({CmdCheckTearing, counter}, 1, &data, &raw);
    // A lone ACK counts as success and is reported as the flag value Ack.
    if (code == InvalidResponseSize && raw.size() == 1 && raw[0] == Ack) {
        flag = Ack;
        return None;
    }
    if (code == None)
        flag = data[0];
    return code;
}

Ultralight::Error Ultralight::authenticatePass(uint32_t password, uint16_t& pack)
{
    std::vector<uint8_t> data;
    // PWD_AUTH carries the password most significant byte first.
    Error code = exchange({CmdPwdAuth, static_cast<uint8_t>(password >> 24), static_cast<uint8_t>(password >> 16),
                           static_cast<uint8_t>(password >> 8), static_cast<uint8_t>(password)},
                          2, &data);
    if (code == None)
        pack = static_cast<uint16_t>((data[0] << 8) | data[1]);
    return code;
}

Ultralight::Error Ultralight::authenticatePass(const std::vector<uint8_t>& password, std::vector<uint8_t>& pack)
{
    std::vector<uint8_t> frame = {CmdPwdAuth};
    // The password bytes are sent as given, without a length check.
    frame.insert(frame.end(), password.begin(), password.end());
    return exchange(std::move(frame), 2, &pack);
}

std::string Ultralight::packMismatch(const std::string& lead)
{
    // The "4x" is what the hosts have always seen after the received PACK.
    return lead + " (exp=****, recv=****4x)";
}

Ultralight::Error Ultralight::authenticatePart1(std::vector<uint8_t>& ekRndB)
{
    // The answer must start with StatusMoreFrames; ekRndB receives the 8 bytes after it.
    return exchangeWithStatus({CmdAuthenticate, 0x00}, StatusMoreFrames, ekRndB);
}

Ultralight::Error Ultralight::authenticatePart2(const std::vector<uint8_t>& token, std::vector<uint8_t>& ekRndA)
{
    // The token follows the second authentication command, and the answer must lead with StatusOk.
    std::vector<uint8_t> frame = {CmdAuthenticate2};
    frame.insert(frame.end(), token.begin(), token.end());
    return exchangeWithStatus(std::move(frame), StatusOk, ekRndA);
}

Ultralight::Error Ultralight::vcsl(const std::vector<uint8_t>& installationId, uint32_t pcdCapabilities,
                                   uint8_t& vctid)
{
    std::vector<uint8_t> frame = {CmdVcsl};
    std::vector<uint8_t> id = installationId;
    // The installation ID is cut or zero-padded to 16 bytes, and the capabilities follow as 4
    // little-endian bytes, so the frame has 21 bytes before its CRC.
    id.resize(16, 0x00);
    frame.insert(frame.end(), id.begin(), id.end());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<uint8_t>(pcdCapabilities >> (8 * i)));

    std::vector<uint8_t> data;
    std::vector<uint8_t> raw;
    Error code = exchange(std::move(frame), 1, &data, &raw);
    // As in checkTearingEvent, a lone ACK counts as success and gives the value Ack.
    if (code == InvalidResponseSize && raw.size() == 1 && raw[0] == Ack) {
        vctid = Ack;
        return None;
    }
    if (code == None)
        vctid = data[0];
    return code;
}

} // namespace NFC
