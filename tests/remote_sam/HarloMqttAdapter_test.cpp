// The remote Harlo SAM adapter against a test responder on a real broker:
// what it reads from the peer's status entry, the requests it sends, how it
// reads answers, and the operations it keeps to itself.

#include "remote_sam/HarloMqttAdapter.h"
#include "remote_sam/HarloMqttHandler.h"
#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/SamResponder.h"

#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Adapter = RFID::HarloMqttAdapter;
using NFC::Harlosam;

// Topic prefix handed to both the adapter and the responder in the fixture, so the adapter's
// requests and the responder's answers meet under one topic.
const std::string Prefix = "pexo/a/rfid";

TEST(HarloMqttAdapterEntry, DescriptionComesFromTheStatusEntry)
{
    // A client that is never started: construction and getVersion read only the status entry, so
    // this test needs no broker, and check() reports false.
    MQTT::Client client("", "MQTT");
    // The version record is built from this text: "v3.10" gives major 3 and minor 10, "2021-06-15"
    // gives day 15, month 6 and the two-digit year 21, "0x1F" gives the single batch byte 31, "2"
    // the mode byte 2, and the uid hex gives its eight bytes.
    const json entry = {{"slot", 1},       {"type", 4},        {"unlocked", true}, {"atr", "3B72180000AADD"},
                        {"uid", "0102030405060708"}, {"batch", "0x1F"}, {"mode", "2"},
                        {"production", "2021-06-15"}, {"version", "v3.10"}};
    Adapter a(client, Prefix, entry);
    EXPECT_EQ(1, a.slot());
    EXPECT_EQ(NFC::SAM::RemoteHarlosam, a.type());
    EXPECT_EQ((Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}), a.atr());
    EXPECT_TRUE(a.unlocked());
    EXPECT_FALSE(a.check()) << "the client is not connected";
    Harlosam::Version v;
    EXPECT_EQ(0, a.getVersion(v));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), v.uid);
    EXPECT_EQ(3, v.major);
    EXPECT_EQ(10, v.minor);
    EXPECT_EQ(15, v.day);
    EXPECT_EQ(6, v.month);
    EXPECT_EQ(21, v.year);
    EXPECT_EQ((Bytes{31}), v.batch);
    EXPECT_EQ((Bytes{2}), v.mode);
    EXPECT_EQ("", v.aid);

    // An entry with only a slot is accepted: the ATR comes out empty and unlocked false, rather
    // than the constructor raising.
    Adapter bare(client, Prefix, {{"slot", 0}});
    EXPECT_TRUE(bare.atr().empty());
    EXPECT_FALSE(bare.unlocked());

    // One member at a time over a record that holds major 9, minor 9.
    struct Row {
        json entry;
        int major, minor, year;
        Bytes batch;
    };
    // Each row sets one member. "3.10" is read without the leading v, while "v7" has no minor and
    // leaves both 9s. The batch text takes its base from its prefix: 010 gives 8 (as 0x1F gave
    // 31), and AB, with no leading digit, gives 0. An unreadable production date does not fail and
    // yields year 226.
    const Row rows[] = {
        {{{"version", "3.10"}}, 3, 10, 0, {}},
        {{{"version", "v7"}}, 9, 9, 0, {}},
        {{{"batch", "010"}}, 9, 9, 0, {8}},
        {{{"batch", "AB"}}, 9, 9, 0, {0}},
        {{{"production", "the sixth of June"}}, 9, 9, 226, {}},
    };
    for (const Row& r : rows) {
        json e = r.entry;
        // The slot is added to every row because an entry without one makes the constructor throw
        // (the first bad entry below).
        e["slot"] = 0;
        Adapter one(client, Prefix, e);
        Harlosam::Version w;
        // Preset to 9 so each row shows which members getVersion leaves as they were.
        w.major = w.minor = 9;
        EXPECT_EQ(0, one.getVersion(w));
        EXPECT_EQ(r.major, w.major) << e;
        EXPECT_EQ(r.minor, w.minor) << e;
        EXPECT_EQ(r.year, w.year) << e;
        EXPECT_EQ(r.batch, w.batch) << e;
    }

    // Entries the constructor rejects by throwing: no slot, an ATR with a non-hex digit or that is
    // not a string, an unlocked that is not a boolean, and an entry that is not an object.
    for (const json& bad : {json{{"type", 4}}, json{{"slot", 0}, {"atr", "3G"}}, json{{"slot", 0}, {"atr", 5}},
                            json{{"slot", 0}, {"unlocked", "yes"}}, json("x")}) {
        EXPECT_ANY_THROW(Adapter(client, Prefix, bad)) << bad;
    }
}

// Each test gets a started mosquitto broker, a responder under Prefix, a started client, and an
// adapter for slot 1 of type 4. The steps run in this order because the responder and client need
// the running broker; a failed ASSERT ends SetUp and the test body is not run.
class HarloMqttAdapterRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!varnel_test::MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(broker.start()) << broker.log();
        responder = std::make_unique<varnel_test::SamResponder>(broker, Prefix);
        ASSERT_TRUE(responder->connected());
        // The process id makes the client id differ between processes.
        ASSERT_TRUE(varnel_test::startClient(client, broker.url(), "harlo-adapter-" + std::to_string(::getpid())));
        adapter = std::make_unique<Adapter>(client, Prefix, json{{"slot", 1}, {"type", 4}});
    }

    // The broker is declared first, so it is destroyed last, after the adapter, client and
    // responder that use it; adapter is declared last and goes first, before the client it refers
    // to.
    varnel_test::MosquittoBroker broker;
    std::unique_ptr<varnel_test::SamResponder> responder;
    MQTT::Client client{"", "MQTT"};
    std::unique_ptr<Adapter> adapter;
};

// Each forwarded operation: its command and "args", member by member with
// their JSON types (an exact comparison: 5 is not "5" nor true).
TEST_F(HarloMqttAdapterRpc, ForwardedOperationsAndTheirRequests)
{
    // One canned answer serves every row; the loop checks only the requests, so the return codes
    // there are not looked at.
    responder->answer(R"({"completed":true,"data":"A1B2"})");
    // none is empty, so a row can show an empty byte input going out as "" rather than being left
    // out.
    const Bytes b1{0x01}, b2{0x02, 0x03}, none;
    Bytes out;
    Harlosam::SindRequest sind;
    sind.idCenter = 1;
    sind.vkset = 2;
    sind.trt = 3;
    sind.idEp = {1, 2, 3, 4, 5, 6, 7, 8};
    // 4000000000 lies above the signed 32-bit range, so its row checks that ntEp goes out whole.
    sind.ntEp = 4000000000u;
    sind.mDa = 5;
    sind.balEp = 6;
    Harlosam::SindResponse sindOut;
    Harlosam::SAMbalanceData balance;

    struct Row {
        const char* command;
        std::function<int()> call;
        json args;
    };
    // Operations without inputs expect "args" null (json()), not an empty object. Byte inputs
    // travel as uppercase hex strings, numbers as numbers, encrypt as a boolean. Command names are
    // the peer's: verifyMAC sends "verifyMac" and generateMAC "generateMac", while
    // generateMACforReload keeps its spelling.
    const Row rows[] = {
        {"getIssuerKeyVersion", [&] { return adapter->getIssuerKeyVersion(out); }, json()},
        {"authenticatePICCPart1", [&] { return adapter->authenticatePICCPart1(7, b1, b2, 1, 2, out); },
         {{"key", 7}, {"rndB", "01"}, {"divinput", "0203"}, {"IDcenter", 1}, {"VKSETissuer", 2}}},
        {"authenticatePICCPart2", [&] { return adapter->authenticatePICCPart2(b2); }, {{"encRndAI", "0203"}}},
        {"initSAMforCardReload", [&] { return adapter->initSAMforCardReload(7, b1, none, 1, 2, 3, out); },
         {{"key", 7}, {"rndB", "01"}, {"divinput", ""}, {"IDcenter", 1}, {"VKSETissuer", 2}, {"trt", 3}}},
        {"debitSAMforCardReload",
         [&] { return adapter->debitSAMforCardReload(1, 2, 3, b1, b2, b1, b2, b1, out); },
         {{"IDcenter", 1},
          {"VKSETissuer", 2},
          {"trt", 3},
          {"divinput", "01"},
          {"transCnt", "0203"},
          {"balanceOrPriceAmt", "01"},
          {"encRndAI", "0203"},
          {"nativeCMD", "01"}}},
        {"verifyMac", [&] { return adapter->verifyMAC(b2); }, {{"data", "0203"}}},
        {"generateMACforReload", [&] { return adapter->generateMACforReload(b1, out); }, {{"data", "01"}}},
        {"generateMac", [&] { return adapter->generateMAC(b1, out); }, {{"data", "01"}}},
        {"getSind", [&] { return adapter->getSind(sind, sindOut); },
         {{"idCenter", 1},
          {"vkset", 2},
          {"trt", 3},
          {"idEp", "0102030405060708"},
          {"ntEp", 4000000000u},
          {"mDa", 5},
          {"balEp", 6}}},
        {"checkIssueCertUL48", [&] { return adapter->checkIssueCertUL48(4, 1, 2, b1, b2, b1); },
         {{"IDkey", 4}, {"IDcenter", 1}, {"VKSETissuer", 2}, {"uid", "01"}, {"issueDate", "0203"}, {"issueCert", "01"}}},
        {"encryptDecryptData", [&] { return adapter->encryptDecryptData(4, 1, 2, b1, true, b2, out); },
         {{"IDkey", 4}, {"IDcenter", 1}, {"VKSETissuer", 2}, {"IDep", "01"}, {"encrypt", true}, {"encDecData", "0203"}}},
        {"encryptTpassData", [&] { return adapter->encryptTpassData(4, 1, 2, 3, b1, b2, b1, out); },
         {{"IDkey", 4},
          {"IDcenter", 1},
          {"VKSETissuer", 2},
          {"trt", 3},
          {"uid", "01"},
          {"counter", "0203"},
          {"plainData", "01"}}},
        {"decryptTpassData", [&] { return adapter->decryptTpassData(4, 1, 2, b1, b2, b1, out); },
         {{"IDkey", 4}, {"IDcenter", 1}, {"VKSETissuer", 2}, {"uid", "01"}, {"counter", "0203"}, {"encData", "01"}}},
        {"encryptTvalueData", [&] { return adapter->encryptTvalueData(4, 1, 2, 3, b1, b2, b1, b2, out); },
         {{"IDkey", 4},
          {"IDcenter", 1},
          {"VKSETissuer", 2},
          {"trt", 3},
          {"uid", "01"},
          {"passPrice", "0203"},
          {"remainValue", "01"},
          {"plainData", "0203"}}},
        {"decryptTvalueData", [&] { return adapter->decryptTvalueData(4, 1, 2, b1, b2, b1, out); },
         {{"IDkey", 4}, {"IDcenter", 1}, {"VKSETissuer", 2}, {"uid", "01"}, {"counter", "0203"}, {"encData", "01"}}},
        {"getSAMbalance", [&] { return adapter->getSAMbalance(balance); }, json()},
    };
    // Set before the loop, so every request carries channel 3 beside the slot 1 taken from the
    // fixture's entry.
    adapter->setLogicalChannel(3);
    for (const Row& r : rows) {
        r.call();
        // Read right after each call, so each row compares the request that call made.
        const json request = responder->lastRequest();
        EXPECT_EQ(r.command, request["command"]) << r.command;
        EXPECT_EQ(1, request["slot"]) << r.command;
        EXPECT_EQ(3, request["channel"]) << r.command;
        EXPECT_EQ(r.args, request["args"]) << r.command;
    }
    out.clear();
    // The answer's hex data becomes the output: "A1B2" gives the bytes A1 B2.
    EXPECT_EQ(0, adapter->generateMAC(b1, out));
    EXPECT_EQ((Bytes{0xA1, 0xB2}), out);
    // The cipher answer as long as the peer's SAM made it.
    responder->answer(R"({"completed":true,"data":"101112131415161718191A1B1C1D1E1F2021222324252627"})");
    // out starts as eight 0xEE bytes; afterwards it holds exactly the 24 answer bytes ending in
    // 0x27, not the input's length, the old bytes or a padded block.
    out = Bytes(8, 0xEE);
    EXPECT_EQ(0, adapter->encryptDecryptData(4, 1, 2, Bytes(8), false, Bytes(24), out));
    EXPECT_EQ(24u, out.size());
    EXPECT_EQ(0x27, out.back());

    // The SAM's status word comes back as the code.
    responder->answer(R"({"completed":false,"error":{"code":27016,"what":"(6988) MAC Error."}})");
    // 27016 in the error answer is 0x6988, and verifyMAC returns it as its result.
    EXPECT_EQ(0x6988, adapter->verifyMAC(b2));
    // Code-only operations take the peer's verdict, whatever "data" holds.
    responder->answer(R"({"completed":true,"data":{"x":1}})");
    // These two return only a code, so an object in "data", which would fail a call that expects
    // bytes, still gives 0.
    EXPECT_EQ(0, adapter->checkIssueCertUL48(4, 1, 2, b1, b2, b1));
    EXPECT_EQ(0, adapter->authenticatePICCPart2(b2));
}

// The operations that need the SAM's own link fail with 0xFF01 and send
// nothing to the peer.
TEST_F(HarloMqttAdapterRpc, KeptOperationsFailWithoutARequest)
{
    // A valid answer is set up, so the zero request count below shows these calls chose not to
    // send, not that the peer was silent.
    responder->answer(R"({"completed":true,"data":"00"})");
    Bytes out;
    Harlosam::SAMinfo info;
    Harlosam::SAMinitData init;
    Harlosam::SAMinitReloadData reloadInit;
    Harlosam::SAMreloadReq reloadRequest;
    Harlosam::SAMreloadResp reloadResponse;
    const Bytes eight(8), four(4);
    const std::function<int()> kept[] = {
        [&] { return adapter->selectFile(info); },
        [&] { return adapter->getHostSN(out); },
        [&] { return adapter->generateIssuerCert(1, 2, 3, Bytes(6), out); },
        [&] { return adapter->decipherData(Bytes(16), out, 8); },
        [&] { return adapter->encipherData(Bytes(8), out, 0); },
        [&] { return adapter->initializeSAM(3, init); },
        [&] { return adapter->addUpdateKeySet(true, false, 1, eight, 0, 0, 1, 0, 1, Bytes(28), out); },
        [&] { return adapter->updateParameter(eight, 0, Bytes(2), Bytes(65), eight, four, four, out); },
        [&] { return adapter->initReloadSAM(true, 0, reloadInit); },
        [&] { return adapter->reloadSAM(true, 0, reloadRequest, reloadResponse); },
        [&] { return adapter->updateIssuer(eight, 1, four, out); },
        [&] { return adapter->onlineAuth(eight, eight, four, out); },
    };
    // Each returns 0xFF01, whatever the sizes of its arguments.
    for (const auto& call : kept)
        EXPECT_EQ(0xFF01, call());
    EXPECT_FALSE(adapter->setDefaultPPS());
    EXPECT_FALSE(adapter->setPPS(NFC::SAM::T0, nullptr));
    // No request reached the responder from any call above, the two PPS calls included.
    EXPECT_EQ(0u, responder->requests());
    // Still true: the refused calls do not count as a failed exchange, unlike the time-out in
    // NoAnswer.
    EXPECT_TRUE(adapter->check());
}

// Answers whose "data" is not what the operation expects: 0xFF01, and the
// outputs that are filled all at once stay as they were.
TEST_F(HarloMqttAdapterRpc, MalformedDataFailsTheOperation)
{
    Harlosam::SAMbalanceData balance;
    // Preset to 77 so a failing call that wrote part of the record would show.
    balance.valueBal = 77;
    // Rejected balance answers: hex instead of an object, no data, a record without minutesBal,
    // and valueBal as a string.
    for (const char* payload : {R"({"completed":true,"data":"1000"})", R"({"completed":true})",
                                R"({"completed":true,"data":{"samTransSN":1,"valueBal":2,"countBal":3,"daysBal":4}})",
                                R"({"completed":true,"data":{"samTransSN":1,"valueBal":"2","countBal":3,"daysBal":4,"minutesBal":5}})"}) {
        responder->answer(payload);
        EXPECT_EQ(0xFF01, adapter->getSAMbalance(balance)) << payload;
        EXPECT_EQ(77u, balance.valueBal) << payload;
    }
    // The complete record, all five members as numbers, is accepted and copied in.
    responder->answer(R"({"completed":true,"data":{"samTransSN":1,"valueBal":2,"countBal":3,"daysBal":4,"minutesBal":5}})");
    EXPECT_EQ(0, adapter->getSAMbalance(balance));
    EXPECT_EQ(2u, balance.valueBal);
    EXPECT_EQ(5u, balance.minutesBal);

    Harlosam::SindRequest request;
    request.idEp = Bytes(8);
    Harlosam::SindResponse sind;
    // A SIND answer given as hex instead of an object, and an object cut short whose idEp has an
    // odd length, both fail.
    for (const char* payload : {R"({"completed":true,"data":"00"})",
                                R"({"completed":true,"data":{"idCenter":1,"vkset":2,"trt":3,"idEp":"ABC"}})"}) {
        responder->answer(payload);
        EXPECT_EQ(0xFF01, adapter->getSind(request, sind)) << payload;
    }
    // The two raw literals join into one payload; sind 4294967295 is the largest 32-bit unsigned
    // value and must come back without being cut.
    responder->answer(R"({"completed":true,"data":{"idCenter":1,"vkset":2,"trt":3,"idEp":"0102030405060708","ntEp":4,)"
                      R"("mDa":5,"balEp":6,"idSam":"1112131415161718","ntSam":7,"balSam":8,"sind":4294967295,"alg":9}})");
    EXPECT_EQ(0, adapter->getSind(request, sind));
    EXPECT_EQ(0xFFFFFFFFu, sind.sind);
    EXPECT_EQ(9, sind.alg);
    EXPECT_EQ((Bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}), sind.idSam);

    // Every operation with a byte result, not only the three with records.
    for (const char* payload : {R"({"completed":true,"data":"0G"})", R"({"completed":true,"data":"ABC"})",
                                R"({"completed":true,"data":12})", R"({"completed":true})", "not json",
                                R"({"data":"01"})"}) {
        responder->answer(payload);
        // A single byte 9, to see that none of the three failing calls touches out.
        Bytes out{9};
        EXPECT_EQ(0xFF01, adapter->getIssuerKeyVersion(out)) << payload;
        EXPECT_EQ(0xFF01, adapter->encryptDecryptData(1, 1, 1, Bytes(8), false, Bytes(8), out)) << payload;
        EXPECT_EQ(0xFF01, adapter->decryptTpassData(1, 1, 1, Bytes(7), Bytes(4), Bytes(16), out)) << payload;
        EXPECT_EQ((Bytes{9}), out) << payload;
    }
}

TEST_F(HarloMqttAdapterRpc, NoAnswer)
{
    // With no script the responder stays silent: generateMAC waits, gives 0x6F00, leaves out
    // alone, and afterwards check() turns false.
    responder->script(nullptr);
    EXPECT_TRUE(adapter->check());
    Bytes out{9};
    EXPECT_EQ(0x6F00, adapter->generateMAC(Bytes{1}, out));
    EXPECT_EQ((Bytes{9}), out);
    EXPECT_FALSE(adapter->check()) << "connected, but the peer does not answer";
    // errorToStr writes the code as lowercase hex in brackets, followed by its text.
    EXPECT_EQ("(6f00) No precise diagnosis.", Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(0x6F00)));
}

// A validator serving a remote Harlo SAM of its own: the codes the far
// peer's services make (301, 305, 306) come back as 100, its SAM's status
// words and the time-out as themselves.
TEST_F(HarloMqttAdapterRpc, HandlerOverARemoteSam)
{
    // The handler's SAM is itself an adapter, so each command goes out over MQTT to the responder.
    auto remote = std::make_shared<Adapter>(client, Prefix, json{{"slot", 1}, {"type", 4}});
    RFID::HarloMqttHandler handler(remote);
    const json args = {{"data", "0102"}};
    json response;
    // The peer's own codes are not SAM status words, so the handler answers each with 100.
    for (int code : {301, 305, 306}) {
        responder->answer(json{{"completed", false}, {"error", {{"code", code}, {"what", ""}}}}.dump());
        EXPECT_EQ(100, handler.command(0, "generateMac", args, response).code()) << code;
    }
    responder->answer(R"({"completed":false,"error":{"code":27016,"what":"(6988) MAC Error."}})");
    RFID::Error e = handler.command(0, "verifyMac", args, response);
    EXPECT_EQ(27016, e.code());
    EXPECT_EQ("(6988) MAC Error.", e.what());
    // The silent peer's time-out reaches the host as 0x6F00, and no response is set.
    responder->script(nullptr);
    e = handler.command(0, "generateMac", args, response);
    EXPECT_EQ(0x6F00, e.code());
    EXPECT_EQ("(6f00) No precise diagnosis.", e.what());
    EXPECT_TRUE(response.is_null());
}

} // namespace
