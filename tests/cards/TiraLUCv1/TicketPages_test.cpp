// The Tira ticket's page layer against the simulated Ultralight EV1 and the
// commands it received: cache, FAST_READ, READ fallback, skipped writes,
// configuration pages.

#include "TiraBench.h"

#include "support/CardLogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace TiraTest;

// Page p of the ticket holds p, p+1, p+2, p+3.
void fillPages(SimUltralightEV1& card)
{
    // Only pages 4 to 35 get the pattern, so a READ that runs past page 35 brings pages 36 and 37
    // as the simulator holds them, and the tests check only their size.
    for (int p = 4; p <= 35; ++p)
        card.setPage(p, {static_cast<uint8_t>(p), static_cast<uint8_t>(p + 1), static_cast<uint8_t>(p + 2),
                         static_cast<uint8_t>(p + 3)});
}

// Builds the expected bytes for pages first to last inclusive, four per page in the fillPages
// pattern: pages(4, 5) is 04 05 06 07 05 06 07 08.
Bytes pages(int first, int last)
{
    Bytes out;
    for (int p = first; p <= last; ++p)
        out = cat(out, Bytes{static_cast<uint8_t>(p), static_cast<uint8_t>(p + 1), static_cast<uint8_t>(p + 2),
                             static_cast<uint8_t>(p + 3)});
    return out;
}

class TiraTicketPages : public ::testing::Test
{
protected:
    // The fill goes straight into the simulator. clear() then resets what the bench records, so
    // each test's command checks see only the reader's own frames.
    TiraTicketPages()
    {
        fillPages(*bench.card);
        bench.clear();
    }

    // Built with false, the bench has no active SAM, as the no-SAM ticket test shows; the page
    // layer needs none.
    Bench bench{false};
    // Bound once to the first reader. After newReader it no longer names the reader in use, which
    // is why the fallback test takes its own reference.
    TiraLUCv1::CardReader& reader = *bench.reader;
};

TEST_F(TiraTicketPages, OneFastReadForWhatTheCacheLacks)
{
    Bytes out;
    ASSERT_TRUE(reader.readPages(4, 5, out));
    EXPECT_EQ(pages(4, 5), out);
    // 0x3A is FAST_READ with a first and a last page: with an empty cache, pages 4 and 5 cost one
    // frame.
    EXPECT_EQ((std::vector<Bytes>{{0x3A, 4, 5}}), bench.cardCommands());

    bench.clear();
    out.clear();
    CardLogLines capture;
    ASSERT_TRUE(reader.readPages(4, 35, out));
    const auto lines = capture.stop();
    EXPECT_EQ(pages(4, 35), out);
    // Pages 4 and 5 now come from the cache, so the FAST_READ starts at page 6 instead of page 4.
    EXPECT_EQ((std::vector<Bytes>{{0x3A, 6, 35}}), bench.cardCommands());
    EXPECT_TRUE(linesInOrder(lines, {"Reading pages 4 to 35", "[0004] : 04050607 [Cached]",
                                     "[0005] : 05060708 [Cached]", "Fast reading pages 6 to 35", "[0006] : 06070809"}));

    bench.clear();
    out.clear();
    // Pages 10 to 12 were all brought by the previous read, so no frame goes out.
    ASSERT_TRUE(reader.readPages(10, 12, out));
    EXPECT_EQ(pages(10, 12), out);
    EXPECT_TRUE(bench.cardCommands().empty());
}

// READ stands in for a FAST_READ that got no answer, and for one the ticket
// refused: the refusal left the ticket idle, so it is selected again first.
TEST_F(TiraTicketPages, ReadStandsInForAFailedFastRead)
{
    struct Row {
        const char* name;
        bool refused; // the ticket answers FAST_READ with a NAK, else the frame is lost
    };
    for (const Row& row : {Row{"FAST_READ lost", false}, Row{"FAST_READ refused", true}}) {
        SCOPED_TRACE(row.name);
        bench.card->setFastReadRefused(row.refused);
        if (!row.refused) {
            SimFault fault;
            fault.kind = SimFault::NoAnswer;
            fault.command = 0x3A;
            bench.driver->injectFault(fault);
        }
        // A new reader with an empty cache, made after the fault or refusal is set, so its first
        // FAST_READ meets it.
        bench.newReader({});
        TiraLUCv1::CardReader& fresh = *bench.reader;
        const int searches = bench.driver->searches();
        Bytes out;
        ASSERT_TRUE(fresh.readPages(6, 35, out)) << fresh.error().what();
        EXPECT_EQ(pages(6, 35), out);
        // 0x30 is READ, which answers four pages from its start page: eight READs at 6, 10 and on
        // up to 34 cover pages 6 to 37, past the 35 asked for.
        const std::vector<Bytes> expected = {{0x3A, 6, 35}, {0x30, 6},  {0x30, 10}, {0x30, 14}, {0x30, 18},
                                             {0x30, 22},    {0x30, 26}, {0x30, 30}, {0x30, 34}};
        EXPECT_EQ(expected, bench.cardCommands());
        EXPECT_EQ(row.refused ? 1 : 0, bench.driver->searches() - searches) << "selections between the two";
        // The failed FAST_READ is not left as the reader's error.
        EXPECT_EQ(0, fresh.error().code());

        // Every page READ brought is cached, 36 and 37 too.
        bench.clear();
        out.clear();
        ASSERT_TRUE(fresh.readPages(36, 37, out));
        EXPECT_EQ(8u, out.size());
        EXPECT_TRUE(bench.cardCommands().empty());
    }
}

TEST_F(TiraTicketPages, ReadFailures)
{
    SimFault fastRead;
    fastRead.kind = SimFault::NoAnswer;
    fastRead.command = 0x3A;
    bench.driver->injectFault(fastRead);
    SimFault read = fastRead;
    read.command = 0x30;
    // With skip = 1, the first READ (page 4) goes through and the second is lost, so the error
    // names page 8.
    read.skip = 1;
    bench.driver->injectFault(read);
    Bytes out = {0xEE};
    EXPECT_FALSE(reader.readPages(4, 35, out));
    // A failed read leaves out as it was, not half filled.
    EXPECT_EQ(Bytes{0xEE}, out);
    EXPECT_EQ("normalRead: Error reading page (8): 253", reader.error().what());

    // Sets the FAST_READ fault again before fastRead is called on its own, with its map-shaped
    // output.
    bench.driver->injectFault(fastRead);
    std::map<int, Bytes> read4;
    EXPECT_FALSE(reader.fastRead(4, 5, read4));
    EXPECT_EQ("fastRead: Error fast reading pages: 253", reader.error().what());
}

TEST_F(TiraTicketPages, WritesTakeARangeAndSkipUnchangedPages)
{
    // The range ends before last: 4 to 5 is page 4 alone. Of the 8 bytes only the first four are
    // written, and page 5 keeps its fill.
    ASSERT_TRUE(reader.writePages(4, 5, hex("A1A2A3A4 B1B2B3B4")));
    EXPECT_EQ((std::vector<Bytes>{{0xA2, 4, 0xA1, 0xA2, 0xA3, 0xA4}}), bench.cardCommands());
    EXPECT_EQ(hex("A1A2A3A4"), bench.card->page(4));
    EXPECT_EQ(pages(5, 5), bench.card->page(5));

    bench.clear();
    ASSERT_TRUE(reader.writePages(33, 36, hex("01010101 02020202 03030303")));
    const auto commands = bench.cardCommands();
    ASSERT_EQ(3u, commands.size());
    // Each 0xA2 WRITE frame is opcode, page, then four bytes; three groups of four bytes give
    // pages 33, 34 and 35.
    EXPECT_EQ(33, commands[0][1]);
    EXPECT_EQ(35, commands[2][1]);

    // The same bytes again: nothing is sent.
    bench.clear();
    CardLogLines capture;
    ASSERT_TRUE(reader.writePages(33, 36, hex("01010101 02020202 03030303")));
    const auto lines = capture.stop();
    EXPECT_TRUE(bench.cardCommands().empty());
    EXPECT_TRUE(linesInOrder(lines, {"Skipping page (no changes) : 33", "Skipping page (no changes) : 34",
                                     "Skipping page (no changes) : 35"}));

    // Pages read before count as cached: writing what they hold sends nothing.
    Bytes out;
    ASSERT_TRUE(reader.readPages(20, 23, out));
    bench.clear();
    // 20 to 24 means pages 20 to 23, exactly the 16 bytes read.
    ASSERT_TRUE(reader.writePages(20, 24, out));
    EXPECT_TRUE(bench.cardCommands().empty());
    // An empty range succeeds with no data.
    EXPECT_TRUE(reader.writePages(8, 8, Bytes()));
}

TEST_F(TiraTicketPages, AWriteFailureStopsTheRange)
{
    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = 0xA2;
    fault.skip = 1;
    // With skip = 1, the WRITE of page 7 lands and the one for page 8 gets no answer. The range
    // stops there, so pages 9 and 10 are never sent: two frames in all.
    bench.driver->injectFault(fault);
    EXPECT_FALSE(reader.writePages(7, 11, Bytes(16, 0x55)));
    EXPECT_EQ("writePages: Error writing page (8): 253", reader.error().what());
    EXPECT_EQ(Bytes(4, 0x55), bench.card->page(7));
    EXPECT_EQ(pages(8, 8), bench.card->page(8));
    EXPECT_EQ(2u, bench.cardCommands().size());

    // Page 7 is cached as written, page 8 is not.
    bench.clear();
    // Page 7 is skipped as unchanged and only page 8 goes out.
    ASSERT_TRUE(reader.writePages(7, 9, Bytes(8, 0x55)));
    EXPECT_EQ((std::vector<Bytes>{cat(Bytes{0xA2, 8}, Bytes(4, 0x55))}), bench.cardCommands());

    // Two pages need 8 bytes, so 7 are refused.
    EXPECT_FALSE(reader.writePages(4, 6, Bytes(7, 0x00)));
}

TEST_F(TiraTicketPages, ConfigurationIsAlwaysWrittenWholeAndNeverLoggedInClear)
{
    TiraLUCv1::CardReader::Configuration config;
    config.mirror = 0x00;
    config.auth0 = 0x04;
    config.access = 0x00;
    config.vctid = 0x05;
    config.pwd = 0x8A9BACBD;
    config.pack = 0xCEDF;
    CardLogLines capture;
    ASSERT_TRUE(reader.writeConfig(config));
    // The card protects pages 4 on at once: the second write needs the password.
    ASSERT_TRUE(reader.verifyPassword(config.pwd, config.pack));
    ASSERT_TRUE(reader.writeConfig(config));
    const auto lines = capture.stop();
    std::vector<Bytes> commands;
    // Only WRITE frames are kept, which leaves out the PWD_AUTH that verifyPassword sends.
    for (const Bytes& c : bench.cardCommands())
        if (c[0] == 0xA2)
            commands.push_back(c);
    // Four pages for each writeConfig, both times, although the second writes the same bytes.
    // Configuration pages are not skipped as unchanged.
    ASSERT_EQ(8u, commands.size());
    // AUTH0 (page 37) last, after the pages it protects.
    EXPECT_EQ(hex("A2 26 00050000"), commands[0]);
    EXPECT_EQ(hex("A2 27 8A9BACBD"), commands[1]);
    EXPECT_EQ(hex("A2 28 CEDF0000"), commands[2]);
    EXPECT_EQ(hex("A2 25 00000004"), commands[3]);
    EXPECT_EQ(commands[3], commands[7]);
    EXPECT_TRUE(noLineWith(lines, "8A9BACBD"));
    EXPECT_TRUE(noLineWith(lines, "CEDF"));
    // The log numbers pages in decimal and masks page 39, the password, with asterisks.
    EXPECT_TRUE(linesInOrder(lines, {"[0038] : 00050000", "[0039] : ********", "[0037] : 00000004"}));

    TiraLUCv1::CardReader::Configuration back;
    ASSERT_TRUE(reader.readConfig(back));
    EXPECT_EQ(0x04, back.auth0);
    EXPECT_EQ(0x05, back.vctid);
    EXPECT_EQ(0x00, back.access);

    SimFault fault;
    fault.kind = SimFault::NoAnswer;
    fault.command = 0x30;
    bench.driver->injectFault(fault);
    TiraLUCv1::CardReader::Configuration untouched;
    untouched.auth0 = 0x77;
    EXPECT_FALSE(reader.readConfig(untouched));
    // A failed readConfig leaves the struct as it was passed in.
    EXPECT_EQ(0x77, untouched.auth0);
    EXPECT_EQ("readConfig: Error reading page (37): 253", reader.error().what());
}

} // namespace
