// The Tira card read against a hand-built card image, with the Harlo SAM
// model for the SAM's balance counters.

#include "cards/TiraDESv1/TiraBench.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace TiraTest;

TEST(TiraDESv1Read, GoldenCardReadsToTheDataFile)
{
    TiraBench b;
    // Asks for up to 20 usage and 20 top-up records, more than the golden card holds, so every
    // stored record is read.
    auto card = b.reader->read(20, 20);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("TiraDESv1", card->name());
    // Both sides go through the same typed dump, so a wrong value type fails the comparison as
    // well as a wrong value.
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));
    EXPECT_EQ(0, b.reader->error().code());
    const std::vector<uint8_t> commands = b.bench.commands();
    // 0x0A, 0x1A and 0xAA are the DESFire authenticate commands; any of them in the recorded
    // command stream fails the test.
    for (uint8_t c : commands)
        EXPECT_TRUE(c != 0x0A && c != 0x1A && c != 0xAA) << "the read needs no key";

    // Top-up records first, each log at most 9 records.
    std::vector<uint8_t> logs;
    // 0xBB frames are DESFire Read Records, and their second byte is the file number, so the list
    // shows which log file each command read, in order: file 20 three times, then file 6 four
    // times.
    for (const auto& f : b.bench.card->frames())
        if (f.command.size() >= 2 && f.command[0] == 0xBB)
            logs.push_back(f.command[1]);
    EXPECT_EQ((std::vector<uint8_t>{20, 20, 20, 6, 6, 6, 6}), logs);
}

TEST(TiraDESv1Read, LogCounts)
{
    struct Case {
        unsigned usage, topup;
        const char* usageSize;
        const char* topupSize;
    } cases[] = {{0, 0, nullptr, nullptr}, {1, 0, "1", nullptr}, {0, 1, nullptr, "1"}, {9, 9, "3", "2"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.usage) + "/" + std::to_string(k.topup));
        TiraBench b;
        auto card = b.reader->read(k.usage, k.topup);
        ASSERT_TRUE(card) << b.reader->error().what();
        const VariantMap& d = card->data();
        EXPECT_EQ(k.usageSize != nullptr, d.exists("usageLog/_size"));
        EXPECT_EQ(k.topupSize != nullptr, d.exists("topupLog/_size"));
        if (k.usageSize) {
            EXPECT_EQ(k.usageSize, d["usageLog/_size"].toString());
        }
        if (k.topupSize) {
            EXPECT_EQ(k.topupSize, d["topupLog/_size"].toString());
        }
    }
}

// One byte or value of the golden card changed, one key read.
TEST(TiraDESv1Read, Fields)
{
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* key;
        const char* value;
    } cases[] = {
        {"algorithm AES", [](json& i) { setByte(i, 2, 5, 0x01); }, "cardInfo/algorithm", "AES"},
        {"algorithm 0", [](json& i) { setByte(i, 2, 5, 0x00); }, "cardInfo/algorithm", "unknown"},
        {"media type 10", [](json& i) { setByte(i, 2, 3, 0xA5); }, "cardInfo/mediaType", "unknown"},
        {"staff type 9", [](json& i) { setByte(i, 2, 4, 0x91); }, "cardInfo/staffType", "unknown"},
        {"extra info 2", [](json& i) { setByte(i, 2, 46, 0x02); }, "cardInfo/extraInfo", "false"},
        {"card state 4", [](json& i) { setByte(i, 2, 31, 0x04); }, "cardInfo/cardState", "unknown"},
        {"language 44", [](json& i) { setByte(i, 4, 7, 44); }, "profileInfo/language", "English"},
        {"language 45", [](json& i) { setByte(i, 4, 7, 45); }, "profileInfo/language", "unknown"},
        {"sale status 7", [](json& i) { setByte(i, 4, 15, 7); }, "profileInfo/saleStatus", "unknown"},
        {"issue status 9", [](json& i) { setByte(i, 4, 2, 9); }, "profileInfo/issueStatus", "unknown"},
        {"use start date 1", [](json& i) { setByte(i, 16, 10, 1); }, "products/0/useStartDate", "false"},
        {"zero date", [](json& i) { setByte(i, 4, 3, 0); setByte(i, 4, 4, 0); }, "profileInfo/startDate", "1990-01-01"},
        {"counter from 0", [](json& i) { fileOf(i, 26)["value"] = 0; }, "counter", "2100000000"},
        {"start date file zero", [](json& i) { fileOf(i, 14)["value"] = 0; }, "prodStartDate0", "1990-01-01T00:00:00Z"},
    };
    // Each case starts from a fresh golden image, so only its own change differs. Codes outside
    // their lists must read as "unknown" or "false" instead of failing the read; a counter file of
    // 0 reads as 2100000000, and a zero date reads as the 1990-01-01 null date.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        json image = loadJson("golden.card.json");
        k.change(image);
        TiraBench b(image);
        auto card = b.reader->read(0, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        EXPECT_EQ(k.value, card->data()[k.key].toString());
    }
}

// The data files are read with the layout's lengths, so a file the issuer
// made longer reads as the layout; one shorter than the layout is refused by
// the card.
TEST(TiraDESv1Read, DataFilesAreReadWithTheLayoutsLengths)
{
    json image = loadJson("golden.card.json");
    // Files 2, 4, 16 and 27 each get three extra 0xEE bytes and a size three larger, yet the
    // decoded data must still equal the golden data file exactly.
    for (int no : {2, 4, 16, 27}) {
        json& f = fileOf(image, no);
        f["data"] = f["data"].get<std::string>() + " EE EE EE";
        f["size"] = f["size"].get<int>() + 3;
    }
    TiraBench b(image);
    auto card = b.reader->read(20, 20);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(loadJson("golden.data.json").dump(1), typed(card->data()).dump(1));

    std::vector<Bytes> reads;
    for (const auto& f : b.bench.card->frames())
        if (!f.command.empty() && f.command[0] == 0xBD)
            reads.push_back(f.command);
    // Each 0xBD (Read Data) command is the file number, a 3-byte offset and a 3-byte length, least
    // significant byte first: offset 0 and lengths 48, 50, 64 and 32, the layout's lengths and not
    // the enlarged sizes.
    const std::vector<Bytes> expected = {
        {0xBD, 2, 0, 0, 0, 48, 0, 0},
        {0xBD, 4, 0, 0, 0, 50, 0, 0},
        {0xBD, 16, 0, 0, 0, 64, 0, 0},
        {0xBD, 27, 0, 0, 0, 32, 0, 0},
    };
    EXPECT_EQ(expected, reads);
}

TEST(TiraDESv1Read, FilesShorterThanTheLayoutFail)
{
    struct Case {
        int file;
        size_t size;
    } cases[] = {{2, 47}, {4, 49}, {16, 32}, {27, 31}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        json image = loadJson("golden.card.json");
        json& f = fileOf(image, k.file);
        f["size"] = k.size;
        f.erase("data");
        TiraBench b(image);
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(202, b.reader->error().code());
        EXPECT_EQ("readDataFile: Attempt to read/write data beyond the file's/record's limits",
                  std::string(b.reader->error().what()));
        // A failed read still reports the SAM's balances in its error; the Harlo model's value
        // balance reads 100000 here.
        EXPECT_EQ(100000u, b.reader->error().samMetadata()["valueBal"].get<unsigned>()) << "with the SAM's counters";
        // A failed read leaves the reader with no active card.
        EXPECT_FALSE(b.reader->activeCard());
    }
}

TEST(TiraDESv1Read, WithoutASamThereIsNoSamMetadata)
{
    json image = loadJson("golden.card.json");
    // Every key of the application is set to factory source, and the bench below runs with no SAM
    // at all.
    for (json& key : image["applications"][0]["keys"])
        key = {{"source", "factory"}};
    TiraBench b(image, DESFireReaderTest::SamKind::None);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    for (const std::string& key : card->data().keys())
        EXPECT_NE(0u, key.rfind("samMetadata", 0)) << key;
    EXPECT_EQ(0, b.reader->error().code());
}

TEST(TiraDESv1Read, TheSamsFailureNeverTakesThePlaceOfTheError)
{
    // The SAM refuses every balance query.
    auto refuse = [](TiraBench& b) {
        SimFault f;
        f.kind = SimFault::StatusWord;
        f.slot = 0;
        f.command = 0x56;
        f.statusWord = 0x6985;
        f.repeat = true;
        b.bench.driver->injectFault(f);
    };
    TiraBench good;
    refuse(good);
    auto card = good.reader->read(0, 0);
    ASSERT_TRUE(card) << good.reader->error().what();
    EXPECT_FALSE(card->data().exists("samMetadata/valueBal"));
    // The SAM's refusal only drops the samMetadata keys; it neither fails the read nor leaves an
    // error code behind.
    EXPECT_EQ(0, good.reader->error().code()) << "a successful read leaves no error";

    json image = loadJson("golden.card.json");
    // A different application id makes selectApplication fail, so this read fails on the card
    // while the SAM fault is also in force.
    image["applications"][0]["aid"] = "415432";
    TiraBench bad(image);
    refuse(bad);
    EXPECT_FALSE(bad.reader->read(0, 0));
    EXPECT_EQ(0u, std::string(bad.reader->error().what()).rfind("selectApplication: ", 0)) << bad.reader->error().what();
    // The error keeps the card's message, and with the balance query refused its SAM metadata is
    // null rather than a SAM error.
    EXPECT_TRUE(bad.reader->error().samMetadata().is_null());
}

TEST(TiraDESv1Create, TheCardIsNotTheSystemsToMake)
{
    TiraBench b;
    // The snapshot of the whole card image, compared after the refusal, shows nothing on the card
    // changed; the empty frame list shows no command was sent.
    const json before = b.dump();
    EXPECT_FALSE(b.reader->create(true));
    EXPECT_EQ(202, b.reader->error().code());
    EXPECT_EQ("create: This card is not created by the system", b.reader->error().what());
    EXPECT_TRUE(b.bench.card->frames().empty());
    EXPECT_EQ(before, b.dump());
}

TEST(TiraDESv1Enums, TextsBothWays)
{
    using R = TiraDESv1::CardReader;
    EXPECT_EQ("mifareDESFire", R::mediaTypeToStr(R::MifareDESFire));
    // 15 lies outside the media type values and falls back to "unknown".
    EXPECT_EQ("unknown", R::mediaTypeToStr(static_cast<R::MediaType>(15)));
    EXPECT_EQ("maintenanceMan", R::staffTypeToStr(R::MaintenanceMan));
    EXPECT_EQ("disposed", R::cardStateToStr(R::Disposed));
    EXPECT_EQ("anonymousIssuedCharged", R::issueStatusToStr(R::AnonymousIssuedCharged));
    EXPECT_EQ(R::Terminated, R::issueStatusFromStr("terminated"));
    // Lookups are case-sensitive: "Terminated" misses and gives 255 for the issue status, while an
    // unknown language or profile code gives 0.
    EXPECT_EQ(255, R::issueStatusFromStr("Terminated"));
    EXPECT_EQ(R::Spanish, R::profileLanguageFromStr("Spanish"));
    EXPECT_EQ(0, R::profileLanguageFromStr("Klingon"));
    EXPECT_EQ(R::Beneficiary, R::profileCodeFromStr("beneficiary"));
    EXPECT_EQ(0, R::profileCodeFromStr(""));
}

} // namespace
