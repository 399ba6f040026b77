/*
 * Exercises TCPClient and TCPServer over real loopback sockets: connecting, the connect, read,
 * write and accept time-outs, behaviour when unconnected or after the peer closes, line and
 * formatted output, socket options, and listen errors. The TcpPair fixture opens a listener on a
 * kernel-chosen port, a connected client and the accepted server-side peer, which tests use to
 * send and read raw bytes. Raw POSIX calls beside the classes build awkward cases such as a closed
 * port or a listener that drops SYNs, and read back options through the client's native
 * descriptor. Failures are matched against exact strerror text.
 */
#include "Vastrel/TCPClient.h"
#include "Vastrel/TCPServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock adjustments cannot distort the measured durations.
long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const char* Loopback = "127.0.0.1";

// getNative hands back a pointer to the descriptor int. Tests use it to query socket options and
// to check whether the client kept the same socket.
int fdOf(TCPClient& c)
{
    return *static_cast<int*>(c.getNative());
}

// The text a failing call gives, or "" when it did not throw.
template <typename F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A loopback listener on a free port and one connected client with its
// server-side end.
class TcpPair : public testing::Test
{
protected:
    // Port 0 makes the kernel choose a free port, which port() then reports. The 2000 ms accept
    // time-out keeps a failed connect from hanging the test, and each ASSERT ends the test early
    // if a step fails.
    void SetUp() override
    {
        server.listen(0, Loopback);
        ASSERT_TRUE(server.listening());
        client.connect(Loopback, server.port());
        ASSERT_TRUE(client.connected());
        server.setTimeout(2000);
        peer = server.accept();
        ASSERT_TRUE(peer.connected());
    }
    // Tests may already have closed client or peer. Closing again just returns -1, as the
    // NotConnected test shows.
    void TearDown() override
    {
        client.close();
        peer.close();
        server.close();
    }

    void peerSends(const std::string& bytes)
    {
        // print returns the count of bytes sent, so this asserts that the whole string went out in
        // one call.
        ASSERT_EQ(static_cast<int>(bytes.size()), peer.print(bytes));
    }

    std::string peerReceives(unsigned long count)
    {
        // read appends up to count bytes to got, giving up after 2000 ms without data.
        peer.setReadTimeout(2000);
        std::vector<unsigned char> got;
        peer.read(got, count);
        return std::string(got.begin(), got.end());
    }

    TCPServer server;
    TCPClient client;
    TCPClient peer;
};

// A port on loopback where nothing listens.
unsigned short closedPort()
{
    // Binding to port 0 obtains a free loopback port, and closing the socket without listening
    // leaves nothing accepting connections there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(TcpPair, ConnectToTheSameAddressKeepsTheConnection)
{
    // Connecting again to the address already in use is expected to be a no-op: the descriptor
    // stays the same and, with a 0 ms accept time-out, the server finds no second connection.
    int before = fdOf(client);
    // Seen from the server side, the peer's port is the client's local ephemeral port.
    unsigned short local = peer.port();
    client.connect(Loopback, server.port());
    EXPECT_EQ(before, fdOf(client));
    EXPECT_EQ(Loopback, client.address());
    EXPECT_EQ(server.port(), client.port());
    EXPECT_EQ(Loopback, peer.address());
    EXPECT_EQ(local, peer.port());

    // No second connection reached the server.
    server.setTimeout(0);
    EXPECT_FALSE(server.accept().connected());
}

TEST(TcpClient, RefusedConnectThrowsTheSystemText)
{
    unsigned short port = closedPort();
    // The refusal must surface as the same strerror text whether the connect time-out is 0 or 500.
    for (int timeout : {0, 500}) {
        SCOPED_TRACE(timeout);
        TCPClient c;
        c.setConnectTimeout(timeout);
        EXPECT_EQ(std::strerror(ECONNREFUSED), thrownText([&] { c.connect(Loopback, port); }));
        EXPECT_FALSE(c.connected());
    }
}

TEST(TcpClient, ConnectTimeoutAgainstAListenerThatDropsSyns)
{
    // A listener with a zero backlog and one connection waiting in it: the
    // kernel drops every further SYN, so a connect gets no answer.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // A backlog of 0 holds only the one connection the filler makes, so every later SYN gets no
    // reply.
    ASSERT_EQ(0, ::listen(lfd, 0));
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    TCPClient c;
    c.setConnectTimeout(100);
    auto start = Clock::now();
    EXPECT_EQ("Connect timeout", thrownText([&] { c.connect(Loopback, ntohs(a.sin_port)); }));
    long took = msSince(start);
    // The 90 ms floor against a 100 ms time-out leaves slack for timer granularity.
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 20000); // far below the system's own connect time-out
    EXPECT_FALSE(c.connected());
    ::close(filler);
    ::close(lfd);
}

TEST(TcpClient, UnresolvableHostThrows)
{
    TCPClient c;
    // Empty labels make the name unresolvable. Only a non-empty message is required, since
    // resolver texts vary.
    EXPECT_NE("", thrownText([&] { c.connect("no..such..host", 80); }));
    EXPECT_FALSE(c.connected());
}

TEST(TcpClient, NotConnected)
{
    // Every I/O call on a client that never connected fails with -1, false or empty values. Even
    // print("") gives -1, while a connected client returns 0 for it.
    TCPClient c;
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(-1, c.read());
    unsigned char buf[4];
    EXPECT_EQ(-1, c.read(buf, 4));
    EXPECT_EQ(-1, c.write('x'));
    EXPECT_EQ(-1, c.print("abc"));
    EXPECT_EQ(-1, c.print(""));
    EXPECT_FALSE(c.available(0));
    std::string line;
    EXPECT_FALSE(c.getline(line));
    EXPECT_EQ(-1, c.close());
    EXPECT_EQ("", c.address());
    EXPECT_EQ(0, c.port());
}

TEST_F(TcpPair, ReadTimeoutReturnsWhatCameAndKeepsTheSocket)
{
    client.setReadTimeout(50);
    peerSends("abcd");
    unsigned char buf[10];
    auto start = Clock::now();
    // The read waits for all 10 bytes until the 50 ms time-out and then returns the 4 that came,
    // hence the 40 ms lower bound.
    EXPECT_EQ(4, client.read(buf, 10));
    EXPECT_GE(msSince(start), 40);
    EXPECT_EQ(0, std::memcmp(buf, "abcd", 4));

    // A time-out with nothing received gives 0 for a buffer read but -1 for the single-byte read,
    // and neither closes the socket. A zero-length read returns 0.
    EXPECT_EQ(0, client.read(buf, 10));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(-1, client.read());
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(0, client.read(buf, 0));

    std::vector<unsigned char> data{'>'};
    peerSends("xyz");
    // The vector overload appends after the existing '>' and returns only the count it added.
    EXPECT_EQ(3, client.read(data, 3));
    EXPECT_EQ((std::vector<unsigned char>{'>', 'x', 'y', 'z'}), data);
    EXPECT_EQ(0, client.read(data, 2));
    EXPECT_EQ(4u, data.size());
}

TEST_F(TcpPair, PeerCloseClosesTheClient)
{
    client.setReadTimeout(1000);
    peer.close();
    // With the peer closed, the read sees end of stream, returns -1 and marks the client
    // unconnected.
    EXPECT_EQ(-1, client.read());
    EXPECT_FALSE(client.connected());
}

TEST_F(TcpPair, PeerCloseAfterSomeBytesGivesMinusOne)
{
    client.setReadTimeout(1000);
    peerSends("ab");
    peer.close();
    unsigned char buf[10];
    // Two bytes were still pending before end of stream, yet the buffer read returns -1 rather
    // than 2. Once closed, the vector overload adds nothing.
    EXPECT_EQ(-1, client.read(buf, 10));
    EXPECT_FALSE(client.connected());
    std::vector<unsigned char> data;
    EXPECT_EQ(-1, client.read(data, 1));
    EXPECT_TRUE(data.empty());
}

TEST_F(TcpPair, WritingToAClosedPeerFailsWithoutSigpipe)
{
    peer.close();
    std::vector<unsigned char> chunk(4096, 'w');
    int result = 0;
    // Early writes can still succeed after the peer closed, because the kernel buffers them until
    // the reset arrives. So the loop keeps writing 4096-byte chunks, up to 100 times with 5 ms
    // pauses, until -1. A SIGPIPE would kill the test process, so reaching the checks shows none
    // was raised.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = client.write(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(client.connected());
}

TEST_F(TcpPair, GetlineDropsCarriageReturns)
{
    client.setReadTimeout(100);
    // Lines end at LF, and every CR is dropped, even mid-line ("x\ry" reads as "xy").
    peerSends("ab\r\ncd\nx\ry");
    std::string line;
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("ab", line);
    line.clear();
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("cd", line);
    // The line is not cleared first, and a time-out keeps what came.
    line = "<";
    EXPECT_FALSE(client.getline(line));
    EXPECT_EQ("<xy", line);
    EXPECT_TRUE(client.connected());
    peerSends("\n");
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ("<xy", line);
}

// println adds "\r\n", so "x" sends 3 bytes. printf output is cut to 255 characters, so 300 'p's
// send only 255.
TEST_F(TcpPair, TextOutput)
{
    EXPECT_EQ(3, client.println("x"));
    EXPECT_EQ("x\r\n", peerReceives(3));

    std::string longText(300, 'p');
    EXPECT_EQ(255, client.printf("%s", longText.c_str()));
    EXPECT_EQ(std::string(255, 'p'), peerReceives(255));
    EXPECT_EQ(7, client.printf("%d-%s", 42, "abcd"));
    EXPECT_EQ("42-abcd", peerReceives(7));

    EXPECT_EQ(0, client.print(""));
    EXPECT_EQ(0, client.write(std::vector<unsigned char>{}));
    EXPECT_EQ(1, client.write(static_cast<unsigned char>(0xff)));
    EXPECT_EQ(2, client.write(std::vector<unsigned char>{0x00, 0x0d}));
    EXPECT_EQ(std::string("\xff\x00\x0d", 3), peerReceives(3));

    peer.setReadTimeout(1000);
    client.print("Q");
    EXPECT_EQ('Q', peer.read());
}

TEST_F(TcpPair, WriteTimeoutReturnsTheCountSent)
{
    // The peer never reads: once both socket buffers are full, a send waits
    // for the write time-out.
    client.setWriteTimeout(50);
    // 64 MiB far exceeds both socket buffers, so the send stops at the 50 ms write time-out and
    // returns a partial count, leaving the connection open. The following single byte finds the
    // buffers still full and returns 0.
    std::vector<unsigned char> big(64 * 1024 * 1024, 'z');
    int sent = client.write(big);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(0, client.write(static_cast<unsigned char>('z')));
    EXPECT_TRUE(client.connected());
}

TEST_F(TcpPair, Available)
{
    auto start = Clock::now();
    // With no data, available waits out the full 100 ms. Once a byte has arrived it returns true,
    // and a 0 ms call polls without waiting while the byte stays unread.
    EXPECT_FALSE(client.available(100));
    EXPECT_GE(msSince(start), 90);
    peerSends("k");
    EXPECT_TRUE(client.available(1000));
    EXPECT_TRUE(client.available(0));
}

TEST_F(TcpPair, OptionsApplyWhileConnected)
{
    int fd = fdOf(client);
    // intOpt and timeOpt read option values straight from the client's descriptor. timeOpt
    // converts a timeval to milliseconds.
    auto intOpt = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(0, ::getsockopt(fd, level, name, &v, &len));
        return v;
    };
    auto timeOpt = [fd](int name) {
        timeval tv{};
        socklen_t len = sizeof tv;
        EXPECT_EQ(0, ::getsockopt(fd, SOL_SOCKET, name, &tv, &len));
        return tv.tv_sec * 1000 + tv.tv_usec / 1000;
    };
    // Keep-alive starts off, so the check after the setters shows they act on the open socket at
    // once.
    EXPECT_EQ(0, intOpt(SOL_SOCKET, SO_KEEPALIVE));
    client.setKeepAlive(true);
    client.setKeepAliveTime(60);
    client.setKeepAliveInterval(30);
    client.setKeepAliveProbes(1);
    client.setReadTimeout(1500);
    client.setWriteTimeout(2250);
    EXPECT_EQ(1, intOpt(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(60, intOpt(IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(30, intOpt(IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(1, intOpt(IPPROTO_TCP, TCP_KEEPCNT));
    EXPECT_NEAR(1500, timeOpt(SO_RCVTIMEO), 10);
    EXPECT_NEAR(2250, timeOpt(SO_SNDTIMEO), 10); // kernel ticks round it
}

TEST(TcpClient, SettingsSurviveCloseAndApplyOnConnect)
{
    TCPServer server;
    server.listen(0, Loopback);
    // Options set before any connect are expected on the new socket in both rounds, so they
    // persist across close and are applied anew on each connect.
    TCPClient c;
    c.setKeepAlive(true);
    c.setKeepAliveTime(61);
    c.setKeepAliveInterval(31);
    c.setKeepAliveProbes(2);
    c.setReadTimeout(750);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        c.connect(Loopback, server.port());
        int fd = fdOf(c);
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
        EXPECT_EQ(61, v);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
        EXPECT_EQ(31, v);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
        EXPECT_EQ(2, v);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
        EXPECT_EQ(1, v);
        timeval tv{};
        len = sizeof tv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        EXPECT_NEAR(750, tv.tv_sec * 1000 + tv.tv_usec / 1000, 10);
        server.setTimeout(1000);
        // Accepting clears the pending connection from the server queue before the next round
        // connects.
        TCPClient peer = server.accept();
        peer.close();
        EXPECT_EQ(0, c.close());
        EXPECT_FALSE(c.connected());
    }
    server.close();
}

TEST(TcpServer, AcceptTimeouts)
{
    TCPServer server;
    server.listen(0, Loopback);
    EXPECT_EQ(Loopback, server.address());
    EXPECT_NE(0, server.port());

    // A time-out of 0 returns at once, 100 waits about that long, and -1 waits without limit for
    // the client connecting from the thread 50 ms later.
    server.setTimeout(0);
    auto start = Clock::now();
    EXPECT_FALSE(server.accept().connected());
    EXPECT_LT(msSince(start), 5000); // the default waits without limit

    server.setTimeout(100);
    start = Clock::now();
    EXPECT_FALSE(server.accept().connected());
    EXPECT_GE(msSince(start), 90);

    // Waiting without limit picks up a connection that comes later.
    server.setTimeout(-1);
    TCPClient c;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.connect(Loopback, server.port());
    });
    TCPClient peer = server.accept();
    t.join();
    EXPECT_TRUE(peer.connected());
    EXPECT_EQ(Loopback, peer.address());
    c.close();
    peer.close();
    // The first close succeeds, and a second close on the stopped server returns -1.
    EXPECT_EQ(0, server.close());
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(-1, server.close());
}

TEST(TcpServer, ListeningOnAPortInUseThrows)
{
    TCPServer first, second;
    first.listen(0, Loopback);
    // The second listen on the taken port must fail with EADDRINUSE text while the first server
    // keeps listening.
    EXPECT_EQ(std::strerror(EADDRINUSE), thrownText([&] { second.listen(first.port(), Loopback); }));
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(first.listening());
    first.close();
}

TEST(TcpServer, ListenOnTheWildcardAddress)
{
    TCPServer server;
    // Without an address, the server binds ANY_ADDRESS and is still reachable through loopback.
    server.listen(0);
    EXPECT_EQ(TCPServer::ANY_ADDRESS, server.address());
    TCPClient c;
    c.connect(Loopback, server.port());
    EXPECT_TRUE(c.connected());
    c.close();
    server.close();
}

TEST(TcpServer, AcceptOnAClosedServerThrows)
{
    TCPServer server;
    EXPECT_FALSE(server.listening());
    // A server that never listened has no valid socket, so accept fails with EBADF text for both
    // the default and a 10 ms time-out.
    EXPECT_EQ(std::strerror(EBADF), thrownText([&] { server.accept(); }));
    server.setTimeout(10);
    EXPECT_EQ(std::strerror(EBADF), thrownText([&] { server.accept(); }));
}

TEST(TcpServer, UnresolvableAddressThrows)
{
    TCPServer server;
    // A failed name lookup in listen throws, and the server is left not listening.
    EXPECT_NE("", thrownText([&] { server.listen(0, "no..such..host"); }));
    EXPECT_FALSE(server.listening());
}

} // namespace
