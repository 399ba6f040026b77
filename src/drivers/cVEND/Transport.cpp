#include "drivers/cVEND/Transport.h"

#include "Vastrel/TCPClient.h"
#include "Vastrel/ZModem.h"

#include <exception>

namespace cvend {

namespace {

// More than any late reply can hold: a peer that floods the connection
// cannot keep the drain going.
constexpr std::size_t MaxDiscarded = 4 * 65540;

} // namespace

Transport::Transport(TCPClient& client) : MessageTransport("cvend", true), m_client(client) {}

std::unique_ptr<ZModem> Transport::zmodem()
{
    return std::make_unique<ZModem>(m_client);
}

int Transport::linkRead()
{
    return m_client.read();
}

Transport::Bytes Transport::linkReadBytes(std::size_t n)
{
    Bytes out;
    while (out.size() < n) {
        int b = m_client.read();
        if (b < 0)
            break;
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

std::size_t Transport::linkWrite(const Bytes& bytes)
{
    int n = m_client.write(bytes);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void Transport::linkDiscardInput()
{
    // A late reply still waiting would be taken for the next request's.
    try {
        for (std::size_t dropped = 0; dropped < MaxDiscarded && m_client.available(0); ++dropped)
            if (m_client.read() < 0)
                break;
    } catch (const std::exception&) {
        // The connection failed; the write that follows reports it.
    }
}

void Transport::linkSetReadTimeout(int ms)
{
    m_client.setReadTimeout(ms);
}

} // namespace cvend
