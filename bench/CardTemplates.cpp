// End-to-end latency per card template: "card/read" and "card/write" (and
// "card/create" where the template creates) as RPCs over a private mosquitto
// to the built varnel, with twn4-sim playing the reader, the template's card
// image and its SAM models (the acceptance suite's rows,
// tests/acceptance/templates/<name>.json). No air time is simulated.
//
// Reported per operation: median and 99th percentile in milliseconds at the
// QoS MQTT::Client::rpc uses (2), the card frames and SAM frames per
// operation and the time twn4-sim spent answering them (its "stats"
// control), so the host's share reads as p50_ms - sim_ms. The writes
// alternate between two maps so that each one changes the card. The RSS
// case reads the PexoDESv4 card 10 000 times and reports varnel's RSS
// before and after and its peak. varnel runs with -v, as the suite starts it,
// but for one PexoDESv4 read case at its usual level.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON -DVARNEL_TESTS=ON
//   cmake --build build/release -j3 --target bench_CardTemplates varnel twn4-sim
//   scripts/syslog-sink build/release/bench/bench_CardTemplates
//
// (the sink where the machine has no syslog daemon: otherwise varnel's debug
// lines go to the console and their cost is what gets measured).
#include "support/TemplateRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using acceptance::json;
using acceptance::TemplateRun;

// Templates whose rows hold a card image (the tickets made by create are
// measured by the acceptance suite only).
const std::vector<std::string> Templates = {"DunmarDES", "PexoDESv1", "PexoDESv2", "PexoDESv3", "PexoDESv4",
                                            "PexoABT",   "KeltoDESv1", "Pelix",    "PelixAcc",  "PelixFac",
                                            "TiraDESv1", "Quamv1",     "RuvDES",   "Vek"};

enum Operation { Read, Write, Create };

// "VmRSS" or "VmHWM" of varnel, found by its program path; -1 when unknown.
long varnelKb(const TemplateRun& run, const std::string& field)
{
    const std::string program = const_cast<TemplateRun&>(run).node().dir() + "/varnel";
    DIR* proc = ::opendir("/proc");
    long kb = -1;
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        std::ifstream cmd(std::string("/proc/") + e->d_name + "/cmdline");
        std::string argv0;
        if (!std::getline(cmd, argv0, '\0') || argv0 != program)
            continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field + ":", 0) == 0)
                kb = std::stol(line.substr(field.size() + 1));
        break;
    }
    if (proc)
        ::closedir(proc);
    return kb;
}

// "OK cardFrames=N samFrames=M busyUs=T" as numbers.
bool stats(TemplateRun& run, long& card, long& sam, long& busyUs)
{
    const std::string line = run.node().control("stats");
    return std::sscanf(line.c_str(), "OK cardFrames=%ld samFrames=%ld busyUs=%ld", &card, &sam, &busyUs) == 3;
}

struct Rig {
    std::unique_ptr<TemplateRun> run;
    json logs;
    std::string uid;
    std::string failure;

    explicit Rig(const std::string& name, bool debug = true)
    {
        json row = acceptance::loadRow(name);
        if (!row.is_object() || row.contains("pending")) {
            failure = "no row";
            return;
        }
        run = std::make_unique<TemplateRun>(row);
        failure = run->start(debug);
        if (!failure.empty())
            return;
        uid = row["card"]["uid"].get<std::string>();
        logs = {{"usageLogs", row.value("usageLogs", 10)}, {"topupLogs", row.value("topupLogs", 10)}};
        if (run->call("enable", logs)["completed"] != true || !run->put("card", uid))
            failure = "the card was not found";
        // A template the factory never chooses is named in its reads.
        if (row.value("named", false))
            logs["template"] = name;
    }
};

void report(benchmark::State& state, std::vector<double>& ms, TemplateRun& run, long rounds)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    long card = 0, sam = 0, busyUs = 0;
    if (stats(run, card, sam, busyUs) && rounds > 0) {
        state.counters["card_frames"] = static_cast<double>(card) / rounds;
        state.counters["sam_frames"] = static_cast<double>(sam) / rounds;
        state.counters["sim_ms"] = busyUs / 1000.0 / rounds;
    }
    state.counters["varnel_peak_rss_kB"] = static_cast<double>(varnelKb(run, "VmHWM"));
}

void BM_Template(benchmark::State& state, const std::string& name, Operation op, bool debug)
{
    Rig rig(name, debug);
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    TemplateRun& run = *rig.run;
    json x = run.call("card/read", rig.logs)["data"]["data"];
    // The second map: the row's change for benchmarks (or for its torn
    // writes), which can be written back and forth.
    json y = acceptance::changed(x, run.row().value("bench", run.row().value("torn", json::object())));
    // What every write needs beside the map (an amount, say).
    const json send = run.row().value("tornSend", json::object());
    if (op == Write && x == y) {
        state.SkipWithError("the template writes nothing");
        return;
    }
    run.node().control("stats reset");
    std::vector<double> ms;
    long rounds = 0;
    for (auto _ : state) {
        json answer;
        const auto start = std::chrono::steady_clock::now();
        switch (op) {
        case Read:
            answer = run.call("card/read", rig.logs);
            break;
        case Write:
            answer = run.call("card/write", {{"data", acceptance::changed(rounds % 2 ? x : y, send)}, {"uid", rig.uid}});
            break;
        case Create:
            answer = run.call("card/create", {{"template", name}});
            break;
        }
        const auto end = std::chrono::steady_clock::now();
        if (answer["completed"] != true) {
            state.SkipWithError(("refused: " + answer.dump()).c_str());
            break;
        }
        ++rounds;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    report(state, ms, run, rounds);
}

// 10 000 reads of the PexoDESv4 card: varnel's RSS before, after, and peak.
void BM_PexoDESv4ReadRss(benchmark::State& state)
{
    Rig rig("PexoDESv4");
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    TemplateRun& run = *rig.run;
    run.call("card/read", rig.logs);
    const long before = varnelKb(run, "VmRSS");
    run.node().control("stats reset");
    std::vector<double> ms;
    long rounds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        json answer = run.call("card/read", rig.logs);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (answer["completed"] != true) {
            state.SkipWithError(("read " + std::to_string(rounds + 1) + " failed: " + answer.dump()).c_str());
            break;
        }
        ++rounds;
        // Frames are kept by the simulator until reset.
        if (rounds % 1000 == 0)
            run.node().control("stats reset");
    }
    report(state, ms, run, 0);
    state.counters["varnel_rss_before_kB"] = static_cast<double>(before);
    state.counters["varnel_rss_after_kB"] = static_cast<double>(varnelKb(run, "VmRSS"));
}

BENCHMARK(BM_PexoDESv4ReadRss)->Iterations(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One benchmark per template and operation; create where the row's create
// succeeds.
int registerAll()
{
    for (const std::string& name : Templates) {
        json row = acceptance::loadRow(name);
        benchmark::RegisterBenchmark(("BM_Template/" + name + "/read").c_str(), BM_Template, name, Read, true)
            ->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (row.contains("bench") || row.contains("torn"))
            benchmark::RegisterBenchmark(("BM_Template/" + name + "/write").c_str(), BM_Template, name, Write, true)
                ->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (row.contains("create") && !row["create"].contains("refused") && row["create"].value("readBack", true))
            benchmark::RegisterBenchmark(("BM_Template/" + name + "/create").c_str(), BM_Template, name, Create, true)
                ->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    // The latency goal's case with varnel at its usual log level (no -v),
    // which debug lines would blur.
    benchmark::RegisterBenchmark("BM_Template/PexoDESv4/read-info-level", BM_Template, "PexoDESv4", Read, false)
        ->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
    return 0;
}

const int Registered = registerAll();

} // namespace
