// PexoDESv1 create: a plain application for use without a SAM.

#include "cards/PexoDESv1/V1Bench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV1Test;

// A factory card that already holds an application of another format.
const json UsedCard = json::parse(R"({"uid": "04A1B2C3D4E580",
    "picc": {"keySettings": "0x0F", "keys": [{"source": "factory"}]},
    "applications": [{"aid": "123456", "files": [{"no": 1, "kind": "standard", "size": 4, "data": "01020304"}]}]})");

// A card holding another format's application is formatted, then laid out for use with no SAM; the
// log header starts with room for 115 entries and none used.
TEST(PexoDESv1Create, WithoutSamFormatsAndLaysOutThePlainApplication)
{
    V1Bench b(UsedCard, SamKind::None);
    CardLogLines log;
    auto card = b.reader->create(false);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[PexoDESv1] Creating Card.", "[PexoDESv1] Formatting card.",
                                          "[PexoDESv1] Log header: [max=115, cur=0, next=0]",
                                          "[PexoDESv1] Reading Card."}));
    // Formatting removed the other application.
    EXPECT_EQ("", b.compare(loadJson("created.card.json")));

    const VariantMap& d = card->data();
    EXPECT_EQ(Variant::Type::UInt, d["balance"].type());
    EXPECT_EQ(0u, d["balance"].toUInt());
    // A new log reports capacity 115, size 0 and next 0, and the last-log fields are empty because
    // there is no entry to read.
    EXPECT_EQ(115, d["logInfo/capacity"].toInt());
    EXPECT_EQ(0, d["logInfo/size"].toInt());
    EXPECT_EQ(0, d["logInfo/next"].toInt());
    EXPECT_EQ("", d["lastLog/terminalID"].toString());
    EXPECT_EQ("", d["lastLog/timestamp"].toString());
    // The reader's active card holds the same map that create returned.
    EXPECT_EQ(d, b.reader->activeCard()->data());
}

TEST(PexoDESv1Create, CreatedCardTakesWritesWithoutSam)
{
    // Starts from the created image, so this write runs with no SAM and on a card that has never
    // held data.
    V1Bench b(loadJson("created.card.json"), SamKind::None);
    auto card = std::dynamic_pointer_cast<PexoDESv1::Card>(b.reader->read(0, 0));
    ASSERT_TRUE(card) << b.reader->error().what();
    card->setPassengerName("BOB");
    card->setExpiryDate(Date(2025, 3, 31));
    card->setBalance(300);
    PexoDESv1::LogEntry e;
    e.setTerminalID("T0001");
    e.setTimestamp(DateTime(Date(2024, 5, 9), Time(13, 45, 7)));
    e.setAmount(300);
    card->setLastLogEntry(e);
    // The map built by the typed setters goes through write like any other map; the new log entry
    // raises logInfo/size from 0 to 1.
    ASSERT_TRUE(b.reader->write(card->data())) << b.reader->error().what();

    auto back = b.reader->read(0, 0);
    ASSERT_TRUE(back) << b.reader->error().what();
    EXPECT_EQ(card->data()["cardInfo/passengerName"], back->data()["cardInfo/passengerName"]);
    EXPECT_EQ("2025-03-31", back->data()["cardInfo/expiryDate"].toString());
    EXPECT_EQ(300u, back->data()["balance"].toUInt());
    EXPECT_EQ(1, back->data()["logInfo/size"].toInt());
    EXPECT_EQ("T0001", back->data()["lastLog/terminalID"].toString());
}

TEST(PexoDESv1Create, WithSamRefusedBeforeTheFirstCardCommand)
{
    // A MIFARE SAM is present here: create must refuse with code 202, send no command and leave
    // the used card's image unchanged.
    V1Bench b(UsedCard, SamKind::Mifare);
    const json before = b.dump();
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(202, b.reader->error().code());
    EXPECT_EQ("create: This card layout is created only for use without a SAM",
              std::string(b.reader->error().what()));
    // An empty command log shows the refusal comes before any exchange with the card.
    EXPECT_TRUE(b.bench.commands().empty());
    EXPECT_EQ(before, b.dump());
}

} // namespace
