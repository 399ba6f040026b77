#pragma once
// A host of the TCP command protocol for tests: connects to the service,
// sends framed commands and reads the frames that come back.

#include "ipc/TCP/Protocol.h"
#include "ipc/TCP/Service.h"

#include "Vastrel/TCPClient.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tcptest {

using Bytes = std::vector<uint8_t>;

// Payloads of the host's commands, laid out as the protocol has them.
inline Bytes date(int y, int m, int d)
{
    return {static_cast<uint8_t>(d), static_cast<uint8_t>(m), static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y)};
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes bigEndian32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// Dated 2024-12-31 23:59:59 at terminal T0001, route 0x1234.
inline Bytes debit(uint8_t tickets, uint32_t value)
{
    const Bytes d = cat(cat(date(2024, 12, 31), {23, 59, 59, tickets}), bigEndian32(value));
    return cat(d, {'T', '0', '0', '0', '1', 0x00, 0x00, 0x12, 0x34});
}

// Dated 2024-12-31 23:59:59 at terminal T0002, expiry 2026-01-01.
inline Bytes credit(uint32_t amount)
{
    const Bytes d = cat(cat(cat(date(2024, 12, 31), {23, 59, 59}), date(2026, 1, 1)), bigEndian32(amount));
    return cat(d, {'T', '0', '0', '0', '2'});
}

// Serial number "S", expiry 2027-06-30.
inline Bytes personalize(uint8_t type, const std::string& name)
{
    Bytes d(55, 0x00);
    d[0] = type;
    std::copy(name.begin(), name.end(), d.begin() + 1);
    d[31] = 'S';
    const Bytes e = date(2027, 6, 30);
    std::copy(e.begin(), e.end(), d.begin() + 51);
    return d;
}

// The port the service listens on, once it does (up to 10 s); 0 if never.
inline unsigned short listeningPort(const IPC::TCP::Service& service)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service.listeningPort() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service.listeningPort();
}

class Host
{
public:
    // Connects to 127.0.0.1:port.
    bool connect(unsigned short port)
    {
        try {
            m_client.setConnectTimeout(5000);
            m_client.connect("127.0.0.1", port);
        } catch (const std::exception&) {
            return false;
        }
        return m_client.connected();
    }
    void close() { m_client.close(); }
    TCPClient& client() { return m_client; }

    static Bytes frame(uint8_t opcode, const Bytes& data = {})
    {
        Bytes f{static_cast<uint8_t>(3 + data.size()), opcode, 0x00};
        f.insert(f.end(), data.begin(), data.end());
        const uint16_t sum = IPC::TCP::Protocol::checksum(f);
        f.push_back(static_cast<uint8_t>(sum >> 8));
        f.push_back(static_cast<uint8_t>(sum & 0xFF));
        return f;
    }

    bool send(uint8_t opcode, const Bytes& data = {}) { return sendRaw(frame(opcode, data)); }
    bool sendRaw(const Bytes& bytes) { return m_client.write(bytes) == static_cast<int>(bytes.size()); }

    // The next whole frame within timeoutMs; empty on time-out or end of file.
    Bytes next(int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        m_client.setReadTimeout(100);
        int length = -1;
        while (length < 0 && m_client.connected() && std::chrono::steady_clock::now() < end)
            length = m_client.read();
        if (length < 0)
            return {};
        Bytes f{static_cast<uint8_t>(length)};
        m_client.setReadTimeout(5000);
        if (m_client.read(f, static_cast<unsigned long>(length) + 1) != length + 1)
            return {};
        return f;
    }

    // Whether the service closed the connection within timeoutMs; frames
    // still on their way are skipped.
    bool endOfFile(int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        m_client.setReadTimeout(100);
        while (m_client.connected() && std::chrono::steady_clock::now() < end)
            m_client.read();
        return !m_client.connected();
    }

private:
    TCPClient m_client;
};

} // namespace tcptest
