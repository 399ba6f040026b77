/*
 * Runs UDPServer and UDPClient against each other over the loopback interface with Google Test.
 * The UdpPair fixture binds a server to port 0, so the kernel assigns a free port, and connects a
 * client to that port. The tests then push datagrams both ways through send, available and
 * receive, and check the state queries listening, connected, port and address. They also check
 * error(), whose text has the form "(number) text" and keeps the last failure even after later
 * successes. Tests without the fixture cover calls made before any socket exists, resolver
 * failures, rebinding and ports already in use.
 */
#include "Vastrel/UDPClient.h"
#include "Vastrel/UDPServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Milliseconds on the monotonic clock since start; used to bound how long available() blocks, so
// wall-clock changes cannot skew the result.
long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const char* Loopback = "127.0.0.1";

// Builds the "(errno) strerror" shape that error() returns, so an expected failure is compared as
// one whole string, for example errnoText(EBADF).
std::string errnoText(int err)
{
    return "(" + std::to_string(err) + ") " + std::strerror(err);
}

// A bound server on a free loopback port and a client connected to it.
class UdpPair : public testing::Test
{
protected:
    // An ASSERT failing in SetUp skips the test body, so every body can rely on a listening server
    // and a connected client. listen must run first because connect needs the port the kernel
    // chose.
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0, Loopback)) << server.error();
        ASSERT_TRUE(client.connect(Loopback, server.port())) << client.error();
    }

    UDPServer server;
    UDPClient client;
};

// After listen(0, ...) port() reports the kernel-chosen port, never 0, and both error texts of a
// fresh pair are empty.
TEST_F(UdpPair, ListenOnPortZeroPicksAFreePort)
{
    EXPECT_TRUE(server.listening());
    EXPECT_NE(0, server.port());
    EXPECT_EQ(Loopback, server.address());
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(Loopback, client.address());
    EXPECT_EQ(server.port(), client.port());
    EXPECT_STREQ("", client.error());
    EXPECT_STREQ("", server.error());
}

// The payload holds a zero byte, 0xfe, 0xff and CR LF, so any handling of the data as text rather
// than raw bytes would change what arrives.
TEST_F(UdpPair, DatagramsBothWays)
{
    Bytes sent{0x00, 0x01, 0xfe, 0xff, 0x0d, 0x0a};
    ASSERT_TRUE(client.send(sent)) << client.error();
    ASSERT_TRUE(server.available(1000));
    Bytes got;
    std::string from;
    unsigned short fromPort = 0;
    // receive reports the sender's address and port; fromPort is the client's ephemeral local
    // port, which the reply below is addressed to.
    ASSERT_TRUE(server.receive(got, from, fromPort, 4096)) << server.error();
    EXPECT_EQ(sent, got);
    EXPECT_EQ(Loopback, from);
    EXPECT_NE(0, fromPort);

    // The server answers the sender's address and port.
    ASSERT_TRUE(server.send(Bytes{'o', 'k'}, from, fromPort)) << server.error();
    ASSERT_TRUE(client.available(1000));
    std::string back;
    unsigned short backPort = 0;
    ASSERT_TRUE(client.receive(got, back, backPort, 4096)) << client.error();
    EXPECT_EQ((Bytes{'o', 'k'}), got);
    EXPECT_EQ(Loopback, back);
    // The reply's source port equals the server's listening port, so the server answers from its
    // bound socket.
    EXPECT_EQ(server.port(), backPort);

    // An empty datagram is a datagram.
    ASSERT_TRUE(client.send(Bytes{}));
    ASSERT_TRUE(server.receive(got, from, fromPort, 16));
    // got still held "ok" before this receive, so an empty result shows that receive resizes the
    // buffer to the datagram length.
    EXPECT_TRUE(got.empty());
}

TEST_F(UdpPair, ReceiveCutsALongDatagram)
{
    ASSERT_TRUE(client.send(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Eight bytes of 42 beforehand show that receive replaces the whole buffer with the 4 bytes it
    // kept, rather than overwriting only its front.
    Bytes got{42, 42, 42, 42, 42, 42, 42, 42};
    std::string from;
    unsigned short port = 0;
    ASSERT_TRUE(server.receive(got, from, port, 4));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), got);
    // The rest of the datagram is gone, not left for the next receive.
    EXPECT_FALSE(server.available(50));
}

// The server sees the client's source port. Equal ports across the two sends show that the second
// connect to the same address and port reused the socket instead of opening one with a new
// ephemeral port.
TEST_F(UdpPair, ConnectTwiceToTheSamePeerKeepsTheSocket)
{
    unsigned short local = 0;
    ASSERT_TRUE(client.send(Bytes{1}));
    Bytes got;
    std::string from;
    ASSERT_TRUE(server.receive(got, from, local, 16));

    EXPECT_TRUE(client.connect(Loopback, server.port()));
    ASSERT_TRUE(client.send(Bytes{2}));
    unsigned short again = 0;
    ASSERT_TRUE(server.receive(got, from, again, 16));
    EXPECT_EQ(local, again);

    // Another peer gets a new socket.
    UDPServer other;
    ASSERT_TRUE(other.listen(0, Loopback));
    // Connecting to another port re-targets the client, and port() then reports the new peer's
    // port.
    EXPECT_TRUE(client.connect(Loopback, other.port()));
    EXPECT_EQ(other.port(), client.port());
    ASSERT_TRUE(client.send(Bytes{3}));
    ASSERT_TRUE(other.receive(got, from, again, 16));
    EXPECT_EQ((Bytes{3}), got);
}

TEST_F(UdpPair, FailedSendKeepsNumberAndTextUntilTheNextFailure)
{
    // Nobody listens any more: the kernel's port-unreachable answer to the
    // first datagram makes a later send on the connected socket fail.
    unsigned short gone = server.port();
    server.close();
    EXPECT_FALSE(server.listening());
    // close on a socket that is already closed returns -1.
    EXPECT_EQ(-1, server.close());
    ASSERT_TRUE(client.connect(Loopback, gone));
    bool failed = false;
    // The refusal comes back asynchronously, so up to 20 sends are tried. The short available(10)
    // after each one gives the kernel time to deliver the unreachable answer before the next send.
    for (int i = 0; i < 20 && !failed; ++i) {
        failed = !client.send(Bytes{'x'});
        client.available(10);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(errnoText(ECONNREFUSED), client.error());

    // Success does not clear it.
    UDPServer fresh;
    ASSERT_TRUE(fresh.listen(0, Loopback));
    ASSERT_TRUE(client.connect(Loopback, fresh.port()));
    EXPECT_TRUE(client.send(Bytes{'y'}));
    EXPECT_EQ(errnoText(ECONNREFUSED), client.error());
}

// available() returns false at once when there is no socket. With a socket it waits out the
// timeout: 100 ms requested and at least 90 measured leaves slack for timer granularity.
TEST(UdpSocket, AvailableWaitsOrFailsAtOnce)
{
    UDPServer server;
    auto start = Clock::now();
    EXPECT_FALSE(server.available(5000));
    EXPECT_LT(msSince(start), 4000);

    ASSERT_TRUE(server.listen(0, Loopback));
    start = Clock::now();
    EXPECT_FALSE(server.available(100));
    EXPECT_GE(msSince(start), 90);

    UDPClient client;
    EXPECT_FALSE(client.available(1000));
    EXPECT_FALSE(client.connected());
}

// A name that cannot be resolved yields the resolver's code and gai_strerror text, not an errno
// text.
TEST(UdpSocket, SendToAnUnresolvableNameGivesTheResolverText)
{
    UDPServer server;
    ASSERT_TRUE(server.listen(0, Loopback));
    EXPECT_FALSE(server.send(Bytes{1}, "no..such..host", 9));
    std::string text = server.error();
    // "(number) text", the text being the resolver's for that number.
    ASSERT_EQ('(', text.at(0)) << text;
    std::size_t close = text.find(") ");
    ASSERT_NE(std::string::npos, close) << text;
    // The number sits between "(" and ") ", and the text after that two-character separator must
    // equal the resolver's message for it.
    int number = std::stoi(text.substr(1, close - 1));
    EXPECT_NE(0, number);
    EXPECT_EQ(::gai_strerror(number), text.substr(close + 2));
}

// Without a socket, send fails with EBADF. receive also fails, but it still sizes the buffer to
// the requested length filled with zeros, so Bytes{9} becomes three zeros.
TEST(UdpSocket, FailuresWithoutASocket)
{
    UDPClient client;
    EXPECT_FALSE(client.send(Bytes{1}));
    EXPECT_EQ(errnoText(EBADF), client.error());
    Bytes got{9};
    std::string from;
    unsigned short port = 0;
    EXPECT_FALSE(client.receive(got, from, port, 3));
    EXPECT_EQ((Bytes{0, 0, 0}), got);
    EXPECT_EQ(-1, client.close());

    UDPServer server;
    EXPECT_FALSE(server.send(Bytes{1}, Loopback, 9));
    EXPECT_EQ(errnoText(EBADF), server.error());
    EXPECT_FALSE(client.connect("no..such..host", 9));
    EXPECT_NE(std::string(""), client.error());
    EXPECT_FALSE(client.connected());
}

// A second listen on the same server releases the first port, which another server can then bind.
TEST(UdpSocket, ListenTwiceRebindsAndAPortInUseFails)
{
    UDPServer server;
    ASSERT_TRUE(server.listen(0, Loopback));
    unsigned short first = server.port();
    ASSERT_TRUE(server.listen(0, Loopback));
    EXPECT_TRUE(server.listening());
    // The first port is free again.
    UDPServer other;
    EXPECT_TRUE(other.listen(first, Loopback)) << other.error();

    // A port held by a socket without SO_REUSEADDR.
    int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    UDPServer third;
    EXPECT_FALSE(third.listen(ntohs(a.sin_port), Loopback));
    EXPECT_EQ(errnoText(EADDRINUSE), third.error());
    EXPECT_FALSE(third.listening());
    ::close(held);

    UDPServer bad;
    // The exact resolver text is checked in the send test; here it only has to be non-empty, and
    // the server must not be listening.
    EXPECT_FALSE(bad.listen(0, "no..such..host"));
    EXPECT_NE(std::string(""), bad.error());
}

} // namespace
