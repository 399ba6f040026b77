#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ftptest {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs a program by its path with an argument vector (no shell), its output
// and errors appended to logFile. The exit status, or -1 when it did not exit.
int runProgram(const std::vector<std::string>& argv, const std::string& logFile);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// True when /usr/bin/python3 can import every module named.
bool pythonHas(const std::vector<std::string>& modules);

// Certificates made with the openssl command line: a CA and a server
// certificate for 127.0.0.1 and localhost signed by it, a second unrelated
// CA, a certificate from the first CA for another host name only, and a
// client certificate from the first CA with its encrypted key in one file.
struct TestCertificates
{
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert;
    std::string wrongHostCert;
    std::string wrongHostKey;
    std::string clientCertAndKey;
    std::string clientKeyPassword;
};
// Throws std::runtime_error with the openssl log when a step fails.
TestCertificates makeTestCertificates(const std::string& dir);

// A pyftpdlib FTP server on 127.0.0.1 and a free port, serving one user
// with full rights on a root directory; with a certificate it requires TLS on
// the control and data connections, and with a client CA a client
// certificate from that CA as well. Started by the constructor (throws with
// the server's log when it does not come up) and stopped by the destructor.
class FtpTestServer
{
public:
    FtpTestServer(const std::string& root, const std::string& user, const std::string& password,
                  const std::string& certFile = "", const std::string& keyFile = "",
                  const std::string& clientCaFile = "");
    ~FtpTestServer();
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    unsigned short port() const { return m_port; }
    // "ftp://127.0.0.1:<port>/" followed by path.
    std::string url(const std::string& path = "") const;
    // Everything the server logged so far, one line per command received.
    std::string log() const;

private:
    void stop();

    pid_t m_pid = -1;
    unsigned short m_port = 0;
    std::string m_dir;
    std::string m_logFile;
};

} // namespace ftptest
