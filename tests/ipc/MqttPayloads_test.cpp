// The payload builders of the MQTT command service: exact compact, sorted
// texts, topics, QoS and retained flags.

#include "ipc/MQTT/Payloads.h"

#include "nfc/Tag.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using namespace IPC::MQTT;

// Every card built here carries the UID "04A1B2", which is why each expected card payload below
// ends with that "uid" value.
std::shared_ptr<RFID::Card> cardWith(const VariantMap& data)
{
    auto card = RFID::Card::make();
    card->setUID("04A1B2");
    card->setData(data);
    return card;
}

// Each builder is checked against its full compact text, with object keys in sorted order. A data
// key such as "a/b" comes out nested, as {"a":{"b":1}}. Error messages always go to the "error"
// topic and carry the caller's command in their "command" field. RPC replies go to command +
// "/response/" + id, so an empty id leaves the trailing slash.
TEST(MqttPayloads, MessagesHaveTheirTopicsTextsAndFlags)
{
    RFID::Info info;
    info.setPath("/dev/rfid");
    info.setManufacturer("TWN4");
    info.setModel("M");
    info.setFirmware("F");
    info.setType("T");
    info.setDeviceUID("UID1");
    VariantMap data;
    data["a/b"] = Variant(1);
    RFID::Manager::Status status;
    // In the expected status payloads, Searching shows as state 2 and Error as state 5.
    status.state = RFID::Manager::Searching;
    status.active = true;
    status.slots = {true, false};
    RFID::Manager::Status failed;
    failed.state = RFID::Manager::Error;
    failed.error = RFID::Error(101, "not ready");

    struct Row {
        const char* name;
        Message message;
        std::string topic;
        std::string payload;
        bool retained;
    };
    // The version is read at run time so that the expected info text follows the build being
    // tested.
    const std::string version = versionText();
    const Row rows[] = {
        {"info", makeInfoMessage(info), "info",
         R"({"device":{"firmware":"F","manufacturer":"TWN4","model":"M","path":"/dev/rfid","type":"T","uid":"UID1"},)"
         R"("service":{"type":"rfid","version":")" + version + "\"}}",
         true},
        {"status", makeStatusMessage(status), "status",
         R"({"device":{"active":true,"error":null,"sams":[],"slots":[true,false],"state":2},"service":true})", true},
        {"status with error", makeStatusMessage(failed), "status",
         R"({"device":{"active":false,"error":{"code":101,"what":"not ready"},"sams":[],"slots":[],"state":5},)"
         R"("service":true})",
         true},
        {"card read", makeCardMessage("card/readResp", cardWith(data), RFID::Error()), "card/readResp",
         R"({"data":{"a":{"b":1}},"template":"","type":0,"uid":"04A1B2"})", false},
        {"failed autoread", makeCardMessage("card/autoread", cardWith(VariantMap()), RFID::Error(-5, "bad")),
         "card/autoread", R"({"error":{"code":-5,"what":"bad"},"template":"","type":0,"uid":"04A1B2"})", false},
        {"power", makeRFIDPowerSetMessage("pexo/trevlin-lpc/power/set", false), "pexo/trevlin-lpc/power/set",
         R"({"rfidReader":false})", false},
        {"error", makeErrorMessage("error", -1, "x"), "error", R"({"code":-1,"command":"error","what":"x"})", false},
        {"manager error", makeErrorMessage("card/read", RFID::Error(200, "")), "error",
         R"({"code":200,"command":"card/read","what":")" + RFID::Error(200, "").what() + "\"}", false},
        {"rpc ok", makeRPCResponseOK("beep", "7", json()), "beep/response/7", R"({"completed":true,"data":null})",
         false},
        {"rpc ok empty id", makeRPCResponseOK("beep", "", json(1)), "beep/response/", R"({"completed":true,"data":1})",
         false},
        {"rpc error", makeRPCResponseError("sam/command", "x1", RFID::Error(301, "no SAM", json{{"s", 1}})),
         "sam/command/response/x1",
         R"({"completed":false,"error":{"code":301,"command":"sam/command","samMetadata":{"s":1},"what":"no SAM"}})",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.topic, row.message.topic);
        EXPECT_EQ(row.payload, row.message.payload);
        // QoS is expected to be 0 for every row; only the info and status rows expect the retained
        // flag.
        EXPECT_EQ(0, row.message.qos);
        EXPECT_EQ(row.retained, row.message.retained);
    }
}

// For RPC, infoToJson leaves out the device uid, although the info message above does include it.
TEST(MqttPayloads, InfoAndCardObjectsForRpc)
{
    RFID::Info info;
    info.setDeviceUID("SECRETUID");
    json j = infoToJson(info);
    EXPECT_FALSE(j["device"].contains("uid"));
    EXPECT_EQ("rfid", j["service"]["type"]);
    // A card with empty data still has a "data" key, holding null.
    EXPECT_EQ(json(), cardToJson(cardWith(VariantMap()))["data"]) << "null, not absent";
}

TEST(MqttPayloads, TagMessageHasUpperCaseHexUid)
{
    // The UID bytes 04 ab 0c must come out as upper-case hex with no separators: "04AB0C".
    auto tag = std::make_shared<NFC::Tag>(nullptr, NFC::Tag::MifareUltralight,
                                          std::vector<uint8_t>{0x04, 0xab, 0x0c}, std::vector<uint8_t>{});
    Message m = makeNFCTagMessage("card/found", tag);
    EXPECT_EQ("card/found", m.topic);
    EXPECT_EQ(R"({"type":64,"uid":"04AB0C"})", m.payload);
}

TEST(MqttPayloads, ParserAndSerialisationErrors)
{
    // Empty input gives null instead of an error. Whitespace alone, a second value after the
    // first, and comments all throw; whitespace around a single value is accepted.
    EXPECT_EQ(json(), parseJson(""));
    EXPECT_THROW(parseJson(" "), json::parse_error);
    EXPECT_THROW(parseJson("{} {}"), json::parse_error);
    EXPECT_THROW(parseJson("/* c */ {}"), json::parse_error);
    EXPECT_EQ(json::parse(R"({"a":[1]})"), parseJson(R"( {"a":[1]} )"));
    // Bytes that are not UTF-8 make serialisation throw, so the error message itself cannot be
    // built from them.
    EXPECT_THROW(makeErrorMessage("x", -1, std::string("\xff\xfe")), json::type_error);
}

TEST(MqttPayloads, SecretsAreMaskedAtEveryDepth)
{
    // Keys named password, key, keys or pass are replaced by the mask at any depth, even when the
    // value is an object or an array. Other keys such as "n" keep their values, and objects inside
    // arrays are searched too.
    json in = json::parse(R"({"password":"p","args":{"key":{"data":"00"},"keys":[1],"n":1},"list":[{"pass":"x"}]})");
    json out = maskSecrets(in);
    EXPECT_EQ(R"({"args":{"key":"********","keys":"********","n":1},"list":[{"pass":"********"}],"password":"********"})",
              out.dump());

    // Harlo SAM administration: key data, host signatures and randoms.
    in = json::parse(R"({"command":"loadSAMbalance","args":{"keyData":"AA","sign2":"01","hostRandom":"02","date":"d"}})");
    // keyData, sign2 and hostRandom are masked, while the non-secret "date" and "command" pass
    // through unchanged.
    EXPECT_EQ(R"({"args":{"date":"d","hostRandom":"********","keyData":"********","sign2":"********"},"command":"loadSAMbalance"})",
              maskSecrets(in).dump());
}

} // namespace
