// The Tira card write: reloads through the Harlo SAM model, checked on the
// SAM's record and on the card model.

#include "cards/TiraDESv1/TiraBench.h"
#include "support/CardLogLines.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace TiraTest;
using DESFireTest::hex;

// The application whose files the helpers below fetch from the card model.
constexpr uint32_t Aid = 0x415431;

// The golden card read with its logs.
struct Read : TiraBench {
    // The golden card's data from a read of up to 9 records per log; left empty if that read
    // fails.
    VariantMap data;

    explicit Read(const json& image = loadJson("golden.card.json")) : TiraBench(image)
    {
        auto card = reader->read(9, 9);
        if (card)
            data = card->data();
        // Frames of the read are dropped from both the card and the SAM model, so the helpers
        // below see only the write's traffic.
        bench.card->clearFrames();
        bench.harloModel->clearFrames();
    }

    // The data of the Harlo SAM's reload computation and its answer.
    bool reloadFrame(Bytes& data, Bytes& answer) const
    {
        bool seen = false;
        // Keeps the data and reply of the last 0x54 frame; when that reply was empty, the reply of
        // a following 0xC0 (ISO 7816 Get Response) frame takes its place.
        for (const auto& f : bench.harloModel->frames()) {
            if (f.ins == 0x54) {
                data = f.data;
                answer = f.reply;
                seen = true;
            } else if (seen && f.ins == 0xC0 && answer.empty()) {
                answer = f.reply;
            }
        }
        return seen;
    }

    // SAM key references of the card authentications, in order.
    std::vector<int> samKeys() const
    {
        std::vector<int> keys;
        for (const auto& f : bench.harloModel->frames())
            if ((f.ins == 0x0A && !(f.p1 == 0 && f.p2 == 0)) || f.ins == 0x52)
                keys.push_back(f.p1);
        return keys;
    }

    // Read straight from the card model rather than through the reader, so they show what the card
    // holds after the write.
    int32_t value(uint8_t file) const { return bench.card->file(Aid, file).value; }
    const Bytes& bytes(uint8_t file) const { return bench.card->file(Aid, file).data; }
    size_t records(uint8_t file) const { return bench.card->file(Aid, file).records.size(); }
};

// A top-up entry of the host, for the reload of type.
void topup(VariantMap& m, int type, unsigned balance, unsigned amount, unsigned transSN = 8)
{
    // Any earlier top-up entries are erased so the map carries exactly one record; transSN
    // defaults to 8, one above the card's serial number of 7.
    m.erase("topupLog");
    m["topupLog/0/transType"] = Variant(type);
    m["topupLog/0/balance"] = Variant(balance);
    m["topupLog/0/transSN"] = Variant(transSN);
    m["topupLog/0/amount"] = Variant(amount);
    m["topupLog/0/samId"] = Variant("A1B2C3D4E5F60718");
    m["topupLog/0/samTransSN"] = Variant(43u);
    m["topupLog/0/loadingTime"] = Variant("2024-05-10T08:00:00Z");
    m["topupLog/0/discProfileCode"] = Variant(1);
    m["topupLog/0/discountCode"] = Variant(2);
    m["topupLog/0/regionCode"] = Variant(11);
    m["topupLog/0/prodAgencyId"] = Variant(33);
    m["topupLog/0/prodGroupId"] = Variant(3);
    m["topupLog/0/productCode"] = Variant(7);
    m["topupLog/_size"] = Variant(1u);
}

// Returns an empty vector when b has fewer than n bytes, so a short frame fails its comparison
// instead of reading out of range.
Bytes tail(const Bytes& b, size_t n)
{
    return n <= b.size() ? Bytes(b.end() - static_cast<long>(n), b.end()) : Bytes();
}

// Likewise empty unless from + n fits inside b.
Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return from + n <= b.size() ? Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n))
                                : Bytes();
}

TEST(TiraDESv1Write, PurseReloadAndProfileGiveTheSecondGoldenCard)
{
    Read r;
    ASSERT_FALSE(r.data.empty()) << r.reader->error().what();
    VariantMap m = r.data;
    m["balance"] = Variant(2000u);
    m["profileInfo/language"] = Variant("Korean");
    m["profileInfo/saleStatus"] = Variant("maybe");
    // Balance 1500 to 2000 is a type 2 top-up of 500, and the record's balance and amount match
    // that.
    topup(m, 2, 2000, 500);
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();
    EXPECT_EQ("", r.compare(loadJson("golden-written.card.json")));
    // The SAM key references of the card authentications must come exactly in this order.
    EXPECT_EQ((std::vector<int>{53, 51, 52}), r.samKeys()) << "reload, profile, counter and record";

    Bytes input, answer;
    ASSERT_TRUE(r.reloadFrame(input, answer));
    // 0x0C marks the credit here where the debit test shows 0xDC; the amount 500 (0x1F4) follows
    // as F4 01 00 00, least significant byte first.
    EXPECT_EQ(hex("0C 05 F4 01 00 00"), tail(input, 6)) << "the credit as the card gets it";
    EXPECT_EQ(hex("11 22 33 44 55 66 77 88"), slice(input, 3, 8)) << "the card id";
    // Serial number 7, most significant byte first: one below the record's transSN of 8.
    EXPECT_EQ(hex("00 00 00 07"), slice(input, 11, 4)) << "the serial number before this transaction";
    // 2000 is 0x7D0, here big-endian, unlike the little-endian amount at the end.
    EXPECT_EQ(hex("00 00 07 D0"), slice(input, 15, 4)) << "the new balance";
    // The SAM's 52-byte answer: its bytes 39 to 42 become topUpSign as 8 hex digits.
    ASSERT_EQ(52u, answer.size());
    EXPECT_EQ(String::toHex(slice(answer, 39, 4)), card->data()["topUpSign"].toString());

    // The result holds what the card holds.
    const VariantMap& d = card->data();
    // The counter file drops by one per write, so 2100000000 minus the file's value rises from 10
    // to 11 whatever counter value m held.
    EXPECT_EQ(11u, d["counter"].toUInt()) << "the counter file one lower, whatever the host sent";
    EXPECT_EQ(2000u, d["balance"].toUInt());
    EXPECT_EQ("Korean", d["profileInfo/language"].toString());
    // "maybe" is no known sale status, so it comes back as "unknown".
    EXPECT_EQ("unknown", d["profileInfo/saleStatus"].toString());
    // 100000 less the 500 credited gives 99500.
    EXPECT_EQ(99500u, d["samMetadata/valueBal"].toUInt()) << "a purse credit pays out of the SAM's value";
    ASSERT_TRUE(r.reader->activeCard());
    // The reader's active card becomes the write's result.
    EXPECT_EQ(d, r.reader->activeCard()->data());

    // The card held 2 top-up records before this write and 3 after, the new record at index 0.
    auto back = r.reader->read(9, 9);
    ASSERT_TRUE(back) << r.reader->error().what();
    EXPECT_EQ(3u, back->data()["topupLog/_size"].toUInt());
    EXPECT_EQ(8u, back->data()["topupLog/0/transSN"].toUInt());
    EXPECT_EQ("2024-05-10T08:00:00Z", back->data()["topupLog/0/loadingTime"].toString());
}

TEST(TiraDESv1Write, NoReloadCryptogramInTheLog)
{
    Read r;
    VariantMap m = r.data;
    m["balance"] = Variant(1600u);
    topup(m, 2, 1600, 100);
    // Collects log lines until stop(), so only the lines of this write are searched.
    CardLogLines log;
    ASSERT_TRUE(r.reader->write(m)) << r.reader->error().what();
    const std::vector<std::string> lines = log.stop();
    Bytes input, answer;
    ASSERT_TRUE(r.reloadFrame(input, answer));
    ASSERT_EQ(52u, answer.size());
    // The MAC itself goes to the card in clear, as every MAC does.
    const std::string text = String::toHex(answer);
    // The first 32 bytes of the answer are searched for as hex in two 16-byte pieces; the rest,
    // holding the bytes that become topUpSign, is not searched.
    EXPECT_TRUE(noLineWith(lines, text.substr(0, 32)));
    EXPECT_TRUE(noLineWith(lines, text.substr(32, 32)));
}

TEST(TiraDESv1Write, PurseDebit)
{
    Read r;
    VariantMap m = r.data;
    m["balance"] = Variant(1000u);
    topup(m, 2, 1000, 500);
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();
    Bytes input, answer;
    ASSERT_TRUE(r.reloadFrame(input, answer));
    // 0xDC marks the debit where a credit shows 0x0C; the amount bytes stay the positive 500.
    EXPECT_EQ(hex("DC 05 F4 01 00 00"), tail(input, 6));
    // File 5 holds the purse balance: 1500 less 500.
    EXPECT_EQ(1000, r.value(5));
    EXPECT_EQ(1000u, card->data()["balance"].toUInt());
}

TEST(TiraDESv1Write, ProductOneWithItsCount)
{
    Read r;
    VariantMap m = r.data;
    m["products/1/permtTripsCnt"] = Variant(20);
    m["productCount1"] = Variant(17u);
    // Type 9 changes product 1, and the record's amount 1200 is what the SAM input carries in
    // place of a balance.
    topup(m, 9, 0, 1200);
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();

    // Product 1's 32-byte record as it must reach both the SAM input and file 16.
    const Bytes product = hex("30 54 0C 22 04 08 00000000 01 0000 0000 0014 0000 0205 0000 FFFFFFFF 00 0000 0000");
    Bytes input, answer;
    ASSERT_TRUE(r.reloadFrame(input, answer));
    // The SAM input ends with an 8-byte header followed by the 32-byte product record.
    EXPECT_EQ(DESFireTest::cat(hex("3D 10 20 00 00 20 00 00"), product), tail(input, 40));
    EXPECT_EQ(hex("00 00 04 B0"), slice(input, 15, 4)) << "the amount";
    // Product 1 occupies bytes 32 to 63 of file 16; product 0 keeps bytes 0 to 31.
    EXPECT_EQ(product, slice(r.bytes(16), 32, 32));
    EXPECT_EQ(hex("21 4D 0B 21 03 07 3952DB47 00 44A9 001E 0028 005A FF03 016D 00003039 02 0064 00C8"),
              slice(r.bytes(16), 0, 32))
        << "product 0 untouched";
    // productCount1 lands in file 13 as 17, while file 12 keeps 3.
    EXPECT_EQ(17, r.value(13));
    EXPECT_EQ(3, r.value(12));
    EXPECT_EQ(17u, card->data()["productCount1"].toUInt());
    EXPECT_EQ(20, card->data()["products/1/permtTripsCnt"].toInt());
    EXPECT_EQ(8u, card->data()["topUpSign"].toString().size());
}

TEST(TiraDESv1Write, ProductZeroWithItsStartDate)
{
    Read r;
    VariantMap m = r.data;
    m["products/0/startDate"] = Variant("2024-06-01");
    m["prodStartDate0"] = Variant("2024-06-01T06:00:00Z");
    // -100 passed through unsigned; type 8 changes product 0.
    topup(m, 8, 0, static_cast<unsigned>(-100));
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();
    Bytes input, answer;
    ASSERT_TRUE(r.reloadFrame(input, answer));
    EXPECT_EQ(hex("3D 10 00 00 00 20 00 00"), slice(tail(input, 40), 0, 8));
    // 0xFFFFFF9C is -100 in two's complement, most significant byte first.
    EXPECT_EQ(hex("FF FF FF 9C"), slice(input, 15, 4)) << "a signed amount";
    EXPECT_EQ(hex("44 C1"), slice(r.bytes(16), 11, 2));
    // File 14 holds the DateTimeC2 form of 2024-06-01T06:00:00Z as its signed 32-bit value; file
    // 15 stays 0.
    EXPECT_EQ(964845568, r.value(14)) << "the DateTimeC2 bit pattern";
    EXPECT_EQ(0, r.value(15));
    EXPECT_EQ("2024-06-01T06:00:00Z", card->data()["prodStartDate0"].toString());
}

TEST(TiraDESv1Write, AnUnchangedBalanceRunsNoReload)
{
    Read r;
    VariantMap m = r.data;
    // Same balance of 1500 and amount 0: no SAM reload computation and no topUpSign, yet the
    // top-up record is still added (3 records against 2 when no top-up is sent).
    topup(m, 2, 1500, 0);
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();
    Bytes input, answer;
    EXPECT_FALSE(r.reloadFrame(input, answer));
    EXPECT_FALSE(card->data().exists("topUpSign"));
    EXPECT_EQ(3u, r.records(20)) << "the top-up record all the same";
}

TEST(TiraDESv1Write, WithoutATopUpTheCounterStillGoesDown)
{
    Read r;
    VariantMap m = r.data;
    m.erase("topupLog");
    auto card = r.reader->write(m);
    ASSERT_TRUE(card) << r.reader->error().what();
    // With no top-up only key 52 authenticates, yet the counter file still drops: 2099999989 gives
    // counter 11.
    EXPECT_EQ(std::vector<int>{52}, r.samKeys()) << "the counter's key only";
    EXPECT_EQ(2099999989, r.value(26));
    // The top-up log keeps its 2 records.
    EXPECT_EQ(2u, r.records(20));
    EXPECT_FALSE(card->data().exists("topUpSign"));
    EXPECT_EQ(11u, card->data()["counter"].toUInt());
}

TEST(TiraDESv1Write, WhatAWriteCannotCarryIsRefusedBeforeTheCardIsTouched)
{
    struct Case {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
    } cases[] = {
        {"both products changed",
         [](VariantMap& m) {
             m["products/0/permtTripsCnt"] = Variant(41);
             m["products/1/permtTripsCnt"] = Variant(11);
             topup(m, 9, 0, 100);
         },
         "write: Invalid value for 'products': both products changed"},
        {"the other product's count",
         [](VariantMap& m) {
             m["products/1/permtTripsCnt"] = Variant(11);
             m["productCount0"] = Variant(4u);
             topup(m, 9, 0, 100);
         },
         "write: Invalid value for 'productCount0': this write changes product 1"},
        {"the other product's start date",
         [](VariantMap& m) {
             m["prodStartDate1"] = Variant("2024-06-01T00:00:00Z");
             topup(m, 9, 0, 100);
         },
         "write: Invalid value for 'prodStartDate1': this write changes product 0"},
        {"three top-up records",
         [](VariantMap& m) {
             // A record with _size 3 is refused, though topup's own _size of 1 is accepted by the
             // other tests.
             topup(m, 0, 0, 0);
             m["topupLog/_size"] = Variant(3u);
         },
         "write: Invalid value for 'topupLog/_size': 3"},
        {"type 258", [](VariantMap& m) { topup(m, 258, 2000, 500); },
         "write: Invalid value for 'topupLog/0/transType': 258"},
        {"type 3", [](VariantMap& m) { topup(m, 3, 0, 0); }, "write: Unsupported transaction type received!"},
        {"serial number 0",
         [](VariantMap& m) {
             // A changed balance with transSN 0 is refused on the serial number before any purse
             // work.
             m["balance"] = Variant(2000u);
             topup(m, 2, 2000, 500, 0);
         },
         "write: Invalid value for 'topupLog/0/transSN': 0"},
        {"no balance",
         [](VariantMap& m) {
             // Top-up and balance checks pass validation, but the missing balance still stops the
             // write before the card is touched.
             topup(m, 2, 2000, 500);
             m.erase("balance");
         },
         "creditPurseFile: Key not found: balance"},
        {"no count",
         [](VariantMap& m) {
             // Type 10 needs productCount0, so erasing it fails in creditCountFile.
             topup(m, 10, 0, 100);
             m.erase("productCount0");
         },
         "creditCountFile: Key not found: productCount0"},
        {"a profile date that does not parse",
         [](VariantMap& m) { m["profileInfo/startDate"] = Variant("2024-13-01"); },
         "updateCardholderProfile: Invalid value for 'profileInfo/startDate': 2024-13-01"},
        // An object in a number's place of the top-up record is no number,
        // never written as 0.
        {"an object as the record's amount",
         [](VariantMap& m) {
             topup(m, 0, 0, 0);
             m.erase("topupLog/0/amount");
             m["topupLog/0/amount/value"] = Variant(500u);
         },
         "writeTopupLog: Invalid value for 'amount': {\"value\":500}"},
        {"an object as the record's discount code",
         [](VariantMap& m) {
             topup(m, 0, 0, 0);
             m.erase("topupLog/0/discountCode");
             m["topupLog/0/discountCode/code"] = Variant(2);
         },
         "writeTopupLog: Invalid value for 'discountCode': {\"code\":2}"},
    };
    // Each case reads a fresh card; a refused write must send no card frame, leave the dumped
    // image unchanged, set code 202 and still report the SAM's value balance of 100000.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Read r;
        const json before = r.dump();
        VariantMap m = r.data;
        k.change(m);
        EXPECT_FALSE(r.reader->write(m));
        EXPECT_EQ(202, r.reader->error().code());
        EXPECT_EQ(k.error, r.reader->error().what());
        EXPECT_TRUE(r.bench.card->frames().empty());
        EXPECT_EQ(before, r.dump());
        EXPECT_EQ(100000u, r.reader->error().samMetadata()["valueBal"].get<unsigned>());
    }
}

TEST(TiraDESv1Write, ARefusedCommitIsUnconfirmed)
{
    Read r;
    // Every 0xC7 (Commit Transaction) command is answered with the single byte 0x9E, so the card
    // refuses the commit.
    r.bench.wrapper->hook = [](const Bytes& command, Bytes& answer) {
        if (!command.empty() && command[0] == 0xC7)
            answer = {0x9E};
    };
    VariantMap m = r.data;
    m.erase("topupLog");
    EXPECT_FALSE(r.reader->write(m));
    EXPECT_EQ(202, r.reader->error().code());
    EXPECT_EQ("write: unconfirmed", r.reader->error().what());
    // The error still carries the SAM's count balance, 50 here.
    EXPECT_EQ(50u, r.reader->error().samMetadata()["countBal"].get<unsigned>());
}

TEST(TiraDESv1Write, AReaderThatHasNotReadReadsFirst)
{
    TiraBench b;
    // An empty map on a reader that never read: the write reads the card itself, and the counter
    // still drops once.
    auto first = b.reader->write(VariantMap());
    ASSERT_TRUE(first) << b.reader->error().what();
    EXPECT_EQ(11u, first->data()["counter"].toUInt());
    EXPECT_EQ(2099999989, b.bench.card->file(Aid, 26).value);
}

} // namespace
