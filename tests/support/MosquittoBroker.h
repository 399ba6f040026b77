#pragma once

// A private mosquitto broker for tests: listens on a free 127.0.0.1 port with
// a generated configuration in a temporary directory, and is killed when the
// object goes. Also runs mosquitto_pub and mosquitto_sub against it, so tests
// can check what went over the wire with a client that is not ours.

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnel_test {

class MosquittoBroker
{
public:
    struct Options {
        // Refuse anonymous clients and accept only this user and password
        // (password file made with mosquitto_passwd).
        bool withPassword = false;
        std::string username = "varnel";
        std::string password = "s3cret";
        // More users of the password file, as (user, password).
        std::vector<std::pair<std::string, std::string>> moreUsers;
        // The text of an acl_file; empty: none.
        std::string acl;
        // Add a TLS listener with a test CA and a server certificate for
        // 127.0.0.1 (made with the openssl command line).
        bool withTls = false;
        // Off: the broker's default TCP settings (Nagle on), which a
        // benchmark compares with the recommended one.
        bool tcpNoDelay = true;
    };

    // Whom the client tools log in as; an empty user: the options' user.
    struct Login {
        std::string username;
        std::string password;
    };

    // One message as mosquitto_sub saw it.
    struct Received {
        std::string topic;
        std::string payload; // bytes
        int qos = 0;
        bool retained = false;
    };

    MosquittoBroker();
    explicit MosquittoBroker(const Options& options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // True when /usr/sbin/mosquitto and the client tools are installed.
    static bool available();

    // Starts the broker (on the same ports as before after a stop) and waits
    // up to 5 s until it accepts connections. False when it did not come up;
    // log() then tells why. Blocks.
    bool start();
    // Kills the broker (SIGTERM, then SIGKILL after 2 s) and reaps it.
    void stop();
    bool restart();
    bool running() const { return m_pid > 0; }

    int port() const { return m_port; }
    int tlsPort() const { return m_tlsPort; }
    std::string url() const;    // "tcp://127.0.0.1:<port>"
    std::string tlsUrl() const; // "ssl://127.0.0.1:<tlsPort>"
    const std::string& dir() const { return m_dir; }
    std::string caFile() const;    // the test CA certificate (PEM)
    std::string otherCaFile() const; // a CA that did not sign the server
    const Options& options() const { return m_options; }

    // The broker's own log (all log types), read from its file.
    std::string log() const;
    // Waits until the broker log holds the text (after `from` bytes);
    // true when it came within timeoutMs.
    bool waitForLog(const std::string& text, int timeoutMs, size_t from = 0) const;
    size_t logSize() const { return log().size(); }

    // Runs mosquitto_pub once; payload bytes are sent as given. Blocks until
    // it ends. True on exit status 0.
    bool publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retained = false, const Login& as = Login()) const;

    // A running mosquitto_sub. Construct through subscribe().
    class Subscriber
    {
    public:
        ~Subscriber();
        Subscriber(const Subscriber&) = delete;
        Subscriber& operator=(const Subscriber&) = delete;
        // Waits until `count` messages arrived or timeoutMs passed; returns
        // what arrived so far.
        std::vector<Received> wait(size_t count, int timeoutMs);
        // What arrived so far, without waiting.
        std::vector<Received> received();

    private:
        friend class MosquittoBroker;
        Subscriber() = default;
        pid_t m_pid = -1;
        std::string m_outFile;
    };

    // Starts mosquitto_sub on the filter and returns once the broker has
    // confirmed its subscription (nullptr when it did not within 5 s).
    std::unique_ptr<Subscriber> subscribe(const std::string& filter, int qos = 2,
                                          const Login& as = Login()) const;

private:
    std::vector<std::string> clientArgs(const Login& as) const;
    bool writeConfig();
    bool makeTlsFiles();
    bool waitAccepting(int port, int timeoutMs) const;

    Options m_options;
    std::string m_dir;
    int m_port = 0;
    int m_tlsPort = 0;
    pid_t m_pid = -1;
    bool m_started = false;
    mutable int m_toolCount = 0;
};

// Runs a program with an argument vector (no shell), its output sent to the
// file `outFile` (or /dev/null when empty); waits up to timeoutMs and kills
// it when it runs longer. Returns the exit status, or -1.
int runProgram(const std::vector<std::string>& argv, const std::string& outFile = "",
               int timeoutMs = 10000);

// A free TCP port on 127.0.0.1 at the time of the call.
int freeLoopbackPort();

} // namespace varnel_test
