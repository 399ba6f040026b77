// DunmarDES write: sections, contracts and log records on the EV2 card model,
// top-up MACs from the MIFARE SAM model, and the input checks.

#include "cards/DunmarDES/DunmarBench.h"
#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace DunmarTest;

// These are the three commands that change the card; writes() keeps only these, so a test sees the
// exact order of writes and commits.
constexpr uint8_t WriteData = 0x3D, WriteRecord = 0x3B, Commit = 0xC7;

// The golden image with its top-up records sealed, as the read tests use it.
json golden()
{
    return sealTopups(loadJson("golden.card.json"));
}

// The golden card, read with its logs by the bench's reader.
struct Golden : DunmarBench {
    VariantMap data;

    // Reads both logs, up to five records each, and keeps the map. It then clears the card and SAM
    // model frames so each test sees only its own write. data stays empty when the read fails.
    explicit Golden(const json& image = golden(), SamKind kind = SamKind::Mifare) : DunmarBench(image, kind)
    {
        auto card = reader->read(5, 5);
        if (card)
            data = card->data();
        // this-> names the member card, which the local card above hides.
        this->card->clearFrames();
        model->clearFrames();
    }

    std::vector<uint8_t> writes() const
    {
        std::vector<uint8_t> w;
        // Command codes in the order sent, with all other commands dropped.
        for (uint8_t c : card->commandCodes())
            if (c == WriteData || c == WriteRecord || c == Commit)
                w.push_back(c);
        return w;
    }
};

// The log entry of the golden write, with fields left out (written as 0).
VariantMap usageEntry()
{
    VariantMap e;
    // The read-back checks below find this entry by its transactionId, 16909062.
    e["transactionDate"] = Variant(1694500352u);
    e["terminalId"] = Variant(0x2233);
    e["transactionId"] = Variant(16909062u);
    e["amountDebited"] = Variant(300u);
    e["merchantShortNumber"] = Variant(789);
    return e;
}

VariantMap topupEntry()
{
    VariantMap e;
    e["transactionDate"] = Variant(1694500608u);
    // terminalId is given as the text "0x2233", where usageEntry gives the number 0x2233; the
    // write accepts both.
    e["terminalId"] = Variant("0x2233");
    e["transactionId"] = Variant(16909063u);
    e["amountCredited"] = Variant(2000u);
    e["merchantShorthNumber"] = Variant(789);
    return e;
}

// A new entry in front of the ones a read gave: entry 0 is the newest.
void prepend(VariantMap& data, const std::string& log, const VariantMap& entry)
{
    // Entries move from the highest index down, so moving i to i + 1 never overwrites one not yet
    // moved. With n = 2, entry 1 goes to 2 and entry 0 goes to 1; the new entry then takes 0 and
    // the size becomes 3. With n = 0 the loop does nothing.
    const uint64_t n = data[log + "/_size"].toUInt();
    for (uint64_t i = n; i-- > 0;) {
        const Variant old = data.get(log + "/" + std::to_string(i));
        data.erase(log + "/" + std::to_string(i));
        data.set(log + "/" + std::to_string(i + 1), old);
    }
    data.set(log + "/0", Variant(entry));
    data[log + "/_size"] = Variant(n + 1);
}

void setContract2(VariantMap& data)
{
    data["contract2/contractId"] = Variant(4098u);
    // Given in lower case; the card gives it back in upper case as A2B1C2D3E4.
    data["contract2/instanceId"] = Variant("a2b1c2d3e4");
    data["contract2/contractCategory"] = Variant(12);
    data["contract2/contractState"] = Variant(1);
    // 1694500096 is 0x65000500, stored as 00050065 in the contract bytes checked in
    // OneContractWritesItsTwentyThreeBytes.
    data["contract2/contractStateChangeDateTime"] = Variant(1694500096u);
    data["contract2/startDateTime"] = Variant(1694500096u);
    data["contract2/expirationDateTime"] = Variant(1719664640u);
}

TEST(DunmarDESWrite, ChangedMapGivesTheSecondGoldenCard)
{
    Golden g;
    ASSERT_FALSE(g.data.empty()) << g.reader->error().what();
    VariantMap m = g.data;
    m["counters/transactionCounter"] = Variant(8u);
    m["counters/storedValue"] = Variant(98);
    setContract2(m);
    prepend(m, "usageLog", usageEntry());
    prepend(m, "topupLog", topupEntry());

    auto card = g.reader->write(m);
    ASSERT_TRUE(card) << g.reader->error().what();
    // compare returns an empty text when the card matches the expected image.
    EXPECT_EQ("", g.compare(sealTopups(loadJson("golden-written.card.json"))));

    // A new reader reads back what was written, entry 0 as record 0.
    auto back = g.newReader()->read(5, 5);
    ASSERT_TRUE(back);
    EXPECT_EQ(3u, back->data()["usageLog/_size"].toUInt());
    EXPECT_EQ(16909062u, back->data()["usageLog/0/transactionId"].toUInt());
    // The former newest entry is now entry 1.
    EXPECT_EQ(16909060u, back->data()["usageLog/1/transactionId"].toUInt());
    EXPECT_EQ(2000u, back->data()["topupLog/0/amountCredited"].toUInt());
    EXPECT_EQ("A2B1C2D3E4", back->data()["contract2/instanceId"].toString());
    EXPECT_EQ(98, back->data()["counters/storedValue"].toInt());
}

TEST(DunmarDESWrite, StoredValueAloneWritesFileThreeAlone)
{
    Golden g;
    VariantMap m = g.data;
    // With the logs left out, no record is written. Files 1 and 2 are unchanged and skipped, and
    // file 3 is written whole, 64 bytes from offset 0.
    m.erase("usageLog");
    m.erase("topupLog");
    m["counters/storedValue"] = Variant(-7);
    // Collects log lines until stop().
    CardLogLines log;
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    const std::vector<std::string> lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[DunmarDES] Writing Card.", "Skipping file          : id=01, size=  64",
                                     "Skipping file          : id=02, size=  32",
                                     "Writing  'Data'  file  : id=03, size=  64, offset=0", "Commit transaction.",
                                     "Operation completed in"}));
    const std::vector<Bytes> writes = g.framesOf(WriteData);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(3, writes[0].at(1));
    EXPECT_EQ((std::vector<uint8_t>{WriteData, Commit}), g.writes());
    const Bytes& file3 = g.fileData(3);
    // -7 as 32-bit two's complement, least significant byte first, at offset 16 where the stored
    // value sits.
    EXPECT_EQ((Bytes{0xF9, 0xFF, 0xFF, 0xFF}), Bytes(file3.begin() + 16, file3.begin() + 20));
}

TEST(DunmarDESWrite, OneContractWritesItsTwentyThreeBytes)
{
    Golden g;
    const Bytes before = g.fileData(6);
    // A map holding only contract 2 keys; the write leaves the other sections alone.
    VariantMap m;
    setContract2(m);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    const std::vector<Bytes> writes = g.framesOf(WriteData);
    ASSERT_EQ(1u, writes.size());
    // File 6, offset 46, length 23 (both three bytes, least significant first).
    EXPECT_EQ((Bytes{WriteData, 6, 46, 0, 0, 23, 0, 0}), Bytes(writes[0].begin(), writes[0].begin() + 8));
    const Bytes& after = g.fileData(6);
    // Bytes before 46 and from 69 on are untouched: contract 2 fills bytes 46 to 68, and contract
    // 3 starts at 69.
    EXPECT_EQ(Bytes(before.begin(), before.begin() + 46), Bytes(after.begin(), after.begin() + 46));
    EXPECT_EQ(Bytes(before.begin() + 69, before.end()), Bytes(after.begin() + 69, after.end()));
    // 02100000 is contractId 4098, followed by the five id bytes, category 0C and state 01. Then
    // come two dates: 00050065 (0x65000500 = 1694500096) and 00008066 (0x66800000 = 1719664640).
    EXPECT_EQ(CryptoCli::fromHex("02100000A2B1C2D3E40C01000500650005006500008066"),
              Bytes(after.begin() + 46, after.begin() + 69));

    // The active card holds the contract as given, the rest as read.
    EXPECT_EQ("a2b1c2d3e4", g.reader->activeCard()->data()["contract2/instanceId"].toString());
    // Keys the map left out keep the values the read gave.
    EXPECT_EQ(g.data["info/cardType"], g.reader->activeCard()->data()["info/cardType"]);
}

TEST(DunmarDESWrite, UsageEntriesAreAppendedOncePerTransactionInOrder)
{
    Golden g;
    VariantMap m = g.data;
    // older is prepended first, so newer becomes entry 0. Being the newest, newer is written after
    // older, and each record gets its own commit.
    VariantMap older = usageEntry(), newer = usageEntry();
    older["transactionId"] = Variant(900u);
    newer["transactionId"] = Variant(901u);
    prepend(m, "usageLog", older);
    prepend(m, "usageLog", newer);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    // The two entries the read gave are not appended again.
    EXPECT_EQ((std::vector<uint8_t>{WriteRecord, Commit, WriteRecord, Commit}), g.writes());

    auto back = g.newReader()->read(5, 0);
    ASSERT_TRUE(back) << g.reader->error().what();
    EXPECT_EQ(4u, back->data()["usageLog/_size"].toUInt());
    // The two new entries come first, newest first, then the two the card already held.
    for (auto [n, id] : {std::pair<int, unsigned>{0, 901}, {1, 900}, {2, 16909060}, {3, 16909059}})
        EXPECT_EQ(id, back->data()["usageLog/" + std::to_string(n) + "/transactionId"].toUInt()) << n;
    EXPECT_EQ(0u, back->data()["usageLog/0/contractId"].toUInt()) << "a field left out is 0";
}

TEST(DunmarDESWrite, ReadMapWrittenBackWritesOnlyTheCommit)
{
    Golden g;
    // The unchanged map makes no data or record write, and the card dump stays the same; only the
    // commit is sent.
    const json before = g.dump();
    ASSERT_TRUE(g.reader->write(g.data)) << g.reader->error().what();
    EXPECT_EQ(before, g.dump());
    EXPECT_EQ((std::vector<uint8_t>{Commit}), g.writes());
}

TEST(DunmarDESWrite, TopupEntryCarriesTheSamMac)
{
    Golden g;
    // A map holding only the new top-up entry.
    VariantMap m;
    m.set("topupLog/0", Variant(topupEntry()));
    m["topupLog/_size"] = Variant(1u);
    ASSERT_TRUE(g.reader->write(m)) << g.reader->error().what();
    // records() lists the newest first, so front() is the record just written. Its bytes 27 to 30
    // must equal the openssl CMAC of bytes 0 to 26.
    const Bytes newest = g.records(8).front();
    EXPECT_EQ(sealed(Bytes(newest.begin(), newest.begin() + 27)), newest);

    // Offline key 0x71, version 0, not diversified; a 4-byte MAC over 27 bytes.
    bool activated = false, generated = false;
    // activated tracks the latest activation frame. So generated holds only when the 0x7C frame
    // follows an activation of entry 0x71, version 0, with P1 0, and its data is the record's
    // first 27 bytes.
    for (const auto& f : g.model->frames()) {
        if (f.ins == 0x01 && f.data == Bytes{0x71, 0x00})
            activated = f.p1 == 0x00;
        if (f.ins == 0x7C)
            generated = activated && f.p2 == 4 && f.data == Bytes(newest.begin(), newest.begin() + 27);
    }
    EXPECT_TRUE(generated);
}

TEST(DunmarDESWrite, RefusedInputLeavesCardAndActiveCardAlone)
{
    // Each case starts from a fresh golden card and also raises the transaction counter, so a
    // write that got past the checks would send frames. Every refusal must give error 202 with
    // exactly this text, send nothing, and leave the card and the active card as they were.
    struct Case {
        const char* name;
        void (*change)(VariantMap&);
        const char* error;
    } cases[] = {
        {"changed section lacks a key",
         [](VariantMap& m) {
             // Changing cardType makes the info section one to write, and a section to write needs
             // every one of its keys, here issuerId.
             m["info/cardType"] = Variant(9);
             m.erase("info/issuerId");
         },
         "writeCardInfo: Key not found: info/issuerId"},
        {"byte field of 256", [](VariantMap& m) { m["info/cardIteration"] = Variant(256); },
         "writeCardInfo: Invalid value for 'info/cardIteration': 256"},
        {"stored value beyond 32 signed bits", [](VariantMap& m) { m["counters/storedValue"] = Variant(2147483648u); },
         "writeCardCounters: Invalid value for 'counters/storedValue': 2147483648"},
        // A host's number past 63 bits arrives as a wrapped unsigned value.
        {"stored value wrapped past 64 bits",
         [](VariantMap& m) { m["counters/storedValue"] = Variant(18446744073709551516ULL); },
         "writeCardCounters: Invalid value for 'counters/storedValue': 18446744073709551516"},
        {"stored value of all 64 bits",
         [](VariantMap& m) { m["counters/storedValue"] = Variant(18446744073709551615ULL); },
         "writeCardCounters: Invalid value for 'counters/storedValue': 18446744073709551615"},
        {"stored value true", [](VariantMap& m) { m["counters/storedValue"] = Variant(true); },
         "writeCardCounters: Invalid value for 'counters/storedValue': true"},
        {"negative counter", [](VariantMap& m) { m["counters/alic"] = Variant(-1); },
         "writeCardCounters: Invalid value for 'counters/alic': -1"},
        {"state not a number", [](VariantMap& m) { m["state/blockStatus"] = Variant("blocked"); },
         "writeCardState: Invalid value for 'state/blockStatus': blocked"},
        {"short instance id", [](VariantMap& m) { m["contract4/instanceId"] = Variant("A4B1"); },
         "writeContracts: Invalid value for 'contract4/instanceId': A4B1"},
        {"contract lacks a field",
         [](VariantMap& m) {
             // contract1 is rebuilt with contractId alone, and the error names instanceId.
             m.erase("contract1");
             m["contract1/contractId"] = Variant(5u);
         },
         "writeContracts: Key not found: contract1/instanceId"},
        {"usage field not a number",
         [](VariantMap& m) {
             // Entry 0 gets a text amount, and an entry 2 is added with a size of 3. The error
             // names the field alone, without log or index.
             m["usageLog/0/amountDebited"] = Variant("ten");
             m["usageLog/2/transactionId"] = Variant(1u);
             m["usageLog/_size"] = Variant(3u);
         },
         "writeUsageLog: Invalid value for 'amountDebited': ten"},
        {"top-up field too wide", [](VariantMap& m) { m["topupLog/0/terminalType"] = Variant(300); },
         "writeTopupLog: Invalid value for 'terminalType': 300"},
        {"log size not a number", [](VariantMap& m) { m["usageLog/_size"] = Variant("two"); },
         "writeUsageLog: Invalid value for 'usageLog/_size': two"},
        {"log size beyond any list", [](VariantMap& m) { m["usageLog/_size"] = Variant(4000000000u); },
         "writeUsageLog: Invalid value for 'usageLog/_size': 4000000000"},
    };
    // 2147483648 is 2^31, one past the largest 32-bit signed value, and 18446744073709551516 is
    // 2^64 - 100. 256 is past the one byte cardIteration holds, and A4B1 is two bytes where the
    // instance id holds five.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Golden g;
        const json before = g.dump();
        const VariantMap active = g.reader->activeCard()->data();
        VariantMap m = g.data;
        // A change that would be written, had the input been right.
        m["counters/transactionCounter"] = Variant(99u);
        c.change(m);
        EXPECT_FALSE(g.reader->write(m));
        EXPECT_EQ(202, g.reader->error().code());
        EXPECT_EQ(c.error, std::string(g.reader->error().what()));
        EXPECT_TRUE(g.card->frames().empty()) << "nothing sent to the card";
        EXPECT_EQ(before, g.dump());
        ASSERT_TRUE(g.reader->activeCard());
        EXPECT_EQ(active, g.reader->activeCard()->data());
    }
}

TEST(DunmarDESWrite, TopupEntriesNeedAMifareSam)
{
    // Free access: without a SAM the reader gets at the files with key 0.
    DunmarBench b(freeAccess(golden()), SamKind::None);
    auto card = b.reader->read(0, 0);
    ASSERT_TRUE(card) << b.reader->error().what();
    const json before = b.dump();
    b.card->clearFrames();
    VariantMap m = card->data();
    m["counters/transactionCounter"] = Variant(99u);
    m.set("topupLog/0", Variant(topupEntry()));
    m["topupLog/_size"] = Variant(1u);
    // The top-up entry needs a MAC. With no MIFARE SAM the write fails before any frame is sent,
    // the counter change included.
    EXPECT_FALSE(b.reader->write(m));
    EXPECT_EQ("generateSignature: No active MIFARE SAM", std::string(b.reader->error().what()));
    EXPECT_TRUE(b.card->frames().empty()) << "no MAC of zeros, nothing written";
    EXPECT_EQ(before, b.dump());

    // Without top-up entries the same reader writes.
    m.erase("topupLog");
    ASSERT_TRUE(b.reader->write(m)) << b.reader->error().what();
    // A new reader reads 99 back, so this write was committed.
    EXPECT_EQ(99u, b.newReader()->read(0, 0)->data()["counters/transactionCounter"].toUInt());
}

TEST(DunmarDESWrite, CardFailureDropsTheActiveCard)
{
    Golden g;
    VariantMap m = g.data;
    m["counters/transactionCounter"] = Variant(9u);
    prepend(m, "usageLog", usageEntry());
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    // The card gives no answer to WriteRecord.
    fault.command = WriteRecord;
    g.driver->injectFault(fault);
    EXPECT_FALSE(g.reader->write(m));
    EXPECT_EQ(0u, std::string(g.reader->error().what()).find("writeRecord:")) << g.reader->error().what();
    EXPECT_FALSE(g.reader->activeCard()) << "the next write reads the card first";
    // 7 is the counter the golden card held; the failed write left the change uncommitted.
    EXPECT_EQ(7u, g.newReader()->read(0, 0)->data()["counters/transactionCounter"].toUInt())
        << "nothing committed";
}

} // namespace
