// A card pulled away at any frame of a write or create stays usable: every
// template's write (the row's change of every section) and create from its
// acceptance row, torn at each card frame in turn (the torn frame lost, run
// with only its answer lost, and half-written), through the card manager in
// process over SimDriver. Each tear point's outcome (support/TearSweep.h)
// must be one the template's entry in the table allows (support/TearTable.cpp).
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

using acceptance::TearAllowance;
using acceptance::TearMode;
using acceptance::TearOp;

constexpr int PartFrames = 16;

struct Case {
    TearAllowance entry;
    TearMode mode;
    int part; // 0-based
};

std::string caseText(const Case& c)
{
    return std::string(c.entry.name) + "_" + acceptance::tearOpName(c.entry.op) + "_" +
           acceptance::tearModeName(c.mode) +
           (c.entry.parts > 1 ? "_part" + std::to_string(c.part + 1) : "");
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << caseText(c);
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const TearAllowance& e : acceptance::tearTable())
        for (TearMode mode : acceptance::TearModes)
            for (int part = 0; part < e.parts; ++part)
                out.push_back({e, mode, part});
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
    const acceptance::json row = acceptance::loadRow(c.entry.name);
    ASSERT_TRUE(row.is_object()) << "no row file for " << c.entry.name;
    ASSERT_TRUE(acceptance::hasTearOp(row, c.entry.op));
    const bool last = c.part + 1 == c.entry.parts;
    const int first = c.part * PartFrames + 1;
    auto bench = acceptance::makeSimTearBench(row);
    ASSERT_EQ("", bench->start());
    const acceptance::TearSweep sweep =
        acceptance::sweepTears(*bench, row, c.entry.op, c.mode, first, last ? 0 : first + PartFrames - 1);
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

// Every row's write and create has its entry in the table: a new template
// is swept, not passed over.
TEST(TearTable, EveryRowsOperationsHaveAnEntry)
{
    const std::vector<std::string> names = acceptance::rowNames();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        const acceptance::json row = acceptance::loadRow(name);
        for (TearOp op : {TearOp::Write, TearOp::Create})
            if (acceptance::hasTearOp(row, op)) {
                EXPECT_NE(acceptance::tearAllowance(name, op), nullptr) << name << " " << acceptance::tearOpName(op);
            }
    }
}

} // namespace
