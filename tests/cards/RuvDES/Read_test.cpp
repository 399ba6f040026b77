// The Ruv card read against a hand-built card image.

#include "cards/RuvDES/RuvBench.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace RuvTest;

// The record offsets of ReadRecords commands on file 6, in order.
std::vector<uint8_t> recordReads(const RuvBench& b)
{
    // Frames are scanned in the order the card saw them. Only ReadRecords (0xBB) on file 6 counts,
    // and its third byte is the record offset, so the result shows which records were asked for
    // and in what order.
    std::vector<uint8_t> offsets;
    for (const auto& f : b.bench.card->frames())
        if (f.command.size() >= 3 && f.command[0] == 0xBB && f.command[1] == 6)
            offsets.push_back(f.command[2]);
    return offsets;
}

TEST(RuvDESRead, GoldenCardReadsToTheDataFile)
{
    RuvBench b;
    // The golden card holds three transfer records. Asking for five reads offsets 0 to 3, and the
    // probe at 3 ends the loop without failing the read.
    auto card = b.reader->read(5, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("RuvDES", card->name());
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));
    EXPECT_EQ(0, b.reader->error().code());
    // 0x0A, 0x1A and 0xAA are the authentication commands, so none of them may appear.
    for (uint8_t c : b.commands())
        EXPECT_TRUE(c != 0x0A && c != 0x1A && c != 0xAA) << "the read needs no key";
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3}), recordReads(b)) << "newest first, one past the last record";
    EXPECT_TRUE(b.bench.harloModel->frames().empty()) << "the read asks nothing of the SAM";

    // The diversification input of the write: centre, key version, card id.
    EXPECT_EQ(DESFireTest::hex("01 01 11 22 33 44 55 66 77 88"), b.reader->divInput());
    // The ten bytes are centre 1, key version 1 and the eight-byte card id. The static
    // calcDivInput must build the same bytes from those three values.
    EXPECT_EQ(b.reader->divInput(), RuvDES::CardReader::calcDivInput(1, 1, DESFireTest::hex("1122334455667788")));
}

TEST(RuvDESRead, TransferRecordCounts)
{
    struct Case {
        unsigned usageLogs;
        unsigned size;
        std::vector<uint8_t> reads;
    } cases[] = {
        {0, 0, {}},
        {2, 2, {0, 1}},
        {3, 3, {0, 1, 2}},
        {5, 3, {0, 1, 2, 3}},
    };
    // Each case uses a fresh golden image with three records, and the count asked for caps the
    // reads. 2 reads two records, and 3 reads three with no probe past the end. 5 stops after the
    // probe at offset 3. 0 reads nothing but still sets _size to 0, typed UInt.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.usageLogs);
        RuvBench b;
        auto card = b.reader->read(k.usageLogs, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        const VariantMap& d = card->data();
        EXPECT_EQ(Variant::Type::UInt, d["usageLog/_size"].type());
        EXPECT_EQ(k.size, d["usageLog/_size"].toUInt());
        EXPECT_EQ(k.reads, recordReads(b));
        // Keys exist for exactly the indexes below the size, so the probe past the end leaves no
        // partial record in the data.
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(i < k.size, d.exists("usageLog/" + std::to_string(i) + "/serialNo")) << i;
    }

    // A record file with no records gives size 0 even when five are asked for.
    json empty = loadJson("golden.card.json");
    fileOf(empty, 6)["records"] = json::array();
    RuvBench b(empty);
    auto card = b.reader->read(5, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(0u, card->data()["usageLog/_size"].toUInt());
}

// One byte of the golden card changed, one key read.
TEST(RuvDESRead, Fields)
{
    // A null change reads the golden card as it is. The value is compared as text in the typed
    // form, so a Bool reads true or false and a date reads YYYY-MM-DD.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* key;
        const char* type;
        const char* value;
    } cases[] = {
        {"transfer byte 2 E5: map version", nullptr, "usageLog/0/mapVersion", "Int", "3"},
        {"transfer byte 2 E5: check-out", nullptr, "usageLog/0/checkOut", "Bool", "true"},
        {"transfer byte 2 E5: count", nullptr, "usageLog/0/accumulatedCnt", "Int", "5"},
        {"transfer byte 2 40", nullptr, "usageLog/1/checkOut", "Bool", "false"},
        {"transfer byte 5 A3: group", nullptr, "usageLog/0/groupCode", "Int", "5"},
        {"transfer byte 5 A3: type", nullptr, "usageLog/0/typeCode", "Int", "3"},
        {"transfer byte 18 27: pass type", nullptr, "usageLog/0/transPassType", "Int", "2"},
        {"transfer byte 18 27: slot", nullptr, "usageLog/0/transPassSlotNo", "Int", "7"},
        {"transfer 48-49 34 12: count", nullptr, "usageLog/0/accTripCount", "Int", "1"},
        {"transfer 48-49 34 12: amount", nullptr, "usageLog/0/accTripAmount", "Int", "564"},
        {"transfer 48-49 12 34: little-endian", [](json& i) { setByte(i, 6, 48, 0x12, 0); setByte(i, 6, 49, 0x34, 0); },
         "usageLog/0/accTripCount", "Int", "3"},
        {"transfer byte 50 0A: pass 1 in", nullptr, "usageLog/0/airport/pass1/checkIn", "Bool", "true"},
        {"transfer byte 50 0A: pass 1 out", nullptr, "usageLog/0/airport/pass1/checkOut", "Bool", "false"},
        {"transfer byte 50 0A: pass 2 in", nullptr, "usageLog/0/airport/pass2/checkIn", "Bool", "true"},
        {"transfer byte 50 0A: pass 2 out", nullptr, "usageLog/0/airport/pass2/checkOut", "Bool", "false"},
        {"transfer byte 50 F0: pass 1 in", nullptr, "usageLog/1/airport/pass1/checkIn", "Bool", "false"},
        {"transfer byte 50 F0: pass 1 out", nullptr, "usageLog/1/airport/pass1/checkOut", "Bool", "false"},
        {"transfer byte 50 F0: pass 2 in", nullptr, "usageLog/1/airport/pass2/checkIn", "Bool", "false"},
        {"transfer byte 50 F0: pass 2 out", nullptr, "usageLog/1/airport/pass2/checkOut", "Bool", "false"},
        {"extra info 1", nullptr, "cardInfo/extraInfo", "Bool", "true"},
        {"extra info 2", [](json& i) { setByte(i, 2, 46, 0x02); }, "cardInfo/extraInfo", "Bool", "false"},
        {"algorithm 1A", [](json& i) { setByte(i, 2, 5, 0x1A); }, "cardInfo/algorithm", "String", "1A"},
        {"algorithm AA", [](json& i) { setByte(i, 2, 5, 0xAA); }, "cardInfo/algorithm", "String", "AA"},
        {"max balance", nullptr, "cardInfo/maxBalance", "UInt", "4294967294"},
        {"issue date", nullptr, "cardInfo/issueDate", "String", "2024-05-09"},
        {"counter 10", nullptr, "counter", "UInt", "10"},
        {"counter from 0", [](json& i) { fileOf(i, 26)["value"] = 0; }, "counter", "UInt", "2100000000"},
        {"zero profile date", nullptr, "profileInfo/profile2/expireDate", "String", "1990-01-01"},
        {"profile code 4", nullptr, "profileInfo/profileName", "String", "senior"},
        {"profile code 9", [](json& i) { setByte(i, 4, 8, 9); }, "profileInfo/profileName", "String", "unknown"},
        {"profile code 9: the number", [](json& i) { setByte(i, 4, 8, 9); }, "profileInfo/profileCode", "Int", "9"},
        {"profile 2 code 9", nullptr, "profileInfo/profile2/name", "String", "unknown"},
    };
    // Worked numbers from the cases: bytes 34 12 read little-endian as 0x1234, whose top four bits
    // (1) are the trip count and whose low twelve bits (0x234 = 564) are the amount; swapped, they
    // read 0x3412 and count 3. The counter is 2100000000 minus file 26's value, so 2099999990
    // gives 10 and 0 gives 2100000000. Byte 50 F0 sets only high bits, and all four airport flags
    // read false. Profile code 9 keeps its number while its name is unknown.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        json image = loadJson("golden.card.json");
        if (k.change)
            k.change(image);
        RuvBench b(image);
        auto card = b.reader->read(3, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        EXPECT_EQ(json::array({k.type, k.value}), typed(card->data())[k.key]);
    }
}

TEST(RuvDESRead, FailuresEndTheRead)
{
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* error; // the start of the error text
    } cases[] = {
        {"no application", [](json& i) { i["applications"][0]["aid"] = "315553"; }, "selectApplication: "},
        {"card information of 49 bytes", [](json& i) { fileOf(i, 2)["size"] = 49; }, "readCardInfo: Wrong size received"},
        {"card information of 47 bytes",
         [](json& i) {
             // A shorter card information file (47) fails the same size check as a longer one
             // (49).
             json& f = fileOf(i, 2);
             f["size"] = 47;
             f.erase("data");
         },
         "readCardInfo: Wrong size received"},
        {"profile of 40 bytes",
         [](json& i) {
             // A 40-byte profile file fails inside the data file read, and the error is reported
             // under readDataFile.
             json& f = fileOf(i, 4);
             f["size"] = 40;
             f.erase("data");
         },
         "readDataFile: "},
        {"no UTIL1", [](json& i) { i["applications"][0]["files"].erase(4); }, "readDataFile: "},
        {"no counter", [](json& i) { i["applications"][0]["files"].erase(3); }, "readValueFile: "},
        {"records of 40 bytes",
         [](json& i) {
             // A record size of 40 with a single one-byte record makes the record read fail.
             json& f = fileOf(i, 6);
             f["recordSize"] = 40;
             f["records"] = json::array({"00"});
         },
         "readRecord: "},
    };
    // Every case must fail the whole read with code 202 and an error text that starts with the
    // failing step's name. No active card may be left behind.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        json image = loadJson("golden.card.json");
        k.change(image);
        RuvBench b(image);
        EXPECT_FALSE(b.reader->read(3, 0));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ(0u, std::string(b.reader->error().what()).rfind(k.error, 0)) << b.reader->error().what();
        EXPECT_FALSE(b.reader->activeCard());
    }
}

TEST(RuvDESRead, ASecondReadAnswersFilesFromTheCaches)
{
    RuvBench b;
    auto first = b.reader->read(3, 0);
    ASSERT_TRUE(first) << b.reader->error().what();
    // The frames are cleared so that only the second read's commands are counted.
    b.bench.card->clearFrames();
    auto second = b.reader->read(3, 0);
    ASSERT_TRUE(second) << b.reader->error().what();
    EXPECT_EQ(typed(first->data()), typed(second->data()));
    // Only the records go to the card again.
    for (uint8_t c : b.commands())
        EXPECT_EQ(0xBB, c);
    // Three logs are asked for and three records are present, so offsets 0 to 2 are read with no
    // probe past the end. Every other file comes from the reader's caches, and the data is
    // identical.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), recordReads(b));
}

TEST(RuvDESCreate, TheCardIsNotTheSystemsToMake)
{
    RuvBench b;
    const json before = b.dump();
    // create refuses both with and without its flag, before any card or SAM command. The image
    // stays byte for byte as it was.
    EXPECT_FALSE(b.reader->create(true));
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(202, b.reader->error().code());
    EXPECT_EQ("create: This card is not created by the system", b.reader->error().what());
    EXPECT_TRUE(b.bench.card->frames().empty());
    EXPECT_TRUE(b.bench.harloModel->frames().empty());
    EXPECT_EQ(before, b.dump());
}

} // namespace
