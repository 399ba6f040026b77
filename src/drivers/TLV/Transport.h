#pragma once
// TLV::Transport: the 0x1A frame of the TLV readers over a byte link.

#include "drivers/TLV/Message.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZModem;

namespace TLV {

// CRC-16/CCITT-FALSE a byte at a time: entry i is i << 8 run through eight
// steps of the polynomial 0x1021.
extern const std::array<uint16_t, 256> crc16_ccitt_table;

// Frame: 0x1A, payload length (2 bytes, big-endian), payload, CRC over all
// of that (2 bytes, big-endian). The two characters "rz" where a start byte
// is awaited stand for the payload 01 00 01 07 (the device starts a ZMODEM
// receiver). The variants supply the link, the message kind, the log prefix
// and whether a whole exchange runs under the transport's lock.
class Transport
{
public:
    using Bytes = std::vector<uint8_t>;

    virtual ~Transport() = default;

    bool transmit(const std::shared_ptr<Message>& message);
    // The next frame as a parsed message; null on time-out, a short frame or
    // a bad CRC. Bytes before a start byte are dropped for at most timeoutMs
    // (on the monotonic clock): endless noise gives null in bounded time.
    std::shared_ptr<Message> receiveMessage(int timeoutMs);
    std::shared_ptr<Message> transceiveMessage(const std::shared_ptr<Message>& message, int timeoutMs);

    // One byte; throws std::runtime_error "Timeout" when none came.
    int read();
    // Exactly n bytes; throws std::runtime_error "Timeout" on a shortfall.
    Bytes readBytes(std::size_t n);
    // The pending input is dropped first, so that a late reply is never
    // taken for the next request's.
    bool writeBytes(const Bytes& bytes);
    void setReadTimeout(int ms);

    static uint16_t crc16(uint16_t init, const Bytes& bytes);
    static uint16_t crc16(uint16_t init, uint8_t byte);
    // The frame of a payload, CRC included.
    static Bytes frame(const Bytes& payload);

    // A ZMODEM engine on the raw link, for the firmware transfer.
    virtual std::unique_ptr<ZModem> zmodem() = 0;
    // A message of the variant, parsed from the payload.
    virtual std::shared_ptr<Message> makeMessage(const Bytes& payload) const = 0;

protected:
    Transport(const char* prefix, bool lockedExchanges);

    // One byte, -1 when none came within the read time-out.
    virtual int linkRead() = 0;
    // At most n bytes, fewer on a time-out.
    virtual Bytes linkReadBytes(std::size_t n) = 0;
    // The count written.
    virtual std::size_t linkWrite(const Bytes& bytes) = 0;
    virtual void linkDiscardInput() = 0;
    virtual void linkSetReadTimeout(int ms) = 0;

private:
    bool receivePayload(int timeoutMs, Bytes& payload);

    const char* m_prefix;
    bool m_lockedExchanges;
    std::mutex m_mutex;
    int m_readTimeout = 0;
};

} // namespace TLV
