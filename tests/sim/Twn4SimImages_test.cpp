// Card images in twn4-sim: DESFire and Ultralight cards loaded from the
// scenario (keys from the scenario's SAMs), the dump and tear controls, in
// process and through the program with the real TWN4 driver on its link.

#include "sim/SimDESFireImage.h"
#include "sim/SimImageJson.h"
#include "sim/SimUltralightImage.h"
#include "sim/Twn4Sim.h"
#include "sim/Twn4SimScenario.h"

#include "drivers/ElatecTWN/Driver.h"
#include "nfc/DESFire.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Ultralight.h"
#include "sam/MifareSAM.h"
#include "support/ControlSocket.h"
#include "support/CryptoCli.h"
#include "support/RfidHarness.h"
#include "support/VarnelProcess.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;
using rfidtest::eventually;
using rfidtest::openWhenReady;
using varnel_test::askLine;

const std::string SimProgram = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";
const uint32_t Aid = 0xA9C004;

Bytes seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A DESFire image whose application keys 1 and 2 are SAM entry 18 and 19
// diversified with the UID, and a 200-byte standard file 3 written with
// key 1 only.
json desfireImage()
{
    return json::parse(R"({
      "card": "desfireEV1",
      "applications": [{
        "aid": "A9C004", "keySettings": "0x0B",
        "keys": [ {"source": "factory"},
                  {"source": "mifareSam", "entry": 18, "mode": "0x11"},
                  {"source": "mifareSam", "entry": 19, "mode": "0x11"} ],
        "files": [ {"no": 3, "kind": "standard", "access": "0xE1E1", "size": 200} ]
      }]
    })");
}

json scenario(const json& cardImage)
{
    return {{"cards", json::array({{{"name", "pass"}, {"kind", "desfireEV1"}, {"uid", "04A1B2C3D4E580"},
                                    {"image", cardImage}},
                                   {{"name", "ticket"}, {"kind", "ultralightEV1"},
                                    {"image", {{"pages", {{"4", "01020304"}}}, {"counters", {0, 3, 0}}}}}})},
            {"sams", json::array({{{"slot", 0},
                                   {"kind", "av2"},
                                   {"entries", json::array({{{"no", 18}, {"key", "18181818181818181818181818181818"}},
                                                            {{"no", 19}, {"key", "6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C6C"}}})}}})}};
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A MIFARE SAM model with the entries the scenario gives its SAM.
std::shared_ptr<Sim::MifareSamModel> samLikeTheScenarios()
{
    auto sam = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    // Keys that differ beyond the DES parity bits.
    for (auto [no, byte] : {std::pair<int, uint8_t>{18, 0x18}, {19, 0x6C}}) {
        auto& e = sam->keyEntry(no);
        e.keyA = e.keyB = e.keyC = Bytes(16, byte);
        e.setSet(0x0000);
        e.used = true;
    }
    return sam;
}

} // namespace

TEST(Twn4SimImages, ScenarioCardsComeFromTheirImages)
{
    Twn4SimScenario s(scenario(desfireImage()).dump());
    Twn4Sim sim;
    s.start(sim);
    ASSERT_EQ("OK", s.command("put pass"));
    CryptoCli::TempDir tmp;
    const std::string path = tmp.file("dump.json").string();
    ASSERT_EQ("OK", s.command("dump pass " + path));
    json dumped = SimImageJson::readFile(path);
    EXPECT_EQ("04A1B2C3D4E580", dumped["uid"]) << "the card's UID wins over the image's";
    // The SAM's entries gave the keys.
    auto card = SimDESFireImage::make(dumped);
    EXPECT_EQ("", SimDESFireImage::compare(*card, desfireImage(), {samLikeTheScenarios(), nullptr}));

    ASSERT_EQ("OK", s.command("dump ticket " + path));
    json ticket = SimImageJson::readFile(path);
    EXPECT_EQ("01020304", ticket["pages"][4]);
    EXPECT_EQ(json({0, 3, 0}), ticket["counters"]);
    s.stop();
}

// "cardKeys": the keys the cards were made with, apart from the slots, so
// that the SAM in a slot may be blank (the demo's validator personalises
// its SAMs): the images take their keys from there, and the blank SAM in
// the slot keeps none.
TEST(Twn4SimImages, CardKeysApartFromABlankSamInTheSlot)
{
    json withBlankSam = scenario(desfireImage());
    withBlankSam["sams"] = json::array({{{"slot", 0}, {"kind", "blank-av2"}}});
    EXPECT_THROW(Twn4SimScenario{withBlankSam.dump()}, std::runtime_error) << "no SAM holds the image's keys";

    json s = withBlankSam;
    s["cardKeys"] = scenario(desfireImage())["sams"][0]["entries"];
    Twn4SimScenario scenarioWithKeys(s.dump());
    Twn4Sim sim;
    scenarioWithKeys.start(sim);
    CryptoCli::TempDir tmp;
    const std::string path = tmp.file("dump.json").string();
    ASSERT_EQ("OK", scenarioWithKeys.command("dump pass " + path));
    auto card = SimDESFireImage::make(SimImageJson::readFile(path));
    EXPECT_EQ("", SimDESFireImage::compare(*card, desfireImage(), {samLikeTheScenarios(), nullptr}));
    auto inSlot = std::dynamic_pointer_cast<Sim::MifareSamModel>(scenarioWithKeys.samModel(0));
    ASSERT_TRUE(inSlot);
    EXPECT_FALSE(inSlot->keyEntry(18).used) << "the SAM in the slot stays blank";
    scenarioWithKeys.stop();

    s["cardKeys"] = json::array({{{"no", 18}, {"key", "00"}}});
    EXPECT_THROW(Twn4SimScenario{s.dump()}, std::runtime_error) << "cardKeys are checked as entries are";
}

TEST(Twn4SimImages, RefusesBadImagesAndControls)
{
    const char* bad[] = {
        R"({"cards": [{"kind": "classic1k", "image": {}}]})",
        R"({"cards": [{"kind": "desfireEV1", "image": {"card": "desfireEV2"}}]})",
        R"({"cards": [{"kind": "desfireEV1", "image": {"applications": [{"aid": "000001", "keys": [{"source": "mifareSam", "entry": 18}]}]}}]})",
        R"({"cards": [{"kind": "desfireEV1", "image": "no-such-file.json"}]})",
        R"({"cards": [{"kind": "ultralightC", "image": {"pwd": "00000000"}}]})",
        R"({"sams": [{"kind": "harlo", "entries": []}]})",
        R"({"sams": [{"kind": "av2", "entries": [{"no": 18, "key": "00"}]}]})",
        R"({"sams": [{"kind": "av2", "entries": [{"no": 18, "type": "mifare", "key": "00000000000000000000000000000000"}]}]})",
        R"({"sams": [{"kind": "av2", "secret": "00000000000000000000000000000000"}]})",
    };
    for (const char* text : bad)
        EXPECT_THROW(Twn4SimScenario{text}, std::runtime_error) << text;

    Twn4SimScenario s(R"({"cards": [{"name": "c", "kind": "classic1k"}]})");
    Twn4Sim sim;
    s.start(sim);
    struct Row {
        const char* command;
        const char* answer;
    };
    const Row rows[] = {
        {"dump nobody /tmp/x.json", "ERR no card named nobody"},
        {"dump c", "ERR dump <name> <file>"},
        {"dump c /tmp/x.json", "ERR card c has no image form"},
        {"tear", "ERR tear <n> [cmd=<hex>] [skip=<k>] [kept=<bytes>] [ran=1]"},
        {"tear 0", "ERR tear <n> [cmd=<hex>] [skip=<k>] [kept=<bytes>] [ran=1]"},
        {"tear 2 cmd=3G", "ERR bad option cmd=3G"},
        {"tear 2 colour=3", "ERR unknown option colour=3"},
        {"tear 1 ran=2", "ERR bad option ran=2"},
        {"tear 2 cmd=3D skip=1 kept=4", "OK"},
        {"card desfireEV2 04010203040506", "OK card1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.answer, s.command(r.command)) << r.command;
    EXPECT_EQ(1u, sim.backend().pendingFaults());
    s.stop();
}

// The program with the TWN4 driver on its link: the service's DESFire
// command set authenticates through the SAM in slot 0 with the key the
// image names, writes, and the dumped card shows it; a torn write leaves
// the bytes of the frames that reached the card.
TEST(Twn4SimImages, ProgramLoadsDumpsAndTears)
{
    ASSERT_EQ(0, ::access(SimProgram.c_str(), X_OK)) << "build the twn4-sim target";
    CryptoCli::TempDir tmp;
    auto dir = [&](const std::string& name) { return tmp.file(name).string(); };
    SimImageJson::writeFile(dir("card.json"), desfireImage());
    json sc = scenario("card.json");
    sc["cards"][0]["enterMs"] = 0;
    SimImageJson::writeFile(dir("scenario.json"), sc);
    varnel_test::VarnelProcess sim;
    ASSERT_TRUE(sim.start(SimProgram, {"--scenario", dir("scenario.json"), "--control", dir("control"), dir("rfid")}));
    auto output = [&] { return sim.out() + sim.err(); };
    ASSERT_TRUE(eventually([&] { return exists(dir("rfid")) && exists(dir("control")); }, 30000)) << output();

    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    ASSERT_TRUE(openWhenReady(*driver, dir("rfid"), 9600, &error)) << error << "\n" << output();
    Bytes atr;
    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    ASSERT_TRUE(slot->powerOn(&atr));
    auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);

    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(eventually([&] { return driver->searchTag(type, uid, ats, 0); }, 30000));
    EXPECT_EQ(static_cast<int>(NFC::Tag::MifareDESFire), type);
    auto df = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    df->assignMifareSAM(sam);
    ASSERT_EQ(0, df->selectApplication(Aid));
    EXPECT_NE(0, df->authenticate(1, 19, 0x11, false, 0)) << "entry 19 is card key 2's";
    ASSERT_EQ(0, df->selectApplication(Aid));
    ASSERT_EQ(0, df->authenticate(1, 18, 0x11, false, 0)) << df->errorstr(0xFFFC);
    ASSERT_EQ(0, df->writeData(3, 0, seq(0x10, 150), false, false, {}));

    const SimDESFireImage::Sams sams{samLikeTheScenarios(), nullptr};
    ASSERT_EQ("OK", askLine(dir("control"), "dump pass " + (dir("dump.json"))));
    json expected = desfireImage();
    expected["uid"] = "04A1B2C3D4E580";
    expected["applications"][0]["files"][0]["data"] = SimImageJson::toHex(seq(0x10, 150));
    EXPECT_EQ("", SimDESFireImage::compare(*SimDESFireImage::fromFile(dir("dump.json")), expected, sams));

    // The next WriteData loses power at its second frame: the 52 bytes of
    // the first frame and the 59 of the second reach the file.
    ASSERT_EQ("OK", askLine(dir("control"), "tear 2 cmd=3D"));
    ASSERT_EQ(0, df->selectApplication(Aid));
    ASSERT_EQ(0, df->authenticate(1, 18, 0x11, false, 0));
    EXPECT_NE(0, df->writeData(3, 0, seq(0x80, 150), false, false, {}));
    ASSERT_EQ("OK", askLine(dir("control"), "dump pass " + (dir("dump.json"))));
    expected["applications"][0]["files"][0]["data"] = SimImageJson::toHex(seq(0x80, 150));
    const auto d = SimDESFireImage::diff(*SimDESFireImage::fromFile(dir("dump.json")), expected, sams);
    EXPECT_EQ("application 0xA9C004 file 3 byte 111: card 0x7F, image 0xEF", d.text);
    EXPECT_EQ(3, d.file);
    EXPECT_EQ(111, d.byte);
    driver->close();
    EXPECT_EQ(0, sim.kill(SIGTERM)) << output();
}
