#pragma once
// RuzavReader::SideChannelTransport: length-framed messages on the side channel's TCP stream.

#include "drivers/Ruzav/SideChannelMsg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCPClient;

namespace RuzavReader {

// Each message goes as a two-byte big-endian length and the message. Frames
// that wait before a command are read and dropped, so the first frame after
// it is its answer. Never throws. After a broken frame (a lone length byte,
// fewer bytes than announced) the bytes that follow it until the line is
// quiet are dropped, so they are never read as a length. No lock: one
// caller at a time.
class SideChannelTransport
{
public:
    explicit SideChannelTransport(TCPClient& client);

    // Drops waiting frames, then writes the framed message; false (logged)
    // when it could not be written or the readiness check failed.
    bool transmit(const std::shared_ptr<SideChannelMsg>& msg);
    // The next frame within timeoutMs, parsed (a short frame's bytes too);
    // empty when no message byte arrived.
    std::shared_ptr<SideChannelMsg> receive(int timeoutMs);
    std::shared_ptr<SideChannelMsg> transceive(const std::shared_ptr<SideChannelMsg>& msg, int timeoutMs);
    // The next frame's message bytes, unparsed.
    std::vector<uint8_t> readBytes(int timeoutMs);
    // The bytes as they are, without a length.
    bool writeBytes(const std::vector<uint8_t>& bytes);
    // Reads and drops every frame already waiting.
    void dropPendingMessages();
    // "[Ruzav] %s (% 3d): %s" at debug level; the token of a Tap Result is masked.
    static void printSideChannelMsg(const std::vector<uint8_t>& bytes, const std::string& label);

private:
    // One frame; false when none arrived.
    bool readFrame(int timeoutMs, std::vector<uint8_t>& message);
    // False, with failed set, when the readiness check itself failed.
    bool readable(bool& failed);
    // dropPendingMessages; false when the readiness check failed.
    bool drain();
    void resynchronise();

    TCPClient& m_client;
};

} // namespace RuzavReader
