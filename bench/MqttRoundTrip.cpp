// End-to-end latency of the MQTT command service: a client publishes the RPC
// "status/get" and waits for its response, round after round, through a
// private mosquitto on loopback. Reported per run: median and 99th
// percentile in milliseconds, and the peak RSS of this process (service,
// card manager and client together). The request goes at QoS 0 and at QoS 2
// (what MQTT::Client::rpc uses); the broker runs with its default TCP
// settings and with "set_tcp_nodelay true". The reader is absent, or a TWN4
// module played by twn4-sim with its field off (idle) or searching.
//
// The burst case sends 2000 RPCs in 2 s (all "status/get", or a mix of
// status, info, LED, beep and card read) and reports how many were answered
// on their response topics, and when the last answer came.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON -DVARNEL_TESTS=ON
//   cmake --build build/release -j3 --target bench_MqttRoundTrip twn4-sim
//   build/release/bench/bench_MqttRoundTrip
#include "ipc/MQTT/Config.h"
#include "ipc/MQTT/Service.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"

#include "Vastrel/Log.h"
#include "Vastrel/MQTTClient.h"

#include "QuietListener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A program run beside a fresh temporary directory, its output thrown away;
// ended (SIGTERM) and the directory removed when the object goes.
class Child
{
public:
    Child()
    {
        char pattern[] = "/tmp/varnel-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern) ? pattern : "";
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool start(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (m_dir.empty() || ::access(argv[0], X_OK) != 0 ||
            posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return m_pid > 0;
    }
    bool ok() const { return m_pid > 0; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// A mosquitto on 127.0.0.1.
class Broker
{
public:
    explicit Broker(bool nodelay)
    {
        port = freePort();
        const std::string conf = m_child.dir() + "/m.conf";
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                            << "persistence false\n"
                            << (nodelay ? "set_tcp_nodelay true\n" : "");
        if (m_child.start({"/usr/sbin/mosquitto", "-c", conf}))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool ok() const { return m_child.ok(); }
    int port = 0;

private:
    Child m_child;
};

// twn4-sim on a link in a temporary directory.
class ReaderSim
{
public:
    ReaderSim()
    {
        link = m_child.dir() + "/rfid";
        m_child.start({std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim", link});
        struct stat st;
        for (int i = 0; m_child.ok() && i < 250 && ::lstat(link.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool ok() const { return m_child.ok(); }
    std::string link;

private:
    Child m_child;
};

// The host side: publishes requests and notes the responses by topic.
class Host : public QuietListener
{
public:
    Host(const std::string& url, const std::string& filter) : m_filter(filter), m_client(this)
    {
        m_client.setClientId("bench-host");
        m_client.setUrl(url);
        m_client.connect();
    }
    bool waitConnected(int ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_connected && m_subscribed; });
    }
    // One round trip; false on a 5 s time-out.
    bool roundTrip(const std::string& requestTopic, const std::string& responseTopic, int qos)
    {
        if (!send(requestTopic, "", qos))
            return false;
        return waitFor(responseTopic, 5000);
    }
    bool send(const std::string& topic, const std::string& payload, int qos)
    {
        return m_client.publish(topic, payload, qos, false);
    }
    bool waitFor(const std::string& topic, int ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_seen.count(topic) != 0; });
    }
    // Distinct topics answered so far, and when the last one came.
    size_t answered(std::chrono::steady_clock::time_point* last = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (last)
            *last = m_last;
        return m_seen.size();
    }
    // Waits until n topics are answered or nothing new came for quietMs.
    size_t waitAnswered(size_t n, int quietMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        size_t before = m_seen.size();
        while (m_seen.size() < n) {
            if (!m_cond.wait_for(lock, std::chrono::milliseconds(quietMs), [&] { return m_seen.size() != before; }))
                break;
            before = m_seen.size();
        }
        return m_seen.size();
    }

    void onConnected() override
    {
        notify([this] { m_connected = true; });
        m_client.subscribe(m_filter, 0);
    }
    void onSubscribed(const std::string&) override { notify([this] { m_subscribed = true; }); }
    void onMessageReceived(const std::string& topic, const std::string&, int, bool) override
    {
        if (topic.find("/response/") == std::string::npos)
            return;
        notify([&] {
            m_seen.insert(topic);
            m_last = std::chrono::steady_clock::now();
        });
    }

private:
    template <typename F>
    void notify(F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            f();
        }
        m_cond.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_connected = false;
    bool m_subscribed = false;
    std::set<std::string> m_seen;
    std::chrono::steady_clock::time_point m_last;
    std::string m_filter;
    MQTTClient m_client;
};

long peakRssKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

enum ReaderState { NoReader = 0, ReaderIdle = 1, ReaderSearching = 2 };

// Broker, reader, card manager, service and host, ready for requests.
struct Rig {
    Rig(bool nodelay, ReaderState reader) : broker(nodelay)
    {
        Log::setLevel(Log::Level::Error);
        if (!broker.ok()) {
            failure = "mosquitto did not start";
            return;
        }
        const std::string url = "127.0.0.1:" + std::to_string(broker.port);
        RFID::Config rfid;
        rfid.setDevice("/nonexistent/rfid");
        if (reader != NoReader) {
            sim = std::make_unique<ReaderSim>();
            if (!sim->ok()) {
                failure = "twn4-sim did not start (build the twn4-sim target)";
                return;
            }
            rfid.setDevice(sim->link);
        }
        manager = std::make_unique<RFID::Manager>(rfid, nullptr);
        IPC::MQTT::Config settings(nlohmann::json{{"url", url}, {"base", "bench/rfid"}});
        service = std::make_unique<IPC::MQTT::Service>(settings, *manager);
        service->run(false);
        if (!service->waitConnected(5000)) {
            failure = "the service did not connect";
            return;
        }
        if (reader != NoReader) {
            manager->runAsync();
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (manager->status().state != RFID::Manager::Idle && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (manager->status().state != RFID::Manager::Idle) {
                failure = "the reader did not open";
                return;
            }
            if (reader == ReaderSearching && !manager->enableRF(false, 0, 0)) {
                failure = "the field did not come on";
                return;
            }
        }
        host = std::make_unique<Host>(url, "bench/rfid/#");
        if (!host->waitConnected(5000))
            failure = "the host did not connect";
    }
    ~Rig()
    {
        host.reset();
        service.reset();
        if (manager)
            manager->stop();
        manager.reset();
    }

    Broker broker;
    std::unique_ptr<ReaderSim> sim;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::MQTT::Service> service;
    std::unique_ptr<Host> host;
    std::string failure;
};

void BM_StatusRpc(benchmark::State& state)
{
    const int qos = static_cast<int>(state.range(0));
    const bool nodelay = state.range(1) != 0;
    Rig rig(nodelay, static_cast<ReaderState>(state.range(2)));
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        std::string id = std::to_string(++n);
        auto start = std::chrono::steady_clock::now();
        bool ok = rig.host->roundTrip("bench/rfid/status/get/request/" + id, "bench/rfid/status/get/response/" + id,
                                      qos);
        auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("request refused or no response within 5 s");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    state.counters["peak_rss_kB"] = static_cast<double>(peakRssKb());
}

// reader: 0 none, 1 idle (field off), 2 searching.
BENCHMARK(BM_StatusRpc)
    ->ArgNames({"qos", "nodelay", "reader"})
    ->Args({0, 0, NoReader})
    ->Args({2, 0, NoReader})
    ->Args({0, 1, NoReader})
    ->Args({2, 1, NoReader})
    ->Args({0, 1, ReaderIdle})
    ->Args({0, 1, ReaderSearching})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 2000 requests in 2 s at QoS 0, one every millisecond; then waits until all
// are answered or 15 s pass without a new answer.
void BM_CommandBurst(benchmark::State& state)
{
    const ReaderState reader = static_cast<ReaderState>(state.range(0));
    const bool mixed = state.range(1) != 0;
    constexpr int Requests = 2000;
    Rig rig(true, reader);
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    // The mix: what a fare application sends; the reads find no card.
    const std::vector<std::pair<std::string, std::string>> commands =
        mixed ? std::vector<std::pair<std::string, std::string>>{
                    {"status/get", ""},
                    {"led/set", R"({"green":true})"},
                    {"info/get", ""},
                    {"beep", R"({"volume":10,"frequency":2000,"on_msec":1,"off_msec":0})"},
                    {"led/set", R"({"red":true})"},
                    {"card/read", "{}"},
                }
              : std::vector<std::pair<std::string, std::string>>{{"status/get", ""}};
    size_t answered = 0;
    int refused = 0;
    double lastAnswerS = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const size_t before = rig.host->answered();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Requests; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
            const auto& c = commands[i % commands.size()];
            std::string topic =
                "bench/rfid/" + c.first + "/request/b" + std::to_string(round) + "-" + std::to_string(i);
            if (!rig.host->send(topic, c.second, 0))
                ++refused;
        }
        answered += rig.host->waitAnswered(before + Requests, 15000) - before;
        std::chrono::steady_clock::time_point last;
        rig.host->answered(&last);
        lastAnswerS = std::max(0.0, std::chrono::duration<double>(last - start).count());
    }
    // One status request after the burst: is the service still answering?
    bool after = rig.host->roundTrip("bench/rfid/status/get/request/after", "bench/rfid/status/get/response/after", 0);
    state.counters["sent"] = static_cast<double>(Requests * round - refused);
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["last_answer_s"] = lastAnswerS;
    state.counters["status_after"] = after ? 1 : 0;
}

// reader: 1 idle (field off), 2 searching; mixed: 0 only "status/get".
BENCHMARK(BM_CommandBurst)
    ->ArgNames({"reader", "mixed"})
    ->Args({ReaderIdle, 0})
    ->Args({ReaderSearching, 0})
    ->Args({ReaderSearching, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
