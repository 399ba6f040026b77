// Arbitrary byte streams from a host through the TCP command protocol: every
// frame the stream holds is received (checked, acknowledged) and its payload
// handed to every payload reader. What counts is that nothing crashes, hangs
// or reads past a buffer on any input.
#include "ipc/TCP/Protocol.h"

#include "Vastrel/Log.h"
#include "Vastrel/TCPClient.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using IPC::TCP::Protocol;

void readPayloads(const Protocol::Packet& p)
{
    DateTime t;
    Date d;
    uint8_t n;
    uint32_t a, b;
    std::string s1, s2;
    int i1, i2, i3;
    uint64_t index;
    std::vector<uint8_t> bytes;
    Protocol::readDebitCmd(p, t, n, a, s1, b);
    Protocol::readCreditCmd(p, t, d, a, s1);
    Protocol::readPersonalizeCmd(p, i1, s1, s2, d);
    Protocol::readBlockCmd(p, d, i1);
    Protocol::readBuzzerCmd(p, i1);
    Protocol::readLogEntryCmd(p, index);
    Protocol::readUnlockSAMCmd(p, i1, i2, i3, bytes);
    Protocol::readResetCmd(p);
    Protocol::readSearchCmd(p);
    Protocol::readGetInfoCmd(p);
    Protocol::readGetVersionCmd(p);
    Protocol::readFormatCmd(p);
}

// Reads what the service wrote back (an ACK or NACK per frame). Unread, its
// answers fill the socket buffer after a few hundred frames and the next one
// blocks the run.
void drainAnswers(int host)
{
    char buffer[512];
    while (::recv(host, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (Log::setLevel(Log::Level::Error), true);
    (void)quiet;
    // Small enough for the socket buffer in one write.
    if (size > 4096)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    (void)!::write(fds[0], data, size);
    // The host has said everything: reads end at once instead of waiting.
    ::shutdown(fds[0], SHUT_WR);
    TCPClient service(fds[1]);
    for (size_t frames = 0; service.connected() && frames <= size; ++frames) {
        Protocol::Packet p;
        if (Protocol::receive(service, p))
            readPayloads(p);
        drainAnswers(fds[0]);
    }
    service.close();
    ::close(fds[0]);
    return 0;
}
