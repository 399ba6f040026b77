// The TCP command protocol over a loopback connection: frame checks, ACK and
// NACK, the payload readers and the answer layouts.

#include "ipc/TCP/Error.h"
#include "ipc/TCP/Protocol.h"

#include "Vastrel/String.h"
#include "Vastrel/TCPServer.h"
#include "Vastrel/Time.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using IPC::TCP::Protocol;
using Bytes = std::vector<uint8_t>;
using Packet = Protocol::Packet;

// Only the hex digits reach String::fromHex, so the tables can group bytes with spaces; for
// example "03 D0 04 FF 29" becomes five bytes.
Bytes hex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    return String::fromHex(digits);
}

// A host frame: L, opcode, direction, data, checksum.
Bytes hostFrame(uint8_t opcode, const Bytes& data, uint8_t direction = 0x00)
{
    // L counts itself, the opcode, the direction and the data, but not the two checksum bytes.
    // Empty data therefore gives L = 3 and a five-byte frame. Host frames default to direction
    // 0x00, while the service's answers carry 0x04.
    Bytes f{static_cast<uint8_t>(3 + data.size()), opcode, direction};
    f.insert(f.end(), data.begin(), data.end());
    // The checksum covers every byte before it, L included, and goes on the wire high byte first.
    const uint16_t sum = Protocol::checksum(f);
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

// Both ends of one loopback TCP connection.
struct Loopback {
    TCPServer server;
    TCPClient host;
    TCPClient service;

    // Port 0 lets the system pick a free port. The host can connect before accept() because the
    // listener queues the connection. accept() then waits up to 5 s for it.
    Loopback()
    {
        server.listen(0, "127.0.0.1");
        host.connect("127.0.0.1", server.port());
        server.setTimeout(5000);
        service = server.accept();
        // The 200 ms read time-out on the host is what ends answers(). Without it, that loop would
        // block for as long as the connection stays open.
        host.setReadTimeout(200);
    }
    ~Loopback()
    {
        host.close();
        service.close();
        server.close();
    }

    // A failed ASSERT here returns only from send(), not from the calling test, so later checks in
    // that test still run.
    void send(const Bytes& bytes) { ASSERT_EQ(int(bytes.size()), host.write(bytes)); }

    // Everything the service sent until it has been quiet for 200 ms.
    Bytes answers()
    {
        Bytes out;
        for (;;) {
            // A negative read means the time-out passed with no byte, or the connection ended.
            // Either way the bytes collected so far are the answer.
            const int b = host.read();
            if (b < 0)
                return out;
            out.push_back(static_cast<uint8_t>(b));
        }
    }
};

// These are the service-direction frames that receive() sends after each frame; their checksums
// are FF29 and FF28.
const Bytes Ack = hex("03 D0 04 FF 29");
const Bytes Nack = hex("03 D1 04 FF 28");

TEST(TcpProtocolFrames, ChecksumAndFixedFrames)
{
    struct Row {
        const char* name;
        std::function<void(TCPClient&)> send;
        const char* bytes;
    } rows[] = {
        {"Debit OK", Protocol::sendDebitOKResp, "03 C2 04 FF 37"},
        {"Credit OK", Protocol::sendCreditOKResp, "03 C3 04 FF 36"},
        {"Personalize OK", Protocol::sendPersonalizeOKResp, "03 C6 04 FF 33"},
        {"Block OK", Protocol::sendBlockOKResp, "03 C7 04 FF 32"},
        {"Format OK", Protocol::sendFormatOKResp, "03 C9 04 FF 30"},
        {"Unlock SAM OK", Protocol::sendUnlockSAMOKResp, "03 CA 04 FF 2F"},
        {"error without data", [](TCPClient& c) { Protocol::sendErrorResp(c, 1); },
         "0B C0 04 01 00 00 00 00 00 00 00 FF 30"},
        {"error data cut to 7", [](TCPClient& c) { Protocol::sendErrorResp(c, 22, hex("0102030405060708")); },
         "0B C0 04 16 01 02 03 04 05 06 07 FF FF"},
    };
    // One connection serves all rows. Each answers() call drains what the previous send produced,
    // so rows cannot see each other's bytes.
    Loopback l;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.send(l.service);
        // Comparing hex strings makes a failure print readable bytes instead of two vectors.
        EXPECT_EQ(String::toHex(hex(r.bytes)), String::toHex(l.answers()));
    }
    EXPECT_EQ(Ack, Protocol::frame(Protocol::Ack, {}));
    EXPECT_EQ(Nack, Protocol::frame(Protocol::Nack, {}));
    // The expected values fit a byte sum taken modulo 256 and negated in 16 bits. For 03+D0+04 the
    // sum is D7, giving FF29. For 03+FD+00 the sum is 100, which wraps to 00 and gives 0000.
    EXPECT_EQ(0x0000, Protocol::checksum(hex("03 FD 00"))) << "a sum of 0 gives 00 00";
    EXPECT_EQ(0xFF29, Protocol::checksum(hex("03 D0 04")));
}

TEST(TcpProtocolFrames, ReceiveChecksEveryFrame)
{
    // L = 255 is followed by exactly the 256 bytes such a frame would need: 254 more counted bytes
    // plus two checksum bytes.
    Bytes wide{0xFF};
    wide.resize(1 + 256, 0x00);
    // Only ok rows have their parsed fields checked. Unknown host opcodes such as E3 pass the
    // frame checks here; answer opcodes and direction 0x04 do not.
    struct Row {
        const char* name;
        Bytes wire;
        bool ok;
        int opcode;
    } rows[] = {
        {"Reset", hex("03 E0 00 FF 1D"), true, 0xE0},
        {"host ACK frame", hostFrame(0xD0, {}), true, 0xD0},
        {"host NACK frame", hostFrame(0xD1, {}), true, 0xD1},
        {"unknown host opcode", hostFrame(0xE3, {}), true, 0xE3},
        {"direction 0x04", hostFrame(0xE0, {}, 0x04), false, 0},
        {"wrong checksum", hex("03 E0 00 FF 1E"), false, 0},
        {"answer opcode C5", hostFrame(0xC5, {}), false, 0},
        {"L = 255 after its 256 bytes", wide, false, 0},
        {"L = 0", hex("00 00"), false, 0},
        {"L = 1", hex("01 FF FF"), false, 0},
        {"L = 2", hex("02 E0 FF 1E"), false, 0},
    };
    Loopback l;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        l.send(r.wire);
        Packet p;
        // receive() answers the frame itself: ACK on success, NACK on refusal.
        EXPECT_EQ(r.ok, Protocol::receive(l.service, p));
        // Every row expects exactly one ACK or NACK. The bytes of a refused frame must not be
        // parsed again as further frames, or extra NACKs would show up here.
        EXPECT_EQ(r.ok ? Ack : Nack, l.answers());
        if (r.ok) {
            EXPECT_EQ(r.opcode, p.opcode);
            EXPECT_EQ(0, p.direction);
            EXPECT_TRUE(p.data.empty());
            EXPECT_EQ(3u, p.length);
        }
    }
    // With nothing on the line, receive() fails without answering. A NACK is sent only once bytes
    // of a frame have come.
    Packet p;
    EXPECT_FALSE(Protocol::receive(l.service, p)) << "nothing came";
    EXPECT_TRUE(l.answers().empty()) << "and nothing is answered";
}

TEST(TcpProtocolFrames, LateLastByteStartsTheNextFrame)
{
    Loopback l;
    const Bytes reset = hex("03 E0 00 FF 1D");
    Packet p;
    // receive() runs on its own thread, so it is already waiting while the frame arrives in two
    // pieces.
    auto first = std::async(std::launch::async, [&] { return Protocol::receive(l.service, p); });
    l.send(Bytes(reset.begin(), reset.end() - 1));
    // The last byte comes only after the receive gave the frame up.
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(30)));
    // The incomplete frame was refused, and its NACK is the first of the two checked at the end.
    EXPECT_FALSE(first.get());
    // The last byte is sent alone, after the first receive has already returned.
    l.send(Bytes{reset.back()});
    // 0x1D read as a length: 30 more bytes that never come.
    EXPECT_FALSE(Protocol::receive(l.service, p));
    // One NACK comes from the cut frame, one from the frame that the stray byte starts.
    EXPECT_EQ(String::toHex(Nack) + String::toHex(Nack), String::toHex(l.answers()));
}

TEST(TcpProtocolPayloads, ReadersRefuseShortPayloads)
{
    // Each row gives a reader's minimum payload size. The reader accepts exactly that size and
    // more, and refuses one byte less.
    struct Row {
        const char* name;
        size_t minimum;
        std::function<bool(const Packet&)> read;
    } rows[] = {
        {"Debit", 21,
         [](const Packet& p) {
             DateTime t;
             uint8_t n;
             uint32_t v, r;
             std::string id;
             return Protocol::readDebitCmd(p, t, n, v, id, r);
         }},
        {"Credit", 20,
         [](const Packet& p) {
             DateTime t;
             Date d;
             uint32_t a;
             std::string id;
             return Protocol::readCreditCmd(p, t, d, a, id);
         }},
        {"Personalize", 55,
         [](const Packet& p) {
             int type;
             std::string name, sn;
             Date d;
             return Protocol::readPersonalizeCmd(p, type, name, sn, d);
         }},
        {"Block", 5,
         [](const Packet& p) {
             Date d;
             int reason;
             return Protocol::readBlockCmd(p, d, reason);
         }},
        {"Beep Buzzer", 1,
         [](const Packet& p) {
             int kind;
             return Protocol::readBuzzerCmd(p, kind);
         }},
        {"Log entry", 2,
         [](const Packet& p) {
             uint64_t i;
             return Protocol::readLogEntryCmd(p, i);
         }},
        {"Unlock SAM", 19,
         [](const Packet& p) {
             int a, b, c;
             Bytes k;
             return Protocol::readUnlockSAMCmd(p, a, b, c, k);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Packet p;
        // The payload is filled with 0x01, so every field holds a small nonzero value.
        p.data.assign(r.minimum, 0x01);
        EXPECT_TRUE(r.read(p));
        p.data.push_back(0x01);
        EXPECT_TRUE(r.read(p)) << "extra bytes are ignored";
        p.data.assign(r.minimum - 1, 0x01);
        EXPECT_FALSE(r.read(p));
    }
    Packet empty, one;
    one.data = {0};
    // Commands without a payload accept only an empty data part; a single byte makes them fail.
    for (auto read : {Protocol::readResetCmd, Protocol::readSearchCmd, Protocol::readGetInfoCmd,
                      Protocol::readGetVersionCmd, Protocol::readFormatCmd}) {
        EXPECT_TRUE(read(empty));
        EXPECT_FALSE(read(one));
    }
}

TEST(TcpProtocolPayloads, DebitFrameReadsItsFields)
{
    Loopback l;
    // Here L = 0x18 = 24. The data is the date-time 31 12 07E8 23:59:59, then 03 tickets, then
    // 00000096 = 150, then "T0001", then route 00001234.
    l.send(hex("18 E2 00 1F 0C 07 E8 17 3B 3B 03 00 00 00 96 54 30 30 30 31 00 00 12 34 FF 6B"));
    Packet p;
    ASSERT_TRUE(Protocol::receive(l.service, p));
    EXPECT_EQ(Ack, l.answers());
    DateTime t;
    uint8_t tickets = 0;
    uint32_t value = 0, route = 0;
    std::string terminal;
    ASSERT_TRUE(Protocol::readDebitCmd(p, t, tickets, value, terminal, route));
    EXPECT_EQ("2024-12-31 23:59:59", t.toString("%F %T"));
    EXPECT_EQ(3, tickets);
    EXPECT_EQ(150u, value);
    EXPECT_EQ("T0001", terminal);
    EXPECT_EQ(0x1234u, route);
}

TEST(TcpProtocolPayloads, TextsAndDates)
{
    Packet p;
    // The Personalize layout is: type at 0, name at 1..30, serial at 31..50, then day, month and a
    // big-endian year at 51..54.
    p.data.assign(55, 0x00);
    p.data[0] = 1;
    std::fill(p.data.begin() + 1, p.data.begin() + 31, 'N');
    const std::string sn = "S-1";
    std::copy(sn.begin(), sn.end(), p.data.begin() + 31);
    // 31 February 2025 rolls into March.
    p.data[51] = 31;
    p.data[52] = 2;
    // The year 0x07E9 is 2025.
    p.data[53] = 0x07;
    p.data[54] = 0xE9;
    int type = 0;
    std::string name, serial;
    Date expiry;
    ASSERT_TRUE(Protocol::readPersonalizeCmd(p, type, name, serial, expiry));
    EXPECT_EQ(1, type);
    EXPECT_EQ(std::string(30, 'N'), name);
    EXPECT_EQ("S-1", serial);
    // February 2025 has 28 days, so day 31 runs 3 days into March.
    EXPECT_EQ("2025-03-03", expiry.toString("%Y-%m-%d"));

    // Day 0 reads as day 1.
    Packet block;
    // The data reads as day 0, month 5, year 07E8 = 2024, and reason 7.
    block.data = hex("00 05 07 E8 07");
    Date date;
    int reason = 0;
    ASSERT_TRUE(Protocol::readBlockCmd(block, date, reason));
    EXPECT_EQ("2024-05-01", date.toString("%Y-%m-%d"));
    EXPECT_EQ(7, reason);

    // Credit identifiers keep all five bytes.
    Packet credit;
    // The Credit layout is: date-time 01 01 07E8 00:00:00, expiry 31 12 07E9, amount 000001F4 =
    // 500, and a five-byte terminal "AB" plus three zeros.
    credit.data = hex("01 01 07 E8 00 00 00 1F 0C 07 E9 00 00 01 F4 41 42 00 00 00");
    DateTime t;
    uint32_t amount = 0;
    std::string terminal;
    ASSERT_TRUE(Protocol::readCreditCmd(credit, t, expiry, amount, terminal));
    EXPECT_EQ(500u, amount);
    // Unlike the Personalize serial, whose trailing zeros are dropped, the terminal here keeps its
    // zero bytes.
    EXPECT_EQ(std::string("AB\0\0\0", 5), terminal);
    EXPECT_EQ("2025-12-31", expiry.toString("%Y-%m-%d"));
}

TEST(TcpProtocolAnswers, CardAndVersionLayouts)
{
    Protocol::CardInfo info;
    info.uid = hex("04A1B2C3");
    info.userGroup = 0x101;
    info.passengerName = "ANNA";
    info.studentSN = std::string(25, 'S');
    info.expiryDate = Date(2025, 3, 31);
    info.balance = 1000;
    info.blocked = true;
    info.blockDate = Date(2024, 11, 2);
    info.logSize = 5;
    info.logCapacity = 115;

    Loopback l;
    Protocol::sendCardFoundResp(l.service, info);
    Bytes found = l.answers();
    // The frame is 73 bytes: L = 0x47 = 71 bytes before the checksum, plus two checksum bytes.
    ASSERT_EQ(73u, found.size());
    // The UID is zero-padded to seven bytes. The balance is a big-endian 32-bit value (03E8 =
    // 1000), and the expiry is day, month and a two-byte year (31 03 07E9).
    EXPECT_EQ("47C104" "04A1B2C3000000" "03" "000003E8" "01" "1F0307E9" "01" "414E4E41",
              String::toHex(Bytes(found.begin(), found.begin() + 25)));
    // The name field spans bytes 21..50 and is zero-padded after "ANNA".
    EXPECT_EQ(Bytes(26, 0), Bytes(found.begin() + 25, found.begin() + 51));
    EXPECT_EQ(Bytes(20, 'S'), Bytes(found.begin() + 51, found.begin() + 71)) << "cut to 20";
    // The sent checksum matches Protocol::checksum over the 71 bytes before it.
    EXPECT_EQ(Protocol::checksum(Bytes(found.begin(), found.begin() + 71)), found[71] << 8 | found[72]);

    Protocol::sendCardInfoResp(l.service, info);
    Bytes full = l.answers();
    // Card Info is 111 bytes, with L = 0x6D = 109. It repeats bytes 2..70 of Card Found and
    // appends more fields.
    ASSERT_EQ(111u, full.size());
    EXPECT_EQ(0x6D, full[0]);
    EXPECT_EQ(0xC4, full[1]);
    EXPECT_EQ(Bytes(found.begin() + 2, found.begin() + 71), Bytes(full.begin() + 2, full.begin() + 71));
    // 0073 is the capacity of 115 and 0005 is the log size. 02 0B 07E8 is the block date, 2
    // November 2024.
    EXPECT_EQ("00730005020B" "07E8", String::toHex(Bytes(full.begin() + 71, full.begin() + 79)));
    EXPECT_EQ(Bytes(30, 0), Bytes(full.begin() + 79, full.begin() + 109));

    Protocol::sendVersionResp(l.service, "1.2.3-abcdefghijk");
    Bytes version = l.answers();
    // Version frames are 46 bytes in total, with L = 0x2C = 44.
    ASSERT_EQ(46u, version.size());
    EXPECT_EQ("2CC804" + String::toHex(Bytes{'1', '.', '2', '.', '3', '-', 'a', 'b', 'c', 'd'}),
              String::toHex(Bytes(version.begin(), version.begin() + 13)));
    EXPECT_EQ(Bytes(31, 0), Bytes(version.begin() + 13, version.begin() + 44));
    Protocol::sendVersionResp(l.service, "1.2.3");
    version = l.answers();
    // A shorter version is zero-padded to the same ten bytes; "1.2.3" leaves bytes 8..12 zero.
    EXPECT_EQ(Bytes(5, 0), Bytes(version.begin() + 8, version.begin() + 13));

    Protocol::CardLogEntry entry;
    entry.amount = -450;
    entry.terminalID = "T0001";
    entry.timestamp = DateTime(Date(2024, 5, 9), Time(13, 45, 7));
    // The index 0x10002 goes out as 0002, keeping only its low 16 bits.
    Protocol::sendLogEntryResp(l.service, entry, 0x10002);
    const Bytes log = l.answers();
    ASSERT_EQ(23u, log.size());
    // The timestamp is day, month, year, hour, minute, second (09 05 07E8 0D 2D 07). The amount
    // -450 is sent as the 32-bit two's complement FFFFFE3E.
    EXPECT_EQ("15C504" "0002" "5430303031" "090507E80D2D07" "FFFFFE3E", String::toHex(Bytes(log.begin(), log.begin() + 21)));
}

// A host that stops reading: once the buffers are full a frame waits no
// longer than the write time-out, and the connection is closed rather than
// left with half a frame on it.
TEST(TcpProtocolAnswers, HostThatNeverReadsGetsTheConnectionClosed)
{
    Loopback l;
    // Shrinking both socket buffers makes them fill after fewer frames.
    int small = 4096;
    ::setsockopt(*static_cast<int*>(l.service.getNative()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(*static_cast<int*>(l.host.getNative()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Each blocked write gives up after 200 ms.
    l.service.setWriteTimeout(200);
    Protocol::CardInfo info;
    int sent = 0;
    // The cap of 100000 frames ends the loop even if the connection is never dropped.
    while (l.service.connected() && sent < 100000) {
        Protocol::sendCardFoundResp(l.service, info);
        ++sent;
    }
    EXPECT_FALSE(l.service.connected()) << sent << " frames sent";
}

TEST(TcpProtocolErrors, MessagesByCode)
{
    using IPC::TCP::Error;
    // Error texts are looked up by code. Error::InsufficientBalance compares equal to code 14.
    EXPECT_EQ("Command is not supported.", Error(22).str());
    EXPECT_EQ("Card has INSUFFICIENT balance.", Error(Error::InsufficientBalance).str());
    EXPECT_EQ("Could not create file.", Error(29).str());
    // Code 29 still has a text, while 30 and negative codes fall back to "Unknown.".
    EXPECT_EQ("Unknown.", Error(30).str());
    EXPECT_EQ("Unknown.", Error(-1).str());
    EXPECT_TRUE(Error(14) == Error::InsufficientBalance);
    // Two separate Error objects with the same code return references to the same stored string.
    EXPECT_EQ(&Error(1).str(), &Error(1).str()) << "one stored text";
}

} // namespace
