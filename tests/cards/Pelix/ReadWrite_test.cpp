// The Pelix student card against hand-built card images and the Pelix SAM.

#include "cards/Pelix/CardReader.h"
#include "cards/Pelix/PelixBench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace PelixTest;

// The golden card, read once.
struct Golden : ReadCard<Pelix::CardReader> {
    // ReadCard clears the setup frames and reads the image once through the SAM, so data holds
    // that read, or stays empty when the read failed.
    explicit Golden(const json& image = loadJson("Pelix", "golden.card.json")) : ReadCard(image) {}

    // Counts the card's command codes since the last clearRecords, so a case that skips the clear
    // also sees earlier commands.
    bool sent(uint8_t command) const { return count(command) > 0; }
};

// DESFire WriteData. FieldEncodings and SkipRules count it to see how many files a write touched.
constexpr uint8_t WriteData = 0x3D;
// DESFire CommitTransaction, which SkipRules expects after every write, even one that sends no
// data.
constexpr uint8_t Commit = 0xC7;

TEST(PelixRead, GoldenCardReadsToTheDataFile)
{
    Golden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    EXPECT_EQ(loadJson("Pelix", "golden.data.json").dump(1), typed(g.data).dump(1));
    // Card keys 1 to 3 guard the three profile files. The SAM authenticates them with entries 18
    // to 20, which are PRK1 to PRK3 in the bench's layout.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), g.cardAuthentications());
    EXPECT_EQ((std::vector<int>{18, 19, 20}), g.samAuthentications());

    auto again = g.reader->read(5, 3);
    ASSERT_TRUE(again) << g.reader->error().what();
    EXPECT_EQ(g.data, again->data()) << "the log counts mean nothing here";
}

TEST(PelixRead, ZeroDateWordsReadAsTheFirstDayOf1990)
{
    json image = loadJson("Pelix", "golden.card.json");
    // File 0 of the first application shrinks to three bytes. They become the unique code, and the
    // date fields lie past them (validPeriodTo at offset 14), so they read as the zero word.
    image["applications"][0]["files"][0]["data"] = "41 42 43";
    Golden g(image);
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    EXPECT_EQ("ABC", g.data["profile1/uniqueCode"].toString());
    EXPECT_EQ("1990-01-01", g.data["profile1/validPeriodFrom"].toString());
    EXPECT_EQ("1990-01-01", g.data["profile1/validPeriodTo"].toString());
}

TEST(PelixWrite, ChangedProfileGivesTheSecondGoldenCard)
{
    Golden g;
    VariantMap m = g.data;
    m["profile3/lastName"] = Variant("Νικολάου");
    m["profile3/lastNameLatin"] = Variant("Nikolaou");
    // Erasmus is given as a string. The written map keeps it as given, while a read yields a
    // boolean.
    m["profile3/erasmus"] = Variant("false");
    g.reader->clearCache(); // the read's authentication is not taken for the write's
    // Only the write's frames are kept, so the SAM record shows just the write's authentications.
    g.clearRecords();
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    // compare returns an empty string when the card matches the image.
    EXPECT_EQ("", g.compare(loadJson("Pelix", "golden-written.card.json")));
    EXPECT_EQ(std::vector<int>{21}, g.samAuthentications()) << "one PRWK authentication";
    EXPECT_EQ(m, card->data()) << "the given data, as given";

    auto back = g.reader->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ("Νικολάου", back->data()["profile3/lastName"].toString());
    EXPECT_FALSE(back->data()["profile3/erasmus"].toBool());
}

TEST(PelixWrite, OneWriteKeyAuthenticationForEveryProfile)
{
    Golden g;
    VariantMap m = g.data;
    // There is one change in each profile, so all three files are written. Yet the card sees a
    // single authentication, with key 4 through SAM entry 21 (PRWK).
    m["profile1/uniqueCode"] = Variant("PX2024000999");
    m["profile2/institutionId"] = Variant(8);
    m["profile3/firstNameLatin"] = Variant("Elena");
    g.reader->clearCache();
    g.clearRecords();
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    EXPECT_EQ(std::vector<int>{21}, g.samAuthentications());
    EXPECT_EQ(std::vector<int>{4}, g.cardAuthentications());
    EXPECT_EQ(3, g.count(WriteData));
}

// What a write costs when profiles are left out or unchanged.
TEST(PelixWrite, SkipRules)
{
    // Each case builds the map to write from the golden read and gives the SAM entries and the
    // WriteData count the write may cost.
    struct Case {
        const char* what;
        bool readFirst;
        std::function<VariantMap(const VariantMap& read)> data;
        std::vector<int> samEntries; // authentications of the write (and its read)
        int writes;
    } cases[] = {
        {"the last read written back", true, [](const VariantMap& r) { return r; }, {}, 0},
        {"profile 1 without its raw copy", true,
         [](const VariantMap& r) {
             // Without its raw copy, profile 1 still costs a PRWK authentication. No WriteData is
             // expected, however, since its fields encode to the bytes the card already holds.
             VariantMap m = r;
             m.erase("profile1/rawdata");
             return m;
         },
         {21}, 0},
        {"a group left out entirely", true,
         [](const VariantMap& r) {
             VariantMap m = r;
             // Erasing a group key drops all its fields. A group that is absent costs neither
             // authentication nor write.
             m.erase("profile2");
             m.erase("profile3");
             return m;
         },
         {}, 0},
        {"a reader that has not read", false,
         [](const VariantMap& r) {
             // A reader that has not read must read first (entries 18 to 20) before it
             // authenticates to write (21). Only the department changed, so there is one
             // WriteData.
             VariantMap m = r;
             m["profile2/department"] = Variant(32);
             return m;
         },
         {18, 19, 20, 21}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Golden g;
        const json before = g.dump();
        VariantMap m = k.data(g.data);
        std::shared_ptr<Pelix::CardReader> reader = g.reader;
        // A second reader on the same tag and SAM starts with no cached read.
        if (!k.readFirst)
            reader = std::make_shared<Pelix::CardReader>(g.tag, g.samList());
        g.clearRecords();
        ASSERT_TRUE(reader->write(m)) << reader->error().what();
        EXPECT_EQ(k.samEntries, g.samAuthentications());
        EXPECT_EQ(k.writes, g.count(WriteData));
        EXPECT_TRUE(g.sent(Commit)) << "a write always commits";
        // A write that sends no data must leave the card image exactly as it was.
        if (k.writes == 0) {
            EXPECT_EQ(before, g.dump());
        }
    }
}

// Each row writes one changed value and looks at the bytes of its file.
TEST(PelixWrite, FieldEncodings)
{
    // file and offset locate the field's bytes on the card. Erasmus is one byte at 282 of file 2,
    // where "yes" and "1" give 1. entryDate is two bytes at 280. firstName is 80 bytes at 40,
    // padded with zeros. Numbers are little-endian, and "0x1F" parses as hex.
    struct Case {
        const char* key;
        Variant value;
        uint8_t file;
        size_t offset;
        // The date rows fit (year−1990)<<9 | month<<5 | day, low byte first. For example,
        // 2024-05-09 gives 34<<9 | 5<<5 | 9 = 0x44A9, written A9 44. 1985 lies below 1990, so its
        // year field is 0, and the word 6<<5 | 1 = 0xC1 reads back as 1990-06-01.
        Bytes bytes;
        const char* readBack; // nullptr: the value as given
    } cases[] = {
        {"profile3/erasmus", Variant("yes"), 2, 282, {0x01}, "true"},
        {"profile3/erasmus", Variant("false"), 2, 282, {0x00}, "false"},
        {"profile3/erasmus", Variant("1"), 2, 282, {0x01}, "true"},
        {"profile3/entryDate", Variant(""), 2, 280, {0x00, 0x00}, "1990-01-01"},
        {"profile3/entryDate", Variant("1990-01-01"), 2, 280, {0x00, 0x00}, nullptr},
        {"profile3/entryDate", Variant("2024-05-09"), 2, 280, {0xA9, 0x44}, nullptr},
        {"profile1/validPeriodTo", Variant("1985-06-01"), 0, 14, {0xC1, 0x00}, "1990-06-01"},
        {"profile3/firstName", Variant("Ann"), 2, 40, DESFireTest::cat({'A', 'n', 'n'}, Bytes(77, 0)), nullptr},
        {"profile3/firstName", Variant("  Ann "), 2, 40, DESFireTest::cat({' ', ' ', 'A', 'n', 'n', ' '}, Bytes(74, 0)),
         "Ann"},
        {"profile3/firstName", Variant(std::string(80, 'x')), 2, 40, Bytes(80, 'x'), nullptr},
        {"profile1/uniqueCode", Variant(""), 0, 0, Bytes(12, 0), nullptr},
        {"profile2/department", Variant("0x1F"), 1, 2, {0x1F, 0x00}, "31"},
        {"profile2/department", Variant(65535), 1, 2, {0xFF, 0xFF}, nullptr},
        {"profile2/studentshipType", Variant("255"), 1, 0, {0xFF}, nullptr},
        {"profile2/studentAddressLine2", Variant(0), 1, 10, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + " = " + k.value.toString());
        Golden g;
        VariantMap m = g.data;
        // One key changes on top of the golden read, so the other fields of the file keep their
        // golden values.
        m[k.key] = k.value;
        ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
        const Bytes& file = g.file(k.file);
        ASSERT_LE(k.offset + k.bytes.size(), file.size());
        EXPECT_EQ(k.bytes, Bytes(file.begin() + static_cast<long>(k.offset),
                                 file.begin() + static_cast<long>(k.offset + k.bytes.size())));
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back) << g.reader->error().what();
        // readBack gives the text a read yields where it differs from the value. Spaces around a
        // name are written but trimmed on reading, and an empty date reads as 1990-01-01.
        EXPECT_EQ(k.readBack ? std::string(k.readBack) : k.value.toString(), back->data()[k.key].toString());
    }
}

TEST(PelixWrite, ReservedBytesOfProfile2AreWrittenAsZero)
{
    Golden g;
    VariantMap m = g.data;
    m["profile2/institutionId"] = Variant(8);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    // Bytes 12 to 15 of file 1 have no field, and the write clears them whatever the golden card
    // held.
    EXPECT_EQ(Bytes(4, 0), Bytes(g.file(1).begin() + 12, g.file(1).end()));
}

// Values that do not fit are refused before any card command, whatever the
// profiles before them hold.
TEST(PelixWrite, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    // Each case breaks one value. The reader must report error 202, naming the failing profile's
    // write step and the key, and must send nothing at all.
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"department too wide", [](VariantMap& m) { m["profile2/department"] = Variant(70000); },
         "writeStudentProfile2: Invalid value for 'profile2/department': 70000"},
        {"type too wide", [](VariantMap& m) { m["profile2/studentshipType"] = Variant(256); },
         "writeStudentProfile2: Invalid value for 'profile2/studentshipType': 256"},
        {"negative number", [](VariantMap& m) { m["profile2/institutionId"] = Variant(-1); },
         "writeStudentProfile2: Invalid value for 'profile2/institutionId': -1"},
        {"number that is no number", [](VariantMap& m) { m["profile2/departmentAddressCity"] = Variant("12a"); },
         "writeStudentProfile2: Invalid value for 'profile2/departmentAddressCity': 12a"},
        {"first name of 81 bytes", [](VariantMap& m) { m["profile3/firstName"] = Variant(std::string(81, 'y')); },
         "writeStudentProfile3: Invalid value for 'profile3/firstName': 81 bytes, at most 80"},
        {"unique code of 13 bytes", [](VariantMap& m) { m["profile1/uniqueCode"] = Variant("PX20240001234"); },
         "writeStudentProfile1: Invalid value for 'profile1/uniqueCode': 13 bytes, at most 12"},
        {"date that does not parse", [](VariantMap& m) { m["profile1/validPeriodFrom"] = Variant("2024-02-30"); },
         "writeStudentProfile1: Invalid value for 'profile1/validPeriodFrom': 2024-02-30"},
        {"date of another form", [](VariantMap& m) { m["profile3/entryDate"] = Variant("04.10.2021"); },
         "writeStudentProfile3: Invalid value for 'profile3/entryDate': 04.10.2021"},
        {"a group with one key only",
         [](VariantMap& m) {
             // The group is dropped and only one of its keys is put back, so the write finds the
             // group incomplete.
             m.erase("profile2");
             m["profile2/institutionId"] = Variant(7);
         },
         "writeStudentProfile2: Key not found: profile2/studentshipType"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Golden g;
        const json before = g.dump();
        VariantMap m = g.data;
        m["profile1/validPeriodTo"] = Variant("2026-08-31"); // a change in front of the wrong value
        k.change(m);
        g.clearRecords();
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(202, g.reader->error().code());
        EXPECT_EQ(k.error, g.reader->error().what());
        // No frame may appear at all: every profile is checked before the first card command, even
        // when a valid change in profile 1 precedes the bad value.
        EXPECT_TRUE(g.card->frames().empty());
        EXPECT_EQ(before, g.dump());
    }
}

TEST(PelixCreate, WithASamTheFilesBecomeZero)
{
    Golden g;
    g.clearRecords();
    // With a SAM, create(false) authenticates with PRWK (21) to zero the three files, then uses
    // PRK1 to PRK3 (18 to 20) to read them back.
    auto card = g.reader->create(false);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ((std::vector<int>{21, 18, 19, 20}), g.samAuthentications());
    for (uint8_t f : {0, 1, 2})
        EXPECT_EQ(Bytes(f == 2 ? 283 : 16, 0), g.file(f)) << int(f);
    const VariantMap& d = card->data();
    EXPECT_EQ(20u, d.size());
    EXPECT_EQ("", d["profile1/uniqueCode"].toString());
    EXPECT_EQ("1990-01-01", d["profile1/validPeriodFrom"].toString());
    EXPECT_EQ("1990-01-01", d["profile3/entryDate"].toString());
    EXPECT_EQ(0, d["profile2/department"].toInt());
    EXPECT_EQ(Variant(false), d["profile3/erasmus"]);
    // rawdata is the file as hex digits, two per byte. 283 bytes give 566 zeros, and 16 bytes give
    // 32.
    EXPECT_EQ(std::string(566, '0'), d["profile3/rawdata"].toString());
    EXPECT_EQ(std::string(32, '0'), d["profile2/rawdata"].toString());
}

TEST(PelixCreate, WithoutASamTheCardIsFormattedAndLaidOutPlain)
{
    // A card holding only a foreign application 123456 with one file.
    json blank = json::parse(R"({"uid": "04A1B2C3D4E580",
        "applications": [{"aid": "123456", "files": [{"no": 1, "kind": "standard", "size": 8}]}]})");
    PelixBench b(blank, false);
    Pelix::CardReader reader(b.tag, {});
    // create(true) without a SAM formats the card, so the foreign application goes and the layout
    // in created.card.json takes its place.
    auto card = reader.create(true);
    ASSERT_TRUE(card) << reader.error().what();
    EXPECT_EQ("", b.compare(loadJson("Pelix", "created.card.json")));
    EXPECT_EQ(20u, card->data().size());
    EXPECT_EQ("1990-01-01", card->data()["profile1/validPeriodTo"].toString());

    // The plain card takes a write and reads it back.
    VariantMap m = card->data();
    m["profile3/firstName"] = Variant("Ann");
    // The plain layout needs no SAM: the same reader writes it and reads it back.
    ASSERT_TRUE(reader.write(m)) << reader.error().what();
    auto back = reader.read(0, 0);
    ASSERT_TRUE(back) << reader.error().what();
    EXPECT_EQ("Ann", back->data()["profile3/firstName"].toString());
}

TEST(PelixCreate, WithoutASamACardWithAnotherCardKeyIsLeftAlone)
{
    // The card key differs from the one the reader tries, so create fails at authentication before
    // any format.
    json image = json::parse(R"({"uid": "04A1B2C3D4E580",
        "picc": {"keys": [{"source": "value", "value": "00112233445566778899AABBCCDDEEFF"}]},
        "applications": [{"aid": "123456"}]})");
    PelixBench b(image, false);
    const json before = b.dump();
    Pelix::CardReader reader(b.tag, {});
    EXPECT_FALSE(reader.create(false));
    EXPECT_EQ(202, reader.error().code());
    // rfind at position 0 checks that the message starts with the operation name.
    EXPECT_EQ(0u, std::string(reader.error().what()).rfind("authenticate: ", 0)) << reader.error().what();
    EXPECT_EQ(before, b.dump()) << "not formatted";
    EXPECT_EQ(0, b.count(0xFC)) << "no FormatPICC";
}

} // namespace
