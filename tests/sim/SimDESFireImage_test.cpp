// DESFire card images: load, dump and compare, and keys taken from the SAM
// models, checked through the service's own NFC::DESFire and SAM command
// sets against the card model.

#include "sim/SimDESFireImage.h"

#include "nfc/DESFireEV2.h"
#include "nfc/ISO7816.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sim/SimImageJson.h"
#include "support/DESFireBench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace DESFireTest;
using json = nlohmann::json;

namespace {

// VARNEL_SOURCE_DIR is joined to the path at compile time, so the tests read the example from the
// source tree. Aid is the one application the example holds besides the PICC level, and the tests
// reach it as applications[0] of the image.
const std::string ExampleImage = VARNEL_SOURCE_DIR "/tests/sim/desfire-example.card.json";
const uint32_t Aid = 0xA9C004;

// A MIFARE SAM model holding DESFire keys (native authentication) in
// entries 17 and 18 and an AES key in entry 20.
std::shared_ptr<Sim::MifareSamModel> mifareModel()
{
    // Each stored entry gets three keys built from one: B and C differ from A only in the first
    // byte, XORed with 0x10 and 0x20. Entry 17 therefore holds 0x17…, 0x07… and 0x37… under
    // versions 0, 1 and 2. Version 0 selects key A, which is why the version-1 row of the
    // authentication table is refused.
    auto m = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    // Captures m by reference, which holds because the lambda is only called before mifareModel
    // returns.
    auto store = [&](int no, const Bytes& key, uint16_t set) {
        auto& e = m->keyEntry(no);
        // Versions 1 and 2 hold other keys.
        e.keyA = e.keyB = e.keyC = key;
        e.keyB[0] ^= 0x10;
        e.keyC[0] ^= 0x20;
        e.verA = 0;
        e.verB = 1;
        e.verC = 2;
        e.setSet(set);
        e.used = true;
    };
    store(17, hex("17171717171717171717171717171717"), 0x0000);
    store(18, hex("18181818181818181818181818181818"), 0x0000);
    // Entry 20 differs from entries 17 and 18 only in its key bytes and in the set word given to
    // setSet.
    store(20, hex("20202020202020202020202020202020"), 0x2000);
    return m;
}

// Reads the file anew on each call, so a test may edit the returned json without touching other
// tests.
json example()
{
    return SimImageJson::readFile(ExampleImage);
}

// The card of an image in the field, NFC::DESFire on the reader side and
// the SAM models in slots 0 (MIFARE) and 1 (Harlo).
struct Field {
    // Members are initialised in declaration order, so sams must stay below mifare and harlo,
    // which it copies. The card built with sams derives its SAM-sourced keys from these same
    // models.
    std::shared_ptr<Sim::MifareSamModel> mifare = mifareModel();
    std::shared_ptr<Sim::HarloSamModel> harlo = Sim::HarloSamModel::make();
    SimDESFireImage::Sams sams{mifare, harlo};
    std::shared_ptr<SimDESFire> card;
    std::shared_ptr<Bench<SimDESFire>> bench;
    std::shared_ptr<NFC::MifareSAM> mifareSam;
    std::shared_ptr<NFC::Harlosam> harloSam;

    // The order matters. The card needs sams to derive its SAM keys, and the SAM models must sit
    // in their slots before the links power them on. The ATR from each power-on goes to the
    // matching command set, and the Harlo command set gets selectFile before any test uses it.
    explicit Field(const json& image)
    {
        card = SimDESFireImage::make(image, sams);
        bench = std::make_shared<Bench<SimDESFire>>(card);
        bench->driver->putSam(0, mifare);
        bench->driver->putSam(1, harlo);
        Bytes atr;
        auto link0 = std::make_shared<NFC::ISO7816>(bench->driver, 0);
        EXPECT_TRUE(link0->powerOn(&atr));
        mifareSam = std::make_shared<NFC::MifareSAM>(link0, atr);
        auto link1 = std::make_shared<NFC::ISO7816>(bench->driver, 1);
        EXPECT_TRUE(link1->powerOn(&atr));
        harloSam = std::make_shared<NFC::Harlosam>(link1, atr);
        NFC::Harlosam::SAMinfo info;
        EXPECT_EQ(NFC::Harlosam::Success, harloSam->selectFile(info));
    }
};

} // namespace

TEST(SimDESFireImage, ExampleLoadsAsWritten)
{
    // The card's generation comes from the image, and the example loads as EV1; the round-trip
    // test below overrides it through the card member.
    Field f(example());
    SimDESFire& card = *f.card;
    EXPECT_EQ(hex("04A1B2C3D4E580"), card.uid());
    EXPECT_EQ(SimDESFire::Generation::EV1, card.generation());
    EXPECT_EQ((std::vector<uint32_t>{0, Aid}), card.applicationIds());
    EXPECT_EQ(Bytes(16, 0x00), card.application(0).keys[0].value);
    const auto& app = card.application(Aid);
    EXPECT_EQ(0x0B, app.settings);
    ASSERT_EQ(3u, app.keys.size());
    EXPECT_EQ(hex("00112233445566778899AABBCCDDEEFF"), app.keys[2].value);
    EXPECT_EQ(1, app.keys[2].version);

    // What a reader sees: data zero-filled to the size, records newest first,
    // the value with its limits.
    auto df = f.bench->tag();
    ASSERT_EQ(0, df->selectApplication(Aid));
    Bytes out;
    // Reads 32 bytes of file 0 at offset 0: the image gives 8 bytes, and the rest up to the file
    // size reads as zeros.
    ASSERT_EQ(0, df->readData(0, 0, 32, out, false));
    EXPECT_EQ(cat(hex("0102030405060708"), Bytes(24, 0x00)), out);
    out.clear(); // reads append
    // Asking for one record from offset 0 gives the newest one, 0x33333333.
    ASSERT_EQ(0, df->readRecords(6, 0, 1, 4, out, false));
    EXPECT_EQ(hex("33333333"), out);
    out.clear();
    ASSERT_EQ(0, df->readRecords(6, 0, 3, 4, out, false));
    EXPECT_EQ(hex("111111112222222233333333"), out) << "a read of several records gives the oldest first";
    NFC::DESFire::FileSettings fs;
    // File 5 is the value file: type 2 and enciphered, with its access word, upper limit and
    // limited credit taken from the image.
    ASSERT_EQ(0, df->getFileSettings(5, fs));
    EXPECT_EQ(2, fs.fileType);
    EXPECT_EQ(NFC::DESFire::Enciphered, fs.commSet);
    EXPECT_EQ(0x1210, fs.accessRights);
    EXPECT_EQ(100000, fs.upperLimit);
    EXPECT_TRUE(fs.limitedCreditEnabled);
    ASSERT_EQ(0, df->getFileSettings(6, fs));
    EXPECT_EQ(3u, fs.currentRecords);
}

TEST(SimDESFireImage, DumpLoadsBackToTheSameCard)
{
    // Each generation is written into the image and must come back in the dump. The card is then
    // rebuilt from the dump without SAM models, because the dump holds only factory and literal
    // keys.
    for (const char* generation : {"desfireEV1", "desfireEV2"}) {
        SCOPED_TRACE(generation);
        json image = example();
        image["card"] = generation;
        Field f(image);
        const json dumped = SimDESFireImage::dump(*f.card);
        EXPECT_EQ(generation, dumped["card"]);
        // The dump must match the card it came from. A card rebuilt from it must dump identically
        // and diff equal to the first card.
        EXPECT_EQ("", SimDESFireImage::compare(*f.card, dumped));
        auto again = SimDESFireImage::make(dumped);
        EXPECT_EQ(dumped, SimDESFireImage::dump(*again));
        EXPECT_TRUE(SimDESFireImage::diff(*again, *f.card).equal);
    }
}

TEST(SimDESFireImage, DumpFormOfKeysAndFiles)
{
    Field f(example());
    const json d = SimDESFireImage::dump(*f.card);
    // The PICC key stays factory in the dump. Application key 1, which the example takes from a
    // SAM entry, comes out as its literal bytes.
    EXPECT_EQ(json({{"source", "factory"}}), d["picc"]["keys"][0]);
    EXPECT_EQ("0x0F", d["picc"]["keySettings"]);
    const json& app = d["applications"][0];
    EXPECT_EQ("A9C004", app["aid"]);
    EXPECT_EQ("value", app["keys"][1]["source"]) << "a dump gives the key bytes, not where they came from";
    EXPECT_EQ(json({{"source", "value"}, {"value", "00112233445566778899AABBCCDDEEFF"}, {"version", 1}}),
              app["keys"][2]);
    // Records are dumped newest first, the reverse of the order a multi-record read returns.
    // files[3] is a position in the array, and here it holds the record file read above.
    EXPECT_EQ(json::array({"33333333", "22222222", "11111111"}), app["files"][3]["records"]);
    EXPECT_EQ("0xE110", app["files"][3]["access"]);
}

TEST(SimDESFireImage, SaveAndLoadAFile)
{
    Field f(example());
    // mkstemp creates a unique empty file and returns its descriptor. The descriptor is closed at
    // once because save() and fromFile() work by path.
    char path[] = "/tmp/desfire-image-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    SimDESFireImage::save(*f.card, path);
    // Loaded without SAM models, since a saved image holds only factory and literal keys.
    auto loaded = SimDESFireImage::fromFile(path);
    std::remove(path);
    EXPECT_TRUE(SimDESFireImage::diff(*loaded, *f.card).equal);
}

// A key given by a SAM entry and mode authenticates through that entry and
// mode only.
TEST(SimDESFireImage, MifareSamKeyAuthenticatesWithItsEntryAndModeOnly)
{
    Field f(example());
    auto df = f.bench->tag();
    // The rows pass a SAM entry, a mode, the 0x88 flag and an entry version to authenticate(),
    // which then works through this SAM.
    df->assignMifareSAM(f.mifareSam);
    struct Row {
        uint8_t cardKey, entry, mode;
        bool prefix88;
        uint8_t version;
        bool ok;
    };
    // The first two rows show the pairings the example sets up: key 1 with entry 18 and key 0 with
    // entry 17. Each later row changes one element of the first row. Only dropping mode bit 4
    // (0x01 instead of 0x11) still succeeds.
    const Row rows[] = {
        {1, 18, 0x11, false, 0, true},
        {0, 17, 0x11, false, 0, true},
        {1, 18, 0x01, false, 0, true},   // the model diversifies on mode bit 0
        {1, 18, 0x00, false, 0, false},  // undiversified
        {1, 17, 0x11, false, 0, false},  // another entry
        {1, 18, 0x11, true, 0, false},   // 0x88 in front of the UID
        {1, 18, 0x11, false, 1, false},  // the entry's other version
        {0, 18, 0x11, false, 0, false},  // another card key
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "card key " << int(r.cardKey) << ", entry " << int(r.entry) << ", mode "
                                        << int(r.mode) << (r.prefix88 ? ", 0x88" : "") << ", version "
                                        << int(r.version));
        // Each attempt starts with a fresh selection, so no row inherits the previous row's
        // authentication.
        ASSERT_EQ(0, df->selectApplication(Aid));
        const auto st = df->authenticate(r.cardKey, r.entry, r.mode, r.prefix88, r.version);
        EXPECT_EQ(r.ok, st == 0) << std::hex << st;
        // A refused attempt leaves the card with no authenticated key (-1).
        EXPECT_EQ(r.ok ? r.cardKey : -1, f.card->authenticatedKey());
    }
}

TEST(SimDESFireImage, Prefix88AndExplicitDiversificationInput)
{
    json image = example();
    auto& keys = image["applications"][0]["keys"];
    // Key 1 now needs 0x88 in front of the UID, so the attempt without it is refused and the one
    // with it passes. Key 2 becomes a SAM key diversified with an input written in the image
    // instead of one taken from the UID. Its mode 17 is 0x11 given as a number.
    keys[1]["prefix88"] = true;
    keys[2] = {{"source", "mifareSam"}, {"entry", 18}, {"mode", 17}, {"div", "0102030405060708"}};
    Field f(image);
    auto df = f.bench->tag();
    df->assignMifareSAM(f.mifareSam);
    ASSERT_EQ(0, df->selectApplication(Aid));
    EXPECT_NE(0, df->authenticate(1, 18, 0x11, false, 0));
    ASSERT_EQ(0, df->selectApplication(Aid));
    EXPECT_EQ(0, df->authenticate(1, 18, 0x11, true, 0));
    // The stored key must equal what the SAM model derives for entry 18, version 0, mode 0x11 and
    // that input.
    EXPECT_EQ(*f.mifare->piccKey(18, 0, 0x11, hex("0102030405060708")), f.card->application(Aid).keys[2].value);
}

TEST(SimDESFireImage, EV2AesKeyFromTheSamAuthenticatesEV2First)
{
    json image = example();
    image["card"] = "desfireEV2";
    auto& app = image["applications"][0];
    app["keyType"] = "AES";
    // Key 0 comes from AES entry 20 and key 1 stays factory. The mode is given here as a hex
    // string.
    app["keys"] = {{{"source", "mifareSam"}, {"entry", 20}, {"mode", "0x11"}}, {{"source", "factory"}}};
    Field f(image);
    auto ev2 = f.bench->tag<NFC::DESFireEV2>();
    ASSERT_EQ(0, ev2->selectApplication(Aid));
    EXPECT_EQ(0, ev2->authenticateEV2First(0, 20, f.mifareSam));
    EXPECT_EQ(0, f.card->authenticatedKey());
    ASSERT_EQ(0, ev2->selectApplication(Aid));
    // Key 1 is factory, so entry 20 does not authenticate it, while 16 zero bytes given directly
    // do.
    EXPECT_NE(0, ev2->authenticateEV2First(1, 20, f.mifareSam));
    ASSERT_EQ(0, ev2->selectApplication(Aid));
    EXPECT_EQ(0, ev2->authenticateEV2First(1, Bytes(16, 0x00)));
}

// Harlo keys: centre, key set and diversification input from file 2 as the
// reader takes them, or written out.
TEST(SimDESFireImage, HarloSamKeyAuthenticatesWithItsKeyReferenceOnly)
{
    json image = example();
    auto& app = image["applications"][0];
    // File 2: key set version at byte 6, centre at 7, input at 9..16.
    app["files"].push_back({{"no", 2}, {"kind", "standard"}, {"size", 48},
                            {"data", "000000000000" "01" "01" "00" "C9CACBCCCDCECFD0"}});
    // Key 0 names only the key reference, so its centre, key set and input come from file 2. Key 1
    // has them written out, with key set 0 and input 0102030405060708, both of which differ from
    // file 2's.
    app["keys"][0] = {{"source", "harloSam"}, {"key", 51}};
    app["keys"][1] = {{"source", "harloSam"}, {"key", 52}, {"idCenter", 1}, {"vkset", 0}, {"div", "0102030405060708"}};
    Field f(image);
    // The written-out key must equal the Harlo model's card key for reference 52, centre 1, key
    // set 0 and that input.
    EXPECT_EQ(f.harlo->cardKey(52, 1, 0, hex("0102030405060708")), f.card->application(Aid).keys[1].value);

    auto df = f.bench->tag();
    df->assignHarlosam(f.harloSam);
    // Only key 0 with reference 51 passes. Key 1 with 52 is among the refused pairs even though
    // key 1 was made from reference 52, because its written-out key set and input are not file
    // 2's. Key 2 is the example's literal key.
    const std::pair<uint8_t, uint8_t> ok[] = {{0, 51}};
    const std::pair<uint8_t, uint8_t> refused[] = {{0, 52}, {1, 51}, {1, 52}, {2, 51}};
    for (auto [cardKey, ref] : ok) {
        ASSERT_EQ(0, df->selectApplication(Aid));
        EXPECT_EQ(0, df->authenticate(cardKey, ref, 0, false, 0)) << int(ref);
    }
    for (auto [cardKey, ref] : refused) {
        ASSERT_EQ(0, df->selectApplication(Aid));
        EXPECT_NE(0, df->authenticate(cardKey, ref, 0, false, 0)) << int(cardKey) << "/" << int(ref);
    }
}

TEST(SimDESFireImage, DiffReportsTheFirstDifference)
{
    const json base = example();
    // The card is made once with the SAM models of a throwaway Field. Every row then works on a
    // copy rebuilt from its dump.
    auto card = SimDESFireImage::make(base, Field(base).sams);
    struct Row {
        const char* name;
        std::function<void(SimDESFire&)> change;
        int file;
        int record;
        long byte;
        const char* text;
    };
    // In the data byte row, byte 5 of the image's 0102030405060708 is 0x06. The two-byte and
    // two-file rows show that the lowest offset and the lower file number are reported, whatever
    // the order of the writes.
    const Row rows[] = {
        {"equal", [](SimDESFire&) {}, -1, -1, -1, ""},
        {"data byte", [](SimDESFire& c) { c.file(Aid, 0).data[5] = 0x99; }, 0, -1, 5,
         "application 0xA9C004 file 0 byte 5: card 0x99, image 0x06"},
        {"two data bytes: the first counts",
         [](SimDESFire& c) {
             c.file(Aid, 0).data[20] = 1;
             c.file(Aid, 0).data[9] = 1;
         },
         0, -1, 9, "application 0xA9C004 file 0 byte 9: card 0x01, image 0x00"},
        {"file before a later one",
         [](SimDESFire& c) {
             c.file(Aid, 1).data[0] = 1;
             c.file(Aid, 6).records[0][0] = 0;
         },
         1, -1, 0, "application 0xA9C004 file 1 byte 0: card 0x01, image 0x00"},
        {"record byte", [](SimDESFire& c) { c.file(Aid, 6).records[1][3] = 0x44; }, 6, 1, 3,
         "application 0xA9C004 file 6 record 1 byte 3: card 0x44, image 0x22"},
        {"a record more",
         [](SimDESFire& c) { c.file(Aid, 6).records.insert(c.file(Aid, 6).records.begin(), Bytes(4, 0)); }, 6, -1,
         -1, "application 0xA9C004 file 6 records: card 4, image 3"},
        {"value", [](SimDESFire& c) { c.file(Aid, 5).value = 1400; }, 5, -1, -1,
         "application 0xA9C004 file 5 value: card 1400, image 1500"},
        {"access", [](SimDESFire& c) { c.file(Aid, 5).access = 0x1211; }, 5, -1, -1,
         "application 0xA9C004 file 5 access: card 0x1211, image 0x1210"},
        {"file missing", [](SimDESFire& c) { c.application(Aid).files.erase(1); }, 1, -1, -1,
         "application 0xA9C004 file 1: missing on the card"},
        {"file added", [](SimDESFire& c) { c.addFile(Aid, 9, SimDESFire::File()); }, 9, -1, -1,
         "application 0xA9C004 file 9: not in the image"},
        {"key", [](SimDESFire& c) { c.setKey(Aid, 1, Bytes(16, 0x00)); }, -1, -1, -1,
         "application 0xA9C004 key 1: the values differ"},
        {"key version", [](SimDESFire& c) { c.application(Aid).keys[2].version = 0; }, -1, -1, -1,
         "application 0xA9C004 key 2 version: card 0, image 1"},
        {"PICC settings", [](SimDESFire& c) { c.application(0).settings = 0x09; }, -1, -1, -1,
         "PICC keySettings: card 0x09, image 0x0F"},
        {"application missing", [](SimDESFire& c) { c.addApplication(0x010203, 0x0F, SimDESFire::KeyType::AES, 1); },
         -1, -1, -1, "application 0x010203: not in the image"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rebuilding from the dump gives each row an unchanged card, so one row's change never
        // leaks into the next.
        auto changed = SimDESFireImage::make(SimDESFireImage::dump(*card));
        r.change(*changed);
        // The image still names SAM keys, so diff needs SAM models. A new Field's MIFARE model
        // derives the same keys because mifareModel() fills it the same way each time.
        const auto d = SimDESFireImage::diff(*changed, base, Field(base).sams);
        EXPECT_EQ(r.text, d.text);
        // An empty expected text means the row expects equality.
        EXPECT_EQ(*r.text == 0, d.equal);
        EXPECT_EQ(r.file, d.file);
        EXPECT_EQ(r.record, d.record);
        EXPECT_EQ(r.byte, d.byte);
    }
}

TEST(SimDESFireImage, WritesThroughTheReaderShowInTheDump)
{
    Field f(example());
    auto df = f.bench->tag();
    df->assignMifareSAM(f.mifareSam);
    ASSERT_EQ(0, df->selectApplication(Aid));
    // Writes 0xAA 0xBB at offset 3 of file 0, so bytes 3 and 4 of 0102030405060708 change. The
    // unchanged image then first differs at byte 3, where it holds 0x04.
    ASSERT_EQ(0, df->writeData(0, 3, hex("AABB"), false, false, {}));

    json expected = example();
    expected["applications"][0]["files"][0]["data"] = "010203AABB060708";
    EXPECT_EQ("", SimDESFireImage::compare(*f.card, expected, f.sams));
    EXPECT_EQ("application 0xA9C004 file 0 byte 3: card 0xAA, image 0x04",
              SimDESFireImage::compare(*f.card, example(), f.sams));
}

TEST(SimDESFireImage, ImageWithoutUidTakesTheCards)
{
    json image = example();
    image.erase("uid");
    auto mifare = mifareModel();
    // The card is made from the full example, UID included, while the image lacks the UID. Both
    // calls share one MIFARE model, and no Harlo model is needed because the example takes no key
    // from it.
    auto card = SimDESFireImage::make(example(), {mifare, nullptr});
    EXPECT_EQ("", SimDESFireImage::compare(*card, image, {mifare, nullptr}))
        << "the diversified keys follow the card's UID";
}

TEST(SimDESFireImage, MalformedImagesNameThePlace)
{
    const SimDESFireImage::Sams sams{mifareModel(), Sim::HarloSamModel::make()};
    struct Row {
        const char* image;
        const char* message;
    };
    // Each row's message only needs to be part of the error text, and most rows name the place as
    // image.member[index]. 0xEEEEE has five hex digits and is 978670 in decimal.
    const Row rows[] = {
        {R"({"uid": "0102"})", "image.uid: a UID has 7 bytes"},
        {R"({"card": "desfireEV3"})", "image.card: unknown card"},
        {R"({"colour": 1})", "image: unknown member \"colour\""},
        {R"({"picc": {"keys": [{"source": "factory"}, {"source": "factory"}]}})", "the PICC level has one key"},
        {R"({"applications": [{"aid": "000001", "keys": [{"source": "magic"}]}]})",
         "image.applications[0].keys[0]: unknown key source \"magic\""},
        {R"({"applications": [{"aid": "000001", "keys": [{"source": "value", "value": "0011"}]}]})",
         "image.applications[0].keys[0]: the key has 2 bytes, the card's keys 16"},
        {R"({"applications": [{"aid": "000001", "keys": [{"source": "mifareSam", "entry": 19}]}]})",
         "gives no card key for entry 19"},
        {R"({"applications": [{"aid": "000001", "keys": [{"source": "harloSam", "key": 51}]}]})",
         "idCenter, vkset and div are needed"},
        {R"({"applications": [{"aid": "000001", "files": [{"no": 1, "kind": "standard", "size": 2, "data": "010203"}]}]})",
         "image.applications[0].files[0].data: longer than the file's size 2"},
        {R"({"applications": [{"aid": "000001", "files": [{"no": 1, "kind": "cyclic", "recordSize": 2, "maxRecords": 2, "records": ["01", "02"]}]}]})",
         "2 records, the file holds 1"},
        {R"({"applications": [{"aid": "000001", "files": [{"no": 1, "kind": "value", "upper": 10, "value": 11}]}]})",
         "the value must lie within lower..upper"},
        {R"({"applications": [{"aid": "000001", "files": [{"no": 1, "kind": "standard", "access": "0xEEEEE"}]}]})",
         "files[0].access: 978670 is out of range"},
        {R"({"applications": [{"aid": "000001", "files": [{"no": 1, "kind": "standard"}, {"no": 1, "kind": "backup"}]}]})",
         "file 1 appears twice"},
        {R"({"applications": [{"aid": "000001"}, {"aid": "000001"}]})", "application 000001 appears twice"},
        {R"({"applications": [{"aid": "00000G"}]})", "not hex"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.image);
        try {
            SimDESFireImage::make(json::parse(r.image), sams);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // The check is a substring search, so the row passes as long as the thrown text
            // contains the expected message.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(r.message)) << e.what();
        }
    }
    // The same SAM-sourced key throws when make() is given no SAM models at all.
    EXPECT_THROW(SimDESFireImage::make(json::parse(R"({"applications": [{"aid": "000001", "keys": [{"source": "mifareSam", "entry": 17}]}]})")),
                 std::runtime_error)
        << "no SAM model given";
}
