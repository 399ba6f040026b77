// The PexoLUCv2 reader on the Ultralight EV1 model: layouts A and B by the
// selector, writes that fill the other copy and switch the selector last,
// tearing after each page of a write, create on a new card and on a ticket,
// creates torn at each card frame,
// a ticket that does not read, and no SAM.

#include "cards/PexoLUCv2/CardReader.h"
#include "sim/SimUltralightImage.h"
#include "support/CardLogLines.h"
#include "support/PexoLucBench.h"
#include "support/TearLoop.h"
#include "V2Images.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace PexoLucTest;
using namespace PexoLucV2Test;
using V2Bench = TicketBench<PexoLUCv2::CardReader>;
using json = nlohmann::json;

// The card model's UID (a function: the model's constant lives in another file).
Bytes uidOf()
{
    return SimUltralight::DefaultUid;
}

// A ticket of the bench's SAM: layout A holds the hand-built layout, B an
// older one; the selector names A.
json ticketImage()
{
    const Bytes Uid = uidOf();
    const Bytes layoutA = fromHex(LayoutHex);
    Bytes layoutB = layoutA;
    layoutB[3] = 0x01; // product 0 remaining value 1
    const Bytes pages = cat(cat(cat(fromHex(StaticHex), cat(layoutA, mac(Uid, layoutA, 4))), layoutB),
                            mac(Uid, layoutB, 4));
    return {
        {"card", "ultralightEV1"},
        {"uid", hex(Uid)},
        {"otp", "02000000"},
        {"pages", {{"4", hex(pages)}, {"37", "00000004 80050000"}}},
        {"pwd", String::format("%08X", password(Uid))},
        {"pack", String::format("%04X", pack(Uid))},
    };
}

std::shared_ptr<SimUltralightEV1> ticket()
{
    return std::dynamic_pointer_cast<SimUltralightEV1>(SimUltralightImage::make(ticketImage()));
}

// The pages of the WRITE commands.
std::vector<int> writtenPages(const std::vector<Bytes>& commands)
{
    std::vector<int> pages;
    for (const Bytes& c : commands)
        if (!c.empty() && c[0] == 0xA2)
            pages.push_back(c[1]);
    return pages;
}

std::vector<int> range(int first, int end)
{
    std::vector<int> r;
    for (int p = first; p < end; ++p)
        r.push_back(p);
    return r;
}

TEST(PexoLUCv2Layouts, WritesAlternateAndTheSelectorComesLast)
{
    V2Bench b(ticket());
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_EQ(read->name(), "PexoLUCv2");
    EXPECT_EQ(typed(read->data()), typed(expectedMap())) << "layout A";
    EXPECT_EQ(b.reader->activeLayout(), 0);
    EXPECT_EQ(codes(b.commands()), (std::vector<uint8_t>{0x1B, 0x3A, 0x3A}));
    EXPECT_EQ(b.commands()[1], (Bytes{0x3A, 4, 11}));
    EXPECT_EQ(b.commands()[2], (Bytes{0x3A, 12, 23}));

    // Unchanged data: pages 4-10 skipped; layout B, its MAC, then the selector.
    b.clear();
    ASSERT_TRUE(b.reader->write(read->data())) << b.reader->error().what();
    std::vector<int> expected = range(24, 36);
    expected.push_back(11);
    EXPECT_EQ(writtenPages(b.commands()), expected);
    EXPECT_EQ(b.commands().back(), (Bytes{0xA2, 11, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(b.reader->activeLayout(), 1);

    // A new reader reads B.
    VariantMap next = read->data();
    next["product0/remainingValue"] = Variant(40);
    next["state/status"] = Variant(2);
    b.newReader();
    auto fromB = b.reader->read(0, 0);
    ASSERT_TRUE(fromB) << b.reader->error().what();
    EXPECT_EQ(b.commands().back(), (Bytes{0x3A, 24, 35}));
    EXPECT_EQ(typed(fromB->data()), typed(read->data()));

    // The next write goes back to A, then the static pages, and ends with
    // the selector at 0.
    b.clear();
    ASSERT_TRUE(b.reader->write(next)) << b.reader->error().what();
    expected = range(12, 24);
    expected.push_back(4);
    expected.push_back(11);
    EXPECT_EQ(writtenPages(b.commands()), expected) << "page 4: the status changed";
    EXPECT_EQ(b.commands().back(), (Bytes{0xA2, 11, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(b.card->page(11), (Bytes{0, 0, 0, 0}));

    b.newReader();
    auto fromA = b.reader->read(0, 0);
    ASSERT_TRUE(fromA) << b.reader->error().what();
    EXPECT_EQ(b.commands().back(), (Bytes{0x3A, 12, 23}));
    EXPECT_EQ(typed(fromA->data()), typed(next));
}

// A write torn at each of its page writes, the page landed whole or half:
// torn while the inactive layout copy or its MAC is written, a new reader
// reads the whole ticket as before; at the selector, as before or as
// written. The static pages have one copy, written after the layout copy:
// a tear among them leaves them part new, the product value still old.
TEST(PexoLUCv2Layouts, TearingLeavesOneWholeCopy)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> changes;
        size_t writes;
    };
    const Case cases[] = {
        {"the layout", {{"product0/remainingValue", 40}, {"usageLog/routeId", 77}}, 13},
        {"the static pages and the layout",
         {{"state/status", 2}, {"topupLog/transactionAmount", 9}, {"product0/remainingValue", 40}, {"usageLog/routeId", 77}},
         15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("a write of ") + c.what);
        VariantMap old, next;
        std::vector<int> pages;
        {
            V2Bench b(ticket());
            auto read = b.reader->read(0, 0);
            ASSERT_TRUE(read);
            old = read->data();
            next = old;
            for (const auto& [key, value] : c.changes)
                next[key] = Variant(value);
            b.clear();
            ASSERT_TRUE(b.reader->write(next));
            pages = writtenPages(b.commands());
        }
        ASSERT_EQ(pages.size(), c.writes) << "the static pages changed, 11 layout pages, the MAC, the selector";

        for (int kept : {4, 2}) {
            for (size_t cut = 0; cut < pages.size(); ++cut) {
                SCOPED_TRACE("torn at the write of page " + std::to_string(pages[cut]) + ", " +
                             std::to_string(kept) + " bytes kept");
                V2Bench b(ticket());
                ASSERT_TRUE(b.reader->read(0, 0));
                b.bench.driver->injectFault(ultralighttest::tornPageWrite(static_cast<int>(cut), kept));
                EXPECT_FALSE(b.reader->write(next));

                b.bench.driver->putCard(b.card);
                b.newReader();
                auto after = b.reader->read(0, 0);
                ASSERT_TRUE(after) << b.reader->error().what();
                const bool isOld = typed(after->data()) == typed(old);
                const bool isNew = typed(after->data()) == typed(next);
                if (pages[cut] >= 4 && pages[cut] <= 10)
                    EXPECT_EQ(after->data()["product0/remainingValue"].toInt(),
                              old["product0/remainingValue"].toInt())
                        << "the old copy";
                else if (pages[cut] == 11)
                    EXPECT_TRUE(isOld || isNew);
                else
                    EXPECT_TRUE(isOld) << "a tear in the layout copy leaves the whole ticket old";
            }
        }
    }
}

// A create torn at each card frame, its read back included, with the torn
// frame lost or landed (the OTP mark first, AUTH0 last): the next create on
// the card finishes the ticket as an untorn create makes it.
TEST(PexoLUCv2Layouts, ACreateTornAtEveryFrameIsCompletedByTheNextCreate)
{
    int frames = 0;
    Bytes created;
    {
        V2Bench b;
        frames = tearsweep::cardFramesOf(*b.bench.driver, [&] {
            ASSERT_TRUE(b.reader->create(false)) << b.reader->error().what();
        });
        created = b.card->pages(0, b.card->pageCount());
    }
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        V2Bench b;
        b.bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(b.reader->create(false));
        b.bench.driver->putCard(b.card);

        // Read, then created again on the same reader, as the manager does:
        // a read that failed has the card found again first (it may have
        // refused the password and gone idle).
        b.newReader();
        if (!b.reader->read(0, 0)) {
            b.bench.select();
            b.reader->resetCardState();
        }
        auto again = b.reader->create(false);
        ASSERT_TRUE(again) << b.reader->error().what();
        EXPECT_EQ(hex(b.card->pages(0, b.card->pageCount())), hex(created));
        b.newReader();
        ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
    });
}

TEST(PexoLUCv2Layouts, CreateOnANewCard)
{
    V2Bench b;
    const Bytes Uid = uidOf();
    auto created = b.reader->create(false);
    ASSERT_TRUE(created) << b.reader->error().what();
    std::vector<int> expected = {3};
    for (int p : range(4, 36))
        expected.push_back(p);
    for (int p : {38, 39, 40, 37})
        expected.push_back(p);
    EXPECT_EQ(writtenPages(b.commands()), expected);

    Bytes staticPages(32, 0x00);
    staticPages[8] = 0x03;
    staticPages[28] = 0x01;
    const Bytes zeros(44, 0x00);
    const Bytes copy = cat(zeros, mac(Uid, zeros, 4));
    json image = {
        {"card", "ultralightEV1"},
        {"otp", "02000000"},
        {"pages", {{"4", hex(cat(cat(staticPages, copy), copy))}, {"37", "00000004 80050000"}}},
        {"pwd", String::format("%08X", password(Uid))},
        {"pack", String::format("%04X", pack(Uid))},
    };
    EXPECT_EQ(SimUltralightImage::compare(*b.card, image), "");

    EXPECT_EQ(created->data().keys().size(), 41u);
    for (const std::string& key : created->data().keys()) {
        SCOPED_TRACE(key);
        const Variant& v = created->data()[key];
        if (key == "info/version")
            EXPECT_EQ(v.toInt(), 3);
        else if (v.type() == Variant::Type::Int)
            EXPECT_EQ(v.toInt(), 0);
        else
            EXPECT_EQ(v.toString(), "1990-01-01T00:00:00Z");
    }
    EXPECT_EQ(b.reader->activeLayout(), 1);
}

TEST(PexoLUCv2Layouts, CreateOnATicketChecksThePasswordAndKeepsTheConfiguration)
{
    V2Bench b(ticket());
    auto created = b.reader->create(false);
    ASSERT_TRUE(created) << b.reader->error().what();
    ASSERT_GE(b.commands().size(), 2u);
    EXPECT_EQ(b.commands()[0], (Bytes{0x30, 3}));
    EXPECT_EQ(b.commands()[1][0], 0x1B) << "the password before any write";
    std::vector<int> expected = {3};
    for (int p : range(4, 36))
        expected.push_back(p);
    EXPECT_EQ(writtenPages(b.commands()), expected) << "no configuration page";
    EXPECT_EQ(created->data()["info/version"].toInt(), 3);

    // A ticket with another password is left alone.
    auto other = ticket();
    other->setPassword(0x01020304, 0x0506);
    V2Bench o(other);
    const json before = SimUltralightImage::dump(*o.card);
    EXPECT_FALSE(o.reader->create(false));
    EXPECT_EQ(o.reader->error().what().rfind("verifyPassword: ", 0), 0u) << o.reader->error().what();
    EXPECT_EQ(SimUltralightImage::dump(*o.card), before);
}

// A ticket that does not read is not written: its error stays.
TEST(PexoLUCv2Layouts, NoWriteAfterAFailedRead)
{
    struct Row {
        const char* name;
        std::function<void(SimUltralightEV1&)> change;
        const char* error;
    } rows[] = {
        {"another password", [](SimUltralightEV1& c) { c.setPassword(0x01020304, 0x0506); }, "verifyPassword: "},
        {"a wrong MAC on the live copy", [](SimUltralightEV1& c) { c.setPage(23, Bytes(4, 0)); },
         "verifySignature: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = ticket();
        r.change(*card);
        V2Bench b(card);
        const json before = SimUltralightImage::dump(*b.card);
        EXPECT_FALSE(b.reader->write(expectedMap()));
        EXPECT_EQ(b.reader->error().what().rfind(r.error, 0), 0u) << b.reader->error().what();
        EXPECT_TRUE(writtenPages(b.commands()).empty());
        EXPECT_EQ(SimUltralightImage::dump(*b.card), before);
        EXPECT_EQ(b.reader->activeLayout(), -1);
    }
}

TEST(PexoLUCv2Layouts, RefusedValuesWriteNothing)
{
    V2Bench b(ticket());
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read);
    const json before = SimUltralightImage::dump(*b.card);
    struct Row {
        const char* key;
        Variant value;
    };
    // Numbers only, in their field's range: true is no 1.
    const Row rows[] = {
        {"usageLog/zone0Id", Variant(17)},
        {"product0/remainingValue", Variant(true)},
        {"state/status", Variant(true)},
        {"state/passengerType", Variant(false)},
        {"product0/initialValue", Variant(true)},
        {"product0/initialValue", Variant(18446744073709551615ULL)},
        {"state/status", Variant(-1)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + r.value.toString());
        VariantMap m = read->data();
        m["usageLog/zone0Id"] = Variant(3);
        m[r.key] = r.value;
        b.clear();
        EXPECT_FALSE(b.reader->write(m));
        EXPECT_EQ(202, b.reader->error().code());
        const std::string shown = r.value.type() == Variant::Type::UInt ? "18446744073709551615" : r.value.toString();
        EXPECT_EQ(b.reader->error().what(), "encodeData: Invalid value for '" + std::string(r.key) + "': " + shown);
        EXPECT_TRUE(writtenPages(b.commands()).empty());
        EXPECT_EQ(SimUltralightImage::dump(*b.card), before);
    }
    VariantMap m = read->data();

    // "usageLog/toStopId": the zones of the card, whatever the map says.
    m["usageLog/toStopId"] = Variant(5);
    CardLogLines log;
    auto written = b.reader->write(m);
    auto lines = log.stop();
    ASSERT_TRUE(written) << b.reader->error().what();
    EXPECT_TRUE(linesInOrder(lines, {"WARN: Invalid field 'usageLog.toStopId'. Skipping writing."}));
    EXPECT_EQ(b.card->page(24 + 34 / 4)[34 % 4], 0x79);
}

TEST(PexoLUCv2Layouts, NoSamNoTicket)
{
    expectNothingWithoutSam<PexoLUCv2::CardReader>(ticket, expectedMap());
}

} // namespace
