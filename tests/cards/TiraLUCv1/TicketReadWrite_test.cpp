// The Tira ticket's create, read and write on the simulated Ultralight EV1
// with the Harlo SAM model: the pages and counters on the card, the commands
// it received, the repair of blocks that a torn write left behind, and
// writes and creates torn at each card frame.

#include "TiraBench.h"

#include "cards/HarloTicket/Diversification.h"
#include "support/CardLogLines.h"
#include "support/TearLoop.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace TiraTest;

constexpr uint8_t Write = 0xA2;
constexpr uint8_t PwdAuth = 0x1B;
constexpr uint8_t IncrCnt = 0xA5;

// The password and PACK the SAM derives for the bench's ticket.
void derivedPassword(Bench& bench, uint8_t keySet, uint32_t& password, uint16_t& pack)
{
    const Bytes div = HarloTicket::diversificationInput(ticketUid());
    Bytes out;
    ASSERT_EQ(Harlosam::Success, bench.sam->encryptDecryptData(0x23, 1, keySet, div, true, div, out));
    ASSERT_EQ(8u, out.size());
    password = static_cast<uint32_t>(out[0]) << 24 | static_cast<uint32_t>(out[1]) << 16 |
               static_cast<uint32_t>(out[2]) << 8 | out[3];
    pack = static_cast<uint16_t>(out[6] << 8 | out[7]);
}

std::vector<Bytes> commandsOf(const Bench& bench, uint8_t command)
{
    std::vector<Bytes> out;
    for (const Bytes& c : bench.cardCommands())
        if (!c.empty() && c[0] == command)
            out.push_back(c);
    return out;
}

std::set<int> writtenPages(const Bench& bench)
{
    std::set<int> pages;
    for (const Bytes& c : commandsOf(bench, Write))
        pages.insert(c[1]);
    return pages;
}

std::vector<int> writeOrder(const Bench& bench)
{
    std::vector<int> pages;
    for (const Bytes& c : commandsOf(bench, Write))
        pages.push_back(c[1]);
    return pages;
}

// The section of the data map under prefix.
VariantMap section(const VariantMap& data, const std::string& prefix)
{
    VariantMap out;
    for (const std::string& key : data.keys())
        if (key.rfind(prefix, 0) == 0)
            out[key] = Variant(data[key].toString());
    return out;
}

VariantMap otherData()
{
    VariantMap d = sampleData();
    d["passData/permittedCount"] = 6;
    d["passData/productCode"] = 0x12;
    d["transOD/endStationId"] = 0x0B0C;
    d["value/cardBalance"] = 1000u;
    d["value/counter"] = 77u;
    d["topupLog/reloadOrPassAmt"] = 250u;
    d["topupLog/reloadIndex"] = 5;
    return d;
}

class TiraTicket : public ::testing::Test
{
protected:
    // Issues the blank ticket and writes the sample data on it.
    void issueAndWrite(const VariantMap& data = sampleData())
    {
        ASSERT_TRUE(reader().create(false)) << reader().error().what();
        ASSERT_TRUE(reader().write(data)) << reader().error().what();
    }

    // A new reader for the card in the field, as the factory makes one per card.
    TiraLUCv1::CardReader& fresh()
    {
        bench.newReader({bench.sam});
        return reader();
    }

    TiraLUCv1::CardReader& reader() { return *bench.reader; }

    Bench bench;
};

TEST_F(TiraTicket, CreateIssuesABlankTicket)
{
    CardLogLines capture;
    auto card = reader().create(false);
    const auto lines = capture.stop();
    ASSERT_TRUE(card) << reader().error().what();

    EXPECT_EQ((std::set<int>{4, 5, 37, 38, 39, 40}), writtenPages(bench));
    EXPECT_TRUE(commandsOf(bench, PwdAuth).empty());
    // Issue centre 1, card holder 1, 15 March 2024, key version 1, map version 2, status 1.
    EXPECT_EQ(hex("109C6F61"), bench.card->page(4));
    const Bytes certificate = slice(bench.card->page(5), 0, 2);
    EXPECT_EQ(hex("0000"), slice(bench.card->page(5), 2, 2));
    EXPECT_EQ(Harlosam::Success,
              bench.sam->checkIssueCertUL48(0x20, 1, 1, ticketUid(), hex("1C6F"), certificate));
    uint32_t password = 0;
    uint16_t pack = 0;
    derivedPassword(bench, 1, password, pack);
    EXPECT_EQ(hex("00000004"), bench.card->page(37));
    EXPECT_EQ(hex("00050000"), bench.card->page(38));
    EXPECT_EQ(hex(String::format("%08X", password)), bench.card->page(39));
    EXPECT_EQ(hex(String::format("%04X0000", pack)), bench.card->page(40));
    for (int p = 6; p <= 35; ++p)
        EXPECT_EQ(Bytes(4, 0x00), bench.card->page(p)) << p;

    // Read back without deciphering anything.
    EXPECT_TRUE(bench.samFrames(0xFA).empty());
    EXPECT_TRUE(bench.samFrames(0xF4).empty());
    EXPECT_TRUE(linesInOrder(lines, {"Creating Card...", "1 VKSETissuer(s) found in HSAM", "VKSETissuer[0]: 1",
                                     "Production keyset 1 found in HSAM!", "Empty card ===> Skip password verification",
                                     "New (issued) card ===> Skip data decryption"}));
    EXPECT_TRUE(noLineWith(lines, String::format("%08X", password)));
    const VariantMap& data = card->data();
    EXPECT_EQ(1, data["issueData/issueCenter"].toInt());
    EXPECT_EQ(1, data["issueData/cardHolder"].toInt());
    EXPECT_EQ("2024-03-15", data["issueData/issueDate"].toString());
    EXPECT_EQ(1, data["issueData/keyVersion"].toInt());
    EXPECT_EQ(2, data["issueData/mapVersion"].toInt());
    EXPECT_EQ(1, data["issueData/cardStatus"].toInt());
    EXPECT_EQ(String::toHex(certificate), data["issueData/issueCert"].toString());
    EXPECT_EQ(Variant::Type::UInt, data["samMetadata/valueBal"].type());
}

TEST_F(TiraTicket, CreateIssuesWithTheProductionKeySetWhenTheSamHasIt)
{
    struct Row {
        Bytes keySets;
        uint8_t byte3;
    };
    for (const Row& r : {Row{{0x00, 0x01}, 0x61}, Row{{0x00}, 0x21}}) {
        SCOPED_TRACE(String::toHex(r.keySets));
        Bench b;
        b.model->setIssuerKeyVersion(r.keySets);
        CardLogLines capture;
        ASSERT_TRUE(b.reader->create(false)) << b.reader->error().what();
        const auto lines = capture.stop();
        EXPECT_EQ(r.byte3, b.card->page(4)[3]);
        EXPECT_TRUE(linesInOrder(lines, {String::format("%d VKSETissuer(s) found in HSAM",
                                                        static_cast<int>(r.keySets.size())),
                                         "VKSETissuer[0]: 0"}));
        uint32_t password = 0;
        uint16_t pack = 0;
        derivedPassword(b, r.keySets.back(), password, pack);
        EXPECT_EQ(hex(String::format("%08X", password)), b.card->page(39));
    }
}

TEST_F(TiraTicket, CreateOnAnIssuedTicketChecksThePasswordFirst)
{
    bench.card->setPage(4, hex("109C6F61"));
    bench.card->setPassword(0x01020304, 0x0506);
    bench.card->setAuth0(4);
    bench.clear();
    EXPECT_FALSE(reader().create(false));
    EXPECT_EQ("verifyPassword: Error authenticating password : 1", reader().error().what());
    EXPECT_TRUE(writtenPages(bench).empty());
    EXPECT_EQ(1u, commandsOf(bench, PwdAuth).size());
    EXPECT_EQ(5u, reader().error().samMetadata().size());

    // With the derived password in place, create runs again.
    uint32_t password = 0;
    uint16_t pack = 0;
    derivedPassword(bench, 1, password, pack);
    bench.card->setPassword(password, pack);
    EXPECT_TRUE(fresh().create(false)) << reader().error().what();
}

TEST_F(TiraTicket, KeyVersionsOfTheSamAreNeeded)
{
    Model::Scripted refusal;
    refusal.ins = 0x78;
    refusal.sw = 0x6A82;
    bench.model->script(refusal);
    EXPECT_FALSE(reader().create(false));
    EXPECT_EQ("create: Unable to retrieve VKSETissuer from HSAM", reader().error().what());
    EXPECT_TRUE(writtenPages(bench).empty());
}

TEST_F(TiraTicket, WriteThenReadGivesTheDataBack)
{
    ASSERT_TRUE(reader().create(false));
    bench.clear();
    auto written = reader().write(sampleData());
    ASSERT_TRUE(written) << reader().error().what();
    // Step order: issue word, TPASS to TBACKUP, TPASS, TVALUE to TBACKUP,
    // TVALUE, TTRANS_OD, reload data.
    EXPECT_EQ((std::vector<int>{4, 29, 30, 31, 32, 7, 8, 9, 10, 29, 30, 31, 32, 25, 26, 27, 28, 21, 22, 23, 24, 33,
                                34, 35}),
              writeOrder(bench));
    EXPECT_EQ(1, bench.card->counter(1));
    EXPECT_EQ(1, bench.card->counter(2));
    // The password went to the card once, before any page.
    ASSERT_EQ(1u, commandsOf(bench, PwdAuth).size());
    EXPECT_EQ(PwdAuth, bench.cardCommands().at(0)[0]);
    const Bytes reply = bench.samAnswers(0xF6).at(0);
    EXPECT_EQ(String::toHex(slice(reply, 55, 4)), written->data()["topUpSign"].toString());

    auto back = fresh().read(0, 0);
    ASSERT_TRUE(back) << reader().error().what();
    const VariantMap sample = sampleData();
    for (const std::string& key : sample.keys())
        EXPECT_EQ(sample[key].toString(), back->data()[key].toString()) << key;
    EXPECT_TRUE(back->data()["transOD/bccODresult"].toBool());
    // No repair was needed.
    EXPECT_TRUE(commandsOf(bench, IncrCnt).empty());
    EXPECT_TRUE(commandsOf(bench, Write).empty());
}

TEST_F(TiraTicket, AnUnchangedWriteStillRaisesBothCounters)
{
    issueAndWrite();
    bench.clear();
    ASSERT_TRUE(reader().write(sampleData())) << reader().error().what();
    // TPASS is bound to the next counter value, so only it and TBACKUP change.
    EXPECT_EQ((std::set<int>{7, 8, 9, 10, 29, 30, 31, 32}), writtenPages(bench));
    EXPECT_EQ(2, bench.card->counter(1));
    EXPECT_EQ(2, bench.card->counter(2));

    // Again on the same reader, then read by a new one without any repair.
    ASSERT_TRUE(reader().write(otherData())) << reader().error().what();
    EXPECT_EQ(3, bench.card->counter(2));
    bench.clear();
    auto back = fresh().read(0, 0);
    ASSERT_TRUE(back) << reader().error().what();
    EXPECT_EQ(6, back->data()["passData/permittedCount"].toInt());
    EXPECT_TRUE(commandsOf(bench, IncrCnt).empty());
}

TEST_F(TiraTicket, WriteNeverTouchesTheCertificateOrTheTransactionPages)
{
    issueAndWrite();
    const Bytes page5 = bench.card->page(5);
    for (int p = 11; p <= 20; ++p)
        bench.card->setPage(p, Bytes(4, static_cast<uint8_t>(p)));
    bench.clear();
    ASSERT_TRUE(fresh().write(otherData())) << reader().error().what();
    for (int p : writtenPages(bench))
        EXPECT_TRUE(p != 5 && p != 6 && (p < 11 || p > 20)) << p;
    EXPECT_EQ(page5, bench.card->page(5));
    auto back = fresh().read(0, 0);
    ASSERT_TRUE(back);
    // The usage data stays the card's.
    EXPECT_EQ(11 >> 4, back->data()["usageLog/usingIndex"].toInt());
}

TEST_F(TiraTicket, AWriteWhoseReadFailsWritesNothing)
{
    ASSERT_TRUE(reader().create(false));
    bench.card->setPage(5, hex("FFFF0000"));
    bench.clear();
    EXPECT_FALSE(fresh().write(sampleData()));
    EXPECT_EQ("verifyIssuerCert: (9131) CERTISSUE error", reader().error().what());
    EXPECT_TRUE(writtenPages(bench).empty());
    EXPECT_EQ(0, bench.card->counter(1));
    EXPECT_EQ(5u, reader().error().samMetadata().size());
}

TEST_F(TiraTicket, AWriteThatCannotBeSerialisedWritesNothing)
{
    ASSERT_TRUE(reader().create(false));
    VariantMap data = sampleData();
    data["value/counter"] = 0x1000000u;
    bench.clear();
    EXPECT_FALSE(reader().write(data));
    EXPECT_EQ("serializeValueData: Invalid value for 'value/counter': 16777216", reader().error().what());
    EXPECT_TRUE(writtenPages(bench).empty());
    EXPECT_TRUE(commandsOf(bench, IncrCnt).empty());
}

TEST(TiraTicketNoSam, EveryOperationNeedsTheSam)
{
    Bench bench(false);
    struct Row {
        const char* operation;
        std::function<std::shared_ptr<RFID::Card>(TiraLUCv1::CardReader&)> run;
    };
    const Row rows[] = {
        {"read", [](TiraLUCv1::CardReader& r) { return r.read(0, 0); }},
        {"write", [](TiraLUCv1::CardReader& r) { return r.write(sampleData()); }},
        {"create", [](TiraLUCv1::CardReader& r) { return r.create(false); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.operation);
        EXPECT_FALSE(r.run(*bench.reader));
        EXPECT_EQ(202, bench.reader->error().code());
        EXPECT_EQ(std::string(r.operation) + ": No active SAM", bench.reader->error().what());
        EXPECT_TRUE(bench.cardCommands().empty());
    }
}

// ---------------------------------------------------------------- repair

// A write whose counters did not go up: TPASS on the card is enciphered for
// counter #3 + 1.
void writeWithoutCounters(Bench& bench, const VariantMap& data)
{
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = IncrCnt;
    bench.driver->injectFault(fault);
    EXPECT_FALSE(bench.reader->write(data));
    EXPECT_EQ("writeCounters: Error writing counter #2", bench.reader->error().what());
}

TEST_F(TiraTicket, PassBlockDecipheringWithCounter3PlusOneRaisesTheCounter)
{
    issueAndWrite();
    writeWithoutCounters(bench, otherData());
    bench.clear();
    CardLogLines capture;
    auto back = fresh().read(0, 0);
    const auto lines = capture.stop();
    ASSERT_TRUE(back) << reader().error().what();
    EXPECT_EQ(6, back->data()["passData/permittedCount"].toInt());
    EXPECT_EQ(1, bench.card->counter(1));
    EXPECT_EQ(2, bench.card->counter(2));
    EXPECT_EQ(2, reader().counter3());
    EXPECT_TRUE(writtenPages(bench).empty());
    // Map version 2: the password once, before the retry.
    const auto commands = bench.cardCommands();
    ASSERT_EQ(1u, commandsOf(bench, PwdAuth).size());
    const auto tpass = bench.samFrames(0xFA);
    ASSERT_EQ(2u, tpass.size());
    EXPECT_EQ(hex("00000001"), slice(tpass[0].data, 9, 4));
    EXPECT_EQ(hex("00000002"), slice(tpass[1].data, 9, 4));
    EXPECT_TRUE(linesInOrder(lines, {"Failed to decrypt TPASS data using 'counter3' value ===> Try 'counter3 + 1' value",
                                     "TPASS data successfully decrypted using 'counter3 + 1' value ===> Increase "
                                     "'counter3' value"}));
}

TEST_F(TiraTicket, MapVersionOneSendsNoPasswordForARepair)
{
    VariantMap data = sampleData();
    data["issueData/mapVersion"] = 1;
    issueAndWrite(data);
    VariantMap other = otherData();
    other["issueData/mapVersion"] = 1;
    writeWithoutCounters(bench, other);
    bench.clear();
    auto back = fresh().read(0, 0);
    ASSERT_TRUE(back) << reader().error().what();
    EXPECT_EQ(1, back->data()["issueData/mapVersion"].toInt());
    EXPECT_TRUE(commandsOf(bench, PwdAuth).empty());
    EXPECT_EQ(2, bench.card->counter(2));
}

// TPASS pages broken; TBACKUP holds the block deciphering with counter #3
// (or with counter #3 + 1 when the counters did not go up).
TEST_F(TiraTicket, PassBlockIsRestoredFromTheBackup)
{
    for (bool countersRaised : {true, false}) {
        SCOPED_TRACE(countersRaised ? "TBACKUP with counter #3" : "TBACKUP with counter #3 + 1");
        Bench b;
        bench.driver.swap(b.driver);
        std::swap(bench.card, b.card);
        std::swap(bench.model, b.model);
        std::swap(bench.sam, b.sam);
        std::swap(bench.reader, b.reader);
        issueAndWrite();
        if (!countersRaised)
            writeWithoutCounters(bench, otherData());
        Bytes tpass;
        for (int p = 7; p <= 10; ++p)
            tpass = cat(tpass, bench.card->page(p));
        for (int p = 0; p < 4; ++p) {
            bench.card->setPage(29 + p, slice(tpass, 4 * static_cast<size_t>(p), 4));
            bench.card->setPage(7 + p, Bytes(4, 0xEE));
        }
        const int counter3 = bench.card->counter(2);
        bench.clear();
        auto back = fresh().read(0, 0);
        ASSERT_TRUE(back) << reader().error().what();
        EXPECT_EQ(countersRaised ? 5 : 6, back->data()["passData/permittedCount"].toInt());
        EXPECT_EQ((std::vector<int>{7, 8, 9, 10}), writeOrder(bench));
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ(slice(tpass, 4 * static_cast<size_t>(p), 4), bench.card->page(7 + p));
        EXPECT_EQ(countersRaised ? counter3 : counter3 + 1, bench.card->counter(2));
        if (!countersRaised) {
            // The counter first, then the pages.
            const auto commands = bench.cardCommands();
            size_t incr = commands.size(), write = commands.size();
            for (size_t i = 0; i < commands.size(); ++i) {
                if (commands[i][0] == IncrCnt && incr == commands.size())
                    incr = i;
                if (commands[i][0] == Write && write == commands.size())
                    write = i;
            }
            EXPECT_LT(incr, write);
        }
        EXPECT_EQ(1u, commandsOf(bench, PwdAuth).size());
    }
}

// The model cannot bind TVALUE to a counter it is never given, so a TVALUE
// that deciphers only with counter #2 + 1 is made by refusing the first
// decipherment; broken TVALUE pages make both counter values fail.
TEST_F(TiraTicket, ValueBlockRecoveryRows)
{
    struct Row {
        const char* name;
        bool broken;    // TVALUE pages that decipher with no counter
        int refused;    // the decipherment refused by the SAM, -1 none
        std::vector<int> tried; // counter #2 offsets of the decipherments the SAM ran
        bool counterRaised;
        bool restored;
    };
    const Row rows[] = {
        {"counter #2 + 1", false, 0, {1}, true, false},
        {"TBACKUP with counter #2", true, -1, {0, 1, 0}, false, true},
        {"TBACKUP with counter #2 + 1", true, 2, {0, 1, 1}, true, true},
    };
    issueAndWrite();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.broken)
            for (int p = 25; p <= 28; ++p)
                bench.card->setPage(p, Bytes(4, 0xEE));
        if (r.refused >= 0) {
            SimFault fault;
            fault.kind = SimFault::StatusWord;
            fault.slot = 0;
            fault.command = 0xF4;
            fault.skip = r.refused;
            fault.statusWord = 0x915B;
            bench.driver->injectFault(fault);
        }
        const int counter2 = bench.card->counter(1);
        bench.clear();
        auto back = fresh().read(0, 0);
        bench.driver->clearFaults(0);
        ASSERT_TRUE(back) << reader().error().what();
        EXPECT_EQ(counter2 + (r.counterRaised ? 1 : 0), bench.card->counter(1));
        EXPECT_EQ(r.restored ? (std::vector<int>{25, 26, 27, 28}) : std::vector<int>(), writeOrder(bench));
        std::vector<int> tried;
        for (const auto& f : bench.samFrames(0xF4))
            tried.push_back(static_cast<int>(slice(f.data, 12, 1)[0]) - counter2);
        EXPECT_EQ(r.tried, tried);
        EXPECT_EQ(1u, commandsOf(bench, PwdAuth).size());
        EXPECT_EQ(1, back->data()["value/valueIndex"].toInt() == 3);
    }
}

TEST_F(TiraTicket, ABlockThatDeciphersNowhereGivesNoCard)
{
    issueAndWrite();
    for (int p = 7; p <= 10; ++p)
        bench.card->setPage(p, Bytes(4, 0xEE));
    for (int p = 29; p <= 32; ++p)
        bench.card->setPage(p, Bytes(4, 0xDD));
    bench.clear();
    CardLogLines capture;
    EXPECT_FALSE(fresh().read(0, 0));
    const auto lines = capture.stop();
    EXPECT_EQ("decryptData: (915b) Inconsistence error between UL128 data and card data", reader().error().what());
    const auto metadata = reader().error().samMetadata();
    for (const char* key : {"samTransSN", "countBal", "daysBal", "minutesBal", "valueBal"})
        EXPECT_TRUE(metadata.contains(key)) << key;
    EXPECT_TRUE(writtenPages(bench).empty());
    EXPECT_TRUE(commandsOf(bench, IncrCnt).empty());
    EXPECT_EQ(4u, bench.samFrames(0xFA).size());
    EXPECT_TRUE(linesInOrder(
        lines, {"Failed to decrypt TBACKUP data using 'counter3 + 1' value ===> Card Reading FAILED!"}));
}

TEST_F(TiraTicket, ARepairWhosePasswordIsRefusedGivesNoCard)
{
    issueAndWrite();
    writeWithoutCounters(bench, otherData());
    bench.card->setPassword(0x01010101, 0x0101);
    bench.clear();
    EXPECT_FALSE(fresh().read(0, 0));
    EXPECT_EQ("verifyPassword: Error authenticating password : 1", reader().error().what());
    EXPECT_EQ(1, bench.card->counter(2));
}

// ---------------------------------------------------------------- torn writes

// A write torn at each of its card commands: the next read with a new
// reader gives every section as it was before or as written, and a second
// read finds nothing left to repair.
TEST_F(TiraTicket, ATornWriteIsRepairedByTheNextRead)
{
    issueAndWrite();
    const VariantMap before = fresh().read(0, 0)->data();
    const VariantMap after = otherData();
    // The write's page writes (skipped ones excluded) and its two counter increments.
    bench.clear();
    Bench probe;
    {
        // Count what the write sends on a copy of the ticket.
        ASSERT_TRUE(probe.reader->create(false));
        ASSERT_TRUE(probe.reader->write(sampleData()));
        probe.newReader({probe.sam});
        probe.clear();
        ASSERT_TRUE(probe.reader->write(after));
    }
    const std::vector<int> probeOrder = writeOrder(probe);
    const size_t writes = probeOrder.size();
    ASSERT_GT(writes, 10u);

    struct Tear {
        uint8_t command;
        int skip;
    };
    std::vector<Tear> tears;
    for (size_t i = 0; i < writes; ++i)
        tears.push_back({Write, static_cast<int>(i)});
    tears.push_back({IncrCnt, 0});
    tears.push_back({IncrCnt, 1});

    const std::vector<Bytes> image = [&] {
        std::vector<Bytes> pages;
        for (int p = 0; p <= 40; ++p)
            pages.push_back(bench.card->page(p));
        return pages;
    }();
    const int counter1 = bench.card->counter(1), counter2 = bench.card->counter(2);

    for (const Tear& t : tears) {
        SCOPED_TRACE(String::format("torn %02X after %d", t.command, t.skip));
        for (int p = 4; p <= 40; ++p)
            bench.card->setPage(p, image[static_cast<size_t>(p)]);
        bench.card->setCounter(1, counter1);
        bench.card->setCounter(2, counter2);
        fresh();
        SimFault fault;
        fault.kind = SimFault::TornWrite;
        fault.command = t.command;
        fault.skip = t.skip;
        bench.driver->injectFault(fault);
        EXPECT_FALSE(reader().write(after));
        bench.driver->clearFaults();
        bench.driver->putCard(bench.card);

        auto back = fresh().read(0, 0);
        ASSERT_TRUE(back) << reader().error().what();
        const int tornPage = t.command == Write ? probeOrder[static_cast<size_t>(t.skip)] : 0;
        for (const char* prefix : {"passData/", "value/", "topupLog/"}) {
            // The plain reload data has no second copy: a page torn in it
            // stays torn (the enciphered blocks are the ones kept whole).
            if (std::string(prefix) == "topupLog/" && tornPage >= 33)
                continue;
            const VariantMap got = section(back->data(), prefix);
            EXPECT_TRUE(got == section(before, prefix) || got == section(after, prefix)) << prefix;
        }
        bench.clear();
        auto again = fresh().read(0, 0);
        ASSERT_TRUE(again) << reader().error().what();
        EXPECT_TRUE(commandsOf(bench, Write).empty());
        EXPECT_TRUE(commandsOf(bench, IncrCnt).empty());
        // TBACKUP deciphers as TPASS or TVALUE with the counters now on the card.
        Bytes backup, plain;
        for (int p = 29; p <= 32; ++p)
            backup = cat(backup, bench.card->page(p));
        const Bytes c2 = hex(String::format("%08X", bench.card->counter(1)));
        const Bytes c3 = hex(String::format("%08X", bench.card->counter(2)));
        const bool asPass =
            bench.sam->decryptTpassData(0x21, 1, 1, ticketUid(), c3, backup, plain) == Harlosam::Success;
        const bool asValue =
            bench.sam->decryptTvalueData(0x21, 1, 1, ticketUid(), c2, backup, plain) == Harlosam::Success;
        // Only a tear inside TBACKUP itself leaves it unusable, and then
        // both blocks are whole.
        const bool tornBackup = tornPage >= 29 && tornPage <= 32;
        EXPECT_TRUE(asPass || asValue || tornBackup) << String::toHex(backup);
    }
}

// The card's pages 4-40 and its counters, to put a ticket back as it was.
struct TicketImage {
    std::vector<Bytes> pages;
    int counter1 = 0, counter2 = 0;

    explicit TicketImage(const SimUltralightEV1& card) : counter1(card.counter(1)), counter2(card.counter(2))
    {
        for (int p = 0; p <= 40; ++p)
            pages.push_back(card.page(p));
    }

    void restore(SimUltralightEV1& card) const
    {
        for (int p = 4; p <= 40; ++p)
            card.setPage(p, pages[static_cast<size_t>(p)]);
        card.setCounter(1, counter1);
        card.setCounter(2, counter2);
    }
};

// The first write on an issued ticket torn at each card frame, its read and
// password included, with the torn frame lost or landed. Every block still
// as issued (16 zero bytes) reads as on the issued ticket, so the ticket
// reads with each section as issued or as written, and the same write again
// completes it. The plain trip and reload data have no second copy: a page
// torn inside them is left to that write.
TEST_F(TiraTicket, AFirstWriteTornAtEveryFrameIsCompletedByTheNextWrite)
{
    ASSERT_TRUE(reader().create(false)) << reader().error().what();
    const TicketImage issued(*bench.card);
    auto blank = fresh().read(0, 0);
    ASSERT_TRUE(blank) << reader().error().what();

    fresh();
    const int frames = tearsweep::cardFramesOf(*bench.driver, [&] {
        ASSERT_TRUE(reader().write(sampleData())) << reader().error().what();
    });
    // cardFramesOf cleared the trace: run it once more for the commands.
    issued.restore(*bench.card);
    fresh();
    ASSERT_TRUE(reader().write(sampleData())) << reader().error().what();
    const std::vector<Bytes> commands = bench.cardCommands();
    ASSERT_EQ(static_cast<size_t>(frames), commands.size());
    auto written = fresh().read(0, 0);
    ASSERT_TRUE(written) << reader().error().what();

    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        issued.restore(*bench.card);
        fresh();
        bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(reader().write(sampleData()));
        bench.driver->clearFaults();
        bench.driver->putCard(bench.card);

        auto back = fresh().read(0, 0);
        ASSERT_TRUE(back) << reader().error().what();
        const Bytes& torn = commands[static_cast<size_t>(tear.frame - 1)];
        const int tornPage = torn[0] == Write ? torn[1] : 0;
        for (const char* prefix : {"issueData/", "passData/", "transOD/", "value/", "topupLog/"}) {
            const std::string p = prefix;
            if ((p == "transOD/" && tornPage >= 21 && tornPage <= 24) || (p == "topupLog/" && tornPage >= 33))
                continue;
            const VariantMap got = section(back->data(), prefix);
            EXPECT_TRUE(got == section(blank->data(), prefix) || got == section(written->data(), prefix)) << prefix;
        }

        ASSERT_TRUE(fresh().write(sampleData())) << reader().error().what();
        auto again = fresh().read(0, 0);
        ASSERT_TRUE(again) << reader().error().what();
        for (const char* prefix : {"issueData/", "passData/", "transOD/", "value/", "topupLog/"})
            EXPECT_EQ(section(again->data(), prefix), section(written->data(), prefix)) << prefix;
    });
}

// A create torn at each card frame, its read back included: the card is
// read, and the next create on that reader issues it (password and AUTH0 4
// in place); the ticket takes a write.
TEST(TiraTicketCreate, ACreateTornAtEveryFrameIsCompletedByTheNextCreate)
{
    int frames = 0;
    {
        Bench probe;
        frames = tearsweep::cardFramesOf(*probe.driver, [&] {
            ASSERT_TRUE(probe.reader->create(false)) << probe.reader->error().what();
        });
    }
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        Bench b;
        b.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(b.reader->create(false));
        b.driver->clearFaults();
        b.driver->putCard(b.card);

        // Read, then created again on the same reader, as the manager does.
        b.newReader({b.sam});
        b.reader->read(0, 0);
        ASSERT_TRUE(b.reader->create(false)) << b.reader->error().what();
        uint32_t password = 0;
        uint16_t pack = 0;
        derivedPassword(b, 1, password, pack);
        EXPECT_EQ(hex("00000004"), b.card->page(37));
        EXPECT_EQ(hex(String::format("%08X", password)), b.card->page(39));

        b.newReader({b.sam});
        ASSERT_TRUE(b.reader->write(sampleData())) << b.reader->error().what();
        b.newReader({b.sam});
        auto read = b.reader->read(0, 0);
        ASSERT_TRUE(read) << b.reader->error().what();
        EXPECT_EQ(section(read->data(), "value/"), section(sampleData(), "value/"));
    });
}

// What create takes up again is only what a create leaves: an unprotected
// card with data past page 5 is not issued over without its password.
TEST(TiraTicketCreate, AnUnprotectedCardWithDataIsNotTakenForAnUnfinishedOne)
{
    Bench b;
    b.card->setPage(4, hex("10000000"));
    b.card->setPage(20, hex("01020304"));
    const TicketImage before(*b.card);
    b.newReader({b.sam});
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(b.reader->error().what().rfind("verifyPassword: ", 0), 0u) << b.reader->error().what();
    EXPECT_TRUE(writtenPages(b).empty());
    for (int p = 4; p <= 40; ++p)
        EXPECT_EQ(before.pages[static_cast<size_t>(p)], b.card->page(p)) << p;
}

} // namespace
