// KeltoDESv1 contract, event-log and special-event records, built by hand
// from the layout's tables; and the full read of a hand-built card.

#include "cards/KeltoDESv1/KeltoBench.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

namespace {

using namespace KeltoTest;

using Fields = std::vector<std::pair<uint64_t, int>>;
using Lines = std::vector<std::string>;

// Lists every key of the map with its value, in the order keys() yields, for comparison with a
// row's expected lines.
Lines entries(const VariantMap& data)
{
    Lines out;
    for (const std::string& key : data.keys())
        out.push_back(key + "=" + data[key].toString());
    return out;
}

// Selects which fill method a row's buffer is given to.
enum class Decoder { Contract, EventLog, SpecialEvent };

struct RecordRow {
    const char* name;
    Decoder decoder;
    Fields fields;
    Lines expected;
    const char* error; // nullptr: the record decodes
};

// Event times count minutes: 90 gives 01:30, and 1500 passes a day's 1440 and wraps to 60, shown
// as 01:00. Day 1 is the day after day 0.
TEST(KeltoRecords, DecoderRows)
{
    // Twenty-eight set bits, so every event bit is on.
    const uint64_t all28 = 0x0FFFFFFF;
    // Contract records start with a 7-bit bitmap. Bit 1 brings a 16-bit tariff, bit 4 a 2-bit
    // validity bitmap whose value 2 brings a 14-bit end day, and bit 6 a 17-bit data bitmap. Data
    // bit 6 gives the end period as a plain number rather than a date, plus an 8-bit sold period.
    // 1 | 1 << 16 sets data bits 0 (three 16-bit zones) and 16 (16-bit journeys).
    const RecordRow rows[] = {
        {"contract with bitmap 0", Decoder::Contract, {{0, 7}, {0xFFFF, 16}}, {}, nullptr},
        {"contract bit 1 only", Decoder::Contract, {{0x02, 7}, {300, 16}}, {"contract3/tariff=300"}, nullptr},
        {"validity bitmap 2", Decoder::Contract, {{0x10, 7}, {2, 2}, {9990, 14}},
         {"contract3/validityEndDate=2024-05-09"}, nullptr},
        {"data bit 6: the end period is a number", Decoder::Contract, {{0x40, 7}, {1 << 6, 17}, {9990, 14}, {30, 8}},
         {"contract3/dataEndPeriod=9990", "contract3/dataSoldPeriod2=30"}, nullptr},
        {"data bits 0 and 16", Decoder::Contract, {{0x40, 7}, {1 | 1 << 16, 17}, {1, 16}, {2, 16}, {3, 16}, {9, 16}},
         {"contract3/dataValidityJourneys=9", "contract3/dataValidityZones48_1=1", "contract3/dataValidityZones48_2=2",
          "contract3/dataValidityZones48_3=3"},
         nullptr},
        {"all-zero event log", Decoder::EventLog, {},
         {"eventLog3/eventDateStamp=1997-01-01", "eventLog3/eventTimeStamp=00:00:00", "eventLog3/specialEventNumber=0"},
         nullptr},
        {"all-zero special event", Decoder::SpecialEvent, {},
         {"specialEvent3/eventDateStamp=1997-01-01", "specialEvent3/eventTimeStamp=00:00:00"}, nullptr},
        {"event time 90", Decoder::SpecialEvent, {{0, 14}, {90, 11}},
         {"specialEvent3/eventDateStamp=1997-01-01", "specialEvent3/eventTimeStamp=01:30:00"}, nullptr},
        {"event time 1500 wraps", Decoder::SpecialEvent, {{0, 14}, {1500, 11}},
         {"specialEvent3/eventDateStamp=1997-01-01", "specialEvent3/eventTimeStamp=01:00:00"}, nullptr},
        {"special event: the bits after its data are not read", Decoder::SpecialEvent,
         {{9990, 14}, {0, 11}, {1 << 16, 28}, {31, 5}, {0xF, 4}, {0xF, 4}, {0xFFFFFF, 24}},
         {"specialEvent3/eventDateStamp=2024-05-09", "specialEvent3/eventLocationType=31",
          "specialEvent3/eventTimeStamp=00:00:00"},
         nullptr},
        {"event log with event data and its special event", Decoder::EventLog,
         {{1, 14}, {61, 11}, {1 << 17 | 1 << 27, 28}, {1023, 10}, {0x1C, 5}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {0xA, 4},
          {77, 8}, {31, 5}},
         {"eventLog3/eventData/routeDirection=3", "eventLog3/eventData/simulation=1", "eventLog3/eventData/trip=2",
          "eventLog3/eventDateStamp=1997-01-02", "eventLog3/eventEmployee=1023", "eventLog3/eventTimeStamp=01:01:00",
          "eventLog3/specialEvent/pointer=31", "eventLog3/specialEvent/provider=77",
          "eventLog3/specialEventNumber=4"},
         nullptr},
        {"all 28 event bits, event log", Decoder::EventLog, {{0, 14}, {0, 11}, {all28, 28}}, {},
         "fillEventLog: Field of "},
        {"all 28 event bits, special event", Decoder::SpecialEvent, {{0, 14}, {0, 11}, {all28, 28}}, {},
         "fillSpecialEvent: Field of "},
        {"contract data running past the record", Decoder::Contract,
         {{0x40, 7}, {0x1FFFF, 17}}, {}, "fillContractData: Field of "},
    };
    // One bench serves every row; the fill methods decode a given buffer and are called without
    // selecting the application.
    KeltoBench b(keltoCard());
    for (const RecordRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's pairs are packed by bitString into hex, then turned into the record's bytes.
        Bytes buf = String::fromHex(bitString(row.fields));
        VariantMap data;
        bool ok = false;
        switch (row.decoder) {
        case Decoder::Contract:
            // Record number 3 becomes the key prefix: contract3, eventLog3 or specialEvent3.
            ok = b.reader->fillContractData(data, buf, 3);
            break;
        case Decoder::EventLog:
            ok = b.reader->fillEventLog(data, buf, 3);
            break;
        case Decoder::SpecialEvent:
            ok = b.reader->fillSpecialEvent(data, buf, 3);
            break;
        }
        if (row.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(0u, b.reader->error().what().rfind(row.error, 0)) << b.reader->error().what();
            continue;
        }
        ASSERT_TRUE(ok) << b.reader->error().what();
        EXPECT_EQ(row.expected, entries(data));
        // Every decoded value, dates and times included, is an unsigned number or a string.
        for (const std::string& key : data.keys()) {
            const Variant::Type t = data[key].type();
            EXPECT_TRUE(t == Variant::Type::UInt || t == Variant::Type::String) << key;
        }
    }
}

TEST(KeltoRecords, FileOperationsNameTheirRecords)
{
    // Files 18, 5 and 11 hold the third contract, event log and special event, as the keys read
    // back show.
    KeltoBench b(keltoCard({{18, bitString({{0x02, 7}, {42, 16}})}, {5, bitString({{1, 14}, {0, 11}})},
                            {11, bitString({{2, 14}, {0, 11}})}}));
    ASSERT_TRUE(b.reader->selectApplication(0xF01010));
    VariantMap data;
    ASSERT_TRUE(b.reader->readContract3File(data)) << b.reader->error().what();
    ASSERT_TRUE(b.reader->readEventLog3File(data)) << b.reader->error().what();
    ASSERT_TRUE(b.reader->readSpecialEvent3File(data)) << b.reader->error().what();
    EXPECT_EQ(42u, data["contract3/tariff"].toUInt());
    EXPECT_EQ("1997-01-02", data["eventLog3/eventDateStamp"].toString());
    EXPECT_EQ("1997-01-03", data["specialEvent3/eventDateStamp"].toString());

    json image = keltoCard();
    // Dropping file 20 leaves readContract5File nothing to read, so it fails inside readDataFile.
    auto& files = image["applications"][0]["files"];
    for (auto it = files.begin(); it != files.end(); ++it)
        if ((*it)["no"] == 20) {
            files.erase(it);
            break;
        }
    KeltoBench missing(image);
    ASSERT_TRUE(missing.reader->selectApplication(0xF01010));
    EXPECT_FALSE(missing.reader->readContract5File(data));
    EXPECT_EQ(0u, missing.reader->error().what().rfind("readDataFile: ", 0)) << missing.reader->error().what();
}

TEST(KeltoRecords, GoldenCardReadsToTheDataFile)
{
    KeltoBench b(loadJson("golden.card.json"));
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    // typed turns the read map into JSON, which must match the golden data file key for key.
    EXPECT_EQ(loadJson("golden.data.json"), typed(card->data()));
}

} // namespace
