// The side-channel reader against the simulated terminal and the harness's
// card and SAM models.

#include "RuzavBench.h"

#include "sim/MifareSamModel.h"
#include "sim/SimDESFire.h"
#include "sim/SimUltralight.h"
#include "support/CryptoCli.h"
#include "support/MqttTestSupport.h"

using namespace RuzavReader;
using ruzav_test::Bytes;
using ruzav_test::RuzavLinkTest;
using varnel_test::LogCapture;

namespace {

// A scripted side-channel reply with a status and, if given, data; the reader checks the status,
// as the error cases below show.
RuzavSim::SideReply answer(int status, Bytes data = {})
{
    RuzavSim::SideReply r;
    r.status = status;
    r.data = std::move(data);
    return r;
}

// count bytes counting up from first and wrapping past 0xFF: range(0x10, 55) gives 0x10 to 0x46.
Bytes range(uint8_t first, std::size_t count)
{
    Bytes b;
    for (std::size_t i = 0; i < count; ++i)
        b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

} // namespace

TEST_F(RuzavLinkTest, SimpleCommandsSendTheirByteAndReadTheStatus)
{
    EXPECT_EQ(0, sc.setLEDs(0x05));
    EXPECT_EQ(0x05, sim.leds());
    EXPECT_EQ(0, sc.setHardwareUIconfig(3));
    EXPECT_EQ(0, sc.passThroughEnable(1));
    EXPECT_EQ(0, sc.setPassBackTimeout({0, 0, 0, 0}));
    EXPECT_EQ(0, sc.nonEMVcardOver(2));
    EXPECT_EQ(0, sc.setSAMclock(2));
    EXPECT_EQ(0, sc.powerOffSAM(3));
    struct Sent {
        uint8_t code;
        Bytes data;
    };
    // One request per call, in call order, each with its command code and data. Most calls send
    // their argument as the only data byte. setSAMclock(2) sends eight bytes, the first of them
    // the 2.
    const std::vector<Sent> expected = {{0x0C, {0x05}},          {0x08, {0x03}}, {0x40, {0x01}},
                                        {0x55, {0, 0, 0, 0}},    {0x39, {0x02}},
                                        {0x63, {0x02, 0x01, 0x01, 0x01, 0x1A, 0x02, 0x01, 0x96}},
                                        {0x61, {0x03}}};
    auto sent = sim.sideRequests();
    ASSERT_EQ(expected.size(), sent.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].code, sent[i].code) << i;
        EXPECT_EQ(expected[i].data, sent[i].data) << i;
    }

    LogCapture log;
    // Status 0x56 and status 0x01 both give 200, but only 0x01 is logged as erroneous; no answer
    // at all gives 202.
    sim.scriptSide(0x0C, {answer(0x56)});
    EXPECT_EQ(200, sc.setLEDs(1));
    EXPECT_TRUE(log.lines("Erroneous status").empty());
    sim.scriptSide(0x0C, {answer(0x01)});
    EXPECT_EQ(200, sc.setLEDs(1));
    EXPECT_EQ(1u, log.lines("[Ruzav] Erroneous status received: 1").size());
    RuzavSim::SideReply silent;
    silent.silent = true;
    sim.scriptSide(0x0C, {silent});
    EXPECT_EQ(202, sc.setLEDs(1));
}

TEST_F(RuzavLinkTest, FramesWaitingBeforeACommandAreSorted)
{
    // A notification is kept for the search; an answer nobody waits for is dropped.
    ASSERT_TRUE(sim.notify({0x03, 0x01}));
    // 0x8C is the answer code to 0x0C, as the log line below names it, and it comes while no
    // command is waiting.
    ASSERT_TRUE(sim.notify({0x8C, 0x01}));
    // Waits until the frames are in the socket, so both are already queued when setLEDs sends.
    ASSERT_TRUE(side.available(30000));
    LogCapture log;
    EXPECT_EQ(0, sc.setLEDs(0x07));
    EXPECT_EQ(0x07, sim.leds());
    EXPECT_TRUE(log.waitFor("[Ruzav] Answer to 0x0C without a waiting command ===> Dropped", 30000));
    // Only the notification is still queued: the dropped answer never reaches receive, and setLEDs
    // took the sim's own answer.
    auto kept = sideTransport.receive(30000);
    ASSERT_TRUE(kept);
    EXPECT_EQ((Bytes{0x03, 0x01}), kept->serialize());
}

TEST_F(RuzavLinkTest, NotificationsAroundACommandReachTheSearch)
{
    auto sam = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0));
    sim.putSam(1, sam);
    Bytes samAtr = sam->atr();
    samAtr.pop_back(); // the terminal reports it without its check byte
    const Bytes uid{0x04, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
    enum class When { Before, WithTheAnswer, AfterTheAnswer };
    struct Case {
        const char* name;
        When when;
    };
    const std::vector<Case> cases = {
        {"waiting before the command", When::Before},
        {"between the command and its answer", When::WithTheAnswer},
        {"right after the answer", When::AfterTheAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuzavSim::SideReply reply;
        // defaultAnswer keeps the sim's usual answer; before and after add frames sent ahead of it
        // or behind it.
        reply.defaultAnswer = true;
        if (c.when == When::Before) {
            ASSERT_TRUE(sim.notify(ruzav_test::desfireRecord(uid)));
            ASSERT_TRUE(side.available(30000));
        } else if (c.when == When::WithTheAnswer) {
            reply.before = {ruzav_test::desfireRecord(uid)};
        } else {
            reply.after = {ruzav_test::desfireRecord(uid)};
        }
        sim.scriptSide(0x60, {reply});
        Bytes atr;
        // Reader slot 2 reaches the SAM put in sim slot 1.
        ASSERT_EQ(0, sc.powerOnSAM(2, atr));
        EXPECT_EQ(samAtr, atr);
        // The next command gets its own answer, not one left over.
        EXPECT_EQ(0, sc.setLEDs(0x05));
        EXPECT_EQ(0x05, sim.leds());

        int type = 0;
        int result = -1;
        Bytes found, ats;
        std::string token;
        // The result 900 means a card was found in a queued notice, wherever the notice came
        // relative to the command; 256 is the type the DESFire record gives.
        EXPECT_EQ(900, sc.searchTag(type, found, ats, 30000, result, token, false));
        EXPECT_EQ(256, type);
        EXPECT_EQ(uid, found);
        // Empties the queue so the next case starts with no leftover notice.
        sideTransport.dropPendingMessages();
    }
}

TEST_F(RuzavLinkTest, NotificationsAreSearchedInArrivalOrder)
{
    const Bytes first{0x04, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    const Bytes second{0x04, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02};
    ASSERT_TRUE(sim.notify(ruzav_test::desfireRecord(first)));
    ASSERT_TRUE(side.available(30000));
    RuzavSim::SideReply reply;
    reply.defaultAnswer = true;
    // The first record was queued before the command, and the second comes with the answer behind
    // a 03 08 notification. The search returns first, then second, so notices are read oldest
    // first and 03 08 yields no card.
    reply.before = {{0x03, 0x08}, ruzav_test::desfireRecord(second)};
    sim.scriptSide(0x0C, {reply});
    EXPECT_EQ(0, sc.setLEDs(0x03));
    for (const Bytes& expected : {first, second}) {
        int type = 0;
        int result = -1;
        Bytes found, ats;
        std::string token;
        EXPECT_EQ(900, sc.searchTag(type, found, ats, 30000, result, token, false));
        EXPECT_EQ(expected, found);
    }
}

TEST_F(RuzavLinkTest, AnAnswerToAnotherCommandIsNotTakenAsTheAnswer)
{
    // A late error answer to SET_LEDS arrives while setHardwareUIconfig waits.
    RuzavSim::SideReply reply;
    reply.defaultAnswer = true;
    // Taken as the 0x08 answer, 01 would be an error status; the reader drops the frame by its
    // code and reads the sim's default answer instead.
    reply.before = {{0x8C, 0x01}};
    sim.scriptSide(0x08, {reply});
    LogCapture log;
    EXPECT_EQ(0, sc.setHardwareUIconfig(3));
    EXPECT_EQ(1u, log.lines("[Ruzav] Answer to 0x0C while waiting for 0x08 ===> Dropped").size());
    EXPECT_TRUE(log.lines("Erroneous status").empty());
    // The dropped frame is not left over to answer the next command.
    EXPECT_EQ(0, sc.setLEDs(0x02));
}

TEST_F(RuzavLinkTest, EchoReadsPastNotificationsForTenSeconds)
{
    RuzavSim::SideReply echo;
    echo.defaultAnswer = true;
    echo.before = {{0x03, 0x01}, {0x01, 0x02}};
    sim.scriptSide(0x00, {echo});
    EXPECT_EQ(0, sc.echo());
    // echo sends the byte 99 and expects it back: the scripted 98 below gives 200.
    EXPECT_EQ((Bytes{99}), sim.sideRequests(0x00).at(0).data);

    sim.scriptSide(0x00, {answer(0, {98})});
    EXPECT_EQ(200, sc.echo());

    // Each clock reading moves it 1 s; notifications only: 202 from 11 s on.
    clock.stepMs = 1000;
    RuzavSim::SideReply noise;
    noise.silent = true;
    // Twenty 03 08 notifications come and no answer; the reader reads past them until its ten
    // seconds are spent, then logs the card time-out.
    noise.before = std::vector<Bytes>(20, Bytes{0x03, 0x08});
    sim.scriptSide(0x00, {noise});
    LogCapture log;
    EXPECT_EQ(202, sc.echo());
    EXPECT_EQ(1u, log.lines("[Ruzav] Timeout occurred while waiting for card").size());
    // Notifications left unread after the time-out are dropped before the next case.
    sideTransport.dropPendingMessages();

    clock.stepMs = 0;
    RuzavSim::SideReply silent;
    silent.silent = true;
    sim.scriptSide(0x00, {silent});
    // Here the fake time does not move, yet echo still returns 202: the wait also ends when no
    // frame comes, without the fake clock advancing.
    EXPECT_EQ(202, sc.echo());
}

TEST_F(RuzavLinkTest, AidsComeFromTheConfigurationInNameOrder)
{
    CryptoCli::TempDir dir;
    writeConfig(dir.path().string(),
                R"({"rfid": {"cardTypes": {"desfire": {"A9C004": "x", "A9C002": "y", "A9C003": "z"}}}})");
    EXPECT_EQ(0, sc.configAIDs());
    ASSERT_EQ(1u, sim.sideRequests(0x30).size());
    // Command 0x30 carries 1 2 3 4 alone. Command 0x31 repeats those bytes, then gives each AID in
    // key order as 1, 3 and its three bytes. So A9C002, A9C003 and A9C004 go in that order, though
    // the file lists A9C004 first.
    EXPECT_EQ((Bytes{1, 2, 3, 4}), sim.sideRequests(0x30)[0].data);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 1, 3, 0xA9, 0xC0, 0x02, 1, 3, 0xA9, 0xC0, 0x03, 1, 3, 0xA9, 0xC0, 0x04}),
              sim.sideRequests(0x31).at(0).data);

    struct Case {
        const char* name;
        std::string config;
        int aidResult;
        int extra;
        int result;
        bool addSent;
    };
    // The list sent when the file names no DESFire AIDs: A9C002 and A9C003.
    const Bytes defaults{1, 2, 3, 4, 1, 3, 0xA9, 0xC0, 0x02, 1, 3, 0xA9, 0xC0, 0x03};
    // aidResult and extra script the sim's answer to the AID commands: a nonzero result, or a
    // count one off, gives 208 after both commands went out. A file that is not JSON, a key that
    // is not hex or has odd length, or a desfire value that is not an object gives 200; 0x30 is
    // still sent and 0x31 never is.
    const std::vector<Case> cases = {
        {"no cardTypes", R"({"rfid": {}})", 0, 0, 0, true},
        {"empty desfire", R"({"rfid": {"cardTypes": {"desfire": {}}}})", 0, 0, 0, true},
        {"wrong count", R"({"rfid": {}})", 0, 1, 208, true},
        {"refused", R"({"rfid": {}})", 3, 0, 208, true},
        {"not hex", R"({"rfid": {"cardTypes": {"desfire": {"A9C0G2": "x"}}}})", 0, 0, 200, false},
        {"odd length", R"({"rfid": {"cardTypes": {"desfire": {"A9C02": "x"}}}})", 0, 0, 200, false},
        {"desfire not an object", R"({"rfid": {"cardTypes": {"desfire": ["A9C002"]}}})", 0, 0, 200, false},
        {"not JSON", "{", 0, 0, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearRecords();
        sim.setAidResult(c.aidResult, c.extra);
        writeConfig(dir.path().string(), c.config);
        EXPECT_EQ(c.result, sc.configAIDs());
        EXPECT_EQ(1u, sim.sideRequests(0x30).size());
        ASSERT_EQ(c.addSent ? 1u : 0u, sim.sideRequests(0x31).size());
        if (c.addSent) {
            EXPECT_EQ(defaults, sim.sideRequests(0x31)[0].data);
        }
    }
    sim.clearRecords();
    sc.setConfigPath((dir.path() / "missing.conf").string());
    // A file that cannot be read also gives 200.
    EXPECT_EQ(200, sc.configAIDs());
}

TEST_F(RuzavLinkTest, LongRecordWriteIsHeldBackAndSentWhole)
{
    // A 0x3B command of 56 bytes is sent at once.
    Bytes write56{0x3B};
    Bytes data56 = range(0x10, 55);
    write56.insert(write56.end(), data56.begin(), data56.end());
    Bytes response;
    sim.scriptSide(0x41, {answer(0, {0x91, 0x00})});
    // The write fits, so it is wrapped as 90 3B 00 00, the length 0x37 for the 55 data bytes, the
    // data and a trailing 00.
    EXPECT_EQ(0, sc.passThroughAPDU(write56, response, 1000));
    Bytes apdu{0x90, 0x3B, 0x00, 0x00, 0x37};
    apdu.insert(apdu.end(), data56.begin(), data56.end());
    apdu.push_back(0x00);
    EXPECT_EQ(apdu, sim.sideRequests(0x41).back().data);

    // 57 bytes: answered 0xAF at once, nothing sent.
    sim.clearRecords();
    Bytes write57 = write56;
    write57.resize(57, 0x77);
    response.clear();
    // A write of 57 bytes is answered locally with AF, the reader asking for the rest, and the sim
    // sees no request.
    EXPECT_EQ(0, sc.passThroughAPDU(write57, response, 1000));
    EXPECT_EQ((Bytes{0xAF}), response);
    EXPECT_TRUE(sim.sideRequests().empty());

    Bytes more{0xAF};
    Bytes tail = range(0xA0, 10);
    more.insert(more.end(), tail.begin(), tail.end());
    sim.scriptSide(0x41, {answer(0, {0x91, 0x00})});
    response.clear();
    // The AF frame completes the held write. The 56 bytes of write57 after its command byte and
    // the 10 here make 66, the 0x42 in the header, and they go out as one 0x8B command. Its 91 00
    // comes back as the single status byte 00.
    EXPECT_EQ(0, sc.passThroughAPDU(more, response, 1000));
    EXPECT_EQ((Bytes{0x00}), response);
    Bytes whole{0x90, 0x8B, 0x00, 0x00, 0x42};
    whole.insert(whole.end(), write57.begin() + 1, write57.end());
    whole.insert(whole.end(), tail.begin(), tail.end());
    whole.push_back(0x00);
    ASSERT_EQ(1u, sim.sideRequests(0x41).size());
    EXPECT_EQ(whole, sim.sideRequests(0x41)[0].data);

    // Without a held-back part an AF goes as it is.
    sim.scriptSide(0x41, {answer(0, {0x91, 0x00})});
    // This AF follows a finished exchange, so it goes out as 90 AF 00 00 00.
    EXPECT_EQ(0, sc.passThroughAPDU({0xAF}, response, 1000));
    EXPECT_EQ((Bytes{0x90, 0xAF, 0x00, 0x00, 0x00}), sim.sideRequests(0x41).back().data);
}

TEST_F(RuzavLinkTest, PassThroughAnswersAreCheckedBeforeUse)
{
    struct Case {
        const char* name;
        RuzavSim::SideReply reply;
        int result;
        Bytes response;
    };
    // 91 00 becomes a leading 00 before the data, and 90 00 is refused with 200 and an empty
    // response. One byte, too short for a status word, gives 201, and a nonzero terminal status
    // gives 200. In those last two the response keeps the 0xEE it held.
    const std::vector<Case> cases = {
        {"91 00 with data", answer(0, {0x11, 0x22, 0x91, 0x00}), 0, {0x00, 0x11, 0x22}},
        {"90 00", answer(0, {0x90, 0x00}), 200, {}},
        {"one data byte", answer(0, {0x91}), 201, {0xEE}},
        {"error status", answer(0x05), 200, {0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.scriptSide(0x41, {c.reply});
        Bytes response{0xEE};
        EXPECT_EQ(c.result, sc.passThroughAPDU({0x6A}, response, 1000));
        EXPECT_EQ(c.response, response);
        // In each case the request is wrapped the same way: 90, the command, 00 00 and a zero
        // length.
        EXPECT_EQ((Bytes{0x90, 0x6A, 0x00, 0x00, 0x00}), sim.sideRequests(0x41).back().data);
    }
}

TEST_F(RuzavLinkTest, DesfireCommandsReachTheCardModel)
{
    sim.putCard(std::make_shared<SimDESFire>());
    Bytes response;
    ASSERT_EQ(0, sc.passThroughAPDU({0x60}, response, 1000));
    ASSERT_EQ(8u, response.size());
    EXPECT_EQ(0xAF, response[0]); // GetVersion, first part
    EXPECT_EQ(0x04, response[1]); // NXP
    ASSERT_EQ(0, sc.passThroughAPDU({0xAF}, response, 1000));
    EXPECT_EQ(0xAF, response[0]);
    ASSERT_EQ(0, sc.passThroughAPDU({0x6A}, response, 1000));
    EXPECT_EQ((Bytes{0x00}), response); // no applications
    // checkDESFirePresence sends command 0x20, wrapped as shown below, and reports whether the
    // card answers it with success.
    EXPECT_TRUE(sc.checkDESFirePresence());
    EXPECT_EQ((Bytes{0x90, 0x20, 0x00, 0x00, 0x00}), sim.sideRequests(0x41).back().data);

    sim.removeCard();
    EXPECT_FALSE(sc.checkDESFirePresence());
    sim.scriptSide(0x41, {answer(0, {0x1C})});
    // A scripted 1C answer counts as absent too, not only a missing card.
    EXPECT_FALSE(sc.checkDESFirePresence());
}

TEST_F(RuzavLinkTest, UltralightFramesGoRawWithTheirCrc)
{
    auto card = std::make_shared<SimUltralightEV1>();
    sim.putCard(card);
    Bytes read{0x30, 0x04, 0x00, 0x00};
    Bytes response;
    ASSERT_EQ(0, sc.sendCmdISO14443_3(read, response, 30));
    // The frame holds 00 1E 07 00 10 and the command's first two bytes; the last two bytes of the
    // read command are not sent.
    EXPECT_EQ((Bytes{0x00, 0x1E, 0x07, 0x00, 0x10, 0x30, 0x04}), sim.sideRequests(0x4F).back().data);
    ASSERT_EQ(18u, response.size());
    Bytes pages(response.begin(), response.end() - 2);
    Bytes expected;
    for (int p = 4; p < 8; ++p) {
        Bytes page = card->page(p);
        expected.insert(expected.end(), page.begin(), page.end());
    }
    EXPECT_EQ(expected, pages);
    // 16 page bytes, then a CRC the sim appends, low byte first, equal to SideChannelReader::CRC
    // over the pages.
    uint16_t crc = SideChannelReader::CRC(pages);
    EXPECT_EQ(crc & 0xFF, response[16]);
    EXPECT_EQ(crc >> 8, response[17]);

    ASSERT_EQ(0, sc.sendCmdISO14443_3({0xA2, 0x05, 1, 2, 3, 4, 0, 0}, response, 30));
    // A write to page 5 is answered 0A and changes the card model's page.
    EXPECT_EQ((Bytes{0x0A}), response);
    EXPECT_EQ(5, sim.sideRequests(0x4F).back().data[2]);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), card->page(5));
    EXPECT_TRUE(sc.isLUCcardPresent(1000));
    // isLUCcardPresent sends the one byte 60, in a frame with 08 where the read had 10.
    EXPECT_EQ((Bytes{0x00, 0x1E, 0x07, 0x00, 0x08, 0x60}), sim.sideRequests(0x4F).back().data);

    sim.removeCard();
    response.clear();
    // With no card both commands give 200; the response is eight 0x99 bytes after the first and
    // stays empty after the second.
    EXPECT_EQ(200, sc.sendCmdISO14443_3({0x60, 0x12, 0x34}, response, 30));
    EXPECT_EQ(Bytes(8, 0x99), response);
    response.clear();
    EXPECT_EQ(200, sc.sendCmdISO14443_3({0x60, 0x00, 0x00}, response, 30));
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(sc.isLUCcardPresent(1000));
    // The failed presence check ends with command 0x39 carrying 02.
    EXPECT_EQ((Bytes{0x02}), sim.sideRequests(0x39).back().data);
}

TEST_F(RuzavLinkTest, SamSlotsReachTheSamModels)
{
    auto sam = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0));
    sim.putSam(1, sam);
    Bytes atr{0xEE};
    ASSERT_EQ(0, sc.powerOnSAM(2, atr));
    // The terminal reports the answer to reset without its check byte.
    Bytes expected = sam->atr();
    expected.pop_back();
    expected.push_back(0xEE);
    EXPECT_EQ(expected, atr);
    // Reader slot 1 is sim slot 0, where no SAM was put.
    EXPECT_EQ(200, sc.powerOnSAM(1, atr)); // empty slot

    Bytes response;
    int status = 0;
    ASSERT_EQ(0, sc.SAMpassThroughAPDU(2, {0x80, 0x60, 0x00, 0x00, 0x00}, response, status));
    EXPECT_EQ(0x9000, status);
    EXPECT_FALSE(response.empty());
    // The APDU goes out behind the reader's slot number, 2, and the trailing 90 00 becomes status
    // 0x9000.
    EXPECT_EQ((Bytes{0x02, 0x80, 0x60, 0x00, 0x00, 0x00}), sim.sideRequests(0x62).back().data);

    RuzavSim::SideReply silent;
    silent.silent = true;
    sim.scriptSide(0x62, {silent});
    LogCapture log;
    EXPECT_EQ(202, sc.SAMpassThroughAPDU(2, {0x80, 0x60, 0x00, 0x00, 0x00}, response, status));
    // No answer gives 202 and sets the time-out flag, which the next answered command clears.
    EXPECT_TRUE(sc.samCommandTimedOut());
    EXPECT_EQ(1u, log.lines("[Ruzav] SAM command timeout ===> Set m_SAMcmdTimeout").size());

    sim.scriptSide(0x62, {answer(0, {0x69, 0x82})});
    response = {0x55};
    EXPECT_EQ(200, sc.SAMpassThroughAPDU(2, {0x80, 0x60, 0x00, 0x00, 0x00}, response, status));
    EXPECT_FALSE(sc.samCommandTimedOut());
    EXPECT_EQ(0x6982, status);
    // An answer of 69 82 gives 200 with that status and leaves the response as it was.
    EXPECT_EQ((Bytes{0x55}), response);
    sim.scriptSide(0x62, {answer(0, {0x90})});
    // A single byte cannot hold a status word, so the result is 201.
    EXPECT_EQ(201, sc.SAMpassThroughAPDU(2, {0x80, 0x60, 0x00, 0x00, 0x00}, response, status));
}

TEST_F(RuzavLinkTest, BrokenFramesDoNotDesynchroniseTheStream)
{
    // A lone length byte, then nothing: no message, and the next command works.
    RuzavSim::SideReply lone;
    lone.rawGiven = true;
    lone.raw = {0x00};
    sim.scriptSide(0x0C, {lone});
    LogCapture log;
    EXPECT_EQ(202, sc.setLEDs(1));
    EXPECT_EQ(0, sc.setLEDs(2));

    // A frame shorter than its length: its bytes are the message.
    RuzavSim::SideReply shortFrame;
    shortFrame.rawGiven = true;
    // The first two bytes give a length of 6, but only 8C 05 follow. The reader takes them as the
    // message, an answer to 0x0C with status 5, hence the 200 and the log line.
    shortFrame.raw = {0x00, 0x06, 0x8C, 0x05};
    sim.scriptSide(0x0C, {shortFrame});
    EXPECT_EQ(200, sc.setLEDs(3));
    EXPECT_EQ(1u, log.lines("[Ruzav] Error receiving 6 bytes").size());
    // The stream is back in step: the next command gets its own answer.
    EXPECT_EQ(0, sc.setLEDs(4));
    EXPECT_EQ(4, sim.leds());

    // A frame of length 0 is no message.
    RuzavSim::SideReply empty;
    empty.rawGiven = true;
    empty.raw = {0x00, 0x00};
    sim.scriptSide(0x0C, {empty});
    // A zero-length frame is treated as no answer, so the result is 202.
    EXPECT_EQ(202, sc.setLEDs(5));

    // The connection gone: sends fail, nothing throws.
    sim.stop();
    side.close();
    EXPECT_EQ(202, sc.setLEDs(6));
    // The presence check also fails without throwing.
    EXPECT_FALSE(sc.checkDESFirePresence());
}
