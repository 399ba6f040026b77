// KeltoDESv1 card creation on the DESFire model with the MIFARE SAM model:
// pre-personalisation, the reset of a production card, and the plain
// application without a SAM.

#include "cards/KeltoDESv1/KeltoBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace KeltoTest;

// A card with only a UID and no application.
const json BlankCard = {{"uid", "04A1B2C3D4E580"}};

struct Created {
    std::shared_ptr<RFID::Card> card;
    std::vector<std::string> lines;
    std::string out;
};

// Collects stdout and the log lines around the create call only, so nothing from building the
// bench is in them.
Created createOn(KeltoBench& b, bool prePerso)
{
    Created c;
    CardLogLines capture;
    ::testing::internal::CaptureStdout();
    c.card = b.reader->create(prePerso);
    c.out = ::testing::internal::GetCapturedStdout();
    // stop ends the capture that began when capture was constructed and returns its lines.
    c.lines = capture.stop();
    return c;
}

// Forty-seven '2' characters and a newline: a successful pre-personalisation prints this, and the
// other paths print no '2' at all.
const std::string Twos = std::string(47, '2') + "\n";

TEST(KeltoCreate, PrePersonalisesAFactoryNewCard)
{
    KeltoBench b(BlankCard);
    Created c = createOn(b, true);
    // When create returns no card, the reader's error gives the reason.
    ASSERT_TRUE(c.card) << b.reader->error().what();
    EXPECT_EQ("KeltoDESv1", c.card->name());
    EXPECT_EQ("04A1B2C3D4E580", c.card->uidstr());
    EXPECT_TRUE(c.card->data().empty());
    EXPECT_NE(std::string::npos, c.out.find(Twos));
    EXPECT_TRUE(linesInOrder(c.lines, {"Creating Card.",
                                       "Successful authentication with fixed zeros key ===> This is an empty card!",
                                       "Operation completed in", "awaits the issuer's keys"}));
    // compare returns an empty string when the card matches the image, and otherwise describes the
    // differences.
    EXPECT_EQ("", b.compare(loadJson("preperso.card.json")));
}

TEST(KeltoCreate, PrePersonalisesACardWhoseMasterKeyIsEntry6)
{
    json image = keltoCard({{0, "0102"}});
    // The PICC key is SAM entry 6, which the bench's SAM model holds, so the reader can
    // authenticate with that entry.
    image["picc"] = {{"keys", json::array({{{"source", "mifareSam"}, {"entry", 6}, {"mode", "0x11"}}})}};
    KeltoBench b(image);
    Created c = createOn(b, true);
    ASSERT_TRUE(c.card) << b.reader->error().what();
    EXPECT_TRUE(linesInOrder(
        c.lines, {"Successful authentication with 0x06 SAM key ===> This is an already personalized card!"}));
    json expected = loadJson("preperso.card.json");
    // The PICC key stays as entry 6 instead of the one preperso.card.json lists.
    expected["picc"]["keys"] = image["picc"]["keys"];
    EXPECT_EQ("", b.compare(expected));
}

TEST(KeltoCreate, AnyOtherCardIsLeftAlone)
{
    json image = keltoCard({{0, "0102"}});
    // A literal key that no SAM entry holds, so the authentication fails.
    image["picc"] = {{"keys", json::array({{{"source", "value"}, {"value", "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8"}}})}};
    KeltoBench b(image);
    // Taken before create so the card can be shown unchanged afterwards.
    const json before = b.dump();
    Created c = createOn(b, true);
    EXPECT_FALSE(c.card);
    EXPECT_TRUE(linesInOrder(c.lines, {"Authentication failed ===> Pre-personalization aborted!"}));
    EXPECT_EQ(std::string::npos, c.out.find('2'));
    EXPECT_EQ(before, b.dump());
    // rfind with position 0 matches only at the start, so this checks the error's prefix.
    EXPECT_EQ(0u, b.reader->error().what().rfind("authenticate: ", 0)) << b.reader->error().what();
}

// Without SAM keys the card is formatted with the zero key and gets the
// plain application, which this reader cannot read back (no file 0); a
// write of it stays refused.
TEST(KeltoCreate, WithoutSamBuildsThePlainApplication)
{
    for (bool prePerso : {true, false}) {
        SCOPED_TRACE(prePerso ? "pre-personalisation" : "reset");
        json image = keltoCard({{0, "0102"}});
        // Key 0 becomes the factory key, and the bench is built without the SAM.
        image["applications"][0]["keys"][0] = {{"source", "factory"}};
        KeltoBench b(image, false);
        Created c = createOn(b, prePerso);
        EXPECT_EQ("", b.compare(loadJson("plain.card.json")));
        EXPECT_EQ((std::vector<int>{0, 0}), b.authentications()) << "card key 0 at both levels";
        EXPECT_TRUE(linesInOrder(c.lines, {"Creating Card.", "Operation completed in", "Reading Card."}));
        EXPECT_EQ(std::string::npos, c.out.find('2'));

        EXPECT_FALSE(c.card);
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ(0u, b.reader->error().what().rfind("readDataFile: ", 0)) << b.reader->error().what();

        const json created = b.dump();
        // An empty map is enough: the write must fail and leave the card image as created.
        EXPECT_FALSE(b.reader->write(VariantMap()));
        EXPECT_EQ(created, b.dump());
    }
}

TEST(KeltoCreate, ResetsAProductionCardInTheTablesOrder)
{
    KeltoBench b(loadJson("reset-before.card.json"));
    Created c = createOn(b, false);
    EXPECT_TRUE(linesInOrder(c.lines, {"Creating Card.", "Production card detected. Resetting card.",
                                       "Commit transaction", "Operation completed in", "Reading Card."}));
    EXPECT_EQ("", b.compare(loadJson("reset-after.card.json")));

    // The card's changes in order: (command, file).
    std::vector<std::pair<int, int>> changes;
    for (const auto& f : b.card->frames()) {
        // An empty frame counts as command 0 and is skipped.
        const uint8_t cmd = f.command.empty() ? 0 : f.command[0];
        // These commands carry the file number in their second byte. 0x0C is watched although the
        // expected list has none, so any such frame fails the test.
        if ((cmd == 0x3D || cmd == 0xDC || cmd == 0x0C || cmd == 0xEB) && f.command.size() >= 2)
            changes.emplace_back(cmd, f.command[1]);
        // 0xC7 carries no file number, so -1 stands in its place.
        if (cmd == 0xC7)
            changes.emplace_back(cmd, -1);
    }
    // Files 0 to 4 come first, then 5 and 8, 10 and 11, and 12 to 14; 0xC7 closes the list.
    const std::vector<std::pair<int, int>> expected = {
        {0x3D, 0},  {0x3D, 1},  {0x3D, 2},  {0x3D, 3},  {0x3D, 4}, {0xDC, 5}, {0xDC, 8},
        {0xEB, 10}, {0xEB, 11}, {0x3D, 12}, {0x3D, 13}, {0x3D, 14}, {0xC7, -1},
    };
    EXPECT_EQ(expected, changes);

    // What the closing read finds: the reset layout is not the one the
    // reader reads.
    EXPECT_FALSE(c.card);
    EXPECT_EQ(0u, b.reader->error().what().rfind("readDataFile: ", 0)) << b.reader->error().what();
}

TEST(KeltoCreate, AProductionCardWithAnotherKey5IsLeftAlone)
{
    json image = loadJson("reset-before.card.json");
    // Application key 5 moves from entry 19 to entry 6, so the card is not taken for a production
    // card.
    image["applications"][0]["keys"][5] = {{"source", "mifareSam"}, {"entry", 6}, {"mode", "0x11"}};
    KeltoBench b(image);
    const json before = b.dump();
    Created c = createOn(b, false);
    EXPECT_FALSE(c.card);
    // The detection line must be absent.
    EXPECT_FALSE(linesInOrder(c.lines, {"Production card detected."}));
    EXPECT_EQ(0u, b.reader->error().what().rfind("authenticate: ", 0)) << b.reader->error().what();
    EXPECT_EQ(before, b.dump());
}

} // namespace
