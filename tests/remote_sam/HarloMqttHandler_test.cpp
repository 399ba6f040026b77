// The remote Harlo SAM command handler on the service's Harlo SAM over the
// SAM model in a simulated slot: the arguments it reads, the frames that
// reach the SAM, and how SAM results are answered.

#include "remote_sam/HarloMqttHandler.h"
#include "sam/HarloSamBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using json = nlohmann::json;
using HarloSamTest::Bench;
using HarloSamTest::Bytes;
using Handler = RFID::HarloMqttHandler;
using Model = Sim::HarloSamModel;

// harloSAMtoRFIDerror passes known status words through as the error code and sends anything else
// to 100.
TEST(HarloMqttHandlerErrors, StatusWordsTravelAsThemselves)
{
    // The status words expected to pass through unchanged; the size check keeps this table and its
    // count of 66 in step when a code is added or removed.
    const int known[] = {
        0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6981, 0x6982, 0x6983, 0x6984, 0x6985, 0x6986,
        0x6988, 0x6A80, 0x6A81, 0x6A82, 0x6A83, 0x6A84, 0x6A85, 0x6A86, 0x6C00, 0x6D00, 0x6E00, 0x6F00, 0x901E,
        0x9101, 0x9103, 0x9104, 0x9105, 0x910B, 0x910C, 0x910D, 0x9110, 0x9111, 0x9112, 0x9113, 0x9114, 0x9120,
        0x9131, 0x9132, 0x9133, 0x9141, 0x9151, 0x9152, 0x9153, 0x9154, 0x9155, 0x9156, 0x9157, 0x9158, 0x9159,
        0x915A, 0x915B, 0x915C, 0x91A1, 0x91A2, 0x91A3, 0xFF01, 0xFF02, 0xFF03, 0xFF04, 0xFF05, 0xFF06, 0xFF07,
        0xFF08};
    ASSERT_EQ(66u, sizeof known / sizeof known[0]);
    for (int code : known) {
        const auto c = static_cast<Handler::ErrorCode>(code);
        EXPECT_EQ(code, Handler::harloSAMtoRFIDerror(c)) << std::hex << code;
        // Each has its text: the SAM's table and this one agree.
        EXPECT_EQ(std::string::npos, NFC::Harlosam::errorToStr(c).find("Unknown error code.")) << std::hex << code;
    }
    // Not in the table, so each becomes 100: a word next to a known one, 9000, 6100, zero, the
    // peer codes 301, 305 and 306, and the next FFxx code.
    for (int code : {0x6A87, 0x9000, 0x6100, 0, 301, 305, 306, 0xFF09})
        EXPECT_EQ(100, Handler::harloSAMtoRFIDerror(static_cast<Handler::ErrorCode>(code))) << std::hex << code;

    // convertSamError pairs the mapped code with errorToStr's text: 0x6988 stays 27016, while an
    // unknown word becomes 100 but keeps its own hex in the text.
    RFID::Error e = Handler::convertSamError(NFC::Harlosam::MACError);
    EXPECT_EQ(27016, e.code());
    EXPECT_EQ("(6988) MAC Error.", e.what());
    e = Handler::convertSamError(static_cast<Handler::ErrorCode>(0x6A87));
    EXPECT_EQ(100, e.code());
    EXPECT_EQ("(6a87) Unknown error code.", e.what());
}

// SAM dates are 7 BCD bytes, century first; the text keeps their digits.
TEST(HarloMqttHandlerDates, TextAndBcdBothWays)
{
    Bytes bcd;
    // Two decimal digits per byte, century first: 2024-01-31T12:34:56Z gives 20 24 01 31 12 34 56,
    // and dateFromBCD turns those bytes back into the same text.
    ASSERT_TRUE(Handler::dateToBCD("2024-01-31T12:34:56Z", bcd));
    EXPECT_EQ((Bytes{0x20, 0x24, 0x01, 0x31, 0x12, 0x34, 0x56}), bcd);
    EXPECT_EQ("2024-01-31T12:34:56Z", Handler::dateFromBCD(bcd));
    // 29 February is accepted in the leap year 2024; the same day in 2023 is refused below.
    ASSERT_TRUE(Handler::dateToBCD("2024-02-29T00:00:00Z", bcd));
    EXPECT_EQ((Bytes{0x20, 0x24, 0x02, 0x29, 0x00, 0x00, 0x00}), bcd);
    EXPECT_EQ("1999-12-31T23:59:59Z", Handler::dateFromBCD({0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59}));

    // Anything else is refused and leaves the bytes alone.
    for (const char* text : {"", "2024-01-31", "2024-01-31T12:34:56", "2024-01-31 12:34:56Z", "2024-01-31T12:34:56Z ",
                             "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-31T24:00:00Z", "31.01.2024"}) {
        // Preset to {1} so a refusal that clears or writes part of the bytes would show.
        bcd = {1};
        EXPECT_FALSE(Handler::dateToBCD(text, bcd)) << text;
        EXPECT_EQ(Bytes{1}, bcd) << text;
    }
}

class HarloMqttHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bench.select()); }

    RFID::Error run(const std::string& name, const json& args, int channel = 0)
    {
        // Cleared first, so a failing command's null response is not hidden by an earlier answer.
        response = json();
        return handler.command(channel, name, args, response);
    }
    // Frames the model has received; a count of 0 proves a command was stopped before the SAM.
    size_t frames() const { return bench.model->frames().size(); }

    Bench bench{Model::make(), 1};
    Handler handler{bench.sam};
    json response;
};

TEST_F(HarloMqttHandlerTest, SamResultsAreAnsweredWithTheStatusWord)
{
    // The model answers INS 0x5C with 6988; the handler returns 27016 with the SAM's text and sets
    // no response.
    bench.model->script({0x5C, false, 0x6988, {}});
    RFID::Error e = run("verifyMac", {{"data", "00112233445566778899"}});
    EXPECT_EQ(27016, e.code());
    EXPECT_EQ("(6988) MAC Error.", e.what());
    EXPECT_TRUE(response.is_null());

    bench.model->script({0x5C, false, 0x6A87, {}});
    e = run("verifyMac", {{"data", "00"}});
    EXPECT_EQ(100, e.code());
    EXPECT_EQ("(6a87) Unknown error code.", e.what());

    // getRandom is answered with 305 and an empty text.
    e = run("getRandom", json::object());
    EXPECT_EQ(305, e.code());
    EXPECT_EQ("", e.toJson()["what"]);
}

// Missing arguments: 306 and not a frame to the SAM; arguments of the wrong
// type raise before the SAM is reached.
TEST_F(HarloMqttHandlerTest, ArgumentsAreTestedBeforeTheSamIsTouched)
{
    // Each row gives 306 with a null response: data absent, empty or null, a needed member left
    // out, args that are not an object or are null, or an idEp of the wrong length.
    const json missing[][2] = {
        {"generateMac", json::object()},
        {"generateMac", {{"data", ""}}},
        {"generateMac", {{"data", nullptr}}},
        {"generateMACforReload", {{"data", ""}}},
        {"verifyMac", {{"data", nullptr}}},
        {"onlineAuth", {{"samId", "0102030405060708"}, {"sign2", "01020304"}}},
        {"encryptDecryptData",
         {{"IDkey", 1}, {"IDcenter", 1}, {"VKSETissuer", 0}, {"IDep", "0102030405060708"}, {"encDecData", "00"}}},
        {"authenticatePICCPart1", {{"key", 1}, {"rndB", "00"}, {"IDcenter", 1}, {"VKSETissuer", 0}}},
        {"checkIssueCertUL48", "x"},
        {"getSind", nullptr},
        // 8 bytes of purse id fit the SIND command, 7 or 9 do not.
        {"getSind",
         {{"idCenter", 1}, {"vkset", 0}, {"trt", 1}, {"idEp", "01020304050607"}, {"ntEp", 1}, {"mDa", 2}, {"balEp", 3}}},
        {"getSind",
         {{"idCenter", 1}, {"vkset", 0}, {"trt", 1}, {"idEp", "010203040506070809"}, {"ntEp", 1}, {"mDa", 2}, {"balEp", 3}}},
        {"authenticatePICCPart2", json::object()},
    };
    for (const auto& row : missing) {
        EXPECT_EQ(306, run(row[0].get<std::string>(), row[1]).code()) << row[0] << " " << row[1];
        EXPECT_TRUE(response.is_null());
    }
    // No frame after all the rows: 306 is decided before the SAM is addressed.
    EXPECT_EQ(0u, frames());

    // These raise instead of returning a code: a null where bytes are needed, 1 for the boolean
    // encrypt, odd-length hex, a non-hex digit, a string of 2 MiB hex digits, and IDcenter as a
    // string.
    const json raising[][2] = {
        {"authenticatePICCPart2", {{"encRndAI", nullptr}}},
        {"encryptDecryptData",
         {{"IDkey", 1}, {"IDcenter", 1}, {"VKSETissuer", 0}, {"IDep", "0102030405060708"}, {"encrypt", 1},
          {"encDecData", "00"}}},
        {"getSind",
         {{"idCenter", 1}, {"vkset", 0}, {"trt", 1}, {"idEp", "010203040506070"}, {"ntEp", 1}, {"mDa", 2}, {"balEp", 3}}},
        {"generateMac", {{"data", "0G"}}},
        {"generateMac", {{"data", std::string(2 * 1024 * 1024, 'A')}}},
        {"decryptTpassData",
         {{"IDkey", 1}, {"IDcenter", "1"}, {"VKSETissuer", 0}, {"uid", "00"}, {"counter", "00"}, {"encData", "00"}}},
    };
    for (const auto& row : raising)
        EXPECT_ANY_THROW(run(row[0].get<std::string>(), row[1])) << row[0] << " " << row[1];
    EXPECT_EQ(0u, frames());
    // These only check the message when an exception is thrown, which the loop above already
    // requires.
    try {
        run("getSind", raising[2][1]);
    } catch (const std::exception& e) {
        EXPECT_STREQ("Odd length!", e.what());
    }
    try {
        run("encryptDecryptData", raising[1][1]);
    } catch (const std::exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("type must be boolean, but is number")) << e.what();
    }
}

// One command's data is all the Harlo SAM MACs: longer data is refused by
// the SAM layer with its own status word, which the host gets as it is (306
// stays the answer for a missing argument).
TEST_F(HarloMqttHandlerTest, MacDataLongerThanOneCommandGetsTheSamLayersAnswer)
{
    // Each command's INS and whether it answers with a MAC, which decides how the model is
    // scripted.
    struct Row {
        const char* command;
        uint8_t ins;
        bool answersMac;
    };
    for (const Row& row : {Row{"generateMac", 0x7C, true}, Row{"generateMACforReload", 0xE2, true},
                           Row{"verifyMac", 0x5C, false}}) {
        bench.model->clearFrames();
        // 256 bytes (512 hex digits) are refused with 6A86 before any frame is sent.
        RFID::Error e = run(row.command, {{"data", std::string(256 * 2, 'A')}});
        EXPECT_EQ(0x6A86, e.code()) << row.command;
        EXPECT_EQ("(6a86) Incorrect value for parameter P1 and/or P2.", e.what()) << row.command;
        EXPECT_TRUE(response.is_null()) << row.command;
        EXPECT_EQ(0u, frames()) << row.command;

        // 255 bytes fit one command and reach the SAM whole.
        if (row.answersMac) {
            // For commands that return a MAC, the model answers 6108 and then returns the eight
            // MAC bytes on the 0xC0 frame.
            bench.model->script({row.ins, false, 0x6108, {}});
            bench.model->script({0xC0, false, 0x9000, {1, 2, 3, 4, 5, 6, 7, 8}});
        } else {
            bench.model->script({row.ins, false, 0x9000, {}});
        }
        e = run(row.command, {{"data", std::string(255 * 2, 'A')}});
        EXPECT_EQ(0, e.code()) << row.command << " " << e.what();
        ASSERT_LE(1u, frames()) << row.command;
        EXPECT_EQ(row.ins, bench.model->frames()[0].ins) << row.command;
        // Each "AA" pair is the byte 0xAA, and all 255 arrive in the first frame.
        EXPECT_EQ(Bytes(255, 0xAA), bench.model->frames()[0].data) << row.command;
    }
}

TEST_F(HarloMqttHandlerTest, WhatReachesTheSamAndWhatComesBack)
{
    // "ABC" is the bytes 0A BC.
    bench.model->script({0x7C, false, 0x6108, {}});
    bench.model->script({0xC0, false, 0x9000, {1, 2, 3, 4, 5, 6, 7, 8}});
    EXPECT_EQ(0, run("generateMac", {{"data", "ABC"}}).code());
    // The eight returned bytes come back as an uppercase hex string.
    EXPECT_EQ("0102030405060708", response);
    ASSERT_LE(1u, frames());
    EXPECT_EQ((Bytes{0x0A, 0xBC}), bench.model->frames()[0].data);

    // An ID centre of 257 is centre 1: its low byte.
    bench.model->clearFrames();
    // Key 2 goes into P1, and IDcenter 257 is cut to its low byte 1, the first data byte; the
    // answer's 16 bytes come back as 32 hex digits.
    EXPECT_EQ(0, run("authenticatePICCPart1", {{"key", 2},
                                               {"rndB", "0011223344556677"},
                                               {"divinput", "0102030405060708"},
                                               {"IDcenter", 257},
                                               {"VKSETissuer", 0}})
                     .code());
    ASSERT_LE(1u, frames());
    EXPECT_EQ(0x0A, bench.model->frames()[0].ins);
    EXPECT_EQ(2, bench.model->frames()[0].p1);
    EXPECT_EQ(1, bench.model->frames()[0].data.at(0));
    EXPECT_EQ(32u, response.get<std::string>().size());

    // The SIND record, its numbers as numbers.
    EXPECT_EQ(0, run("getSind", {{"idCenter", 1},
                                 {"vkset", 0},
                                 {"trt", 1},
                                 {"idEp", "0102030405060708"},
                                 {"ntEp", 4000000000u},
                                 {"mDa", 2},
                                 {"balEp", 3}})
                     .code());
    // The record has 12 members; sind is an unsigned number and ntEp keeps 4000000000.
    EXPECT_TRUE(response["sind"].is_number_unsigned()) << response;
    EXPECT_EQ(4000000000u, response["ntEp"]);
    EXPECT_EQ("0102030405060708", response["idEp"]);
    EXPECT_TRUE(response["idSam"].is_string());
    EXPECT_EQ(12u, response.size());

    // The whole cipher answer, as long as the SAM makes it: neither cut to
    // one block nor padded.
    const Bytes cipher = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                          0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    // The low byte of 6118 is 0x18, matching the 24 cipher bytes scripted on the 0xC0 frame that
    // follows.
    bench.model->script({0xE4, false, 0x6118, {}});
    bench.model->script({0xC0, false, 0x9000, cipher});
    EXPECT_EQ(0, run("encryptDecryptData", {{"IDkey", 0x23},
                                            {"IDcenter", 1},
                                            {"VKSETissuer", 0},
                                            {"IDep", "0102030405060708"},
                                            {"encrypt", false},
                                            {"encDecData", "000102030405060708090A0B0C0D0E0F1011121314151617"}})
                     .code());
    EXPECT_EQ("101112131415161718191A1B1C1D1E1F2021222324252627", response);

    // An accepted certificate: code 0 and no data.
    bench.model->script({0x10, false, 0x9000, {}});
    EXPECT_EQ(0, run("checkIssueCertUL48", {{"IDkey", 1},
                                            {"IDcenter", 1},
                                            {"VKSETissuer", 0},
                                            {"uid", "04112233445566"},
                                            {"issueDate", "1234"},
                                            {"issueCert", "ABCD"}})
                     .code());
    EXPECT_TRUE(response.is_null());

    // Channel 3 runs as channel 0, and any "args" are ignored.
    bench.model->setIssuerKeyVersion({0x00, 0x01});
    // Run on channel 3 with null args, then on channel 0 with unrelated args: both give the same
    // key version.
    EXPECT_EQ(0, run("getIssuerKeyVersion", nullptr, 3).code());
    EXPECT_EQ("0001", response);
    EXPECT_EQ(0, run("getIssuerKeyVersion", {{"x", 1}}, 0).code());
    EXPECT_EQ("0001", response);
}

} // namespace
