#include "drivers/Ruzav/SideChannelTransport.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/TCPClient.h"

#include <exception>

namespace RuzavReader {

namespace {

constexpr uint8_t TapResult = 0x53;
// A Tap Result carries the token from its fifth data byte on.
constexpr std::size_t TokenOffset = 5;
constexpr int DrainReadMs = 1;
// After a broken frame, bytes are dropped until the line is quiet this long.
constexpr int QuietMs = 50;
constexpr int MaxDrainedFrames = 256;

// Hex of a message (from `offset` in bytes), the token of a Tap Result masked.
std::string traceText(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    std::string hex = String::toHex(bytes);
    if (bytes.size() > offset + TokenOffset && bytes[offset] == TapResult)
        hex.replace(2 * (offset + TokenOffset), std::string::npos, 2 * (bytes.size() - offset - TokenOffset), '*');
    return hex;
}

void trace(const std::vector<uint8_t>& bytes, std::size_t offset, const char* label)
{
    Log::debug("[Ruzav] %s (% 3d): %s", label, static_cast<int>(bytes.size()), traceText(bytes, offset).c_str());
}

} // namespace

SideChannelTransport::SideChannelTransport(TCPClient& client) : m_client(client) {}

bool SideChannelTransport::readable(bool& failed)
{
    try {
        return m_client.available(0);
    } catch (const std::exception& e) {
        Log::error("[Ruzav] Side channel readiness check failed: %s", e.what());
        failed = true;
        return false;
    }
}

void SideChannelTransport::resynchronise()
{
    m_client.setReadTimeout(QuietMs);
    unsigned char buffer[256];
    for (int i = 0; i < 4096; ++i) {
        int n = m_client.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        Log::debug("[Ruzav] %d bytes of a broken frame dropped", n);
        if (n < static_cast<int>(sizeof buffer))
            break;
    }
}

bool SideChannelTransport::readFrame(int timeoutMs, std::vector<uint8_t>& message)
{
    message.clear();
    // A read time-out of 0 would wait without limit.
    m_client.setReadTimeout(timeoutMs > 0 ? timeoutMs : 1);
    unsigned char length[2];
    int n = m_client.read(length, 2);
    if (n == 1) {
        Log::error("[Ruzav] Error receiving %d bytes", 2);
        resynchronise();
        return false;
    }
    if (n != 2)
        return false;
    const int expected = length[0] * 256 + length[1];
    if (expected == 0)
        return true;
    n = m_client.read(message, static_cast<unsigned long>(expected));
    if (n == expected) {
        trace(message, 0, "RX");
        return true;
    }
    Log::error("[Ruzav] Error receiving %d bytes", expected);
    resynchronise();
    return !message.empty();
}

bool SideChannelTransport::drain()
{
    std::vector<uint8_t> frame;
    bool failed = false;
    for (int i = 0; i < MaxDrainedFrames && readable(failed); ++i) {
        if (!readFrame(DrainReadMs, frame) && !m_client.connected())
            break;
    }
    return !failed;
}

void SideChannelTransport::dropPendingMessages()
{
    drain();
}

bool SideChannelTransport::transmit(const std::shared_ptr<SideChannelMsg>& msg)
{
    if (!drain()) {
        Log::error("[Ruzav] Error sending TCP message");
        return false;
    }
    std::vector<uint8_t> body = msg->serialize();
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 2);
    frame.push_back(static_cast<uint8_t>((body.size() >> 8) & 0xFF));
    frame.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    trace(frame, 2, "TX");
    int written = m_client.write(frame);
    if (written != static_cast<int>(frame.size())) {
        Log::error("[Ruzav] Error sending TCP message");
        return false;
    }
    return true;
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::receive(int timeoutMs)
{
    std::vector<uint8_t> message;
    if (!readFrame(timeoutMs, message) || message.empty())
        return nullptr;
    return SideChannelMsg::make(message);
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::transceive(const std::shared_ptr<SideChannelMsg>& msg,
                                                                 int timeoutMs)
{
    if (!transmit(msg))
        return nullptr;
    return receive(timeoutMs);
}

std::vector<uint8_t> SideChannelTransport::readBytes(int timeoutMs)
{
    std::vector<uint8_t> message;
    readFrame(timeoutMs, message);
    return message;
}

bool SideChannelTransport::writeBytes(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || m_client.write(bytes) != static_cast<int>(bytes.size())) {
        Log::error("[Ruzav] Error sending TCP message");
        return false;
    }
    return true;
}

void SideChannelTransport::printSideChannelMsg(const std::vector<uint8_t>& bytes, const std::string& label)
{
    trace(bytes, 0, label.c_str());
}

} // namespace RuzavReader
