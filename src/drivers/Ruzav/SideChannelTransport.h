#pragma once
// RuzavReader::SideChannelTransport: length-framed messages on the side channel's TCP stream.

#include "drivers/Ruzav/SideChannelMsg.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class TCPClient;

namespace RuzavReader {

// Each message goes as a two-byte big-endian length and the message. A
// received message whose first byte has bit 7 set is a response: it answers
// the command waiting for its code, and one that no command waits for is
// logged and dropped. Any other received message is a notification: it is
// kept for receive(), in arrival order, whether it came before a command or
// while one waited for its answer. Never throws. After a broken frame (a
// lone length byte, fewer bytes than announced) the bytes that follow it
// until the line is quiet are dropped, so they are never read as a length.
// No lock: one caller at a time.
class SideChannelTransport
{
public:
    explicit SideChannelTransport(TCPClient& client);

    // Reads the frames already waiting (notifications kept, responses
    // dropped), then writes the framed message; false (logged) when it could
    // not be written or the readiness check failed.
    bool transmit(const std::shared_ptr<SideChannelMsg>& msg);
    // The next notification: the oldest one kept, else the next to arrive
    // within timeoutMs (a short frame's bytes too); empty when none came.
    std::shared_ptr<SideChannelMsg> receive(int timeoutMs);
    // The response to command `code` within timeoutMs; empty when none came.
    std::shared_ptr<SideChannelMsg> receiveAnswer(uint8_t code, int timeoutMs);
    // The next notification or response to `code` to arrive within
    // timeoutMs, for a caller that counts frames on its own clock. A
    // notification returned here is kept for receive() as well.
    std::shared_ptr<SideChannelMsg> receiveFrame(uint8_t code, int timeoutMs);
    // transmit, then receiveAnswer for the message's code.
    std::shared_ptr<SideChannelMsg> transceive(const std::shared_ptr<SideChannelMsg>& msg, int timeoutMs);
    // The next frame's message bytes, unparsed and unsorted.
    std::vector<uint8_t> readBytes(int timeoutMs);
    // The bytes as they are, without a length.
    bool writeBytes(const std::vector<uint8_t>& bytes);
    // Drops the kept notifications and every frame already waiting.
    void dropPendingMessages();
    // "[Ruzav] %s (% 3d): %s" at debug level; the token of a Tap Result is masked.
    static void printSideChannelMsg(const std::vector<uint8_t>& bytes, const std::string& label);

private:
    // What a read gave: no frame, one dropped (or empty), a notification
    // (kept), the awaited answer.
    enum class Sorted { Nothing, Dropped, Notification, Answer };

    // One frame; false when none arrived.
    bool readFrame(int timeoutMs, std::vector<uint8_t>& message);
    // Reads one frame within timeoutMs and sorts it: a notification is kept,
    // the response to `code` (none when negative) goes to `answer`, any
    // other response is dropped.
    Sorted readSorted(int code, int timeoutMs, std::shared_ptr<SideChannelMsg>& answer);
    // The response to `code` (or, with untilNotification, the first
    // notification) within timeoutMs; empty when none came.
    std::shared_ptr<SideChannelMsg> await(int code, int timeoutMs, bool untilNotification);
    void keep(const std::shared_ptr<SideChannelMsg>& notification);
    // False, with failed set, when the readiness check itself failed.
    bool readable(bool& failed);
    // Sorts the waiting frames; false when the readiness check failed.
    bool drain(bool dropAll);
    void resynchronise();

    TCPClient& m_client;
    std::deque<std::shared_ptr<SideChannelMsg>> m_notifications;
};

} // namespace RuzavReader
