/*
 * Frames the side channel over a TCP client: each frame is a two-byte big-endian length and a body
 * whose first byte is a command code, with the high bit marking an answer to that command.
 * readSorted sorts incoming frames: notifications go into a queue of at most 256 that receive
 * serves oldest first, the awaited answer is handed back, and stray answers are dropped. transmit
 * first drains whatever is already readable through the same sorting, so answers already waiting
 * are dropped before the new command goes out. A broken frame makes resynchronise discard bytes
 * until the line is quiet.
 */
#include "drivers/Ruzav/SideChannelTransport.h"

#include "Vastrel/Clock.h"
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
// Caps one drain at 256 frames so a peer that keeps sending cannot hold transmit in the loop.
constexpr int MaxDrainedFrames = 256;
// Notifications kept while nobody reads them; the oldest goes first.
constexpr std::size_t MaxKeptNotifications = 256;
constexpr uint8_t ResponseBit = 0x80;
// Masked answer codes lie in 0 to 127, so -1 matches none and readSorted drops every answer while
// nothing waits.
constexpr int NoCommand = -1;

// Hex of a message (from `offset` in bytes), the token of a Tap Result masked.
std::string traceText(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    std::string hex = String::toHex(bytes);
    // Masking starts at the fifth byte after the code byte, two hex digits per byte; a 12-byte Tap
    // Result at offset 0 shows bytes 0 to 4 and 14 asterisks for bytes 5 to 11.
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
        // available(0) polls without waiting; an exception counts as nothing readable and sets
        // failed, which makes transmit refuse to send.
        return m_client.available(0);
    } catch (const std::exception& e) {
        Log::error("[Ruzav] Side channel readiness check failed: %s", e.what());
        failed = true;
        return false;
    }
}

void SideChannelTransport::resynchronise()
{
    // The read time-out stays at QuietMs until readFrame sets it again; reads of up to 256 bytes
    // go on while each fills the buffer, at most 4096 of them.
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
    // A single length byte means the stream is out of step and is resynchronised; no bytes at all
    // is a plain time-out and leaves the stream alone.
    if (n == 1) {
        Log::error("[Ruzav] Error receiving %d bytes", 2);
        resynchronise();
        return false;
    }
    if (n != 2)
        return false;
    // Length bytes 0x01 0x02 give 258; a length of 0 yields an empty message, which readSorted
    // drops.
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

void SideChannelTransport::keep(const std::shared_ptr<SideChannelMsg>& notification)
{
    // When the queue is full, the oldest unread notification is discarded to make room.
    if (m_notifications.size() >= MaxKeptNotifications) {
        Log::error("[Ruzav] %d notifications unread ===> Drop the oldest", static_cast<int>(m_notifications.size()));
        m_notifications.pop_front();
    }
    m_notifications.push_back(notification);
}

SideChannelTransport::Sorted SideChannelTransport::readSorted(int code, int timeoutMs,
                                                              std::shared_ptr<SideChannelMsg>& answer)
{
    std::vector<uint8_t> message;
    if (!readFrame(timeoutMs, message))
        return Sorted::Nothing;
    if (message.empty())
        return Sorted::Dropped;
    auto msg = SideChannelMsg::make(message);
    // Without the high bit the frame is a notification and is queued even while a command's answer
    // is awaited.
    if (!(message[0] & ResponseBit)) {
        keep(msg);
        return Sorted::Notification;
    }
    // E.g. a first byte of 0xB1 answers command 0x31.
    const int answered = message[0] & ~ResponseBit;
    if (answered == code) {
        answer = msg;
        return Sorted::Answer;
    }
    if (code == NoCommand)
        Log::error("[Ruzav] Answer to 0x%02X without a waiting command ===> Dropped", answered);
    else
        Log::error("[Ruzav] Answer to 0x%02X while waiting for 0x%02X ===> Dropped", answered, code);
    return Sorted::Dropped;
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::await(int code, int timeoutMs, bool untilNotification)
{
    const double start = Clock::monotonicMillis();
    for (;;) {
        // The remaining time is recomputed on each pass and is never below 1 ms, so a spent budget
        // still gets one short read before the deadline test returns null.
        const int left = timeoutMs - static_cast<int>(Clock::monotonicMillis() - start);
        std::shared_ptr<SideChannelMsg> answer;
        switch (readSorted(code, left > 0 ? left : 1, answer)) {
        case Sorted::Answer:
            return answer;
        case Sorted::Notification:
            if (untilNotification)
                return m_notifications.back();
            break;
        case Sorted::Nothing:
            // A read that got nothing on a closed connection ends the wait at once instead of
            // spinning until the deadline.
            if (!m_client.connected())
                return nullptr;
            break;
        case Sorted::Dropped:
            break;
        }
        if (Clock::monotonicMillis() - start >= timeoutMs)
            return nullptr;
    }
}

bool SideChannelTransport::drain(bool dropAll)
{
    std::vector<uint8_t> frame;
    bool failed = false;
    for (int i = 0; i < MaxDrainedFrames && readable(failed); ++i) {
        std::shared_ptr<SideChannelMsg> none;
        // dropAll throws frames away unread, answers and notifications alike; otherwise
        // notifications are kept and answers dropped.
        const bool read = dropAll ? readFrame(DrainReadMs, frame)
                                  : readSorted(NoCommand, DrainReadMs, none) != Sorted::Nothing;
        if (!read && !m_client.connected())
            break;
    }
    // Only a failed readiness check reports false; a closed connection just ends the loop.
    return !failed;
}

void SideChannelTransport::dropPendingMessages()
{
    // The queue is cleared before the socket is drained, so no earlier notification survives.
    m_notifications.clear();
    drain(true);
}

bool SideChannelTransport::transmit(const std::shared_ptr<SideChannelMsg>& msg)
{
    if (!drain(false)) {
        Log::error("[Ruzav] Error sending TCP message");
        return false;
    }
    std::vector<uint8_t> body = msg->serialize();
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 2);
    // A 300-byte body gives the prefix 0x01 0x2C.
    frame.push_back(static_cast<uint8_t>((body.size() >> 8) & 0xFF));
    frame.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    // Offset 2 makes traceText look for the Tap Result code after the two length bytes.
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
    // Queued notifications are served before the socket is read; with an empty queue it waits for
    // the next notification and drops any answers read meanwhile.
    if (m_notifications.empty() && !await(NoCommand, timeoutMs, true))
        return nullptr;
    auto next = m_notifications.front();
    m_notifications.pop_front();
    return next;
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::receiveAnswer(uint8_t code, int timeoutMs)
{
    return await(code, timeoutMs, false);
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::receiveFrame(uint8_t code, int timeoutMs)
{
    return await(code, timeoutMs, true);
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::transceive(const std::shared_ptr<SideChannelMsg>& msg,
                                                                 int timeoutMs)
{
    if (!transmit(msg))
        return nullptr;
    const std::vector<uint8_t> body = msg->serialize();
    // The awaited code is the sent command's first byte without the high bit; an empty body waits
    // for code 0.
    return receiveAnswer(body.empty() ? 0 : static_cast<uint8_t>(body[0] & ~ResponseBit), timeoutMs);
}

std::vector<uint8_t> SideChannelTransport::readBytes(int timeoutMs)
{
    std::vector<uint8_t> message;
    // A raw read with no sorting, so a notification read here is not queued; a failed read gives
    // an empty vector.
    readFrame(timeoutMs, message);
    return message;
}

bool SideChannelTransport::writeBytes(const std::vector<uint8_t>& bytes)
{
    // An empty buffer is refused before anything is written.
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
