// The remote MIFARE SAM adapter against a test responder on a real broker:
// the requests it sends, how it reads answers, and what it does without one.

#include "remote_sam/MqttAdapter.h"
#include "support/MosquittoBroker.h"
#include "support/MqttClientHarness.h"
#include "support/MqttTestSupport.h"
#include "support/SamResponder.h"

#include "Vastrel/MQTT/Client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Adapter = RFID::MqttAdapter;

// Topic prefix shared by the adapter and the responder, so requests from the adapter reach the
// responder.
const std::string Prefix = "pexo/a/rfid";

// Status entry the adapter is built from. "v1.3" fills both the hardware and software versions as
// 1.3, "2021-06-15" gives day 15, month 6 and year 21, and batch "0102" becomes the bytes {1, 2}.
const json Entry = {{"slot", 2},          {"type", 1},       {"unlocked", true},     {"atr", "3B"},
                    {"mode", "AV3"},      {"version", "v1.3"}, {"production", "2021-06-15"}, {"batch", "0102"},
                    {"uid", "04112233445566"}, {"enabled", true}};

TEST(MqttAdapterEntry, DescriptionComesFromTheStatusEntry)
{
    // The client is constructed but never started, which is why check() below is false.
    MQTT::Client client("", "MQTT");
    Adapter a(client, Prefix, Entry);
    EXPECT_EQ(2, a.slot());
    EXPECT_EQ(NFC::SAM::RemoteMifareSAM, a.type());
    EXPECT_EQ((Bytes{0x3B}), a.atr());
    EXPECT_TRUE(a.unlocked());
    NFC::MifareSAM::Version v;
    EXPECT_EQ(0, a.getVersion(v));
    EXPECT_EQ(0xA2, v.mode) << "an AV3 is driven as an AV2";
    EXPECT_EQ(1, v.hwMajorVersion);
    EXPECT_EQ(3, v.hwMinorVersion);
    EXPECT_EQ(1, v.swMajorVersion);
    EXPECT_EQ(3, v.swMinorVersion);
    EXPECT_EQ(15, v.prodDay);
    EXPECT_EQ(6, v.prodMonth);
    EXPECT_EQ(21, v.prodYear);
    EXPECT_EQ((Bytes{1, 2}), v.batchNo);
    EXPECT_EQ((Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), v.uid);
    EXPECT_FALSE(a.check()) << "the client is not connected";

    // With only slot and type, unlocked defaults to false and atr to empty, and getVersion returns
    // 0 without writing into the version it is given.
    Adapter bare(client, Prefix, {{"slot", 0}, {"type", 1}});
    EXPECT_FALSE(bare.unlocked());
    EXPECT_TRUE(bare.atr().empty());
    NFC::MifareSAM::Version untouched;
    untouched.mode = 0x55;
    EXPECT_EQ(0, bare.getVersion(untouched));
    EXPECT_EQ(0x55, untouched.mode);

    // Operations without a remote form fail and touch no link.
    NFC::MifareSAM::KeyEntry e;
    Bytes session;
    EXPECT_EQ(0xFF01, bare.changeKeyEntry(1, e));
    EXPECT_EQ(0xFF01, bare.changeKeyEntryAV1Mode(1, e, session));
    EXPECT_EQ(0xFF01, bare.authenticateHostAV1mode(Bytes(16), 0, 0, session));
    EXPECT_FALSE(bare.setPPS(NFC::SAM::T1, nullptr));
    EXPECT_TRUE(bare.setDefaultPPS());

    // Entries the adapter cannot be made from.
    for (const json& bad : {json{{"type", 1}}, json{{"slot", 0}, {"atr", "3G"}}, json{{"slot", 0}, {"atr", 5}},
                            json{{"slot", 0}, {"unlocked", "yes"}}, json("x")}) {
        // The rejected entries are: one without "slot", an atr that is not hex ("3G"), an atr that
        // is not a string, an unlocked that is not a boolean, and an entry that is not an object.
        EXPECT_ANY_THROW(Adapter(client, Prefix, bad)) << bad;
    }
}

using Responder = varnel_test::SamResponder;

// Each test runs on its own mosquitto broker. The responder is connected before the adapter's
// client starts, so it is already subscribed when the first request goes out.
class MqttAdapterRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!varnel_test::MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(broker.start()) << broker.log();
        responder = std::make_unique<Responder>(broker, Prefix);
        ASSERT_TRUE(responder->connected());
        // The client id carries the process id, so it differs between test processes sharing a
        // host.
        ASSERT_TRUE(varnel_test::startClient(client, broker.url(), "adapter-" + std::to_string(::getpid())));
        adapter = std::make_unique<Adapter>(client, Prefix, Entry);
    }

    varnel_test::MosquittoBroker broker;
    std::unique_ptr<Responder> responder;
    MQTT::Client client{"", "MQTT"};
    std::unique_ptr<Adapter> adapter;
};

TEST_F(MqttAdapterRpc, RequestsAndAnswers)
{
    EXPECT_TRUE(adapter->check());
    // The answer set here is kept and given to every later request until it is replaced.
    responder->answer(R"({"completed":true})");

    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    // With size 0 the last 8 of the 20 bytes (0C..13) go as the MAC and the first 12 as data. With
    // size 4 below, the last 4 go as the MAC and the first 16 as data.
    EXPECT_EQ(0, adapter->verifyMAC(data, 0));
    json r = responder->lastRequest();
    EXPECT_EQ("verifyMac", r["command"]);
    EXPECT_EQ(2, r["slot"]);
    EXPECT_EQ(0, r["channel"]);
    EXPECT_EQ("000102030405060708090A0B", r["args"]["data"]);
    EXPECT_EQ("0C0D0E0F10111213", r["args"]["mac"]);
    EXPECT_EQ(0, r["args"]["size"]);
    EXPECT_EQ(0, adapter->verifyMAC(data, 4));
    r = responder->lastRequest();
    EXPECT_EQ("000102030405060708090A0B0C0D0E0F", r["args"]["data"]);
    EXPECT_EQ("10111213", r["args"]["mac"]);
    EXPECT_EQ(4, r["args"]["size"]);

    // The crypto bytes travel as upper-case hex.
    EXPECT_EQ(0, adapter->changeKUCEntry(3, Bytes{1, 2}));
    EXPECT_EQ((json{{"refNoKUC", 3}, {"crypto", "0102"}}), responder->lastRequest()["args"]);

    responder->answer(R"({"completed":true,"data":"00112233445566778899AABBCCDDEEFF"})");
    Bytes out;
    adapter->setLogicalChannel(2);
    // The key's version goes as 0 while the keyVersion argument (3) travels separately. The 16
    // bytes of out come from the answer's "data" hex.
    EXPECT_EQ(0, adapter->authenticatePICCPart1(5, 0x11, Bytes{0xAB}, Bytes{0xCD}, out, 3));
    r = responder->lastRequest();
    EXPECT_EQ((json{{"position", 5}, {"version", 0}}), r["args"]["key"]);
    EXPECT_EQ(3, r["args"]["keyVersion"]);
    EXPECT_EQ(0x11, r["args"]["authmode"]);
    EXPECT_EQ("AB", r["args"]["rndB"]);
    EXPECT_EQ("CD", r["args"]["divinput"]);
    EXPECT_EQ(2, r["channel"]);
    EXPECT_EQ(16u, out.size());
    EXPECT_EQ(0xFF, out[15]);

    // "va" appears both at top level (7) and under "data" (2), so the checks below show which one
    // the adapter reads.
    responder->answer(R"({"completed":true,"va":7,"data":{"va":2,"vb":3,"vc":4,"DF_AID":11189196,"DF_KeyNo":1,)"
                      R"("keyNoCEK":5,"keyVCEK":6,"refNoKUC":7,"SET":8192,"extSET":1,"keyNo":9}})");
    NFC::MifareSAM::KeyEntry entry;
    entry.keyA = Bytes(16, 0x77);
    EXPECT_EQ(0, adapter->getKeyEntry(9, entry));
    EXPECT_EQ((json{{"keyNo", 9}}), responder->lastRequest()["args"]);
    EXPECT_EQ(2, entry.verA) << "from the object under \"data\"";
    EXPECT_EQ(3, entry.verB);
    EXPECT_EQ(4, entry.verC);
    // 11189196 is 0xAABBCC, and SET 8192 is 0x2000.
    EXPECT_EQ(0xAABBCC, entry.dfAID);
    EXPECT_EQ(0x2000, entry.SET);
    EXPECT_EQ(1, entry.extSET);
    EXPECT_EQ(Bytes(16, 0x77), entry.keyA) << "key values are not touched";

    // What the peer's table lacks comes back as the peer's code.
    responder->answer(R"({"completed":false,"error":{"code":305,"command":"sam/command","samMetadata":null,)"
                      R"("what":"SAM Command is not supported"}})");
    int random = 42;
    // The peer's error code becomes the return value and random keeps its old value. getRandom
    // sends null args.
    EXPECT_EQ(305, adapter->getRandom(random));
    EXPECT_EQ(42, random);
    EXPECT_TRUE(responder->lastRequest()["args"].is_null());
}

// Anyone on the broker can publish on a response topic: only the first
// answer on the request's own topic counts, and an answer that cannot be
// read fails the operation with 0xFF01.
TEST_F(MqttAdapterRpc, ForgedAndMalformedAnswers)
{
    const std::string good = R"({"completed":true,"data":"0102"})";
    // For each request the responder publishes three messages in order: a forged answer on a
    // sibling topic, then the good answer, then a late second answer on the request's own topic.
    responder->script([good](const std::string& topic, const json&) {
        // Keeps the topic up to its last '/' and appends "1"; for example, "x/y/7" becomes
        // "x/y/1".
        std::string other = topic.substr(0, topic.rfind('/') + 1) + "1";
        return std::vector<std::pair<std::string, std::string>>{
            {other, R"({"completed":true,"data":"EEEE"})"}, {topic, good}, {topic, R"({"completed":true,"data":"FFFF"})"}};
    });
    Bytes mac;
    EXPECT_EQ(0, adapter->generateMAC(Bytes{1}, mac, 0));
    EXPECT_EQ((Bytes{1, 2}), mac);
    // The late "FFFF" from the first call must not be taken as the answer to this second request.
    EXPECT_EQ(0, adapter->generateMAC(Bytes{1}, mac, 0)) << "the late second answer harms nothing";
    EXPECT_EQ((Bytes{1, 2}), mac);

    // The malformed answers are: not JSON, no "completed", a non-boolean "completed", bad hex,
    // non-string data, a failure without "error", a non-numeric code, a zero code, and an array.
    const char* malformed[] = {
        "not json", R"({"data":"01"})", R"({"completed":"yes"})", R"({"completed":true,"data":"0G"})",
        R"({"completed":true,"data":5})", R"({"completed":false})", R"({"completed":false,"error":{"code":"x"}})",
        R"({"completed":false,"error":{"code":0}})", "[]",
    };
    for (const char* payload : malformed) {
        responder->answer(payload);
        // out is pre-filled so the test can show that a failed answer leaves it unchanged.
        Bytes out{9};
        EXPECT_EQ(0xFF01, adapter->generateMAC(Bytes{1}, out, 0)) << payload;
        EXPECT_EQ((Bytes{9}), out) << payload;
        NFC::MifareSAM::KUCEntry k;
        EXPECT_NE(0, adapter->getKUCEntry(1, k)) << payload;
    }
}

TEST_F(MqttAdapterRpc, NoAnswerAndNoBroker)
{
    // The responder stops answering from here on.
    responder->script(nullptr);
    // waitForLog searches only the broker log written after this point.
    const size_t logStart = broker.logSize();
    EXPECT_TRUE(adapter->check());
    // 0x6F00 is what the adapter returns when no answer comes.
    EXPECT_EQ(0x6F00, adapter->activateOfflineKey(1, 0, Bytes()));
    EXPECT_TRUE(broker.waitForLog("Received UNSUBSCRIBE", 10000, logStart)) << "the response topic is let go";
    // Connected, but the peer no longer answers: the SAM fails its check
    // until the peer answers again.
    EXPECT_FALSE(adapter->check());
    // Any answer, even an error, is enough to make check() pass again.
    responder->answer(R"({"completed":false,"error":{"code":305}})");
    EXPECT_EQ(305, adapter->killAuthentication());
    EXPECT_TRUE(adapter->check());
    responder->script(nullptr);

    broker.stop();
    // Once the broker is gone, check() turns false within 20 s, polled.
    EXPECT_TRUE(varnel_test::waitUntil([&] { return !adapter->check(); }, 20000));
    Bytes out;
    EXPECT_EQ(0x6F00, adapter->encipherOfflineData(Bytes(16), out));
    EXPECT_EQ(0x6F00, adapter->killAuthentication());
}

} // namespace
