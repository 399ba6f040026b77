// The PexoLUC ticket: the 80-byte record both ways against a hand-built
// record, create on a blank ticket compared with a hand-built page image,
// read and write with the page cache, the input checks, tickets that do not
// read (foreign, forged, torn), writes and creates torn at each card frame,
// and no SAM.

#include "cards/PexoLUC/CardReader.h"
#include "support/PexoLucBench.h"

#include "sim/SimUltralightImage.h"
#include "support/CardLogLines.h"
#include "support/TearLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Vastrel/String.h"

#include <algorithm>
#include <functional>

namespace {

using namespace PexoLucTest;
using LucBench = TicketBench<PexoLUC::CardReader>;
using json = nlohmann::json;

// Every field a distinct value; DateTimeC = DateC (day | month << 5 |
// (year - 1990) << 9) then TimeC (seconds / 2 | minute << 5 | hour << 11),
// both little-endian.
const char* const RecordHex =
    "11 12 14 13 A9 44 A3 6D" // status 17, device type 18, device 0x1314, 2024-05-09T13:45:06
    "A5 19 1B 1A 22 42 83 18" // flags 0x80|0x20|5, passenger 25, issuer 0x1A1B, 2023-01-02T03:04:06
    "9F 51 23 22 24 25"       // expiry 2030-12-31, period pass product 0x2223, status 36, days 37
    "43 40 A4 20 64 40 C5 28" // 2022-02-03T04:05:08, 2022-03-04T05:06:10
    "32 31 33 34"             // stored journeys product 0x3132, status 51, journeys 52
    "85 3E E6 30 A6 3E 07 39" // 2021-04-05T06:07:12, 2021-05-06T07:08:14
    "42 43 44 45 C7 3C 28 41" // usage: device type 66, product type 67, 68 -> 69, 2020-06-07T08:09:16
    "47 46 49 48 4B 4A 4D 4C 4F 4E 51 50 53 52" // device, product, route, execution, from, to, vehicle
    "54 00 61 62 63 64"       // carrier 84, reserved, top-up: device type 97, product type 98, 99 -> 100
    "E8 3A 49 49 66 65 68 67 00 00"; // 2019-07-08T09:10:18, device 0x6566, product 0x6768, reserved

VariantMap recordMap()
{
    VariantMap m;
    auto i = [&](const char* key, int v) { m[key] = Variant(v); };
    auto s = [&](const char* key, const char* v) { m[key] = Variant(std::string(v)); };
    i("state/status", 17);
    i("state/statusDeviceType", 18);
    i("state/statusDeviceId", 0x1314);
    s("state/statusTimestamp", "2024-05-09T13:45:06Z");
    m["state/cardType/hasStoredJourneys"] = Variant(true);
    m["state/cardType/hasPeriodPass"] = Variant(true);
    i("info/version", 5);
    i("state/passengerType", 25);
    i("info/issuerId", 0x1A1B);
    s("info/issueTimestamp", "2023-01-02T03:04:06Z");
    s("info/expiryDate", "2030-12-31");
    i("periodPass/productId", 0x2223);
    i("periodPass/status", 36);
    i("periodPass/days", 37);
    s("periodPass/issueTimestamp", "2022-02-03T04:05:08Z");
    s("periodPass/activationTimestamp", "2022-03-04T05:06:10Z");
    i("storedJourneys/productId", 0x3132);
    i("storedJourneys/status", 51);
    i("storedJourneys/journeys", 52);
    s("storedJourneys/issueTimestamp", "2021-04-05T06:07:12Z");
    s("storedJourneys/activationTimestamp", "2021-05-06T07:08:14Z");
    i("usageLog/deviceType", 66);
    i("usageLog/productType", 67);
    i("usageLog/journeysBefore", 68);
    i("usageLog/journeysAfter", 69);
    s("usageLog/timestamp", "2020-06-07T08:09:16Z");
    i("usageLog/deviceId", 0x4647);
    i("usageLog/productId", 0x4849);
    i("usageLog/routeId", 0x4A4B);
    i("usageLog/routeExecutionId", 0x4C4D);
    i("usageLog/fromStopId", 0x4E4F);
    i("usageLog/toStopId", 0x5051);
    i("usageLog/vehicleId", 0x5253);
    i("info/carrierId", 84);
    i("topupLog/deviceType", 97);
    i("topupLog/productType", 98);
    i("topupLog/journeysBefore", 99);
    i("topupLog/journeysAfter", 100);
    s("topupLog/timestamp", "2019-07-08T09:10:18Z");
    i("topupLog/deviceId", 0x6566);
    i("topupLog/productId", 0x6768);
    return m;
}

// What create leaves: version 1, no product, every date the codec's zero.
json blankTicket()
{
    json out = typed(recordMap());
    for (auto& [key, value] : out.items()) {
        if (value[0] == "Int")
            value[1] = "0";
        else if (value[0] == "Bool")
            value[1] = "false";
        else if (key == "info/expiryDate")
            value[1] = "1990-01-01";
        else
            value[1] = "1990-01-01T00:00:00Z";
    }
    out["info/version"][1] = "1";
    return out;
}

bool anyWrite(const std::vector<Bytes>& commands)
{
    for (const Bytes& c : commands)
        if (!c.empty() && c[0] == 0xA2)
            return true;
    return false;
}

// A ticket that create made for the bench's SAM.
struct Created : LucBench {
    Created()
    {
        auto card = reader->create(false);
        if (!card)
            throw std::runtime_error("create failed: " + reader->error().what());
        newReader();
    }
};

// The write again on a new reader, and a new reader finds the ticket as written.
void writeAgainAndReadBack(LucBench& b)
{
    b.newReader();
    ASSERT_TRUE(b.reader->write(recordMap())) << b.reader->error().what();
    b.newReader();
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_EQ(typed(read->data()), typed(recordMap()));
}

// ---------------------------------------------------------------- record

TEST(PexoLUCRecord, BothWaysAgainstAHandBuiltRecord)
{
    LucBench b;
    const Bytes record = fromHex(RecordHex);
    ASSERT_EQ(record.size(), 80u);
    EXPECT_EQ(hex(b.reader->serializeData(recordMap())), hex(record));

    VariantMap read = b.reader->deserializeData(record);
    EXPECT_EQ(read.keys().size(), 41u);
    EXPECT_EQ(typed(read), typed(recordMap()));

    // The optional carrier: 0 when absent.
    VariantMap noCarrier = recordMap();
    noCarrier.erase("info/carrierId");
    Bytes zeroCarrier = record;
    zeroCarrier[64] = 0;
    EXPECT_EQ(hex(b.reader->serializeData(noCarrier)), hex(zeroCarrier));

    EXPECT_THROW(b.reader->deserializeData(Bytes(77, 0)), std::invalid_argument);
    EXPECT_NO_THROW(b.reader->deserializeData(Bytes(78, 0)));
}

TEST(PexoLUCRecord, Byte8Packing)
{
    struct Row {
        const char* storedJourneys;
        const char* periodPass;
        const char* version;
        uint8_t byte8;
    } rows[] = {
        {"false", "false", "0", 0x00}, {"false", "true", "1", 0x21}, {"true", "false", "15", 0x8F},
        {"yes", "on", "0x3", 0xA3},    {"0", "no", "7", 0x07},
    };
    LucBench b;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.storedJourneys) + " " + r.periodPass + " " + r.version);
        VariantMap m = recordMap();
        m["state/cardType/hasStoredJourneys"] = Variant(std::string(r.storedJourneys));
        m["state/cardType/hasPeriodPass"] = Variant(std::string(r.periodPass));
        m["info/version"] = Variant(std::string(r.version));
        Bytes record = b.reader->serializeData(m);
        ASSERT_EQ(record.size(), 80u);
        EXPECT_EQ(record[8], r.byte8);
    }
}

// Values that cannot be stored as given are refused before anything is
// built, naming the key.
TEST(PexoLUCRecord, ValuesThatDoNotFitAreRefused)
{
    struct Row {
        const char* key;
        const char* value; // nullptr: the key is left out
        const char* error;
    } rows[] = {
        {"usageLog/vehicleId", nullptr, "serializeData: Key not found: usageLog/vehicleId"},
        {"state/cardType/hasPeriodPass", nullptr, "serializeData: Key not found: state/cardType/hasPeriodPass"},
        {"periodPass/days", "300", "serializeData: Invalid value for 'periodPass/days': 300"},
        {"usageLog/routeId", "65536", "serializeData: Invalid value for 'usageLog/routeId': 65536"},
        {"info/version", "16", "serializeData: Invalid value for 'info/version': 16"},
        {"info/carrierId", "256", "serializeData: Invalid value for 'info/carrierId': 256"},
        {"state/status", "-1", "serializeData: Invalid value for 'state/status': -1"},
        {"usageLog/fromStopId", "12a", "serializeData: Invalid value for 'usageLog/fromStopId': 12a"},
        {"info/issueTimestamp", "2024-13-45T00:00:00Z",
         "serializeData: Invalid value for 'info/issueTimestamp': 2024-13-45T00:00:00Z"},
        {"info/expiryDate", "tomorrow", "serializeData: Invalid value for 'info/expiryDate': tomorrow"},
        {"topupLog/timestamp", "", "serializeData: Invalid value for 'topupLog/timestamp': "},
    };
    LucBench b;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        VariantMap m = recordMap();
        if (r.value)
            m[r.key] = Variant(std::string(r.value));
        else
            m.erase(r.key);
        EXPECT_TRUE(b.reader->serializeData(m).empty());
        EXPECT_EQ(b.reader->error().code(), 202);
        EXPECT_EQ(b.reader->error().what(), r.error);
    }
    // Hexadecimal text is a number.
    VariantMap m = recordMap();
    m["usageLog/routeId"] = Variant(std::string("0x10"));
    Bytes record = b.reader->serializeData(m);
    ASSERT_EQ(record.size(), 80u);
    EXPECT_EQ(record[54], 0x10);
    EXPECT_EQ(record[55], 0x00);
}

// ---------------------------------------------------------------- create, read, write

TEST(PexoLUCTicket, CreateWriteAndReadOnABlankTicket)
{
    LucBench b;
    const Bytes uid = b.uid();
    auto created = b.reader->create(false);
    ASSERT_TRUE(created) << b.reader->error().what();
    EXPECT_EQ(created->name(), "PexoLUC");
    EXPECT_EQ(typed(created->data()), blankTicket());
    // No PWD_AUTH before the writes; the read-back authenticates and reads
    // nothing, the pages being cached.
    std::vector<uint8_t> expected(22 + 4, 0xA2);
    expected.push_back(0x1B);
    EXPECT_EQ(codes(b.commands()), expected);

    Bytes blank(80, 0x00);
    blank[8] = 0x01;
    const uint32_t pwd = password(uid);
    const uint16_t pk = pack(uid);
    json image = {
        {"card", "ultralightEV1"},
        {"uid", hex(uid)},
        {"pages", {{"4", hex(cat(blank, mac(uid, blank)))}, {"37", "00000004 80050000"}}},
        {"pwd", String::format("%08X", pwd)},
        {"pack", String::format("%04X", pk)},
    };
    EXPECT_EQ(SimUltralightImage::compare(*b.card, image), "");

    // Written, then read by a new reader on a new session.
    ASSERT_TRUE(b.reader->write(recordMap())) << b.reader->error().what();
    const Bytes record = fromHex(RecordHex);
    image["pages"]["4"] = hex(cat(record, mac(uid, record)));
    EXPECT_EQ(SimUltralightImage::compare(*b.card, image), "");

    b.newReader();
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_EQ(typed(read->data()), typed(recordMap()));
    EXPECT_EQ(codes(b.commands()), (std::vector<uint8_t>{0x1B, 0x3A}));
    EXPECT_EQ(b.samInstructions(), (std::vector<uint8_t>{0x01, 0x0E, 0x01, 0x5C}));

    // A second read: PWD_AUTH to the card, VerifyMAC to the SAM, nothing else.
    b.clear();
    ASSERT_TRUE(b.reader->read(0, 0));
    EXPECT_EQ(codes(b.commands()), (std::vector<uint8_t>{0x1B}));
    EXPECT_EQ(b.samInstructions(), (std::vector<uint8_t>{0x5C}));

    // Writing back what was read writes no page, the MAC pages included.
    b.clear();
    CardLogLines log;
    auto same = b.reader->write(read->data());
    auto lines = log.stop();
    ASSERT_TRUE(same) << b.reader->error().what();
    EXPECT_EQ(codes(b.commands()), (std::vector<uint8_t>{0x1B}));
    EXPECT_TRUE(linesInOrder(lines, {"Skipping page (no changes) : 4", "Skipping page (no changes) : 25"}));

    // One changed field: its page and the two MAC pages.
    b.clear();
    VariantMap next = read->data();
    next["storedJourneys/journeys"] = Variant(51);
    auto written = b.reader->write(next);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->data(), next);
    std::vector<uint8_t> pages;
    for (const Bytes& c : b.commands())
        if (c[0] == 0xA2)
            pages.push_back(c[1]);
    EXPECT_EQ(pages, (std::vector<uint8_t>{12, 24, 25}));
}

TEST(PexoLUCTicket, WriteWithoutCarrierKeepsTheInputMap)
{
    Created b;
    VariantMap m = recordMap();
    m.erase("info/carrierId");
    auto written = b.reader->write(m);
    ASSERT_TRUE(written) << b.reader->error().what();
    EXPECT_EQ(written->data(), m);
    EXPECT_EQ(b.card->page(20)[0], 0x00) << "byte 64";
    b.newReader();
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["info/carrierId"].toInt(), 0);
}

// A refused value: no page written, the active card still what the card holds.
TEST(PexoLUCTicket, RefusedInputWritesNothing)
{
    Created b;
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read);
    const json before = SimUltralightImage::dump(*b.card);
    for (const char* key : {"periodPass/days", "info/expiryDate", "usageLog/vehicleId"}) {
        SCOPED_TRACE(key);
        VariantMap m = read->data();
        if (std::string(key) == "usageLog/vehicleId")
            m.erase(key);
        else
            m[key] = Variant(std::string(key) == "periodPass/days" ? "300" : "31.12.2030");
        b.clear();
        EXPECT_FALSE(b.reader->write(m));
        EXPECT_EQ(b.reader->error().what().rfind("serializeData: ", 0), 0u) << b.reader->error().what();
        EXPECT_FALSE(anyWrite(b.commands()));
        EXPECT_EQ(SimUltralightImage::dump(*b.card), before);
        EXPECT_EQ(b.reader->activeCard()->data(), read->data());
    }
}

// A ticket that does not read is not overwritten: the write ends with the
// read's error and sends no WRITE.
TEST(PexoLUCTicket, ForeignTicketIsNotOverwritten)
{
    struct Row {
        const char* name;
        std::function<void(SimUltralightEV1&)> shape;
        const char* error;
    } rows[] = {
        {"another password", [](SimUltralightEV1& c) {
             c.setPassword(0x01020304, 0x0506);
             c.setAuth0(4);
             c.setAccess(0x80);
         }, "verifyPassword: Error authenticating password : 1"},
        {"pages unreadable", [](SimUltralightEV1& c) {
             // The right password, but an MF0UL11 has no pages 20-25.
             c.setPassword(password(c.uid()), pack(c.uid()));
         }, "normalRead: Error reading page (20): "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = std::string(r.name) == "pages unreadable"
                        ? std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL11)
                        : std::make_shared<SimUltralightEV1>();
        r.shape(*card);
        LucBench b(card);
        const json before = SimUltralightImage::dump(*b.card);
        EXPECT_FALSE(b.reader->write(recordMap()));
        EXPECT_EQ(b.reader->error().what().rfind(r.error, 0), 0u) << b.reader->error().what();
        EXPECT_FALSE(anyWrite(b.commands()));
        EXPECT_EQ(SimUltralightImage::dump(*b.card), before);
        EXPECT_FALSE(b.reader->activeCard());
    }
}

// A MAC of 8 zero bytes (what a SAM-less writer leaves) does not read; with
// the right password the write rewrites the record and its MAC.
TEST(PexoLUCTicket, ZeroMacFailsToReadAndIsRepairedByAWrite)
{
    Created b;
    b.card->setPage(24, Bytes(4, 0));
    b.card->setPage(25, Bytes(4, 0));
    EXPECT_FALSE(b.reader->read(0, 0));
    EXPECT_EQ(b.reader->error().what(),
              "verifyMac: " + NFC::MifareSAM::errorToStr(NFC::MifareSAM::AuthenticationError));
    EXPECT_FALSE(b.reader->activeCard()) << "no partial data";

    b.newReader();
    auto written = b.reader->write(recordMap());
    ASSERT_TRUE(written) << b.reader->error().what();
    b.newReader();
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_EQ(typed(read->data()), typed(recordMap()));
}

// A write torn after its first page: the next reader finds the MAC wrong,
// and a write repairs the ticket.
TEST(PexoLUCTicket, TornWriteIsRepaired)
{
    Created b;
    ASSERT_TRUE(b.reader->read(0, 0));
    SimFault tear;
    tear.kind = SimFault::TornWrite;
    tear.command = 0xA2;
    tear.skip = 1;
    b.bench.driver->injectFault(tear);
    EXPECT_FALSE(b.reader->write(recordMap()));
    EXPECT_EQ(b.reader->error().what().rfind("writePages: Error writing page (", 0), 0u)
        << b.reader->error().what();

    b.bench.driver->putCard(b.card);
    b.newReader();
    EXPECT_FALSE(b.reader->read(0, 0));
    EXPECT_EQ(b.reader->error().what().rfind("verifyMac: ", 0), 0u);

    writeAgainAndReadBack(b);
}

// A write on a new ticket torn at each card frame, its read included, with
// the torn frame lost or landed: the ticket reads as before or as written,
// or (one record, one MAC) not at all, and the same write again gives the
// ticket as written.
TEST(PexoLUCTicket, AWriteTornAtEveryFrameIsCompletedByTheNextWrite)
{
    int frames = 0;
    {
        Created b;
        frames = tearsweep::cardFramesOf(*b.bench.driver, [&] {
            ASSERT_TRUE(b.reader->write(recordMap())) << b.reader->error().what();
        });
    }
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        Created b;
        b.bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(b.reader->write(recordMap()));
        b.bench.driver->putCard(b.card);

        b.newReader();
        if (auto read = b.reader->read(0, 0))
            EXPECT_TRUE(typed(read->data()) == blankTicket() || typed(read->data()) == typed(recordMap()));
        else
            EXPECT_EQ(b.reader->error().what().rfind("verifyMac: ", 0), 0u) << b.reader->error().what();

        writeAgainAndReadBack(b);
    });
}

// A create torn at each card frame, its read back included, with the torn
// frame lost or landed (AUTH0 last): either the ticket already reads as
// created, or the next create makes it; the ticket then takes a write.
TEST(PexoLUCTicket, ACreateTornAtEveryFrameIsCompletedByTheNextCreate)
{
    int frames = 0;
    {
        LucBench b;
        frames = tearsweep::cardFramesOf(*b.bench.driver, [&] {
            ASSERT_TRUE(b.reader->create(false)) << b.reader->error().what();
        });
    }
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        LucBench b;
        b.bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(b.reader->create(false));
        b.bench.driver->putCard(b.card);

        b.newReader();
        auto read = b.reader->read(0, 0);
        if (!read || typed(read->data()) != blankTicket()) {
            b.newReader();
            auto created = b.reader->create(false);
            ASSERT_TRUE(created) << b.reader->error().what();
            EXPECT_EQ(typed(created->data()), blankTicket());
        }
        writeAgainAndReadBack(b);
    });
}

TEST(PexoLUCTicket, NoSamNoTicket)
{
    expectNothingWithoutSam<PexoLUC::CardReader>([] { return std::make_shared<SimUltralightEV1>(); }, recordMap());
}

} // namespace
