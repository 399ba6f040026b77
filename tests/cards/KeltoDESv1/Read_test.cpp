// KeltoDESv1 read and write against hand-built card images on the DESFire
// model, with the MIFARE SAM model holding the counters' key.

#include "cards/KeltoDESv1/KeltoBench.h"
#include "support/CardLogLines.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace KeltoTest;

// The application id the card images carry and selectApplication is called with.
constexpr uint32_t Aid = 0xF01010;

// File 0 of the notes, built by hand: version 5, environment bitmap 0000101,
// network id 0x00012F, validity end day 9990, holder bitmap 00001000, id
// number 123456 (91 bits).
const std::string GoldenEnv = "1428 0009 7CE0 C100 003C 48" + std::string(36, '0');
// One contract-list entry: bitmap 6, provider 1, type 71, priority 9, index 1.
const std::string GoldenList = "1C28F210" + std::string(50, '0');

// The entries of data whose keys start with prefix, as "key=value".
std::vector<std::string> entries(const VariantMap& data, const std::string& prefix)
{
    std::vector<std::string> out;
    // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix keeps every entry. The order
    // is the order keys() yields, and every expected list here is written alphabetically to match.
    for (const std::string& key : data.keys())
        if (key.rfind(prefix, 0) == 0)
            out.push_back(key + "=" + data[key].toString());
    return out;
}

// Env entries come first, then holder entries, which is also their alphabetical order.
std::vector<std::string> envAndHolder(const VariantMap& data)
{
    std::vector<std::string> out = entries(data, "env/");
    for (const std::string& e : entries(data, "holder/"))
        out.push_back(e);
    return out;
}

using Lines = std::vector<std::string>;

TEST(KeltoRead, GoldenEnvironmentAndContractList)
{
    // File 0 holds the environment and holder, file 2 the contract list; the four numbers are the
    // counter values.
    KeltoBench b(keltoCard({{0, GoldenEnv}, {2, GoldenList}}, {1, 2, 3, 4}));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    const VariantMap& d = card->data();
    // The end day 9990 becomes a calendar date, the network id stays a hex string, and the version
    // and id number are plain numbers.
    EXPECT_EQ((Lines{"env/applicationValidityEndDate=2024-05-09", "env/applicationVersionNumber=5",
                     "env/networkId=12F", "holder/idNumber=123456"}),
              envAndHolder(d));
    EXPECT_EQ(Variant::Type::UInt, d["env/applicationVersionNumber"].type());
    EXPECT_EQ(Variant::Type::String, d["env/networkId"].type());
    EXPECT_EQ(Variant::Type::UInt, d["holder/idNumber"].type());
    EXPECT_EQ((Lines{"activeContracts/contractList/0/index=1", "activeContracts/contractList/0/priority=9",
                     "activeContracts/contractList/0/providerId=1", "activeContracts/contractList/0/type=71",
                     "activeContracts/contractsNr=1"}),
              entries(d, "activeContracts/"));
    // contractsNr is a signed Int, while the list's fields are UInt.
    EXPECT_EQ(Variant::Type::Int, d["activeContracts/contractsNr"].type());
    EXPECT_EQ(Variant::Type::UInt, d["activeContracts/contractList/0/type"].type());
    EXPECT_EQ("KeltoDESv1", card->name());
}

// One case of the environment file. Its fields are value and bit-width pairs that start with the
// 7-bit environment bitmap; the loop prepends the 6-bit version.
struct EnvRow {
    const char* name;
    std::vector<std::pair<uint64_t, int>> fields; // after version 0 and environment bitmap
    Lines expected;                               // env and holder entries
    const char* error;                            // nullptr: the file decodes
};

TEST(KeltoRead, EnvironmentAndHolderRows)
{
    // A 7-bit environment bitmap of 0, for rows that only exercise the holder part.
    const std::pair<uint64_t, int> noEnv{0, 7};
    // Environment bit 0 brings a 24-bit network id, bit 2 a 14-bit end day and bit 6 a data block;
    // every row then has an 8-bit holder bitmap. Holder bit 6 brings a 4-bit profile count, and
    // each profile's 3-bit bitmap picks a network id (24 bits), a profile number (8) and an end
    // day (14). Bitmap 3 gives network id 0x00ABCD, shown as 43981 in decimal, unlike the
    // environment's hex network id.
    const EnvRow rows[] = {
        {"network id 0x12F", {{0x01, 7}, {0x12F, 24}, {0, 8}}, {"env/applicationVersionNumber=0", "env/networkId=12F"},
         nullptr},
        {"network id 0", {{0x01, 7}, {0, 24}, {0, 8}}, {"env/applicationVersionNumber=0", "env/networkId=0"}, nullptr},
        {"data 2 only",
         {{0x40, 7}, {2, 2}, {0xAA, 8}, {3, 2}, {0, 8}},
         {"env/applicationVersionNumber=0", "env/data2=AA03"},
         nullptr},
        {"validity end day 0", {{0x04, 7}, {0, 14}, {0, 8}},
         {"env/applicationValidityEndDate=1997-01-01", "env/applicationVersionNumber=0"}, nullptr},
        {"two profiles with bitmaps 3 and 4",
         {noEnv, {0x40, 8}, {2, 4}, {3, 3}, {0x00ABCD, 24}, {7, 8}, {4, 3}, {9990, 14}},
         {"env/applicationVersionNumber=0", "holder/profiles/0/networkId=43981", "holder/profiles/0/profileNumber=7",
          "holder/profiles/1/profileValidityEndDate=2024-05-09", "holder/profilesNr=2"},
         nullptr},
        {"holder bit 6 with count 0",
         {noEnv, {0x40, 8}, {0, 4}},
         {"env/applicationVersionNumber=0", "holder/profilesNr=0"},
         nullptr},
        {"birth date", {noEnv, {0x02, 8}, {1, 2}, {0x20240509, 32}},
         {"env/applicationVersionNumber=0", "holder/birthDate=2024-05-09"}, nullptr},
        {"holder data: residence and profile start date 4",
         {noEnv, {0x80, 8}, {0x804, 12}, {70000, 17}, {9990, 14}},
         {"env/applicationVersionNumber=0", "holder/dataProfileStartDate4=2024-05-09", "holder/dataResidence=70000"},
         nullptr},
    };
    for (const EnvRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts with a 6-bit version of 0, which is why each expected list holds
        // applicationVersionNumber=0.
        std::vector<std::pair<uint64_t, int>> fields{{0, 6}};
        fields.insert(fields.end(), row.fields.begin(), row.fields.end());
        KeltoBench b(keltoCard({{0, bitString(fields)}}));
        // readEnvFile reads from the selected application, so the select must come first.
        ASSERT_TRUE(b.reader->selectApplication(Aid));
        VariantMap data;
        const bool ok = b.reader->readEnvFile(data);
        // A failing row must give code 202 and an error that begins with the row's text.
        if (row.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(202, b.reader->error().code());
            EXPECT_EQ(0u, b.reader->error().what().rfind(row.error, 0)) << b.reader->error().what();
            continue;
        }
        ASSERT_TRUE(ok) << b.reader->error().what();
        EXPECT_EQ(row.expected, envAndHolder(data));
        // When the profile count is present it is a signed Int, like contractsNr.
        if (data.exists("holder/profilesNr")) {
            EXPECT_EQ(Variant::Type::Int, data["holder/profilesNr"].type());
        }
    }
}

TEST(KeltoRead, ProfilesRunningPastTheFile)
{
    // Fifteen profiles with every field set: the file holds four and a half.
    std::vector<std::pair<uint64_t, int>> fields{{0, 6}, {0, 7}, {0x40, 8}, {15, 4}};
    // Each profile is bitmap 7 (3 bits), network id (24), profile number (8) and end day (14), 49
    // bits in all.
    for (int i = 0; i < 15; ++i)
        fields.insert(fields.end(), {{7, 3}, {0xFFFFFF, 24}, {0xFF, 8}, {16383, 14}});
    KeltoBench b(keltoCard({{0, bitString(fields)}}));
    ASSERT_TRUE(b.reader->selectApplication(Aid));
    VariantMap data;
    // The header is 6+7+8+4 = 25 bits, and four profiles add 196 to make 221. The fifth profile's
    // bitmap takes it to 224, which leaves 8 of the 29-byte file's 232 bits for its 24-bit network
    // id.
    EXPECT_FALSE(b.reader->readEnvFile(data));
    EXPECT_EQ("fillHolderProfile: Field of 24 bits runs past the end of the data (8 bits left)",
              b.reader->error().what());

    // Sixteen set bits: the 3-bit bitmap selects every field and leaves 13 bits. Since 16 − 3 =
    // 13, the third argument does not move the start of decoding.
    Bytes buf = {0xFF, 0xFF};
    EXPECT_FALSE(b.reader->fillHolderProfile(data, buf, 5));
    EXPECT_EQ("fillHolderProfile: Field of 24 bits runs past the end of the data (13 bits left)",
              b.reader->error().what());
}

TEST(KeltoRead, SurnameOfZeroBitsIsElevenNulCharacters)
{
    // Holder bitmap 0x01 with a 2-bit sub-bitmap of 1 brings only the surname, held in 85 bits.
    KeltoBench b(keltoCard({{0, bitString({{0, 6}, {0, 7}, {0x01, 8}, {1, 2}, {0, 85}})}}));
    ASSERT_TRUE(b.reader->selectApplication(Aid));
    VariantMap data;
    ASSERT_TRUE(b.reader->readEnvFile(data)) << b.reader->error().what();
    // Zero bits decode to eleven NUL characters, not to an empty string.
    EXPECT_EQ(std::string(11, '\0'), data["holder/surname"].toString());
    EXPECT_FALSE(data.exists("holder/forename"));
}

TEST(KeltoRead, ContractListRows)
{
    struct Row {
        const char* name;
        std::vector<std::pair<uint64_t, int>> fields;
        Lines expected;
        const char* error;
    };
    // Fifteen entries of 24 bits need far more than the file's 232 bits. Nine whole entries end at
    // bit 220; the tenth's bitmap and provider reach 227, leaving 5 bits for its 8-bit type.
    std::vector<std::pair<uint64_t, int>> overrun{{15, 4}};
    for (int i = 0; i < 15; ++i)
        overrun.insert(overrun.end(), {{6, 3}, {1, 4}, {71, 8}, {9, 4}, {1, 5}});
    // Each entry is a 3-bit bitmap, its optional fields, then a 4-bit priority and a 5-bit index.
    // The entry with bitmap 0 still yields priority and index, so those two are read whatever the
    // bitmap; bitmap 2 adds a 4-bit provider id.
    const Row rows[] = {
        {"three entries, one with bitmap 0",
         {{3, 4}, {0, 3}, {2, 4}, {3, 5}, {2, 3}, {5, 4}, {1, 4}, {4, 5}, {5, 3}, {200, 8}, {0, 4}, {31, 5}},
         {"activeContracts/contractList/0/index=3", "activeContracts/contractList/0/priority=2",
          "activeContracts/contractList/1/index=4", "activeContracts/contractList/1/priority=1",
          "activeContracts/contractList/1/providerId=5", "activeContracts/contractList/2/index=31",
          "activeContracts/contractList/2/priority=0", "activeContracts/contractList/2/type=200",
          "activeContracts/contractsNr=3"},
         nullptr},
        {"no entries", {}, {"activeContracts/contractsNr=0"}, nullptr},
        {"entries past the 29 bytes", overrun, {}, "fillContractList: Field of "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only file 2 is given contents. An empty field list leaves it all zero, so the count
        // reads 0.
        KeltoBench b(keltoCard({{2, bitString(row.fields)}}));
        ASSERT_TRUE(b.reader->selectApplication(Aid));
        VariantMap data;
        const bool ok = b.reader->readContractListFile(data);
        if (row.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(0u, b.reader->error().what().rfind(row.error, 0)) << b.reader->error().what();
            continue;
        }
        ASSERT_TRUE(ok) << b.reader->error().what();
        EXPECT_EQ(row.expected, entries(data, "activeContracts/"));
    }
}

TEST(KeltoRead, AllZeroCard)
{
    // No file contents, only the counters 0, 5, 0 and 7, so every record decodes from zeros.
    KeltoBench b(keltoCard({}, {0, 5, 0, 7}));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    // Zero bitmaps yield no contract, holder or optional env keys. Each of the four event logs and
    // three special events still reports its fixed date and time, and each event log also reports
    // its number.
    Lines expected{"activeContracts/contractsNr=0"};
    for (int n = 1; n <= 4; ++n)
        expected.push_back("counter" + std::to_string(n) + "=" + (n == 2 ? "5" : n == 4 ? "7" : "0"));
    expected.push_back("env/applicationVersionNumber=0");
    for (int n = 1; n <= 4; ++n)
        for (const char* k : {"eventDateStamp=1997-01-01", "eventTimeStamp=00:00:00", "specialEventNumber=0"})
            expected.push_back("eventLog" + std::to_string(n) + "/" + k);
    for (int n = 1; n <= 3; ++n)
        for (const char* k : {"eventDateStamp=1997-01-01", "eventTimeStamp=00:00:00"})
            expected.push_back("specialEvent" + std::to_string(n) + "/" + k);
    // An empty prefix keeps every key, so this compares the whole map.
    EXPECT_EQ(expected, entries(card->data(), ""));

    // Other arguments to read give the same data for this card.
    auto again = b.reader->read(5, 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(card->data(), again->data());
}

TEST(KeltoRead, OneAuthenticationServesTheFourCountersAndTheirMacsAreChecked)
{
    // 0x7FFFFFFF is the largest positive 32-bit signed value and must still read back as an
    // unsigned number.
    KeltoBench b(keltoCard({{0, GoldenEnv}, {2, GoldenList}}, {7, 0, 1000, 0x7FFFFFFF}));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(7u, card->data()["counter1"].toUInt());
    EXPECT_EQ(0u, card->data()["counter2"].toUInt());
    EXPECT_EQ(1000u, card->data()["counter3"].toUInt());
    EXPECT_EQ(0x7FFFFFFFu, card->data()["counter4"].toUInt());
    EXPECT_EQ(Variant::Type::UInt, card->data()["counter1"].type());
    // One card authentication with key 3 and one SAM authentication cover all four value files.
    EXPECT_EQ(std::vector<int>{3}, b.authentications());
    EXPECT_EQ(std::vector<int>{34}, b.samAuthentications());
    // Key version 0xFF, mode 0x01, 0x88 and the UID as diversification input.
    for (const auto& f : b.model->frames())
        if (f.ins == 0x0A && f.data.size() >= 10) {
            EXPECT_EQ(0x01, f.p1);
            EXPECT_EQ(0xFF, f.data[1]);
            EXPECT_EQ((Bytes{0x88, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80}), Bytes(f.data.end() - 8, f.data.end()));
        }
    // Each value's MAC went to the SAM (VerifyMAC).
    EXPECT_EQ(4, std::count_if(b.model->frames().begin(), b.model->frames().end(),
                               [](const Sim::MifareSamModel::Frame& f) { return f.ins == 0x5C; }));
}

TEST(KeltoRead, FailuresEndTheReadAtTheirStep)
{
    // Date, time and an event bitmap with all 28 bits set; the fields those bits select do not fit
    // in the record.
    std::string allEventBits = bitString({{9990, 14}, {90, 11}, {0x0FFFFFFF, 28}});
    {
        SCOPED_TRACE("an event log running past its file");
        KeltoBench b(keltoCard({{3, allEventBits}}));
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(0u, b.reader->error().what().rfind("fillEventLog: Field of ", 0)) << b.reader->error().what();
        // The record files are read before the counters, so failing in file 3 means the counters'
        // authentication and the 0x6C commands never start.
        EXPECT_TRUE(b.authentications().empty()) << "no counter was authenticated";
        EXPECT_TRUE(b.samAuthentications().empty());
        const auto cmds = b.commands();
        EXPECT_EQ(0, std::count(cmds.begin(), cmds.end(), 0x6C));
    }
    {
        SCOPED_TRACE("no such application");
        json image = keltoCard();
        // With the application's id changed, the select of 0xF01010 fails before any file is read.
        image["applications"][0]["aid"] = "F01011";
        KeltoBench b(image);
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(0u, b.reader->error().what().rfind("selectApplication: ", 0)) << b.reader->error().what();
    }
    {
        SCOPED_TRACE("a counter whose key is not the SAM's");
        json image = keltoCard();
        // Key 3, the counters' key, gets a value the SAM does not hold, so authentication fails
        // after the record files have been read.
        image["applications"][0]["keys"][3] = {{"source", "value"}, {"value", "0102030405060708090A0B0C0D0E0F10"}};
        KeltoBench b(image);
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(0u, b.reader->error().what().rfind("authenticate: ", 0)) << b.reader->error().what();
        const auto cmds = b.commands();
        EXPECT_EQ(9, std::count(cmds.begin(), cmds.end(), 0xBD)) << "the nine record files before the counters";
    }
}

TEST(KeltoRead, WithoutSamTheCountersAreNotRead)
{
    // The false argument builds the bench without a SAM. The read then fails at the first value
    // file, before any 0x6C command.
    KeltoBench b(keltoCard({{0, GoldenEnv}}, {7, 0, 0, 0}), false);
    EXPECT_FALSE(b.reader->read(0, 0));
    EXPECT_EQ(202, b.reader->error().code());
    EXPECT_EQ("readValueFile: No active SAM", b.reader->error().what());
    const auto cmds = b.commands();
    EXPECT_EQ(0, std::count(cmds.begin(), cmds.end(), 0x6C)) << "no value travels unchecked";
}

TEST(KeltoWrite, SendsNothingAndRefusesChangedValues)
{
    KeltoBench b(keltoCard({{0, GoldenEnv}, {2, GoldenList}}, {7, 0, 0, 0}));
    // Compared at the end to show that no write changed the card image.
    const json before = b.dump();

    {
        SCOPED_TRACE("no active card and a card that cannot be read");
        json image = keltoCard();
        image["applications"][0]["aid"] = "F01011";
        KeltoBench other(image);
        // With no active card, write first reads the card; here that read fails at
        // selectApplication.
        EXPECT_FALSE(other.reader->write(VariantMap()));
        EXPECT_EQ(0u, other.reader->error().what().rfind("selectApplication: ", 0));
    }

    // An empty map names nothing to change, so write returns the card it read.
    auto read = b.reader->write(VariantMap());
    ASSERT_TRUE(read) << "the first write reads the card: " << b.reader->error().what();
    const VariantMap data = read->data();
    EXPECT_EQ(5u, data["env/applicationVersionNumber"].toUInt());

    // The host's map after a JSON round trip: numbers of other kinds.
    VariantMap echoed;
    // After the JSON round trip, numbers may carry other Variant types, and write must still take
    // them as unchanged.
    echoed.fromJson(data.toJson());
    // Drops the frames of the first read so that the final commands() check sees only what the
    // later writes sent.
    b.card->clearFrames();
    auto same = b.reader->write(echoed);
    ASSERT_TRUE(same) << b.reader->error().what();
    EXPECT_EQ(data, same->data());
    EXPECT_EQ("04A1B2C3D4E580", same->uidstr());

    VariantMap part;
    part["counter1"] = Variant(7);
    // A null value for a key the card lacks counts as naming nothing.
    part["holder/forename"] = Variant();
    ASSERT_TRUE(b.reader->write(part)) << "a subset with a null value names nothing new";

    // A changed counter, a holder field the card lacks and a changed env string are each refused
    // the same way.
    for (auto [key, value] : {std::pair<const char*, Variant>{"counter1", Variant(8)},
                              {"holder/surname", Variant("Doe")},
                              {"env/networkId", Variant("12E")}}) {
        SCOPED_TRACE(key);
        VariantMap changed = data;
        changed[key] = value;
        EXPECT_FALSE(b.reader->write(changed));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ("write: Kelto card data is not written by this system", b.reader->error().what());
    }
    EXPECT_TRUE(b.commands().empty()) << "nothing reached the card";
    EXPECT_EQ(before, b.dump());
    auto active = b.reader->activeCard();
    ASSERT_TRUE(active);
    EXPECT_EQ(data, active->data()) << "the active card keeps what the card holds";
}

// A key of the host's map may be any text: the line naming it carries it cut
// with its length.
TEST(KeltoWrite, HostsLongKeyIsLoggedCut)
{
    KeltoBench b(keltoCard({{0, GoldenEnv}, {2, GoldenList}}, {7, 0, 0, 0}));
    ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
    // A key of 100 KiB. The log must carry it cut, and every log line must stay under 1024
    // characters.
    const std::string key(100 * 1024, 'k');
    VariantMap data;
    data[key] = Variant(1);
    // Collects log lines from here until stop(), so only the write's lines are checked.
    CardLogLines log;
    EXPECT_FALSE(b.reader->write(data));
    const auto lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"Value of '" + Log::cut(key) + "' differs from the card"}));
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);
    EXPECT_EQ("write: Kelto card data is not written by this system", b.reader->error().what());
}

// A read map sent back through JSON carries "_size" for the profile list;
// it is the list's length, and an empty profile still holds its place.
TEST(KeltoWrite, ProfileListsSentBackUnchanged)
{
    // A profile with bitmap 0 and no fields.
    const std::pair<uint64_t, int> empty{0, 3};
    // Bitmap 2 selects the 8-bit profile number, here 7.
    const std::vector<std::pair<uint64_t, int>> number7 = {{2, 3}, {7, 8}};
    struct Row {
        const char* name;
        std::vector<std::vector<std::pair<uint64_t, int>>> profiles;
        const char* size; // the list's "_size" in the echoed map
    } rows[] = {
        {"two filled", {number7, number7}, "2"},
        {"empty before filled", {{empty}, number7}, "2"},
        {"two empty before filled", {{empty}, {empty}, number7}, "3"},
        {"filled before empty", {number7, {empty}}, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Version, zero env bitmap, holder bitmap with bit 6 set, then the 4-bit profile count.
        std::vector<std::pair<uint64_t, int>> fields{{0, 6}, {0, 7}, {0x40, 8}, {row.profiles.size(), 4}};
        for (const auto& profile : row.profiles)
            fields.insert(fields.end(), profile.begin(), profile.end());
        KeltoBench b(keltoCard({{0, bitString(fields)}}));
        auto read = b.reader->read(0, 0);
        ASSERT_TRUE(read) << b.reader->error().what();

        VariantMap echoed;
        echoed.fromJson(read->data().toJson());
        // A trailing empty profile does not count towards _size, but empty ones before a filled
        // one do: "filled before empty" gives 1 and "two empty before filled" gives 3.
        ASSERT_EQ(row.size, echoed["holder/profiles/_size"].toString());
        EXPECT_TRUE(b.reader->write(echoed)) << b.reader->error().what();

        // The written count plus one is always past what _size reported, so the list names a
        // profile the card lacks.
        echoed["holder/profiles/_size"] = Variant(static_cast<unsigned long>(row.profiles.size() + 1));
        EXPECT_FALSE(b.reader->write(echoed)) << "a longer list names a profile the card lacks";
        EXPECT_EQ("write: Kelto card data is not written by this system", b.reader->error().what());
    }
}

} // namespace
