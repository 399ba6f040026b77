// The simulators' control socket: lines handed on without their '\r', and
// what a program's options change (blank lines unanswered, an overlong
// unfinished line ending the client).
#include "sim/SimControlSocket.h"

#include "support/CryptoCli.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A client of the socket at path; reads wait up to 30 s.
class LineClient
{
public:
    // A failed connect is recorded rather than thrown, so tests can assert on it. The 30 s receive
    // timeout makes line() return "<closed>" instead of hanging when no answer comes.
    explicit LineClient(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        timeval tv{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~LineClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    bool send(const std::string& text) { return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }
    // The next answer line; "<closed>" when the socket ends first.
    std::string line()
    {
        std::string out;
        char c;
        // Reads byte by byte so nothing past the newline is taken from the socket.
        while (::read(m_fd, &c, 1) == 1) {
            if (c == '\n')
                return out;
            out += c;
        }
        return "<closed>";
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class SimControlSocketTest : public ::testing::Test
{
protected:
    // Answers "[<line>]".
    static std::string echo(const std::string& line) { return "[" + line + "]"; }

    // m_dir is declared before m_path, which is computed from it, and m_socket last. So the socket
    // is stopped and its file removed before m_dir is destroyed.
    CryptoCli::TempDir m_dir;
    const std::string m_path = m_dir.file("control").string();
    SimControlSocket m_socket;
};

TEST_F(SimControlSocketTest, BlankLinesAreAnsweredOrSkippedByOption)
{
    struct Case {
        const char* name;
        bool skipBlank;
        std::vector<std::string> answers;
    };
    // One send carries four lines: empty, two spaces, "a b" and "c", the first three ending in
    // \r\n. The skip option treats an empty or all-space line as blank, which leaves two answers.
    const Case cases[] = {
        {"default", false, {"[]", "[  ]", "[a b]", "[c]"}},
        {"skip", true, {"[a b]", "[c]"}},
    };
    for (const Case& c : cases) {
        SimControlSocket::Options options;
        if (c.skipBlank)
            options.skip = [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; };
        // Each case restarts the same socket on the same path.
        m_socket.start(m_path, echo, options);
        LineClient client(m_path);
        ASSERT_TRUE(client.connected()) << c.name;
        ASSERT_TRUE(client.send("\r\n  \r\na b\r\nc\n")) << c.name;
        for (const std::string& want : c.answers)
            EXPECT_EQ(want, client.line()) << c.name;
        // Stopping while the client is still connected makes serveClient return at its next poll.
        m_socket.stop();
    }
}

TEST_F(SimControlSocketTest, OverlongUnfinishedLineEndsTheClientOnlyWithALimit)
{
    SimControlSocket::Options options;
    options.maxPending = 64;
    m_socket.start(m_path, echo, options);
    {
        LineClient client(m_path);
        ASSERT_TRUE(client.connected());
        // Once "x" is answered, the 65 bytes without a newline exceed the 64-byte limit, so the
        // server drops this client.
        ASSERT_TRUE(client.send("x\n" + std::string(65, 'y')));
        EXPECT_EQ("[x]", client.line());
        EXPECT_EQ("<closed>", client.line());
    }
    // The next client is served.
    LineClient next(m_path);
    // A dropped client does not stop the server, which goes back to accepting connections.
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.send("z\n"));
    EXPECT_EQ("[z]", next.line());
    m_socket.stop();

    // Without options maxPending is 0, so the same 65 bytes wait unanswered until the newline
    // arrives.
    m_socket.start(m_path, echo);
    LineClient client(m_path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(std::string(65, 'y')));
    ASSERT_TRUE(client.send("\n"));
    EXPECT_EQ("[" + std::string(65, 'y') + "]", client.line());
}

} // namespace
