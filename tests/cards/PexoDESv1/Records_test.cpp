// The PexoDESv1 card view and the two records of its log ring.

#include "cards/PexoDESv1/Card.h"
#include "cards/PexoDESv1/LogEntry.h"
#include "cards/PexoDESv1/LogHeader.h"
#include "nfc/Tag.h"

#include "Vastrel/String.h"
#include "Vastrel/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

using PexoDESv1::Card;
using PexoDESv1::LogEntry;
using PexoDESv1::LogHeader;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<NFC::Tag> tag()
{
    return NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80}, {});
}

std::string hex(const Bytes& b)
{
    // The expected images in these tests are upper-case hex, so the comparisons rely on toHex
    // writing upper-case digits.
    return String::toHex(b);
}

// Each row is checked both ways. The setters are encoded with toVector and matched to the 16-byte
// image, and the image is decoded with fromVector and matched to the values.
TEST(PexoDESv1LogEntry, ByteImagesBothWays)
{
    struct Row {
        const char* name;
        std::string terminal;
        DateTime when;
        int amount;
        std::string bytes;
        std::string terminalBack; // fromVector keeps the five bytes
    } rows[] = {
        {"example", "AB", DateTime(Date(2024, 5, 9), Time(13, 45, 7)), -500, "41420000000905 07E80D2D07FFFFFE0C",
         std::string("AB\0\0\0", 5)},
        {"seven letters keep five", "ABCDEFG", DateTime(Date(2024, 12, 31), Time(23, 59, 59)), 2000,
         "41424344451F0C07E8173B3B000007D0", "ABCDE"},
        {"lowest amount", "T0001", DateTime(Date(1999, 1, 1), Time(0, 0, 0)), INT32_MIN,
         "543030303101 0107CF00000080000000", "T0001"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string expected = r.bytes;
        // The spaces in a row's bytes only group the digits for reading. Removing them gives the
        // plain 32-digit string that hex(toVector()) yields.
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        LogEntry e;
        e.setTerminalID(r.terminal);
        e.setTimestamp(r.when);
        e.setAmount(r.amount);
        EXPECT_EQ(expected, hex(e.toVector()));

        LogEntry back;
        back.fromVector(String::fromHex(expected));
        EXPECT_EQ(r.terminalBack, back.terminalID());
        EXPECT_EQ(r.amount, back.amount());
        // The decoded timestamp is reached only through toMap, so both sides are compared as
        // TimestampFormat text, for example "20240509134507".
        EXPECT_EQ(r.when.toString(LogEntry::TimestampFormat), back.toMap()["timestamp"].toString());
    }
}

TEST(PexoDESv1LogEntry, DefaultsAndShortImages)
{
    LogEntry e;
    EXPECT_EQ(0, e.amount());
    EXPECT_EQ("", e.terminalID());
    // A fresh entry's timestamp formats as 1970-01-01 00:00:00.
    EXPECT_EQ("19700101000000", e.toMap()["timestamp"].toString());
    EXPECT_EQ(Variant::Type::Int, e.toMap()["amount"].type());

    // A day and month of 0 read as the first.
    e.fromVector(String::fromHex("4142000000000007E80D2D07FFFFFE0C"));
    // This image differs from the first row only in its day and month bytes, which are 00 00. It
    // still decodes to 13:45:07 in 2024, on January 1.
    EXPECT_EQ("20240101134507", e.toMap()["timestamp"].toString());

    // An image must be 16 bytes; a 15-byte one is refused with invalid_argument.
    EXPECT_THROW(e.fromVector(Bytes(15, 0x41)), std::invalid_argument);
    EXPECT_EQ(-500, e.amount()) << "a refused image leaves the entry";
}

TEST(PexoDESv1LogHeader, DefaultAndByteImage)
{
    LogHeader h;
    // The header's own default capacity is 117, while a card from Card::make reports
    // logInfo/capacity 115.
    EXPECT_EQ(117, h.capacity());
    // The header image is three big-endian 16-bit fields: capacity, size and next. 0x0075 is 117,
    // followed by two zero fields.
    EXPECT_EQ("007500000000", hex(h.toVector()));

    // Here 0073, 0005 and 0072 decode to capacity 115, size 5 and next 114.
    h.fromVector(String::fromHex("007300050072"));
    EXPECT_EQ(115, h.capacity());
    EXPECT_EQ(5, h.size());
    EXPECT_EQ(114, h.next());
    EXPECT_EQ(Variant::Type::Int, h.toMap()["next"].type());

    h.setNext(0x12345);
    // Only the low 16 bits of next are kept: 0x12345 is written as 2345.
    EXPECT_EQ("007300052345", hex(h.toVector())) << "low 16 bits";
    // A header image must be 6 bytes, so a 5-byte one throws.
    EXPECT_THROW(h.fromVector(Bytes(5, 0)), std::invalid_argument);
}

TEST(PexoDESv1Card, MakeFillsTheDefaults)
{
    auto card = Card::make(tag());
    EXPECT_EQ("PexoDESv1", card->name());
    EXPECT_EQ("04A1B2C3D4E580", card->uidstr());
    struct Row {
        const char* key;
        Variant::Type type;
        const char* text;
    } rows[] = {
        {"balance", Variant::Type::Int, "0"},
        {"cardInfo/userGroup", Variant::Type::Int, "0"},
        {"cardInfo/passengerName", Variant::Type::String, ""},
        {"cardInfo/studentSN", Variant::Type::String, ""},
        {"cardInfo/expiryDate", Variant::Type::String, ""},
        {"blockInfo/blocked", Variant::Type::Bool, "false"},
        {"blockInfo/date", Variant::Type::String, ""},
        {"logInfo/capacity", Variant::Type::Int, "115"},
        {"logInfo/size", Variant::Type::Int, "0"},
        {"logInfo/next", Variant::Type::Int, "0"},
        {"lastLog/amount", Variant::Type::Int, "0"},
        {"lastLog/terminalID", Variant::Type::String, ""},
        {"lastLog/timestamp", Variant::Type::String, ""},
    };
    // Matching the key count to the row count shows that make adds exactly these 13 keys and no
    // others.
    EXPECT_EQ(std::size(rows), card->data().size());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.type, card->data()[r.key].type());
        EXPECT_EQ(r.text, card->data()[r.key].toString());
    }
}

TEST(PexoDESv1Card, SettersStoreWhatGettersAndTheReaderRead)
{
    auto card = Card::make(tag());
    card->setBalance(700);
    EXPECT_EQ(700u, card->balance());
    // After setBalance the key holds a UInt, whereas make filled it with an Int 0.
    EXPECT_EQ(Variant::Type::UInt, card->data()["balance"].type());

    card->setExpiryDate(Date(2025, 3, 31));
    // Dates are stored as "YYYY-MM-DD" text, and the getter parses them back into a Date.
    EXPECT_EQ("2025-03-31", card->data()["cardInfo/expiryDate"].toString());
    EXPECT_EQ(Date(2025, 3, 31), card->expiryDate());
    card->setBlockDate(Date(2024, 11, 2));
    EXPECT_EQ("2024-11-02", card->data()["blockInfo/date"].toString());
    EXPECT_EQ(Date(2024, 11, 2), card->blockDate());

    card->setBlocked(true);
    EXPECT_EQ(Variant::Type::Bool, card->data()["blockInfo/blocked"].type());
    EXPECT_TRUE(card->blocked());
    card->setUserGroup(PexoDESv1::UserGroup::Student);
    EXPECT_EQ(Variant::Type::Int, card->data()["cardInfo/userGroup"].type());
    EXPECT_EQ(PexoDESv1::UserGroup::Student, card->userGroup());
    card->setPassengerName("ANNA");
    card->setStudentSN("S-1");
    EXPECT_EQ("ANNA", card->passengerName());
    EXPECT_EQ("S-1", card->studentSN());

    LogEntry e;
    e.setTerminalID("AB");
    e.setTimestamp(DateTime(Date(2024, 5, 9), Time(13, 45, 7)));
    e.setAmount(-500);
    // setLastLogEntry spreads the entry over three lastLog keys. lastLogEntry rebuilds an entry
    // whose bytes match the original.
    card->setLastLogEntry(e);
    EXPECT_EQ(Variant::Type::Int, card->data()["lastLog/amount"].type());
    EXPECT_EQ("-500", card->data()["lastLog/amount"].toString());
    EXPECT_EQ("AB", card->data()["lastLog/terminalID"].toString());
    EXPECT_EQ("20240509134507", card->data()["lastLog/timestamp"].toString());
    EXPECT_EQ(hex(e.toVector()), hex(card->lastLogEntry().toVector()));
}

TEST(PexoDESv1Card, CloneSharesNothing)
{
    auto card = Card::make(tag());
    card->setBalance(100);
    // clone returns the base card type; the cast confirms that the dynamic type is still a
    // PexoDESv1::Card.
    auto copy = std::dynamic_pointer_cast<Card>(card->clone());
    ASSERT_TRUE(copy) << "a clone is a PexoDESv1::Card";
    EXPECT_EQ(card->type(), copy->type());
    EXPECT_EQ(card->uidstr(), copy->uidstr());
    EXPECT_EQ(card->name(), copy->name());
    EXPECT_EQ(card->data(), copy->data());

    copy->setBalance(5);
    copy->setPassengerName("X");
    // Changes made to the copy do not reach the original, so the clone holds its own data map.
    EXPECT_EQ(100u, card->balance());
    EXPECT_EQ("", card->passengerName());
}

TEST(PexoDESv1Card, MissingKeyThrows)
{
    auto card = Card::make(tag());
    // The default key is erased so the getter finds it missing.
    card->data().erase("blockInfo/date");
    try {
        card->blockDate();
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // The getter throws out_of_range, and the message names the missing key.
        EXPECT_EQ("Key not found: blockInfo/date", std::string(e.what()));
    }
    EXPECT_FALSE(card->data().exists("blockInfo/date")) << "getters do not insert";
}

} // namespace
