// Vek write: applications of other formats added through the card reader
// factory, the SAM chosen by slot, and what a write cannot do.

#include "cards/PexoDESv4/CardReader.h"
#include "cards/Vek/VekBench.h"
#include "support/CardLogLines.h"
#include "support/TearLoop.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace VekTest;

// One entry under templates/<i>/.
void entry(VariantMap& data, int i, const std::string& name, const std::string& aid)
{
    const std::string prefix = "templates/" + std::to_string(i) + "/";
    data[prefix + "name"] = Variant(name);
    data[prefix + "aid"] = Variant(aid);
}

VariantMap pexoV4Entry()
{
    VariantMap data;
    entry(data, 0, "PexoDESv4", "a9c004");
    data["templates/_size"] = Variant(1);
    return data;
}

// The Pexo card a new reader finds in the container.
std::shared_ptr<RFID::Card> readPexo(VekBench& v)
{
    PexoDESv4::CardReader pexo(v.bench.tag, v.bench.sam);
    return pexo.read(0, 0);
}

TEST(VekWrite, PexoApplicationIsCreatedNextToTheContainersPicc)
{
    VekBench v(container({"123456"}));
    CardLogLines log;
    auto written = v.reader->write(pexoV4Entry());
    ASSERT_TRUE(written) << v.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Vek] Writing Card.", "[Vek] WARN: Creating Application PexoDESv4 with aid : A9C004",
                                          "[PexoDESv4] WARN: Vek card detected", "[Vek] Operation completed in"}));
    EXPECT_EQ(json::parse(R"({"_size": ["Int", "1"], "templates/0/name": ["String", "PexoDESv4"],
        "templates/0/aid": ["String", "a9c004"], "templates/0/sam": ["Int", "0"]})"),
              cardtest::typed(written->data()));

    auto pexo = readPexo(v);
    ASSERT_TRUE(pexo);
    EXPECT_EQ("PexoDESv4", pexo->name());
    EXPECT_EQ(1, pexo->data()["state/status"].toInt());
    EXPECT_TRUE(v.identify()) << "the container stays a container";

    Vek::CardReader fresh(v.bench.tag, {v.bench.sam});
    auto list = fresh.read(0, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(2, list->data()["templates/_size"].toInt());
    EXPECT_EQ("PexoDESv4", list->data()["templates/1/name"].toString());
}

TEST(VekWrite, SamChosenBySlot)
{
    VekBench v(container());
    VariantMap data = pexoV4Entry();
    data["templates/0/sam"] = Variant(0);
    auto written = v.reader->write(data);
    ASSERT_TRUE(written) << v.reader->error().what();
    EXPECT_EQ(0, written->data()["templates/0/sam"].toInt());
    ASSERT_TRUE(readPexo(v));
}

TEST(VekWrite, EntryThatCannotBeAddedFailsTheWriteAfterTheOnesBefore)
{
    struct Row {
        const char* name;
        bool withSam;
        std::function<void(VariantMap&)> second;
        const char* line;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"slot without a SAM", true,
         [](VariantMap& d) {
             entry(d, 1, "PexoDESv3", "a9c003");
             d["templates/1/sam"] = Variant(3);
         },
         "[Vek] ERROR: No active SAM in slot : 3", "write: No active SAM in slot : 3"},
        {"unknown template", true, [](VariantMap& d) { entry(d, 1, "PexoDESv9", "a9c009"); },
         "[Vek] ERROR: Could not find template : PexoDESv9", "createApplication: Could not find template : PexoDESv9"},
        // The Quam card takes over a card of its own keys only.
        {"format that cannot create", true, [](VariantMap& d) { entry(d, 1, "Quamv1", "aade01"); },
         "[Vek] ERROR: Could not create template : Quamv1", "createApplication: Could not create template : Quamv1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VekBench v(container(), r.withSam);
        VariantMap data = pexoV4Entry();
        r.second(data);
        data["templates/_size"] = Variant(2);
        CardLogLines log;
        EXPECT_FALSE(v.reader->write(data));
        EXPECT_TRUE(linesInOrder(log.stop(), {r.line}));
        EXPECT_EQ(202, v.reader->error().code());
        EXPECT_EQ(0u, v.reader->error().what().rfind(r.error, 0)) << v.reader->error().what();
        EXPECT_TRUE(readPexo(v)) << "the entry before stays on the card";
    }
}

// The template name is the host's, of any length: the lines and the error
// text that name it carry it cut with its length, each a few hundred bytes.
TEST(VekWrite, HostsLongTemplateNameIsCutInLinesAndError)
{
    const std::string name(100 * 1024, 'N');
    const std::string shown = Log::cut(name);
    VekBench v(container());
    VariantMap data;
    entry(data, 0, name, "a9c009");
    data["templates/_size"] = Variant(1);
    CardLogLines log;
    EXPECT_FALSE(v.reader->write(data));
    const auto lines = log.stop();
    EXPECT_TRUE(linesInOrder(lines, {"[Vek] WARN: Creating Application " + shown + " with aid : A9C009",
                                     "[Vek] ERROR: Could not find template : " + shown,
                                     "[Vek] ERROR: Operation 'createApplication' failed: Could not find template : " +
                                         shown}));
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);
    EXPECT_EQ(202, v.reader->error().code());
    EXPECT_EQ("createApplication: Could not find template : " + shown, v.reader->error().what());
}

// An add cut off after CreateApplication leaves the application listed but
// without its files: the same map sent again must not take it for added.
TEST(VekWrite, HalfBuiltApplicationIsCompletedByTheNextWrite)
{
    VekBench v(container());
    // The card is gone at the first value file of the new application.
    SimFault gone;
    gone.kind = SimFault::NoAnswer;
    gone.command = 0xCC;
    v.bench.driver->injectFault(gone);
    EXPECT_FALSE(v.reader->write(pexoV4Entry()));
    ASSERT_EQ(1u, v.dump()["applications"].size()) << "the application was made";
    ASSERT_FALSE(readPexo(v));

    CardLogLines log;
    ASSERT_TRUE(v.reader->write(pexoV4Entry())) << v.reader->error().what();
    const auto lines = log.stop();
    EXPECT_TRUE(noLineWith(lines, "already present. Skipping."));
    EXPECT_TRUE(linesInOrder(
        lines, {"[PexoDESv4] WARN: Application already present, not finished by an earlier create. Finishing it.",
                "[Vek] WARN: Application A9C004 is on the card without its state. Writing it."}));
    EXPECT_EQ(1u, v.dump()["applications"].size());
    EXPECT_TRUE(readPexo(v)) << "the application was completed";

    // A card whose application cannot be completed names it.
    VekBench w(container());
    w.bench.driver->injectFault(gone);
    EXPECT_FALSE(w.reader->write(pexoV4Entry()));
    SimFault refused = gone;
    refused.command = 0xCC;
    w.bench.driver->injectFault(refused);
    EXPECT_FALSE(w.reader->write(pexoV4Entry()));
    EXPECT_EQ(202, w.reader->error().code());
    EXPECT_EQ(0u, w.reader->error().what().rfind(
                      "write: Application A9C004 is on the card but PexoDESv4 cannot complete it (", 0))
        << w.reader->error().what();
    EXPECT_FALSE(w.reader->activeCard());
}

// The container's write of its usual map (the application it holds and a new
// PexoDESv4 one) torn at each card frame: the next write of the same map
// leaves the card as an untorn write does, keys and files, and never answers
// success over an application left with the factory key or without its
// state; a write after it changes nothing.
TEST(VekWrite, AddTornAtEveryFrameIsFinishedByTheNextWrite)
{
    VariantMap data;
    entry(data, 0, "QUIV#1110", "123456");
    entry(data, 1, "PexoDESv4", "a9c004");
    data["templates/_size"] = Variant(2);

    VekBench untorn(container({"123456"}));
    const int frames = tearsweep::cardFramesOf(*untorn.bench.driver, [&] {
        ASSERT_TRUE(untorn.reader->write(data)) << untorn.reader->error().what();
    });
    const json written = untorn.dump();
    auto difference = [&](const json& image) {
        const json diff = json::diff(written, image);
        return diff.empty() ? std::string() : diff[0].dump();
    };
    tearsweep::forEachTear(frames, [&](const tearsweep::Tear& tear) {
        VekBench v(container({"123456"}));
        v.bench.driver->injectFault(tearsweep::tearFault(tear));
        EXPECT_FALSE(v.reader->write(data));
        v.putBack();
        ASSERT_TRUE(v.reader->write(data)) << v.reader->error().what();
        EXPECT_EQ("", difference(v.dump()));
        auto pexo = readPexo(v);
        ASSERT_TRUE(pexo);
        EXPECT_EQ(1, pexo->data()["state/status"].toInt());

        v.putBack();
        ASSERT_TRUE(v.reader->write(data)) << v.reader->error().what();
        EXPECT_EQ("", difference(v.dump())) << "the write after the repair";
    });
}

// An application the card holds whole is left alone; one the factory has no
// reader for is left alone as it is, with or without a SAM.
TEST(VekWrite, PresentApplicationsAreLeftAlone)
{
    for (bool withSam : {true, false}) {
        SCOPED_TRACE(withSam ? "with a SAM" : "without SAMs");
        VekBench v(container({"123456"}), withSam);
        VariantMap data;
        entry(data, 0, "QUIV#1110", "123456");
        data["templates/_size"] = Variant(1);
        const json before = v.dump();
        CardLogLines log;
        ASSERT_TRUE(v.reader->write(data)) << v.reader->error().what();
        EXPECT_TRUE(linesInOrder(log.stop(), {"[Vek] Application 123456 already present. Skipping."}));
        EXPECT_EQ(before, v.dump());
    }
    VekBench v(container());
    ASSERT_TRUE(v.reader->write(pexoV4Entry())) << v.reader->error().what();
    const json before = v.dump();
    CardLogLines log;
    ASSERT_TRUE(v.reader->write(pexoV4Entry())) << v.reader->error().what();
    EXPECT_TRUE(linesInOrder(log.stop(), {"[Vek] Application a9c004 already present. Skipping."}));
    EXPECT_EQ(before, v.dump());
}

TEST(VekWrite, WithoutSamsTheFirstEntryFailsWithSlotZero)
{
    VekBench v(container(), false);
    const json before = v.dump();
    EXPECT_FALSE(v.reader->write(pexoV4Entry()));
    EXPECT_EQ("write: No active SAM in slot : 0", v.reader->error().what());
    EXPECT_EQ(before, v.dump());
}

TEST(VekWrite, WritingBackWhatWasReadChangesNothing)
{
    VekBench v(container({"123456"}));
    ASSERT_TRUE(v.reader->write(pexoV4Entry())) << v.reader->error().what();
    auto list = v.reader->read(0, 0);
    ASSERT_TRUE(list);
    const json before = v.dump();
    CardLogLines log;
    auto written = v.reader->write(list->data());
    ASSERT_TRUE(written) << v.reader->error().what();
    EXPECT_TRUE(noLineWith(log.stop(), "Creating Application"));
    EXPECT_EQ(before, v.dump());
    EXPECT_EQ(2, written->data()["_size"].toInt());
    EXPECT_EQ("QUIV#1110", written->data()["templates/0/name"].toString());
}

TEST(VekWrite, NoEntriesLeaveEmptyData)
{
    VekBench v(container({"123456"}));
    ASSERT_TRUE(v.reader->read(0, 0));
    VariantMap data;
    data["templates/_size"] = Variant(0);
    auto written = v.reader->write(data);
    ASSERT_TRUE(written) << v.reader->error().what();
    EXPECT_TRUE(written->data().empty());
}

} // namespace
