// PexoDESv1 writes sent again: a host repeating a write whose answer it
// lost, and a write torn at each of its frames and then sent again. Each
// time the purse and the log ring must agree afterwards: the new balance
// with its entry the newest, counted once, the entry before it kept.

#include "cards/PexoDESv1/V1Bench.h"

#include <gtest/gtest.h>

namespace {

using namespace PexoV1Test;

struct Ring {
    const char* name;
    const char* header; // capacity, size, next as the card holds them
    int sizeAfter;      // after one appended entry
    int nextAfter;
};

// The golden ring (full) and the same slots as a ring still filling up.
const Ring Rings[] = {
    {"full ring", "007300730002", 115, 3},
    {"ring filling up", "007300020002", 3, 3},
};

// The host's change: a debit of 180 with its log entry.
VariantMap debit(VariantMap m)
{
    m["balance"] = Variant(820u);
    m["lastLog/amount"] = Variant(-180);
    m["lastLog/terminalID"] = Variant("T0004");
    m["lastLog/timestamp"] = Variant("20240601120000");
    return m;
}

// The card as a reader that has never seen it reads it.
struct Found {
    VariantMap newest;
    std::string before; // terminal of the entry before the newest
    std::string error;
};

Found readAfresh(V1Bench& b)
{
    Found f;
    auto reader = PexoDESv1::CardReader::make(b.bench.tag, b.bench.sam);
    auto card = reader->read(0, 0);
    if (!card) {
        f.error = reader->error().what();
        return f;
    }
    f.newest = card->data();
    VariantMap older = f.newest;
    if (!reader->readLogEntry(older, 1))
        f.error = reader->error().what();
    f.before = older["lastLog/terminalID"].toString();
    return f;
}

// Balance and log agree: the debit landed once, with its entry.
void expectDebited(V1Bench& b, const Ring& r)
{
    const Found f = readAfresh(b);
    ASSERT_EQ("", f.error);
    VariantMap m = f.newest;
    EXPECT_EQ(820u, m["balance"].toUInt());
    EXPECT_EQ("T0004", m["lastLog/terminalID"].toString());
    EXPECT_EQ(-180, m["lastLog/amount"].toInt());
    EXPECT_EQ(r.sizeAfter, m["logInfo/size"].toInt());
    EXPECT_EQ(r.nextAfter, m["logInfo/next"].toInt());
    EXPECT_EQ("T0003", f.before) << "the entry before the debit's";
}

// Puts the torn card back in the field, as it is presented again.
std::shared_ptr<PexoDESv1::CardReader> presentAgain(V1Bench& b)
{
    b.bench.driver->putCard(b.bench.wrapper);
    int type = 0;
    Bytes uid, ats;
    if (!b.bench.driver->searchTag(type, uid, ats, 30000))
        return nullptr;
    return PexoDESv1::CardReader::make(b.bench.tag, b.bench.sam);
}

TEST(PexoDESv1Retry, WriteSentTwiceAppendsOnce)
{
    for (const Ring& r : Rings) {
        SCOPED_TRACE(r.name);
        V1Bench b(withHeader(loadJson("golden.card.json"), r.header));
        auto card = b.reader->read(0, 0);
        ASSERT_TRUE(card) << b.reader->error().what();
        const VariantMap m = debit(card->data());

        auto first = b.reader->write(m);
        ASSERT_TRUE(first) << b.reader->error().what();
        EXPECT_EQ(r.nextAfter, first->data()["logInfo/next"].toInt());
        // Again on the same reader, as after an answer lost on its way.
        auto second = b.reader->write(m);
        ASSERT_TRUE(second) << b.reader->error().what();
        EXPECT_EQ(r.nextAfter, second->data()["logInfo/next"].toInt()) << "the card's header, not the map's";
        EXPECT_EQ(r.sizeAfter, second->data()["logInfo/size"].toInt());
        expectDebited(b, r);
        // And from a reader that reads the card first.
        auto other = PexoDESv1::CardReader::make(b.bench.tag, b.bench.sam);
        ASSERT_TRUE(other->write(m)) << other->error().what();
        expectDebited(b, r);
    }
}

TEST(PexoDESv1Retry, WriteTornAtEachFrameThenSentAgain)
{
    for (const Ring& r : Rings) {
        SCOPED_TRACE(r.name);
        const json image = withHeader(loadJson("golden.card.json"), r.header);
        size_t frames = 0;
        {
            V1Bench whole(image);
            auto card = whole.reader->read(0, 0);
            ASSERT_TRUE(card) << whole.reader->error().what();
            whole.bench.driver->clearTrace();
            ASSERT_TRUE(whole.reader->write(debit(card->data()))) << whole.reader->error().what();
            for (const SimFrame& f : whole.bench.driver->trace())
                frames += f.link == SimFrame::PICC4 && f.outgoing;
        }
        ASSERT_GE(frames, 4u) << "the debit, the entry, the header, the commit";

        for (size_t cut = 0; cut < frames; ++cut) {
            // A frame lost whole, one whose data begins to land, and one
            // that leaves a log header half written.
            for (int kept : {0, 2, 4}) {
                SCOPED_TRACE("torn at frame " + std::to_string(cut + 1) + ", " + std::to_string(kept) +
                             " bytes kept");
                V1Bench b(image);
                auto card = b.reader->read(0, 0);
                ASSERT_TRUE(card) << b.reader->error().what();
                const VariantMap m = debit(card->data());
                SimFault tear;
                tear.kind = SimFault::TornWrite;
                tear.skip = static_cast<int>(cut);
                tear.keptBytes = kept;
                b.bench.driver->injectFault(tear);
                EXPECT_FALSE(b.reader->write(m));

                auto again = presentAgain(b);
                ASSERT_TRUE(again) << "the card back in the field";
                ASSERT_TRUE(again->write(m)) << again->error().what();
                expectDebited(b, r);
            }
        }
    }
}

} // namespace
