// tear-sweep: every template's write and create torn at each card frame in
// turn, the torn frame lost, run and half-written; prints one table row per
// template and operation, the tear points worth a look, and the outcomes
// outside the template's entry of the table (support/TearTable.cpp).
//
//   tear-sweep [--in-process] [--write] [--create] [TEMPLATE...]
//
// Without templates: every template with a row in tests/acceptance/templates.
// --in-process runs the card manager over SimDriver instead of the built
// varnel, twn4-sim and mosquitto. Exit status 1 when any tear point is
// BRICKED, UNFINISHED or outside the table, or a sweep could not run.

#include "support/MosquittoBroker.h"
#include "support/TearSweep.h"
#include "support/TemplateRun.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace acceptance;

bool bad(TearOutcome o)
{
    return o == TearOutcome::Bricked || o == TearOutcome::Unfinished || o == TearOutcome::Unflagged;
}

} // namespace

int main(int argc, char** argv)
{
    bool inProcess = false;
    std::vector<TearOp> ops;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--in-process")
            inProcess = true;
        else if (a == "--write")
            ops.push_back(TearOp::Write);
        else if (a == "--create")
            ops.push_back(TearOp::Create);
        else if (a.rfind("-", 0) == 0) {
            std::cerr << "usage: tear-sweep [--in-process] [--write] [--create] [TEMPLATE...]\n";
            return 2;
        } else
            names.push_back(a);
    }
    if (ops.empty())
        ops = {TearOp::Write, TearOp::Create};
    if (names.empty())
        names = rowNames();
    if (!inProcess && !varnel_test::MosquittoBroker::available()) {
        std::cerr << "tear-sweep: mosquitto is not installed (or use --in-process)\n";
        return 2;
    }

    int status = 0;
    std::cout << "| template | operation | frames | torn frame lost | torn frame run | torn frame half-written "
                 "|\n|---|---|---|---|---|---|\n"
              << std::flush;
    std::vector<std::string> details;
    std::vector<std::string> outside;
    for (const std::string& name : names) {
        const json row = loadRow(name);
        if (!row.is_object()) {
            std::cerr << "tear-sweep: no row for " << name << "\n";
            status = 1;
            continue;
        }
        for (TearOp op : ops) {
            if (row.contains("pending") || !hasTearOp(row, op))
                continue;
            std::vector<TearSweep> sweeps;
            for (TearMode mode : TearModes) {
                auto bench = inProcess ? makeSimTearBench(row) : makeBinaryTearBench(row);
                const std::string why = bench->start();
                TearSweep failed;
                failed.error = why;
                sweeps.push_back(why.empty() ? sweepTears(*bench, row, op, mode) : failed);
            }
            std::cout << tearSummary(name, op, sweeps) << "\n" << std::flush;
            if (op == TearOp::Write && !sweeps[0].changes.empty())
                details.push_back(name + " write changes: " + sweeps[0].changes);
            const TearAllowance* allowance = tearAllowance(name, op);
            for (const TearSweep& s : sweeps) {
                if (!s.error.empty())
                    status = 1;
                for (const std::string& o : outsideTable(allowance, s)) {
                    const TearMode mode = s.points.front().mode;
                    const std::string note = allowance ? "" : " (no entry in the table)";
                    outside.push_back(name + " " + tearOpName(op) + " " + tearModeName(mode) + " " + o + note);
                    status = 1;
                }
                for (const TearPoint& p : s.points) {
                    if (bad(p.outcome))
                        status = 1;
                    if (!p.detail.empty())
                        details.push_back(name + " " + tearOpName(op) + " frame " + std::to_string(p.frame) + " (" +
                                          tearModeName(p.mode) + "): " + tearOutcomeName(p.outcome) + ", read " +
                                          p.read + ": " + p.detail);
                }
            }
        }
    }
    if (!details.empty()) {
        std::cout << "\n";
        for (const std::string& d : details)
            std::cout << d << "\n";
    }
    std::cout << "\n" << (outside.empty() ? "every outcome is one the table allows" : "OUTSIDE the table:") << "\n";
    for (const std::string& o : outside)
        std::cout << "  " << o << "\n";
    return status;
}
