#include "Vastrel/SerialPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The pty driver forces CS8 and clears PARENB on every change, so the frame
// format is read from what the port hands to tcsetattr instead. This wraps the
// C library's tcsetattr for the whole test program and passes every call on.
namespace {
termios g_lastApplied{};
}

extern "C" int tcsetattr(int fd, int action, const termios* tio)
{
    using Fn = int (*)(int, int, const termios*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "tcsetattr"));
    g_lastApplied = *tio;
    return real(fd, action, tio);
}

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A pseudo-terminal pair: the port opens the slave by its path, the test
// plays the device on the master. Termios calls on the master act on the
// slave's settings, so they show what the port applied.
class Pty
{
public:
    Pty()
    {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        path = name;
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }

    termios settings() const
    {
        termios tio{};
        EXPECT_EQ(0, ::tcgetattr(master, &tio)) << std::strerror(errno);
        return tio;
    }

    void send(const std::string& bytes) const
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(master, bytes.data(), bytes.size()));
    }

    std::string receive(std::size_t count) const
    {
        std::string out;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (out.size() < count && Clock::now() < deadline) {
            char buf[256];
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master, &set);
            timeval tv{0, 20000};
            if (::select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
                ssize_t n = ::read(master, buf, std::min(sizeof buf, count - out.size()));
                if (n > 0)
                    out.append(buf, static_cast<std::size_t>(n));
            }
        }
        return out;
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

// Bytes written on the master reach the slave's queue a moment later.
void waitAvailable(SerialPort& port, std::size_t count)
{
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (port.available() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(port.available(), count);
}

TEST(SerialPort, OpenGivesRaw8N1WithBlockingReads)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, -1, 8, 1, 0)) << port.errorStr();
    EXPECT_TRUE(port.isOpen());

    termios tio = pty.settings();
    EXPECT_EQ(static_cast<tcflag_t>(IGNPAR), tio.c_iflag);
    EXPECT_EQ(0u, tio.c_oflag);
    EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & CSIZE);
    EXPECT_EQ(0u, tio.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS));
    EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), tio.c_cflag & (CREAD | CLOCAL));
    EXPECT_EQ(static_cast<speed_t>(B9600), ::cfgetospeed(&tio));
    EXPECT_EQ(static_cast<speed_t>(B9600), ::cfgetispeed(&tio));
    EXPECT_EQ(1, tio.c_cc[VMIN]);
    EXPECT_EQ(0, tio.c_cc[VTIME]);
    EXPECT_EQ(0, tio.c_cc[VINTR]);
    EXPECT_EQ(0, tio.c_cc[VEOF]);

    int timeout = 42;
    ASSERT_TRUE(port.getReadTimeout(&timeout));
    EXPECT_EQ(-1, timeout);

    // Eight bits and carriage returns pass untouched in both directions.
    pty.send(std::string("\r\n\xff\x00", 4));
    EXPECT_EQ((std::vector<unsigned char>{'\r', '\n', 0xff, 0x00}), port.readBytes(4));
    EXPECT_EQ(3u, port.writeBytes(std::string("\r\n\x80")));
    EXPECT_EQ(std::string("\r\n\x80"), pty.receive(3));
}

TEST(SerialPort, FrameFormats)
{
    struct Case
    {
        int dataBits, stopBits, parity;
        tcflag_t size;
        tcflag_t flags; // of CSTOPB, PARENB, PARODD
    };
    const Case cases[] = {
        {7, 2, 2, CS7, CSTOPB | PARENB | PARODD},
        {7, 1, 1, CS7, PARENB},
        {5, 1, 0, CS5, 0},
        {6, 2, 0, CS6, CSTOPB},
        {9, 3, 7, CS8, 0}, // anything else: 8 bits, one stop bit, no parity
    };
    Pty pty;
    SerialPort port;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << " data bits, " << c.stopBits
                                        << " stop bits, parity " << c.parity);
        ASSERT_TRUE(port.open(pty.path, 9600, -1, c.dataBits, c.stopBits, c.parity))
            << port.errorStr();
        const termios& tio = g_lastApplied;
        EXPECT_EQ(c.size, tio.c_cflag & CSIZE);
        EXPECT_EQ(c.flags, tio.c_cflag & (CSTOPB | PARENB | PARODD));
        EXPECT_EQ(0u, tio.c_cflag & CRTSCTS);
        EXPECT_EQ(static_cast<tcflag_t>(IGNPAR), tio.c_iflag);
        // What the pty keeps of it.
        termios kept = pty.settings();
        EXPECT_EQ(c.flags & (CSTOPB | PARODD), kept.c_cflag & (CSTOPB | PARODD));
    }
}

TEST(SerialPort, BaudTable)
{
    struct Case
    {
        int asked;
        speed_t code;
        int readBack;
    };
    const Case cases[] = {
        {4800, B9600, 9600},         {9600, B9600, 9600},       {0, B9600, 9600},
        {14400, B9600, 9600},        {19200, B19200, 19200},    {38400, B38400, 38400},
        {57600, B57600, 57600},      {115200, B115200, 115200}, {230400, B230400, 230400},
        {460800, B460800, 460800},   {500000, B500000, 500000}, {576000, B576000, 576000},
        {921600, B921600, 921600},   {1000000, B1000000, 1000000},
        {1152000, B1152000, 1152000}, {1500000, B1500000, 1500000},
        {2000000, B2000000, 2000000}, {2500000, B2500000, 2500000},
        {3000000, B3000000, 3000000}, {3500000, B3500000, 3500000},
        {4000000, B4000000, 4000000}, {4000001, B9600, 9600},
    };
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 115200)) << port.errorStr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(port.setBaudrate(c.asked)) << port.errorStr();
        termios tio = pty.settings();
        EXPECT_EQ(c.code, ::cfgetospeed(&tio));
        EXPECT_EQ(c.code, ::cfgetispeed(&tio));
        int rate = 0;
        ASSERT_TRUE(port.getBaudrate(rate));
        EXPECT_EQ(c.readBack, rate);

        ASSERT_TRUE(port.open(pty.path, c.asked)) << port.errorStr();
        ASSERT_TRUE(port.getBaudrate(rate));
        EXPECT_EQ(c.readBack, rate);
    }

    // A speed set from outside that the table does not know reads as 9600.
    termios tio = pty.settings();
    ::cfsetospeed(&tio, B1200);
    ::cfsetispeed(&tio, B1200);
    ASSERT_EQ(0, ::tcsetattr(pty.master, TCSANOW, &tio));
    int rate = 0;
    ASSERT_TRUE(port.getBaudrate(rate));
    EXPECT_EQ(9600, rate);
}

TEST(SerialPort, ReadTimeoutRule)
{
    struct Case
    {
        int ms;
        int vmin, vtime, readBack;
    };
    const Case cases[] = {
        {-1, 1, 0, -1},        {0, 0, 0, 0},         {1, 0, 1, 100},
        {50, 0, 1, 100},       {199, 0, 1, 100},     {200, 0, 2, 200},
        {1000, 0, 10, 1000},   {1099, 0, 10, 1000},  {25500, 0, 255, 25500},
        {30000, 0, 255, 25500}, {-2, 0, 1, 100},     {-5000, 0, 1, 100},
    };
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600)) << port.errorStr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        ASSERT_TRUE(port.setReadTimeout(c.ms)) << port.errorStr();
        termios tio = pty.settings();
        EXPECT_EQ(c.vmin, tio.c_cc[VMIN]);
        EXPECT_EQ(c.vtime, tio.c_cc[VTIME]);
        int back = 12345;
        ASSERT_TRUE(port.getReadTimeout(&back));
        EXPECT_EQ(c.readBack, back);

        ASSERT_TRUE(port.open(pty.path, 9600, c.ms)) << port.errorStr();
        tio = pty.settings();
        EXPECT_EQ(c.vmin, tio.c_cc[VMIN]);
        EXPECT_EQ(c.vtime, tio.c_cc[VTIME]);
    }

    // A pair no time-out produces leaves the output alone.
    termios tio = pty.settings();
    tio.c_cc[VMIN] = 4;
    tio.c_cc[VTIME] = 3;
    ASSERT_EQ(0, ::tcsetattr(pty.master, TCSANOW, &tio));
    int back = 777;
    EXPECT_TRUE(port.getReadTimeout(&back));
    EXPECT_EQ(777, back);
}

TEST(SerialPort, ReadsWaitForTheTimeout)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();

    auto start = Clock::now();
    EXPECT_EQ(-1, port.read());
    EXPECT_GE(msSince(start), 80);
    EXPECT_LT(msSince(start), 2000);

    pty.send("abcd");
    start = Clock::now();
    std::vector<unsigned char> got = port.readBytes(10);
    EXPECT_EQ((std::vector<unsigned char>{'a', 'b', 'c', 'd'}), got);
    EXPECT_GE(msSince(start), 80);
    EXPECT_EQ(0, port.error());

    // Time-out 0 returns at once with nothing: it replaces a long one, which
    // two reads would have waited out twice.
    ASSERT_TRUE(port.setReadTimeout(2000));
    ASSERT_TRUE(port.setReadTimeout(0));
    start = Clock::now();
    EXPECT_EQ(-1, port.read());
    EXPECT_TRUE(port.readBytes(3).empty());
    EXPECT_LT(msSince(start), 2000);
}

TEST(SerialPort, BlockingReadWaitsForAByte)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, -1)) << port.errorStr();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.send("Z");
    });
    auto start = Clock::now();
    EXPECT_EQ('Z', port.read());
    EXPECT_GE(msSince(start), 100);
    writer.join();
}

TEST(SerialPort, ChunkReadsHoldExactlyTheBytesRead)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();

    std::string big(300, 'x');
    big[0] = 'S';
    pty.send(big);
    waitAvailable(port, 300);
    std::vector<unsigned char> chunk(7, 0xEE);
    EXPECT_EQ(250u, port.readBytes(chunk));
    ASSERT_EQ(250u, chunk.size());
    EXPECT_EQ('S', chunk[0]);
    std::string text = "old";
    EXPECT_EQ(50u, port.readBytes(text));
    EXPECT_EQ(std::string(50, 'x'), text);
    EXPECT_EQ(0u, port.readBytes(text));
    EXPECT_TRUE(text.empty());
}

TEST(SerialPort, GetlineTerminators)
{
    struct Case
    {
        std::string input;
        std::vector<std::string> lines;
        std::string left; // read byte by byte afterwards
    };
    const Case cases[] = {
        {"OK\r\nNEXT\r\n", {"OK", "NEXT"}, ""},
        {"OK\n\rX", {"OK"}, "X"},
        {"OK\rX", {"OK"}, "X"},
        {"OK\nX", {"OK"}, "X"},
        {"A\r\rB\r", {"A", "", "B"}, ""},
        {"A\n\nB", {"A", "", "B"}, ""},
        {"PAR", {"PAR"}, ""},
        {"", {""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Pty pty;
        SerialPort port;
        ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();
        pty.send(c.input);
        waitAvailable(port, c.input.size());
        for (const auto& line : c.lines)
            EXPECT_EQ(line, port.getline());
        std::string left;
        for (int b; (b = port.read()) >= 0;)
            left.push_back(static_cast<char>(b));
        EXPECT_EQ(c.left, left);
    }
}

TEST(SerialPort, GetlineStopsAtItsLimitAndLeavesTheRest)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();
    pty.send("ABCDEFG\r");
    waitAvailable(port, 8);
    EXPECT_EQ("ABCD", port.getline(4));
    EXPECT_EQ("EFG", port.getline(3)); // the limit reached with the terminator next
    EXPECT_EQ("", port.getline(3));
    EXPECT_EQ(-1, port.read());
}

TEST(SerialPort, ByteLeftByGetlineReachesEveryKindOfRead)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();

    pty.send("OK\rXYZ");
    waitAvailable(port, 6);
    EXPECT_EQ("OK", port.getline());
    EXPECT_EQ(3u, port.available());
    std::vector<unsigned char> chunk;
    EXPECT_EQ(3u, port.readBytes(chunk));
    EXPECT_EQ((std::vector<unsigned char>{'X', 'Y', 'Z'}), chunk);

    pty.send("L\nQR");
    waitAvailable(port, 4);
    EXPECT_EQ("L", port.getline());
    EXPECT_EQ((std::vector<unsigned char>{'Q', 'R'}), port.readBytes(5));

    // flush drops the byte held back as well.
    pty.send("M\rN");
    waitAvailable(port, 3);
    EXPECT_EQ("M", port.getline());
    EXPECT_TRUE(port.flush());
    EXPECT_EQ(0u, port.available());
    EXPECT_EQ(-1, port.read());
}

TEST(SerialPort, GetlineWithDelimiter)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600, 100)) << port.errorStr();

    pty.send("ab\r\ncd;e\rf;gh");
    waitAvailable(port, 13);
    std::string text = ">";
    EXPECT_TRUE(port.getline(text, ';'));
    EXPECT_EQ(">abcd", text);
    text.clear();
    EXPECT_TRUE(port.getline(text, ';'));
    EXPECT_EQ("ef", text);
    text.clear();
    EXPECT_FALSE(port.getline(text, ';'));
    EXPECT_EQ("gh", text);

    // A carriage return can be the delimiter itself.
    pty.send("x\ny\rz");
    waitAvailable(port, 5);
    text.clear();
    EXPECT_TRUE(port.getline(text, '\r'));
    EXPECT_EQ("xy", text);
}

TEST(SerialPort, CloseRestoresSettingsFoundAtOpen)
{
    Pty pty;
    termios before = pty.settings();
    ASSERT_NE(0u, before.c_lflag & ICANON); // a fresh pty starts cooked

    SerialPort port;
    EXPECT_TRUE(port.close()); // not open: nothing to do
    ASSERT_TRUE(port.open(pty.path, 115200)) << port.errorStr();
    EXPECT_EQ(0u, pty.settings().c_lflag & ICANON);
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(-1, port.getUnderlying());

    termios after = pty.settings();
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
    EXPECT_TRUE(port.close());
}

TEST(SerialPort, DestructorRestoresSettings)
{
    Pty pty;
    termios before = pty.settings();
    {
        SerialPort port;
        ASSERT_TRUE(port.open(pty.path, 57600)) << port.errorStr();
    }
    EXPECT_EQ(before.c_lflag, pty.settings().c_lflag);
    EXPECT_EQ(before.c_cflag, pty.settings().c_cflag);
}

TEST(SerialPort, OpenOfASecondPathClosesTheFirst)
{
    Pty first, second;
    termios firstBefore = first.settings();
    SerialPort port;
    ASSERT_TRUE(port.open(first.path, 9600)) << port.errorStr();
    ASSERT_TRUE(port.open(second.path, 19200)) << port.errorStr();
    EXPECT_EQ(firstBefore.c_lflag, first.settings().c_lflag);
    EXPECT_EQ(firstBefore.c_cflag, first.settings().c_cflag);

    // The port now talks to the second device.
    EXPECT_EQ(2u, port.writeBytes(std::string("hi")));
    EXPECT_EQ("hi", second.receive(2));
    termios tio = second.settings();
    EXPECT_EQ(static_cast<speed_t>(B19200), ::cfgetospeed(&tio));
}

TEST(SerialPort, MissingDeviceGivesTheErrnoText)
{
    SerialPort port;
    EXPECT_FALSE(port.open("/dev/this-device-does-not-exist", 9600));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(ENOENT, port.error());
    EXPECT_EQ(std::strerror(ENOENT), port.errorStr());
}

TEST(SerialPort, ANonTerminalFailsToOpenAndStaysClosed)
{
    SerialPort port;
    EXPECT_FALSE(port.open("/dev/null", 9600));
    EXPECT_EQ(ENOTTY, port.error());
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(-1, port.getUnderlying());
}

TEST(SerialPort, ClosedPortFailsWithBadDescriptor)
{
    SerialPort port;
    EXPECT_EQ(0, port.error());
    EXPECT_FALSE(port.write('a'));
    EXPECT_EQ(EBADF, port.error());
    EXPECT_EQ(0u, port.writeBytes(std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(-1, port.read());
    EXPECT_TRUE(port.readBytes(std::size_t{4}).empty());
    EXPECT_EQ(EBADF, port.error());
    int rate = 0;
    EXPECT_FALSE(port.getBaudrate(rate));
    EXPECT_FALSE(port.setReadTimeout(100));
    EXPECT_EQ(0u, port.available());
    EXPECT_EQ(std::strerror(EBADF), port.errorStr());
}

TEST(SerialPort, LowLatencyAndModemLinesNeedARealSerialDriver)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 115200)) << port.errorStr();
    EXPECT_FALSE(port.setLowLatency(true));
    EXPECT_NE(0, port.error());
    EXPECT_EQ(std::strerror(port.error()), port.errorStr());
    bool on = true;
    EXPECT_FALSE(port.getLowLatency(on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(port.SetRTS(true));
    EXPECT_NE(0, port.error());
    // The port is still usable afterwards.
    EXPECT_TRUE(port.write('k'));
    EXPECT_EQ("k", pty.receive(1));
}

TEST(SerialPort, WritesAndDrain)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path, 9600)) << port.errorStr();
    EXPECT_EQ(0u, port.writeBytes(std::vector<unsigned char>{}));
    EXPECT_EQ(0u, port.writeBytes(std::string()));
    EXPECT_EQ(0, port.error());
    EXPECT_TRUE(port.write(0x00));
    EXPECT_EQ(4u, port.writeBytes(std::vector<unsigned char>{0x01, 0x0d, 0x0a, 0xff}));
    EXPECT_TRUE(port.drain()) << port.errorStr();
    EXPECT_EQ(std::string("\x00\x01\r\n\xff", 5), pty.receive(5));
}

} // namespace
