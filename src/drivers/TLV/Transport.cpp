/*
 * Turns messages into checksummed frames on a byte link, and frames from the link back into
 * messages. Sending serializes, frames and writes after dropping pending input. Receiving hunts
 * for the start byte, reads the length, payload and CRC, then hands the payload to the variant's
 * makeMessage. Link time-outs surface as exceptions in read and readBytes, which receivePayload
 * turns into a null reply. transceiveMessage pairs sending and receiving, under m_mutex when the
 * variant asked for locked exchanges.
 */
#include "drivers/TLV/Transport.h"

#include "nfc/Log.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace TLV {

namespace {

constexpr uint8_t StartByte = 0x1A;
// The register after the start byte.
constexpr uint16_t AfterStart = 0x528B;
// What "rz" stands for: tag 1 = 7.
const Transport::Bytes ZmodemStart = {0x01, 0x00, 0x01, 0x07};
// Hex digits that stay readable when the protocol trace masks what a frame
// carries: start byte, length and the command TLV of a request; the result
// TLV of a reply's payload.
constexpr std::size_t ShownFrameDigits = 14;
// Eight digits are four bytes: a one-byte tag, two length bytes and a one-byte value. The 14
// digits of a frame are seven bytes: the start byte and length plus a command TLV of that same
// shape.
constexpr std::size_t ShownReplyDigits = 8;

// Entry 1 comes out as 0x1021: 0x0100 shifts left seven times to 0x8000, and the eighth shift
// drops the top bit and applies the polynomial.
constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
        t[static_cast<std::size_t>(i)] = r;
    }
    return t;
}

std::string shown(const Transport::Bytes& bytes, bool mask, std::size_t digits)
{
    std::string text = String::toHex(bytes);
    // Characters from index digits on become '*'; text no longer than digits is left as it is.
    if (mask)
        for (std::size_t i = digits; i < text.size(); ++i)
            text[i] = '*';
    return text;
}

} // namespace

const std::array<uint16_t, 256> crc16_ccitt_table = makeTable();

Transport::Transport(const char* prefix, bool lockedExchanges) : m_prefix(prefix), m_lockedExchanges(lockedExchanges)
{
}

uint16_t Transport::crc16(uint16_t init, uint8_t byte)
{
    // The table is indexed by the register's high byte xor the input byte, while the register's
    // low byte moves up.
    return static_cast<uint16_t>((init << 8) ^ crc16_ccitt_table[((init >> 8) ^ byte) & 0xFF]);
}

uint16_t Transport::crc16(uint16_t init, const Bytes& bytes)
{
    for (uint8_t b : bytes)
        init = crc16(init, b);
    return init;
}

Transport::Bytes Transport::frame(const Bytes& payload)
{
    Bytes out;
    // Three header bytes and two CRC bytes: a 4-byte payload makes a 9-byte frame.
    out.reserve(payload.size() + 5);
    out.push_back(StartByte);
    out.push_back(static_cast<uint8_t>((payload.size() >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC starts from 0xFFFF and covers the start byte too.
    uint16_t crc = crc16(0xFFFF, out);
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    return out;
}

bool Transport::transmit(const std::shared_ptr<Message>& message)
{
    if (!message)
        return false;
    Bytes out = frame(message->serialize());
    ::Log::debug("[%s] TX (% 3d) : %s", m_prefix, static_cast<int>(out.size()),
                 shown(out, NFC::Log::masksOutgoing(), ShownFrameDigits).c_str());
    return writeBytes(out);
}

bool Transport::receivePayload(int timeoutMs, Bytes& payload)
{
    using Clock = std::chrono::steady_clock;
    setReadTimeout(timeoutMs);
    // The link's per-byte time-out applies to each read, and this deadline also bounds the hunt
    // for the start byte as a whole.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    try {
        int b = read();
        while (b != StartByte) {
            if (b == 'r') {
                if (read() == 'z') {
                    payload = ZmodemStart;
                    return true;
                }
            }
            // Bounded: a link that only ever delivers noise gives up.
            if (Clock::now() > deadline)
                return false;
            b = read();
        }
        Bytes length = readBytes(2);
        std::size_t n = static_cast<std::size_t>(length[0] << 8 | length[1]);
        // The hunt already consumed the start byte, so the running CRC resumes from the register
        // after it instead of from 0xFFFF.
        uint16_t crc = crc16(AfterStart, length);
        // The payload and the two CRC bytes come in one read of n + 2 bytes.
        Bytes rest = readBytes(n + 2);
        payload.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        crc = crc16(crc, payload);
        uint16_t received = static_cast<uint16_t>(rest[n] << 8 | rest[n + 1]);
        ::Log::debug("[%s] RX (% 3d) : %X%04X%s%02X", m_prefix, static_cast<int>(n + 5), StartByte,
                     static_cast<unsigned>(n), shown(payload, NFC::Log::masksIncoming(), ShownReplyDigits).c_str(),
                     received);
        if (received != crc) {
            ::Log::error("[%s] CRC Error (exp=%04X, recv=%04X)", m_prefix, crc, received);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<Message> Transport::receiveMessage(int timeoutMs)
{
    Bytes payload;
    if (!receivePayload(timeoutMs, payload))
        return nullptr;
    return makeMessage(payload);
}

std::shared_ptr<Message> Transport::transceiveMessage(const std::shared_ptr<Message>& message, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    // The lock is held for transmit and receive together, so another thread's exchange cannot slip
    // between a request and its reply.
    if (m_lockedExchanges)
        lock.lock();
    if (!transmit(message))
        return nullptr;
    return receiveMessage(timeoutMs);
}

int Transport::read()
{
    int b = linkRead();
    if (b < 0)
        throw std::runtime_error("Timeout");
    return b;
}

Transport::Bytes Transport::readBytes(std::size_t n)
{
    // A zero count never reaches the link.
    Bytes out = n ? linkReadBytes(n) : Bytes();
    if (out.size() < n)
        throw std::runtime_error("Timeout");
    return out;
}

bool Transport::writeBytes(const Bytes& bytes)
{
    linkDiscardInput();
    return linkWrite(bytes) == bytes.size();
}

void Transport::setReadTimeout(int ms)
{
    // m_readTimeout starts at 0, so a first call with 0 does not reach the link either.
    if (ms == m_readTimeout)
        return;
    linkSetReadTimeout(ms);
    m_readTimeout = ms;
}

} // namespace TLV
