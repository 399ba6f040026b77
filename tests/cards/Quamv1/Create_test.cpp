// Quamv1 create: the card it leaves, by the card it finds.

#include "cards/Quamv1/QuamBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace QuamTest;

// Lowercases a copy of the text one byte at a time. Each char passes through unsigned char first,
// because std::tolower is only defined for unsigned char values and EOF, and bytes above 0x7F
// would otherwise arrive negative.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Neither Quam key shows in any line, in either case.
void expectNoKeyIn(const std::vector<std::string>& lines)
{
    // Both key strings are fetched from the installed secrets at the moment of the call. Each key
    // is looked for in two spellings, the hex exactly as String::toHex gives it and its lowercase
    // form, so a line that prints the key in either case is caught.
    for (const std::string& key : {quamPiccHex(), quamAppHex()}) {
        EXPECT_TRUE(noLineWith(lines, key));
        EXPECT_TRUE(noLineWith(lines, lower(key)));
    }
}

// Compares the data through cardtest::typed. As the expected JSON shows, that gives each value a
// type name and a text, so an Int 0 and a UInt 0 do not match. A new card has an empty usage log:
// its size is 0 and it has no record keys.
void expectNewCard(const RFID::Card& card)
{
    const VariantMap& d = card.data();
    EXPECT_EQ("Quamv1", card.name());
    EXPECT_EQ(json::parse(R"({"info/version": ["Int", "0"], "info/status": ["String", "available"],
        "info/customsId": ["Int", "0"], "usageCounter": ["UInt", "0"], "usageLog/_size": ["UInt", "0"]})"),
              cardtest::typed(d));
}

// Starts from the blank image: factory PICC key, key settings 0x0F and no applications. The create
// must leave exactly the card of created.card.json; compare returns an empty string when nothing
// differs.
TEST(Quamv1Create, BlankCardGetsTheQuamKeysSettingsAndFiles)
{
    QuamBench q(BlankCard);
    CardLogLines log;
    auto card = q.reader->create(false);
    ASSERT_TRUE(card) << q.reader->error().what();
    const auto lines = log.stop();
    // At its end the create reads the new card back with no usage records requested, which is the
    // last expected line.
    EXPECT_TRUE(linesInOrder(lines, {"[Quamv1] Creating Card.",
                                     "[Quamv1] New card detected. Writing card master settings.",
                                     "[Quamv1] Operation completed in", "[Quamv1] Reading Card (usageLogs=0)"}));
    expectNoKeyIn(lines);
    EXPECT_EQ("", q.compare(loadImage("created.card.json")));
    expectNewCard(*card);
    // After a successful create the reader holds no error code.
    EXPECT_EQ(0, q.reader->error().code());
}

TEST(Quamv1Create, QuamCardIsFormattedAndMadeAnewWithoutAStaleError)
{
    // A card that already carries the Quam keys and files is formatted first, as the WARN line
    // reports. It is then built the same way as a blank card, so the final image is again
    // created.card.json.
    QuamBench q(loadImage("golden.card.json"));
    CardLogLines log;
    auto card = q.reader->create(false);
    ASSERT_TRUE(card) << q.reader->error().what();
    const auto lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[Quamv1] WARN: Card already initialized. Formatting card."}));
    expectNoKeyIn(lines);
    EXPECT_EQ("", q.compare(loadImage("created.card.json")));
    expectNewCard(*card);
    // The refused default-key probe is not what the reader reports.
    EXPECT_EQ(0, q.reader->error().code()) << q.reader->error().what();
}

// Cards a torn create left, presented again: read first, as a host does on
// finding a card, then created. The create completes the card.
TEST(Quamv1Create, CardOfATornCreateIsCompleted)
{
    // Each row describes a card left by a create that stopped partway.
    struct Row {
        const char* what;
        // The PICC key settings the torn card shows; 0x0F is the blank card's value.
        const char* piccSettings;
        bool application; // made, still under the factory key, without files
    } rows[] = {
        {"PICC key changed, settings not yet", "0x0F", false},
        {"application made, its key not yet changed", "0x0B", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from the finished image and undoes the steps that create had not yet
        // reached.
        json image = loadImage("created.card.json");
        image["picc"]["keySettings"] = r.piccSettings;
        json& app = image["applications"][0];
        // With application set, the application stays but its key goes back to the factory key and
        // its files are removed. Otherwise the application list is emptied, leaving only a PICC
        // with the Quam key.
        if (r.application) {
            app["keys"][0] = json::parse(R"({"source": "factory"})");
            app["files"] = json::array();
        } else {
            image["applications"] = json::array();
        }
        QuamBench q(image);
        // The read must fail on the half-made card. The create that follows must still succeed and
        // complete the card.
        EXPECT_FALSE(q.reader->read(10, 10));
        auto card = q.reader->create(false);
        ASSERT_TRUE(card) << q.reader->error().what();
        EXPECT_EQ("", q.compare(loadImage("created.card.json")));
        expectNewCard(*card);
    }
}

// The PICC key here is neither the factory key nor the Quam key. The create fails at
// authentication with code 202, and comparing dumps shows it wrote nothing.
TEST(Quamv1Create, ForeignPiccKeyFailsAndLeavesTheCardUnchanged)
{
    json foreign = loadImage("golden.card.json");
    foreign["picc"]["keys"] = json::parse(R"([{"source": "value", "value": "00112233445566778899AABBCCDDEEFF"}])");
    QuamBench q(foreign);
    const json before = q.dump();
    EXPECT_FALSE(q.reader->create(false));
    EXPECT_EQ(202, q.reader->error().code());
    EXPECT_EQ(0u, q.reader->error().what().rfind("authenticate", 0)) << q.reader->error().what();
    EXPECT_EQ(before, q.dump());
}

TEST(Quamv1Create, KeysComeFromTheSecrets)
{
    // Secrets are process-wide state. The test installs other keys and puts the saved ones back
    // before asserting, so a failed assertion cannot leave the other keys installed for later
    // tests.
    RFID::Secrets saved = RFID::Secrets::current();
    RFID::Secrets other = saved;
    other.setQuamPiccKey(String::fromHex("202122232425262728292A2B2C2D2E2F"));
    other.setQuamApplicationKey(String::fromHex("303132333435363738393A3B3C3D3E3F"));
    RFID::Secrets::install(other);
    QuamBench q(BlankCard);
    auto card = q.reader->create(false);
    // The raw image keeps its placeholders; the two key values are then set by hand to the keys
    // installed above.
    json expected = cardtest::loadJson("cards/Quamv1", "created.card.json");
    expected["picc"]["keys"][0]["value"] = "202122232425262728292A2B2C2D2E2F";
    expected["applications"][0]["keys"][0]["value"] = "303132333435363738393A3B3C3D3E3F";
    const std::string difference = q.compare(expected);
    RFID::Secrets::install(saved);
    ASSERT_TRUE(card) << q.reader->error().what();
    EXPECT_EQ("", difference);
}

// statusToStr names only 1 and 2, and every other tested value gives available. The From direction
// is case-sensitive and returns 0 for anything but the exact lowercase name. typeToStr gives exit
// for the non-zero types tested (1 and 7) and entry for 0.
TEST(Quamv1Converters, NamesOfStatusAndRecordType)
{
    EXPECT_EQ("active", Quamv1::CardReader::statusToStr(1));
    EXPECT_EQ("blacklisted", Quamv1::CardReader::statusToStr(2));
    for (int other : {0, 3, 255, -1})
        EXPECT_EQ("available", Quamv1::CardReader::statusToStr(other));
    EXPECT_EQ(1, Quamv1::CardReader::statusFromStr("active"));
    EXPECT_EQ(2, Quamv1::CardReader::statusFromStr("blacklisted"));
    for (const char* other : {"available", "Active", "", "BLACKLISTED"})
        EXPECT_EQ(0, Quamv1::CardReader::statusFromStr(other)) << other;
    EXPECT_EQ("entry", Quamv1::CardReader::typeToStr(0));
    EXPECT_EQ("exit", Quamv1::CardReader::typeToStr(1));
    EXPECT_EQ("exit", Quamv1::CardReader::typeToStr(7));
    EXPECT_EQ(1, Quamv1::CardReader::typeFromStr("exit"));
    for (const char* other : {"entry", "EXIT", ""})
        EXPECT_EQ(0, Quamv1::CardReader::typeFromStr(other)) << other;
}

} // namespace
