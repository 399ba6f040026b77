// DunmarDES read against a hand-built card image on the EV2 card model.

#include "cards/DunmarDES/DunmarBench.h"

#include <gtest/gtest.h>

namespace {

using namespace DunmarTest;

// A fresh copy of the golden image with each record of file 8 sealed by the openssl CMAC, so a
// read that checks top-up MACs accepts the log.
json golden()
{
    return sealTopups(loadJson("golden.card.json"));
}

// The golden card holds two records of each log, so read(5, 5) brings both logs whole into the
// data.
TEST(DunmarDESRead, GoldenCardReadsToTheDataFile)
{
    DunmarBench b(golden());
    auto card = b.reader->read(5, 5);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("DunmarDES", card->name());
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typedCardData(card->data()).dump(1));
}

TEST(DunmarDESRead, FieldsSitWhereTheLayoutPutsThem)
{
    // The same FEFFFFFF reads as Int -2 at file 3 offset 16 and as UInt 4294967294 at offset 4, so
    // the field gives the sign. 3412 is 0x1234 = 4660, least significant byte first. Contracts sit
    // 23 bytes apart, at 69 and 92.
    struct Row {
        uint8_t file;
        size_t offset;
        const char* bytes;
        const char* key;
        const char* type;
        const char* value;
    } rows[] = {
        {1, 0, "04112233445566", "info/cardElectronicId", "String", "04112233445566"},
        {1, 7, "01", "info/cardIteration", "UInt", "1"},
        {1, 19, "3412", "info/preferredLanguage", "UInt", "4660"},
        {3, 16, "FEFFFFFF", "counters/storedValue", "Int", "-2"},
        {3, 4, "FEFFFFFF", "counters/alic", "UInt", "4294967294"},
        {6, 69, "03100000", "contract3/contractId", "UInt", "4099"},
        {6, 73, "A3B1C2D3E4", "contract3/instanceId", "String", "A3B1C2D3E4"},
        {6, 92, "04100000", "contract4/contractId", "UInt", "4100"},
    };
    DunmarBench b(golden());
    // No log records are needed: every row lies in a data file.
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        const Bytes want = CryptoCli::fromHex(r.bytes);
        const Bytes& file = b.fileData(r.file);
        ASSERT_GE(file.size(), r.offset + want.size());
        EXPECT_EQ(want, Bytes(file.begin() + static_cast<long>(r.offset),
                              file.begin() + static_cast<long>(r.offset + want.size())));
        // typedCardData gives each key as a [type, text] pair.
        EXPECT_EQ(json::array({r.type, r.value}), typedCardData(card->data())[r.key]);
    }
}

TEST(DunmarDESRead, AuthenticatesCardKeyTenThroughSamEntrySixty)
{
    DunmarBench b(golden());
    ASSERT_TRUE(b.reader->read(1, 1)) << b.reader->error().what();
    // Command 0x71 frames are the card authentications; byte 1, the card key number, must be 10 in
    // each.
    const std::vector<Bytes> auths = b.framesOf(0x71);
    ASSERT_FALSE(auths.empty());
    for (const Bytes& f : auths)
        EXPECT_EQ(10, f.at(1));
    // The offline key of the authentication: entry 60 diversified with the UID.
    bool entry60 = false;
    // Model frames with instruction 0x01 and P1 1 carry the entry, its version and the
    // diversification input; the last such frame decides entry60.
    for (const auto& f : b.model->frames())
        if (f.ins == 0x01 && f.p1 == 0x01 && f.data.size() > 2 && f.data[0] == 60)
            entry60 = f.data[1] == 0 && Bytes(f.data.begin() + 2, f.data.end()) == b.tag->uid();
    EXPECT_TRUE(entry60);
}

TEST(DunmarDESRead, NoLogsReadsTheFourDataFilesOnly)
{
    DunmarBench b(golden());
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    std::vector<int> files;
    for (const Bytes& f : b.framesOf(0xBD))
        files.push_back(f.at(1));
    // With both log counts 0, only data files are read (0xBD), in this order, and no record read
    // (0xBB) is sent.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 6}), files);
    EXPECT_TRUE(b.framesOf(0xBB).empty());
    for (const std::string& key : card->data().keys())
        EXPECT_TRUE(key.rfind("usageLog", 0) != 0 && key.rfind("topupLog", 0) != 0) << key;
}

TEST(DunmarDESRead, LogReadStopsAtTheLastRecordHeld)
{
    json image = golden();
    // Index 4 of the image's file list holds the usage records. Dropping one leaves a single
    // record, so a read asking for three stops there.
    json& usage = image["applications"][0]["files"][4]["records"];
    usage.erase(1);
    DunmarBench b(image);
    auto card = b.reader->read(3, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(json::array({"UInt", "1"}), typedCardData(card->data())["usageLog/_size"]);
    EXPECT_EQ(1694499584u, card->data()["usageLog/0/transactionDate"].toUInt());
    EXPECT_EQ(250u, card->data()["usageLog/0/amountDebited"].toUInt());
    EXPECT_FALSE(card->data().exists("usageLog/1/transactionDate"));
    // A top-up count of 0 leaves that log out of the data.
    EXPECT_FALSE(card->data().exists("topupLog/_size"));
}

TEST(DunmarDESRead, TopupRecordsAreReadOnlyWithTheirMac)
{
    struct Case {
        const char* name;
        bool tamper;
        SamKind sam;
        const char* error; // empty: the read succeeds
    } cases[] = {
        {"right MAC", false, SamKind::Mifare, ""},
        {"MAC of another record", true, SamKind::Mifare, "verifySignature: (901e)"},
        {"no SAM", false, SamKind::None, "verifySignature: No active MIFARE SAM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Free access, so that a reader without a SAM gets as far as the logs.
        json image = freeAccess(golden());
        // The flip comes after golden() sealed the record, so its stored MAC no longer fits.
        if (c.tamper) {
            json& records = image["applications"][0]["files"][5]["records"];
            Bytes r = CryptoCli::fromHex(records[1].get<std::string>());
            r[20] ^= 0x01; // amountCredited 1001, under the MAC of 1000
            records[1] = CryptoCli::toHex(r);
        }
        DunmarBench b(image, c.sam);
        auto card = b.reader->read(2, 2);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(card) << b.reader->error().what();
            EXPECT_EQ(2u, card->data()["topupLog/_size"].toUInt());
            continue;
        }
        // Both failures give error 202 and leave no active card.
        EXPECT_FALSE(card);
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ(0u, std::string(b.reader->error().what()).find(c.error)) << b.reader->error().what();
        EXPECT_FALSE(b.reader->activeCard());
    }
}

TEST(DunmarDESRead, WithoutSamOnlyACardOfTheDefaultKeyReads)
{
    // Without a SAM the reader cannot use key 10, so the first data file read is refused.
    DunmarBench issued(golden(), SamKind::None);
    EXPECT_FALSE(issued.reader->read(0, 0)) << "the files need key 10";
    EXPECT_EQ(0u, std::string(issued.reader->error().what()).find("readDataFile:"))
        << issued.reader->error().what();

    // A Harlo SAM is refused before any 0x71 frame reaches the card.
    DunmarBench harlo(golden(), SamKind::Harlo);
    EXPECT_FALSE(harlo.reader->read(0, 0));
    EXPECT_EQ("authenticateEV2First: Unsupported SAM", std::string(harlo.reader->error().what()));
    EXPECT_TRUE(harlo.framesOf(0x71).empty()) << "no authentication sent";
}

} // namespace
