// The B-protocol and N-protocol readers against the simulated terminal.

#include "RuzavBench.h"

#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"

#include "Vastrel/Base64.h"

#include <random>

using namespace RuzavReader;
using ruzav_test::Bytes;
using ruzav_test::RuzavLinkTest;
using varnel_test::LogCapture;

namespace {

// A message with the given fields in order, standing in for a terminal's answer.
std::shared_ptr<BprotocolMsg> answerWith(const std::vector<std::pair<FID, std::string>>& fields)
{
    auto msg = BprotocolMsg::make();
    for (const auto& f : fields)
        msg->pushFID(f.first, f.second);
    return msg;
}

// Trip data whose gzip in Base64 is exactly `length` characters long.
std::string tripDataOfBase64Length(std::size_t length)
{
    // The fixed seed gives the same text on every run, so the lengths found are stable.
    std::mt19937 random(7);
    std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789;:";
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += alphabet[random() % alphabet.size()];
        // Gzip output grows unevenly, so a given Base64 length may be skipped; the text grows one
        // character at a time and the first match is returned, or an empty string after 400
        // characters.
        if (Base64::encodeV(BprotocolReader::gzip(text)).size() == length)
            return text;
    }
    return "";
}

} // namespace

TEST(RuzavResultRule, ReadsTheResultField)
{
    struct Case {
        const char* name;
        std::shared_ptr<BprotocolMsg> answer;
        int result;
    };
    auto invalid = BprotocolMsg::make(Bytes{0x1C, 0x54});
    // No answer gives 202 and a body that did not parse gives 201; a missing R field counts as
    // success. Results 000 to 099 succeed, an E followed by digits gives that number, and any
    // other value gives 200.
    const std::vector<Case> cases = {
        {"no answer", nullptr, 202},
        {"body that did not parse", invalid, 201},
        {"empty body", BprotocolMsg::make(), 0},
        {"no R", answerWith({{CommandCode, "80"}}), 0},
        {"000", answerWith({{ResultCode, "000"}}), 0},
        {"approval 005", answerWith({{ResultCode, "005"}}), 0},
        {"E22", answerWith({{ResultCode, "E22"}}), 22},
        {"030", answerWith({{ResultCode, "030"}}), 30},
        {"100 is no success", answerWith({{ResultCode, "100"}}), 200},
        {"200 is no success", answerWith({{ResultCode, "200"}}), 200},
        {"no digits", answerWith({{ResultCode, "EXX"}}), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, BprotocolReader::checkMsgResponse(c.answer));
    }
    LogCapture log;
    // A success code other than 000 is logged as an approval code, once per check.
    BprotocolReader::checkMsgResponse(answerWith({{ResultCode, "005"}}));
    EXPECT_EQ(1u, log.lines("[Ruzav] Reader returned approval code: 005").size());
}

TEST(RuzavHeader, HoldsLetterTypeIdTimeLengthAndTrailer)
{
    UDPClient client;
    UDPServer server;
    BprotocolTransport transport(client, server);
    auto msg = BprotocolReader::makeCommand(Command::GetAppInfo, Request, false);
    // 300 is the body length written into the header.
    std::string header = transport.prepareHeader(msg, 300);
    // The 36 characters hold four characters of protocol letter, type and id, eight of terminal
    // id, twelve digits, eight hex digits of length and a four-character trailer.
    ASSERT_EQ(36u, header.size());
    EXPECT_EQ("B101", header.substr(0, 4));
    // No terminal id is known yet, so the field is all spaces.
    EXPECT_EQ(std::string(8, ' '), header.substr(4, 8));
    EXPECT_EQ(std::string::npos, header.substr(12, 12).find_first_not_of("0123456789"));
    // 300 is 0x12C, written as eight hex digits before the A5A5 trailer.
    EXPECT_EQ("0000012CA5A5", header.substr(24));
    msg->m_isNprotocol = true;
    msg->m_messageType = Notification;
    // The N-protocol letter and the notification type change the first characters.
    EXPECT_EQ("N001", transport.prepareHeader(msg, 0).substr(0, 4));
}

TEST_F(RuzavLinkTest, GetInfoLearnsTheTerminalIdAndResendsAfterAWrongCommandCode)
{
    // The first answer carries command code 45 instead of 80, so the driver sends the request
    // again; the second answer comes from the simulator's defaults.
    sim.script('B', 0x80, {reply({{'T', "45"}, {'R', "000"}, {'g', "wrong"}})});
    Info info;
    EXPECT_EQ(0, b.getInfo(info));
    EXPECT_EQ("RZV-PAY 3.14.1", info.firmware);
    EXPECT_EQ("RZV00042", info.terminalId);
    EXPECT_EQ("Ruzav", info.model);
    EXPECT_EQ("Terminal Technologies", info.manufacturer);
    EXPECT_EQ(4, info.numberOfSlots);
    auto sent = sim.requests('B', 0x80);
    ASSERT_EQ(2u, sent.size());
    // The first request has no terminal id, and the resend carries the id learned from the first
    // answer.
    EXPECT_EQ(std::string(8, ' '), sent[0].terminalId);
    EXPECT_EQ("RZV00042", sent[1].terminalId);
    EXPECT_EQ(1, sent[1].type);
    // headerErrors lists the simulator's complaints about request headers; front() runs only when
    // the list is not empty.
    EXPECT_TRUE(sim.headerErrors().empty()) << sim.headerErrors().front();

    // A failed repeat leaves the firmware empty.
    RuzavSim::Reply silent;
    silent.silent = true;
    // Both the request and its resend go unanswered.
    sim.script('B', 0x80, {silent});
    sim.script('B', 0x80, {silent});
    EXPECT_EQ(202, b.getInfo(info));
    EXPECT_EQ("", info.firmware);
}

TEST_F(RuzavLinkTest, NProtocolVersionAndClock)
{
    std::string version = "unchanged";
    EXPECT_EQ(0, n.getMaintenanceAppVersion(version));
    EXPECT_EQ("RZV-MNT 2.0.7", version);
    // Setting the clock sends one field.
    EXPECT_EQ(0, n.setTerminalDateTime());
    ASSERT_EQ(1u, sim.requests('N', 0x91).size());
    EXPECT_EQ(1u, sim.requests('N', 0x91)[0].fields.size());

    // A wrong command code makes the driver send again, so the two scripted answers take two more
    // requests, three in all, and the E07 answer gives result 7.
    sim.script('N', 0x91, {reply({{'T', "80"}})});
    sim.script('N', 0x91, {reply({{'R', "E07"}})});
    EXPECT_EQ(7, n.setTerminalDateTime());
    EXPECT_EQ(3u, sim.requests('N', 0x91).size());
    EXPECT_TRUE(sim.headerErrors().empty());
}

TEST_F(RuzavLinkTest, TapModeStartIsSentOnceWhileEnabled)
{
    // While tap mode is on, a second enableRF sends nothing, and the one request carries k=2.
    EXPECT_EQ(0, b.enableRF());
    EXPECT_EQ(0, b.enableRF());
    EXPECT_EQ(1u, sim.requests('B', 0x85).size());
    EXPECT_EQ("2", sim.requests('B', 0x85)[0].field('k'));
    EXPECT_EQ(0, b.disableRF());
    EXPECT_EQ(0, b.disableRF()); // "022": not in tap mode
    // The reply E22 to a tap-mode start still counts as success, and tap mode is taken as on.
    sim.script('B', 0x85, {reply({{'R', "E22"}})});
    EXPECT_EQ(0, b.enableRF());
    EXPECT_TRUE(b.tapModeEnabled());
    EXPECT_EQ(2u, sim.requests('B', 0x85).size());

    // No answer: sent once more.
    b.disableRF();
    RuzavSim::Reply silent;
    silent.silent = true;
    // The unanswered start is sent once more, so this enableRF adds two requests, four in all.
    sim.script('B', 0x85, {silent});
    EXPECT_EQ(0, b.enableRF());
    EXPECT_EQ(4u, sim.requests('B', 0x85).size());

    b.disableRF();
    // E41 is a real failure: the result is 41 and tap mode stays off.
    sim.script('B', 0x85, {reply({{'R', "E41"}})});
    EXPECT_EQ(41, b.enableRF());
    EXPECT_FALSE(b.tapModeEnabled());
    EXPECT_EQ(0, b.handshake()); // "030" is its normal answer
}

TEST_F(RuzavLinkTest, AntennaSwitchWaitsThroughNoticesUpToFifteenSeconds)
{
    // Each reading of the clock moves it 4 s: the notices at 4 and 8 s keep
    // the wait going and the final answer at 12 s ends it.
    clock.stepMs = 4000;
    // The last argument marks the first two answers as notices that keep the wait going and the
    // third as the final answer.
    sim.script('B', 0x45, {reply({{'R', "000"}}, 0), reply({{'R', "000"}}, 0), reply({{'R', "000"}}, 1)});
    EXPECT_EQ(0, b.switchAntenna());
    ASSERT_EQ(1u, sim.requests('B', 0x45).size());
    // The antenna request carries sub-field c set to 3.
    EXPECT_EQ("3", sim.requests('B', 0x45)[0].subField('c'));

    // Notices only: at 16 s the wait ends.
    LogCapture log;
    clock.now = 0;
    // Six notices are more than the wait takes up, so the wait ends on time and gives 202.
    std::vector<RuzavSim::Reply> notices(6, reply({{'R', "000"}}, 0));
    sim.script('B', 0x45, notices);
    EXPECT_EQ(202, b.switchAntenna());
    EXPECT_TRUE(log.waitFor("[Ruzav] Timeout occurred during antenna switching", 20000));

    // An answer of 030 to the antenna switch counts as success.
    sim.script('B', 0x45, {reply({{'R', "030"}})});
    EXPECT_EQ(0, b.switchAntenna());
}

TEST_F(RuzavLinkTest, TapModePollCarriesTripDataTheTerminalCanUnpack)
{
    std::vector<std::string> card;
    std::string trip = "{\"fare\":240,\"zone\":\"A\",\"line\":17}";
    // The simulator unpacks the trip data it received; the four card values come from its default
    // bank card.
    EXPECT_EQ(0, b.completeEMVtransaction(trip, card));
    ASSERT_EQ(1u, sim.tripData().size());
    EXPECT_EQ(trip, sim.tripData()[0]);
    EXPECT_EQ((std::vector<std::string>{"04AABBCCDD", "T0KEN5EC4E7", "VISA", "4111XXXXXXXX1111"}), card);

    // Exactly 256 Base64 characters of gzipped trip data are still sent; 260 are too many.
    std::string fits = tripDataOfBase64Length(256);
    std::string tooBig = tripDataOfBase64Length(260);
    ASSERT_FALSE(fits.empty());
    ASSERT_FALSE(tooBig.empty());
    card.clear();
    EXPECT_EQ(0, b.completeEMVtransaction(fits, card));
    EXPECT_EQ(256u, sim.requests('B', 0x87).back().subField('F').size());
    EXPECT_EQ(fits, sim.tripData().back());

    card.clear();
    // Trip data that is too big gives 206 and is left out of the request, but the card data is
    // still returned.
    EXPECT_EQ(206, b.completeEMVtransaction(tooBig, card));
    EXPECT_FALSE(sim.requests('B', 0x87).back().hasSubField('F'));
    EXPECT_EQ(4u, card.size());

    card.clear();
    // Empty trip data gives 207 and no F sub-field; the simulator's trip list stays at two.
    EXPECT_EQ(207, b.completeEMVtransaction("", card));
    EXPECT_FALSE(sim.requests('B', 0x87).back().hasSubField('F'));
    EXPECT_EQ("T0KEN5EC4E7", card.at(1));
    EXPECT_EQ(2u, sim.tripData().size());

    // A terminal error in the poll's answer is returned as its number.
    sim.script('B', 0x87, {reply({{'R', "E51"}})});
    EXPECT_EQ(51, b.completeEMVtransaction(trip, card));
}

TEST_F(RuzavLinkTest, TheTokenIsInNoLogLine)
{
    const std::string token = "9F26A1B2C3D4E5F6";
    sim.setBankCard("04AABBCCDD", token, "VISA", "4111XXXXXXXX1111");
    LogCapture log;
    std::vector<std::string> card;
    // Each call appends its card values to the same vector, so the token is read from both calls'
    // results.
    b.completeEMVtransaction("trip", card);
    b.getEMVcardToken(card);
    ASSERT_EQ(token, card.at(1));
    ASSERT_EQ(token, card.at(4));
    EXPECT_TRUE(log.lines(token).empty());
    // The token must not appear in the log as text, as hex from toHex, or as upper-case hex.
    EXPECT_TRUE(log.lines(CryptoCli::toHex(Bytes(token.begin(), token.end()))).empty());
    std::string upperHex = CryptoCli::toHex(Bytes(token.begin(), token.end()));
    for (char& c : upperHex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(log.lines(upperHex).empty());
    // The token is logged only by its length and asterisks.
    EXPECT_FALSE(log.lines("[Ruzav] EMVcardToken: (16) ****************").empty());
    EXPECT_FALSE(log.lines("[Ruzav] (ASCII): ").empty());
}

TEST_F(RuzavLinkTest, AnswersFromAnotherSenderAndLateAnswersAreNotTaken)
{
    // This answer comes from another address and names another terminal, and is listed before the
    // real one.
    RuzavSim::Reply evil = reply({{'R', "000"}, {'g', "forged"}});
    evil.fromOtherAddress = true;
    evil.terminalId = "EVIL0001";
    RuzavSim::Reply good = reply({{'R', "000"}, {'g', "genuine"}});
    // The real answer follows 200 ms later and must be the one the driver takes.
    good.delayMs = 200;
    sim.script('B', 0x80, {evil, good});
    LogCapture log;
    Info info;
    EXPECT_EQ(0, b.getInfo(info));
    EXPECT_EQ("genuine", info.firmware);
    // The other sender's terminal id is not learned.
    EXPECT_EQ("RZV00042", info.terminalId);
    EXPECT_FALSE(log.lines("dropped: not the terminal").empty());

    // An answer that comes after its time-out (3 s) is not the next
    // command's; late by seconds, however busy the machine.
    RuzavSim::Reply late = reply({{'R', "E55"}});
    // 6000 ms is twice the 3 s time-out.
    late.delayMs = 6000;
    sim.script('B', 0x86, {late});
    EXPECT_EQ(202, b.disableRF());
    // Waits for the late datagram to reach the driver's server before the next command is sent.
    ASSERT_TRUE(bServer.available(20000));
    // The late E55 answer is not taken as the answer to enableRF, so it succeeds and tap mode is
    // on.
    EXPECT_EQ(0, b.enableRF());
    EXPECT_TRUE(b.tapModeEnabled());
}

TEST_F(RuzavLinkTest, ShortLongAndMalformedDatagrams)
{
    struct Case {
        const char* name;
        // Length of the raw datagram, or 0 for a well-framed answer whose body does not parse.
        std::size_t length; // of a raw datagram; 0: a malformed body
        int result;
    };
    // The 38-byte datagram comes last: it teaches an id the simulator does
    // not take in later headers.
    const std::vector<Case> cases = {{"37 bytes", 37, 202}, {"4097 bytes", 4097, 202}, {"malformed body", 0, 201},
                                     {"38 bytes", 38, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuzavSim::Reply r;
        if (c.length) {
            r.rawGiven = true;
            // A 36-character header for terminal NEWID001 whose length field is zero.
            std::string header = "B101NEWID0012612130800000000" "0000A5A5";
            r.raw.push_back(0x02);
            r.raw.insert(r.raw.end(), header.begin(), header.end());
            // resize cuts the header or pads it with spaces so that, with the 0x03 after it, the
            // datagram has exactly c.length bytes; 38 bytes are the two framing bytes around the
            // header with an empty body.
            r.raw.resize(c.length - 1, 0x20);
            r.raw.push_back(0x03);
        } else {
            r.rawBodyGiven = true;
            r.rawBody = {0x1C, 0x52};
        }
        sim.script('B', 0x86, {r});
        std::string before;
        bTransport.getTerminalId(before);
        // Datagrams of 37 or 4097 bytes are not taken, giving 202; a body that does not parse
        // gives 201.
        EXPECT_EQ(c.result, b.disableRF());
        std::string after;
        bTransport.getTerminalId(after);
        // Only the 38-byte datagram is taken, so only it changes the terminal id; the
        // malformed-body case is not checked here.
        if (c.length == 38) {
            EXPECT_EQ("NEWID001", after);
        } else if (c.length) {
            EXPECT_EQ(before, after);
        }
    }
}

TEST_F(RuzavLinkTest, DownloadWaitsOnceForWillReboot)
{
    RuzavSim::Reply will = reply({{'R', "099"}, {'g', "Will reboot"}}, 0);
    // Two "Will reboot" notices, then a different notice, then the final answer.
    sim.script('N', 0x90, {will, will, reply({{'R', "099"}, {'g', "Installing"}}, 0), reply({{'R', "000"}})});
    bool willReboot = false;
    bool mightReboot = false;
    std::vector<std::vector<int>> progress;
    int result = n.updateParamsFirmware(willReboot, 300, [&](int p, int m, int s) { progress.push_back({p, m, s}); },
                                        mightReboot);
    EXPECT_EQ(0, result);
    EXPECT_TRUE(willReboot);
    // Six sleeps of 10 s each on the fake clock while the download waits.
    EXPECT_EQ(std::vector<int>(6, 10000), clock.sleeps);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ((std::vector<int>{0, 0, 0}), progress.front());
    EXPECT_EQ((std::vector<int>{100, 0, 0}), progress.back());
    // The notices do not cause a resend: one request, carrying V=1.
    ASSERT_EQ(1u, sim.requests('N', 0x90).size());
    EXPECT_EQ("1", sim.requests('N', 0x90)[0].field('V'));
    // Once the download ends, the driver sends one closing message.
    EXPECT_TRUE(sim.waitFor([this] { return sim.closingMessages() == 1; }, 20000));
    EXPECT_TRUE(sim.headerErrors().empty()) << sim.headerErrors().front();
}

TEST_F(RuzavLinkTest, MightRebootMakesTheMarkerFile)
{
    CryptoCli::TempDir dir;
    std::string fw = (dir.path() / "fw").string();
    std::filesystem::create_directory(fw);
    // The marker file is made whether or not the configured path ends in a slash.
    for (const std::string& configured : {fw, fw + "/"}) {
        SCOPED_TRACE(configured);
        std::filesystem::remove(fw + "/RuzavFW.mfh");
        writeConfig(dir.path().string(), "{\"rfid\": {\"firmwarePath\": \"" + configured + "\"}}");
        sim.script('N', 0x90, {reply({{'R', "099"}, {'g', "Might reboot"}}, 0)});
        bool willReboot = false;
        bool mightReboot = false;
        // A "Might reboot" notice, when not announced before, makes the marker file and ends the
        // call with 902.
        EXPECT_EQ(902, n.updateParamsFirmware(willReboot, 300, nullptr, mightReboot));
        EXPECT_TRUE(mightReboot);
        EXPECT_TRUE(std::filesystem::exists(fw + "/RuzavFW.mfh"));
    }

    // Already announced: no marker file, the download goes on.
    std::filesystem::remove(fw + "/RuzavFW.mfh");
    sim.script('N', 0x90, {reply({{'R', "099"}, {'g', "Might reboot"}}, 0), reply({{'R', "000"}})});
    bool willReboot = false;
    // mightReboot is passed in as already true, so the notice makes no file and the download goes
    // on to 000.
    bool mightReboot = true;
    EXPECT_EQ(0, n.updateParamsFirmware(willReboot, 300, nullptr, mightReboot));
    EXPECT_FALSE(std::filesystem::exists(fw + "/RuzavFW.mfh"));

    // A configuration without the path: no file, the download goes on.
    writeConfig(dir.path().string(), "{\"rfid\": {}}");
    sim.script('N', 0x90, {reply({{'R', "099"}, {'g', "Might reboot"}}, 0), reply({{'R', "000"}})});
    mightReboot = false;
    EXPECT_EQ(0, n.updateParamsFirmware(willReboot, 300, nullptr, mightReboot));
    // Without firmwarePath in the configuration, no marker file can be made.
    EXPECT_FALSE(n.createFirmwareFile());
}

TEST_F(RuzavLinkTest, DownloadEndsWithoutSuccessOnSilenceAndAtItsTimeLimit)
{
    RuzavSim::Reply notice = reply({{'R', "099"}, {'g', "Downloading"}}, 0);
    // One notice and then silence give 202, with no closing message sent.
    sim.script('N', 0x90, {notice});
    bool willReboot = false;
    bool mightReboot = false;
    EXPECT_EQ(202, n.updateParamsFirmware(willReboot, 300, nullptr, mightReboot));
    EXPECT_EQ(0, sim.closingMessages());

    // Each reading of the clock moves it 100 s: the second notice is past 150 s.
    clock.stepMs = 100000;
    // With stepMs of 100 s, the 150 s limit has passed by the second notice; the call gives 202
    // and sends one closing message.
    sim.script('N', 0x90, {notice, notice, notice});
    EXPECT_EQ(202, n.updateParamsFirmware(willReboot, 150, nullptr, mightReboot));
    EXPECT_TRUE(sim.waitFor([this] { return sim.closingMessages() == 1; }, 20000));
    EXPECT_TRUE(sim.headerErrors().empty());
}
