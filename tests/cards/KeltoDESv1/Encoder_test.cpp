// The KeltoDESv1 record encoder: the image of file 0 and the fixed contract list.

#include "cards/KeltoDESv1/KeltoBench.h"
#include "support/CardLogLines.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

namespace {

using namespace KeltoTest;

using Fields = std::vector<std::pair<uint64_t, int>>;

// The bytes a buffer of bits holds: bits / 8 whole bytes and one more.
std::string imageOf(const Fields& fields)
{
    // Sums the widths and keeps bits / 8 + 1 bytes, the size WriteBuffer::bytes gives; for
    // example, 6 + 7 + 24 + 8 + 32 = 77 bits gives 10 bytes.
    int bits = 0;
    for (const auto& f : fields)
        bits += f.second;
    // bitString pads with zeros or cuts to that many bytes.
    return bitString(fields, static_cast<size_t>(bits / 8 + 1));
}

TEST(KeltoEncoder, VersionOnly)
{
    KeltoBench b(keltoCard());
    VariantMap data;
    data["env/applicationVersionNumber"] = Variant(5);
    ASSERT_TRUE(b.reader->writeEnvFile(data)) << b.reader->error().what();
    // 5 in the top six bits is 000101, so the first byte is 14 and the rest are zero.
    EXPECT_EQ("140000", String::toHex(b.reader->envImage()));
    EXPECT_TRUE(b.commands().empty()) << "the image stays in memory";
}

TEST(KeltoEncoder, UnchangedMapAgainstTheActiveCard)
{
    // File 0 is built by hand; read(0, 0) decodes it into the data map that is then written back.
    KeltoBench b(keltoCard({{0, bitString({{5, 6}, {0x01, 7}, {0x12F, 24}, {0x08, 8}, {123456, 32}})}}));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    CardLogLines capture;
    // The map is the card's own, so nothing differs, the file is skipped and envImage stays empty.
    EXPECT_TRUE(b.reader->writeEnvFile(card->data()));
    const auto lines = capture.stop();
    EXPECT_TRUE(linesInOrder(lines, {"Skipping file          : id=00, size=  29",
                                     "Skipping file          : id=00, size=  29"}));
    EXPECT_TRUE(b.reader->envImage().empty());
}

TEST(KeltoEncoder, HolderProfilesAndAMissingProfile)
{
    KeltoBench b(keltoCard());
    VariantMap data;
    data["env/applicationVersionNumber"] = Variant(1);
    // Two profiles are announced, but only profile 0 is given.
    data["holder/profilesNr"] = Variant(2);
    data["holder/profiles/0/networkId"] = Variant(0xABCDu);
    data["holder/profiles/0/profileNumber"] = Variant(7u);
    ASSERT_TRUE(b.reader->writeEnvFile(data)) << b.reader->error().what();
    // Profile 0's 3-bit field is 3, followed by its network id and profile number; missing profile
    // 1 gets only its 3-bit field, set to 0.
    EXPECT_EQ(imageOf({{1, 6}, {0, 7}, {0x40, 8}, {2, 4}, {3, 3}, {0xABCD, 24}, {7, 8}, {0, 3}}),
              String::toHex(b.reader->envImage()));

    data["holder/profiles/1/profileValidityEndDate"] = Variant("2024-05-09");
    ASSERT_TRUE(b.reader->writeEnvFile(data)) << b.reader->error().what();
    // Profile 1's field becomes 4, followed by the date as day 9990 in 14 bits.
    EXPECT_EQ(imageOf({{1, 6}, {0, 7}, {0x40, 8}, {2, 4}, {3, 3}, {0xABCD, 24}, {7, 8}, {4, 3}, {9990, 14}}),
              String::toHex(b.reader->envImage()));
}

TEST(KeltoEncoder, DecodedFilesEncodeToTheSameBits)
{
    // Each field list is decoded from the card and encoded again. The image must hold the fields
    // and nothing beyond them, because imageOf keeps bits / 8 + 1 bytes while the card file holds
    // 29.
    const std::vector<std::pair<const char*, Fields>> files = {
        {"the golden file 0", {{5, 6}, {0x05, 7}, {0x12F, 24}, {9990, 14}, {0x08, 8}, {123456, 32}}},
        {"every environment field and data 2",
         {{63, 6}, {0x7F, 7}, {0x00012F, 24}, {200, 8}, {9990, 14}, {2047, 11}, {65535, 16}, {0xDEADBEEF, 32},
          {3, 2}, {1, 1}, {0xAA, 8}, {3, 2}, {0, 8}}},
        {"a surname, a birth date, a profile and holder data",
         {{1, 6}, {0, 7}, {0xC3, 8}, {1, 2}, {0x446F65, 24}, {0, 61}, {1, 2}, {0x20240509, 32},
          {1, 4}, {3, 3}, {0x0A0B0C, 24}, {9, 8}, {0x900, 12}, {5000, 14}, {6000, 14}}},
    };
    for (const auto& [name, fields] : files) {
        SCOPED_TRACE(name);
        KeltoBench b(keltoCard({{0, bitString(fields)}}));
        // readEnvFile is called without read, so the test first selects the application F01010
        // that keltoApplication builds.
        ASSERT_TRUE(b.reader->selectApplication(0xF01010));
        VariantMap data;
        ASSERT_TRUE(b.reader->readEnvFile(data)) << b.reader->error().what();
        ASSERT_TRUE(b.reader->writeEnvFile(data)) << b.reader->error().what();
        EXPECT_EQ(imageOf(fields), String::toHex(b.reader->envImage()));
    }
}

TEST(KeltoEncoder, WrongValuesAreRecorded)
{
    struct Row {
        const char* key;
        Variant value;
        const char* error;
    };
    // Six bits hold at most 63, so 100 fails. 1234567 is seven hex digits and needs 28 bits.
    // 131072 is 1 << 17 and needs 18 bits. 1990-01-01 lies before day 0, 1997-01-01, of the 14-bit
    // count.
    const Row rows[] = {
        {"env/networkId", Variant("12G"), "writeEnvFile: Not a hex digit!"},
        {"env/networkId", Variant("1234567"), "writeEnvFile: 'env/networkId' is not a 24-bit hex number: 1234567"},
        {"env/networkId", Variant(std::string(100 * 1024, '1')),
         "writeEnvFile: 'env/networkId' is not a 24-bit hex number: 1111"},
        {"env/data2", Variant("AA0"), "writeEnvFile: Odd length!"},
        {"env/applicationValidityEndDate", Variant("2024-13-01"),
         "writeEnvFile: 'env/applicationValidityEndDate' is not a date: 2024-13-01"},
        {"holder/profilesNr", Variant(16), "writeEnvFile: 'holder/profilesNr' is more than 15: 16"},
        {"holder/profiles/0/profileValidityEndDate", Variant("1990-01-01"), "pushHolderProfile: Date 1990-01-01"},
        // Numbers the field cannot hold would read back as others.
        {"env/applicationVersionNumber", Variant(100),
         "writeEnvFile: 'env/applicationVersionNumber' does not fit in 6 bits: 100"},
        {"env/payMethod", Variant(-1), "writeEnvFile: Invalid value for 'env/payMethod': -1"},
        {"env/payMethod", Variant(true), "writeEnvFile: Invalid value for 'env/payMethod': true"},
        {"env/payMethod", Variant("eleven"), "writeEnvFile: Invalid value for 'env/payMethod': eleven"},
        {"env/dataCardStatus", Variant(2), "writeEnvFile: 'env/dataCardStatus' does not fit in 1 bits: 2"},
        {"holder/idNumber", Variant(static_cast<unsigned long long>(1) << 32),
         "writeEnvFile: 'holder/idNumber' does not fit in 32 bits: 4294967296"},
        {"holder/dataResidence", Variant(1 << 17),
         "writeEnvFile: 'holder/dataResidence' does not fit in 17 bits: 131072"},
        {"holder/profiles/0/networkId", Variant(0x1000000),
         "pushHolderProfile: 'networkId' does not fit in 24 bits: 16777216"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // A fresh bench for each row, so an error left by one row cannot carry into the next.
        KeltoBench b(keltoCard());
        VariantMap data;
        // A valid version in every row, so the row's key holds the only wrong value.
        data["env/applicationVersionNumber"] = Variant(1);
        // Profile keys need a profile count; with 1, profile 0 is encoded and its value checked.
        if (std::string(row.key).rfind("holder/profiles/", 0) == 0)
            data["holder/profilesNr"] = Variant(1);
        data[row.key] = row.value;
        EXPECT_FALSE(b.reader->writeEnvFile(data));
        EXPECT_EQ(202, b.reader->error().code());
        // Only the prefix is compared; a 100 KiB value is cut in the message, so just its start is
        // expected.
        EXPECT_EQ(0u, b.reader->error().what().rfind(row.error, 0)) << b.reader->error().what().substr(0, 200);
        // A value of any length is named cut.
        EXPECT_LT(b.reader->error().what().size(), 1024u);
    }
}

TEST(KeltoEncoder, ImagesLongerThanTheFileAreRefused)
{
    VariantMap data;
    data["env/applicationVersionNumber"] = Variant(1);
    data["holder/surname"] = Variant("Doe");
    data["holder/forename"] = Variant("Jane");
    data["holder/birthDate"] = Variant("2001-02-03");
    {
        SCOPED_TRACE("227 bits fit");
        KeltoBench b(keltoCard());
        ASSERT_TRUE(b.reader->writeEnvFile(data)) << b.reader->error().what();
        // 227 bits take 227 / 8 + 1 = 29 bytes, the size of file 0.
        EXPECT_EQ(29u, b.reader->envImage().size());
    }
    struct Row {
        const char* key;
        Variant value;
        const char* error;
    } rows[] = {
        {"holder/countryAlpha", Variant(1), "writeEnvFile: Environment and holder take 251 bits, the file holds 232"},
        {"holder/birthPlace", Variant("Paris"),
         "writeEnvFile: Environment and holder take 342 bits, the file holds 232"},
    };
    // Each row adds one field to the 227 bits: the country brings the total to 251 and the birth
    // place to 342, both over the file's 29 * 8 = 232.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        KeltoBench b(keltoCard());
        VariantMap longer = data;
        longer[row.key] = row.value;
        EXPECT_FALSE(b.reader->writeEnvFile(longer));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ(row.error, b.reader->error().what());
        // A refused image is not kept.
        EXPECT_TRUE(b.reader->envImage().empty());
    }
}

TEST(KeltoEncoder, ContractListIsTheFixedImage)
{
    json image = keltoCard();
    // Key 3 becomes SAM entry 34 with mode 0x11, without the entry version and prefix options that
    // keltoApplication sets.
    image["applications"][0]["keys"][3] = {{"source", "mifareSam"}, {"entry", 34}, {"mode", "0x11"}};
    KeltoBench b(image);
    ASSERT_TRUE(b.reader->selectApplication(0xF01010));
    VariantMap data;
    // Three contracts are asked for, yet file 2 is expected to receive the fixed bytes 1C28F210.
    data["activeContracts/contractsNr"] = Variant(3);
    ASSERT_TRUE(b.reader->writeContractListFile(data)) << b.reader->error().what();
    // File 2 is a backup file, and the card applies data written to it only at the commit.
    ASSERT_TRUE(b.reader->commitTransaction()) << b.reader->error().what();
    json expected = keltoCard();
    // The expected image takes over the changed keys, so only file 2 differs from keltoCard.
    expected["applications"][0]["keys"] = image["applications"][0]["keys"];
    for (auto& f : expected["applications"][0]["files"])
        if (f["no"] == 2)
            f["data"] = "1C28F210";
    EXPECT_EQ("", b.compare(expected));

    ASSERT_TRUE(b.reader->selectApplication(0xF01010));
    VariantMap read;
    ASSERT_TRUE(b.reader->readContractListFile(read));
    // The fixed image reads back as one contract, whatever count was asked for.
    EXPECT_EQ(1, read["activeContracts/contractsNr"].toInt());
    // Each exists adds its weight, so 6 means both keys are present.
    EXPECT_EQ(6, 2 * read.exists("activeContracts/contractList/0/providerId") +
                     4 * read.exists("activeContracts/contractList/0/type"));
    EXPECT_EQ(71u, read["activeContracts/contractList/0/type"].toUInt());
}

} // namespace
