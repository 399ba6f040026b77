#pragma once
// Black-box tests of one or more varnel processes on one broker. Each node
// runs in a temporary directory of its own (varnel works in its executable's
// directory, where it keeps "ks.dat", "SAMstatuses" and the key stores), with
// its own configuration and, when the test gives a scenario, its own
// twn4-sim on its own link path. RpcClient sends requests the way a host or
// a peer does and waits on the exact response topic.

#include "support/MosquittoBroker.h"
#include "support/VarnelProcess.h"

#include "Vastrel/MQTT/Client.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace varnel_test {

class VarnelNode
{
public:
    struct Options {
        // The MQTT topic base.
        std::string base = "pexo/a/rfid";
        // twn4-sim scenario; null: no simulator behind the link path.
        nlohmann::json scenario;
        // Merged into the "rfid", "mqtt" and "tcp" sections of the
        // configuration.
        nlohmann::json rfid = nlohmann::json::object();
        nlohmann::json mqtt = nlohmann::json::object();
        nlohmann::json tcp = nlohmann::json::object();
        // Files varnel finds below /opt ("pexo/keys/name" -> text), owned by
        // this user and writable by nobody else: varnel runs in a private
        // mount namespace where a directory of the node stands for /opt, so
        // the system directories it trusts hold them for it alone.
        nlohmann::json optFiles = nlohmann::json::object();
        // Files varnel finds below /etc ("varnel/secrets.json" -> {"text":
        // ..., "mode": 0600}), laid over the real /etc in the same private
        // mount namespace; nothing outside the process sees them.
        nlohmann::json etcFiles = nlohmann::json::object();
        // Debug lines (-v), as the tests read them; off for benchmarks of
        // the service as it runs at its usual level.
        bool debug = true;
        // Every line also on standard error (-e), which log() and
        // waitForLog() read; off to measure the service as it is installed.
        // Without it start() waits for an answer to "status/get" instead.
        bool copyLogToStderr = true;
        // Off: the host's broker is not expected to serve varnel, and
        // start() returns once varnel runs.
        bool waitForHost = true;
    };

    explicit VarnelNode(const MosquittoBroker& broker);
    ~VarnelNode();
    VarnelNode(const VarnelNode&) = delete;
    VarnelNode& operator=(const VarnelNode&) = delete;

    // Whether optFiles can be given here (unshare may make a mount
    // namespace).
    static bool privateMountsWork();
    // Whether etcFiles can be given too (overlay mounts in that namespace).
    static bool etcOverlayWorks();

    // Writes the directory, starts the simulator (when there is a scenario)
    // and varnel (-e -v), and waits until varnel answers on the broker.
    // False, with the reason in why(), otherwise.
    bool start(const Options& options);
    // Ends varnel with the signal; its exit status.
    int stop(int signal);
    // Sends the signal and returns at once (SIGSTOP and SIGCONT pause and
    // resume varnel); false when it is not running.
    bool signal(int signal) const;
    // Ends the simulator (the reader goes away as when unplugged).
    void stopSimulator();

    const std::string& dir() const { return m_dir; }
    const std::string& base() const { return m_options.base; }
    std::string keyStoreDir() const { return m_dir + "/keystore"; }
    const std::string& why() const { return m_why; }

    // One line to the simulator's control socket; its answer line.
    std::string control(const std::string& line) const;
    // Varnel's log so far (standard error).
    std::string log() const { return m_varnel.err(); }
    // The log after its first `from` bytes.
    std::string log(size_t from) const { return m_varnel.err(from); }
    bool waitForLog(const std::string& text, int timeoutMs) const { return m_varnel.waitForErr(text, timeoutMs); }
    bool running() { return m_varnel.running() && m_varnel.wait(0) == -1; }
    pid_t pid() const { return m_varnel.pid(); }
    // The logs of varnel and the simulator, for a failed test.
    std::string report() const;

private:
    // Until varnel answers "status/get"; false, with why(), otherwise.
    bool waitForAnswer();

    const MosquittoBroker& m_broker;
    Options m_options;
    std::string m_dir;
    std::string m_why;
    VarnelProcess m_sim;
    VarnelProcess m_varnel;
};

// A broker client that sends RPC requests (random ids) and takes the answer
// only from the request's own response topic.
class RpcClient
{
public:
    RpcClient(const MosquittoBroker& broker, const std::string& clientId);
    bool connected() const { return m_connected; }
    // Publishes payload on target + "/request/<id>"; the response text, or
    // "" after timeoutMs.
    std::string call(const std::string& target, const std::string& payload, int timeoutMs = 20000);
    // The same, parsed (null on time-out).
    nlohmann::json callJson(const std::string& target, const nlohmann::json& payload, int timeoutMs = 20000);
    MQTT::Client& client() { return *m_client; }

private:
    std::unique_ptr<MQTT::Client> m_client;
    bool m_connected = false;
};

} // namespace varnel_test
