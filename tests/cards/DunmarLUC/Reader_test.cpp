// The Dunmar ticket readers of both versions on the Ultralight C model with a
// TVM SAM model in slot 0 and an accreditation SAM model in slot 1: create,
// reads by new readers, writes that alternate the layouts with the selector
// last, writes and creates torn at each frame, and what the readers refuse.

#include "DunmarLucBench.h"
#include "nfc/ISO14443.h"
#include "nfc/Ultralight.h"
#include "support/CardLogLines.h"
#include "support/TearLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace DunmarLucTest;

template <class Reader>
struct Version;
template <>
struct Version<DunmarLUC::CardReader> {
    static constexpr int number = 1;
    static constexpr const char* name = "DunmarLUC";
    static constexpr const char* selectorB = "00000001";
};
template <>
struct Version<DunmarLUCv2::CardReader> {
    static constexpr int number = 2;
    static constexpr const char* name = "DunmarLUCv2";
    static constexpr const char* selectorB = "01000000";
};

template <class Reader>
class DunmarLUCReader : public ::testing::Test
{
protected:
    using V = Version<Reader>;

    // The blank ticket of the version, pages 4-31, with the oracle's MACs.
    static Bytes blankTicket()
    {
        const size_t info = V::number == 2 ? 28 : 26;
        const Bytes infoMac = mac(Bytes(28, 0));
        const Bytes padding = V::number == 2 ? Bytes() : Bytes(2, 0);
        const Bytes selector = fromHex(V::selectorB);
        const Bytes m = mac(cat(cat(cat(cat(Bytes(4 + info, 0), infoMac), padding), selector), Bytes(32, 0)));
        Bytes pages = cat(cat(cat(Bytes(4 + info, 0), infoMac), padding), selector);
        return cat(cat(cat(pages, m), m), Bytes(64, 0));
    }

    // A ticket created on a new card.
    static std::shared_ptr<SimUltralightC> createdCard()
    {
        Bench<Reader> b;
        if (!b.reader->create(false))
            throw std::runtime_error("create: " + b.reader->error().what());
        return b.card;
    }

    // The same card as a new object (its pages, key and settings).
    static std::shared_ptr<SimUltralightC> copyOf(const SimUltralightC& card)
    {
        auto copy = std::make_shared<SimUltralightC>(card.uid());
        for (int p = 0; p < card.pageCount(); ++p)
            copy->setPage(p, card.page(p));
        return copy;
    }

    // A ticket holding ticketMap, in layout A.
    static std::shared_ptr<SimUltralightC> writtenCard()
    {
        Bench<Reader> b(createdCard());
        if (!b.reader->read(0, 0) || !b.reader->write(ticketMap(V::number)))
            throw std::runtime_error(b.reader->error().what());
        return b.card;
    }
};

using Readers = ::testing::Types<DunmarLUC::CardReader, DunmarLUCv2::CardReader>;
TYPED_TEST_SUITE(DunmarLUCReader, Readers);

TYPED_TEST(DunmarLUCReader, CreateThenReadWithANewReader)
{
    using V = typename TestFixture::V;
    Bench<TypeParam> b;
    CardLogLines log;
    auto created = b.reader->create(false);
    auto lines = log.stop();
    ASSERT_TRUE(created) << b.reader->error().what();
    EXPECT_EQ(created->name(), V::name);

    // Card key and access first (version 2: its mark before them), then
    // the blank ticket.
    std::vector<int> expected;
    if (V::number == 2)
        expected.push_back(2);
    for (int p : {44, 45, 46, 47, 42, 43})
        expected.push_back(p);
    for (int p : range(4, 32))
        expected.push_back(p);
    EXPECT_EQ(b.writtenPages(), expected);
    EXPECT_EQ(hex(b.card->key()), hex(KatDerivedKey));
    EXPECT_EQ(hex(b.card->page(42)), "05000000");
    EXPECT_EQ(hex(b.card->page(43)), "00000000");
    EXPECT_EQ(b.card->page(2)[2], V::number == 2 ? 0x07 : 0x00);
    EXPECT_EQ(b.card->page(2)[3], 0x00);
    EXPECT_EQ(hex(b.card->pages(4, 28)), hex(TestFixture::blankTicket()));
    EXPECT_TRUE(linesInOrder(lines, {"Creating Card", "Authenticating with default key", "Generating key for",
                                     "Writing card configuration", "Generating MAC signature for 04782E21801D80 "
                                                                   "(size=28, key=61h)",
                                     "(size=72, key=61h)", "Writing default data.", "Operation completed in",
                                     "Reading Card", "Reading Card Layout B", "Verifying MAC signature (size=28, "
                                                                             "key=61h)",
                                     "Verifying MAC signature (size=72, key=61h)"}));

    b.newReader();
    CardLogLines readLog;
    auto read = b.reader->read(0, 0);
    lines = readLog.stop();
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_TRUE(linesInOrder(lines, {"Authenticating using SAM", "Reading Card Layout B"}));
    EXPECT_EQ(b.reader->activeLayout(), 1);
    EXPECT_EQ(read->data().keys().size(), V::number == 2 ? 29u : 28u);
    for (const std::string& key : read->data().keys())
        EXPECT_EQ(read->data()[key].toString(), key == "info/cardElectronicId" ? "00000000000000" : "0") << key;
    EXPECT_EQ(texts(read->data()), texts(created->data()));
}

TYPED_TEST(DunmarLUCReader, WritesAlternateTheLayoutsWithTheSelectorLast)
{
    using V = typename TestFixture::V;
    Bench<TypeParam> b(TestFixture::createdCard());
    ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();

    // B is live: the first write fills A and its MAC (page 14), then pages
    // 4-12, then the selector.
    const VariantMap first = ticketMap(V::number);
    b.clear();
    auto written = b.reader->write(first);
    ASSERT_TRUE(written) << b.reader->error().what();
    std::vector<int> expected = range(16, 24);
    expected.push_back(14);
    for (int p : range(4, 13))
        expected.push_back(p);
    expected.push_back(13);
    EXPECT_EQ(b.writtenPages(), expected);
    EXPECT_EQ(hex(b.card->page(13)), "00000000");
    EXPECT_EQ(b.reader->activeLayout(), 0);
    EXPECT_EQ(texts(written->data()), texts(first));

    b.newReader();
    auto fromA = b.reader->read(0, 0);
    ASSERT_TRUE(fromA) << b.reader->error().what();
    EXPECT_EQ(texts(fromA->data()), texts(first));
    EXPECT_EQ(b.reader->activeLayout(), 0);

    // Only layout fields change: pages 4-12 equal what was read, so B, its
    // MAC (page 15) and the selector are all that is written.
    VariantMap second = first;
    second["counters/alicShort"] = Variant(7);
    second["usageLog/transactionDate"] = Variant(16909060);
    b.clear();
    ASSERT_TRUE(b.reader->write(second)) << b.reader->error().what();
    expected = range(24, 32);
    expected.push_back(15);
    expected.push_back(13);
    EXPECT_EQ(b.writtenPages(), expected);
    EXPECT_EQ(hex(b.card->page(13)), V::selectorB);
    EXPECT_EQ(hex(b.card->pages(24 + 2, 1)), "04030201") << "layout bytes 8-11";

    b.newReader();
    auto fromB = b.reader->read(0, 0);
    ASSERT_TRUE(fromB) << b.reader->error().what();
    EXPECT_EQ(texts(fromB->data()), texts(second));
    EXPECT_EQ(b.reader->activeLayout(), 1);

    // A third write on that reader, after one authentication for both.
    VariantMap third = second;
    third["counters/alicShort"] = Variant(8);
    ASSERT_TRUE(b.reader->write(third)) << b.reader->error().what();
    int authentications = 0;
    for (const Bytes& c : b.commands())
        authentications += !c.empty() && c[0] == 0x1A;
    EXPECT_EQ(authentications, 1);
    b.newReader();
    auto again = b.reader->read(0, 0);
    ASSERT_TRUE(again) << b.reader->error().what();
    EXPECT_EQ(texts(again->data()), texts(third));
}

// A layout write torn at each of its page writes (with none or all of the
// torn page landing): a new reader reads the old data until the selector
// page lands, then the new.
TYPED_TEST(DunmarLUCReader, TornWritesLeaveTheOldLayoutValid)
{
    using V = typename TestFixture::V;
    const auto ticket = TestFixture::writtenCard();
    VariantMap next = ticketMap(V::number);
    next["counters/contractValue"] = Variant(99);
    next["usageLog/routeMachineId"] = Variant(777);
    int writes = 0;
    {
        Bench<TypeParam> b(TestFixture::copyOf(*ticket));
        ASSERT_TRUE(b.reader->read(0, 0));
        b.clear();
        ASSERT_TRUE(b.reader->write(next));
        writes = static_cast<int>(b.writtenPages().size());
    }
    ASSERT_EQ(writes, 10) << "8 layout pages, the MAC, the selector";

    for (int cut = 0; cut < writes; ++cut) {
        for (int kept : {0, 4}) {
            SCOPED_TRACE("torn at write " + std::to_string(cut + 1) + ", " + std::to_string(kept) + " bytes kept");
            Bench<TypeParam> b(TestFixture::copyOf(*ticket));
            auto old = b.reader->read(0, 0);
            ASSERT_TRUE(old) << b.reader->error().what();
            SimFault tear;
            tear.kind = SimFault::TornWrite;
            tear.command = 0xA2;
            tear.skip = cut;
            tear.keptBytes = kept;
            b.bench.driver->injectFault(tear);
            EXPECT_FALSE(b.reader->write(next));

            b.bench.driver->putCard(b.card);
            b.newReader();
            auto after = b.reader->read(0, 0);
            ASSERT_TRUE(after) << b.reader->error().what();
            const bool selectorLanded = cut == writes - 1 && kept == 4;
            EXPECT_EQ(texts(after->data()), texts(selectorLanded ? next : old->data()));
        }
    }
}

// A ticket with a key of its own is issued: create leaves it alone, also
// on a reader that has just read it.
TYPED_TEST(DunmarLUCReader, CreateRefusesAnIssuedTicket)
{
    Bench<TypeParam> b(TestFixture::writtenCard());
    ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
    ASSERT_TRUE(b.reader->authenticated());
    const Bytes before = b.memory();
    b.clear();
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(b.reader->error().code(), 202);
    EXPECT_EQ(b.reader->error().what(), "create: Card already initialized");
    EXPECT_TRUE(b.writtenPages().empty());
    EXPECT_EQ(hex(b.memory()), hex(before));

    b.newReader();
    EXPECT_FALSE(b.reader->create(false));
    EXPECT_EQ(b.reader->error().what(), "create: Card already initialized");
    EXPECT_EQ(hex(b.memory()), hex(before));
    // The ticket still reads.
    b.newReader();
    EXPECT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
}

// Without the SAMs a ticket needs, nothing is written: no TVM SAM stops
// every operation before the card is reached; create also needs the
// accreditation SAM.
TYPED_TEST(DunmarLUCReader, NoTicketWithoutItsSams)
{
    using V = typename TestFixture::V;
    struct Row {
        std::vector<int> slots;
        const char* create;
        bool tvm;
    } rows[] = {
        {{}, "create: No active TVM SAM", false},
        {{1}, "create: No active TVM SAM", false},
        {{1, 2}, "create: No active TVM SAM", false},
        {{0}, "generateAuthKey: SAM missing: minimum required is 2", true},
        {{0, 2}, "generateAuthKey: No active Accrediation SAM", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.slots));
        Bench<TypeParam> b(std::make_shared<SimUltralightC>(KatUid), r.slots);
        const Bytes before = b.memory();
        EXPECT_FALSE(b.reader->create(false));
        EXPECT_EQ(b.reader->error().what(), r.create);
        EXPECT_TRUE(b.writtenPages().empty());
        EXPECT_EQ(hex(b.memory()), hex(before));
        if (r.tvm)
            continue;
        EXPECT_TRUE(b.commands().empty());
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(b.reader->error().what(), "read: No active TVM SAM");
        EXPECT_FALSE(b.reader->write(ticketMap(V::number)));
        EXPECT_EQ(b.reader->error().what(), "write: No active TVM SAM");
        EXPECT_TRUE(b.commands().empty());
    }

    // Nor is a ticket read or written without one.
    const auto ticket = TestFixture::writtenCard();
    Bench<TypeParam> b(TestFixture::copyOf(*ticket), {1});
    EXPECT_FALSE(b.reader->read(0, 0));
    EXPECT_EQ(b.reader->error().what(), "read: No active TVM SAM");
    EXPECT_FALSE(b.reader->write(ticketMap(V::number)));
    EXPECT_EQ(b.reader->error().what(), "write: No active TVM SAM");
    EXPECT_TRUE(b.commands().empty());
}

// A map the layout cannot take fails before any page is written, and the
// reader goes on.
TYPED_TEST(DunmarLUCReader, RefusedMapsWriteNothing)
{
    using V = typename TestFixture::V;
    Bench<TypeParam> b(TestFixture::writtenCard());
    ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
    const Bytes before = b.memory();
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        const char* error;
    } rows[] = {
        {"a missing key", [](VariantMap& m) { m.erase("usageLog/terminalId"); },
         "encodeCardData: Key not found: usageLog/terminalId"},
        {"a missing status", [](VariantMap& m) { m.erase("blockStatusShortNumber"); },
         "encodeCardData: Key not found: blockStatusShortNumber"},
        {"a short electronic id", [](VariantMap& m) { m["info/cardElectronicId"] = Variant("04A1"); },
         "encodeCardData: "},
        // Numbers of the field's range only: none is written as its low bits.
        {"a counter of 256", [](VariantMap& m) { m["counters/alicShort"] = Variant(256); },
         "encodeCardData: Invalid value for 'counters/alicShort': 256"},
        {"a counter of true", [](VariantMap& m) { m["counters/alicShort"] = Variant(true); },
         "encodeCardData: Invalid value for 'counters/alicShort': true"},
        {"a counter that is no number", [](VariantMap& m) { m["counters/alicShort"] = Variant("many"); },
         "encodeCardData: Invalid value for 'counters/alicShort': many"},
        // Null is no number either, in a field of any width: never written as 0.
        {"a null status", [](VariantMap& m) { m["blockStatusShortNumber"] = Variant(); },
         "encodeCardData: Invalid value for 'blockStatusShortNumber': "},
        {"a null issuer", [](VariantMap& m) { m["info/issuerId"] = Variant(); },
         "encodeCardData: Invalid value for 'info/issuerId': "},
        {"a null counter", [](VariantMap& m) { m["counters/alicShort"] = Variant(); },
         "encodeCardData: Invalid value for 'counters/alicShort': "},
        {"a null date", [](VariantMap& m) { m["usageLog/transactionDate"] = Variant(); },
         "encodeCardData: Invalid value for 'usageLog/transactionDate': "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VariantMap m = ticketMap(V::number);
        r.change(m);
        b.clear();
        EXPECT_FALSE(b.reader->write(m));
        EXPECT_EQ(b.reader->error().code(), 202);
        EXPECT_EQ(b.reader->error().what().rfind(r.error, 0), 0u) << b.reader->error().what();
        EXPECT_TRUE(b.writtenPages().empty());
        EXPECT_EQ(hex(b.memory()), hex(before));
    }
    VariantMap good = ticketMap(V::number);
    good["counters/alicShort"] = Variant(1);
    ASSERT_TRUE(b.reader->write(good)) << b.reader->error().what();
    b.newReader();
    auto read = b.reader->read(0, 0);
    ASSERT_TRUE(read) << b.reader->error().what();
    EXPECT_EQ(texts(read->data()), texts(good));
}

// Tickets that do not read. Without the card key a write without a read
// first writes nothing. With it, a ticket whose MACs fail (what a write cut
// off between pages 4-12 and the selector leaves) is written anew from the
// map: the read before it still fails, and the written ticket reads. An
// open card (AUTH0 not written) is left to create.
TYPED_TEST(DunmarLUCReader, TicketsThatDoNotRead)
{
    using V = typename TestFixture::V;
    struct Row {
        const char* name;
        std::function<void(SimUltralightC&)> change;
        const char* error;
        bool rewritten;
    } rows[] = {
        {"a blank card (default key)", [](SimUltralightC& c) { c.setKey(SimUltralightC::DefaultKey); },
         "authenticate: ", false},
        {"a wrong info MAC", [](SimUltralightC& c) { c.setPage(V::number == 2 ? 12 : 11, Bytes(4, 0x00)); },
         "verifySignature: (", true},
        {"a wrong MAC of the live layout", [](SimUltralightC& c) { c.setPage(14, Bytes(4, 0x00)); },
         "verifySignature: (", true},
        {"a changed layout byte", [](SimUltralightC& c) { c.setPage(20, Bytes(4, 0x77)); }, "verifySignature: (",
         true},
        {"a changed status (page 4 needs no key)", [](SimUltralightC& c) { c.setPage(4, Bytes(4, 0x55)); },
         "verifySignature: (", true},
        {"the card key on an open card (a create cut off before AUTH0)",
         [](SimUltralightC& c) {
             c.setAuth0(0x30);
             for (int p = 4; p < 32; ++p)
                 c.setPage(p, Bytes(4, 0x00));
         },
         "verifySignature: (", false},
    };
    const auto ticket = TestFixture::writtenCard();
    VariantMap next = ticketMap(V::number);
    next["blockStatusShortNumber"] = Variant(9u);
    next["counters/alicShort"] = Variant(3);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = TestFixture::copyOf(*ticket);
        r.change(*card);
        Bench<TypeParam> b(card);
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(b.reader->error().what().rfind(r.error, 0), 0u) << b.reader->error().what();
        EXPECT_FALSE(b.reader->activeCard());
        b.newReader();
        const Bytes before = b.memory();
        auto written = b.reader->write(next);
        if (!r.rewritten) {
            EXPECT_FALSE(written);
            EXPECT_EQ(b.reader->error().what().rfind(r.error, 0), 0u) << b.reader->error().what();
            EXPECT_TRUE(b.writtenPages().empty());
            EXPECT_EQ(hex(b.memory()), hex(before));
            EXPECT_FALSE(b.reader->activeCard());
            continue;
        }
        ASSERT_TRUE(written) << b.reader->error().what();
        EXPECT_EQ(texts(written->data()), texts(next));
        b.newReader();
        auto read = b.reader->read(0, 0);
        ASSERT_TRUE(read) << b.reader->error().what();
        EXPECT_EQ(texts(read->data()), texts(next));
    }
}

// Writes torn at each card frame, the reader's read included, with the torn
// frame lost or landed; then the card is put back, read by a new reader,
// and written again with the same map. A write whose pages 4-12 are as on
// the card reads as the old or the new ticket at every tear; one that
// changes them may leave a ticket that reads as neither (its MACs fail) but
// only after the new layout and its MAC are complete, and the next write
// completes it. Never a ticket that no write brings back.
TYPED_TEST(DunmarLUCReader, WritesTornAtEveryFrame)
{
    using V = typename TestFixture::V;
    const auto ticket = TestFixture::writtenCard();
    const VariantMap old = ticketMap(V::number);
    struct Row {
        const char* name;
        std::function<void(VariantMap&)> change;
        bool commonChanges;
    } rows[] = {
        {"layout fields", [](VariantMap& m) { m["counters/contractValue"] = Variant(99); }, false},
        {"the status only", [](VariantMap& m) { m["blockStatusShortNumber"] = Variant(2u); }, true},
        {"status, information and layout",
         [](VariantMap& m) {
             m["blockStatusShortNumber"] = Variant(2u);
             m["info/contractId"] = Variant(0x0A0B0C0Du);
             m["info/ptoReference"] = Variant(0x7F);
             m["usageLog/routeMachineId"] = Variant(777);
         },
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VariantMap next = old;
        r.change(next);
        int frames = 0;
        {
            Bench<TypeParam> b(TestFixture::copyOf(*ticket));
            frames = tearsweep::cardFramesOf(*b.bench.driver, [&] { ASSERT_TRUE(b.reader->write(next)); });
        }
        int unread = 0;
        tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
            Bench<TypeParam> b(TestFixture::copyOf(*ticket));
            b.bench.driver->injectFault(tearsweep::tearFault(tear));
            ASSERT_FALSE(b.reader->write(next));

            b.bench.driver->putCard(b.card);
            b.newReader();
            auto after = b.reader->read(0, 0);
            if (after) {
                EXPECT_THAT(texts(after->data()), ::testing::AnyOf(texts(old), texts(next)));
            } else {
                ++unread;
                EXPECT_TRUE(r.commonChanges) << b.reader->error().what();
                EXPECT_EQ(b.reader->error().what().rfind("verifySignature: (", 0), 0u) << b.reader->error().what();
            }

            b.newReader();
            ASSERT_TRUE(b.reader->write(next)) << b.reader->error().what();
            b.newReader();
            auto again = b.reader->read(0, 0);
            ASSERT_TRUE(again) << b.reader->error().what();
            EXPECT_EQ(texts(again->data()), texts(next));
        });
        // Only the tears between the first of pages 4-12 and the selector.
        if (!r.commonChanges) {
            EXPECT_EQ(unread, 0);
        }
    }
}

// Creates torn at each card frame, the read back included: the card is put
// back and created again, which gives the blank ticket with the card key,
// the access settings and (version 2) the mark, and the ticket takes a write.
TYPED_TEST(DunmarLUCReader, CreatesTornAtEveryFrame)
{
    using V = typename TestFixture::V;
    int frames = 0;
    {
        Bench<TypeParam> b;
        frames = tearsweep::cardFramesOf(*b.bench.driver, [&] { ASSERT_TRUE(b.reader->create(false)); });
    }
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        Bench<TypeParam> b;
        b.bench.driver->injectFault(tearsweep::tearFault(tear));
        ASSERT_FALSE(b.reader->create(false));

        // Read, then created again on the same reader, as the manager does.
        b.bench.driver->putCard(b.card);
        b.newReader();
        if (auto read = b.reader->read(0, 0)) {
            EXPECT_EQ(hex(b.card->pages(4, 28)), hex(TestFixture::blankTicket()));
        }
        auto created = b.reader->create(false);
        ASSERT_TRUE(created) << b.reader->error().what();
        EXPECT_EQ(hex(b.card->key()), hex(KatDerivedKey));
        EXPECT_EQ(hex(b.card->page(42)), "05000000");
        EXPECT_EQ(b.card->page(2)[2], V::number == 2 ? 0x07 : 0x00);
        EXPECT_EQ(hex(b.card->pages(4, 28)), hex(TestFixture::blankTicket()));

        b.newReader();
        ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
        ASSERT_TRUE(b.reader->write(ticketMap(V::number))) << b.reader->error().what();
    });
}

// Creates torn with only the first 2 bytes of the torn frame's page landed,
// at each card frame: the half-written pages (12, 14 and 15 among them) hold
// neither zeros nor the blank ticket's page, and the ticket put back is
// still finished by the next create and then takes a write.
TYPED_TEST(DunmarLUCReader, CreatesHalfWrittenAtEveryFrame)
{
    using V = typename TestFixture::V;
    int frames = 0;
    {
        Bench<TypeParam> b;
        frames = tearsweep::cardFramesOf(*b.bench.driver, [&] { ASSERT_TRUE(b.reader->create(false)); });
    }
    std::set<int> halfWritten;
    for (int frame = 1; frame <= frames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame) + ", 2 bytes landed");
        Bench<TypeParam> b;
        SimFault fault;
        fault.kind = SimFault::TornWrite;
        fault.skip = frame - 1;
        fault.keptBytes = 2;
        b.bench.driver->injectFault(fault);
        ASSERT_FALSE(b.reader->create(false));
        const Bytes pages = b.card->pages(4, 28);
        const Bytes blank = TestFixture::blankTicket();
        for (int page = 0; page < 28; ++page) {
            const Bytes bytes(pages.begin() + page * 4, pages.begin() + page * 4 + 4);
            if (bytes != Bytes(4, 0) && bytes != Bytes(blank.begin() + page * 4, blank.begin() + page * 4 + 4))
                halfWritten.insert(4 + page);
        }

        b.bench.driver->putCard(b.card);
        b.newReader();
        b.reader->read(0, 0);
        auto created = b.reader->create(false);
        ASSERT_TRUE(created) << b.reader->error().what();
        EXPECT_EQ(hex(b.card->key()), hex(KatDerivedKey));
        EXPECT_EQ(hex(b.card->page(42)), "05000000");
        EXPECT_EQ(b.card->page(2)[2], V::number == 2 ? 0x07 : 0x00);
        EXPECT_EQ(hex(b.card->pages(4, 28)), hex(blank));

        b.newReader();
        ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
        ASSERT_TRUE(b.reader->write(ticketMap(V::number))) << b.reader->error().what();
    }
    // Version 1's page 12 holds info MAC bytes in its first two bytes only.
    const std::set<int> expected = V::number == 2 ? std::set<int>{12, 14, 15} : std::set<int>{14, 15};
    for (int page : expected)
        EXPECT_EQ(halfWritten.count(page), 1u) << "page " << page << " was never caught half-written";
}

// What create finishes is only what a create leaves: a protected card on a
// key it cannot authenticate with, or one of its keys whose pages hold more
// than the blank ticket, stays as it is.
TYPED_TEST(DunmarLUCReader, CreateFinishesOnlyUnfinishedTickets)
{
    struct Row {
        const char* name;
        std::function<void(SimUltralightC&)> change;
    } rows[] = {
        {"another key, protected",
         [](SimUltralightC& c) {
             c.setKey(Bytes(16, 0x42));
             c.setAuth0(0x05);
         }},
        {"the card key over a ticket's data",
         [](SimUltralightC& c) {
             c.setKey(KatDerivedKey);
             c.setPage(20, Bytes(4, 0x77));
         }},
        {"the card key, unprotected, over other data",
         [](SimUltralightC& c) {
             c.setKey(KatDerivedKey);
             c.setPage(5, Bytes(4, 0x01));
         }},
        {"part of a key, unprotected, over other data",
         [](SimUltralightC& c) {
             c.setKey(Bytes(16, 0x42));
             c.setPage(30, Bytes(4, 0x01));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto card = std::make_shared<SimUltralightC>(KatUid);
        r.change(*card);
        Bench<TypeParam> b(card);
        const Bytes before = b.memory();
        EXPECT_FALSE(b.reader->create(false));
        EXPECT_EQ(b.reader->error().what(), "create: Card already initialized");
        EXPECT_TRUE(b.writtenPages().empty());
        EXPECT_EQ(hex(b.memory()), hex(before));
    }
}

// The card in the field as the reader facade hands it to the factory.
std::shared_ptr<NFC::Ultralight> ultralightIn(ultralighttest::Bench& bench)
{
    return std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(bench.driver), bench.tag->uid(),
                                             Bytes());
}

TEST(DunmarLUCReaderVersion, ChosenByLockByteZero)
{
    struct Row {
        uint8_t lock0;
        int version;
    } rows[] = {{0x01, 5}, {0x04, 5}, {0x07, 5}, {0x00, 2}, {0xF8, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.lock0));
        auto card = std::make_shared<SimUltralightC>();
        Bytes page = card->page(2);
        page[2] = r.lock0;
        card->setPage(2, page);
        ultralighttest::Bench bench(card);
        EXPECT_EQ(DunmarLUCv2::CardReader::readCardVersion(ultralightIn(bench)),
                  r.version);
    }

    // A card that does not answer counts as version 1.
    auto card = std::make_shared<SimUltralightC>();
    card->setPage(2, {card->page(2)[0], card->page(2)[1], 0x07, 0x00});
    ultralighttest::Bench bench(card);
    bench.driver->injectFault(ultralighttest::lostFrame(0x30));
    CardLogLines log;
    EXPECT_EQ(DunmarLUCv2::CardReader::readCardVersion(ultralightIn(bench)), 2);
    EXPECT_TRUE(linesInOrder(log.stop(), {"[0002] ERROR  "}));
    EXPECT_EQ(DunmarLUCv2::CardReader::readCardVersion(nullptr), 2);
}

} // namespace
