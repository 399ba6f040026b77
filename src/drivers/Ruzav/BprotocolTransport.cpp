/*
 * Frames B- and N-protocol messages into UDP datagrams and reads the terminal's datagrams back
 * into messages. transmit serializes the body, builds the 36-character header, wraps both in STX
 * and ETX, drains stale datagrams and writes through the client. receive waits on the server
 * through readBytes, which filters by sender and size, then splits header from body. The terminal
 * identifier taken from each received header is written into every later header, so a request sent
 * before any answer carries the eight-space default. Both directions are traced to the debug log
 * with the token field masked.
 */
#include "drivers/Ruzav/BprotocolTransport.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/UDPClient.h"
#include "Vastrel/UDPServer.h"

#include <ctime>

namespace RuzavReader {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
// 37: the body starts after STX and the 36-character header.
constexpr std::size_t BodyOffset = 1 + BprotocolTransport::HeaderLength;
// Datagrams already waiting before a request are read away up to this many.
constexpr int MaxStaleDatagrams = 64;

// Which bytes of a datagram hold the bank-card token (the value of field '1').
std::vector<bool> tokenBytes(const std::vector<uint8_t>& bytes)
{
    std::vector<bool> secret(bytes.size(), false);
    if (bytes.size() <= BodyOffset)
        return secret;
    // end is the index of the closing ETX, which is never scanned or masked.
    const std::size_t end = bytes.size() - 1;
    for (std::size_t i = BodyOffset; i + 1 < end; ++i) {
        // A field starts after an FS or GS separator. When its tag byte is the token tag, the
        // bytes after the tag up to the next separator or ETX are marked; the tag itself stays
        // visible.
        if ((bytes[i] == BprotocolMsg::FS || bytes[i] == BprotocolMsg::GS) && bytes[i + 1] == EMVcardToken) {
            for (std::size_t j = i + 2; j < end && bytes[j] != BprotocolMsg::FS && bytes[j] != BprotocolMsg::GS; ++j)
                secret[j] = true;
        }
    }
    return secret;
}

} // namespace

BprotocolTransport::BprotocolTransport(UDPClient& client, UDPServer& server) : m_client(client), m_server(server) {}

std::string BprotocolTransport::prepareHeader(const std::shared_ptr<BprotocolMsg>& msg, std::size_t bodyLength) const
{
    // Fields in order: protocol letter, message-type digit, "01", terminal identifier,
    // YYMMDDhhmmss, "0000", body length in four hex digits and "A5A5". With an 8-character
    // identifier that is 1+1+2+8+12+4+4+4 = 36 characters.
    std::string header = msg->m_isNprotocol ? "N" : "B";
    header += static_cast<char>('0' + msg->m_messageType);
    header += "01";
    header += m_terminalId;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    // substr(2) drops the century, leaving a two-digit year.
    header += std::string(stamp).substr(2);
    header += "0000";
    // High byte, then low byte: a body of 300 bytes gives "012C".
    header += String::format("%02X%02X", static_cast<unsigned>((bodyLength >> 8) & 0xFF),
                             static_cast<unsigned>(bodyLength & 0xFF));
    header += "A5A5";
    return header;
}

void BprotocolTransport::dropPending()
{
    // available(0) polls without waiting. The bound keeps the loop finite while datagrams keep
    // arriving, and a failed receive ends it early.
    for (int i = 0; i < MaxStaleDatagrams && m_server.available(0); ++i) {
        std::vector<unsigned char> data;
        std::string address;
        unsigned short port = 0;
        if (!m_server.receive(data, address, port, MaxDatagram + 1))
            return;
        Log::debug("[Ruzav] Datagram waiting before the request dropped (%zu bytes from %s)", data.size(),
                   address.c_str());
    }
}

bool BprotocolTransport::transmit(const std::shared_ptr<BprotocolMsg>& msg)
{
    std::vector<uint8_t> body = msg->serialize();
    std::string header = prepareHeader(msg, body.size());
    std::vector<uint8_t> datagram;
    // 38 bytes cover STX, the header and ETX.
    datagram.reserve(body.size() + 38);
    datagram.push_back(STX);
    datagram.insert(datagram.end(), header.begin(), header.end());
    datagram.insert(datagram.end(), body.begin(), body.end());
    datagram.push_back(ETX);
    // Draining happens just before the send, so an answer left over from an earlier request is not
    // taken for the answer to this one.
    dropPending();
    printBprotocolMsg(datagram, "TX");
    return writeBytes(datagram);
}

bool BprotocolTransport::writeBytes(const std::vector<uint8_t>& bytes)
{
    if (!m_client.send(bytes)) {
        Log::error("[Ruzav] UDP send() returned error: %s", m_client.error());
        return false;
    }
    return true;
}

std::vector<uint8_t> BprotocolTransport::readBytes(int timeoutMs)
{
    const std::string terminal = m_client.address();
    const double start = Clock::monotonicMillis();
    for (;;) {
        // The remaining time is recomputed on each pass, so datagrams dropped below do not stretch
        // the total wait past timeoutMs.
        int left = timeoutMs - static_cast<int>(Clock::elapsedMonotonicMillis(start));
        if (left < 0)
            left = 0;
        if (!m_server.available(left)) {
            Log::error("[Ruzav] UDP timeout occurred");
            return {};
        }
        std::vector<unsigned char> data;
        std::string address;
        unsigned short port = 0;
        // Asking for one byte more than MaxDatagram lets an oversized datagram be recognised
        // below.
        if (!m_server.receive(data, address, port, MaxDatagram + 1)) {
            Log::error("[Ruzav] UDP receive() returned error: %s", m_server.error());
            return {};
        }
        // With no connected address, every datagram is dropped until the time-out.
        if (terminal.empty() || address != terminal) {
            Log::debug("[Ruzav] Datagram from %s:%u dropped: not the terminal", address.c_str(), port);
            continue;
        }
        if (data.size() > MaxDatagram) {
            Log::error("[Ruzav] Datagram of more than %zu bytes dropped", MaxDatagram);
            continue;
        }
        printBprotocolMsg(data, "RX");
        return data;
    }
}

std::shared_ptr<BprotocolMsg> BprotocolTransport::receive(int timeoutMs)
{
    std::vector<uint8_t> bytes = readBytes(timeoutMs);
    if (bytes.size() <= BodyOffset)
        return nullptr;
    // Bytes 5 to 12 are the identifier field, after STX, the letter, the type digit and "01".
    m_terminalId.assign(bytes.begin() + 5, bytes.begin() + 13);
    std::shared_ptr<BprotocolMsg> msg;
    // 38 bytes are STX, header and ETX with no body, which gives an empty message.
    if (bytes.size() == BodyOffset + 1)
        msg = BprotocolMsg::make();
    else
        msg = BprotocolMsg::make(std::vector<uint8_t>(bytes.begin() + BodyOffset, bytes.end() - 1));
    // Header byte 2 is the message-type digit.
    msg->m_messageType = static_cast<MessageType>(static_cast<int>(bytes[2]) - '0');
    return msg;
}

std::shared_ptr<BprotocolMsg> BprotocolTransport::transceive(const std::shared_ptr<BprotocolMsg>& msg, int timeoutMs)
{
    if (!transmit(msg))
        return nullptr;
    return receive(timeoutMs);
}

void BprotocolTransport::printBprotocolMsg(const std::vector<uint8_t>& bytes, const std::string& label)
{
    std::vector<bool> secret = tokenBytes(bytes);
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        hex += secret[i] ? std::string("**") : String::format("%02X", bytes[i]);
    std::string ascii;
    // The ASCII line skips the first and last byte, and shows separators as dots.
    for (std::size_t i = 1; i + 1 < bytes.size(); ++i) {
        uint8_t b = bytes[i];
        if (secret[i])
            ascii += '*';
        else if (b == BprotocolMsg::FS || b == BprotocolMsg::GS)
            ascii += '.';
        else
            ascii += static_cast<char>(b);
    }
    const std::string bar(50, '=');
    Log::debug("%s %s %s", bar.c_str(), label.c_str(), bar.c_str());
    Log::debug("[Ruzav] (% 5d): %s", static_cast<int>(bytes.size()), hex.c_str());
    Log::debug("[Ruzav] (ASCII): %s", ascii.c_str());
    Log::debug("%s", std::string(104, '=').c_str());
}

} // namespace RuzavReader
