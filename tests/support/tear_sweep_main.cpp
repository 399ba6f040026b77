// tear-sweep: every template's write and create torn at each card frame in
// turn, the torn frame lost and run; prints one table row per template and
// operation, and the tear points that leave a card a host cannot use.
//
//   tear-sweep [--in-process] [--write] [--create] [TEMPLATE...]
//
// Without templates: every template with a row in tests/acceptance/templates.
// --in-process runs the card manager over SimDriver instead of the built
// varnel, twn4-sim and mosquitto. Exit status 1 when any tear point is
// BRICKED or UNFINISHED, or a sweep could not run.

#include "support/MosquittoBroker.h"
#include "support/TearSweep.h"
#include "support/TemplateRun.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace acceptance;

std::vector<std::string> allTemplates()
{
    std::vector<std::string> out;
    const std::string dir = std::string(VARNEL_SOURCE_DIR) + "/tests/acceptance/templates";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                out.push_back(name.substr(0, name.size() - 5));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool bad(TearOutcome o)
{
    return o == TearOutcome::Bricked || o == TearOutcome::Unfinished;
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
        names = allTemplates();
    if (!inProcess && !varnel_test::MosquittoBroker::available()) {
        std::cerr << "tear-sweep: mosquitto is not installed (or use --in-process)\n";
        return 2;
    }

    int status = 0;
    std::cout << "| template | operation | frames | torn frame lost | torn frame run |\n|---|---|---|---|---|\n"
              << std::flush;
    std::vector<std::string> details;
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
            TearSweep sweeps[2];
            for (int ran = 0; ran < 2; ++ran) {
                auto bench = inProcess ? makeSimTearBench(row) : makeBinaryTearBench(row);
                const std::string why = bench->start();
                if (!why.empty()) {
                    sweeps[ran].error = why;
                    continue;
                }
                sweeps[ran] = sweepTears(*bench, row, op, ran == 1);
            }
            std::cout << tearSummary(name, op, sweeps[0], sweeps[1]) << "\n" << std::flush;
            for (const TearSweep& s : sweeps) {
                if (!s.error.empty())
                    status = 1;
                for (const TearPoint& p : s.points) {
                    if (bad(p.outcome))
                        status = 1;
                    if (!p.detail.empty())
                        details.push_back(name + " " + tearOpName(op) + " frame " + std::to_string(p.frame) +
                                          (p.ran ? " (run)" : " (lost)") + ": " + tearOutcomeName(p.outcome) +
                                          ", read " + p.read + ": " + p.detail);
                }
            }
        }
    }
    if (!details.empty()) {
        std::cout << "\n";
        for (const std::string& d : details)
            std::cout << d << "\n";
    }
    return status;
}
