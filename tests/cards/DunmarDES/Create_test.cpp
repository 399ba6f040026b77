// DunmarDES create: an empty application on a blank card without a SAM; a
// card under a SAM is only read.

#include "cards/DunmarDES/DunmarBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace DunmarTest;

// Runs DunmarDES create against DunmarBench card images. A blank EV2 image with an AES PICC key
// and no SAM must come out matching created.card.json. It must also read back as an all-zero card
// that fresh readers can write and read again. With a MIFARE SAM an issued card is only read and
// left unchanged; with a Harlo SAM or a foreign PICC key, create fails and the image stays as it
// was. dump snapshots the simulated card so each test can compare before and after.
json blank()
{
    return json::parse(R"({"card": "desfireEV2", "uid": "04112233445566", "picc": {"keyType": "AES"}})");
}

TEST(DunmarDESCreate, WithoutSamBuildsTheApplicationAndReadsItBack)
{
    DunmarBench b(blank(), SamKind::None);
    CardLogLines log;
    auto card = b.reader->create(false);
    const std::vector<std::string> lines = log.stop();
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("", b.compare(loadJson("created.card.json")));
    EXPECT_TRUE(linesInOrder(lines, {"[DunmarDES] Creating Card.", "Formatting card.", "Creating Application ID #000005.",
                                     "Creating Backup Data file (fileID=6, size=448).",
                                     "Creating Cyclic Record file (fileID=8, size=64, max=5).",
                                     "Operation completed in", "Reading Card.", "Operation completed in"}));

    // Every number of an empty card is 0, the id is fourteen zeros, no logs.
    const VariantMap& data = card->data();
    // 12 + 2 + 13 + 5 × 7 = 62 entries are expected.
    EXPECT_EQ(12u + 2 + 13 + 5 * 7, data.size());
    for (const std::string& key : data.keys()) {
        const std::string text = data[key].toString();
        // Each value must be a single 0 or a run of zeros of any length.
        EXPECT_TRUE(text == "0" || text == std::string(text.size(), '0')) << key << " = " << text;
    }
    EXPECT_EQ(std::string(14, '0'), data["info/cardElectronicId"].toString());

    // Round trip through a new reader: write, then read the records back.
    VariantMap m = data;
    m["info/cardElectronicId"] = Variant("04112233445566");
    m["counters/storedValue"] = Variant(1500);
    m["usageLog/0/amountDebited"] = Variant(250u);
    m["usageLog/_size"] = Variant(1u);
    auto reader = b.newReader();
    // Writing and reading through two new readers makes the values come from the card rather than
    // any reader's cache.
    ASSERT_TRUE(reader->write(m)) << reader->error().what();
    auto back = b.newReader()->read(5, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ("04112233445566", back->data()["info/cardElectronicId"].toString());
    EXPECT_EQ(1500, back->data()["counters/storedValue"].toInt());
    EXPECT_EQ(1u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(250u, back->data()["usageLog/0/amountDebited"].toUInt());
}

TEST(DunmarDESCreate, WithSamOnlyReadsTheCard)
{
    const json issued = sealTopups(loadJson("golden.card.json"));
    DunmarBench b(issued);
    const json before = b.dump();
    auto card = b.reader->create(false);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(before, b.dump());
    EXPECT_EQ("04112233445566", card->data()["info/cardElectronicId"].toString());
    // None of the listed command codes may appear among the frames recorded during create.
    for (uint8_t c : b.card->commandCodes())
        EXPECT_TRUE(c != 0xFC && c != 0xCA && c != 0xCB && c != 0xC0 && c != 0x3D) << std::hex << int(c);

    // A SAM the reader cannot use gets no new card either.
    DunmarBench harlo(blank(), SamKind::Harlo);
    const json blankBefore = harlo.dump();
    // Create fails here and the blank image is left exactly as it was.
    EXPECT_FALSE(harlo.reader->create(false));
    EXPECT_EQ(blankBefore, harlo.dump());
}

TEST(DunmarDESCreate, ForeignPiccKeyStopsAtTheFirstAuthentication)
{
    json image = blank();
    // A non-zero PICC key makes the first EV2 authentication fail before anything is written, so
    // the error starts with authenticateEV2First: and the image is unchanged.
    image["picc"]["keys"] = json::array({{{"source", "value"}, {"value", "00112233445566778899AABBCCDDEEFF"}}});
    DunmarBench b(image, SamKind::None);
    const json before = b.dump();
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(0u, std::string(b.reader->error().what()).find("authenticateEV2First:")) << b.reader->error().what();
    EXPECT_EQ(before, b.dump());
}

} // namespace
