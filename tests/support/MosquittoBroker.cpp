/*
 * Runs a private mosquitto broker, and the mosquitto client tools, as child processes for tests.
 * The constructor only makes a temporary directory. start() writes the configuration there, plus
 * the TLS and password files the first time they are needed, spawns mosquitto, and waits until its
 * ports accept connections; on the first start it retries with new ports. publish() and
 * subscribe() run mosquitto_pub and mosquitto_sub with login arguments from clientArgs, and
 * Subscriber parses mosquitto_sub's output file. Every child's output and the broker's log stay in
 * that directory, which the destructor deletes after stopping the broker.
 */
#include "support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnel_test {

namespace {

// Absolute paths, because execv does no PATH search; available() checks that each one is
// executable.
const char* const MosquittoPath = "/usr/sbin/mosquitto";
const char* const PubPath = "/usr/bin/mosquitto_pub";
const char* const SubPath = "/usr/bin/mosquitto_sub";
const char* const PasswdPath = "/usr/bin/mosquitto_passwd";
const char* const OpensslPath = "/usr/bin/openssl";

using Clock = std::chrono::steady_clock;

// Forks and execs argv with stdin from /dev/null and stdout+stderr into
// outFile (or /dev/null). The child dies with the thread that started it, so
// a crashed test leaves no process behind.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outFile)
{
    // The argument pointers are built before fork, so the child only has to open files, dup2 and
    // execv.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = outFile.empty() ? "/dev/null" : outFile;
    // Recorded before fork. If the parent died between fork and prctl, the child has already been
    // reparented, getppid no longer matches, and the child exits instead of running with no owner.
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Failing to open either file ends the child with 127, the same status as a failed exec.
    int in = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || fd < 0)
        _exit(127);
    // stdout and stderr both go to the one append-mode file; the originals are closed once
    // duplicated.
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(in);
    close(fd);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for the child up to timeoutMs; kills it when still running.
int reap(pid_t pid, int timeoutMs)
{
    // Polls every 10 ms. Returns the exit code on a normal exit, and -1 on a signal death, a wait
    // error or a timeout. On timeout the child is SIGKILLed and reaped, so no zombie stays behind.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Turns each pair of hex digits into one byte and drops an odd trailing digit. Example: "0aff"
// gives the bytes 10 and 255. std::stoi throws on a pair that is not hex.
std::string fromHexText(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Shared by every broker in the process, so subscriber client ids differ across brokers; the pid
// in the id also keeps them apart between test processes.
std::atomic<int> s_toolSerial{0};

} // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the number it chose. The socket
// is closed at once, so the port is free only at the time of the call. Returns -1 on any failure.
int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Returns -1 when fork fails; otherwise reap's result, which is also -1 after a kill on timeout.
// 127 means the exec or the child's redirection failed.
int runProgram(const std::vector<std::string>& argv, const std::string& outFile, int timeoutMs)
{
    pid_t pid = spawn(argv, outFile);
    if (pid < 0)
        return -1;
    return reap(pid, timeoutMs);
}

bool MosquittoBroker::available()
{
    return access(MosquittoPath, X_OK) == 0 && access(PubPath, X_OK) == 0 &&
           access(SubPath, X_OK) == 0 && access(PasswdPath, X_OK) == 0 &&
           access(OpensslPath, X_OK) == 0;
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

// Uses TMPDIR, or /tmp when it is unset or empty. If mkdtemp fails, m_dir stays empty and start()
// always returns false.
MosquittoBroker::MosquittoBroker(const Options& options) : m_options(options)
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-mosquitto-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        m_dir = buf.data();
}

// The broker is stopped first, so it no longer writes into the directory that /bin/rm -rf then
// deletes.
MosquittoBroker::~MosquittoBroker()
{
    stop();
    if (!m_dir.empty())
        runProgram({"/bin/rm", "-rf", m_dir});
}

std::string MosquittoBroker::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

std::string MosquittoBroker::tlsUrl() const
{
    return "ssl://127.0.0.1:" + std::to_string(m_tlsPort);
}

std::string MosquittoBroker::caFile() const
{
    return m_dir + "/ca.crt";
}

std::string MosquittoBroker::otherCaFile() const
{
    return m_dir + "/other-ca.crt";
}

// Reads the whole file on each call; before the broker has written anything the result is empty.
std::string MosquittoBroker::log() const
{
    return readWholeFile(m_dir + "/mosquitto.log");
}

// Rereads the whole log every 20 ms. from is a byte offset, usually a logSize() taken before the
// action, so matching lines written earlier do not count. A log that does not exist yet reads as
// empty and is simply retried.
bool MosquittoBroker::waitForLog(const std::string& text, int timeoutMs, size_t from) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string l = log();
        if (l.size() > from && l.find(text, from) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool MosquittoBroker::makeTlsFiles()
{
    const std::string d = m_dir + "/";
    const std::string out = d + "openssl.out";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {OpensslPath, "req"};
        argv.insert(argv.end(), ecKey.begin(), ecKey.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, out) == 0;
    };
    if (!writeFile(d + "server.ext", "basicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "subjectAltName=IP:127.0.0.1,DNS:localhost\n"))
        return false;
    return req({"-x509", "-days", "2", "-subj", "/CN=Varnel Test CA", "-keyout", d + "ca.key",
                "-out", d + "ca.crt"}) &&
           req({"-x509", "-days", "2", "-subj", "/CN=Varnel Other CA", "-keyout",
                d + "other-ca.key", "-out", d + "other-ca.crt"}) &&
           req({"-subj", "/CN=127.0.0.1", "-keyout", d + "server.key", "-out", d + "server.csr"}) &&
           runProgram({OpensslPath, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt",
                       "-CAkey", d + "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                       d + "server.ext", "-out", d + "server.crt"},
                      out) == 0;
}

// Ports already set are kept, so a restart reuses them; start() zeroes them to force new ones. The
// TLS port is drawn again while it equals the plain port, since two calls can return the same free
// port. The TLS and password files are made only when absent, so later calls reuse them.
bool MosquittoBroker::writeConfig()
{
    if (m_port <= 0)
        m_port = freeLoopbackPort();
    if (m_options.withTls && m_tlsPort <= 0) {
        do
            m_tlsPort = freeLoopbackPort();
        while (m_tlsPort == m_port);
        if (access((m_dir + "/server.crt").c_str(), R_OK) != 0 && !makeTlsFiles())
            return false;
    }
    if (m_options.withPassword && access((m_dir + "/passwd").c_str(), R_OK) != 0) {
        if (runProgram({PasswdPath, "-b", "-c", m_dir + "/passwd", m_options.username,
                        m_options.password},
                       m_dir + "/passwd.out") != 0)
            return false;
        // Added without -c, which would recreate the file and lose the first user.
        for (const auto& user : m_options.moreUsers)
            if (runProgram({PasswdPath, "-b", m_dir + "/passwd", user.first, user.second},
                           m_dir + "/passwd.out") != 0)
                return false;
    }
    if (!m_options.acl.empty() && !writeFile(m_dir + "/acl", m_options.acl))
        return false;

    // The whole configuration is rebuilt on every call and overwrites the previous file.
    std::ostringstream c;
    // Run as whoever runs the test, so the broker can use the temporary directory.
    if (const passwd* pw = getpwuid(geteuid()))
        c << "user " << pw->pw_name << "\n";
    // As scripts/run sets it: without it every QoS 1/2 exchange waits for
    // Nagle and delayed acknowledgements.
    c << "per_listener_settings false\n"
      << "set_tcp_nodelay " << (m_options.tcpNoDelay ? "true" : "false") << "\n"
      << "persistence false\n"
      << "log_dest file " << m_dir << "/mosquitto.log\n"
      << "log_type all\n"
      << "allow_anonymous " << (m_options.withPassword ? "false" : "true") << "\n";
    if (m_options.withPassword)
        c << "password_file " << m_dir << "/passwd\n";
    if (!m_options.acl.empty())
        c << "acl_file " << m_dir << "/acl\n";
    c << "listener " << m_port << " 127.0.0.1\n";
    if (m_options.withTls)
        c << "listener " << m_tlsPort << " 127.0.0.1\n"
          << "cafile " << m_dir << "/ca.crt\n"
          << "certfile " << m_dir << "/server.crt\n"
          << "keyfile " << m_dir << "/server.key\n";
    return writeFile(m_dir + "/mosquitto.conf", c.str());
}

// A successful TCP connect shows the listener is up. Gives up at once when the broker process has
// exited instead of waiting out timeoutMs; otherwise it tries every 20 ms.
bool MosquittoBroker::waitAccepting(int port, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (fd >= 0)
            close(fd);
        if (ok)
            return true;
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) == m_pid)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool MosquittoBroker::start()
{
    // Without a directory or the tools nothing can start. A broker already running counts as
    // started.
    if (m_dir.empty() || !available())
        return false;
    if (m_pid > 0)
        return true;
    // A port found free may be taken by another test before the broker binds
    // it: the first start then tries other ports. Later starts keep the port.
    const int attempts = m_started ? 1 : 3;
    for (int i = 0; i < attempts; ++i) {
        // Zeroing both ports makes writeConfig draw new ones; the certificate and password files
        // are kept.
        if (i > 0) {
            m_port = 0;
            m_tlsPort = 0;
        }
        if (!writeConfig())
            return false;
        m_pid = spawn({MosquittoPath, "-c", m_dir + "/mosquitto.conf"}, m_dir + "/stderr.log");
        if (m_pid < 0)
            return false;
        // Both listeners must accept. Otherwise the spawned broker is stopped before the next
        // attempt.
        if (waitAccepting(m_port, 20000) &&
            (!m_options.withTls || waitAccepting(m_tlsPort, 20000))) {
            m_started = true;
            return true;
        }
        stop();
    }
    return false;
}

// After SIGTERM, reap waits up to 2 s and kills the broker if it is still running. Setting m_pid
// to -1 makes a second call do nothing.
void MosquittoBroker::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (reap(m_pid, 2000) < 0)
        kill(m_pid, SIGKILL);
    m_pid = -1;
}

bool MosquittoBroker::restart()
{
    stop();
    return start();
}

// An explicit login wins. Otherwise the options' user is passed when the broker requires a
// password, and no credentials are passed to an anonymous broker. Example: Login{"bob","x"} gives
// -u bob -P x even on a broker without passwords.
std::vector<std::string> MosquittoBroker::clientArgs(const Login& as) const
{
    std::vector<std::string> a = {"-h", "127.0.0.1", "-p", std::to_string(m_port)};
    if (!as.username.empty()) {
        a.insert(a.end(), {"-u", as.username, "-P", as.password});
    } else if (m_options.withPassword) {
        a.insert(a.end(), {"-u", m_options.username, "-P", m_options.password});
    }
    return a;
}

bool MosquittoBroker::publish(const std::string& topic, const std::string& payload, int qos,
                              bool retained, const Login& as) const
{
    // The payload goes through a numbered file, so any bytes, including NUL, are sent unchanged;
    // m_toolCount is mutable so this const method can number files. An empty payload is sent with
    // -n instead.
    const std::string file = m_dir + "/pub-" + std::to_string(++m_toolCount) + ".bin";
    if (!writeFile(file, payload))
        return false;
    std::vector<std::string> argv = {PubPath};
    auto args = clientArgs(as);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-t", topic, "-q", std::to_string(qos)});
    if (payload.empty())
        argv.push_back("-n");
    else
        argv.insert(argv.end(), {"-f", file});
    if (retained)
        argv.push_back("-r");
    return runProgram(argv, m_dir + "/pub.out") == 0;
}

std::unique_ptr<MosquittoBroker::Subscriber> MosquittoBroker::subscribe(const std::string& filter,
                                                                        int qos, const Login& as) const
{
    // The unique client id lets the method find this client's SUBACK line in the broker log. The
    // log size is taken before the spawn, so only lines written after it are searched.
    const std::string id = "varnel-test-sub-" + std::to_string(getpid()) + "-" +
                           std::to_string(++s_toolSerial);
    std::unique_ptr<Subscriber> sub(new Subscriber);
    sub->m_outFile = m_dir + "/" + id + ".out";
    std::vector<std::string> argv = {SubPath};
    auto args = clientArgs(as);
    argv.insert(argv.end(), args.begin(), args.end());
    // -F prints each message as QoS, retain flag, payload in hex and topic, separated by spaces.
    // The topic comes last because it is the only field that may itself contain spaces.
    argv.insert(argv.end(), {"-i", id, "-t", filter, "-q", std::to_string(qos), "-F",
                             "%q %r %x %t"});
    const size_t from = logSize();
    sub->m_pid = spawn(argv, sub->m_outFile);
    // When spawn or the SUBACK wait fails, the unique_ptr drops sub, and its destructor ends any
    // tool that did start.
    if (sub->m_pid < 0)
        return nullptr;
    // Generous: under a loaded parallel test run the tool can take seconds to start.
    if (!waitForLog("Sending SUBACK to " + id, 15000, from))
        return nullptr;
    return sub;
}

// SIGTERM first; reap kills the tool if it is still running after 1 s. The output file stays until
// the broker's directory is deleted.
MosquittoBroker::Subscriber::~Subscriber()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        reap(m_pid, 1000);
    }
}

// Rereads the whole output file on every call, so the result holds every message since the start,
// not only new ones. Lines with fewer than three spaces are skipped. Example: "1 0 0a0b a/b" gives
// QoS 1, not retained, the bytes 10 and 11, topic a/b.
std::vector<MosquittoBroker::Received> MosquittoBroker::Subscriber::received()
{
    std::vector<Received> out;
    std::istringstream in(readWholeFile(m_outFile));
    std::string line;
    while (std::getline(in, line)) {
        // "<qos> <retained> <payload hex> <topic>"; the hex is empty for an
        // empty payload.
        size_t a = line.find(' ');
        // Each search runs only if the one before it found a space, so npos passes down and the
        // line is skipped. An empty payload shows as two adjacent spaces, which gives an empty hex
        // field.
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos)
            continue;
        Received r;
        r.qos = std::atoi(line.substr(0, a).c_str());
        r.retained = line.substr(a + 1, b - a - 1) == "1";
        r.payload = fromHexText(line.substr(b + 1, c - b - 1));
        r.topic = line.substr(c + 1);
        out.push_back(r);
    }
    return out;
}

// Polls received() every 20 ms. On timeout it returns what has arrived, which can be fewer than
// count messages, so callers must check the size.
std::vector<MosquittoBroker::Received> MosquittoBroker::Subscriber::wait(size_t count,
                                                                         int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto r = received();
        if (r.size() >= count || Clock::now() >= deadline)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace varnel_test
