// The receive rules of both transports over real links: a pseudo-terminal
// for the T2151 variant, a socket pair for the cVEND variant.

#include "drivers/T2151/Transport.h"
#include "drivers/cVEND/Transport.h"
#include "support/CardLogLines.h"

#include "Vastrel/Log.h"
#include "Vastrel/SerialPort.h"
#include "Vastrel/TCPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The device end of a pseudo-terminal and the driver's port on the other.
class PtyLink
{
public:
    PtyLink()
    {
        char name[256];
        EXPECT_EQ(0, ::openpty(&master, &slave, name, nullptr, nullptr));
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        EXPECT_TRUE(port.open(name, 115200, -1));
    }
    ~PtyLink()
    {
        port.close();
        ::close(master);
        ::close(slave);
    }
    void device(const Bytes& bytes) { EXPECT_EQ(ssize_t(bytes.size()), ::write(master, bytes.data(), bytes.size())); }
    // Waits until the driver's end holds n bytes unread: the terminal hands
    // written bytes over later, on a busy machine much later.
    bool waiting(int n)
    {
        for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
            int queued = 0;
            if (::ioctl(slave, TIOCINQ, &queued) == 0 && queued >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    Bytes fromDriver()
    {
        Bytes out(512);
        ssize_t n = ::read(master, out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    int master = -1, slave = -1;
    SerialPort port;
};

Bytes ok()
{
    return TLV::Transport::frame({0x02, 0x00, 0x01, 0x00});
}

TEST(TlvReceive, StartPairAndResynchronisation)
{
    PtyLink link;
    T2151::Transport t(link.port);

    // "rz" where a start byte is awaited stands for tag 1 = 7 at once.
    link.device({0x00, 0x72, 0x7A});
    auto m = t.receive(1000);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(std::list<int>{1}, m->tags());
    EXPECT_EQ(7, m->popInt(1));

    // The byte after an "r" is dropped unexamined, even a start byte.
    Bytes wire = {0x72};
    Bytes f = ok();
    wire.insert(wire.end(), f.begin(), f.end());
    wire.insert(wire.end(), f.begin(), f.end());
    link.device(wire);
    m = t.receive(1000);
    ASSERT_TRUE(m) << "the second frame";
    EXPECT_EQ(0, m->popInt(2));
    EXPECT_FALSE(t.receive(300)) << "nothing else waits";
}

TEST(TlvReceive, BadCrcSilenceAndShortFrames)
{
    PtyLink link;
    T2151::Transport t(link.port);

    Bytes swapped = ok();
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    CardLogLines log;
    link.device(swapped);
    EXPECT_FALSE(t.receive(1000));
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[T2151] CRC Error (exp=62A4, recv=A462)"}));

    auto start = Clock::now();
    EXPECT_FALSE(t.receive(1000)) << "silence";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    link.device({0x1A, 0x00, 0x08, 0x02, 0x00});
    EXPECT_FALSE(t.receive(300)) << "cut short";
}

// A line that delivers bytes other than the start byte without end still
// gives up once the time-out has passed.
TEST(TlvReceive, EndlessNoiseIsBounded)
{
    PtyLink link;
    T2151::Transport t(link.port);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        Bytes chunk(64, 0x55);
        while (!stop) {
            (void)!::write(link.master, chunk.data(), chunk.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto start = Clock::now();
    auto m = t.receive(500);
    auto took = Clock::now() - start;
    stop = true;
    noise.join();
    EXPECT_FALSE(m);
    EXPECT_LT(took, std::chrono::seconds(20)) << "generous, for a loaded machine";
}

TEST(TlvTransmit, SerialFlushesWhatWaitsBeforeWriting)
{
    PtyLink link;
    T2151::Transport t(link.port);
    link.device(ok()); // a late reply
    ASSERT_TRUE(link.waiting(int(ok().size())));
    auto request = T2151::Message::make();
    request->pushInt(1, 1, 1);
    ASSERT_TRUE(t.transmit(request));
    EXPECT_EQ(TLV::Transport::frame({0x01, 0x00, 0x01, 0x01}), link.fromDriver());
    EXPECT_FALSE(t.receive(300)) << "the late reply went with the flush";
}

// A socket pair stands in for the TCP connection.
class SocketLink
{
public:
    SocketLink()
    {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        device = sv[0];
        client = TCPClient(sv[1]);
    }
    ~SocketLink()
    {
        client.close();
        if (device >= 0)
            ::close(device);
    }
    void send(const Bytes& bytes) { EXPECT_EQ(ssize_t(bytes.size()), ::write(device, bytes.data(), bytes.size())); }

    int device = -1;
    TCPClient client;
};

TEST(TlvTransmit, NetworkDropsALateReplyBeforeTheNextRequest)
{
    SocketLink link;
    cvend::Transport t(link.client);
    link.send(ok()); // late: its request gave up already; queued once sent
    std::thread device([&] {
        Bytes in(64);
        ssize_t n = ::read(link.device, in.data(), in.size());
        if (n > 0)
            link.send(TLV::Transport::frame({0x02, 0x00, 0x01, 0x05}));
    });
    auto request = cvend::Message::make();
    request->pushInt(1, 1, 2);
    auto reply = t.transceive(request, 20000);
    device.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(5, reply->popInt(2)) << "this request's reply, not the late one";
}

TEST(TlvReceive, NetworkPeerClosedGivesNothingAtOnce)
{
    SocketLink link;
    cvend::Transport t(link.client);
    ::close(link.device);
    link.device = -1;
    // Far short of the time-out, however busy the machine.
    auto start = Clock::now();
    EXPECT_FALSE(t.receive(120000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

} // namespace
