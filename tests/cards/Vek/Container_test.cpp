// Vek container: the application names, create, and the list a read gives.

#include "cards/Vek/VekBench.h"
#include "rfid/CardReaderFactory.h"
#include "cards/Quamv1/CardReader.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace VekTest;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Thirty-two asterisks, as many as the hex text of a 16-byte key; the log lines below show this in
// the key's place.
const std::string Mask(32, '*');

TEST(VekNames, NameOfEachApplicationIdentifier)
{
    // Each row pairs an identifier with the name applicationName must return; identifiers it does
    // not know give "Unknown".
    struct Row {
        unsigned int aid;
        const char* name;
    } rows[] = {
        {0xA9C002, "PexoDESv2"}, {0xA9C003, "PexoDESv3"},       {0xA9C004, "PexoDESv4"},
        {0xF01010, "TiraDESv1"}, {0x415431, "TiraDESv1-Dummy"}, {0x123456, "QUIV#1110"},
        {0xA9C001, "QUIV#1"},    {0x001000, "QUIV#0"},          {0xA9DFFF, "QUIV#4095"},
        {0x000123, "Unknown"},   {0x000000, "Unknown"},         {0x020FFF, "Unknown"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.name, Vek::CardReader::applicationName(r.aid)) << std::hex << r.aid;
}

TEST(VekCreate, BlankCardBecomesAContainerWithTheSchemeKey)
{
    VekBench v(BlankCard);
    CardLogLines log;
    // false keeps pre-perso off, so the card key is changed to the scheme key.
    auto card = v.reader->create(false);
    ASSERT_TRUE(card) << v.reader->error().what();
    // stop ends the capture, so only lines logged by create are checked.
    const auto lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[Vek] Creating Card", "[Vek] Current key is : (16) " + Mask,
                                     "[Vek] Changing Card Key Settings", "[Vek] Changing CMK to : (16) " + Mask,
                                     "[Vek] Reading Card."}));
    // The key must not leak into the log in either letter case; the lines show Mask instead.
    EXPECT_TRUE(noLineWith(lines, schemeKeyHex()));
    EXPECT_TRUE(noLineWith(lines, lower(schemeKeyHex())));
    // compare gives an empty string when the card matches the image: here the scheme key and no
    // applications.
    EXPECT_EQ("", v.compare(container()));
    EXPECT_EQ("Vek", card->name());
    EXPECT_EQ(json::parse(R"({"templates/_size": ["Int", "0"]})"), cardtest::typed(card->data()));
    // Only a card holding the scheme key is identified; the pre-perso tests expect false.
    EXPECT_TRUE(v.identify());
}

TEST(VekCreate, PrePersoKeepsTheDefaultKey)
{
    VekBench v(BlankCard);
    CardLogLines log;
    auto card = v.reader->create(true);
    ASSERT_TRUE(card) << v.reader->error().what();
    // With pre-perso no CMK change is logged, so the factory key stays.
    EXPECT_TRUE(noLineWith(log.stop(), "Changing CMK to"));
    // The expected image is the blank card with an empty application list.
    json expected = BlankCard;
    expected["applications"] = json::array();
    EXPECT_EQ("", v.compare(expected));
    EXPECT_EQ(0, card->data()["templates/_size"].toInt());
    EXPECT_FALSE(v.identify());
}

TEST(VekCreate, ContainerWithPrePersoGoesBackToTheDefaultKey)
{
    VekBench v(container({"A9C004", "123456"}));
    CardLogLines log;
    auto card = v.reader->create(true);
    ASSERT_TRUE(card) << v.reader->error().what();
    // An initialized card is warned about, then its CMK is changed back to the default.
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Vek] WARN: Card has already been initialized",
                                          "[Vek] Changing CMK to : (16) " + Mask}));
    json expected = BlankCard;
    expected["applications"] = json::array();
    EXPECT_EQ("", v.compare(expected));
    EXPECT_FALSE(v.identify());
    // The refused default-key probe is not what the reader reports.
    EXPECT_EQ(0, v.reader->error().code()) << v.reader->error().what();
}

TEST(VekCreate, ContainerIsEmptiedAndKeepsTheSchemeKey)
{
    VekBench v(container({"A9C004"}));
    auto card = v.reader->create(false);
    ASSERT_TRUE(card) << v.reader->error().what();
    // The application held before is gone, and the scheme key stays.
    EXPECT_EQ("", v.compare(container()));
    EXPECT_TRUE(v.identify());
}

TEST(VekCreate, ForeignPiccKeyFailsAndLeavesTheCardUnchanged)
{
    json foreign = container({"123456"});
    // A key other than the scheme key, so authentication with the scheme key fails.
    foreign["picc"]["keys"][0]["value"] = "00112233445566778899AABBCCDDEEFF";
    VekBench v(foreign);
    const json before = v.dump();
    EXPECT_FALSE(v.reader->create(false));
    EXPECT_EQ(202, v.reader->error().code());
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(0u, v.reader->error().what().rfind("authenticate", 0)) << v.reader->error().what();
    // A failed create leaves the card image as dumped before it.
    EXPECT_EQ(before, v.dump());
}

TEST(VekRead, ApplicationsInTheCardsOrderWithTheirNames)
{
    VekBench v(container({"A9C004", "F01010", "123456"}));
    auto card = v.reader->read(5, 5);
    ASSERT_TRUE(card) << v.reader->error().what();
    // The model lists applications in ascending order.
    EXPECT_EQ(json::parse(R"({"templates/_size": ["Int", "3"],
        "templates/0/name": ["String", "QUIV#1110"], "templates/0/aid": ["String", "123456"],
        "templates/1/name": ["String", "PexoDESv4"], "templates/1/aid": ["String", "a9c004"],
        "templates/2/name": ["String", "TiraDESv1"], "templates/2/aid": ["String", "f01010"]})"),
              cardtest::typed(card->data()));
    // After a read the reader's active card carries the same data.
    EXPECT_EQ(card->data(), v.reader->activeCard()->data());
    EXPECT_EQ(3u, card->data().toJson()["templates"].size());
}

TEST(VekRead, FailedSelectionRecordsAnError)
{
    VekBench v(container({"A9C004"}));
    // The injected fault makes the read fail with an error naming selectApplication.
    v.bench.driver->injectFault(noAnswer(0x5A));
    EXPECT_FALSE(v.reader->read(0, 0));
    EXPECT_EQ(202, v.reader->error().code());
    EXPECT_EQ(0u, v.reader->error().what().rfind("selectApplication", 0)) << v.reader->error().what();
}

TEST(VekFactory, TemplateNamesGiveTheirReaders)
{
    VekBench v(BlankCard);
    // The list has an empty first slot and the SAM second.
    const RFID::CardReaderFactory::SAMList sams = {nullptr, v.bench.sam};
    auto vek = std::dynamic_pointer_cast<Vek::CardReader>(
        RFID::CardReaderFactory::createFromTemplateName("Vek", v.bench.tag, sams, 0x123456));
    ASSERT_TRUE(vek);
    EXPECT_EQ("Vek", vek->name());
    // The Vek reader finds the SAM at index 0 and nothing at index 1.
    EXPECT_EQ(v.bench.sam, vek->findSAM(0)) << "the whole list, in slot order";
    EXPECT_EQ(nullptr, vek->findSAM(1));
    auto quam = std::dynamic_pointer_cast<Quamv1::CardReader>(
        RFID::CardReaderFactory::createFromTemplateName("Quamv1", v.bench.tag, sams, 0x123456));
    ASSERT_TRUE(quam);
    EXPECT_EQ("Quamv1", quam->name());
}

} // namespace
