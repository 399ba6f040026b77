/*
 * Tests the ZModem engine's sending and receiving against lrzsz programs (rz, rb, rx, sz), reached
 * either through a socat pseudo-terminal or a loopback TCP socket, and against a scripted receiver
 * built on libzmodem over a socket pair. A Peer subclass owns the child process and the engine's
 * end of the link, and makePeer picks one from each test parameter. Recorder collects the engine's
 * signals so that names, sizes and dates can be checked after a transfer. Test files come from
 * content() in TempDir directories and are compared with same(), which reports only sizes and the
 * offset of the first difference. finish() closes the engine's end of the link before it collects
 * the child's status.
 */
#include "Vastrel/ZModem.h"

#include "Vastrel/SerialPort.h"
#include "Vastrel/TCPClient.h"
#include "Vastrel/src/other/zmodem/libzmodem/zmodem.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using varnel_test::Child;

using Clock = std::chrono::steady_clock;

// A file that cannot be opened streams nothing, so a missing file reads as an empty string, the
// same as an empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Equal contents, reported by size and first difference (never the bytes).
testing::AssertionResult same(const std::string& got, const std::string& want)
{
    if (got == want)
        return testing::AssertionSuccess();
    // Scans to the first mismatch. If one string is a prefix of the other, i stops at the shorter
    // length: "abc" against "abd" gives 2, and "ab" against "abc" also gives 2.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at " << i;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Deterministic bytes with every value, control characters and ZDLE included.
std::string content(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The seed is scrambled so that neighbouring seeds start far apart, and the +1 means seed 0
    // starts from state 1. All arithmetic is unsigned 32-bit and wraps. Size 0 gives an empty
    // string.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of each state because the low bits of a linear congruential generator
        // repeat with short periods.
        c = (char)(x >> 24);
    }
    return s;
}

class TempDir
{
public:
    TempDir()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zmodemXXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    // Removes the directory and everything in it through the shell, with the path in single
    // quotes.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // The ofstream is a temporary, so it is flushed and closed at the end of its statement before
    // chmod runs. Setting the mode afterwards means the umask does not filter it.
    std::string write(const std::string& name, const std::string& data, mode_t mode = 0644) const
    {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary) << data;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string path;
};

// The engine's end of a link with a program (lrzsz) on the far end.
class Peer
{
public:
    virtual ~Peer() = default;
    virtual ZModem& modem() = 0;
    // Closes our end of the link, then waits for the far end's exit status.
    virtual void closeLink() = 0;
    virtual int finish()
    {
        closeLink();
        return child->wait();
    }
    std::unique_ptr<Child> child;
};

// socat gives the engine a pseudo-terminal, opened through SerialPort, and
// relays it to the program's standard input and output.
class PtyPeer : public Peer
{
public:
    // socat creates the link name asynchronously, so this polls every 20 ms for up to 30 s. If the
    // link never appears, open() fails and the constructor throws.
    PtyPeer(const std::string& command, const std::string& cwd, const TempDir& dir)
    {
        const std::string link = dir.file("tty");
        child = std::make_unique<Child>(
            std::vector<std::string>{"socat", "PTY,raw,echo=0,link=" + link,
                                     "EXEC:" + command},
            cwd);
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!exists(link) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!port.open(link, 115200))
            throw std::runtime_error("cannot open " + link);
        zmodem = std::make_unique<ZModem>(port);
    }
    ZModem& modem() override { return *zmodem; }
    void closeLink() override { port.close(); }
    // The engine's terminal restore discards output still queued on the
    // pseudo-terminal, so socat may lose the final "OO" and the program
    // then waits for it. What arrived is checked by content instead.
    int finish() override
    {
        closeLink();
        child.reset();
        return 0;
    }
    SerialPort port;
    std::unique_ptr<ZModem> zmodem;
};

// The program runs with a connected loopback TCP socket as its standard
// input and output.
class TcpPeer : public Peer
{
public:
    // shallow: small socket buffers, so that little data is in flight when
    // the receiver asks for a resend (the sender streams without a window).
    TcpPeer(const std::string& command, const std::string& cwd, bool shallow = false)
    {
        // addr is zeroed, so it binds to port 0 and the kernel chooses a free port. getsockname
        // reads that port back into addr for the connect below.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, (sockaddr*)&addr, &len) != 0)
            throw std::runtime_error("listen");
        // connect succeeds before accept is called because the listen backlog holds the
        // connection. That lets one thread set up both ends.
        int far = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(far, (sockaddr*)&addr, sizeof addr) != 0)
            throw std::runtime_error("connect");
        int near = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Sets only the engine's send buffer and the program's receive buffer, which together
        // limit how much of the sender's stream is queued between them.
        if (shallow) {
            int size = 4096;
            ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        // The command is split on whitespace with no quoting, so no argument can contain a space.
        // PtyPeer hands the whole string to socat's EXEC instead.
        std::vector<std::string> argv;
        std::istringstream words(command);
        for (std::string w; words >> w;)
            argv.push_back(w);
        child = std::make_unique<Child>(argv, cwd, far);
        ::close(far);
        client = TCPClient(near);
        zmodem = std::make_unique<ZModem>(client);
    }
    // The destructor body runs before the members are destroyed, so the link is closed while
    // zmodem still exists.
    ~TcpPeer() override { client.close(); }
    ZModem& modem() override { return *zmodem; }
    void closeLink() override { client.close(); }
    TCPClient client;
    std::unique_ptr<ZModem> zmodem;
};

enum class LinkKind { Pty, Tcp };

// shallow is used only for TCP links, and dir only for pseudo-terminal links, where it holds the
// tty name.
std::unique_ptr<Peer> makePeer(LinkKind kind, const std::string& command, const std::string& cwd,
                               const TempDir& dir, bool shallow = false)
{
    if (kind == LinkKind::Pty)
        return std::make_unique<PtyPeer>(command, cwd, dir);
    return std::make_unique<TcpPeer>(command, cwd, shallow);
}

struct Completion {
    std::string name;
    bool ok;
    int size;
    int date;
};

// Each handler captures this, so a Recorder must outlive every transfer on the engine it is
// connected to. zeroTotals counts progress reports whose total is 0.
struct Recorder {
    explicit Recorder(ZModem& z)
    {
        z.onStarted.connect([this](const std::string& n, int, int) { started.push_back(n); });
        z.onProgress.connect([this](const std::string&, long, long total, long, int, int) {
            if (total == 0)
                zeroTotals++;
            progress++;
        });
        z.onCompleted.connect([this](const std::string& n, bool ok, int size, int date) {
            completed.push_back({n, ok, size, date});
        });
    }
    std::vector<std::string> started;
    std::vector<Completion> completed;
    int progress = 0;
    int zeroTotals = 0;
};

// Identity of descriptors 0 and 1, to show a transfer leaves them alone.
std::pair<ino_t, ino_t> stdIds()
{
    // fstat errors are ignored, so a closed descriptor reports inode 0 both times and still
    // compares equal.
    struct stat a {}, b {};
    ::fstat(0, &a);
    ::fstat(1, &b);
    return {a.st_ino, b.st_ino};
}

class Transmit : public ::testing::TestWithParam<LinkKind>
{
};

TEST_P(Transmit, FilesArriveIdentical)
{
    TempDir src, dst;
    // Covers an empty file, one smaller than a subpacket, and two larger ones. Each file gets its
    // own seed, so no two files are the same.
    const std::vector<size_t> sizes = {0, 1000, 100 * 1024, 3 * 1024 * 1024};
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); i++)
        paths.push_back(src.write("f" + std::to_string(i) + ".bin", content(sizes[i], (unsigned)i)));

    auto peer = makePeer(GetParam(), "rz -b -y", dst.path, src);
    Recorder rec(peer->modem());
    const auto ids = stdIds();
    // Captures the process's standard output around transmit to show that the engine writes
    // nothing there.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(peer->modem().transmit(paths, 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stdIds(), ids);
    EXPECT_EQ(peer->finish(), 0);

    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        EXPECT_TRUE(same(readFile(dst.file(name)), readFile(paths[i]))) << name;
    }
    // Sending emits no onStarted, only completions. Each completion carries the source path as
    // given, in the order of the list.
    EXPECT_TRUE(rec.started.empty());
    ASSERT_EQ(rec.completed.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        EXPECT_EQ(rec.completed[i].name, paths[i]);
        EXPECT_TRUE(rec.completed[i].ok);
        EXPECT_EQ(rec.completed[i].size, (int)sizes[i]);
    }
    EXPECT_GT(rec.progress, 0);
}

TEST_P(Transmit, CorruptedSubpacketIsSentAgain)
{
    TempDir src, dst;
    const std::string path = src.write("big.bin", content(200 * 1024, 7));
    // rz is told to introduce errors, and shallow buffers keep little data in flight. The file
    // must still arrive exactly, so every corrupted subpacket has to be sent again from the offset
    // the receiver asks for.
    auto peer = makePeer(GetParam(), "rz -b -y --errors 150000", dst.path, src, true);
    EXPECT_TRUE(peer->modem().transmit({path}, 10));
    EXPECT_EQ(peer->finish(), 0);
    EXPECT_TRUE(same(readFile(dst.file("big.bin")), readFile(path)));
}

TEST_P(Transmit, ResumesPartialFile)
{
    TempDir src, dst;
    const std::string data = content(150 * 1024, 9);
    const std::string path = src.write("part.bin", data);
    // The destination already holds the first 70000 bytes. rz -r asks to resume, and the result
    // must equal the full 150 KiB.
    dst.write("part.bin", data.substr(0, 70000));
    auto peer = makePeer(GetParam(), "rz -b -r", dst.path, src);
    Recorder rec(peer->modem());
    EXPECT_TRUE(peer->modem().transmit({path}, 10));
    EXPECT_EQ(peer->finish(), 0);
    EXPECT_TRUE(same(readFile(dst.file("part.bin")), data));
}

TEST_P(Transmit, YmodemReceiver)
{
    TempDir src, dst;
    const std::string data = content(5000, 3);
    const std::string path = src.write("y.bin", data);
    // rb is a YMODEM receiver, so the engine must fall back from ZMODEM when its ZRQINIT goes
    // unanswered.
    auto peer = makePeer(GetParam(), "rb -b -y", dst.path, src);
    EXPECT_TRUE(peer->modem().transmit({path}, 10));
    EXPECT_EQ(peer->finish(), 0);
    EXPECT_TRUE(same(readFile(dst.file("y.bin")), data));
}

INSTANTIATE_TEST_SUITE_P(Links, Transmit, ::testing::Values(LinkKind::Pty, LinkKind::Tcp),
                         [](const auto& info) {
                             return info.param == LinkKind::Pty ? "Pty" : "Tcp";
                         });

// An XMODEM receiver takes the pathname block as a repeat of block 0 and
// asks again (NAK) only when its own wait for block 1 runs out, about 14 s
// with lrzsz's rx: before the sender's time-out when that is 15 s or more,
// as the firmware updates use. The file then ends the transfer; no batch end
// is waited for.
struct XmodemCase {
    LinkKind link;
    const char* receiver;
    int timeout;
};

void PrintTo(const XmodemCase& c, std::ostream* os)
{
    *os << c.receiver << ", " << c.timeout << " s";
}

class XmodemTransmit : public ::testing::TestWithParam<XmodemCase>
{
};

TEST_P(XmodemTransmit, EndsWithTheFile)
{
    const XmodemCase& c = GetParam();
    TempDir src, dst;
    const std::string data = content(5000, 4);
    const std::string path = src.write("x.bin", data);
    // rx gets the file name on its command line because an XMODEM transfer carries no name.
    auto peer = makePeer(c.link, std::string(c.receiver) + " -b x.bin", dst.path, src);
    EXPECT_TRUE(peer->modem().transmit({path}, c.timeout));
    EXPECT_EQ(peer->finish(), 0);
    const std::string got = readFile(dst.file("x.bin"));
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(same(got.substr(0, data.size()), data));
    // XMODEM sends 128-byte blocks padded with 0x1A. For example, 5000 bytes fill 40 blocks, which
    // is 5120 bytes, so 120 padding bytes follow the data.
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_EQ(got.substr(data.size()), std::string(got.size() - data.size(), '\x1A'));
}

// Time-outs of 2, 15 and 30 s sit on both sides of the receiver's roughly 14 s wait. "rx" without
// -c uses checksums instead of CRC.
INSTANTIATE_TEST_SUITE_P(
    Receivers, XmodemTransmit,
    ::testing::Values(XmodemCase{LinkKind::Pty, "rx -c", 2}, XmodemCase{LinkKind::Tcp, "rx -c", 2},
                      XmodemCase{LinkKind::Pty, "rx -c", 15}, XmodemCase{LinkKind::Tcp, "rx -c", 15},
                      XmodemCase{LinkKind::Pty, "rx -c", 30}, XmodemCase{LinkKind::Tcp, "rx -c", 30},
                      XmodemCase{LinkKind::Tcp, "rx", 30}),
    [](const auto& info) {
        const XmodemCase& c = info.param;
        return std::string(c.link == LinkKind::Pty ? "Pty" : "Tcp") +
               (std::string(c.receiver) == "rx" ? "Checksum" : "Crc") + std::to_string(c.timeout) +
               "s";
    });

// A scripted receiver on the other end of a socket pair, built from the
// engine's own link layer.
class Scripted : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // fds[1] is the script's end, driven by libzmodem, and fds[0] is the engine's end, wrapped
        // in a TCPClient.
        peer = zm_init(fds[1], 128, 256, 0, 100, 0, 0, 2400, 0, 1400);
        client = TCPClient(fds[0]);
        modem = std::make_unique<ZModem>(client);
    }
    void TearDown() override
    {
        // The script thread uses peer, so it must be joined before zm_deinit frees peer.
        if (script.joinable())
            script.join();
        zm_deinit(peer);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Answers ZRQINIT with ZRINIT (ESCCTL set, so no ZSINIT) until the
    // sender's next header, which it returns.
    int handshake()
    {
        int type;
        while ((type = zm_get_header(peer, nullptr)) == ZRQINIT) {
            zm_set_header_payload_bytes(peer, 0, 0, 0, CANFDX | CANOVIO | CANFC32 | ESCCTL);
            zm_send_hex_header(peer, ZRINIT);
        }
        return type;
    }
    // Reads one data subpacket of up to 1024 bytes. It returns the bytes only when the subpacket
    // ends with ZCRCW, the end that expects an answer; any other end gives an empty string.
    std::string subpacket()
    {
        char buf[1025];
        size_t n = 0;
        int end = zm_receive_data(peer, buf, 1024, &n);
        return end == GOTCRCW ? std::string(buf, n) : std::string();
    }
    // Reads the rest of what the engine writes until it closes or goes quiet.
    std::string rest()
    {
        std::string out;
        for (;;) {
            // Returns a negative value once the engine's end is closed or nothing arrives within
            // the short wait, which ends the drain.
            int c = zreadline_getc(peer->zr, 20);
            if (c < 0)
                return out;
            out.push_back((char)c);
        }
    }

    int fds[2] = {-1, -1};
    zm_t* peer = nullptr;
    TCPClient client;
    std::unique_ptr<ZModem> modem;
    std::thread script;
};

TEST_F(Scripted, FileHeaderText)
{
    TempDir dir;
    ::mkdir(dir.file("a").c_str(), 0755);
    ::mkdir(dir.file("a/b").c_str(), 0755);
    const std::string path = dir.write("a/b/fw.bin", content(1000, 1), 0640);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string offered;
    int first = -1;
    // The script reads the ZFILE subpacket, skips the file with ZSKIP, and then answers ZFIN.
    // rest() drains the engine's closing bytes so that the engine is not left blocked on a write.
    script = std::thread([&] {
        first = handshake();
        offered = subpacket();
        zm_set_header_payload(peer, 0);
        zm_send_hex_header(peer, ZSKIP);
        if (zm_get_header(peer, nullptr) == ZFIN) {
            zm_send_hex_header(peer, ZFIN);
            rest();
        }
    });
    Recorder rec(*modem);
    EXPECT_TRUE(modem->transmit({path}, 5));
    script.join();
    EXPECT_EQ(first, ZFILE);
    char text[128];
    // Expected text: the base name without directories, a NUL, the size in decimal, the
    // modification time and mode in octal, then " 0 0 0" and a NUL. For example, a 1000-byte
    // regular file with permissions 0640 gives "1000", then the octal time, then "100640".
    std::snprintf(text, sizeof text, "fw.bin%c%ld %lo %o 0 0 0%c", 0, (long)st.st_size,
                  (long)st.st_mtime, (unsigned)st.st_mode, 0);
    // text+7 points just past "fw.bin" and its NUL (6 characters plus 1), so the length covers the
    // name, its NUL, the rest of the text, and the closing NUL.
    EXPECT_EQ(offered, std::string(text, std::strlen("fw.bin") + 1 + std::strlen(text + 7) + 1));
    // A file skipped by the receiver is not reported as completed.
    EXPECT_TRUE(rec.completed.empty()); // skipped by the receiver
}

TEST_F(Scripted, SecondFileAnnouncesNoNegativeCounts)
{
    TempDir dir;
    const std::string a = dir.write("a.bin", "aaaa");
    const std::string b = dir.write("b.bin", "bb");
    std::vector<std::string> offers;
    script = std::thread([&] {
        int type = handshake();
        while (type == ZFILE) {
            offers.push_back(subpacket());
            zm_set_header_payload(peer, 0);
            zm_send_hex_header(peer, ZSKIP);
            type = zm_get_header(peer, nullptr);
        }
        if (type == ZFIN) {
            zm_send_hex_header(peer, ZFIN);
            rest();
        }
    });
    EXPECT_TRUE(modem->transmit({a, b}, 5));
    script.join();
    ASSERT_EQ(offers.size(), 2u);
    for (const auto& o : offers) {
        // Checks only the fields after the name. A leftover count from the first file must not
        // make the second file's remaining-files or remaining-bytes fields negative.
        const std::string text = o.substr(o.find('\0') + 1);
        EXPECT_EQ(text.find('-'), std::string::npos) << text;
        EXPECT_NE(text.find(" 0 0 0"), std::string::npos) << text;
    }
}

TEST_F(Scripted, WrongAnswersEndInFailure)
{
    struct Row {
        const char* name;
        bool nakFile; // answer every ZFILE with ZNAK
    } rows[] = {{"ZNAK to every ZFILE", true}, {"ZNAK to every ZFIN", false}};
    for (const Row& r : rows) {
        // Each row needs a fresh socket pair and engine, so the fixture is torn down and set up
        // again by hand. The script thread is always joined before the next row.
        TearDown();
        SetUp();
        TempDir dir;
        const std::string path = dir.write("f.bin", "x");
        script = std::thread([&] {
            int type = handshake();
            // Loops until the sender cancels or goes quiet. With nakFile false, files are skipped
            // and only the closing ZFIN is refused.
            for (;;) {
                if (type == ZFILE) {
                    subpacket();
                    zm_set_header_payload(peer, 0);
                    zm_send_hex_header(peer, r.nakFile ? ZNAK : ZSKIP);
                } else if (type == ZFIN) {
                    zm_send_hex_header(peer, ZNAK);
                } else if (type == ZCAN || type == ZM_TIMEOUT)
                    break; // the sender gave up

                type = zm_get_header(peer, nullptr);
            }
        });
        EXPECT_FALSE(modem->transmit({path}, 5)) << r.name;
        script.join();
    }
}

TEST_F(Scripted, NothingToSendCancels)
{
    TempDir dir;
    // Tests both an empty list and a list whose only file does not exist.
    const std::vector<std::vector<std::string>> lists = {{}, {dir.file("missing.bin")}};
    for (const auto& list : lists) {
        TearDown();
        SetUp();
        std::string wire;
        script = std::thread([&] { wire = rest(); });
        EXPECT_FALSE(modem->transmit(list, 5)) << list.size();
        ::shutdown(fds[0], SHUT_WR);
        script.join();
        // Even with nothing to send, the engine first sends "rz\r", a newline and a hex ZRQINIT
        // header. It then sends the abort sequence of ten CAN bytes followed by ten backspaces.
        EXPECT_EQ(wire.rfind("rz\r\n**\x18" "B00", 0), 0u);
        EXPECT_NE(wire.find(std::string(10, '\x18') + std::string(10, '\x08')), std::string::npos);
    }
}

TEST_F(Scripted, ReceiveImmediateFin)
{
    TempDir dir;
    // The script waits for the engine's ZRINIT, ends the session at once with ZFIN, and sends "OO"
    // after the engine echoes ZFIN.
    script = std::thread([&] {
        if (zm_get_header(peer, nullptr) == ZRINIT) {
            zm_set_header_payload(peer, 0);
            zm_send_hex_header(peer, ZFIN);
            if (zm_get_header(peer, nullptr) == ZFIN) {
                zm_putc(peer, 'O');
                zm_putc(peer, 'O');
                zm_flush(peer);
            }
        }
    });
    modem->setStoreDir(dir.path);
    // receive() must clear a list that is not empty on entry and report success with no files.
    std::vector<std::string> files = {"stale"};
    EXPECT_TRUE(modem->receive(files, 5));
    EXPECT_TRUE(files.empty());
}

// Forks so that moving descriptors 0 and 1 does not disturb the test process. In the child,
// standard output is the pipe until saveContext moves descriptors 0 and 1 onto the link;
// restoreContext moves them back.
TEST(ZModemContext, SaveAndRestoreInChild)
{
    int link[2], out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        TCPClient client(link[0]);
        ZModem modem(client);
        ZModem::Context ctx = modem.saveContext();
        bool ok = ::write(1, "on link", 7) == 7;
        char c = 0;
        ok = ok && ::read(0, &c, 1) == 1 && c == '!';
        modem.restoreContext(ctx);
        ok = ok && ::write(1, "on pipe", 7) == 7;
        ::_exit(ok ? 0 : 1);
    }
    ::close(out[1]);
    char buf[16] = {};
    ASSERT_EQ(::read(link[1], buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "on link");
    // The '!' unblocks the child's read on descriptor 0. The read passes only if that descriptor
    // is still on the link at that point.
    ASSERT_EQ(::write(link[1], "!", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::read(out[0], buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "on pipe");
    ::close(out[0]);
    ::close(link[0]);
    ::close(link[1]);
}

class Receive : public ::testing::TestWithParam<LinkKind>
{
};

TEST_P(Receive, FilesLandWithTimeAndMode)
{
    TempDir src, dst;
    const std::string a = src.write("a.bin", content(70000, 11), 0640);
    const std::string b = src.write("b.txt", content(0, 12), 0600);
    // Both files get a fixed modification time, which sz sends and the engine must apply to the
    // stored copies.
    const time_t mtime = 1500000000;
    for (const auto& p : {a, b}) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(p.c_str(), tv);
    }
    auto peer = makePeer(GetParam(), "sz -b a.bin b.txt", src.path, src);
    peer->modem().setStoreDir(dst.path);
    std::vector<bool> absentAtStart;
    // onStarted must fire before the file exists in the store, so absentAtStart records true for
    // each file.
    peer->modem().onStarted.connect(
        [&](const std::string& name, int, int) { absentAtStart.push_back(!exists(name)); });
    Recorder rec(peer->modem());
    std::vector<std::string> files;
    const auto ids = stdIds();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(peer->modem().receive(files, 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stdIds(), ids);
    EXPECT_EQ(peer->finish(), 0);
    // Received names are reported as full paths in the store directory, in the order sent.
    EXPECT_EQ(files, (std::vector<std::string>{dst.file("a.bin"), dst.file("b.txt")}));
    EXPECT_EQ(absentAtStart, (std::vector<bool>{true, true}));
    for (const auto& [name, mode] : {std::pair<std::string, mode_t>{"a.bin", 0640}, {"b.txt", 0600}}) {
        EXPECT_TRUE(same(readFile(dst.file(name)), readFile(src.file(name)))) << name;
        struct stat st;
        ASSERT_EQ(::stat(dst.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, mtime) << name;
        EXPECT_EQ(st.st_mode & 0777, mode) << name;
    }
    ASSERT_EQ(rec.completed.size(), 2u);
    EXPECT_EQ(rec.completed[0].size, 70000);
    EXPECT_EQ(rec.completed[0].date, (int)mtime);
}

TEST_P(Receive, ResumesPartialFile)
{
    TempDir src, dst;
    const std::string data = content(90000, 13);
    src.write("r.bin", data);
    // The store already holds the first 40000 of 90000 bytes, and the result must be the whole
    // file.
    dst.write("r.bin", data.substr(0, 40000));
    auto peer = makePeer(GetParam(), "sz -b -r r.bin", src.path, src);
    peer->modem().setStoreDir(dst.path);
    std::vector<std::string> files;
    EXPECT_TRUE(peer->modem().receive(files, 10));
    EXPECT_EQ(peer->finish(), 0);
    EXPECT_TRUE(same(readFile(dst.file("r.bin")), data));
}

TEST_P(Receive, NamesLeavingTheStoreAreRefused)
{
    TempDir src, dst;
    const std::string path = src.write("abs.bin", "secret");
    // sz -f sends the full absolute path. The engine refuses a name that leaves the store, creates
    // nothing, and emits no onStarted.
    auto peer = makePeer(GetParam(), "sz -b -f " + path, src.path, src);
    peer->modem().setStoreDir(dst.path);
    Recorder rec(peer->modem());
    std::vector<std::string> files;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(peer->modem().receive(files, 10));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(rec.started.empty());
    // rmdir succeeds only on an empty directory, which shows that nothing was written. The
    // directory is then made again so that its path still exists for TempDir.
    EXPECT_EQ(::rmdir(dst.path.c_str()), 0) << "store directory not empty";
    ::mkdir(dst.path.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Links, Receive, ::testing::Values(LinkKind::Pty, LinkKind::Tcp),
                         [](const auto& info) {
                             return info.param == LinkKind::Pty ? "Pty" : "Tcp";
                         });

TEST(ZModemReceive, WithoutStoreDirUsesWorkingDirectory)
{
    TempDir src, work;
    src.write("w.bin", content(2000, 21));
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // With no store directory, files land in the working directory, so the test changes into work.
    // It changes back only after the peer has gone out of scope and its link is closed.
    ASSERT_EQ(::chdir(work.path.c_str()), 0);
    {
        TcpPeer peer("sz -b w.bin", src.path);
        std::vector<std::string> files;
        EXPECT_TRUE(peer.modem().receive(files, 10));
        // Without a store directory the reported name is the bare received name, not a full path.
        EXPECT_EQ(files, std::vector<std::string>{"w.bin"});
    }
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_TRUE(same(readFile(work.file("w.bin")), content(2000, 21)));
}

} // namespace
