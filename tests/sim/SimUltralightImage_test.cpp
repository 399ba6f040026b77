// Ultralight page images: load, dump and compare, checked through the
// service's NFC::Ultralight against the card models.

#include "sim/SimUltralightImage.h"

#include "nfc/ISO14443.h"
#include "nfc/Ultralight.h"
#include "sim/SimDriver.h"
#include "sim/SimImageJson.h"

#include <gtest/gtest.h>

#include <functional>

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

// The example image that several tests load; the path is fixed at build time from the source-tree
// macro, so the file is found from any working directory.
const std::string ExampleImage = VARNEL_SOURCE_DIR "/tests/sim/ultralight-example.card.json";

// Each call reads the file again and returns its own copy, so a test may change what it gets.
json example()
{
    return SimImageJson::readFile(ExampleImage);
}

Bytes hex(const std::string& text)
{
    return SimImageJson::hex(text, "test");
}

// Puts the card in the simulated field, selects it with a zero-wait search and wraps the reported
// UID and ATS in the service's Ultralight class over ISO14443. A failed search is recorded by
// EXPECT_TRUE, but a tag is still returned, built on an empty UID and ATS.
std::shared_ptr<NFC::Ultralight> inField(const std::shared_ptr<SimDriver>& driver, std::shared_ptr<SimCard> card)
{
    driver->putCard(std::move(card));
    int type = 0;
    Bytes uid, ats;
    EXPECT_TRUE(driver->searchTag(type, uid, ats, 0));
    return std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
}

} // namespace

TEST(SimUltralightImage, ExampleAsTheReaderSeesIt)
{
    // The example is an EV1 image of the MF0UL21 variant; for any other card class the cast gives
    // null and the test stops.
    auto card = SimUltralightImage::make(example());
    auto ev1 = std::dynamic_pointer_cast<SimUltralightEV1>(card);
    ASSERT_TRUE(ev1);
    EXPECT_EQ(SimUltralightEV1::MF0UL21, ev1->variant());
    auto driver = SimDriver::make();
    auto tag = inField(driver, card);

    Bytes data;
    // A READ returns four pages, 16 bytes, so bytes 12 to 15 of the answer are page 3.
    ASSERT_EQ(NFC::Ultralight::None, tag->read(0, data));
    EXPECT_EQ(hex("04A1B2"), Bytes(data.begin(), data.begin() + 3)) << "pages 0-2 from the UID";
    EXPECT_EQ(hex("02000000"), Bytes(data.begin() + 12, data.end())) << "OTP";
    // AUTH0 4 with PROT: page 4 on needs the password, also for reads.
    EXPECT_NE(NFC::Ultralight::None, tag->read(4, data));
    // Selects the card again, so that the password goes to a freshly selected card after the
    // refused read.
    tag = inField(driver, card);
    uint16_t pack = 0;
    // The password and PACK are the ones the example stores in pages 39 and 40, as a later test
    // checks.
    ASSERT_EQ(NFC::Ultralight::None, tag->authenticatePass(0xAABBCCDD, pack));
    EXPECT_EQ(0x1234, pack);
    data.clear();
    ASSERT_EQ(NFC::Ultralight::None, tag->read(4, data));
    EXPECT_EQ(hex("50455801 0000000A 00000000 00000000"), data);
    int counter = -1;
    ASSERT_EQ(NFC::Ultralight::None, tag->readCounter(1, counter));
    EXPECT_EQ(7, counter);
    EXPECT_EQ(hex("80050000"), ev1->page(38));
}

TEST(SimUltralightImage, DumpLoadsBackToTheSameCard)
{
    // Every named member of an Ultralight C image, with the key given as a literal value.
    json c = {{"card", "ultralightC"}, {"pages", {{"4", "01020304"}}}, {"lock23", "0100"}, {"counter", 5},
              {"auth0", "0x10"}, {"auth1", 1}, {"key", {{"source", "value"}, {"value", "000102030405060708090A0B0C0D0E0F"}}}};
    // Pages given as an array fill pages 0 and 1 in order; they must agree with the UID, as the
    // malformed-image test shows for an array that does not.
    json plain = {{"card", "ultralight"}, {"uid", "04010203040506"}, {"pages", json::array({"0401028F", "03040506"})}};
    // Only the password and counters are given: all other pages take the card's defaults, yet the
    // dump must still list every page.
    json mf0ul11 = {{"card", "ultralightEV1-MF0UL11"}, {"pwd", "01020304"}, {"counters", {1, 2, 3}}};
    for (const json& image : {example(), c, plain, mf0ul11}) {
        SCOPED_TRACE(image.dump());
        auto card = SimUltralightImage::make(image);
        const json dumped = SimUltralightImage::dump(*card);
        EXPECT_EQ(image["card"], dumped["card"]);
        EXPECT_EQ(card->pageCount(), static_cast<int>(dumped["pages"].size()));
        // The source image names far fewer pages than the dump holds, and it still compares equal
        // to the card built from it.
        EXPECT_EQ("", SimUltralightImage::compare(*card, image));
        auto again = SimUltralightImage::make(dumped);
        // Dump, load and dump again must yield an identical image, and diff between the two cards
        // must find nothing.
        EXPECT_EQ(dumped, SimUltralightImage::dump(*again));
        EXPECT_TRUE(SimUltralightImage::diff(*again, *card).equal);
    }
}

TEST(SimUltralightImage, NamedMembersLandWhereTheDataSheetsPutThem)
{
    json c = {{"card", "ultralightC"}, {"lock23", "0102"}, {"counter", 0x0304}, {"auth0", "0x10"}, {"auth1", 1},
              {"key", {{"source", "value"}, {"value", "000102030405060708090A0B0C0D0E0F"}}}};
    auto ulc = std::dynamic_pointer_cast<SimUltralightC>(SimUltralightImage::make(c));
    ASSERT_TRUE(ulc);
    // lock23 fills the first two bytes of page 40 and leaves the rest zero.
    EXPECT_EQ(hex("01020000"), ulc->page(40));
    EXPECT_EQ(0x0304, ulc->counter());
    // auth0 0x10 lands in byte 0 of page 42, and auth1 lands in byte 0 of page 43.
    EXPECT_EQ(hex("10000000"), ulc->page(42));
    EXPECT_EQ(hex("01000000"), ulc->page(43));
    EXPECT_EQ(hex("000102030405060708090A0B0C0D0E0F"), ulc->key());
    // With key 00 to 0F, the first half 00 01 ... 07 is stored as 07 06 ... 00, so page 44 starts
    // 07 06 05 04.
    EXPECT_EQ(hex("07060504"), ulc->page(44)) << "each half of the key reversed";

    // An image with only the card kind gets the model's default key.
    auto blank = std::dynamic_pointer_cast<SimUltralightC>(SimUltralightImage::make({{"card", "ultralightC"}}));
    EXPECT_EQ(SimUltralightC::DefaultKey, blank->key());

    // The example's AUTH0, PWD and PACK sit in pages 37, 39 and 40 of the MF0UL21.
    auto ev1 = std::dynamic_pointer_cast<SimUltralightEV1>(SimUltralightImage::make(example()));
    EXPECT_EQ(hex("00000004"), ev1->page(37)) << "AUTH0";
    EXPECT_EQ(hex("AABBCCDD"), ev1->page(39)) << "PWD";
    EXPECT_EQ(hex("12340000"), ev1->page(40)) << "PACK";
}

TEST(SimUltralightImage, UltralightCKeyFromTheMifareSamModel)
{
    // Entry 21 holds the same key in all three versions. The card's key must equal what the model
    // itself derives for that entry and the image's UID.
    auto sam = Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    auto& e = sam->keyEntry(21);
    e.keyA = e.keyB = e.keyC = hex("21212121212121212121212121212121");
    e.setSet(0x0000);
    e.used = true;
    json c = {{"card", "ultralightC"}, {"uid", "04A1B2C3D4E580"}, {"key", {{"source", "mifareSam"}, {"entry", 21}}}};
    auto ulc = std::dynamic_pointer_cast<SimUltralightC>(SimUltralightImage::make(c, {sam, nullptr}));
    EXPECT_EQ(*sam->piccKey(21, 0, 0x11, hex("04A1B2C3D4E580")), ulc->key());
}

TEST(SimUltralightImage, DiffReportsTheFirstDifference)
{
    const json base = example();
    // Each row changes a fresh copy of the example card and gives the expected page, byte, counter
    // and text, with -1 where none applies.
    struct Row {
        const char* name;
        std::function<void(SimUltralightEV1&)> change;
        int page, byte, counter;
        const char* text;
    };
    const Row rows[] = {
        {"equal", [](SimUltralightEV1&) {}, -1, -1, -1, ""},
        {"user byte", [](SimUltralightEV1& c) { c.setPage(5, hex("000000FF")); }, 5, 3, -1,
         "page 5 byte 3: card 0xFF, image 0x0A"},
        {"two pages: the first counts",
         [](SimUltralightEV1& c) {
             // Page 20 is changed first, but pages are compared in ascending order, so page 9 is
             // the one reported.
             c.setPage(20, hex("01000000"));
             c.setPage(9, hex("00000100"));
         },
         9, 2, -1, "page 9 byte 2: card 0x01, image 0x00"},
        {"password", [](SimUltralightEV1& c) { c.setPassword(0xAABBCCDE, 0x1234); }, 39, 3, -1,
         "page 39 byte 3: card 0xDE, image 0xDD"},
        {"OTP", [](SimUltralightEV1& c) { c.setPage(3, hex("03000000")); }, 3, 0, -1,
         "page 3 byte 0: card 0x03, image 0x02"},
        {"counter", [](SimUltralightEV1& c) { c.setCounter(1, 8); }, -1, -1, 1, "counter 1: card 8, image 7"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = std::dynamic_pointer_cast<SimUltralightEV1>(SimUltralightImage::make(base));
        r.change(*card);
        const auto d = SimUltralightImage::diff(*card, base);
        EXPECT_EQ(r.text, d.text);
        // An empty expected text stands for an equal card.
        EXPECT_EQ(*r.text == 0, d.equal);
        EXPECT_EQ(r.page, d.page);
        EXPECT_EQ(r.byte, d.byte);
        EXPECT_EQ(r.counter, d.counter);
    }
    auto c = SimUltralightImage::make({{"card", "ultralightC"}});
    // The card kind is compared before any page, so a different kind of card gives this single
    // line.
    EXPECT_EQ("card: card ultralightC, image ultralightEV1", SimUltralightImage::compare(*c, base));
}

TEST(SimUltralightImage, WritesThroughTheReaderShowInTheDump)
{
    auto card = SimUltralightImage::make(example());
    auto driver = SimDriver::make();
    auto tag = inField(driver, card);
    uint16_t pack = 0;
    ASSERT_EQ(NFC::Ultralight::None, tag->authenticatePass(0xAABBCCDD, pack));
    ASSERT_EQ(NFC::Ultralight::None, tag->write(6, hex("CAFEBABE")));
    // Counter 2 goes from 0 to 3; counter 1 keeps the 7 the example gives it.
    ASSERT_EQ(NFC::Ultralight::None, tag->incrCounter(2, 3));

    json expected = example();
    // Only the written page and the counters change, and the comparison covers every page the
    // image names.
    expected["pages"]["6"] = "CAFEBABE";
    expected["counters"] = {0, 7, 3};
    EXPECT_EQ("", SimUltralightImage::compare(*card, expected));
}

TEST(SimUltralightImage, MalformedImagesNameThePlace)
{
    struct Row {
        const char* image;
        const char* message;
    };
    // Each image must be refused with a std::runtime_error whose text contains the given part,
    // which names the member or the rule.
    const Row rows[] = {
        {R"({})", "image.card: unknown card"},
        {R"({"card": "ultralightEV1", "key": {"source": "factory"}})", "image: unknown member \"key\""},
        {R"({"card": "ultralightEV1", "pages": {"40": "0000000000000000"}})",
         "image.pages.40: the card has pages 0 to 40"},
        {R"({"card": "ultralightEV1", "pages": {"4": "000000"}})", "whole pages of 4 bytes"},
        {R"({"card": "ultralightEV1", "pages": ["00000000"]})", "pages 0-2 do not hold the UID"},
        {R"({"card": "ultralightEV1", "pwd": "0102"})", "image.pwd: 4 bytes are needed"},
        {R"({"card": "ultralightEV1", "counters": [1, 2]})", "three counters are needed"},
        {R"({"card": "ultralightEV1", "counters": [1, 2, 16777216]})", "out of range"},
        {R"({"card": "ultralightEV1-MF0UL11", "lock24": "000000"})", "the MF0UL11 has no lock bytes 2-4"},
        {R"({"card": "ultralightC", "key": {"source": "value", "value": "00"}})", "image.key: the key has 1 bytes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.image);
        try {
            SimUltralightImage::make(json::parse(r.image));
            // Reached only when make accepts the image.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(r.message)) << e.what();
        }
    }
}
