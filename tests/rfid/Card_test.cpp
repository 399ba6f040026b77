// RFID::Card and RFID::Info.

#include "rfid/Card.h"
#include "rfid/Info.h"

#include "nfc/Tag.h"

#include <gtest/gtest.h>

namespace {

// The tag is made without a driver. uidstr() writes each UID byte as two upper-case hex digits, so
// {0x01, 0xAB, 0x00, 0xFF} gives "01AB00FF"; a new card starts with empty data.
TEST(Card, MadeForATag)
{
    auto tag = NFC::Tag::make(nullptr, NFC::Tag::EMV, {0x01, 0xAB, 0x00, 0xFF}, {});
    auto card = RFID::Card::make(tag, "EMV");
    EXPECT_EQ(card->type(), 512);
    EXPECT_EQ(card->uidstr(), "01AB00FF");
    EXPECT_EQ(card->name(), "EMV");
    EXPECT_TRUE(card->data().empty());
    // A tag with no UID bytes gives an empty UID string, not an error.
    auto bare = RFID::Card::make(NFC::Tag::make(nullptr, NFC::Tag::MifareUltralight, {}, {}), "x");
    EXPECT_EQ(bare->uidstr(), "");
}

TEST(Card, ClonesShareNothing)
{
    auto card = RFID::Card::make(NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, {1, 2}, {}), "PexoDESv3");
    card->data().set("a/b", Variant(1));
    // clone() gives the copy its own data map, so later writes on either side stay on that side;
    // name and UID are carried over.
    auto copy = card->clone();
    copy->data().set("a/b", Variant(2));
    card->data().set("a/c", Variant(3));
    EXPECT_EQ(card->data().get("a/b").toString(), "1");
    EXPECT_FALSE(copy->data().exists("a/c"));
    EXPECT_EQ(copy->name(), "PexoDESv3");
    EXPECT_EQ(copy->uidstr(), "0102");

    card->setData(VariantMap());
    EXPECT_TRUE(card->data().empty());
    EXPECT_EQ(card->uidstr(), "0102");
}

TEST(Info, EntriesReadBackAndUnsetOnesAreEmpty)
{
    // Entries never set read as empty, a second set replaces the first, and a copied Info changes
    // independently of its source.
    RFID::Info info;
    EXPECT_EQ(info.model(), "");
    info.setPath("/dev/rfid");
    info.setModel("Elatec");
    info.setModel("T21xx");
    EXPECT_EQ(info.path(), "/dev/rfid");
    EXPECT_EQ(info.model(), "T21xx");
    EXPECT_EQ(info.firmware(), "");
    RFID::Info copy = info;
    copy.setPath("x");
    EXPECT_EQ(info.path(), "/dev/rfid");
}

} // namespace
