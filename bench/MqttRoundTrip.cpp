// End-to-end latency of the MQTT command service: a client publishes the RPC
// "status/get" and waits for its response, round after round, through a
// private mosquitto on loopback. Reported per run: median and 99th
// percentile in milliseconds, and the peak RSS of this process (service,
// card manager and client together). The request goes at QoS 0 and at QoS 2
// (what MQTT::Client::rpc uses); the broker runs with its default TCP
// settings and with "set_tcp_nodelay true".
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
//   cmake --build build/release -j3 --target bench_MqttRoundTrip
//   build/release/bench/bench_MqttRoundTrip
#include "ipc/MQTT/Config.h"
#include "ipc/MQTT/Service.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"

#include "Vastrel/Log.h"
#include "Vastrel/MQTTClient.h"
#include "Vastrel/MQTTClientListener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// A mosquitto on 127.0.0.1, killed when the object goes.
class Broker
{
public:
    explicit Broker(bool nodelay)
    {
        char pattern[] = "/tmp/varnel-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        port = freePort();
        std::ofstream(m_dir + "/m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                         << "persistence false\n"
                                         << (nodelay ? "set_tcp_nodelay true\n" : "");
        std::string conf = m_dir + "/m.conf";
        const char* argv[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Broker()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool ok() const { return m_pid > 0; }
    int port = 0;

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// The host side: publishes a request and waits for its response.
class Host : public MQTTClientListener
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
        std::unique_lock<std::mutex> lock(m_lock);
        m_expected = responseTopic;
        m_answered = false;
        lock.unlock();
        if (!m_client.publish(requestTopic, "", qos, false))
            return false;
        lock.lock();
        return m_cond.wait_for(lock, std::chrono::seconds(5), [this] { return m_answered; });
    }

    void onConnected() override
    {
        notify([this] { m_connected = true; });
        m_client.subscribe(m_filter, 0);
    }
    void onSubscribed(const std::string&) override { notify([this] { m_subscribed = true; }); }
    void onMessageReceived(const std::string& topic, const std::string&, int, bool) override
    {
        notify([&] {
            if (topic == m_expected)
                m_answered = true;
        });
    }
    void onDisconnected() override {}
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onConnectFailed(const std::string&) override {}
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}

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
    bool m_answered = false;
    std::string m_expected;
    std::string m_filter;
    MQTTClient m_client;
};

long peakRssKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_StatusRpc(benchmark::State& state)
{
    const int qos = static_cast<int>(state.range(0));
    const bool nodelay = state.range(1) != 0;
    Log::setLevel(Log::Level::Error);
    Broker broker(nodelay);
    if (!broker.ok()) {
        state.SkipWithError("mosquitto did not start");
        return;
    }
    const std::string url = "127.0.0.1:" + std::to_string(broker.port);
    RFID::Config rfid;
    rfid.setDevice("/nonexistent/rfid");
    RFID::Manager manager(rfid, nullptr);
    IPC::MQTT::Config settings(nlohmann::json{{"url", url}, {"base", "bench/rfid"}});
    IPC::MQTT::Service service(settings, manager);
    service.run(false);
    if (!service.waitConnected(5000)) {
        state.SkipWithError("the service did not connect");
        return;
    }
    Host host(url, "bench/rfid/status/get/response/+");
    if (!host.waitConnected(5000)) {
        state.SkipWithError("the host did not connect");
        return;
    }
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        std::string id = std::to_string(++n);
        auto start = std::chrono::steady_clock::now();
        bool ok = host.roundTrip("bench/rfid/status/get/request/" + id, "bench/rfid/status/get/response/" + id, qos);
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

BENCHMARK(BM_StatusRpc)
    ->ArgNames({"qos", "nodelay"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
