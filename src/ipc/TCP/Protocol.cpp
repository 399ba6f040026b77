/*
 * Frames and parses the TCP command protocol, where every frame is a length byte, an opcode, a
 * direction byte, the data and a two-byte checksum. receive reads one host packet, checks its
 * length, checksum, opcode and direction, answers it with an ACK or NACK and leaves the data in
 * the Packet. The read helpers then pull typed fields out of that data at fixed offsets, and the
 * send helpers build answers through frame. Multi-byte numbers are big-endian, and dates are day,
 * month, then a two-byte year. Only receive's acknowledgements take the optional send lock.
 */
#include "ipc/TCP/Protocol.h"

#include "Vastrel/Log.h"
#include "Vastrel/Time.h"

#include <algorithm>

namespace IPC {
namespace TCP {

namespace {

using Bytes = std::vector<uint8_t>;

// The direction byte: a received packet must carry FromHost, and frame stamps FromService on
// everything sent.
constexpr uint8_t FromHost = 0x00;
constexpr uint8_t FromService = 0x04;
// A length byte of this value is refused with a NACK before its checksum is even looked at.
constexpr unsigned TooLarge = 255;

void send(TCPClient& client, const Bytes& frame)
{
    // A negative result is not handled here; only a partial write closes the client.
    const int sent = client.write(frame);
    if (sent >= 0 && static_cast<size_t>(sent) != frame.size()) {
        // A host that stopped reading: the rest of the frame would be taken
        // for the start of the next one.
        Log::error("[Protocol] Frame not sent in time (%d of %zu bytes); closing the connection.", sent,
                   frame.size());
        client.close();
    }
}

void sendNACK(TCPClient& client, std::mutex* lock)
{
    const Bytes f = Protocol::frame(Protocol::Nack, {});
    // The lock, when given, is held just for the write, so the NACK does not interleave with
    // another writer's frame.
    if (lock) {
        std::lock_guard<std::mutex> guard(*lock);
        send(client, f);
    } else {
        send(client, f);
    }
}

bool refuse(TCPClient& client, std::mutex* lock)
{
    Log::error("[Protocol] Packet validation failed.");
    sendNACK(client, lock);
    return false;
}

uint32_t be(const Bytes& b, size_t at, size_t n)
{
    // Reads n bytes from at as a big-endian number, e.g. bytes 01 F4 give 500. There is no bounds
    // check: every caller checks the data size first.
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + i];
    return v;
}

Date dateAt(const Bytes& b, size_t at)
{
    // Day at at, month at at+1, year as two big-endian bytes at at+2 and at+3, four bytes in all.
    return Date(static_cast<int>(be(b, at + 2, 2)), b[at + 1], b[at]);
}

DateTime dateTimeAt(const Bytes& b, size_t at)
{
    DateTime t;
    t.setDate(dateAt(b, at));
    // The time follows the four date bytes as hour, minute, second, so a timestamp takes seven
    // bytes.
    t.setTime(Time(b[at + 4], b[at + 5], b[at + 6]));
    return t;
}

// The bytes up to the first zero byte, at most n.
std::string textAt(const Bytes& b, size_t at, size_t n)
{
    std::string text;
    // Stops early at a zero byte, so a zero-padded field reads as its text without the padding.
    for (size_t i = at; i < at + n && b[i] != 0; ++i)
        text += static_cast<char>(b[i]);
    return text;
}

void putBE(Bytes& out, uint32_t value, size_t n)
{
    // Writes the low n bytes, most significant first: putBE(out, 0x1234, 2) appends 12 34, and any
    // higher bytes of value are dropped.
    for (size_t i = n; i-- > 0;)
        out.push_back(static_cast<uint8_t>(value >> (8 * i) & 0xFF));
}

// n bytes: the text or bytes, zero-padded or cut.
template <class Seq>
void putFixed(Bytes& out, const Seq& s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0x00);
}

void putDate(Bytes& out, const Date& d)
{
    out.push_back(static_cast<uint8_t>(d.day()));
    out.push_back(static_cast<uint8_t>(d.month()));
    putBE(out, static_cast<uint32_t>(d.year()), 2);
}

// Bytes 0 to 67 of the Card Found and Card Info payloads.
Bytes cardSummary(const Protocol::CardInfo& info)
{
    Bytes d;
    putFixed(d, info.uid, 7);
    d.push_back(0x03);
    // Balance at 8 to 11, user group at 12, expiry date at 13 to 16, blocked flag at 17, name at
    // 18 to 47, student number at 48 to 67.
    putBE(d, info.balance, 4);
    d.push_back(static_cast<uint8_t>(info.userGroup & 0xFF));
    putDate(d, info.expiryDate);
    d.push_back(info.blocked ? 1 : 0);
    putFixed(d, info.passengerName, 30);
    putFixed(d, info.studentSN, 20);
    return d;
}

void sendShort(TCPClient& client, uint8_t opcode)
{
    send(client, Protocol::frame(opcode, {}));
}

} // namespace

uint16_t Protocol::checksum(const Bytes& bytes)
{
    unsigned sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    // Only the low byte of the sum counts: a sum of 0x1305 gives 0x10000 - 0x05 = 0xFFFB, and a
    // low byte of zero gives 0 once 0x10000 is masked.
    return static_cast<uint16_t>((0x10000 - (sum & 0xFF)) & 0xFFFF);
}

Bytes Protocol::frame(uint8_t opcode, const Bytes& data)
{
    Bytes f;
    // The length counts the length byte, opcode and direction plus the data, not the checksum; a
    // frame without data has length 3 and takes five bytes.
    f.push_back(static_cast<uint8_t>(3 + data.size()));
    f.push_back(opcode);
    f.push_back(FromService);
    f.insert(f.end(), data.begin(), data.end());
    // The checksum covers every byte before it, the length byte included.
    const uint16_t sum = checksum(f);
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum & 0xFF));
    return f;
}

bool Protocol::receive(TCPClient& client, Packet& packet, std::mutex* sendLock)
{
    client.setReadTimeout(ReadTimeoutMs);
    const int first = client.read();
    // A failed first read returns false without sending anything to the host.
    if (first < 0)
        return false;
    const unsigned length = static_cast<unsigned>(first);
    Bytes buffer{static_cast<uint8_t>(length)};
    // length + 1 more bytes are wanted: the frame's other length - 1 bytes and the two checksum
    // bytes.
    const int received = client.read(buffer, length + 1);
    if (received < 0 || static_cast<unsigned>(received) < length + 1) {
        Log::error("[Protocol] Incomplete packet received (exp=%d, rcv=%d).", static_cast<int>(length + 1), received);
        sendNACK(client, sendLock);
        return false;
    }
    packet.length = length;
    if (length == TooLarge) {
        Log::debug("[Protocol] Packet too large (cur=%d, max=%d).", TooLarge, TooLarge);
        return refuse(client, sendLock);
    }
    // With the length byte at index 0, the checksum sits at indexes length and length + 1; length
    // 3 puts it at 3 and 4.
    packet.checksum = static_cast<uint16_t>(buffer[length] << 8 | buffer[length + 1]);
    const uint16_t expected = checksum(Bytes(buffer.begin(), buffer.begin() + length));
    if (packet.checksum != expected) {
        Log::debug("[Protocol] Wrong checksum (recv=0x%04x, exp=0x%04x).", packet.checksum, expected);
        return refuse(client, sendLock);
    }
    // Fewer than three bytes leave no room for opcode and direction; since this comes after the
    // checksum test, such a packet is still answered with a NACK.
    if (length < 3)
        return refuse(client, sendLock);
    packet.opcode = buffer[1];
    // ACK and NACK pass through as packets of their own, as do opcodes from 0xE0 up; every other
    // opcode is refused.
    if (packet.opcode == Ack) {
        Log::debug("[Protocol] ACK received.");
    } else if (packet.opcode == Nack) {
        Log::debug("[Protocol] NACK received.");
    } else if (packet.opcode < 0xE0) {
        Log::debug("[Protocol] Opcode not supported (0x%02x).", packet.opcode);
        return refuse(client, sendLock);
    }
    packet.direction = buffer[2];
    if (packet.direction != FromHost) {
        Log::debug("[Protocol] Packet received with wrong direction.");
        return refuse(client, sendLock);
    }
    // The data is everything between the direction byte and the checksum, possibly empty.
    packet.data.assign(buffer.begin() + 3, buffer.begin() + length);
    {
        const Bytes ack = frame(Ack, {});
        // An empty unique_lock locks nothing, so without a sendLock the ACK is written unguarded.
        // Every accepted packet is acknowledged here before the caller sees it, a received ACK or
        // NACK included.
        std::unique_lock<std::mutex> guard;
        if (sendLock)
            guard = std::unique_lock<std::mutex>(*sendLock);
        send(client, ack);
    }
    Log::debug("[Protocol] Packet Received!");
    Log::debug("[Protocol] Length   = %d", static_cast<int>(length));
    Log::debug("[Protocol] Opcode   = 0x%02x", packet.opcode);
    Log::debug("[Protocol] Source   = 0x%02x", packet.direction);
    // Hex dump of the data: two lower-case digits and a space per byte.
    std::string line = "[Protocol] Data     = (" + std::to_string(packet.data.size()) + ") ";
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : packet.data) {
        line += digits[b >> 4];
        line += digits[b & 0x0F];
        line += ' ';
    }
    Log::print(Log::Level::Debug, line);
    Log::debug("[Protocol] Checksum = 0x%04x", packet.checksum);
    return true;
}

// --- payload readers ---

bool Protocol::readDebitCmd(const Packet& p, DateTime& timestamp, uint8_t& tickets, uint32_t& valuePerTicket,
                            std::string& terminalID, uint32_t& routeID)
{
    const Bytes& d = p.data;
    // Timestamp at 0 to 6, tickets at 7, value per ticket at 8 to 11, terminal ID at 12 to 16,
    // route ID at 17 to 20. Extra bytes are ignored, and on false no output is touched.
    if (d.size() < 21)
        return false;
    timestamp = dateTimeAt(d, 0);
    tickets = d[7];
    valuePerTicket = be(d, 8, 4);
    // The terminal ID is copied raw, all five bytes with any zeros, unlike the textAt fields.
    terminalID.assign(d.begin() + 12, d.begin() + 17);
    routeID = be(d, 17, 4);
    return true;
}

bool Protocol::readCreditCmd(const Packet& p, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                             std::string& terminalID)
{
    const Bytes& d = p.data;
    // Timestamp at 0 to 6, expiry date at 7 to 10, amount at 11 to 14, terminal ID at 15 to 19.
    if (d.size() < 20)
        return false;
    timestamp = dateTimeAt(d, 0);
    expiryDate = dateAt(d, 7);
    amount = be(d, 11, 4);
    terminalID.assign(d.begin() + 15, d.begin() + 20);
    return true;
}

bool Protocol::readPersonalizeCmd(const Packet& p, int& cardType, std::string& passengerName, std::string& studentSN,
                                  Date& expiryDate)
{
    const Bytes& d = p.data;
    // Card type at 0, name at 1 to 30, student number at 31 to 50, expiry date at 51 to 54.
    if (d.size() < 55)
        return false;
    cardType = d[0];
    passengerName = textAt(d, 1, 30);
    studentSN = textAt(d, 31, 20);
    expiryDate = dateAt(d, 51);
    return true;
}

bool Protocol::readBlockCmd(const Packet& p, Date& blockDate, int& reason)
{
    if (p.data.size() < 5)
        return false;
    blockDate = dateAt(p.data, 0);
    reason = p.data[4];
    return true;
}

bool Protocol::readBuzzerCmd(const Packet& p, int& kind)
{
    if (p.data.empty())
        return false;
    kind = p.data[0];
    return true;
}

bool Protocol::readLogEntryCmd(const Packet& p, uint64_t& index)
{
    if (p.data.size() < 2)
        return false;
    // Two big-endian bytes, so the index is at most 65535.
    index = be(p.data, 0, 2);
    return true;
}

bool Protocol::readUnlockSAMCmd(const Packet& p, int& first, int& second, int& third, Bytes& data)
{
    // Three one-byte values; everything after them goes to data, which is at least 16 bytes.
    if (p.data.size() < 19)
        return false;
    first = p.data[0];
    second = p.data[1];
    third = p.data[2];
    data.assign(p.data.begin() + 3, p.data.end());
    return true;
}

bool Protocol::readResetCmd(const Packet& p)
{
    // These commands take no data: any payload makes the read fail.
    return p.data.empty();
}

bool Protocol::readSearchCmd(const Packet& p)
{
    return p.data.empty();
}

bool Protocol::readGetInfoCmd(const Packet& p)
{
    return p.data.empty();
}

bool Protocol::readGetVersionCmd(const Packet& p)
{
    return p.data.empty();
}

bool Protocol::readFormatCmd(const Packet& p)
{
    return p.data.empty();
}

// --- answers ---

void Protocol::sendErrorResp(TCPClient& client, int code, const Bytes& data)
{
    // A code byte, then the data cut or zero-padded to seven bytes, so the payload is always eight
    // bytes.
    Bytes d{static_cast<uint8_t>(code & 0xFF)};
    putFixed(d, data, 7);
    send(client, frame(0xC0, d));
}

void Protocol::sendErrorResp(TCPClient& client, int code)
{
    sendErrorResp(client, code, Bytes());
}

void Protocol::sendCardFoundResp(TCPClient& client, const CardInfo& info)
{
    send(client, frame(0xC1, cardSummary(info)));
}

void Protocol::sendCardInfoResp(TCPClient& client, const CardInfo& info)
{
    Bytes d = cardSummary(info);
    // Log capacity, log size and block date follow the 68-byte summary, then 30 zero bytes, for
    // 106 bytes of data.
    putBE(d, info.logCapacity, 2);
    putBE(d, info.logSize, 2);
    putDate(d, info.blockDate);
    d.insert(d.end(), 30, 0x00);
    send(client, frame(0xC4, d));
}

void Protocol::sendLogEntryResp(TCPClient& client, const CardLogEntry& entry, uint64_t index)
{
    Bytes d;
    // Only the low 16 bits of index are sent, the same two bytes readLogEntryCmd reads. The whole
    // entry is 2 + 5 + 4 + 3 + 4 = 18 bytes.
    putBE(d, static_cast<uint32_t>(index & 0xFFFF), 2);
    putFixed(d, entry.terminalID, 5);
    putDate(d, entry.timestamp.date());
    d.push_back(static_cast<uint8_t>(entry.timestamp.hour()));
    d.push_back(static_cast<uint8_t>(entry.timestamp.minute()));
    d.push_back(static_cast<uint8_t>(entry.timestamp.second()));
    putBE(d, static_cast<uint32_t>(entry.amount), 4);
    send(client, frame(0xC5, d));
}

void Protocol::sendVersionResp(TCPClient& client, const std::string& version)
{
    Bytes d;
    // The version is cut or zero-padded to ten bytes, and 31 zero bytes follow.
    putFixed(d, version, 10);
    d.insert(d.end(), 31, 0x00);
    send(client, frame(0xC8, d));
}

void Protocol::sendDebitOKResp(TCPClient& client)
{
    // The OK answers carry no data, so each is a five-byte frame.
    sendShort(client, 0xC2);
}

void Protocol::sendCreditOKResp(TCPClient& client)
{
    sendShort(client, 0xC3);
}

void Protocol::sendPersonalizeOKResp(TCPClient& client)
{
    sendShort(client, 0xC6);
}

void Protocol::sendBlockOKResp(TCPClient& client)
{
    sendShort(client, 0xC7);
}

void Protocol::sendFormatOKResp(TCPClient& client)
{
    sendShort(client, 0xC9);
}

void Protocol::sendUnlockSAMOKResp(TCPClient& client)
{
    sendShort(client, 0xCA);
}

} // namespace TCP
} // namespace IPC
