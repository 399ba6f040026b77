/*
 * Test helpers that run outside programs through fork and execv, with no shell: a pyftpdlib FTP
 * server, the openssl command line for test certificates, and a probe of the Python install.
 * runProgram and the FtpTestServer constructor both start their child through execChild, which
 * redirects the child's streams, ties its life to the parent and execs. runProgram then blocks in
 * waitExit for the exit status. makeTestCertificates drives openssl one step at a time and throws
 * with openssl's log at the first failed step. FtpTestServer writes the embedded script into its
 * own temporary directory, reads the listening port from the child's stdout, and stop() ends the
 * process and deletes that directory.
 */
#include "support/FtpTestServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ftptest {

namespace {

// Absolute paths, because execv does no PATH search; these are exactly the programs that run.
const char* Python = "/usr/bin/python3";
const char* OpenSSL = "/usr/bin/openssl";

// Run as python3 <script> root user password cert key clientca. An empty cert argument selects
// plain FTP, and an empty clientca skips client-certificate checks. The first line on stdout is
// the bound port, which the constructor parses; logging goes to stderr, which the constructor
// sends to server.log.
const char* ServerScript = R"PY(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password, cert, key, clientca = sys.argv[1:7]
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                    format="%(asctime)s %(message)s")
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
if cert:
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
    # libcurl starts the TLS handshake on a data connection as soon as it is
    # made, before the transfer command; pyftpdlib would take those bytes
    # for a hang-up and close the connection.
    class DataHandler(TLS_DTPHandler):
        def readable(self):
            if self._ssl_accepting:
                return True
            return super().readable()
    class Handler(TLS_FTPHandler):
        pass
    Handler.dtp_handler = DataHandler
    if clientca:
        from OpenSSL import SSL
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.use_certificate_chain_file(cert)
        ctx.use_privatekey_file(key)
        ctx.load_verify_locations(clientca)
        # Data connections resume the control connection's session.
        ctx.set_session_id(b"varnel-test")
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT,
                       lambda conn, x509, err, depth, ok: bool(ok))
        Handler.ssl_context = ctx
    Handler.certfile = cert
    Handler.keyfile = key
    Handler.tls_control_required = True
    Handler.tls_data_required = True
else:
    class Handler(FTPHandler):
        pass
Handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
server.serve_forever()
)PY";

// Child side of a fork: never returns.
[[noreturn]] void execChild(const std::vector<std::string>& argv, int outFd, int errFd)
{
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A negative descriptor leaves the inherited stream in place. dup2 clears FD_CLOEXEC on the
    // copy, so the redirected 1 and 2 survive execv even though the parent opened the originals
    // with O_CLOEXEC.
    if (outFd >= 0)
        ::dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0)
        ::dup2(errFd, STDERR_FILENO);
    // Standard input comes from /dev/null, so the child cannot read the test's own input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        ::dup2(devnull, STDIN_FILENO);
    // execv takes mutable char* pointers ending in nullptr. The strings in argv stay alive,
    // because execv either replaces the process or falls through to _exit(127).
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Retries waitpid when a signal interrupts it. Returns the exit code, or -1 for a death by signal
// or a wait error; for example, a child killed by SIGKILL gives -1, not 137.
int waitExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700, so the template
// must be a writable array.
TempDir::TempDir()
{
    char tmpl[] = "/tmp/varnel-ftp-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_path = tmpl;
}

// The error_code overload keeps remove_all from throwing inside a destructor; a failed delete is
// ignored.
TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// The log is opened in the parent before fork, so the child's stdout and stderr share one
// append-mode file. If open fails, log is -1 and the child keeps the test's streams. The parent
// closes its copy right after fork. Returns -1 when fork fails; otherwise waitExit's result, which
// is 127 when the exec itself failed.
int runProgram(const std::vector<std::string>& argv, const std::string& logFile)
{
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0)
        execChild(argv, log, log);
    if (log >= 0)
        ::close(log);
    if (pid < 0)
        return -1;
    return waitExit(pid);
}

// A missing or unreadable file yields an empty string rather than an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any earlier content. Throws when the stream has failed, which covers both a failed
// open and a failed write.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Runs python3 -c "import sys; import a; import b"; exit status 0 means every import succeeded.
// With no modules this only checks that the interpreter runs.
bool pythonHas(const std::vector<std::string>& modules)
{
    if (::access(Python, X_OK) != 0)
        return false;
    std::string code = "import sys";
    for (const auto& m : modules)
        code += "; import " + m;
    return runProgram({Python, "-c", code}, "/dev/null") == 0;
}

// Every file goes into dir under a fixed name, so a second call on the same dir overwrites the
// earlier set. All openssl output is appended to one openssl.log, so the failure message holds the
// output of every step run so far.
TestCertificates makeTestCertificates(const std::string& dir)
{
    std::string log = dir + "/openssl.log";
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{OpenSSL};
        argv.insert(argv.end(), args.begin(), args.end());
        if (runProgram(argv, log) != 0)
            throw std::runtime_error("openssl " + args.at(0) + " failed:\n" + readFile(log));
    };
    // A self-signed P-256 CA with an unencrypted key (-nodes), valid for two days and marked as
    // allowed to sign certificates.
    auto ca = [&](const std::string& name, const std::string& cn) {
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
             "-days", "2", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    // Makes a fresh key and CSR, then signs the CSR with ca.pem and ca.key using the extension
    // file. Each call passes its own serial, so leaves from the same CA stay distinct. usage fills
    // extendedKeyUsage, for example clientAuth for the client certificate.
    auto leaf = [&](const std::string& name, const std::string& san, int serial,
                    const std::string& usage = "serverAuth") {
        std::string ext = dir + "/" + name + ".ext";
        writeFile(ext, "basicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage="
                           + usage + "\n" + "subjectAltName=" + san + "\n");
        run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
             "/CN=varnel test server"});
        run({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-set_serial", std::to_string(serial), "-days", "2", "-extfile", ext,
             "-out", dir + "/" + name + ".pem"});
    };
    // Order matters: every leaf below is signed with ca.pem and ca.key, which must already exist.
    ca("ca", "varnel test CA");
    ca("otherca", "varnel unrelated CA");
    leaf("server", "IP:127.0.0.1,DNS:localhost", 2);
    leaf("wronghost", "DNS:elsewhere.invalid", 3);
    leaf("client", "DNS:varnel-client", 4, "clientAuth");
    // Certificate and password-protected key in one file.
    run({"pkey", "-in", dir + "/client.key", "-aes256", "-passout", "pass:client-pw", "-out",
         dir + "/client-enc.key"});
    // The certificate first, then the AES-256-encrypted key, joined into one PEM file.
    writeFile(dir + "/client-both.pem",
              readFile(dir + "/client.pem") + readFile(dir + "/client-enc.key"));

    TestCertificates c;
    c.caCert = dir + "/ca.pem";
    c.serverCert = dir + "/server.pem";
    c.serverKey = dir + "/server.key";
    c.otherCaCert = dir + "/otherca.pem";
    c.wrongHostCert = dir + "/wronghost.pem";
    c.wrongHostKey = dir + "/wronghost.key";
    c.clientCertAndKey = dir + "/client-both.pem";
    c.clientKeyPassword = "client-pw";
    return c;
}

// Uses its own temporary directory for the script and log, apart from root. The out pipe carries
// the child's stdout, and so the port line.
FtpTestServer::FtpTestServer(const std::string& root, const std::string& user,
                             const std::string& password, const std::string& certFile,
                             const std::string& keyFile, const std::string& clientCaFile)
{
    char tmpl[] = "/tmp/varnel-ftpd-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_dir = tmpl;
    m_logFile = m_dir + "/server.log";
    std::string script = m_dir + "/server.py";
    writeFile(script, ServerScript);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The parent closes the pipe's write end right after fork. Once the child exits, read returns
    // 0 and the loop below stops instead of polling until the deadline.
    int logFd = ::open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = ::fork();
    if (m_pid == 0)
        execChild({Python, script, root, user, password, certFile, keyFile, clientCaFile}, out[1],
                  logFd);
    ::close(out[1]);
    if (logFd >= 0)
        ::close(logFd);
    if (m_pid < 0) {
        ::close(out[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }

    // The server prints its port once it listens.
    std::string line;
    // Waits up to 20 s, polling every 100 ms, for a full line. Example: reads of "4" and "1021\n"
    // add up to "41021\n", and atoi gives 41021. A child that dies early closes the pipe, read
    // returns 0, and the loop ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[64];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    // atoi stops at the newline and gives 0 for an empty or non-numeric line; 0 is the failure
    // signal here.
    m_port = static_cast<unsigned short>(std::atoi(line.c_str()));
    if (m_port == 0) {
        // The log must be read before stop() deletes the directory that holds it.
        std::string why = log();
        stop();
        throw std::runtime_error("FTP test server did not start:\n" + why);
    }
}

FtpTestServer::~FtpTestServer()
{
    stop();
}

// Sends SIGTERM, then polls every 10 ms for up to 3 s before SIGKILL and a blocking wait. Clearing
// m_pid and m_dir makes later calls do nothing.
void FtpTestServer::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

// path is appended unescaped after the slash, so a path that starts with '/' gives a double slash.
std::string FtpTestServer::url(const std::string& path) const
{
    return "ftp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

std::string FtpTestServer::log() const
{
    return readFile(m_logFile);
}

} // namespace ftptest
