// A card pulled away at any frame of a write or create stays usable: every
// template's write and create from its acceptance row, torn at each card
// frame in turn (the torn frame lost, and run with only its answer lost),
// through the card manager in process over SimDriver. Each tear point's
// outcome (support/TearSweep.h) must be one the template's entry allows.
// A long operation is split into parts of PartFrames frames, each its own
// case, so that the parts run side by side.

#include "support/TearSweep.h"
#include "support/TemplateRun.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using acceptance::TearOp;
using acceptance::TearOutcome;

constexpr int PartFrames = 16;

// What a tear may leave, per template and operation. parts: the cases the
// sweep is split into (the last one runs to the operation's end). pending:
// the template is not swept yet, and why.
struct Entry {
    const char* name;
    TearOp op;
    std::set<TearOutcome> allowed;
    int parts = 1;
    const char* pending = nullptr;
};

const std::set<TearOutcome> OldOrNew = {TearOutcome::Old, TearOutcome::New};
// Formats with one copy of some data: the next write of the same map repairs it.
const std::set<TearOutcome> Repairable = {TearOutcome::Old, TearOutcome::New, TearOutcome::Mixed,
                                          TearOutcome::Unreadable};
// The read never fails, but may show part of the write until the next one.
const std::set<TearOutcome> OldNewOrMixed = {TearOutcome::Old, TearOutcome::New, TearOutcome::Mixed};
const std::set<TearOutcome> Recreatable = {TearOutcome::New, TearOutcome::Recreated};

const std::vector<Entry> Entries = {
    {"DunmarDES", TearOp::Write, OldOrNew},
    {"PexoDESv2", TearOp::Write, OldOrNew},
    {"PexoDESv2", TearOp::Create, Recreatable, 3},
    // The standard data files (token, serial number, information) are
    // written at once, the backup, value and record files at the commit.
    {"PexoDESv3", TearOp::Write, Repairable},
    {"PexoDESv3", TearOp::Create, Recreatable, 3},
    {"PexoDESv4", TearOp::Write, Repairable},
    {"PexoDESv4", TearOp::Create, Recreatable, 3},
    {"PexoABT", TearOp::Write, Repairable},
    {"PexoABT", TearOp::Create, Recreatable, 2},
    // The card information is a plain standard file, the counter and log
    // go with the commit.
    {"Quamv1", TearOp::Write, Repairable},
    {"Quamv1", TearOp::Create, Recreatable, 1},
    {"KeltoDESv1", TearOp::Create, Recreatable, 2},
    {"RuvDES", TearOp::Write, OldOrNew},
    {"TiraDESv1", TearOp::Write, OldOrNew},
    {"Vek", TearOp::Write, OldOrNew, 2},
    {"Vek", TearOp::Create, Recreatable},
    {"Pelix", TearOp::Write, OldOrNew},
    {"PelixFac", TearOp::Write, OldOrNew},
    // A ticket write keeps a single copy of its pages. The Dunmar and Pexo
    // v2 tickets write the pages that change and their MAC or CRC in one
    // final frame; the Tira ticket's pass and top-up pages, the PexoLUC
    // record and the Ruv sealed record span several frames, so a tear leaves
    // them mixed or failing their MAC or seal until the next write.
    {"DunmarLUC", TearOp::Write, OldOrNew},
    {"DunmarLUC", TearOp::Create, Recreatable, 3},
    {"DunmarLUCv2", TearOp::Write, OldOrNew},
    {"DunmarLUCv2", TearOp::Create, Recreatable, 3},
    {"TiraLUCv1", TearOp::Write, Repairable, 2},
    {"TiraLUCv1", TearOp::Create, Recreatable},
    {"PexoLUC", TearOp::Write, Repairable},
    {"PexoLUC", TearOp::Create, Recreatable, 2},
    {"PexoLUCv2", TearOp::Write, OldOrNew},
    {"PexoLUCv2", TearOp::Create, Recreatable, 3},
    {"RuvLUC", TearOp::Write, Repairable, 2},
    {"RuvLUC", TearOp::Create, Recreatable, 3},
    // The log entry goes first, the purse after it: a tear between leaves
    // the entry without the purse moved, and the same write sent again
    // moves the purse without a second entry.
    {"PexoDESv1", TearOp::Write, OldNewOrMixed},
};

struct Case {
    Entry entry;
    bool ran;
    int part; // 0-based
};

std::string caseText(const Case& c)
{
    return std::string(c.entry.name) + "_" + acceptance::tearOpName(c.entry.op) + (c.ran ? "_run" : "_lost") +
           (c.entry.parts > 1 ? "_part" + std::to_string(c.part + 1) : "");
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << caseText(c);
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const Entry& e : Entries)
        for (bool ran : {false, true})
            for (int part = 0; part < e.parts; ++part)
                out.push_back({e, ran, part});
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return caseText(info.param);
}

class TearSweepInProcess : public ::testing::TestWithParam<Case>
{
};

TEST_P(TearSweepInProcess, EveryTearPointLeavesAnAllowedCard)
{
    const Case& c = GetParam();
    if (c.entry.pending)
        GTEST_SKIP() << c.entry.pending;
    const acceptance::json row = acceptance::loadRow(c.entry.name);
    ASSERT_TRUE(row.is_object()) << "no row file for " << c.entry.name;
    ASSERT_TRUE(acceptance::hasTearOp(row, c.entry.op));
    const bool last = c.part + 1 == c.entry.parts;
    const int first = c.part * PartFrames + 1;
    auto bench = acceptance::makeSimTearBench(row);
    ASSERT_EQ("", bench->start());
    const acceptance::TearSweep sweep =
        acceptance::sweepTears(*bench, row, c.entry.op, c.ran, first, last ? 0 : first + PartFrames - 1);
    ASSERT_EQ("", sweep.error);
    // The parts cover the operation: each reaches a frame, the last its end.
    ASSERT_FALSE(sweep.points.empty()) << "the operation ends before frame " << first << ": fewer parts";
    if (last) {
        EXPECT_LT(sweep.frames, first + PartFrames * 2) << "a long last part: more parts";
    }
    for (const acceptance::TearPoint& p : sweep.points) {
        EXPECT_TRUE(c.entry.allowed.count(p.outcome))
            << "frame " << p.frame << ": " << acceptance::tearOutcomeName(p.outcome) << " (read " << p.read
            << ") " << p.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Templates, TearSweepInProcess, ::testing::ValuesIn(cases()), caseName);

} // namespace
