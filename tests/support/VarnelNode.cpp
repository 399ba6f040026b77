/*
 * Runs varnel and twn4-sim as child processes in a temporary directory for tests, and provides a
 * small MQTT RPC client. start() writes the scenario, starts the simulator and waits for its
 * control socket and device link. It then writes varnel.conf pointing at the broker and the link,
 * and launches varnel either directly or, when files must appear below /opt or /etc, through
 * unshare with a bind mount and an optional overlay. Readiness is detected from stderr log lines
 * or by polling "status/get". The destructor kills both processes and removes the directory.
 */
#include "support/VarnelNode.h"

#include "support/ControlSocket.h"
#include "support/MqttClientHarness.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace varnel_test {

namespace {

using json = nlohmann::json;

const std::string Varnel = std::string(VARNEL_BINARY_DIR) + "/varnel";
const std::string Sim = std::string(VARNEL_BINARY_DIR) + "/tests/twn4-sim";

bool waitForPath(const std::string& path, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checks every 20 ms and gives false once the timeout passes without the path appearing.
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const char* const Unshare = "/usr/bin/unshare";

// unshare's options for a private mount namespace: a user namespace too
// when not root, in which this user is root.
std::vector<std::string> unshareOptions()
{
    return ::geteuid() == 0 ? std::vector<std::string>{"-m"} : std::vector<std::string>{"-r", "-m"};
}

// The files below dir, each directory with mode 0755 and each file with
// 0644 whatever the umask; a file given as {"text", "mode"} with its mode.
bool writeTree(const std::string& dir, const json& files)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        const std::string path = dir + "/" + it.key();
        // Each parent directory of the file is created from the first component below dir. For
        // "pexo/keys/a" below "/t/opt", that means "/t/opt/pexo" and then "/t/opt/pexo/keys". The
        // chmod sets 0755 despite the umask, and mkdir errors on existing directories are ignored.
        for (size_t at = dir.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at) {
            const std::string sub = path.substr(0, at);
            ::mkdir(sub.c_str(), 0755);
            ::chmod(sub.c_str(), 0755);
        }
        const json& file = it.value();
        std::ofstream(path) << (file.is_object() ? file.at("text") : file).get<std::string>();
        // The mode is read as a JSON number, which is decimal, so mode 0600 must be written as
        // 384.
        const mode_t mode = file.is_object() ? file.value("mode", 0644) : 0644;
        if (::chmod(path.c_str(), mode) != 0)
            return false;
    }
    return true;
}

} // namespace

bool VarnelNode::privateMountsWork()
{
    // The static lambda runs the probe once per process and caches the result. The probe succeeds
    // only if the shell can bind /tmp over /opt inside a private mount namespace.
    static const bool works = [] {
        if (::access(Unshare, X_OK) != 0)
            return false;
        std::string command = Unshare;
        for (const std::string& o : unshareOptions())
            command += " " + o;
        return std::system((command + " sh -c 'mount --bind /tmp /opt' >/dev/null 2>&1").c_str()) == 0;
    }();
    return works;
}

bool VarnelNode::etcOverlayWorks()
{
    static const bool works = [] {
        // The overlay needs a private mount namespace, so it is never reported as working when
        // private mounts are not.
        if (!privateMountsWork())
            return false;
        std::string command = Unshare;
        for (const std::string& o : unshareOptions())
            command += " " + o;
        // The overlay as start() lays it over /etc, over a directory of no
        // importance.
        return std::system((command + " sh -c 'd=$(mktemp -d) && mkdir $d/u $d/w && mount -t overlay overlay -o "
                                      "lowerdir=/usr/share/doc,upperdir=$d/u,workdir=$d/w /usr/share/doc; r=$?; "
                                      "rm -rf $d; exit $r' >/dev/null 2>&1")
                                  .c_str()) == 0;
    }();
    return works;
}

VarnelNode::VarnelNode(const MosquittoBroker& broker) : m_broker(broker)
{
    char pattern[] = "/tmp/varnel-node-XXXXXX";
    // mkdtemp fills in the X characters. When it fails, m_dir stays empty and start() reports "no
    // temporary directory".
    if (::mkdtemp(pattern))
        m_dir = pattern;
}

VarnelNode::~VarnelNode()
{
    // varnel is killed outright with SIGKILL, while the simulator gets SIGTERM.
    m_varnel.kill(SIGKILL);
    m_sim.kill(SIGTERM);
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

bool VarnelNode::start(const Options& options)
{
    // The options are kept because the readiness checks later use the base topic.
    m_options = options;
    if (m_dir.empty()) {
        m_why = "no temporary directory";
        return false;
    }
    ::mkdir(keyStoreDir().c_str(), 0700);
    // varnel works in the directory it was started from (by this link).
    const std::string program = m_dir + "/varnel";
    // An existing link is reused, so calling start() again on the same directory does not fail
    // here.
    if (::access(program.c_str(), F_OK) != 0 && ::symlink(Varnel.c_str(), program.c_str()) != 0) {
        m_why = "cannot link the program";
        return false;
    }
    const std::string link = m_dir + "/rfid";
    // A null scenario starts no simulator, but varnel is still given the link path.
    if (!options.scenario.is_null()) {
        std::ofstream(m_dir + "/scenario.json") << options.scenario.dump();
        const std::string control = m_dir + "/control";
        if (!m_sim.start(Sim, {"--scenario", m_dir + "/scenario.json", "--control", control, link}) ||
            !waitForPath(control, 20000) || !waitForPath(link, 20000)) {
            m_why = "twn4-sim did not come up: " + m_sim.err();
            return false;
        }
    }
    json conf;
    conf["mqtt"] = {{"url", "127.0.0.1:" + std::to_string(m_broker.port())}, {"base", options.base}};
    // update merges top-level keys, so the caller's "mqtt" and "rfid" entries override or extend
    // the defaults written above them.
    conf["mqtt"].update(options.mqtt);
    conf["tcp"] = options.tcp;
    conf["rfid"] = {{"device", link}, {"samCheckMsec", 600000}, {"samServer", {{"broker", ""}}}};
    conf["rfid"].update(options.rfid);
    std::ofstream(m_dir + "/varnel.conf") << conf.dump();
    std::vector<std::string> args = {"-f", m_dir + "/varnel.conf", link};
    // Both flags are inserted at the front, so with both set the arguments are "-e -v -f <conf>
    // <link>".
    if (options.debug)
        args.insert(args.begin(), "-v");
    if (options.copyLogToStderr)
        args.insert(args.begin(), "-e");
    bool started = false;
    if (options.optFiles.empty() && options.etcFiles.empty()) {
        started = m_varnel.start(program, args);
    } else {
        const std::string opt = m_dir + "/opt";
        ::mkdir(opt.c_str(), 0755);
        if (::chmod(opt.c_str(), 0755) != 0 || !writeTree(opt, options.optFiles)) {
            m_why = "cannot write the files below /opt";
            return false;
        }
        const std::string etc = m_dir + "/etc";
        const std::string etcWork = m_dir + "/etc-work";
        ::mkdir(etc.c_str(), 0755);
        ::mkdir(etcWork.c_str(), 0755);
        if (!writeTree(etc, options.etcFiles)) {
            m_why = "cannot write the files below /etc";
            return false;
        }
        std::string mounts = "mount --bind \"$opt\" /opt";
        // /opt is always bind-mounted on this path, while /etc gets an overlay only when etc files
        // are given.
        if (!options.etcFiles.empty())
            mounts += " && mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$etc,workdir=$work\" /etc";
        // unshare execs the shell, which execs varnel: one process.
        std::vector<std::string> wrapped = unshareOptions();
        // The script receives "varnel-node" as $0 and the three directories as $1 to $3. After
        // shifting them off, it mounts and then runs exec "$@", which starts the program with its
        // arguments. The quoting keeps paths with spaces intact.
        wrapped.insert(wrapped.end(), {"sh", "-c", "opt=$1 etc=$2 work=$3; shift 3; " + mounts + " && exec \"$@\"",
                                       "varnel-node", opt, etc, etcWork, program});
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        started = m_varnel.start(Unshare, wrapped);
    }
    if (!started) {
        m_why = "varnel did not start";
        return false;
    }
    // When the caller does not need the host to be ready, start() returns right after launch.
    if (!options.waitForHost)
        return true;
    // Without stderr the log lines cannot be read, so readiness is checked by polling over RPC.
    if (!options.copyLogToStderr)
        return waitForAnswer();
    if (!m_varnel.waitForErr("[MQTT] Connected to MQTT Broker", 30000)) {
        m_why = "varnel did not connect: " + m_varnel.err();
        return false;
    }
    // A request published before the broker acknowledged the service's
    // subscriptions is lost; "status/get" is the last of them.
    if (!m_varnel.waitForErr("Subscribed to : " + m_options.base + "/status/get/request/+", 30000)) {
        m_why = "varnel did not subscribe: " + m_varnel.err();
        return false;
    }
    return true;
}

bool VarnelNode::waitForAnswer()
{
    RpcClient probe(m_broker, "node-probe");
    if (!probe.connected()) {
        m_why = "the probe for \"status/get\" did not connect";
        return false;
    }
    // Each call times out after 1 s, so the 60 s deadline allows about 60 attempts. The loop stops
    // early if varnel exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) {
            m_why = "varnel ended";
            return false;
        }
        // Asked again: a request sent before the subscription was
        // acknowledged gets no answer.
        if (probe.callJson(m_options.base + "/status/get", json::object(), 1000)["completed"] == true)
            return true;
    }
    m_why = "varnel did not answer \"status/get\"";
    return false;
}

int VarnelNode::stop(int signal)
{
    return m_varnel.kill(signal);
}

bool VarnelNode::signal(int signal) const
{
    // A signal is sent only while varnel runs, and the result is true when kill() succeeds.
    return m_varnel.running() && ::kill(m_varnel.pid(), signal) == 0;
}

void VarnelNode::stopSimulator()
{
    m_sim.kill(SIGTERM);
}

std::string VarnelNode::control(const std::string& line) const
{
    return askLine(m_dir + "/control", line);
}

std::string VarnelNode::report() const
{
    // varnel's stderr is limited to its first 80000 characters. The simulator's stderr and stdout
    // follow it.
    return "--- varnel " + m_options.base + " ---\n" + m_varnel.err().substr(0, 80000) + "\n--- twn4-sim ---\n" +
           m_sim.err() + m_sim.out() + "\n";
}

RpcClient::RpcClient(const MosquittoBroker& broker, const std::string& clientId)
    : m_client(std::make_unique<MQTT::Client>("", "RpcClient"))
{
    // The process id is appended to the client id so that concurrent test processes do not share
    // an MQTT client id on the broker. The connection may take up to 20 s.
    m_connected = startClient(*m_client, broker.url(), clientId + "-" + std::to_string(::getpid()), 20000);
}

std::string RpcClient::call(const std::string& target, const std::string& payload, int timeoutMs)
{
    auto answer = m_client->rpc(target, payload, static_cast<unsigned long>(timeoutMs));
    // A failed RPC gives an empty string, which cannot be told apart from an empty answer.
    return answer.first ? answer.second : std::string();
}

json RpcClient::callJson(const std::string& target, const json& payload, int timeoutMs)
{
    // A null payload is sent as empty text. An empty answer gives null, and an answer that is not
    // JSON gives a discarded value.
    std::string text = call(target, payload.is_null() ? std::string() : payload.dump(), timeoutMs);
    return text.empty() ? json() : json::parse(text, nullptr, false);
}

} // namespace varnel_test
