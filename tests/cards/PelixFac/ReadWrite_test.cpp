// The Pelix faculty card against hand-built card images and the Pelix SAM.

#include "cards/Pelix/PelixBench.h"
#include "cards/PelixFac/CardReader.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace PelixTest;

// Reads the faculty golden card once through the Pelix SAM.
struct FacGolden : ReadCard<PelixFac::CardReader> {
    explicit FacGolden(const json& image = loadJson("PelixFac", "golden.card.json")) : ReadCard(image) {}
};

TEST(PelixFacRead, GoldenCardReadsToTheDataFile)
{
    FacGolden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    EXPECT_EQ(loadJson("PelixFac", "golden.data.json").dump(1), typed(g.data).dump(1));
    // The faculty card uses the same profile keys as the student card, SAM entries 18 to 20.
    EXPECT_EQ((std::vector<int>{18, 19, 20}), g.samAuthentications());
}

TEST(PelixFacWrite, ChangedProfileGivesTheSecondGoldenCard)
{
    FacGolden g;
    VariantMap m = g.data;
    m["profile3/lastName"] = Variant("Παππάς");
    m["profile3/lastNameLatin"] = Variant("Pappas");
    // The read's cache is dropped, so the write must authenticate on its own.
    g.reader->clearCache();
    g.clearRecords();
    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    EXPECT_EQ("", g.compare(loadJson("PelixFac", "golden-written.card.json")));
    // The write costs one PRWK authentication, entry 21.
    EXPECT_EQ(std::vector<int>{21}, g.samAuthentications());
    EXPECT_EQ(m, card->data());
}

// Bytes the faculty records have no field for keep what the card holds,
// also on a reader whose caches were emptied since the read.
TEST(PelixFacWrite, BytesWithoutAFieldKeepTheirValue)
{
    FacGolden g;
    // These copies are taken before the write so the bytes without a field can be compared
    // afterwards.
    const Bytes file0 = g.file(0), file1 = g.file(1);
    VariantMap m = g.data;
    // The grade is byte 13 of file 0, and the department is byte 1 of file 1. The bytes from 14
    // onward and from 7 onward must keep the card's values.
    m["profile1/facultyMemberGrade"] = Variant(13);
    m["profile2/department"] = Variant(99);
    g.reader->clearCache();
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    EXPECT_EQ(13, g.file(0)[13]);
    EXPECT_EQ(Bytes(file0.begin() + 14, file0.end()), Bytes(g.file(0).begin() + 14, g.file(0).end()));
    EXPECT_EQ(99, g.file(1)[1]);
    EXPECT_EQ(Bytes(file1.begin() + 7, file1.end()), Bytes(g.file(1).begin() + 7, g.file(1).end()));

    // A second write after the first one's commit still starts from the card.
    m["profile2/institutionId"] = Variant(4);
    // institutionId is byte 0 of file 1. The department written before stays at 99.
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    EXPECT_EQ(4, g.file(1)[0]);
    EXPECT_EQ(99, g.file(1)[1]);
    EXPECT_EQ(Bytes(file1.begin() + 7, file1.end()), Bytes(g.file(1).begin() + 7, g.file(1).end()));
}

TEST(PelixFacWrite, UniqueCode)
{
    // The text is hex for up to 12 bytes, zero-padded on the card. A read gives upper-case hex
    // padded with '0' to 24 digits, so "" reads as 24 zeros.
    struct Case {
        const char* text;
        Bytes stored;
        const char* readBack;
    } cases[] = {
        {"0102", DESFireTest::cat({0x01, 0x02}, Bytes(10, 0)), "0102"},
        {"0a0b0c", DESFireTest::cat({0x0A, 0x0B, 0x0C}, Bytes(9, 0)), "0A0B0C"},
        {"", Bytes(12, 0), ""},
        {"FFEEDDCCBBAA998877665544", DESFireTest::hex("FFEEDDCCBBAA998877665544"), "FFEEDDCCBBAA998877665544"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        FacGolden g;
        VariantMap m = g.data;
        m["profile1/uniqueCode"] = Variant(k.text);
        ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
        // The first 12 bytes of file 0 hold the code.
        EXPECT_EQ(k.stored, Bytes(g.file(0).begin(), g.file(0).begin() + 12));
        auto back = g.reader->read(0, 0);
        ASSERT_TRUE(back);
        std::string expected = k.readBack;
        // Pads the expected text with '0' to the 24 digits of 12 bytes.
        expected.resize(24, '0');
        EXPECT_EQ(expected, back->data()["profile1/uniqueCode"].toString());
    }
}

TEST(PelixFacWrite, WrongInputIsRefusedBeforeTheCardIsTouched)
{
    // Hex parsing errors come before the length check. 26 digits make 13 bytes, one over the
    // field. The grade must fit one byte, the prefecture two bytes, and lastNameLatin 40 bytes.
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"odd length", [](VariantMap& m) { m["profile1/uniqueCode"] = Variant("012"); }, "writeProfile1: Odd length!"},
        {"no hex digit", [](VariantMap& m) { m["profile1/uniqueCode"] = Variant("01G2"); },
         "writeProfile1: Not a hex digit!"},
        {"unique code of 13 bytes", [](VariantMap& m) { m["profile1/uniqueCode"] = Variant(std::string(26, 'A')); },
         "writeProfile1: Invalid value for 'profile1/uniqueCode': 13 bytes, at most 12"},
        {"grade too wide", [](VariantMap& m) { m["profile1/facultyMemberGrade"] = Variant(300); },
         "writeProfile1: Invalid value for 'profile1/facultyMemberGrade': 300"},
        {"department too wide", [](VariantMap& m) { m["profile2/departmentAddressPrefecture"] = Variant(65536); },
         "writeProfile2: Invalid value for 'profile2/departmentAddressPrefecture': 65536"},
        {"last name too long", [](VariantMap& m) { m["profile3/lastNameLatin"] = Variant(std::string(41, 'z')); },
         "writeProfile3: Invalid value for 'profile3/lastNameLatin': 41 bytes, at most 40"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FacGolden g;
        const json before = g.dump();
        VariantMap m = g.data;
        k.change(m);
        g.clearRecords();
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(202, g.reader->error().code());
        EXPECT_EQ(k.error, g.reader->error().what());
        EXPECT_TRUE(g.card->frames().empty()) << "no authentication either";
        EXPECT_EQ(before, g.dump());
    }
}

TEST(PelixFacWrite, KeysTheCardDoesNotHoldCountAsAChangeOnly)
{
    FacGolden g;
    const Bytes file2 = g.file(2);
    VariantMap m = g.data;
    // The faculty read yields no erasmus key, so this one has no place in file 2.
    m["profile3/erasmus"] = Variant(true);
    g.clearRecords();
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    EXPECT_EQ(std::vector<int>{21}, g.samAuthentications()) << "profile 3 counts as changed";
    EXPECT_EQ(file2, g.file(2)) << "and its bytes stay as they were";
}

} // namespace
