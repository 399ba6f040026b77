/*
 * These tests drive the ZMODEM link layer directly. The fixture puts one engine on fds[0] of a
 * socket pair; drain() collects what it has written, feed() writes raw bytes for it to read, and
 * loop() passes its own output back to it, so encoding and decoding are checked by the same
 * engine. Other tests check the CRCs, the escape tables, and error results together with their
 * stderr messages. LrzszFrames runs the rz or sz program on fds[1], so real frames from another
 * implementation are decoded here.
 */
#include "Vastrel/src/other/zmodem/libzmodem/zmodem.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a byte vector from a string, so rows can mix text with escaped binary bytes.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The engine on one end of a socket pair, the test on the other.
class Link : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        zm = zm_init(fds[0], 128, 256, 0, 10, 0, 0, 2400, 0, 1400);
        ASSERT_NE(zm, nullptr);
        log_set_level(LOG_ERROR);
    }
    void TearDown() override
    {
        // The engine is freed before its socket is closed.
        zm_deinit(zm);
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // Everything the engine has written so far (it flushes where it must).
    Bytes drain()
    {
        // The flush pushes buffered output into the socket first. The receive calls then use
        // MSG_DONTWAIT and stop as soon as the socket is empty (n <= 0), so drain() never blocks.
        zm_flush(zm);
        Bytes out;
        unsigned char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void feed(const Bytes& b) { ASSERT_EQ(::write(fds[1], b.data(), b.size()), (ssize_t)b.size()); }
    // What the engine sent, fed back to it.
    void loop() { feed(drain()); }

    // Changing zctlesc alone does not change the escape table. zm_escape_sequence_update()
    // rebuilds zsendline_tab from it, and the later tests read that table.
    void setEscapeAll(bool on)
    {
        zm->zctlesc = on ? 1 : 0;
        zm_escape_sequence_update(zm);
    }

    int fds[2] = {-1, -1};
    zm_t* zm = nullptr;
};

TEST(ZModemCrc, KnownAnswers)
{
    const std::string check = "123456789";
    unsigned short crc = 0;
    for (unsigned char c : check)
        crc = updcrc(c, crc);
    // Two zero bytes run through updcrc after the data give the final CRC-16. The receive check at
    // the end of SubpacketReadErrors builds its CRC the same way.
    crc = updcrc(0, updcrc(0, crc));
    EXPECT_EQ(crc, 0x31C3);

    const uint32_t crc32 = zm_crc32_buf(check.data(), check.size());
    EXPECT_EQ(crc32, 0xCBF43926u);
    // Running the data and then its own CRC-32, low byte first, through a register that starts at
    // 0xFFFFFFFF must leave the fixed residue that a CRC-32 check compares against.
    uint32_t residue = 0xFFFFFFFFu;
    for (unsigned char c : check)
        residue = UPDC32(c, residue);
    for (int i = 0; i < 4; i++)
        residue = UPDC32((crc32 >> (8 * i)) & 0xFF, residue);
    EXPECT_EQ(residue, 0xDEBB20E3u);
}

TEST_F(Link, HexHeaders)
{
    zm_set_header_payload(zm, 0);
    zm_send_hex_header(zm, ZRQINIT);
    Bytes expect = {'*', '*', 0x18, 'B', '0', '0', '0', '0', '0', '0', '0',
                    '0', '0', '0',  '0', '0', '0', '0', 0x0D, 0x8A, 0x11};
    EXPECT_EQ(drain(), expect);

    // With the same zero payload, ZFIN and ZACK frames are 20 bytes long and end at the 0x0D 0x8A
    // pair, one byte shorter than the ZRQINIT frame above.
    for (int type : {ZFIN, ZACK}) {
        zm_send_hex_header(zm, type);
        Bytes out = drain();
        ASSERT_EQ(out.size(), 20u) << type;
        EXPECT_EQ(out[18], 0x0D);
        EXPECT_EQ(out[19], 0x8A);
    }
    // Positions go least significant byte first.
    zm_set_header_payload(zm, 0x12345678);
    EXPECT_EQ(zm_reclaim_send_header(zm), 0x12345678);
    zm_send_hex_header(zm, ZRPOS);
    Bytes out = drain();
    // Bytes 4 to 13 are two hex digits for the frame type, then the position 0x12345678 as 78 56
    // 34 12.
    EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 14), "0978563412");
}

TEST_F(Link, EscapeTables)
{
    struct Row {
        int escapeAll;
        int byte;
        int action;
    } rows[] = {
        {1, 0x00, 1}, {1, 0x0D, 1}, {1, 0x1F, 1}, {1, 0x80, 1}, {1, 0x9F, 1}, {1, 0x20, 0},
        {1, 0x7F, 0}, {1, 0xFF, 0}, {1, 0x98, 1}, {0, 0x10, 1}, {0, 0x11, 1}, {0, 0x13, 1},
        {0, 0x18, 1}, {0, 0x90, 1}, {0, 0x91, 1}, {0, 0x93, 1}, {0, 0x0D, 2}, {0, 0x8D, 2},
        {0, 0x98, 0}, {0, 0x00, 0}, {0, 0x12, 0}, {0, 0x7F, 0}, {0, 0xFF, 0}, {0, 0x41, 0},
    };
    // An action of 1 always escapes the byte and 0 sends it as is. An action of 2 depends on the
    // previous byte, as CarriageReturnAfterAtSign shows for 0x0D.
    for (const Row& r : rows) {
        setEscapeAll(r.escapeAll);
        EXPECT_EQ(zm->zsendline_tab[r.byte], r.action)
            << "escapeAll=" << r.escapeAll << " byte=" << r.byte;
    }
}

TEST_F(Link, CarriageReturnAfterAtSign)
{
    struct Row {
        int escapeAll;
        std::string data;
        Bytes sent; // the data part only
    } rows[] = {
        {1, "A\r", {'A', 0x18, 'M'}},
        {0, "A\r", {'A', '\r'}},
        {0, "@\r", {'@', 0x18, 'M'}},
        {0, "\xC0\r", {0xC0, 0x18, 'M'}},
        {0, "\x7F\xFF", {0x7F, 0xFF}},
        {1, "\x7F\xFF", {0x7F, 0xFF}},
    };
    for (const Row& r : rows) {
        setEscapeAll(r.escapeAll);
        // lastsent is cleared so the previous row's last byte cannot decide whether this row's
        // carriage return is escaped.
        zm->lastsent = 0;
        zm_send_data(zm, r.data.data(), r.data.size(), ZCRCE);
        Bytes out = drain();
        ASSERT_GE(out.size(), r.sent.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + r.sent.size()), r.sent) << r.data;
        // After the data come ZDLE (0x18) and the frame end code.
        EXPECT_EQ(out[r.sent.size()], 0x18);
        EXPECT_EQ(out[r.sent.size() + 1], ZCRCE);
    }
}

// The positions include bytes such as 0x18, 0x11, 0x13, 0x0D and 0x7F, so decoding must undo the
// escapes. rxframeind must report the kind of frame just read: hex, or binary with a 16-bit or
// 32-bit CRC.
TEST_F(Link, HeadersRoundTrip)
{
    struct Row {
        int crc32;
        int escapeAll;
        bool hex;
        int type;
        uint32_t pos;
    } rows[] = {
        {0, 0, false, ZDATA, 0x00112233}, {1, 0, false, ZDATA, 0x18111391},
        {1, 1, false, ZRPOS, 0xFFFFFFFF}, {0, 1, false, ZEOF, 0x0D0D4040},
        {0, 0, true, ZRINIT, 0x23000000}, {0, 1, true, ZRPOS, 0x7F7F7F7F},
    };
    for (const Row& r : rows) {
        setEscapeAll(r.escapeAll);
        zm->txfcs32 = r.crc32;
        zm_set_header_payload(zm, r.pos);
        if (r.hex)
            zm_send_hex_header(zm, r.type);
        else
            zm_send_binary_header(zm, r.type);
        loop();
        uint32_t pos = 0;
        EXPECT_EQ(zm_get_header(zm, &pos), r.type);
        EXPECT_EQ(pos, r.pos);
        EXPECT_EQ(zm->rxframeind, r.hex ? ZHEX : (r.crc32 ? ZBIN32 : ZBIN));
    }
}

// Every byte value 0 to 255 is sent under each CRC width, escape mode and frame end, 16 cases in
// all. The data CRC width follows crc32t, read after the binary header has been sent.
TEST_F(Link, SubpacketsRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back((char)i);
    for (int crc32 : {0, 1})
        for (int escapeAll : {0, 1})
            for (int end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
                setEscapeAll(escapeAll);
                zm->txfcs32 = crc32;
                zm_set_header_payload(zm, 0);
                zm_send_binary_header(zm, ZDATA);
                if (zm->crc32t)
                    zm_send_data32(zm, all.data(), all.size(), end);
                else
                    zm_send_data(zm, all.data(), all.size(), end);
                loop();
                ASSERT_EQ(zm_get_header(zm, nullptr), ZDATA);
                char buf[1025];
                size_t n = 0;
                // A good subpacket returns its end code OR'd with GOTOR.
                EXPECT_EQ(zm_receive_data(zm, buf, 1024, &n), end | GOTOR);
                EXPECT_EQ(std::string(buf, n), all) << crc32 << escapeAll << end;
                // Anything left in the read buffer is dropped, so each case starts on a fresh
                // header.
                zreadline_flush(zm->zr);
            }
}

TEST_F(Link, HeaderReadErrors)
{
    struct Row {
        const char* name;
        Bytes in;
        int result;
    } rows[] = {
        {"five CANs", {0x18, 0x18, 0x18, 0x18, 0x18}, ZCAN},
        {"noise, then a header",
         bytes(std::string("garbage\r\nmore ") + "**\x18" "B0100000023be50\r\x8a"), ZRINIT},
        {"upper-case hex", bytes("**\x18" "B0100000023BE50\r\x8a"), ZM_ERROR},
        {"bad hex CRC", bytes("**\x18" "B0100000023be51\r\x8a"), ZM_ERROR},
        {"bad binary CRC", {'*', 0x18, 'A', ZRPOS, 1, 2, 3, 4, 0x55, 0x55}, ZM_ERROR},
        {"bad escape", {'*', 0x18, 'A', 0x18, 0x05}, ZM_ERROR},
        {"nothing", {}, ZM_TIMEOUT},
    };
    for (const Row& r : rows) {
        zreadline_flush(zm->zr);
        feed(r.in);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zm_get_header(zm, nullptr), r.result) << r.name;
        const std::string err = testing::internal::GetCapturedStderr();
        if (std::string(r.name).find("CRC") != std::string::npos) {
            EXPECT_NE(err.find("Bad CRC"), std::string::npos) << r.name;
        }
    }
}

TEST_F(Link, SubpacketReadErrors)
{
    struct Row {
        const char* name;
        Bytes in;
        // max is the read limit passed to zm_receive_data. The buffer has one byte more, so a "too
        // long" overrun cannot write past it.
        int max;
        int result;
        const char* log;
    } rows[] = {
        {"too long", Bytes(20, 'x'), 8, ZM_ERROR, "Data subpacket too long"},
        {"cancel", {'a', 0x18, 0x18, 0x18, 0x18, 0x18}, 64, ZCAN, "Sender Canceled"},
        {"time-out", {'a', 'b'}, 64, ZM_TIMEOUT, "TIMEOUT"},
        {"bad CRC", {'a', 0x18, ZCRCE, 0, 0}, 64, ZM_ERROR, "Bad CRC"},
    };
    for (const Row& r : rows) {
        zreadline_flush(zm->zr);
        // Clearing crc32 makes the receive check a 16-bit CRC.
        zm->crc32 = 0;
        feed(r.in);
        std::vector<char> buf(r.max + 1);
        size_t n = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zm_receive_data(zm, buf.data(), r.max, &n), r.result) << r.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(r.log), std::string::npos) << r.name;
    }
    // ZDLE 'l' and ZDLE 'm' are 0x7F and 0xFF.
    zreadline_flush(zm->zr);
    // Worked example: the two escapes decode to 0x7F and 0xFF. The CRC covers those decoded bytes,
    // then ZCRCE, then two zero bytes, and is sent high byte first after the ZDLE ZCRCE pair.
    Bytes in = {0x18, 'l', 0x18, 'm'};
    unsigned short crc = updcrc(0xFF, updcrc(0x7F, 0));
    crc = updcrc(ZCRCE, crc);
    crc = updcrc(0, updcrc(0, crc));
    in.insert(in.end(), {0x18, ZCRCE, (unsigned char)(crc >> 8), (unsigned char)crc});
    feed(in);
    char buf[9];
    size_t n = 0;
    EXPECT_EQ(zm_receive_data(zm, buf, 8, &n), GOTCRCE);
    EXPECT_EQ(std::string(buf, n), "\x7F\xFF");
}

TEST_F(Link, ShortWaitsWait)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A wait of 5 must last at least 450 ms, so wait values count tenths of a second. This matches
    // the 100 used for 10 s below.
    EXPECT_EQ(zreadline_getc(zm->zr, 5), ZM_TIMEOUT);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              450);
}

TEST_F(Link, CancelSequence)
{
    zm_canit(zm);
    // The cancel sequence is ten 0x18 bytes followed by ten 0x08 bytes.
    Bytes expect(10, 0x18);
    expect.insert(expect.end(), 10, 0x08);
    EXPECT_EQ(drain(), expect);
}

// lrzsz at the far end of a socket pair; frames it sends decode here.
class LrzszFrames : public Link
{
protected:
    void start(const std::vector<std::string>& argv)
    {
        // The child runs on fds[1], so the engine on fds[0] talks only to it.
        child = std::make_unique<varnel_test::Child>(argv, "", fds[1]);
        zm->rxtimeout = 100; // 10 s per read
    }
    std::unique_ptr<varnel_test::Child> child;
};

TEST_F(LrzszFrames, ReceiverStart)
{
    char dir[] = "/tmp/zmlinkXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    start({"rz", "-b", "-y", "-q", "-t", "100", "-w", "0"});
    (void)dir;
    uint32_t pos = 0;
    // rz opens with a hex ZRINIT whose ZF0 flags must include full duplex, overlapped I/O and
    // 32-bit CRC. A ZFIN from the test is then answered with ZFIN.
    ASSERT_EQ(zm_get_header(zm, &pos), ZRINIT);
    EXPECT_EQ(zm->rxframeind, ZHEX);
    EXPECT_EQ(zm->Rxhdr[ZF0] & (CANFDX | CANOVIO | CANFC32), CANFDX | CANOVIO | CANFC32);
    zm_set_header_payload(zm, 0);
    zm_send_hex_header(zm, ZFIN);
    zm_flush(zm);
    EXPECT_EQ(zm_get_header(zm, nullptr), ZFIN);
    ::rmdir(dir);
}

TEST_F(LrzszFrames, SenderFileOffer)
{
    char path[] = "/tmp/zmlinkXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(3000, 'z');
    // Bytes 0x18 and 0x11 inside the file force escapes in the data, so the received content
    // proves they were undone.
    content[7] = 0x18;
    content[8] = 0x11;
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(path, &st), 0);

    start({"sz", "-q", "-e", "-8", path});
    ASSERT_EQ(zm_get_header(zm, nullptr), ZRQINIT);
    zm_set_header_payload_bytes(zm, 0, 0, 0, CANFDX | CANOVIO | CANFC32);
    zm_send_hex_header(zm, ZRINIT);
    int type;
    // sz may repeat ZRQINIT or send ZSINIT before its offer. A ZSINIT's subpacket is read and
    // acknowledged, and the loop ends at the first other frame, which must be ZFILE.
    while ((type = zm_get_header(zm, nullptr)) == ZRQINIT || type == ZSINIT) {
        if (type == ZSINIT) {
            char buf[64];
            size_t n;
            zm_receive_data(zm, buf, 32, &n);
            zm_set_header_payload(zm, 1);
            zm_send_hex_header(zm, ZACK);
        }
    }
    ASSERT_EQ(type, ZFILE);
    char buf[1025];
    size_t n = 0;
    ASSERT_EQ(zm_receive_data(zm, buf, 1024, &n), GOTCRCW);
    // sz offers only the file name: dropping the five characters of "/tmp/" leaves "zmlinkXXXXXX"
    // with its generated suffix.
    const std::string name = std::string(path).substr(5);
    ASSERT_GT(n, name.size());
    EXPECT_EQ(std::string(buf), name);
    char info[128];
    // After the name's terminating zero, the info text must start with the size in decimal, then
    // the mtime and mode in octal. rfind(info, 0) == 0 checks that it is a prefix.
    std::snprintf(info, sizeof info, "%ld %lo %o", (long)st.st_size, (long)st.st_mtime,
                  (unsigned)st.st_mode);
    EXPECT_EQ(std::string(buf + name.size() + 1).rfind(info, 0), 0u) << buf + name.size() + 1;

    zm_set_header_payload(zm, 0);
    // ZRPOS at position 0 asks for the data from the start of the file.
    zm_send_hex_header(zm, ZRPOS);
    ASSERT_EQ(zm_get_header(zm, nullptr), ZDATA);
    std::string got;
    int end;
    // Each result must carry an end code above GOTOR, not an error. ZCRCG means more subpackets
    // follow in the frame, so reading continues until another end code arrives.
    do {
        end = zm_receive_data(zm, buf, 1024, &n);
        ASSERT_GT(end, GOTOR) << end;
        got.append(buf, n);
    } while (end == GOTCRCG);
    EXPECT_EQ(got, content);
    ::unlink(path);
}

} // namespace
