// The remote MIFARE SAM command handler on the SAM model: what each command
// sends to the SAM (the model's frame record) and what it answers.

#include "remote_sam/MqttHandler.h"
#include "sam/MifareSamBench.h"
#include "support/CryptoCli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using MifareSamTest::Bench;
using MifareSamTest::Bytes;
using MifareSamTest::Model;

// AES-128 key stored at entry 20 with SET 0x2000. It is the offline key for the MAC tests, and
// openssl checks the MACs against it.
const Bytes MacKey = MifareSamTest::hex("2B7E151628AED2A6ABF7158809CF4F3C");

class MqttHandlerRows : public ::testing::Test
{
protected:
    // Frames from storing the key are cleared, so each test sees only the frames of its own
    // commands.
    MqttHandlerRows() : bench(Model::av2WithMaster(Bytes(16, 0)))
    {
        MifareSamTest::storeKey(*bench.model, 20, MacKey, 0x2000);
        bench.model->clearFrames();
    }

    RFID::Error run(const std::string& name, const json& args, json& response)
    {
        // A new handler is built on each call over the bench's SAM, with the temporary directory
        // as its file directory. State between calls, such as an activated key, lives only in the
        // model.
        RFID::MqttHandler handler(bench.sam, dir.path().string());
        return handler.command(3, name, args, response);
    }
    RFID::Error run(const std::string& name, const json& args)
    {
        json response;
        return run(name, args, response);
    }
    // The model's frames with this instruction.
    std::vector<Model::Frame> frames(uint8_t ins) const
    {
        std::vector<Model::Frame> out;
        for (const auto& f : bench.model->frames())
            if (f.ins == ins)
                out.push_back(f);
        return out;
    }

    CryptoCli::TempDir dir;
    Bench bench;
};

TEST_F(MqttHandlerRows, NamesOutsideTheTableAndNullArguments)
{
    // Matching is case-sensitive ("GenerateMac"), and the empty name is also refused.
    for (const char* name : {"getRandom", "lockUnlock", "GenerateMac", "", "personalize"}) {
        json response = "untouched";
        RFID::Error e = run(name, json(), response);
        EXPECT_EQ(305, e.code()) << name;
        EXPECT_EQ("SAM Command is not supported", e.what());
        EXPECT_EQ("untouched", response) << name;
    }
    // Every one of the 14 table rows refuses null args with 306 and leaves response null.
    EXPECT_EQ(14u, RFID::MqttHandler::m_commandHandlers.size());
    for (const auto& row : RFID::MqttHandler::m_commandHandlers) {
        json response;
        RFID::Error e = run(row.first, json(), response);
        EXPECT_EQ(306, e.code()) << row.first;
        EXPECT_EQ("Invalid or missing command parameter", e.what());
        EXPECT_TRUE(response.is_null()) << row.first;
        // "args" that is not an object counts as having no argument at all.
        EXPECT_EQ(306, run(row.first, json::array({1, 2})).code()) << row.first;
    }
    EXPECT_TRUE(bench.model->frames().empty()) << "nothing reached the SAM";
}

TEST_F(MqttHandlerRows, KeyUsageCounterEntries)
{
    json response;
    // Both keyNo and refNoKUC are given; P1 of the 0x6C frame shows which one is sent.
    ASSERT_EQ(0, run("getKUCEntry", {{"keyNo", 12}, {"refNoKUC", 13}}, response).code());
    ASSERT_EQ(1u, frames(0x6C).size());
    EXPECT_EQ(13, frames(0x6C)[0].p1) << "refNoKUC wins";
    EXPECT_EQ(13, response["refNoKUC"]);
    for (const char* key : {"limit", "keyNoCKUC", "keyVCKUC", "curVal"})
        EXPECT_TRUE(response[key].is_number()) << key;

    bench.model->clearFrames();
    EXPECT_EQ(306, run("getKUCEntry", {{"keyNo", -1}}).code()) << "-1 is no entry";
    // crypto is missing here while the other arguments are valid, so no frame goes out.
    EXPECT_EQ(306, run("changeKUCEntry", {{"refNoKUC", 2}, {"limit", 5}, {"keyNoCKUC", 1}, {"keyVCKUC", 0}}).code())
        << "crypto is tested before anything else";
    EXPECT_TRUE(bench.model->frames().empty());

    // With "keyNoCKUC" the change key is activated first; -1 means none.
    run("changeKUCEntry", {{"refNoKUC", 2}, {"crypto", "0102"}, {"keyNoCKUC", 20}, {"keyVCKUC", 0}});
    // The 0x01 frame carries {key number, version} of the change key, here {20, 0}. The 0xCC frame
    // then carries refNoKUC as P1 and the crypto bytes as data.
    ASSERT_EQ(1u, frames(0x01).size());
    EXPECT_EQ((Bytes{20, 0}), frames(0x01)[0].data);
    ASSERT_EQ(1u, frames(0xCC).size());
    EXPECT_EQ(2, frames(0xCC)[0].p1);
    EXPECT_EQ((Bytes{1, 2}), frames(0xCC)[0].data);
    bench.model->clearFrames();
    // Without refNoKUC, keyNo becomes P1.
    run("changeKUCEntry", {{"keyNo", 3}, {"crypto", "AA"}, {"keyNoCKUC", -1}});
    EXPECT_TRUE(frames(0x01).empty());
    ASSERT_EQ(1u, frames(0xCC).size());
    EXPECT_EQ(3, frames(0xCC)[0].p1);
}

TEST_F(MqttHandlerRows, KeyEntryAnswersNumbersAndNoKeyValue)
{
    // Entry 20's fields are set on the model directly; SET 0x2000 comes from storeKey.
    Model::KeyEntry& e = bench.model->keyEntry(20);
    e.verA = 4;
    e.verB = 5;
    e.verC = 6;
    e.dfAID = 0xA9C004;
    e.dfKeyNo = 2;
    e.keyNoCEK = 7;
    e.keyVCEK = 8;
    e.refNoKUC = 9;
    e.extSET = 1;
    json response;
    ASSERT_EQ(0, run("getKeyEntry", {{"keyNo", 20}}, response).code());
    json expected = {{"keyNo", 20},    {"va", 4},         {"vb", 5},       {"vc", 6},
                     {"DF_AID", 0xA9C004}, {"DF_KeyNo", 2}, {"keyNoCEK", 7}, {"keyVCEK", 8},
                     {"refNoKUC", 9},  {"SET", 0x2000},   {"extSET", 1}};
    EXPECT_EQ(expected, response);
    // "2B7E" is the start of MacKey's hex, so it must not appear anywhere in the answer.
    EXPECT_EQ(std::string::npos, response.dump().find("2B7E")) << "no key value";
}

// The MAC the model computes is AES-CMAC with the activated offline key,
// cut to the size asked for; openssl computes the same independently.
TEST_F(MqttHandlerRows, MacCommands)
{
    if (!CryptoCli::available())
        GTEST_SKIP() << "openssl is not installed";
    // Activates entry 20, version 0, so later MAC commands without "key" use it.
    ASSERT_EQ(0, run("activateOfflineKey", {{"key", {{"position", 20}, {"version", 0}}}}).code());
    bench.model->clearFrames();

    json mac;
    ASSERT_EQ(0, run("generateMac", {{"data", "0102"}, {"size", 8}}, mac).code());
    EXPECT_TRUE(frames(0x01).empty()) << "no key given, none activated";
    ASSERT_EQ(1u, frames(0x7C).size());
    EXPECT_EQ((Bytes{1, 2}), frames(0x7C)[0].data);
    // The requested size 8 goes as P2.
    EXPECT_EQ(8, frames(0x7C)[0].p2);

    CryptoCli::writeFile(dir.file("in"), Bytes{1, 2});
    // openssl computes the full 16-byte CMAC over the same two bytes, and its first 8 bytes must
    // equal the handler's hex answer.
    ASSERT_TRUE(CryptoCli::openssl({"mac", "-cipher", "AES-128-CBC", "-macopt",
                                    "hexkey:" + CryptoCli::toHex(MacKey), "-in", dir.file("in").string(), "-out",
                                    dir.file("out").string(), "-binary", "CMAC"}));
    Bytes full = CryptoCli::readFile(dir.file("out"));
    ASSERT_EQ(16u, full.size());
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 8), CryptoCli::fromHex(mac.get<std::string>()));

    // Odd hex is read with a leading zero; lower case is accepted.
    bench.model->clearFrames();
    EXPECT_EQ(0, run("generateMac", {{"data", "ABC"}}).code());
    ASSERT_EQ(1u, frames(0x7C).size());
    // "ABC" is read as "0ABC", giving {0x0A, 0xBC}.
    EXPECT_EQ((Bytes{0x0A, 0xBC}), frames(0x7C)[0].data);

    // verifyMac with only "mac" hands the MAC alone to the SAM.
    bench.model->clearFrames();
    run("verifyMac", {{"mac", "a1b2c3d4"}});
    ASSERT_EQ(1u, frames(0x5C).size());
    EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0xD4}), frames(0x5C)[0].data);

    // verifyMac of the data followed by the MAC, the key activated first.
    bench.model->clearFrames();
    // mac is the JSON string answered above. "key" causes exactly one 0x01 activation frame before
    // verifying.
    EXPECT_EQ(0, run("verifyMac", {{"data", "0102"}, {"mac", mac}, {"size", 8}, {"key", {{"position", 20}, {"version", 0}}}})
                     .code());
    ASSERT_EQ(1u, frames(0x01).size());

    // Empty data with no file counts as no data.
    EXPECT_EQ(306, run("generateMac", {{"data", ""}}).code());
    RFID::Error wrong = run("verifyMac", {{"data", "0102"}, {"mac", "0000000000000000"}, {"size", 8}});
    EXPECT_EQ(304, wrong.code());
    // what() starts with the SAM's status word in parentheses.
    EXPECT_EQ("(901e) ", wrong.what().substr(0, 7)) << wrong.what();
}

// "filename" names a plain file of the directory given to the handler; any
// other name is refused before a file is opened or the SAM is touched.
TEST_F(MqttHandlerRows, MacDataFromAFileOfTheDirectoryOnly)
{
    ASSERT_EQ(0, run("activateOfflineKey", {{"key", {{"position", 20}, {"version", 0}}}}).code());
    CryptoCli::writeFile(dir.file("payload.bin"), Bytes{9, 8, 7});
    bench.model->clearFrames();

    EXPECT_EQ(0, run("generateMac", {{"filename", "payload.bin"}}).code());
    ASSERT_EQ(1u, frames(0x7C).size());
    EXPECT_EQ((Bytes{9, 8, 7}), frames(0x7C)[0].data);
    bench.model->clearFrames();
    // When both are given, data is used instead of the file.
    EXPECT_EQ(0, run("generateMac", {{"filename", "payload.bin"}, {"data", "01"}}).code());
    EXPECT_EQ((Bytes{1}), frames(0x7C).at(0).data) << "data wins over the file";
    bench.model->clearFrames();
    EXPECT_EQ(306, run("generateMac", {{"filename", "missing.bin"}}).code()) << "no file, no data";

    // The refused names are an absolute path, a name going up a directory, a backslash path and a
    // leading-dot name.
    const std::string outside = dir.path().string() + "/payload.bin";
    for (const std::string& name : {outside, std::string("../payload.bin"), std::string("sub\\payload.bin"),
                                    std::string(".payload.bin")}) {
        for (const char* command : {"generateMac", "verifyMac"}) {
            // "mac" is given so that verifyMac is refused for the file name and not for a missing
            // MAC.
            RFID::Error e = run(command, {{"filename", name}, {"mac", "00"}});
            EXPECT_EQ(306, e.code()) << command << " " << name;
            EXPECT_EQ("File must be a file name in the key store directory", e.what());
        }
    }
    EXPECT_TRUE(bench.model->frames().empty());
}

// The SAM works through chained data at some 5 s a megabyte while the card
// manager waits: data larger than any card file is refused before a frame
// goes out, whichever argument or file carries it.
TEST_F(MqttHandlerRows, DataLargerThanACardFileIsRefusedBeforeTheSam)
{
    const size_t limit = RFID::CommandHandler::MaxDataSize;
    // Two hex digits per byte, so this is limit + 1 bytes. The megabyte string below is 1 MiB of
    // data.
    const std::string tooLarge((limit + 1) * 2, 'A');
    const std::string megabyte(2 * 1024 * 1024, 'A');
    const json rows[][2] = {
        {"generateMac", {{"data", tooLarge}}},
        {"generateMac", {{"data", megabyte}, {"size", 8}}},
        {"verifyMac", {{"data", megabyte}, {"mac", "00"}}},
        {"encipherData", {{"plain", megabyte}}},
        {"decipherData", {{"cipher", megabyte}, {"plainSize", 16}}},
        {"encipherOfflineData", {{"plain", megabyte}}},
        {"decipherOfflineData", {{"cipher", megabyte}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0].get<std::string>());
        // Over-long inline data throws std::invalid_argument, while an over-long file below yields
        // 306.
        EXPECT_THROW(run(row[0].get<std::string>(), row[1]), std::invalid_argument);
    }
    CryptoCli::writeFile(dir.file("large.bin"), Bytes(limit + 1, 0x55));
    EXPECT_EQ(306, run("generateMac", {{"filename", "large.bin"}}).code());
    EXPECT_TRUE(bench.model->frames().empty()) << "nothing reached the SAM";

    // Data of the largest size still goes through, chained.
    ASSERT_EQ(0, run("activateOfflineKey", {{"key", {{"position", 20}, {"version", 0}}}}).code());
    bench.model->clearFrames();
    EXPECT_EQ(0, run("generateMac", {{"data", std::string(limit * 2, 'A')}}).code());
    // Chained frames carry at most 255 bytes each, so there are ceil(limit / 255) frames; for
    // example, a limit of 600 gives (600 + 254) / 255 = 3.
    EXPECT_EQ((limit + 254) / 255, frames(0x7C).size());
}

TEST_F(MqttHandlerRows, CardAuthenticationAndKeyChangeArguments)
{
    run("authenticatePICCPart1", {{"key", {{"position", 5}, {"version", 3}}}, {"authmode", 0}, {"rndB", "0011"}});
    ASSERT_EQ(1u, frames(0x0A).size());
    // Without keyVersion the version byte is 0 even though the key's version is 3. Without
    // divinput nothing follows rndB.
    EXPECT_EQ((Bytes{5, 0, 0x00, 0x11}), frames(0x0A)[0].data) << "entry 5, version 0";
    bench.model->clearFrames();
    run("authenticatePICCPart1", {{"key", {{"position", 5}, {"version", 3}}},
                                  {"authmode", 1},
                                  {"rndB", "0011"},
                                  {"divinput", "AB"},
                                  {"keyVersion", 2}});
    // keyVersion 2 fills the version byte, and divinput is appended after rndB.
    EXPECT_EQ((Bytes{5, 2, 0x00, 0x11, 0xAB}), frames(0x0A).at(0).data);

    bench.model->clearFrames();
    json args = {{"keyCompMethod", 0}, {"desKeyNum", 0x21}, {"isMasterKey", true}, {"keyNumCur", 1},
                 {"keyVerCur", 0},     {"keyNumNew", 2},     {"keyVerNew", 300}};
    EXPECT_EQ(306, run("changeKeyPICC", args).code()) << "divInput is required";
    EXPECT_TRUE(bench.model->frames().empty());
    // Only the presence of divInput is required; an empty string passes.
    args["divInput"] = "";
    run("changeKeyPICC", args);
    ASSERT_EQ(1u, frames(0xC4).size());
    // desKeyNum 0x21 keeps its low four bits (1), and isMasterKey adds 0x10, giving 0x11.
    EXPECT_EQ(0x11, frames(0xC4)[0].p2) << "low four bits of the key number and the master key bit";
    // keyVerNew 300 keeps its low byte, 300 - 256 = 44.
    EXPECT_EQ((Bytes{1, 0, 2, 44}), frames(0xC4)[0].data) << "a byte parameter keeps its low byte";

    bench.model->clearFrames();
    run("encipherData", {{"plain", "0102"}});
    EXPECT_EQ(0, frames(0xED).at(0).p2) << "offset 0 without \"offset\"";
}

// Arguments of the wrong type raise out of the handler, before the SAM is
// touched; the SAM manager turns that into 306.
TEST_F(MqttHandlerRows, MalformedArgumentsRaise)
{
    // Each row has one argument of the wrong kind: a number as data, bad hex, a numeric filename,
    // a string key, a key without version, a string flag, a string keyNo, or a null encRndAI.
    const std::vector<std::pair<std::string, json>> rows = {
        {"generateMac", {{"data", 5}}},
        {"generateMac", {{"data", "0G"}}},
        {"generateMac", {{"filename", 7}}},
        {"generateMac", {{"data", "01"}, {"key", "nokey"}}},
        {"activateOfflineKey", {{"key", {{"position", 1}}}}},
        {"changeKeyPICC",
         {{"keyCompMethod", 0}, {"desKeyNum", 0}, {"isMasterKey", "x"}, {"keyNumCur", 1}, {"keyVerCur", 0},
          {"keyNumNew", 2}, {"keyVerNew", 0}, {"divInput", ""}}},
        {"getKeyEntry", {{"keyNo", "1"}}},
        {"authenticatePICCPart2", {{"encRndAI", nullptr}}},
    };
    for (const auto& row : rows) {
        EXPECT_ANY_THROW(run(row.first, row.second)) << row.first << " " << row.second;
    }
    EXPECT_TRUE(bench.model->frames().empty());
}

} // namespace
