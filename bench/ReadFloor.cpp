// A card read against its floor, and a read through another validator's SAM
// against the same read with a SAM of its own; each pair measured in the same
// run, round by round, so that a loaded machine moves both sides alike.
//
// The floor of a read is what no host program can avoid: one request and
// its answer through the same broker between two bare Paho clients (the
// read's request and answer sizes, the request at QoS 2 and the answer's
// filter at QoS 0, as MQTT::Client::rpc does), the read's exchanges with the
// reader (every command and answer with the bytes the read put on the line)
// against a peer on a pseudo-terminal that answers without doing anything,
// and the time twn4-sim spent in its card and SAM models for the read (its
// "stats" control). Reported per template: read_over_floor = median read /
// (median pair + median exchanges + simulator time per read), and the parts.
//
// KeltoDESv1 reads its card once, when it is found: every later read of the
// same card is answered from the reader's caches (the selection, the key
// pair, the files and the counters it keeps since the selection), so its
// floor is the pair alone: no exchanges (exchanges = 0).
//
// The remote-SAM case reads the PexoDESv4 card on validator B, which uses
// validator A's SAM over the broker, and on validator L with the SAM in its
// own reader; remote_over_local = median B read / median L read, on a broker
// with set_tcp_nodelay and on one with its default TCP settings.
//
// Goals on a quiet machine: the PexoDESv4 read at most 1.3 x its floor and
// at most 1.2 ms of varnel's CPU (varnel_cpu_ms); the remote-SAM read at most
// 1.6 x the local one on the nodelay broker. On a default broker each QoS 2
// step waits for Nagle and delayed acknowledgements, which no program on
// either side removes: the README recommends set_tcp_nodelay.
//
// varnel runs at its usual log level (no -v), with its lines copied to
// standard error (-e) as the tests start it; PexoDESv4/syslog_only runs it as
// installed, its lines to syslog alone. The host's RPC client has its
// response filter subscribed once, as a host that keeps asking does.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON -DVARNEL_TESTS=ON
//   cmake --build build/release -j3 --target bench_ReadFloor varnel twn4-sim
//   scripts/syslog-sink build/release/bench/bench_ReadFloor --benchmark_repetitions=3
#include "support/MqttClientHarness.h"
#include "support/TemplateRun.h"

#include "Vastrel/Log.h"
#include "Vastrel/MQTT/Client.h"
#include "Vastrel/MQTTClient.h"

#include "QuietListener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using acceptance::json;
using acceptance::TemplateRun;
using varnel_test::MosquittoBroker;
using varnel_test::RpcClient;
using varnel_test::VarnelNode;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One command to the reader and its answer, in bytes on the line.
struct Exchange {
    size_t sent = 0;
    size_t answered = 0;
};

// The bytes of n bytes on fd within 5 s; false on failure or time-out.
bool readFully(int fd, char* buf, size_t n)
{
    for (size_t done = 0; done < n;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        const ssize_t got = ::read(fd, buf + done, n - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool writeFully(int fd, const char* buf, size_t n)
{
    for (size_t done = 0; done < n;) {
        const ssize_t put = ::write(fd, buf + done, n - done);
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// The read's exchanges over a pseudo-terminal in raw mode, the host side on
// the slave as varnel's driver has it and a peer thread on the master that
// takes each command and answers it with as many bytes as the simulator
// did.
class PtyEcho
{
public:
    explicit PtyEcho(std::vector<Exchange> exchanges) : m_exchanges(std::move(exchanges))
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        termios t{};
        if (m_slave < 0 || ::tcgetattr(m_slave, &t) != 0)
            return;
        ::cfmakeraw(&t);
        ::tcsetattr(m_slave, TCSANOW, &t);
        m_peer = std::thread([this] { serve(); });
    }
    ~PtyEcho()
    {
        m_stop = true;
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_peer.joinable())
            m_peer.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    bool ok() const { return m_peer.joinable(); }

    // All exchanges once; false when one failed.
    bool round()
    {
        std::vector<char> buf;
        for (const Exchange& e : m_exchanges) {
            buf.assign(std::max(e.sent, e.answered), 0);
            if (!writeFully(m_slave, buf.data(), e.sent) || !readFully(m_slave, buf.data(), e.answered))
                return false;
        }
        return true;
    }

private:
    void serve()
    {
        std::vector<char> buf;
        // A read that reaches no card has nothing to answer.
        while (!m_stop && !m_exchanges.empty()) {
            for (const Exchange& e : m_exchanges) {
                buf.assign(std::max(e.sent, e.answered), 0);
                if (!readFully(m_master, buf.data(), e.sent) || !writeFully(m_master, buf.data(), e.answered))
                    return;
            }
        }
    }

    std::vector<Exchange> m_exchanges;
    int m_master = -1;
    int m_slave = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_peer;
};

// A bare Paho client on the broker: subscribes one filter and hands every
// message to a function, on the library's thread.
class BareClient : public QuietListener
{
public:
    using OnMessage = std::function<void(const std::string& topic, int qos)>;

    BareClient(const std::string& url, const std::string& id, const std::string& filter, int qos, OnMessage onMessage)
        : m_filter(filter), m_qos(qos), m_onMessage(std::move(onMessage)), m_client(this)
    {
        m_client.setClientId(id);
        m_client.setUrl(url);
        m_client.connect();
    }
    bool waitReady()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_subscribed; });
    }
    bool publish(const std::string& topic, const std::string& payload, int qos)
    {
        return m_client.publish(topic, payload, qos, false);
    }

    void onConnected() override { m_client.subscribe(m_filter, m_qos); }
    void onSubscribed(const std::string&) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_subscribed = true;
        }
        m_cond.notify_all();
    }
    void onMessageReceived(const std::string& topic, const std::string&, int qos, bool) override
    {
        m_onMessage(topic, qos);
    }

private:
    std::string m_filter;
    int m_qos;
    OnMessage m_onMessage;
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_subscribed = false;
    MQTTClient m_client;
};

// A request and its answer between two bare clients, with the read's sizes.
// The responder takes the request at QoS 0: Paho leaves Nagle on, and an
// answer that follows its own PUBREC at once waits for the broker's delayed
// acknowledgement (about 40 ms on loopback) whichever layer sends it; in a
// real read the card work lies between the two. The request still goes to
// the broker at QoS 2 and the answer is published at QoS 2.
class PahoPair
{
public:
    PahoPair(const MosquittoBroker& broker, size_t requestBytes, size_t answerBytes)
        : m_request(requestBytes, 'r'),
          m_answer(answerBytes, 'a'),
          m_responder(broker.url(), "floor-responder", "floor/rfid/card/read/request/+", 0,
                      [this](const std::string& topic, int qos) {
                          {
                              std::lock_guard<std::mutex> lock(m_lock);
                              m_requests.emplace_back(topic, std::max(qos, 2));
                          }
                          m_cond.notify_all();
                      }),
          m_requester(broker.url(), "floor-requester", "floor/rfid/card/read/response/+", 0,
                      [this](const std::string& topic, int) {
                          {
                              std::lock_guard<std::mutex> lock(m_lock);
                              m_answered = topic;
                          }
                          m_cond.notify_all();
                      }),
          m_answerer([this] { answer(); })
    {
    }
    ~PahoPair()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_cond.notify_all();
        m_answerer.join();
    }
    bool ok() { return m_responder.waitReady() && m_requester.waitReady(); }

    // One request and its answer; false on a time-out.
    bool round()
    {
        const std::string id = std::to_string(++m_id);
        if (!m_requester.publish("floor/rfid/card/read/request/" + id, m_request, 2))
            return false;
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(30),
                               [&] { return m_answered == "floor/rfid/card/read/response/" + id; });
    }

private:
    // The responder answers from a thread of its own, as a service does.
    void answer()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_cond.wait(lock, [this] { return m_stop || !m_requests.empty(); });
            if (m_stop)
                return;
            auto request = m_requests.front();
            m_requests.pop_front();
            lock.unlock();
            request.first.replace(request.first.rfind("/request/"), 9, "/response/");
            m_responder.publish(request.first, m_answer, request.second);
            lock.lock();
        }
    }

    std::string m_request, m_answer;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::string m_answered;
    std::deque<std::pair<std::string, int>> m_requests;
    bool m_stop = false;
    long m_id = 0;
    // After what their callbacks use, so that they go first.
    BareClient m_responder, m_requester;
    std::thread m_answerer;
};

// The same pair through the program's own MQTT layer: a responder whose
// handler only hands back the answer, and an RPC client like the host's.
class LibPair
{
public:
    LibPair(const MosquittoBroker& broker, size_t requestBytes, size_t answerBytes)
        : m_request(requestBytes, 'r'), m_answer(answerBytes, 'a'), m_responder("floor/lib", "FloorResponder")
    {
        m_responder.subscribeRpc("card/read",
                                 [this](const std::string&, const std::string&, const std::string&) { return m_answer; });
        m_ok = varnel_test::startClient(m_responder, broker.url(), "floor-lib-responder", 30000);
        m_requester = std::make_unique<RpcClient>(broker, "floor-lib-requester");
        m_ok = m_ok && m_requester->connected() && m_requester->client().subscribeExpectedRpc("floor/lib/card/read");
    }
    ~LibPair()
    {
        m_requester.reset();
        m_responder.stop();
    }
    bool ok() const { return m_ok; }
    bool round() { return !m_requester->call("floor/lib/card/read", m_request, 30000).empty(); }

private:
    std::string m_request, m_answer;
    MQTT::Client m_responder;
    std::unique_ptr<RpcClient> m_requester;
    bool m_ok = false;
};

// varnel's process id, found by its program path; -1 when unknown.
long varnelPid(const VarnelNode& node)
{
    const std::string program = node.dir() + "/varnel";
    DIR* proc = ::opendir("/proc");
    long pid = -1;
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        std::ifstream cmd(std::string("/proc/") + e->d_name + "/cmdline");
        std::string argv0;
        if (std::getline(cmd, argv0, '\0') && argv0 == program) {
            pid = std::atol(e->d_name);
            break;
        }
    }
    if (proc)
        ::closedir(proc);
    return pid;
}

// The CPU time (ms) and the context switches of all of a process's threads.
struct Usage {
    double cpuMs = 0;
    long switches = 0;
};

Usage usageOf(long pid)
{
    Usage u;
    // The process's CPU clock counts to the nanosecond; utime and stime in
    // /proc are sampled at each clock tick, which for a process that runs in
    // short bursts is off by several percent even over a thousand reads.
    clockid_t clock;
    timespec ts{};
    if (::clock_getcpuclockid(static_cast<pid_t>(pid), &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
        u.cpuMs = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    const std::string dir = "/proc/" + std::to_string(pid);
    DIR* tasks = ::opendir((dir + "/task").c_str());
    while (dirent* e = tasks ? ::readdir(tasks) : nullptr) {
        std::ifstream status(dir + "/task/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    if (tasks)
        ::closedir(tasks);
    return u;
}

// "OK cardFrames=N samFrames=M busyUs=T": the simulator's time in ms.
double simMs(VarnelNode& node)
{
    long card = 0, sam = 0, busyUs = 0;
    if (std::sscanf(node.control("stats").c_str(), "OK cardFrames=%ld samFrames=%ld busyUs=%ld", &card, &sam,
                    &busyUs) != 3)
        return -1;
    return busyUs / 1000.0;
}

// The exchanges of one read, as the simulator saw them (none for a read
// answered from the reader's caches); false when the read failed or they
// could not be listed.
bool readExchanges(VarnelNode& node, const std::function<bool()>& read, std::vector<Exchange>& out)
{
    const std::string path = node.dir() + "/frames.json";
    node.control("stats reset");
    if (!read() || node.control("frames " + path).rfind("OK", 0) != 0)
        return false;
    std::ifstream in(path);
    const json frames = json::parse(in, nullptr, false);
    if (!frames.is_array())
        return false;
    for (const json& f : frames)
        out.push_back({f["sent"].get<size_t>(), f["answered"].get<size_t>()});
    return true;
}

// A host that reads the node's card, its answer filter subscribed once.
class Reader
{
public:
    Reader(const MosquittoBroker& broker, const std::string& base, const std::string& id, json payload)
        : m_client(broker, id), m_target(base + "/card/read"), m_payload(payload.dump())
    {
        if (m_client.connected())
            m_client.client().subscribeExpectedRpc(m_target);
    }
    // One read; "" on success, else the answer.
    std::string read()
    {
        const std::string text = m_client.call(m_target, m_payload, 60000);
        m_answerBytes = text.size();
        const json answer = json::parse(text, nullptr, false);
        return answer.is_object() && answer["completed"] == true ? "" : "read failed: " + text;
    }
    size_t requestBytes() const { return m_payload.size(); }
    size_t answerBytes() const { return m_answerBytes; }

private:
    RpcClient m_client;
    std::string m_target;
    std::string m_payload;
    size_t m_answerBytes = 0;
};

// What a template's read sends beside the card: the log counts of its row,
// and its name where the factory never chooses it.
json readPayload(const json& row, const std::string& name)
{
    json logs = {{"usageLogs", row.value("usageLogs", 10)}, {"topupLogs", row.value("topupLogs", 10)}};
    if (row.value("named", false))
        logs["template"] = name;
    return logs;
}

void BM_ReadOverFloor(benchmark::State& state, const std::string& name, bool copyLogToStderr)
{
    // The host side's own lines would count in both the read and the floor.
    Log::setLevel(Log::Level::Error);
    const json row = acceptance::loadRow(name);
    if (!row.is_object() || row.contains("pending")) {
        state.SkipWithError("no row");
        return;
    }
    TemplateRun run(row);
    std::string failure = run.start(false, copyLogToStderr);
    const json logs = readPayload(row, name);
    if (failure.empty() && (run.call("enable", logs)["completed"] != true ||
                            !run.put("card", row["card"]["uid"].get<std::string>())))
        failure = "the card was not found";
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    Reader reader(run.broker(), run.base(), "bench-host", logs);
    if (!(failure = reader.read()).empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<Exchange> exchanges;
    const bool listed = readExchanges(run.node(), [&] { return reader.read().empty(); }, exchanges);
    PtyEcho pty(exchanges);
    PahoPair pair(run.broker(), reader.requestBytes(), reader.answerBytes());
    LibPair libPair(run.broker(), reader.requestBytes(), reader.answerBytes());
    const char* noFloor = !listed                           ? "the read's frames were not listed"
                          : !pty.ok() || !pty.round()         ? "the pty peer failed"
                          : !pair.ok() || !pair.round()       ? "the bare pair failed"
                          : !libPair.ok() || !libPair.round() ? "the MQTT layer's pair failed"
                                                              : nullptr;
    if (noFloor) {
        state.SkipWithError(noFloor);
        return;
    }
    run.node().control("stats reset");
    const long pid = varnelPid(run.node());
    Usage used;
    std::vector<double> readMs, pairMs, ptyMs, libPairMs;
    for (auto _ : state) {
        const Usage before = usageOf(pid);
        auto start = Clock::now();
        failure = reader.read();
        readMs.push_back(msSince(start));
        const Usage after = usageOf(pid);
        used.cpuMs += after.cpuMs - before.cpuMs;
        used.switches += after.switches - before.switches;
        start = Clock::now();
        const bool paired = pair.round();
        pairMs.push_back(msSince(start));
        start = Clock::now();
        const bool echoed = pty.round();
        ptyMs.push_back(msSince(start));
        start = Clock::now();
        const bool libPaired = libPair.round();
        libPairMs.push_back(msSince(start));
        if (!failure.empty() || !paired || !echoed || !libPaired) {
            state.SkipWithError(failure.empty() ? "the floor failed" : failure.c_str());
            return;
        }
    }
    const double sim = simMs(run.node()) / static_cast<double>(readMs.size());
    const double floor = median(pairMs) + median(ptyMs) + sim;
    state.counters["read_ms"] = median(readMs);
    state.counters["pair_ms"] = median(pairMs);
    state.counters["pty_ms"] = median(ptyMs);
    state.counters["lib_pair_ms"] = median(libPairMs);
    state.counters["sim_ms"] = sim;
    state.counters["floor_ms"] = floor;
    state.counters["exchanges"] = static_cast<double>(exchanges.size());
    state.counters["read_over_floor"] = median(readMs) / floor;
    // What the reads cost varnel (CPU in clock ticks, so over many reads).
    state.counters["varnel_cpu_ms"] = used.cpuMs / static_cast<double>(readMs.size());
    state.counters["varnel_switches"] = static_cast<double>(used.switches) / static_cast<double>(readMs.size());
}

// Unlocks the MIFARE SAM in slot 0 with the model's master key.
bool unlockSam(RpcClient& host, const std::string& base)
{
    const json key = {{"position", 0}, {"version", 0}, {"data", std::string(32, '0')}};
    for (int i = 0; i < 100; ++i) {
        if (host.callJson(base + "/sam/unlock", {{"slot", 0}, {"key", key}})["completed"] == true)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

// Puts the node's card in the field; true once the node holds it.
bool putCard(RpcClient& host, VarnelNode& node, const json& logs)
{
    if (host.callJson(node.base() + "/enable", logs)["completed"] != true ||
        node.control("put card").rfind("OK", 0) != 0)
        return false;
    for (int i = 0; i < 600; ++i) {
        if (host.callJson(node.base() + "/status/get", json::object())["data"]["device"]["state"] == 3)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The PexoDESv4 read on B (A's SAM) against the read on L (its own SAM).
void BM_RemoteOverLocalSam(benchmark::State& state)
{
    Log::setLevel(Log::Level::Error);
    const std::string name = "PexoDESv4";
    const json row = acceptance::loadRow(name);
    MosquittoBroker::Options options;
    options.tcpNoDelay = state.range(0) != 0;
    MosquittoBroker broker(options);
    if (!row.is_object() || !broker.start()) {
        state.SkipWithError("no row or no broker");
        return;
    }
    RpcClient host(broker, "bench-host");
    const json cardScenario = TemplateRun(row).scenario();
    const json logs = readPayload(row, name);

    auto start = [&](const std::string& base, const json& scenario, const json& rfid) {
        auto node = std::make_unique<VarnelNode>(broker);
        VarnelNode::Options o;
        o.base = base;
        o.scenario = scenario;
        o.rfid = rfid;
        o.debug = false;
        if (!node->start(o)) {
            std::fprintf(stderr, "%s: %s\n", base.c_str(), node->why().c_str());
            node.reset();
        }
        return node;
    };
    const json rfid = row.value("rfid", json::object());
    json remoteRfid = rfid;
    remoteRfid["samServer"] = {{"broker", broker.url()}, {"topics", json::array({"bench/a/rfid"})}};
    auto a = start("bench/a/rfid", {{"mode", "binary-crc"}, {"sams", row["sams"]}}, rfid);
    auto l = start("bench/l/rfid", cardScenario, rfid);
    if (!a || !l || !unlockSam(host, a->base()) || !unlockSam(host, l->base())) {
        state.SkipWithError("A or L did not start");
        return;
    }
    // B's simulator builds the card's keys from the SAM model, which is then
    // taken out of B's reader.
    auto b = start("bench/b/rfid", cardScenario, remoteRfid);
    if (!b || b->control("pull 0").rfind("OK", 0) != 0 || !b->waitForLog("Found Remote SAM", 60000) ||
        !putCard(host, *l, logs) || !putCard(host, *b, logs)) {
        state.SkipWithError("B did not find A's SAM or a card");
        return;
    }
    Reader local(broker, l->base(), "bench-local", logs), remote(broker, b->base(), "bench-remote", logs);
    std::string failure = local.read();
    if (failure.empty())
        failure = remote.read();
    std::vector<double> localMs, remoteMs;
    for (auto _ : state) {
        if (!failure.empty())
            break;
        auto t = Clock::now();
        failure = local.read();
        localMs.push_back(msSince(t));
        t = Clock::now();
        if (failure.empty())
            failure = remote.read();
        remoteMs.push_back(msSince(t));
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["local_ms"] = median(localMs);
    state.counters["remote_ms"] = median(remoteMs);
    state.counters["remote_over_local"] = median(remoteMs) / median(localMs);
}

BENCHMARK(BM_RemoteOverLocalSam)->ArgName("nodelay")->Arg(1)->Arg(0)->Iterations(200)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Templates whose rows hold a card image.
int registerAll()
{
    for (const char* name : {"DunmarDES", "PexoDESv1", "PexoDESv2", "PexoDESv3", "PexoDESv4", "PexoABT", "KeltoDESv1",
                             "Pelix", "PelixAcc", "PelixFac", "TiraDESv1", "Quamv1", "RuvDES", "Vek"})
        benchmark::RegisterBenchmark(("BM_ReadOverFloor/" + std::string(name)).c_str(), BM_ReadOverFloor,
                                     std::string(name), true)
            ->Iterations(name == std::string("PexoDESv4") ? 1000 : 200)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ReadOverFloor/PexoDESv4/syslog_only", BM_ReadOverFloor, std::string("PexoDESv4"),
                                 false)
        ->Iterations(1000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}

const int Registered = registerAll();

} // namespace
