// ZavivEzarez::Driver against the T2151 simulator: opening at the configured
// speed or finding the reader's, the 32 operations' mapping, status texts.

#include "drivers/T2151/Driver.h"
#include "sim/T2151Sim.h"
#include "support/CardLogLines.h"
#include "support/RfidHarness.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The index of the first line holding text, or -1.
int lineOf(const std::vector<std::string>& lines, const std::string& text)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// The driver pings with the reader's 50 ms, which a simulator on a busy
// machine can miss; the service opens again, and so do the tests.
bool open(ZavivEzarez::Driver& driver, const T2151Sim& sim)
{
    return rfidtest::openWhenReady(driver, sim.path(), 115200);
}

// Whether the simulator's speeds fit the driver's: each frame is seen at
// the speed the line has when the simulator reads it, its own or, read
// late, a later one of the driver's; never an earlier one.
testing::AssertionResult seenInOrder(const std::vector<int>& seen, const std::vector<int>& sent)
{
    if (seen.size() != sent.size())
        return testing::AssertionFailure() << testing::PrintToString(seen) << " for " << testing::PrintToString(sent);
    std::size_t at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        at = std::max(at, i);
        while (at < sent.size() && sent[at] != seen[i])
            ++at;
        if (at == sent.size())
            return testing::AssertionFailure()
                   << "frame " << i << " seen at " << seen[i] << ": " << testing::PrintToString(seen) << " for "
                   << testing::PrintToString(sent);
    }
    return testing::AssertionSuccess();
}

TEST(T2151Driver, ReaderAtTheRateAnswersTheFirstPing)
{
    // A first ping that missed its 50 ms went on to the detection: that
    // open is another case, so the test starts again with a fresh reader.
    std::unique_ptr<T2151Sim> fresh;
    std::unique_ptr<ZavivEzarez::Driver> opened;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        opened.reset();
        fresh = std::make_unique<T2151Sim>(115200);
        opened = std::make_unique<ZavivEzarez::Driver>();
        CardLogLines log;
        if (!opened->open(fresh->path(), 115200) || hasLine(log.stop(), "No response from device"))
            opened.reset();
    }
    ASSERT_TRUE(opened) << "the first ping never answered in time";
    T2151Sim& sim = *fresh;
    ZavivEzarez::Driver& driver = *opened;
    EXPECT_TRUE(driver.isOpen());
    std::vector<int> codes;
    for (const auto& r : sim.requests())
        codes.push_back(r.code);
    EXPECT_EQ((std::vector<int>{9, 1}), codes) << "ping, then the description; no detection";
    EXPECT_EQ(Bytes({0x1A, 0x00, 0x0B, 0x01, 0x00, 0x01, 0x09, 0x15, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x05, 0xED}),
              sim.requests()[0].wire);

    NFC::Driver::Info info = driver.info();
    EXPECT_EQ(NFC::Driver::Local, info.type);
    EXPECT_EQ("T21xx", info.manufacturer);
    EXPECT_EQ("T2151", info.model);
    EXPECT_EQ("1.2.2", info.firmware);
    EXPECT_EQ(4, info.numberOfSlots);
    EXPECT_EQ("n/a", info.deviceUID);
    EXPECT_EQ("n/a", info.appUpdateResult);
    EXPECT_EQ("n/a", info.sysUpdateResult);
}

TEST(T2151Driver, FindsTheReaderAt57600AndSwitchesItTo115200)
{
    // An open whose 57600 ping missed its 50 ms fails; the service opens
    // again, the test starts again with a fresh reader at 57600.
    std::unique_ptr<T2151Sim> fresh;
    std::vector<std::string> l;
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        fresh = std::make_unique<T2151Sim>(57600);
        CardLogLines log;
        {
            ZavivEzarez::Driver driver;
            opened = driver.open(fresh->path(), 115200);
        }
        l = log.stop();
    }
    ASSERT_TRUE(opened) << testing::PrintToString(l);
    T2151Sim& sim = *fresh;
    // The speeds the reader saw: the configured rate, the detection up to
    // 57600 (14400 runs the line at 9600 again), the switch answered at
    // 57600, the description at 115200. The simulator reads a frame it does
    // not answer when it gets to it, on a busy machine after the driver
    // went on: at a later speed of the driver's.
    EXPECT_TRUE(seenInOrder(sim.speedsSeen(), {115200, 9600, 9600, 19200, 38400, 57600, 57600, 115200}));
    std::vector<int> codes;
    for (const auto& r : sim.requests())
        codes.push_back(r.code);
    ASSERT_GE(codes.size(), 3u) << "the frames heard at its speed";
    EXPECT_EQ((std::vector<int>{9, 4, 1}), std::vector<int>(codes.end() - 3, codes.end()))
        << "the frames heard at its speed: " << testing::PrintToString(codes);
    EXPECT_EQ(codes.size() - 2, static_cast<std::size_t>(std::count(codes.begin(), codes.end(), 9)))
        << "before the switch only pings, read late or not";
    auto setConfig = sim.requests(4);
    ASSERT_EQ(1u, setConfig.size());
    EXPECT_EQ((TlvSim::Tlvs{{1, {4}}, {12, {0x00, 0x01, 0xC2, 0x00}}, {13, {0x00}}}), setConfig[0].tlvs);
    EXPECT_EQ(115200, sim.speed());

    int warn = lineOf(l, "[T2151] No response from device @ 115200. Trying autobaud");
    int detected = lineOf(l, "[T2151] Detected baud rate    : 57600 baud");
    int changing = lineOf(l, "[T2151] Changing baud rate to : 115200 baud");
    ASSERT_GE(warn, 0) << testing::PrintToString(l);
    int previous = warn;
    for (int rate : {9600, 14400, 19200, 38400, 57600}) {
        int at = lineOf(l, "[T2151] Trying @ " + std::to_string(rate) + " baud");
        EXPECT_GT(at, previous) << rate;
        previous = at;
    }
    EXPECT_FALSE(hasLine(l, "Trying @ 115200 baud"));
    EXPECT_GT(detected, previous);
    EXPECT_GT(changing, detected);
}

TEST(T2151Driver, NoReaderAtAnyRate)
{
    T2151Sim sim(1200); // no rate of the list
    ZavivEzarez::Driver driver;
    EXPECT_FALSE(driver.open(sim.path(), 115200));
    EXPECT_FALSE(driver.isOpen());
    // The last pings may still wait for the simulator.
    const std::vector<int> sent = {115200, 9600, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
    ASSERT_TRUE(rfidtest::eventually([&] { return sim.speedsSeen().size() >= sent.size(); }, 20000));
    EXPECT_TRUE(seenInOrder(sim.speedsSeen(), sent)) << "the first ping and eight rates";
    EXPECT_TRUE(sim.requests().empty()) << "never at its speed";

    std::string error;
    EXPECT_FALSE(driver.open("/nonexistent/rfid", 115200, &error));
    EXPECT_FALSE(error.empty());
}

TEST(T2151Driver, PingAnsweredThreeCountsAsPresent)
{
    T2151Sim sim;
    sim.setPingResult(3);
    ZavivEzarez::Driver driver;
    EXPECT_TRUE(open(driver, sim));
}

TEST(T2151Driver, OperationsMapOntoCommands)
{
    T2151Sim sim;
    ZavivEzarez::Driver driver;
    ASSERT_TRUE(open(driver, sim));
    sim.clearRequests();

    EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
    auto beep = sim.requests(5);
    ASSERT_EQ(1u, beep.size());
    EXPECT_EQ((TlvSim::Tlvs{{1, {5}}, {14, {0x0A, 0x28}}, {15, {0x00, 0x46}}}), beep[0].tlvs);
    EXPECT_TRUE(driver.enableRF());
    EXPECT_TRUE(driver.disableRF());
    EXPECT_TRUE(driver.setLEDs(0x06));
    EXPECT_EQ(0x06, sim.leds());
    EXPECT_TRUE(driver.reset());
    std::size_t before = sim.requests().size();
    EXPECT_FALSE(driver.setTagTypes(0, 0xFFFF)) << "no filter";
    EXPECT_FALSE(driver.setScreen(NFC::Driver::Idle));
    Bytes b;
    uint16_t atqa = 7;
    uint8_t sak = 9;
    EXPECT_FALSE(driver.ISO14443_getATS(b));
    EXPECT_FALSE(driver.ISO14443_getATQA(atqa));
    EXPECT_FALSE(driver.ISO14443_getSAK(sak));
    EXPECT_FALSE(driver.ISO14443_getATQB(b));
    EXPECT_EQ(7, atqa);
    EXPECT_EQ(9, sak);
    EXPECT_EQ(4, driver.ISO7816_slots());
    std::vector<std::string> tokens;
    int result = 0;
    EXPECT_TRUE(driver.EMV_getToken(tokens, result));
    EXPECT_TRUE(driver.EMV_checkPresence());
    EXPECT_EQ(before, sim.requests().size()) << "none of these reaches the line";
    std::vector<int> codes;
    for (const auto& r : sim.requests())
        codes.push_back(r.code);
    EXPECT_EQ((std::vector<int>{5, 17, 18, 6, 8}), codes);
}

TEST(T2151Driver, StatusAndHardwareTexts)
{
    struct Row {
        uint32_t code;
        const char* text;
    } rows[] = {{0, "Hardware OK"},   {1, "Hardware Fault"},        {2, "Chip not Found"},
                {3, "Hardware Busy"}, {4, "Hardware Config Error"}, {7, "Unknown"}};
    for (const auto& r : rows)
        EXPECT_EQ(r.text, ZavivEzarez::Driver::hardwareStatusStr(r.code));

    T2151Sim sim;
    ZavivEzarez::Driver driver;
    ASSERT_TRUE(open(driver, sim));
    EXPECT_TRUE(driver.status());
    sim.setHardwareStatus(2);
    CardLogLines log;
    EXPECT_FALSE(driver.status());
    std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(hasLine(lines, "[T2151] ERROR: Hardware status : (2) Chip not Found")) << testing::PrintToString(lines);

    // A reader that stops answering leaves the driver open, status false.
    sim.setHardwareStatus(0);
    sim.setMute(true);
    EXPECT_FALSE(driver.status());
    EXPECT_TRUE(driver.isOpen());
    sim.setMute(false);
    EXPECT_TRUE(driver.status());
}

TEST(T2151Driver, NeverOpenedInfo)
{
    ZavivEzarez::Driver driver;
    NFC::Driver::Info info = driver.info();
    EXPECT_EQ(NFC::Driver::Local, info.type);
    EXPECT_EQ("", info.model);
    EXPECT_EQ(0, info.numberOfSlots);
    EXPECT_EQ("n/a", info.deviceUID);
    EXPECT_TRUE(driver.close());
}

} // namespace
