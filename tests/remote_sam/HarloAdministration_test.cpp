// Administering a validator's Harlo SAM over the broker, from the outside:
// validator A holds the Harlo SAM model in slot 1 and serves it; a host sends
// "sam/command" requests and reads what reached the model and what it holds
// afterwards through the simulator's control socket. The host signs with the
// model's own host key (a model with the same secret, in the test).

#include "sim/HarloSamModel.h"
#include "sim/SimImageJson.h"
#include "support/RemoteSamFixture.h"
#include "support/VarnelNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using varnel_test::VarnelNode;

const std::string SamId = "4853414D00000001"; // the model's own id

Bytes hex(const std::string& text)
{
    return SimImageJson::hex(text, "test");
}

std::string toHex(const Bytes& bytes)
{
    return SimImageJson::toHex(bytes);
}

// a is taken by value, so the caller's bytes stay as they were and the result is a new vector.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Most significant byte first: 77 becomes 00 00 00 4D.
Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

class HarloAdministration : public varnel_test::RemoteSamFixture
{
protected:
    void SetUp() override
    {
        RemoteSamFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        // Validator A publishes under pexo/a/rfid, in binary-crc mode, with one Harlo SAM in slot
        // 1; every test needs that SAM selected, so a missing one stops the test with A's report.
        VarnelNode::Options o;
        o.base = "pexo/a/rfid";
        o.scenario = {{"mode", "binary-crc"}, {"sams", json::array({{{"slot", 1}, {"kind", "harlo"}}})}};
        m_a = std::make_unique<VarnelNode>(m_broker);
        ASSERT_TRUE(m_a->start(o)) << m_a->why();
        ASSERT_FALSE(selectedHarloSam(*m_a).empty()) << "A has no selected Harlo SAM\n" << m_a->report();
    }

    json command(const std::string& name, const json& args)
    {
        // Every request goes to slot 1, channel 0, with a 30000 timeout; answers carry completed,
        // data and error.
        return m_client->callJson(m_a->base() + "/sam/command",
                                  {{"command", name}, {"slot", 1}, {"channel", 0}, {"args", args}}, 30000);
    }
    // The model's frames since the last clear, with its state; the frames
    // are cleared for the next step.
    json model()
    {
        // Each dump gets a new file name from the counter, so none overwrites an earlier one; the
        // clear comes after the dump, so each state holds the frames since the previous call.
        // parse runs without exceptions, so an unreadable file gives a discarded value rather than
        // throwing.
        const std::string path = m_a->dir() + "/harlo-" + std::to_string(++m_reads) + ".json";
        EXPECT_EQ("OK", m_a->control("harlo 1 " + path).substr(0, 2));
        EXPECT_EQ("OK", m_a->control("harlo 1 clear").substr(0, 2));
        std::ifstream in(path);
        return json::parse(in, nullptr, false);
    }
    // The frames of one INS.
    static std::vector<json> frames(const json& state, int ins)
    {
        // Keeps the frames whose ins equals the given INS, in recorded order.
        std::vector<json> out;
        for (const json& f : state["frames"])
            if (f["ins"] == ins)
                out.push_back(f);
        return out;
    }
    // A refusal that sends the SAM nothing, then a good request: A serves on.
    void expectRefused(const std::string& name, const json& args, int code, const std::string& what = "")
    {
        // This call clears the frames, so the state read after the request holds only what the
        // request caused.
        model();
        const json answer = command(name, args);
        EXPECT_EQ(false, answer["completed"]) << name << " " << args << " " << answer;
        EXPECT_EQ(code, answer["error"]["code"]) << name << " " << args << " " << answer;
        // An empty what is found at position 0 of any text, so rows without a message check only
        // the code.
        EXPECT_NE(std::string::npos, answer["error"]["what"].get<std::string>().find(what)) << answer;
        // Only the service's own balance and liveness reads may be there.
        const json state = model();
        for (const json& f : state["frames"])
            EXPECT_TRUE(f["ins"] == 0x56 || f["ins"] == 0xCA) << name << " " << args << " reached the SAM: " << f;
        // A completed balance read after the refusal shows A still answers.
        EXPECT_EQ(true, command("getSAMbalance", nullptr)["completed"]) << "after " << name << " " << args;
    }

    // The host's signature over a challenge's random and the signed bytes.
    Bytes sign(const std::string& random, const Bytes& data) const { return m_host.hostSignature(cat(hex(random), data)); }

    Sim::HarloSamModel m_host; // signs as the host does
    int m_reads = 0;
};

// The seven init commands, each with the fields of its type.
TEST_F(HarloAdministration, InitCommandsAnswerTheFieldsOfTheirType)
{
    // nlohmann::json keeps object keys sorted, so these lists are alphabetical to match the order
    // items() yields.
    const std::vector<std::string> withKeyType = {"algoId", "issuerId", "keyType", "keyVer", "randomNum",
                                                  "samId",  "samType",  "sign1",   "transSeq"};
    const std::vector<std::string> plain = {"algoId", "issuerId", "keyVer", "randomNum",
                                            "samId",  "samType",  "sign1",  "transSeq"};
    const std::vector<std::string> online = {"algoId", "authMaxCnt", "authRequired", "issuerId", "keyVer",
                                             "randomNum", "samId", "samType", "sign1", "transSeq"};
    struct Row {
        const char* name;
        int type;
        json args;
        const std::vector<std::string>& keys;
    };
    // The args are an object, null, a string and a number, and every init command completes with
    // each of them.
    const Row rows[] = {
        {"initAddCommonKey", 3, json::object(), withKeyType}, {"initAddIssuerKey", 4, nullptr, withKeyType},
        {"initUpdateCommonKey", 5, "x", withKeyType},          {"initUpdateIssuerKey", 6, 7, withKeyType},
        {"initUpdateParameter", 7, nullptr, plain},            {"initUpdateIssuer", 2, nullptr, plain},
        {"initOnlineAuth", 10, nullptr, online},
    };
    // Clears frames left by SetUp so the first row sees only its own INIT frame.
    model();
    for (const Row& r : rows) {
        const json answer = command(r.name, r.args);
        ASSERT_EQ(true, answer["completed"]) << r.name << " " << answer;
        const json& d = answer["data"];
        std::vector<std::string> keys;
        for (const auto& item : d.items())
            keys.push_back(item.key());
        EXPECT_EQ(r.keys, keys) << r.name << " " << d;
        EXPECT_EQ(SamId, d["samId"]) << r.name;
        EXPECT_EQ(1, d["issuerId"]) << r.name;
        // Each init command sends one INS 0x22 frame whose P1 is the row's type.
        auto init = frames(model(), 0x22);
        ASSERT_EQ(1u, init.size()) << r.name;
        EXPECT_EQ(r.type, init[0]["p1"]) << r.name;
        // The record as the SAM gave it: the random number is its last 8 bytes.
        const std::string reply = init[0]["reply"];
        // Hex has two digits per byte, so the last 16 digits are the last 8 bytes.
        EXPECT_EQ(reply.substr(reply.size() - 16), d["randomNum"]) << r.name;
    }
    // Both values must come back as unsigned JSON numbers, not strings.
    const json auth = command("initOnlineAuth", nullptr)["data"];
    EXPECT_TRUE(auth["authRequired"].is_number_unsigned()) << auth;
    EXPECT_EQ(1, auth["authRequired"]);
    EXPECT_TRUE(auth["authMaxCnt"].is_number_unsigned()) << auth;
    EXPECT_EQ(100, auth["authMaxCnt"]);
    EXPECT_TRUE(m_a->running());
}

// Keys: one SAM command per 28-byte key, into the model's key set; the
// key bytes never reach the log.
TEST_F(HarloAdministration, KeyCommandsSendOneCommandPerKey)
{
    // 56 bytes A0 to D7 make two 28-byte keys; their hex is 112 digits, 56 per key.
    Bytes keyBytes(56);
    for (size_t i = 0; i < keyBytes.size(); ++i)
        keyBytes[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string keys = toHex(keyBytes);
    const json args = {{"algoId", 1}, {"issuerId", 1}, {"keyData", keys}, {"keyVer", 2},
                       {"keyNum", 2}, {"samId", SamId}, {"keyType", 0x10}, {"samType", 2}};
    // The add needs its init first; the model() call after it clears that init's frames.
    ASSERT_EQ(true, command("initAddIssuerKey", nullptr)["completed"]);
    model();
    json answer = command("addIssuerKey", args);
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("", answer["data"]);
    json state = model();
    auto sent = frames(state, 0x74);
    // keyNum 2 gives two INS 0x74 frames, P1 01 and P2 the key type 0x10, each with the next 56
    // hex digits of keyData.
    ASSERT_EQ(2u, sent.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0x01, sent[i]["p1"]);
        EXPECT_EQ(0x10, sent[i]["p2"]);
        // SAM id, issuer, algorithm, SAM type, key version, key type, 01, key.
        EXPECT_EQ(SamId + "01" "01" "02" "02" "10" "01" + keys.substr(56 * i, 56), sent[i]["data"]);
    }
    // The model keeps both blocks; the second, marked as the issuer's, holds the second key.
    ASSERT_EQ(2u, state["keyBlocks"].size());
    EXPECT_EQ(true, state["keyBlocks"][1]["issuer"]);
    EXPECT_EQ(keys.substr(56), state["keyBlocks"][1]["block"]);

    // An update of the common key set: no issuer byte.
    ASSERT_EQ(true, command("initAddCommonKey", nullptr)["completed"]);
    json common = args;
    common["keyNum"] = 1;
    common["keyData"] = keys.substr(0, 56);
    ASSERT_EQ(true, command("addCommonKey", common)["completed"]);
    ASSERT_EQ(true, command("initUpdateCommonKey", nullptr)["completed"]);
    model();
    // keyNum 1, so the update sends INS 0x76 once.
    answer = command("updateCommonKey", common);
    ASSERT_EQ(true, answer["completed"]) << answer;
    sent = frames(model(), 0x76);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(SamId + "01" "02" "02" "10" "01" + keys.substr(0, 56), sent[0]["data"]);

    // keyNum 0: a warning, nothing sent, code 0.
    json none = args;
    none["keyNum"] = 0;
    model();
    answer = command("addIssuerKey", none);
    EXPECT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("", answer["data"]);
    EXPECT_TRUE(frames(model(), 0x74).empty());
    EXPECT_TRUE(m_a->waitForLog("Received keyNum==0 from host ===> SAM keys will not be updated", 30000));

    // Neither key's hex may appear in A's log.
    EXPECT_EQ(std::string::npos, m_a->log().find(keys.substr(0, 56))) << "key data in the log";
    EXPECT_EQ(std::string::npos, m_a->log().find(keys.substr(56))) << "key data in the log";
    EXPECT_TRUE(m_a->running());
}

// Parameter and issuer changes signed by the host move the model's state;
// 0x91A1 of the issuer change is taken as success.
TEST_F(HarloAdministration, ParameterAndIssuerChanges)
{
    json init = command("initUpdateParameter", nullptr);
    ASSERT_EQ(true, init["completed"]) << init;
    // A 2-byte id 01 01 and 64 bytes of 5A.
    const Bytes param = cat(Bytes(2, 0x01), Bytes(64, 0x5A)); // id and value: 66 bytes
    const Bytes hostRandom = hex("0102030405060708");
    const Bytes hostSN = {0x00, 0x00, 0x01, 0x02};
    // SAM id, SAM type 02, parameter, host random and host SN; the signature covers the init
    // answer's randomNum followed by these bytes.
    Bytes signedPart = cat(cat(cat(cat(hex(SamId), {0x02}), param), hostRandom), hostSN);
    const Bytes sign2 = sign(init["data"]["randomNum"], signedPart);
    model();
    json answer = command("updateParameter", {{"samId", SamId},
                                              {"samType", 2},
                                              {"paramId", toHex(Bytes(param.begin(), param.begin() + 2))},
                                              {"paramValue", toHex(Bytes(param.begin() + 2, param.end()))},
                                              {"hostRandom", toHex(hostRandom)},
                                              {"hostSN", 258},
                                              {"sign2", toHex(sign2)}});
    ASSERT_EQ(true, answer["completed"]) << answer;
    // Four bytes as eight hex digits.
    EXPECT_EQ(8u, answer["data"].get<std::string>().size()) << answer;
    json state = model();
    auto sent = frames(state, 0x26);
    ASSERT_EQ(1u, sent.size());
    // The INS 0x26 frame carries the signed bytes followed by the 4-byte signature.
    EXPECT_EQ(toHex(cat(signedPart, sign2)), sent[0]["data"]) << "hostSN 258 is 00 00 01 02";
    EXPECT_EQ(toHex(param), state["lastParameter"]);

    init = command("initUpdateIssuer", nullptr);
    ASSERT_EQ(true, init["completed"]) << init;
    answer = command("updateIssuer", {{"samId", SamId},
                                      {"issuerId", 7},
                                      {"sign2", toHex(sign(init["data"]["randomNum"], cat(hex(SamId), {7})))}});
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ(8u, answer["data"].get<std::string>().size()) << answer;
    EXPECT_EQ(7, model()["issuerId"]);

    // The SAM's ID-centre error: success with no reply bytes.
    ASSERT_EQ("OK", m_a->control("sw 1 91A1 72").substr(0, 2));
    answer = command("updateIssuer", {{"samId", SamId}, {"issuerId", 1}, {"sign2", "01020304"}});
    EXPECT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("", answer["data"]) << answer;
    EXPECT_TRUE(m_a->waitForLog("ID_CENTER_ERR received ===> Ignore error", 30000));
    // Any other refusal is the SAM's.
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));
    // With 6982 the status word itself comes back as the error code.
    ASSERT_EQ("OK", m_a->control("sw 1 6982 72").substr(0, 2));
    answer = command("updateIssuer", {{"samId", SamId}, {"issuerId", 1}, {"sign2", "01020304"}});
    EXPECT_EQ(0x6982, answer["error"]["code"]) << answer;
    // Switched off so later requests reach the model unaltered.
    ASSERT_EQ("OK", m_a->control("sw 1 off").substr(0, 2));

    // Odd hex text gets its leading zero: 15 digits are the 8 bytes
    // 0A BC DE F0 12 34 56 78 (not the model's id, which it refuses).
    ASSERT_EQ(true, command("initUpdateIssuer", nullptr)["completed"]);
    model();
    // The 15 digits are padded at the front; the frame is the 8-byte id, issuer 01 and signature
    // 01020304.
    answer = command("updateIssuer", {{"samId", "ABCDEF012345678"}, {"issuerId", 1}, {"sign2", "01020304"}});
    // The frame below shows the request reached the model, which answers 9101 to an id not its
    // own.
    EXPECT_EQ(0x9101, answer["error"]["code"]) << answer;
    sent = frames(model(), 0x72);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0ABCDEF0123456780101020304", sent[0]["data"]);
    EXPECT_TRUE(m_a->running());
}

// The SAM's balances: read, loaded and unloaded with host-signed requests,
// dates as BCD digits both ways.
TEST_F(HarloAdministration, BalancesLoadAndUnload)
{
    json answer = command("getSAMbalance", nullptr);
    ASSERT_EQ(true, answer["completed"]) << answer;
    const json before = answer["data"];
    // The model's starting balances.
    EXPECT_EQ((json{{"samTransSN", 0}, {"valueBal", 100000}, {"countBal", 50}, {"daysBal", 365}, {"minutesBal", 6000}}),
              before);

    auto reload = [&](bool load, uint32_t value, uint32_t count, const std::string& date, const Bytes& bcd) {
        // Each load or unload needs its own init with the same loadType; its answer's random field
        // feeds the signature.
        const json init = command(load ? "initLoadSAMbalance" : "initUnloadSAMbalance", {{"loadType", 3}});
        EXPECT_EQ(true, init["completed"]) << init;
        const Bytes hostRandom = hex("1122334455667788");
        Bytes signedPart;
        // Value, count, days, minutes and hostTransSN, 4 bytes each, most significant first, then
        // 7 BCD date bytes: 500 is 00 00 01 F4.
        for (uint32_t v : {value, count, 0u, 0u, 77u})
            signedPart = cat(signedPart, be32(v));
        signedPart = cat(signedPart, bcd);
        // The signature covers the init random, the signed bytes and the host random, in that
        // order.
        const Bytes sign2 = m_host.hostSignature(cat(cat(hex(init["data"]["random"]), signedPart), hostRandom));
        model();
        const json done = command(load ? "loadSAMbalance" : "unloadSAMbalance",
                                  {{"loadType", 3},
                                   {"valueBal", value},
                                   {"countBal", count},
                                   {"daysBal", 0},
                                   {"minutesBal", 0},
                                   {"hostTransSN", 77},
                                   {"date", date},
                                   {"sign2", toHex(sign2)},
                                   {"hostRandom", toHex(hostRandom)}});
        // A load is INS 0x36 and an unload 0xB6, with P2 the load type; the frame carries the
        // signed bytes, the signature and the host random.
        auto sent = frames(model(), load ? 0x36 : 0xB6);
        EXPECT_EQ(1u, sent.size());
        if (!sent.empty()) {
            EXPECT_EQ(3, sent[0]["p2"]);
            EXPECT_EQ(toHex(cat(cat(signedPart, sign2), hostRandom)), sent[0]["data"]);
        }
        return done;
    };

    // The date text is sent as BCD, two digits per byte: 2024-01-31T12:34:56Z becomes 20 24 01 31
    // 12 34 56.
    answer = reload(true, 500, 5, "2024-01-31T12:34:56Z", {0x20, 0x24, 0x01, 0x31, 0x12, 0x34, 0x56});
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("2024-01-31T12:34:56Z", answer["data"]["date"]);
    // 100000 + 500 is 100500; transValueBal carries the amount of this load alone.
    EXPECT_EQ(100500, answer["data"]["valueBal"]);
    EXPECT_EQ(500, answer["data"]["transValueBal"]);
    EXPECT_EQ(3, answer["data"]["loadType"]);
    EXPECT_EQ(SamId, answer["data"]["samId"]);
    EXPECT_EQ(18u, answer["data"].size());
    answer = command("getSAMbalance", nullptr);
    // The count went from 50 to 55 and the SAM transaction number from 0 to 1.
    EXPECT_EQ((json{{"samTransSN", 1}, {"valueBal", 100500}, {"countBal", 55}, {"daysBal", 365}, {"minutesBal", 6000}}),
              answer["data"]);

    // The last load record comes back with its date as text.
    answer = command("initUnloadSAMbalance", {{"loadType", 3}});
    ASSERT_EQ(true, answer["completed"]) << answer;
    const json& last = answer["data"]["lastLoadRec"];
    EXPECT_EQ("2024-01-31T12:34:56Z", last["date"]) << answer;
    EXPECT_EQ(77, last["hostTransSN"]);
    EXPECT_EQ(100500, last["valueBal"]);
    EXPECT_EQ(15u, last.size());
    EXPECT_EQ(18u, answer["data"].size());
    EXPECT_EQ(100500, answer["data"]["valueBal"]);
    EXPECT_EQ(1000000, answer["data"]["valueMaxBal"]);

    // An unload subtracts: 100500 − 200 = 100300 and 55 − 10 = 45; a 1999 date goes as BCD 19 99.
    answer = reload(false, 200, 10, "1999-12-31T23:59:59Z", {0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59});
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("1999-12-31T23:59:59Z", answer["data"]["date"]);
    answer = command("getSAMbalance", nullptr);
    EXPECT_EQ((json{{"samTransSN", 2}, {"valueBal", 100300}, {"countBal", 45}, {"daysBal", 365}, {"minutesBal", 6000}}),
              answer["data"]);

    // More than the SAM holds: its refusal, balances unchanged.
    answer = reload(false, 200000, 0, "2024-02-01T00:00:00Z", {0x20, 0x24, 0x02, 0x01, 0x00, 0x00, 0x00});
    // 200000 is more than 100300; 0x910C is the model's status word passed on as the code.
    EXPECT_EQ(0x910C, answer["error"]["code"]) << answer;
    EXPECT_EQ(100300, command("getSAMbalance", nullptr)["data"]["valueBal"]);

    // The host random's hex must not appear in A's log.
    EXPECT_EQ(std::string::npos, m_a->log().find("1122334455667788")) << "host random in the log";
    EXPECT_TRUE(m_a->running());
}

// Malformed requests are refused before the SAM is touched, and A serves on.
TEST_F(HarloAdministration, MalformedRequestsLeaveTheSamUntouched)
{
    // Base requests that the rows change one field at a time; the plain key asks for two keys with
    // only 28 bytes of data.
    const json key = {{"algoId", 1}, {"issuerId", 1}, {"keyData", std::string(56, 'A')}, {"keyVer", 1},
                      {"keyNum", 2}, {"samId", SamId}, {"keyType", 0x10}, {"samType", 2}};
    const json load = {{"loadType", 3}, {"valueBal", 1},  {"countBal", 0},  {"daysBal", 0},
                       {"minutesBal", 0}, {"hostTransSN", 1}, {"date", "2024-01-31T12:34:56Z"},
                       {"sign2", "01020304"}, {"hostRandom", "0102030405060708"}};
    const json parameter = {{"samId", SamId},
                            {"samType", 2},
                            {"paramId", "0101"},
                            {"paramValue", std::string(128, '5')},
                            {"hostRandom", "0102030405060708"},
                            {"hostSN", 258},
                            {"sign2", "01020304"}};
    const json debit = {{"IDcenter", 1},        {"VKSETissuer", 0},  {"trt", 9},
                        {"divinput", "0102030405060708"}, {"transCnt", "00000001"}, {"balanceOrPriceAmt", "00000064"},
                        {"encRndAI", std::string(32, '0')}, {"nativeCMD", 5}};
    // Both helpers take args by value, so each row gets its own copy and the base requests stay
    // unchanged.
    auto without = [](json args, const char* name) {
        args.erase(name);
        return args;
    };
    auto with = [](json args, const char* name, const json& value) {
        args[name] = value;
        return args;
    };
    struct Row {
        const char* name;
        json args;
        int code;
        const char* what;
    };
    // 306 is the service's own refusal of the request; 0x6A86 rows are lengths the SAM command set
    // checks, still answered without a SAM frame, as expectRefused requires.
    const Row rows[] = {
        {"addIssuerKey", without(key, "keyType"), 306, ""},
        {"addIssuerKey", with(key, "keyType", nullptr), 306, "type must be number"},
        {"addIssuerKey", key, 306, ""},                      // 2 keys need 56 bytes, 28 given
        {"updateCommonKey", with(key, "keyNum", 3), 306, ""}, // and more than given
        {"addCommonKey", with(key, "keyData", "0G"), 306, "Not a hex digit!"},
        {"updateParameter", without(parameter, "sign2"), 306, ""},
        {"updateParameter", with(parameter, "hostSN", "258"), 306, "type must be number"},
        {"updateIssuer", {{"samId", SamId}, {"issuerId", 1}}, 306, ""},
        // Lengths the SAM command set judges: its own code, not 306.
        {"addIssuerKey", with(with(key, "keyData", std::string(112, 'A')), "keyNum", 1), 0x6A86, "(6a86)"},
        {"updateParameter", with(parameter, "sign2", "0102030405"), 0x6A86, "(6a86)"},
        {"updateParameter", with(parameter, "sign2", "010203"), 0x6A86, "(6a86)"},
        {"updateParameter", with(parameter, "hostRandom", "01020304050607"), 0x6A86, "(6a86)"},
        {"updateIssuer", {{"samId", SamId}, {"issuerId", 1}, {"sign2", "010203"}}, 0x6A86, "(6a86)"},
        {"updateIssuer", {{"samId", SamId}, {"issuerId", 1}, {"sign2", "0102030405"}}, 0x6A86, "(6a86)"},
        {"loadSAMbalance", without(load, "hostRandom"), 306, ""},
        {"loadSAMbalance", with(load, "hostRandom", "01020304050607080910"), 306, ""},
        {"unloadSAMbalance", with(load, "sign2", "0102"), 306, ""},
        {"loadSAMbalance", with(load, "date", "2024-01-31 12:34:56"), 306, ""},
        {"loadSAMbalance", with(load, "date", "2024-02-30T12:34:56Z"), 306, ""},
        {"unloadSAMbalance", with(load, "date", ""), 306, ""},
        {"loadSAMbalance", with(load, "date", 20240131), 306, "type must be string"},
        {"loadSAMbalance", with(load, "valueBal", "1"), 306, "type must be number"},
        {"initLoadSAMbalance", json::object(), 306, ""},
        {"initUnloadSAMbalance", {{"loadType", "3"}}, 306, "type must be number"},
        {"debitSAMforCardReload", debit, 306, "type must be string"},
        {"debitSAMforCardReload", without(debit, "transCnt"), 306, ""},
        {"initSAMforCardReload",
         {{"key", 2}, {"rndB", "0011223344556677"}, {"divinput", "0102030405060708"}, {"IDcenter", 1}, {"VKSETissuer", 0}},
         306, ""},
        // A transaction type without a reload coding: the SAM operation's own
        // refusal, without a command.
        {"initSAMforCardReload",
         {{"key", 2}, {"rndB", "0011223344556677"}, {"divinput", "0102030405060708"}, {"IDcenter", 1},
          {"VKSETissuer", 0}, {"trt", 5}},
         0x6A86, "(6a86)"},
    };
    // Each row is checked for its code and text, no SAM frame beyond INS 0x56 and 0xCA, and a
    // balance read that completes.
    for (const Row& r : rows)
        expectRefused(r.name, r.args, r.code, r.what);
    EXPECT_TRUE(m_a->running());
}

} // namespace
