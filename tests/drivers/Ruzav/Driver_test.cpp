// Ruzav::Driver against the simulated terminal, with a recording host.

#include "FakeHost.h"
#include "RuzavBench.h"

#include "drivers/Ruzav/Driver.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"

#include <dirent.h>

#include <atomic>
#include <thread>

using namespace RuzavReader;
using ruzav_test::Bytes;
using ruzav_test::desfireRecord;
using ruzav_test::FakeClock;
using ruzav_test::FakeHost;
using varnel_test::LogCapture;

namespace {

// Counts the entries listed under /proc/self/fd, which include the descriptor held by this open
// directory stream and any "." and ".." entries, so only the difference between two calls means
// anything; it returns 0 if the directory cannot be opened.
int openDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir))
        ++count;
    if (dir)
        ::closedir(dir);
    return count;
}

// Keeps the codes of requests on one channel letter in the order the simulator recorded them, so
// tests can compare the exact sequence that open or a command produced.
std::vector<int> codes(const std::vector<RuzavSim::Request>& requests, char letter)
{
    std::vector<int> out;
    for (const auto& r : requests)
        if (r.letter == letter)
            out.push_back(r.code);
    return out;
}

// Side-channel requests carry no letter, so every recorded code is kept, in arrival order.
std::vector<int> sideCodes(const std::vector<RuzavSim::SideRequest>& requests)
{
    std::vector<int> out;
    for (const auto& r : requests)
        out.push_back(r.code);
    return out;
}

// Builds one scripted terminal answer; type defaults to 1, and the firmware test passes 0 for the
// first of a two-answer script.
RuzavSim::Reply reply(std::vector<RuzavSim::Field> fields, int type = 1)
{
    RuzavSim::Reply r;
    r.fields = std::move(fields);
    r.type = type;
    return r;
}

// The MIFARE SAM's GetVersion, answered by the SAM model with 9000.
NFC::Driver::APDUHeader samGetVersion()
{
    // lc and le keep their defaults here; the SAM test later sets lc to 300 and le to 256 on a
    // copy to probe the 255-byte limits.
    NFC::Driver::APDUHeader header;
    header.cla = 0x80;
    header.ins = 0x60;
    header.hasLe = true;
    return header;
}

} // namespace

// Each test gets a freshly started simulator, a temporary directory holding a config whose
// firmwarePath names an empty fw directory, a recording host and a fake clock; tests change
// options before calling make when they need other delays.
class RuzavDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.start();
        // The flag is static and process-wide: once an open downloads successfully, later opens
        // skip the N-channel traffic, so it is reset here so that the first open in each test runs
        // the full sequence.
        Ruzav::Driver::setTmsUpdateSucceeded(false);
        fw = (dir.path() / "fw").string();
        std::filesystem::create_directory(fw);
        config = (dir.path() / "varnel.conf").string();
        std::ofstream(config) << "{\"rfid\": {\"firmwarePath\": \"" + fw + "\"}}";
        options.terminalAddress = "127.0.0.2";
        options.configPath = config;
        // Sleeps taken through this timing are recorded in clock.sleeps, which the link test
        // checks as a list of durations.
        options.timing = clock.timing();
        options.initialEnableDelayMs = 300;
        options.transactionMs = 400;
    }

    void TearDown() override { sim.stop(); }

    // Builds the driver from the shared fake host and the options as they stand at this call.
    std::unique_ptr<Ruzav::Driver> make() { return std::make_unique<Ruzav::Driver>(host, options); }

    RuzavSim sim;
    CryptoCli::TempDir dir;
    std::string fw;
    std::string config;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    FakeClock clock;
    Ruzav::Driver::Options options;
};

TEST_F(RuzavDriverTest, OpenWithTheLinkUpConnectsInOrderAndDownloadsOnce)
{
    // These flags read as up (see the flags test), so open starts no pppd and the host records no
    // calls.
    host->flags = "0x10d1";
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    EXPECT_TRUE(driver->isOpen());
    EXPECT_TRUE(host->calls().empty());
    // The exact order on each channel is asserted, so reordering the steps in open fails here.
    EXPECT_EQ((std::vector<int>{0x80, 0x45, 0x86}), codes(sim.requests(), 'B'));
    EXPECT_EQ((std::vector<int>{0x91, 0x80, 0x90}), codes(sim.requests(), 'N'));
    EXPECT_EQ((std::vector<int>{0x00, 0x30, 0x31, 0x08, 0x40, 0x55, 0x39}), sideCodes(sim.sideRequests()));
    // Waited for rather than checked at once, because the download's closing message may arrive
    // after open has returned.
    EXPECT_TRUE(sim.waitFor([this] { return sim.closingMessages() == 1; }, 20000));
    EXPECT_TRUE(Ruzav::Driver::tmsUpdateSucceeded());
    EXPECT_TRUE(sim.headerErrors().empty());

    NFC::Driver::Info info = driver->info();
    EXPECT_EQ("Ruzav", info.model);
    EXPECT_EQ("Terminal Technologies", info.manufacturer);
    EXPECT_EQ("RZV-PAY 3.14.1", info.firmware);
    EXPECT_EQ("RZV00042", info.deviceUID);
    EXPECT_EQ(4, info.numberOfSlots);
    EXPECT_EQ("n/a", info.appUpdateResult);
    EXPECT_TRUE(driver->status());

    // A second open in the process: no clock, version or download.
    driver->close();
    // Only the second open's traffic is recorded; tmsUpdateSucceeded is still true from the first,
    // so no N requests go out.
    sim.clearRecords();
    auto second = make();
    ASSERT_TRUE(second->open("/dev/ttyPPP", 115200));
    EXPECT_TRUE(codes(sim.requests(), 'N').empty());
}

TEST_F(RuzavDriverTest, ALinkThatNeverComesUpStopsOnlyOurPppd)
{
    host->exists = false;
    LogCapture log;
    auto driver = make();
    // The device name with shell characters must reach each host call unchanged, as one argument.
    EXPECT_FALSE(driver->open("/dev/ttyS1; touch x", 57600));
    EXPECT_EQ((std::vector<std::string>{"setLowLatency /dev/ttyS1; touch x", "startPppd /dev/ttyS1; touch x 57600",
                                        "stopPppd"}),
              host->calls());
    // The interface is polled 26 times with a 200 ms sleep between polls: 25 sleeps, 5000 ms in
    // all on the fake clock, before pppd is stopped.
    EXPECT_EQ(26, host->existsChecks());
    EXPECT_EQ(std::vector<int>(25, 200), clock.sleeps);
    EXPECT_TRUE(log.waitFor("[Ruzav] Failed to start pppd", 20000));
    // The link never came up, so nothing reached the terminal.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(RuzavDriverTest, PppFlagsAreReadAsANumber)
{
    struct Case {
        const char* flags;
        bool readable;
        bool up;
    };
    // Every up case has bit 0 set, and 0x1090 differs from 0x1091 only in that bit; "garbage" is
    // readable but not a number, so it reads as down.
    const std::vector<Case> cases = {
        {"0x10d1", true, true}, {"0x91", true, true}, {"0x1091", true, true}, {"0x1090", true, false},
        {"garbage", true, false}, {"", false, false},
    };
    auto driver = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        host->flags = c.flags;
        host->flagsReadable = c.readable;
        EXPECT_EQ(c.up, driver->isPPPup());
    }
    LogCapture log;
    host->flagsReadable = false;
    driver->isPPPup();
    // The message is matched verbatim and must appear once per unreadable read.
    EXPECT_EQ(1u, log.lines("[Ruzav] ppp0 interface is not up (unknwon state)").size());
}

TEST_F(RuzavDriverTest, FailedOpensCloseTheirSockets)
{
    // The terminal refuses the identifiers: the side channel step fails.
    sim.setAidResult(5);
    auto driver = make();
    EXPECT_FALSE(driver->open("/dev/ttyPPP", 115200));
    // The simulator runs in this process: count once it has closed its end.
    auto settled = [this] { return sim.waitFor([this] { return !sim.sideConnected(); }, 30000); };
    ASSERT_TRUE(settled());
    // Counted after one failed open, so anything allocated once per driver or per process is
    // already included; five more failures must leave the count unchanged.
    int before = openDescriptors();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(driver->open("/dev/ttyPPP", 115200));
    ASSERT_TRUE(settled());
    EXPECT_EQ(before, openDescriptors());
    EXPECT_FALSE(driver->isOpen());
}

TEST_F(RuzavDriverTest, UpdateFirmwareTriesFiveTimesAndForgetsTheDownloadAfterWillReboot)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    ASSERT_TRUE(Ruzav::Driver::tmsUpdateSucceeded());
    for (int i = 0; i < 4; ++i)
        sim.script('N', 0x90, {reply({{'R', "E05"}})});
    // The fifth try gets an intermediate "Will reboot" answer followed by a final one, so
    // updateFirmware succeeds on try five with reboot set.
    sim.script('N', 0x90, {reply({{'R', "099"}, {'g', "Will reboot"}}, 0), reply({{'R', "000"}})});
    // Cleared after scripting, so the five requests counted are only those of updateFirmware.
    sim.clearRecords();
    bool reboot = false;
    EXPECT_TRUE(driver->updateFirmware(fw + "/RuzavFW.mfh", reboot, nullptr));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(5u, sim.requests('N', 0x90).size());
    EXPECT_FALSE(Ruzav::Driver::tmsUpdateSucceeded());

    for (int i = 0; i < 5; ++i)
        sim.script('N', 0x90, {reply({{'R', "E05"}})});
    // All five tries now fail, so the call reports failure.
    EXPECT_FALSE(driver->updateFirmware(fw + "/RuzavFW.mfh", reboot, nullptr));
}

TEST_F(RuzavDriverTest, FirstEnableIsDelayedAndADisableCancelsIt)
{
    // Delays that a busy machine cannot stretch the test's own steps past.
    options.initialEnableDelayMs = 2000;
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    EXPECT_TRUE(driver->enableRF());
    EXPECT_TRUE(driver->enableRF()); // ignored while waiting
    EXPECT_TRUE(sim.requests('B', 0x85).empty());
    // Exactly one 0x85 arrives, so the second enable added nothing.
    EXPECT_TRUE(sim.waitFor([this] { return sim.requests('B', 0x85).size() == 1; }, 20000));
    EXPECT_TRUE(sim.tapMode());

    options.initialEnableDelayMs = 60000;
    auto other = make();
    ASSERT_TRUE(other->open("/dev/ttyPPP", 115200));
    sim.clearRecords();
    LogCapture log;
    EXPECT_TRUE(other->enableRF());
    EXPECT_TRUE(other->disableRF());
    EXPECT_TRUE(log.waitFor("[Ruzav] Disable Received During Initialization! ===> Do not enable reader!", 30000))
        << "the waiting enable is dropped";
    EXPECT_TRUE(sim.requests('B', 0x85).empty());
    // Later enables go out at once.
    EXPECT_TRUE(other->enableRF());
    // Checked without waiting: an enable after the first is sent before enableRF returns.
    EXPECT_EQ(1u, sim.requests('B', 0x85).size());
}

TEST_F(RuzavDriverTest, BankCardUnwrittenIsTerminatedOnItsTimer)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    const std::string token = "DEADBEEF";
    ASSERT_TRUE(sim.notify({0x50}));
    // The token comes from the trailing record bytes, written as uppercase hex, so DE AD BE EF
    // becomes "DEADBEEF".
    ASSERT_TRUE(sim.notify({0x53, 0x00, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
    LogCapture log;
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 20000));
    EXPECT_EQ(512, type);
    EXPECT_TRUE(driver->EMV_checkPresence());
    std::vector<std::string> tokens;
    int error = -1;
    EXPECT_TRUE(driver->EMV_getToken(tokens, error));
    EXPECT_EQ(0, error);
    EXPECT_EQ((std::vector<std::string>{token}), tokens);
    // transactionMs is 400, so with no completion the driver's timer ends the transaction itself.
    EXPECT_TRUE(sim.waitFor([&] { return !driver->EMV_checkPresence(); }, 30000));
    ASSERT_EQ(1u, sim.requests('B', 0x87).size());
    // The timer's termination sends no trip data, so its single 0x87 poll lacks the F subfield.
    EXPECT_FALSE(sim.requests('B', 0x87)[0].hasSubField('F'));
    EXPECT_TRUE(log.lines(token).empty());
    // The log holds only the token's length, 8 hex characters, and a mask, never the token itself.
    EXPECT_FALSE(log.lines("[Ruzav] EMVtoken received: (8) ********").empty());
}

TEST_F(RuzavDriverTest, BankCardCompletionCarriesTheTripDataAndRetriesOnce)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    ASSERT_TRUE(sim.notify({0x50}));
    ASSERT_TRUE(sim.notify({0x53, 0x00, 0xFF, 0xFE, 0x02, 0x12, 0x34}));
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 20000));
    std::vector<std::string> tokens;
    int error = 0;
    // This record differs from the previous test's in its middle bytes; getToken then fails with
    // error 2 yet still returns the token.
    EXPECT_FALSE(driver->EMV_getToken(tokens, error));
    EXPECT_EQ(2, error);
    EXPECT_EQ((std::vector<std::string>{"1234"}), tokens);

    std::string trip = "{\"fare\":120}";
    std::vector<std::string> out;
    EXPECT_TRUE(driver->EMV_completeTransaction(trip, out, error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(trip, sim.tripData().at(0));
    EXPECT_FALSE(driver->EMV_checkPresence());

    // No answer twice: 202, and a third poll without trip data ends it.
    ASSERT_TRUE(sim.notify({0x50}));
    ASSERT_TRUE(sim.notify({0x53, 0x00, 0x00, 0x00, 0x01, 0x77}));
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 20000));
    RuzavSim::Reply silent;
    silent.silent = true;
    // Two silent answers: the first poll and its one retry both carry trip data and go unanswered,
    // giving error 202, then a third poll without trip data ends the transaction.
    sim.script('B', 0x87, {silent});
    sim.script('B', 0x87, {silent});
    // Cleared after the search, so only the completion's polls are counted.
    sim.clearRecords();
    out.clear();
    EXPECT_FALSE(driver->EMV_completeTransaction(trip, out, error));
    EXPECT_EQ(202, error);
    auto polls = sim.requests('B', 0x87);
    ASSERT_EQ(3u, polls.size());
    EXPECT_TRUE(polls[0].hasSubField('F'));
    EXPECT_TRUE(polls[1].hasSubField('F'));
    EXPECT_FALSE(polls[2].hasSubField('F'));
    EXPECT_EQ(4u, out.size());
}

TEST_F(RuzavDriverTest, TransitCardIsServedThroughThePassThrough)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    auto card = std::make_shared<SimDESFire>();
    sim.putCard(card);
    ASSERT_TRUE(sim.notify(desfireRecord(card->uid())));
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 20000));
    EXPECT_EQ(256, type);
    EXPECT_EQ(card->uid(), uid);
    EXPECT_EQ((Bytes{0x75, 0x77, 0x81}), ats);
    Bytes answer;
    ASSERT_TRUE(driver->ISO14443_TDX4({0x60}, answer));
    EXPECT_EQ(0xAF, answer.at(0));
    EXPECT_TRUE(driver->ISO14443_checkPresence());
    EXPECT_TRUE(driver->setLEDs(3));
    EXPECT_EQ(3, sim.leds());
    EXPECT_TRUE(driver->setLEDs(1));
    // The second call succeeds but leaves the terminal's LEDs at 3.
    EXPECT_EQ(3, sim.leds());
    EXPECT_TRUE(driver->status()); // no traffic while a card is served

    sim.removeCard();
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    EXPECT_EQ((Bytes{0x02}), sim.sideRequests(0x39).back().data);
}

TEST_F(RuzavDriverTest, CardNoticesAroundSamCommandsReachTheSearch)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    sim.putSam(0, Sim::MifareSamModel::av2WithMaster(Bytes(16, 0)));
    auto card = std::make_shared<SimDESFire>();
    sim.putCard(card);
    ASSERT_TRUE(driver->enableRF()); // the delayed first one
    ASSERT_TRUE(sim.waitFor([this] { return sim.requests('B', 0x85).size() == 1; }, 30000));

    // The terminal reports the card as it starts tap mode again: the notice
    // waits on the side channel when the SAM is powered on.
    ASSERT_TRUE(driver->disableRF());
    // The simulator sends the card record when it sees the next 0x85, so the notice arrives during
    // enableRF.
    sim.notifyOn('B', 0x85, desfireRecord(card->uid()));
    ASSERT_TRUE(driver->enableRF());
    // This enable is not the first, so its 0x85 has gone out by the time enableRF returns.
    ASSERT_EQ(2u, sim.requests('B', 0x85).size());
    EXPECT_EQ(2, driver->ISO7816_slotState(0));
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 30000));
    EXPECT_EQ(256, type);
    EXPECT_EQ(card->uid(), uid);

    // The card is over; the next notice comes while a SAM command waits.
    ASSERT_TRUE(driver->disableRF());
    ASSERT_TRUE(driver->enableRF());
    RuzavSim::SideReply reply;
    reply.defaultAnswer = true;
    // The card record is sent before the SAM's answer, so it arrives while the APDU exchange is
    // waiting.
    reply.before = {desfireRecord(card->uid())};
    sim.scriptSide(0x62, {reply});
    NFC::Driver::APDUHeader header = samGetVersion();
    Bytes response;
    int sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
    EXPECT_EQ(0x9000, sw);
    uid.clear();
    ats.clear();
    // The search still finds the card, so a notice received during a SAM exchange is kept for the
    // next search.
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 30000));
    EXPECT_EQ(256, type);
    EXPECT_EQ(card->uid(), uid);
}

TEST_F(RuzavDriverTest, LongWriteRecordIsSplitOnlyWhenItMust)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    sim.clearRecords();
    Bytes write56(56, 0x11);
    write56[0] = 0x3B;
    RuzavSim::SideReply more;
    more.data = {0x91, 0xAF};
    RuzavSim::SideReply done;
    done.data = {0x91, 0x00};
    sim.scriptSide(0x41, {more});
    sim.scriptSide(0x41, {done});
    Bytes answer;
    // 56 bytes go out as two 0x41 requests: 40 (the 0x3B code and 39 data bytes), then the
    // remaining 16, with the second started after the first reply's 0xAF.
    ASSERT_TRUE(driver->ISO14443_TDX4(write56, answer));
    // The final 91 00 reply is returned to the caller as the single byte 0x00.
    EXPECT_EQ((Bytes{0x00}), answer);
    auto sent = sim.sideRequests(0x41);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(0x27, sent[0].data.at(4)); // 40 bytes: code and 39 data bytes
    EXPECT_EQ(0xAF, sent[1].data.at(1));
    EXPECT_EQ(0x10, sent[1].data.at(4));
}

TEST_F(RuzavDriverTest, SamSlotsAndApdus)
{
    auto driver = make();
    ASSERT_TRUE(driver->open("/dev/ttyPPP", 115200));
    auto sam = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0));
    sim.putSam(0, sam);
    EXPECT_EQ(2, driver->ISO7816_slotState(0));
    EXPECT_EQ(0, driver->ISO7816_slotState(1)); // empty
    // Index 4 is past the four reported slots and reads as empty, like slot 1.
    EXPECT_EQ(0, driver->ISO7816_slotState(4));
    Bytes atr;
    ASSERT_TRUE(driver->ISO7816_powerOn(0, &atr));
    EXPECT_EQ(28u, atr.size());
    EXPECT_EQ("MIFARE Plus SAM;", std::string(atr.end() - 16, atr.end()));
    EXPECT_TRUE(driver->ISO7816_powerOff(0));
    // After power-off a slot that holds a SAM reads 1, against 2 before power-on.
    EXPECT_EQ(1, driver->ISO7816_slotState(0));

    NFC::Driver::APDUHeader header = samGetVersion();
    Bytes response;
    int sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ((Bytes{0x01, 0x80, 0x60, 0x00, 0x00, 0x00}), sim.sideRequests(0x62).back().data);
    LogCapture log;
    header.lc = 300;
    // Lc and Le are each limited to 255; each oversized request is refused before sending and
    // logged once.
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
    EXPECT_EQ(1u, log.lines("[Ruzav] Lc length 300 > 255").size());
    header.lc = 0;
    header.le = 256;
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
    EXPECT_EQ(1u, log.lines("[Ruzav] Le length 256 > 255").size());

    NFC::Driver::TPDUHeader tpdu;
    // A default TPDU header is refused, while raw transceive of a 4-byte PPS succeeds.
    EXPECT_FALSE(driver->ISO7816_exchangeTPDU(0, tpdu, nullptr, &response, sw));
    Bytes pps{0xFF, 0x10, 0x11, 0xFE};
    EXPECT_TRUE(driver->ISO7816_transceive(0, pps, response));
}
