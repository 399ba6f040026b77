// scripts/run's demo as a new user meets it: the script started on the
// built tree (--built) with the TCP service on (--tcp), its printed lines run
// as printed, in their order, through /bin/sh. Startup logs no ERROR line
// (both blank SAMs personalised from the key server and unlocked), the
// ticket that enters by itself is read once the field is on, the printed
// card/read, card/write and card/create each answer "completed" with card
// data, and the printed TCP frames (scripts/tcp-host) get their answers on
// the Pexo v1 card, decoded. SIGTERM to the script ends all it started.

#include "support/MosquittoBroker.h"
#include "support/VarnelProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;
using varnel_test::MosquittoBroker;
using varnel_test::VarnelProcess;

constexpr int WaitMs = 60000;

bool until(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class DemoRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MosquittoBroker::available())
            GTEST_SKIP() << "mosquitto is not installed";
        if (::access("/usr/bin/socat", X_OK) != 0)
            GTEST_SKIP() << "socat is not installed";
        VarnelProcess probe;
        ASSERT_TRUE(probe.start("/usr/bin/python3", {"-c", "import pyftpdlib"}));
        if (probe.wait(WaitMs) != 0)
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
    }

    void TearDown() override
    {
        // Ctrl-C, so that the script ends the broker, the simulator, the key
        // server and varnel it started (a kill would leave them running).
        if (m_run.running())
            m_run.kill(SIGINT);
        if (HasFailure())
            std::cerr << "--- printed:\n"
                      << m_run.out() << "\n--- log:\n"
                      << m_run.err() << "\n--- broker:\n"
                      << m_sub.out() << "\n";
    }

    // The "topic payload" lines the watcher saw on the topic, in order.
    std::vector<std::string> seen(const std::string& topic) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines(m_sub.out()))
            if (line.rfind(topic + " ", 0) == 0)
                out.push_back(line.substr(topic.size() + 1));
        return out;
    }

    // The payload of the first message on the topic that passes the test;
    // null when none came in time.
    json next(const std::string& topic, const std::function<bool(const json&)>& test = nullptr, size_t from = 0)
    {
        json found;
        until(
            [&] {
                const auto all = seen(topic);
                for (size_t i = from; i < all.size(); ++i) {
                    json j = json::parse(all[i], nullptr, false);
                    if (!j.is_discarded() && (!test || test(j))) {
                        found = j;
                        return true;
                    }
                }
                return false;
            },
            WaitMs);
        return found;
    }

    // Runs one printed line as a user pastes it; its exit status, and what
    // it printed in out.
    int runLine(const std::string& line, std::string* out = nullptr)
    {
        VarnelProcess p;
        if (!p.start("/bin/sh", {"-c", line}))
            return -1;
        const int status = p.wait(2 * WaitMs);
        if (out)
            *out = p.out();
        return status;
    }

    // Runs a printed request line and gives its answer on the response topic.
    json request(const std::string& line)
    {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("-t '([^']*)/request/([^']*)'")))
            return json();
        const std::string response = m[1].str() + "/response/" + m[2].str();
        if (runLine(line) != 0)
            return json();
        return next(response);
    }

    VarnelProcess m_run;
    VarnelProcess m_sub;
};

// The processes whose command line names the path (the demo's directory).
std::vector<std::string> processesNaming(const std::string& path)
{
    std::vector<std::string> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        // A process may end between the listing and the read, which then
        // fails (ESRCH): it names nothing any more.
        std::string cmdline;
        const int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            cmdline.append(buffer, size_t(got));
        ::close(fd);
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(path) != std::string::npos)
            out.push_back(std::string(entry->d_name) + ": " + cmdline);
    }
    ::closedir(proc);
    return out;
}

TEST_F(DemoRun, PrintedLinesReadWriteAndCreateCards)
{
    ASSERT_TRUE(m_run.start("/bin/sh", {std::string(VARNEL_SOURCE_DIR) + "/scripts/run", "--tcp", "--built",
                                        VARNEL_BINARY_DIR}));
    ASSERT_TRUE(until([&] { return m_run.out().find("Ctrl-C ends") != std::string::npos; }, 120000))
        << "the script printed no instructions";
    const auto printed = std::chrono::steady_clock::now();
    const std::string text = m_run.out();

    // The printed lines, by what they do.
    std::string watch, enable, put, read1, write, read2, remove, putBlank, create;
    std::string search, removeAll, putV1, version, info, debit;
    const std::vector<std::pair<const char*, std::string*>> kinds = {
        {"mosquitto_sub", &watch},         {"/enable'", &enable},
        {"'put desfire'", &put},           {"/card/read/request/1'", &read1},
        {"/card/write/request/", &write},  {"/card/read/request/3'", &read2},
        {"'remove desfire'", &remove},     {"'put blank'", &putBlank},
        {"/card/create/request/", &create},
        {"tcp-host 127.0.0.1:", nullptr},  // by its frame, below
        {"'remove'", &removeAll},          {"'put pexov1'", &putV1},
    };
    const std::vector<std::pair<const char*, std::string*>> frames = {
        {" 03E100FF1C", &search},
        {" 03EA00FF13", &version},
        {" 03E600FF17", &info},
        {" 18E2", &debit},
    };
    for (std::string line : lines(text)) {
        line.erase(0, line.find_first_not_of(' '));
        for (const auto& [what, kept] : kinds) {
            if (line.find(what) == std::string::npos)
                continue;
            for (const auto& [frame, tcpKept] : frames)
                if (!kept && line.find(frame) != std::string::npos)
                    *tcpKept = line;
            if (kept)
                *kept = line;
            break;
        }
    }
    for (const auto& kind : kinds)
        ASSERT_TRUE(!kind.second || !kind.second->empty()) << "no line with " << kind.first << " in:\n" << text;
    for (const auto& frame : frames)
        ASSERT_FALSE(frame.second->empty()) << "no TCP line with" << frame.first << " in:\n" << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(watch, m, std::regex("-t '([^']*)/#'")));
    const std::string base = m[1].str();

    // The watcher, started as printed (line-buffered, so the test sees each
    // message as it comes).
    std::vector<std::string> args;
    std::istringstream words(watch.substr(std::string("mosquitto_sub ").size()));
    for (std::string w; words >> w;)
        args.push_back(w.front() == '\'' ? w.substr(1, w.size() - 2) : w);
    ASSERT_TRUE(m_sub.start("/usr/bin/stdbuf", [&] {
        std::vector<std::string> a = {"-oL", "mosquitto_sub"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }()));

    // Both blank SAMs personalised and unlocked, as the retained status says.
    const json status = next(base + "/status", [](const json& j) {
        const json sams = j.value("device", json::object()).value("sams", json::array());
        return sams.size() == 2 && sams[0].value("unlocked", false) && sams[1].value("unlocked", false);
    });
    ASSERT_TRUE(status.is_object()) << "no status with both SAMs unlocked";
    for (const json& sam : status["device"]["sams"])
        EXPECT_EQ("demo-validator", sam.value("template", std::string())) << sam;
    ASSERT_TRUE(until([&] { return m_run.err().find("RFID Device ready") != std::string::npos; }, WaitMs));
    for (const std::string& line : lines(m_run.err()))
        EXPECT_EQ(std::string::npos, line.find("ERROR")) << line;

    // The field on: the ticket that enters by itself is read, then leaves.
    // On a machine so loaded that the field came on after the ticket's 10 s
    // in the field, it is put in by hand, as the printed text offers.
    ASSERT_EQ(0, runLine(enable));
    const bool late = std::chrono::steady_clock::now() - printed > std::chrono::seconds(25);
    auto byHand = [&](const char* what) {
        std::string line = put;
        line.replace(line.find("put desfire"), 11, what);
        return runLine(line);
    };
    if (late) {
        ASSERT_EQ(0, byHand("put ticket"));
    }
    const json ticket = next(base + "/card/autoread", [](const json& j) { return j.value("uid", "") == "04A1B2C3D4E580"; });
    ASSERT_TRUE(ticket.is_object()) << "the ticket was not read";
    EXPECT_FALSE(ticket.contains("error")) << ticket;
    EXPECT_EQ("PexoLUCv2", ticket.value("template", std::string())) << ticket;
    EXPECT_EQ(8, ticket["data"]["product0"]["remainingValue"]) << ticket;
    if (late) {
        ASSERT_EQ(0, byHand("remove ticket"));
    }
    ASSERT_TRUE(next(base + "/card/removed", [](const json& j) { return j.value("uid", "") == "04A1B2C3D4E580"; })
                    .is_object());

    // The Pexo DESFire card: read, written, read again.
    ASSERT_EQ(0, runLine(put));
    json r = request(read1);
    ASSERT_EQ(true, r["completed"]) << r;
    EXPECT_EQ("PexoDESv4", r["data"]["template"]) << r;
    EXPECT_EQ(1500, r["data"]["data"]["balance"]) << r;
    r = request(write);
    ASSERT_EQ(true, r["completed"]) << r;
    EXPECT_EQ(1450, r["data"]["data"]["balance"]) << r;
    r = request(read2);
    ASSERT_EQ(true, r["completed"]) << r;
    EXPECT_EQ(1450, r["data"]["data"]["balance"]) << r;
    // Three asked for: the two records the card holds, where the default gives one.
    EXPECT_EQ(2u, r["data"]["data"]["usageLog"].size()) << r;

    // A Pexo card made on the blank card.
    ASSERT_EQ(0, runLine(remove));
    const size_t found = seen(base + "/card/found").size();
    ASSERT_EQ(0, runLine(putBlank));
    ASSERT_TRUE(next(base + "/card/found", [](const json& j) { return j.value("uid", "") == "04C1C2C3C4C5C6"; }, found)
                    .is_object());
    r = request(create);
    ASSERT_EQ(true, r["completed"]) << r;
    EXPECT_EQ("PexoDESv4", r["data"]["template"]) << r;
    EXPECT_EQ("04C1C2C3C4C5C6", r["data"]["uid"]) << r;
    EXPECT_TRUE(r["data"]["data"].is_object()) << r;

    // The TCP service, on the port given to varnel on the command line: the
    // settings table shows that port in force over the file's.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("TCP service listens on 127\\.0\\.0\\.1:([0-9]+)"))) << text;
    const std::string port = m[1].str();
    const std::string log = m_run.err();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("\\| tcp\\.listen_port +: ([^|]*[^ |]) +\\|")))
        << log;
    EXPECT_EQ(port + " (command line, over 1415)", m[1].str());

    // Search, then the v1 card alone in the field, read as it comes.
    std::string answer;
    ASSERT_EQ(0, runLine(search, &answer)) << answer;
    EXPECT_NE(std::string::npos, answer.find("    ACK")) << answer;
    ASSERT_EQ(0, runLine(removeAll));
    const size_t autoreads = seen(base + "/card/autoread").size();
    ASSERT_EQ(0, runLine(putV1));
    const json v1 = next(
        base + "/card/autoread", [](const json& j) { return j.value("uid", "") == "04D1D2D3D4D5D6"; }, autoreads);
    ASSERT_TRUE(v1.is_object()) << "the v1 card was not read";
    EXPECT_EQ("PexoDESv1", v1.value("template", std::string())) << v1;

    // Each answer after the ACK: its frame in hex, then what it says.
    const std::regex decoded("\n< 03 D0 04 FF 29\n    ACK\n< [^\n]*\n(  [^\n]*\n)+");
    ASSERT_EQ(0, runLine(version, &answer)) << answer;
    EXPECT_TRUE(std::regex_search(answer, decoded)) << answer;
    EXPECT_NE(std::string::npos, answer.find("    Version \"" + std::string(VARNEL_VERSION).substr(0, 10) + "\""))
        << answer;
    // The service takes the card as the manager reports it read, just after
    // the MQTT event: asked at once, it may not hold it yet (error 1).
    auto cardInfo = [&](const char* balance) {
        std::string got;
        until(
            [&] {
                return runLine(info, &got) == 0 ||
                       got.find("Error 1: Card not found.") == std::string::npos;
            },
            WaitMs);
        EXPECT_TRUE(std::regex_search(got, decoded)) << got;
        EXPECT_TRUE(std::regex_search(got, std::regex("\n    Card Info\n"))) << got;
        EXPECT_TRUE(std::regex_search(got, std::regex("\n      uid +04D1D2D3D4D5D6\n"))) << got;
        EXPECT_TRUE(std::regex_search(got, std::regex(std::string("\n      balance +") + balance + "\n"))) << got;
        EXPECT_TRUE(std::regex_search(got, std::regex("\n      name +\"ANNA MARIA\"\n"))) << got;
        EXPECT_TRUE(std::regex_search(got, std::regex("\n      log size +115\n"))) << got;
    };
    cardInfo("1000");
    ASSERT_EQ(0, runLine(debit, &answer)) << answer;
    EXPECT_NE(std::string::npos, answer.find("\n< 03 C2 04 FF 37\n    Debit OK\n")) << answer;
    cardInfo("550");

    // Ctrl-C ends the script, which ends the rest.
    EXPECT_EQ(130, m_run.kill(SIGINT));
}

// Started in the background (no terminal to press Ctrl-C in), the script
// stops with SIGTERM to its own process, and so does every process it
// started: nothing that names its directory is left, nor the directory.
TEST_F(DemoRun, SigtermEndsEverythingTheScriptStarted)
{
    ASSERT_TRUE(m_run.start("/bin/sh", {std::string(VARNEL_SOURCE_DIR) + "/scripts/run", "--built", VARNEL_BINARY_DIR}));
    ASSERT_TRUE(until([&] { return m_run.out().find("Ctrl-C ends") != std::string::npos; }, 120000))
        << "the script printed no instructions";
    std::smatch m;
    const std::string text = m_run.out();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Logs: (/tmp/varnel-run\\.[A-Za-z0-9]+) "))) << text;
    const std::string dir = m[1].str();
    EXPECT_NE(std::string::npos, text.find("kill " + std::to_string(m_run.pid()))) << text;
    ASSERT_TRUE(until([&] { return m_run.err().find("RFID Device ready") != std::string::npos; }, WaitMs));
    // The broker, the key server, the simulator, and varnel under the sink.
    const auto started = processesNaming(dir);
    EXPECT_GE(started.size(), 5u);

    ::kill(m_run.pid(), SIGTERM);
    EXPECT_EQ(128 + SIGTERM, m_run.wait(WaitMs));
    std::vector<std::string> left;
    EXPECT_TRUE(until(
        [&] {
            left = processesNaming(dir);
            return left.empty();
        },
        WaitMs))
        << left.front() << " (of " << left.size() << ") is still running";
    EXPECT_NE(0, ::access(dir.c_str(), F_OK)) << dir << " is left";
}

} // namespace

// SIGTERM while the script builds (here a stand-in for cmake whose build
// runs on in a child, as the compilers of a real build do): the script ends
// at once, and the whole build with it, not after it.
TEST_F(DemoRun, SigtermDuringTheBuildEndsTheBuild)
{
    char pattern[] = "/tmp/varnel-demo-build-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string dir = pattern;
    const std::string pids = dir + "/pids";
    auto script = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << text;
        ::chmod((dir + "/" + name).c_str(), 0755);
    };
    // Every package counts as installed; the configure step passes, the
    // build step waits in a child.
    script("dpkg-query", "echo 'install ok installed'\n");
    script("cmake", "[ \"$1\" = --build ] || exit 0\nsleep 600 &\necho $$ $! >>'" + pids + "'\nwait\n");
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(m_run.start("/usr/bin/env", {"PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin"), "/bin/sh",
                                             std::string(VARNEL_SOURCE_DIR) + "/scripts/run"}));
    std::vector<pid_t> build;
    ASSERT_TRUE(until(
        [&] {
            std::ifstream in(pids);
            build.clear();
            for (pid_t pid; in >> pid;)
                build.push_back(pid);
            return build.size() == 2;
        },
        WaitMs))
        << "the build did not start:\n" << m_run.out() << m_run.err();

    ::kill(m_run.pid(), SIGTERM);
    EXPECT_EQ(128 + SIGTERM, m_run.wait(WaitMs));
    auto running = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(')');
        return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
    };
    for (pid_t pid : build) {
        EXPECT_TRUE(until([&] { return !running(pid); }, WaitMs)) << "build process " << pid << " still runs";
        if (running(pid))
            ::kill(pid, SIGKILL);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
