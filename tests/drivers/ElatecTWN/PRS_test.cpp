/*
 * Tests the PRS transport to a TWN4 module against the Twn4Sim simulator: its CRC, the frames of
 * the four modes, mode detection by probes, reply parsing and time-outs. Each test opens a PRS on
 * the simulator's path, either with a fixed mode or by letting the constructor detect one. It then
 * calls xfer with a command code, optional parameters and an optional data vector, and checks the
 * frames the simulator recorded. The result codes seen are the module's result byte on success, -1
 * for a failed or timed-out exchange and -2 for a CRC mismatch; in both failure cases the data
 * vector keeps its old content. A pseudo-terminal that writes hex digits forever stands in for a
 * device that never ends a line.
 */
#include "drivers/ElatecTWN/PRS.h"

#include "sim/Twn4Sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Steady = std::chrono::steady_clock;

// A transport that has detected the module's mode. Each probe waits only
// the module's 100 ms; a simulator on a busy machine can miss that or
// answer a probe late, into the next one's window. So detection runs again
// (on a fresh command record) until it gives the expected mode; a driver
// that never does still fails, after the deadline.
std::unique_ptr<PRS> detected(Twn4Sim& sim, PRS::Mode expected)
{
    // Thirty seconds bound the retries; once past the deadline the last PRS is returned whatever
    // its mode, so the caller's ASSERT fails.
    const auto end = Steady::now() + std::chrono::seconds(30);
    for (;;) {
        // Clearing before each attempt leaves only the final detection's probes on record, which
        // is why one test sees exactly one heard frame.
        sim.clearCommands();
        // Constructed without a mode, the PRS runs detection itself.
        auto prs = std::make_unique<PRS>(sim.path());
        if (prs->mode() == expected || Steady::now() >= end)
            return prs;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

long msSince(Steady::time_point start)
{
    // duration_cast truncates, so 999.9 ms counts as 999.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Maps the simulator's mode to the transport's; the fallback covers any value outside the four
// cases.
PRS::Mode prsMode(Twn4Sim::Mode mode)
{
    switch (mode) {
    case Twn4Sim::Mode::Binary:
        return PRS::Binary;
    case Twn4Sim::Mode::BinaryCrc:
        return PRS::BinaryCrc;
    case Twn4Sim::Mode::Ascii:
        return PRS::Ascii;
    case Twn4Sim::Mode::AsciiCrc:
        return PRS::AsciiCrc;
    }
    return PRS::Undetected;
}

TEST(PRSCrc, KnownAnswers)
{
    // CRC-16/MCRF4XX check value over "123456789".
    EXPECT_EQ(0x6F91, PRS::CRC(bytes("123456789")));
    // 0xA715 goes on the wire low byte first as 0x15 0xA7, as in the BinaryCrc and AsciiCrc
    // GetUSBType frames below.
    EXPECT_EQ(0xA715, PRS::CRC(Bytes{0x00, 0x05}));
    // Empty input leaves the initial value 0xFFFF untouched.
    EXPECT_EQ(0xFFFF, PRS::CRC(Bytes{}));
    // The vector form is the single step folded from 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : Bytes{0x04, 0x07, 0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00})
        crc = PRS::CRC(crc, b);
    EXPECT_EQ(PRS::CRC(Bytes{0x04, 0x07, 0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00}), crc);
    EXPECT_EQ(Twn4Sim::crc(bytes("123456789")), PRS::CRC(bytes("123456789")));
}

// The frames of GetUSBType (0x0005) in each mode, byte for byte.
struct FrameCase {
    Twn4Sim::Mode mode;
    Bytes wire;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << Twn4Sim::modeName(c.mode);
}

class PRSFrames : public testing::TestWithParam<FrameCase>
{
};

TEST_P(PRSFrames, CommandWithoutParametersAfterDetection)
{
    const FrameCase& c = GetParam();
    Twn4Sim sim(c.mode);
    // GetUSBType then answers with the single data byte 0x01.
    sim.setUsbType(1);
    auto detectedPrs = detected(sim, prsMode(c.mode));
    PRS& prs = *detectedPrs;
    ASSERT_EQ(prsMode(c.mode), prs.mode());

    sim.clearCommands();
    // Starting with 0xEE shows that xfer replaces the data rather than appending to it.
    Bytes data = {0xEE};
    ASSERT_EQ(0, prs.xfer(0x0005, nullptr, &data));
    EXPECT_EQ(Bytes{0x01}, data);
    auto sent = sim.commands();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.wire, sent[0].wire);
}

// A binary frame starts with a two-byte length, low byte first, followed by the command code, high
// byte first. In BinaryCrc that length also counts the two CRC bytes, hence 4. ASCII frames are
// the same bytes as hex text ended by a carriage return.
INSTANTIATE_TEST_SUITE_P(
    AllModes, PRSFrames,
    testing::Values(FrameCase{Twn4Sim::Mode::Binary, {0x02, 0x00, 0x00, 0x05}},
                    FrameCase{Twn4Sim::Mode::BinaryCrc, {0x04, 0x00, 0x00, 0x05, 0x15, 0xA7}},
                    FrameCase{Twn4Sim::Mode::Ascii, bytes("0005\r")},
                    FrameCase{Twn4Sim::Mode::AsciiCrc, bytes("000515A7\r")}),
    [](const testing::TestParamInfo<FrameCase>& info) {
        // Turns the simulator's mode names into test names; any name not listed becomes AsciiCrc.
        std::string name = Twn4Sim::modeName(info.param.mode);
        return name == "binary" ? std::string("Binary")
               : name == "binary-crc" ? std::string("BinaryCrc")
               : name == "ascii" ? std::string("Ascii")
                                 : std::string("AsciiCrc");
    });

TEST(PRS, BeepFrameInBinaryCrcMode)
{
    Twn4Sim sim(Twn4Sim::Mode::BinaryCrc);
    PRS prs(sim.path(), PRS::BinaryCrc);
    Bytes params = {0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00};
    ASSERT_EQ(0, prs.xfer(0x0407, &params));

    Bytes frame = {0x04, 0x07, 0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00};
    uint16_t crc = PRS::CRC(frame);
    // 0x000B is 11: two command bytes, seven parameters and two CRC bytes, low byte first.
    Bytes wire = {0x0B, 0x00};
    wire.insert(wire.end(), frame.begin(), frame.end());
    // The CRC covers the command and parameters, not the length, and is sent low byte first.
    wire.push_back(static_cast<uint8_t>(crc & 0xFF));
    wire.push_back(static_cast<uint8_t>(crc >> 8));
    ASSERT_EQ(1u, sim.commands().size());
    EXPECT_EQ(wire, sim.commands()[0].wire);
    ASSERT_EQ(1u, sim.beeps().size());
    // The simulator read 2600 = 0x0A28 from parameters 0x28 0x0A and 70 = 0x46 from 0x46 0x00,
    // both low byte first.
    EXPECT_EQ(2600, sim.beeps()[0].frequency);
    EXPECT_EQ(70, sim.beeps()[0].onTime);
}

TEST(PRS, DetectionProbesInOrderUntilTheFirstAnswer)
{
    // An ASCII module with CRC hears every probe but answers only the last.
    Twn4Sim sim(Twn4Sim::Mode::AsciiCrc);
    auto detectedPrs = detected(sim, PRS::AsciiCrc);
    PRS& prs = *detectedPrs;
    EXPECT_EQ(PRS::AsciiCrc, prs.mode());
    auto heard = sim.commands();
    ASSERT_EQ(1u, heard.size()); // the other probes do not parse as CRC frames
    EXPECT_EQ(bytes("000515A7\r"), heard[0].wire);

    // Later commands go as hex text with the CRC before the carriage return.
    sim.clearCommands();
    Bytes params = {0xFF};
    Bytes version;
    ASSERT_EQ(0, prs.xfer(0x0004, &params, &version));
    uint16_t crc = PRS::CRC(Bytes{0x00, 0x04, 0xFF});
    char expected[32];
    // The CRC bytes follow the data as upper-case hex, low byte first.
    std::snprintf(expected, sizeof expected, "0004FF%02X%02X\r", crc & 0xFF, crc >> 8);
    EXPECT_EQ(bytes(expected), sim.commands()[0].wire);
}

TEST(PRS, MuteModuleLeavesTheModeUndetectedAndCommandsFail)
{
    Twn4Sim sim(Twn4Sim::Mode::Ascii);
    sim.setMute(true);
    auto start = Steady::now();
    PRS prs(sim.path());
    long detectMs = msSince(start);
    EXPECT_EQ(PRS::Undetected, prs.mode());
    // 350 rather than 400 leaves slack for timer granularity.
    EXPECT_GE(detectMs, 350); // four probes of 100 ms

    sim.clearCommands();
    start = Steady::now();
    Bytes data = {0x42};
    EXPECT_EQ(-1, prs.xfer(0x0005, nullptr, &data));
    // A command waits much longer than a probe's 100 ms before giving up with -1.
    EXPECT_GE(msSince(start), 900);
    EXPECT_EQ(Bytes{0x42}, data);
    // Undetected is framed as ASCII without CRC.
    ASSERT_TRUE(sim.waitFor([](const auto& c) { return !c.empty(); }, 1000));
    EXPECT_EQ(bytes("0005\r"), sim.commands()[0].wire);
}

TEST(PRS, UnopenableDeviceFailsEveryCommand)
{
    // No device can be opened, so detection fails and every xfer returns -1.
    PRS prs("/nonexistent/twn4");
    EXPECT_EQ(PRS::Undetected, prs.mode());
    EXPECT_EQ(-1, prs.xfer(0x0005));
}

class PRSReplies : public testing::Test
{
protected:
    // sim is declared before prs, so the simulator's path exists when prs is initialised.
    Twn4Sim sim{Twn4Sim::Mode::BinaryCrc};
    PRS prs{sim.path(), PRS::BinaryCrc};
};

TEST_F(PRSReplies, ResultByteAloneGivesNoData)
{
    sim.script(0x0501, 0, {});
    Bytes data = {1, 2, 3};
    EXPECT_EQ(0, prs.xfer(0x0501, nullptr, &data));
    // A reply of only the result byte clears the data instead of leaving the old bytes.
    EXPECT_TRUE(data.empty());
}

TEST_F(PRSReplies, NonZeroResultStillDeliversData)
{
    sim.script(0x0008, 1, {0xAA, 0xBB});
    Bytes data;
    // A non-zero result byte becomes xfer's return value, and the data still arrives.
    EXPECT_EQ(1, prs.xfer(0x0008, nullptr, &data));
    EXPECT_EQ((Bytes{0xAA, 0xBB}), data);
}

TEST_F(PRSReplies, SwappedCrcIsAMismatch)
{
    sim.script(0x0008, 0, {0x10, 0x20, 0x30});
    sim.swapNextCrc();
    Bytes data = {0x77};
    // -2 marks a CRC mismatch, unlike the -1 of a failed exchange.
    EXPECT_EQ(-2, prs.xfer(0x0008, nullptr, &data));
    EXPECT_EQ(Bytes{0x77}, data);
}

TEST_F(PRSReplies, TooShortForItsCrcIsAFailedExchange)
{
    // The announced lengths of 1 and 2 bytes are both shorter than a result byte plus two CRC
    // bytes.
    for (const std::string& wire : {std::string("\x01\x00\x00", 3), std::string("\x02\x00\xFF\xFF", 4)}) {
        SCOPED_TRACE(wire.size());
        sim.rawNextReply(wire);
        EXPECT_EQ(-1, prs.xfer(0x0005));
    }
}

TEST_F(PRSReplies, LateAnswerIsNotTakenForTheNextCommand)
{
    sim.script(0x0008, 0, {0xDE, 0xAD});
    // 1300 ms is more than the command's wait, so the first xfer fails and the reply arrives
    // afterwards.
    sim.delayNextReply(1300);
    Bytes data;
    const std::size_t before = sim.replies();
    EXPECT_EQ(-1, prs.xfer(0x0008, nullptr, &data));
    // Go on once the late answer is on the line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s until the simulator counts the late reply as sent.
    while (sim.replies() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(sim.replies(), before);
    sim.script(0x0005, 0, {0x01});
    // Succeeding with 0x01 rather than 0xDE 0xAD shows the stale reply was not consumed as this
    // one.
    EXPECT_EQ(0, prs.xfer(0x0005, nullptr, &data));
    EXPECT_EQ(Bytes{0x01}, data);
}

TEST(PRS, BinaryReplyShorterThanAnnouncedIsDeliveredAsReceived)
{
    Twn4Sim sim(Twn4Sim::Mode::Binary);
    PRS prs(sim.path(), PRS::Binary);
    sim.script(0x0008, 0, {1, 2, 3, 4, 5, 6});
    sim.truncateNextReply(4);
    Bytes data;
    auto start = Steady::now();
    EXPECT_EQ(0, prs.xfer(0x0008, nullptr, &data));
    EXPECT_GE(msSince(start), 900); // it waited for the rest
    // Result byte 0 is returned, and the three data bytes that came are delivered.
    EXPECT_EQ((Bytes{1, 2, 3}), data);

    // Only the length prefix: nothing to deliver.
    sim.rawNextReply(std::string("\x05\x00", 2));
    EXPECT_EQ(-1, prs.xfer(0x0008, nullptr, &data));
    // A single byte is not even a whole length field.
    sim.rawNextReply(std::string("\x05", 1));
    EXPECT_EQ(-1, prs.xfer(0x0008, nullptr, &data));
}

TEST(PRS, AsciiRepliesOfEitherCaseAndBrokenLines)
{
    Twn4Sim sim(Twn4Sim::Mode::Ascii);
    PRS prs(sim.path(), PRS::Ascii);
    Bytes data;

    // "00" is the result byte and "abCD" the data; both digit cases parse, and the trailing
    // newline does no harm.
    sim.rawNextReply("00abCD\r\n");
    EXPECT_EQ(0, prs.xfer(0x0008, nullptr, &data));
    EXPECT_EQ((Bytes{0xAB, 0xCD}), data);

    struct {
        const char* wire;
        const char* why;
    } broken[] = {{"0G\r", "not hex"}, {"001\r", "odd length"}, {"\r", "empty line"}};
    for (const auto& b : broken) {
        SCOPED_TRACE(b.why);
        sim.rawNextReply(b.wire);
        EXPECT_EQ(-1, prs.xfer(0x0008, nullptr, &data));
    }
    // The line is still in step afterwards.
    EXPECT_EQ(0, prs.xfer(0x0005, nullptr, &data));
    // Without setUsbType the simulator answers GetUSBType with 0x00.
    EXPECT_EQ(Bytes{0x00}, data);
}

// A device on the line that chatters hex digits without ever ending a line.
class ChatteringLine
{
public:
    // Opens a pseudo-terminal; the PRS opens the slave by name while the thread floods the master.
    ChatteringLine()
    {
        char name[128];
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        m_path = name;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] {
            const std::string chunk(256, '0');
            while (!m_stop) {
                // On a full buffer, waits 1 ms and tries again.
                if (::write(m_master, chunk.data(), chunk.size()) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ChatteringLine()
    {
        // The thread is joined before the descriptors are closed, so it never writes to a closed
        // one.
        stop();
        ::close(m_master);
        ::close(m_slave);
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(PRS, AsciiLineThatNeverEndsFailsTheExchange)
{
    ChatteringLine line;
    PRS prs(line.path(), PRS::Ascii);
    // Running on its own thread lets the test stop the line even if xfer hangs.
    auto exchange = std::async(std::launch::async, [&prs] {
        Bytes data = {0x42};
        int rc = prs.xfer(0x0005, nullptr, &data);
        return std::make_pair(rc, data);
    });
    // Generous: the bound is the length of the longest possible reply.
    bool ended = exchange.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    line.stop(); // lets a stuck exchange time out, so the test itself ends
    auto result = exchange.get();
    EXPECT_TRUE(ended) << "the exchange only ended when the device fell silent";
    // The endless line fails the exchange with -1 and leaves the data as 0x42.
    EXPECT_EQ(-1, result.first);
    EXPECT_EQ(Bytes{0x42}, result.second);
}

} // namespace
