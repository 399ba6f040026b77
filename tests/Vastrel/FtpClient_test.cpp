/*
 * Tests FtpClient, whose failures reach callers as std::runtime_error and, for libcurl errors,
 * carry curl_easy_strerror text, so expectations compare against curlText. Pure text helpers (path
 * joining, file names, extensions and mask matching) are checked without a network. Failure paths
 * use a closed port, a socket that never answers and an in-process server that stalls the data
 * connection. Full listings, transfers, renames and TLS setups run against an FtpTestServer
 * serving a temporary directory, and those tests skip when python3 lacks the libraries it needs.
 * Server-side effects are checked by reading the served directory and the server's command log.
 */
#include "Vastrel/FtpClient.h"

#include "support/FtpTestServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ftptest::FtpTestServer;
using ftptest::readFile;
using ftptest::TempDir;
using ftptest::writeFile;

const char* User = "varnel";
const char* Password = "s3cret:pw";

// Runs f and returns what() of a std::runtime_error it throws, or "" when it returns normally; any
// other exception escapes and fails the test.
template <typename F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// libcurl's own message for a code, which the client passes on as its exception text.
std::string curlText(CURLcode code)
{
    return curl_easy_strerror(code);
}

// Every byte value, carriage returns and line feeds included, in a file
// long enough to take several data chunks.
std::string binaryContent(std::size_t size, unsigned seed)
{
    // Seeded, so the same seed gives the same bytes on every run. The prefix holds all 256 byte
    // values and then bare and paired CR and LF, which any text-mode conversion would alter; sizes
    // under 260 still get the whole prefix.
    std::mt19937 rng(seed);
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    s += "\r\n\n\r";
    while (s.size() < size)
        s.push_back(static_cast<char>(rng() & 0xff));
    return s;
}

// Sorted, since directory_iterator has no defined order.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the list by value and sorts a copy, so names compare regardless of the order the server
// gave them in.
std::vector<std::string> sorted(std::list<std::string> l)
{
    std::vector<std::string> v(l.begin(), l.end());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FtpClientText, CombinePath)
{
    struct Case
    {
        const char *a, *b, *out;
    };
    // One leading '/' of the second part is dropped, and one '/' joins the parts unless the first
    // is empty: keys/ plus /a.dat has a single slash, while //a.dat keeps one of its two and
    // yields a double slash. An empty second part still leaves a trailing '/'.
    const Case cases[] = {
        {"ftp://h/keys", "a.dat", "ftp://h/keys/a.dat"},
        {"ftp://h/keys/", "/a.dat", "ftp://h/keys/a.dat"},
        {"ftp://h/keys", "", "ftp://h/keys/"},
        {"ftp://h/keys/", "", "ftp://h/keys/"},
        {"", "a.dat", "a.dat"},
        {"", "/a.dat", "a.dat"},
        {"ftp://h/keys", "//a.dat", "ftp://h/keys//a.dat"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(c.out, FtpClient::combinePath(c.a, c.b));
    }
}

TEST(FtpClientText, FileNameAndExtension)
{
    // The name is what follows the last '/' or '\', whichever comes later, so mixed separators
    // work and a trailing separator gives an empty name.
    EXPECT_EQ("a.dat", FtpClient::getFilenameFromFilepath("/keys/a.dat"));
    EXPECT_EQ("a.dat", FtpClient::getFilenameFromFilepath("C:\\keys\\a.dat"));
    EXPECT_EQ("b", FtpClient::getFilenameFromFilepath("x\\y/b"));
    EXPECT_EQ("a.dat", FtpClient::getFilenameFromFilepath("a.dat"));
    EXPECT_EQ("", FtpClient::getFilenameFromFilepath("keys/"));

    // The extension is replaced from the last '.' and appended when there is none; .profile has
    // its only dot at the start, so the whole name is replaced.
    EXPECT_EQ("keys.tmp", FtpClient::changeFilenameExt("keys.dat", ".tmp"));
    EXPECT_EQ("keys.tmp", FtpClient::changeFilenameExt("keys", ".tmp"));
    EXPECT_EQ("a.b.tmp", FtpClient::changeFilenameExt("a.b.c", ".tmp"));
    EXPECT_EQ(".tmp", FtpClient::changeFilenameExt(".profile", ".tmp"));
}

TEST(FtpClientText, Match)
{
    struct Case
    {
        const char *name, *mask;
        bool matches;
    };
    // Masks use * for any run of bytes, empty included, and ? for exactly one byte; the whole name
    // must match, bytes compare exactly, and a * in the name is matched by the mask's *.
    const Case cases[] = {
        {"storeTPL.dat", "*TPL.dat", true},
        {"TPL.dat", "*TPL.dat", true}, // "*" matches nothing
        {"storeTPL.csv", "*TPL.dat", false},
        {"storetpl.dat", "*TPL.dat", false}, // byte-exact
        {"TPL.dat.old", "*TPL.dat", false},
        {"a", "a?", false},
        {"ab", "a?", true},
        {"abc", "a?", false},
        {"abc", "a*", true},
        {"a", "a*", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"key", "key*x", false},
        {"keyx", "key*x", true},
        {"key.x.x", "key*x", true},
        {"abc", "abc*.dat", false},
        {"abcd.dat", "a*c*.dat", true},
        {"abd.dat", "a*c*.dat", false},
        {"a.dat", "?.dat", true},
        {"a*b", "a*b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
        EXPECT_EQ(c.matches, FtpClient::match(c.name, c.mask));
    }
}

TEST(FtpClientText, NoServerGivesLibcurlText)
{
    // A port where nothing listens.
    FtpClient ftp;
    // Port 1 refuses the connection, so the error is the connect failure rather than a timeout,
    // and names stays empty.
    ftp.setTimeout(10);
    std::list<std::string> names;
    EXPECT_EQ(curlText(CURLE_COULDNT_CONNECT),
              thrownText([&] { ftp.list("ftp://127.0.0.1:1/", names, "*"); }));
    EXPECT_TRUE(names.empty());
}

TEST(FtpClientText, SilentServerRunsIntoTheTimeout)
{
    // Connections complete in the listen queue but nobody ever answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname reads it back for the URL. The
    // socket is never accepted, so the client connects but never gets a greeting.
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(fd, 4));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    FtpClient ftp;
    // With a one-second timeout the call must give up well within ten seconds.
    ftp.setTimeout(1);
    std::list<std::string> names;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curlText(CURLE_OPERATION_TIMEDOUT),
              thrownText([&] {
                  ftp.list("ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", names, "*");
              }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ::close(fd);
}

// Speaks just enough FTP for libcurl to start a transfer, then opens the
// data connection and never sends a byte on it (nor closes it).
class StallingFtpServer
{
public:
    // The listening socket and its port exist before the thread starts, so url() is valid as soon
    // as the constructor returns.
    StallingFtpServer()
    {
        m_listen = listenOnLoopback();
        m_port = localPort(m_listen);
        m_thread = std::thread([this] { serve(); });
    }
    // Joining here matters: destroying a std::thread that is still joinable calls std::terminate.
    ~StallingFtpServer() { stop(); }

    // serve checks m_stop every 20 ms while it waits, so join returns shortly after the flag is
    // set.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(m_port) + "/keys/"; }

private:
    // A zeroed address with port 0 binds to loopback on a port the kernel chooses.
    static int listenOnLoopback()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            throw std::runtime_error("cannot listen on loopback");
        return fd;
    }
    static unsigned short localPort(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Waits for fd to become readable while the server runs.
    bool readable(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    void reply(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // Accepts one control connection and answers each command by its verb. SIZE claims 10 bytes so
    // a download goes on to RETR, and EPSV opens a data listener and reports its port in the 229
    // form. For RETR, LIST and NLST the data connection is accepted and 150 sent, but no data or
    // close follows, so the client waits on it. Every descriptor stays in open until serve
    // returns, so on this side only stop ends the stall.
    void serve()
    {
        std::vector<int> open = {m_listen};
        int control = readable(m_listen) ? ::accept(m_listen, nullptr, nullptr) : -1;
        int dataListen = -1;
        if (control >= 0) {
            open.push_back(control);
            reply(control, "220 ready\r\n");
        }
        std::string input;
        while (control >= 0 && readable(control)) {
            char buf[256];
            ssize_t n = ::recv(control, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            input.append(buf, static_cast<std::size_t>(n));
            // One recv may hold several commands or part of one, so complete CRLF lines are taken
            // off the front and any remainder waits for the next read.
            for (std::size_t end; (end = input.find("\r\n")) != std::string::npos;) {
                std::string line = input.substr(0, end);
                input.erase(0, end + 2);
                std::string verb = line.substr(0, line.find(' '));
                if (verb == "USER")
                    reply(control, "331 password please\r\n");
                else if (verb == "PASS")
                    reply(control, "230 in\r\n");
                else if (verb == "PWD")
                    reply(control, "257 \"/\"\r\n");
                else if (verb == "CWD")
                    reply(control, "250 ok\r\n");
                else if (verb == "SIZE")
                    reply(control, "213 10\r\n");
                else if (verb == "EPSV") {
                    dataListen = listenOnLoopback();
                    open.push_back(dataListen);
                    reply(control, "229 passive (|||" + std::to_string(localPort(dataListen)) + "|)\r\n");
                } else if (verb == "RETR" || verb == "LIST" || verb == "NLST") {
                    int data = dataListen >= 0 && readable(dataListen) ? ::accept(dataListen, nullptr, nullptr) : -1;
                    if (data >= 0)
                        open.push_back(data);
                    reply(control, "150 here it comes\r\n");
                } else
                    reply(control, "200 ok\r\n");
            }
        }
        for (int fd : open)
            ::close(fd);
    }

    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(FtpClientText, StalledDataConnectionEndsTheTransfer)
{
    struct Case {
        const char* what;
        std::function<void(FtpClient&, const std::string&)> run;
    };
    const Case cases[] = {
        {"list", [](FtpClient& ftp, const std::string& url) {
             std::list<std::string> names;
             ftp.list(url, names, "*");
         }},
        {"download", [](FtpClient& ftp, const std::string& url) {
             std::ostringstream out;
             ftp.download(url, "store.dat", out);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StallingFtpServer server;
        FtpClient ftp;
        // A stall timeout of one second must end the transfer long before the 20-second wait runs
        // out.
        ftp.setStallTimeout(1);
        // The transfer runs on its own thread so the test can bound the wait; ftp and server are
        // captured by reference and outlive the future, because get is called within the same loop
        // pass.
        auto transfer = std::async(std::launch::async, [&] { return thrownText([&] { c.run(ftp, server.url()); }); });
        bool ended = transfer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        server.stop(); // lets a stuck transfer see the connections close, so the test ends
        std::string text = transfer.get();
        EXPECT_TRUE(ended) << "the transfer only ended when the server hung up";
        EXPECT_EQ(curlText(CURLE_OPERATION_TIMEDOUT), text);
    }
}

class FtpServerTest : public testing::Test
{
protected:
    // Skips when python3 cannot import pyftpdlib. root is the served directory and local the
    // client's side, and each test gets fresh ones and a fresh server.
    void SetUp() override
    {
        if (!ftptest::pythonHas({"pyftpdlib"}))
            GTEST_SKIP() << "/usr/bin/python3 has no pyftpdlib (Debian python3-pyftpdlib)";
        root = std::make_unique<TempDir>();
        local = std::make_unique<TempDir>();
        server = std::make_unique<FtpTestServer>(root->path(), User, Password);
        ftp.setCredentials(User, Password);
        ftp.setTimeout(30);
    }

    void TearDown() override
    {
        // The server's command log is printed only for failing tests, to show what the client
        // sent.
        if (HasFailure() && server)
            std::cout << "--- FTP server log ---\n" << server->log() << std::endl;
    }

    std::unique_ptr<TempDir> root;  // what the server serves
    std::unique_ptr<TempDir> local; // the client's side
    std::unique_ptr<FtpTestServer> server;
    FtpClient ftp;
};

TEST_F(FtpServerTest, ListKeepsPlainFileNamesThatMatchTheMask)
{
    writeFile(*root / "aTPL.dat", "a");
    writeFile(*root / "TPL.dat", "t");
    writeFile(*root / "bTPL.csv", "b");
    writeFile(*root / "other.dat", "o");
    writeFile(*root / "name with spaceTPL.dat", "s");
    fs::create_directory(*root / "dirTPL.dat");
    fs::create_symlink("aTPL.dat", *root / "linkTPL.dat");

    // list appends to what the list already holds, so kept stays.
    std::list<std::string> names{"kept"};
    ftp.list(server->url(), names, "*TPL.dat");
    // Only the last word of a line counts: a name with spaces gives its last
    // word and a link gives its target.
    EXPECT_EQ((std::vector<std::string>{"TPL.dat", "aTPL.dat", "aTPL.dat", "kept", "spaceTPL.dat"}),
              sorted(names));

    names.clear();
    ftp.list(server->url(), names, "*");
    // Six: the five regular files and the link; the directory is left out.
    EXPECT_EQ(6u, names.size());

    // The URL may come without its trailing "/".
    fs::create_directory(*root / "keys");
    writeFile(*root / "keys/xTPL.dat", "x");
    names.clear();
    ftp.list(server->url("keys"), names, "*TPL.dat");
    EXPECT_EQ((std::list<std::string>{"xTPL.dat"}), names);
}

TEST_F(FtpServerTest, ListNeverGivesANameThatCouldLeaveTheDirectory)
{
    // Names that start with a dot or contain a backslash, and links whose target uses ../ or an
    // absolute path, are dropped even though each matches the mask.
    writeFile(*root / "goodTPL.dat", "g");
    writeFile(*root / ".hiddenTPL.dat", "h");
    writeFile(*root / "..TPL.dat", "d");
    writeFile(*root / "back\\slashTPL.dat", "b");
    fs::create_symlink("../../etc/evilTPL.dat", *root / "evilTPL.dat");
    fs::create_symlink("/etc/absTPL.dat", *root / "absTPL.dat");

    std::list<std::string> names;
    ftp.list(server->url(), names, "*TPL.dat");
    EXPECT_EQ((std::list<std::string>{"goodTPL.dat"}), names);
    // The server did list them; the client dropped them.
    names.clear();
    ftp.list(server->url(), names, "*");
    EXPECT_EQ((std::list<std::string>{"goodTPL.dat"}), names);
}

TEST_F(FtpServerTest, ListOfAMissingDirectoryThrows)
{
    std::list<std::string> names;
    // CWD into a missing directory fails and is reported as CURLE_REMOTE_ACCESS_DENIED; the failed
    // call adds nothing to names, so the later listing yields just a.dat.
    EXPECT_EQ(curlText(CURLE_REMOTE_ACCESS_DENIED),
              thrownText([&] { ftp.list(server->url("nothere/"), names, "*"); }));
    // The client stays usable.
    writeFile(*root / "a.dat", "a");
    ftp.list(server->url(), names, "*");
    EXPECT_EQ((std::list<std::string>{"a.dat"}), names);
}

TEST_F(FtpServerTest, WrongPasswordGivesLibcurlText)
{
    ftp.setCredentials(User, "wrong");
    std::list<std::string> names;
    // A refused PASS surfaces as CURLE_LOGIN_DENIED.
    EXPECT_EQ(curlText(CURLE_LOGIN_DENIED), thrownText([&] { ftp.list(server->url(), names, "*"); }));
}

TEST_F(FtpServerTest, DownloadToAStreamIsByteIdentical)
{
    std::string content = binaryContent(300000, 1);
    fs::create_directory(*root / "keys");
    writeFile(*root / "keys/store.dat", content);

    // Two callbacks are attached and both run on each report, so attaching adds a callback rather
    // than replacing the first.
    std::vector<std::pair<unsigned long, unsigned long>> progress;
    ftp.attachProgressCallback([&](unsigned long done, unsigned long total) {
        progress.emplace_back(done, total);
    });
    int second = 0;
    ftp.attachProgressCallback([&](unsigned long, unsigned long) { ++second; });

    std::ostringstream out;
    // The remote file's directory part is dropped: only its name is fetched.
    ftp.download(server->url("keys"), "/elsewhere/store.dat", out);
    EXPECT_EQ(content, out.str());

    // The last report has done and total equal to the file size, and done grows strictly from one
    // report to the next.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(static_cast<int>(progress.size()), second);
    EXPECT_EQ(content.size(), progress.back().first);
    EXPECT_EQ(content.size(), progress.back().second);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);

    // An empty remote name takes the URL as the file.
    std::ostringstream whole;
    ftp.download(server->url("keys/store.dat"), "", whole);
    EXPECT_EQ(content, whole.str());
}

TEST_F(FtpServerTest, DownloadToAFileIsByteIdenticalAndLeavesNoTemporaryFile)
{
    std::string content = binaryContent(200000, 2);
    writeFile(*root / "store.dat", content);
    writeFile(*local / "store.dat", "previous contents");

    // The existing store.dat is replaced, and no other name is left in local afterwards.
    ftp.download(server->url(), "store.dat", *local / "store.dat");
    EXPECT_EQ(content, readFile(*local / "store.dat"));
    EXPECT_EQ((std::vector<std::string>{"store.dat"}), entries(local->path()));

    // An empty file is a file.
    writeFile(*root / "empty.dat", "");
    // A zero-byte transfer still creates the file.
    ftp.download(server->url(), "empty.dat", *local / "empty.dat");
    EXPECT_TRUE(fs::exists(*local / "empty.dat"));
    EXPECT_EQ(0u, fs::file_size(*local / "empty.dat"));
}

TEST_F(FtpServerTest, DownloadWithoutALocalPathUsesTheRemoteNameInTheWorkingDirectory)
{
    writeFile(*root / "store.dat", "key store");
    std::string cwd = fs::current_path();
    // Errors are captured as text and the working directory is restored before any assertion,
    // since an ASSERT returning early would leave the process in the temporary directory.
    ASSERT_EQ(0, ::chdir(local->path().c_str()));
    // With an empty local path the base of the remote name, store.dat, is written into the working
    // directory.
    std::string error = thrownText([&] { ftp.download(server->url(), "sub/store.dat", ""); });
    std::string hidden = thrownText([&] { ftp.download(server->url(), ".profile", ""); });
    ASSERT_EQ(0, ::chdir(cwd.c_str()));
    EXPECT_EQ("", error);
    EXPECT_EQ("key store", readFile(*local / "store.dat"));

    // A remote name that is not a plain file name is not used locally.
    EXPECT_EQ("Invalid file name .profile", hidden);
    EXPECT_EQ((std::vector<std::string>{"store.dat"}), entries(local->path()));
}

TEST_F(FtpServerTest, FailedDownloadLeavesNoPartialFile)
{
    std::string content = binaryContent(400000, 3);
    writeFile(*root / "store.dat", content);
    writeFile(*local / "store.dat", "previous contents");

    // The transfer breaks off after its first chunk.
    ftp.attachProgressCallback([](unsigned long done, unsigned long) {
        if (done > 0)
            throw std::runtime_error("link lost");
    });
    // The callback's exception leaves download with its own text; the old store.dat keeps its
    // contents and neither fresh.dat nor any other file is left, so data only reaches the target
    // on success.
    EXPECT_EQ("link lost",
              thrownText([&] { ftp.download(server->url(), "store.dat", *local / "store.dat"); }));
    EXPECT_EQ("previous contents", readFile(*local / "store.dat"));
    EXPECT_EQ(
        "link lost",
        thrownText([&] { ftp.download(server->url(), "store.dat", *local / "fresh.dat"); }));
    EXPECT_EQ((std::vector<std::string>{"store.dat"}), entries(local->path()));
}

TEST_F(FtpServerTest, MissingRemoteFileThrowsBeforeTheTransfer)
{
    writeFile(*local / "store.dat", "previous contents");
    // SIZE fails first, so the transfer never starts: there is no RETR in the log and the local
    // file is untouched.
    std::string error =
        thrownText([&] { ftp.download(server->url(), "missing.dat", *local / "store.dat"); });
    EXPECT_EQ(curlText(CURLE_REMOTE_FILE_NOT_FOUND), error);
    EXPECT_EQ("previous contents", readFile(*local / "store.dat"));
    EXPECT_EQ((std::vector<std::string>{"store.dat"}), entries(local->path()));

    std::ostringstream out;
    EXPECT_EQ(curlText(CURLE_REMOTE_FILE_NOT_FOUND),
              thrownText([&] { ftp.download(server->url(), "missing.dat", out); }));
    // Only the size was asked for.
    EXPECT_EQ(std::string::npos, server->log().find("RETR"));
}

TEST_F(FtpServerTest, UnopenableLocalPathThrowsBeforeAnythingIsTransferred)
{
    writeFile(*root / "store.dat", "data");
    std::string path = *local / "no/such/dir/store.dat";
    // The local file is opened before any command, so the server never sees SIZE.
    EXPECT_EQ("Could not open file " + path,
              thrownText([&] { ftp.download(server->url(), "store.dat", path); }));
    EXPECT_EQ(std::string::npos, server->log().find("SIZE"));
}

TEST_F(FtpServerTest, RemoteFileSize)
{
    writeFile(*root / "store.dat", binaryContent(12345, 4));
    // Size of the served file in bytes, zero for an empty file; a missing file throws.
    EXPECT_EQ(12345u, ftp.getRemoteFilesize(server->url("store.dat")));
    writeFile(*root / "empty.dat", "");
    EXPECT_EQ(0u, ftp.getRemoteFilesize(server->url("empty.dat")));
    EXPECT_NE("", thrownText([&] { ftp.getRemoteFilesize(server->url("missing.dat")); }));
}

TEST_F(FtpServerTest, UploadOfAFileGoesThroughTheTemporaryName)
{
    std::string content = binaryContent(250000, 5);
    writeFile(*local / "keys.dat", content);

    // While the data moves, only the temporary name exists on the server.
    int checks = 0;
    // The callback captures these by reference, so reassigning them later points the checks at the
    // second upload's names.
    std::string tmpName = "keys.tmp", finalName = "keys.dat";
    // The progress total is the upload size; between the first and last reports the bytes go to
    // keys.tmp, the name changeFilenameExt gives, and the final name must not exist yet.
    ftp.attachProgressCallback([&](unsigned long done, unsigned long total) {
        EXPECT_EQ(content.size(), total);
        if (done > 0 && done < total) {
            ++checks;
            EXPECT_TRUE(fs::exists(*root / tmpName));
            EXPECT_FALSE(fs::exists(*root / finalName));
        }
    });
    ftp.upload(server->url(), *local / "keys.dat", "");
    EXPECT_GT(checks, 0);
    EXPECT_EQ(content, readFile(*root / "keys.dat"));
    EXPECT_EQ((std::vector<std::string>{"keys.dat"}), entries(root->path()));

    // The server log shows the rename from the temporary name to the final one after the transfer.
    std::string log = server->log();
    EXPECT_NE(std::string::npos, log.find("RNFR keys.tmp")) << log;
    EXPECT_NE(std::string::npos, log.find("RNTO keys.dat")) << log;

    // A remote name of its own; its directory part is dropped.
    checks = 0;
    tmpName = "renamed.tmp";
    finalName = "renamed.bin";
    ftp.upload(server->url(), *local / "keys.dat", "dir/renamed.bin");
    EXPECT_GT(checks, 0);
    EXPECT_EQ(content, readFile(*root / "renamed.bin"));
    EXPECT_EQ((std::vector<std::string>{"keys.dat", "renamed.bin"}), entries(root->path()));
}

TEST_F(FtpServerTest, UploadOfAStreamCreatesMissingDirectories)
{
    std::string content = binaryContent(70000, 6);
    std::istringstream in(content);
    // The directories new and sub are created on the way.
    ftp.upload(server->url("new/sub"), in, "data.bin");
    EXPECT_EQ(content, readFile(*root / "new/sub/data.bin"));

    std::istringstream empty("");
    ftp.upload(server->url(), empty, "zero.bin");
    EXPECT_TRUE(fs::exists(*root / "zero.bin"));
    EXPECT_EQ(0u, fs::file_size(*root / "zero.bin"));

    // A later listing of a missing directory does not create it.
    std::list<std::string> names;
    // ghost is not made by a listing, so directory creation does not carry over from the uploads.
    EXPECT_NE("", thrownText([&] { ftp.list(server->url("ghost/"), names, "*"); }));
    EXPECT_FALSE(fs::exists(*root / "ghost"));
}

TEST_F(FtpServerTest, FailedUploadsForgetTheirCommands)
{
    // The local file is opened first, and its absence is reported with its path.
    EXPECT_EQ("Could not open file " + (*local / "absent.dat"),
              thrownText([&] { ftp.upload(server->url(), *local / "absent.dat", ""); }));

    // A path under a plain file cannot be made: the transfer fails, the
    // temporary name never reaches its final name.
    writeFile(*root / "plain", "p");
    writeFile(*local / "keys.dat", "k");
    // The queued DELE would remove plain if it ran; the failed upload must discard it along with
    // its rename commands.
    ftp.addPostQuote("DELE plain");
    EXPECT_NE("", thrownText([&] { ftp.upload(server->url("plain/sub"), *local / "keys.dat", ""); }));

    // Neither the renames nor the earlier command run with the next transfer.
    std::list<std::string> names;
    ftp.list(server->url(), names, "*");
    EXPECT_EQ((std::list<std::string>{"plain"}), names);
    EXPECT_EQ(std::string::npos, server->log().find("DELE")) << server->log();
}

TEST_F(FtpServerTest, RenameAndDelete)
{
    writeFile(*root / "a.dat", "A");
    writeFile(*root / "b.dat", "B");
    ftp.renameFile(server->url(), "a.dat", "c.dat");
    EXPECT_EQ((std::vector<std::string>{"b.dat", "c.dat"}), entries(root->path()));
    EXPECT_EQ("A", readFile(*root / "c.dat"));

    ftp.deleteFile(server->url(), "b.dat");
    EXPECT_EQ((std::vector<std::string>{"c.dat"}), entries(root->path()));

    // A rejected rename or delete command surfaces as CURLE_QUOTE_ERROR.
    EXPECT_EQ(curlText(CURLE_QUOTE_ERROR),
              thrownText([&] { ftp.renameFile(server->url(), "missing", "x"); }));
    EXPECT_EQ(curlText(CURLE_QUOTE_ERROR),
              thrownText([&] { ftp.deleteFile(server->url(), "missing"); }));

    // The failed commands are gone: the next listing runs clean.
    std::list<std::string> names;
    ftp.list(server->url(), names, "*");
    EXPECT_EQ((std::list<std::string>{"c.dat"}), names);
}

TEST_F(FtpServerTest, PostQuoteRunsAfterAListing)
{
    writeFile(*root / "a.dat", "A");
    writeFile(*root / "b.dat", "B");
    // DELE runs after the listing, so the list still holds b.dat while the directory no longer
    // does.
    ftp.addPostQuote("DELE b.dat");
    std::list<std::string> names;
    ftp.list(server->url(), names, "*");
    EXPECT_EQ((std::vector<std::string>{"a.dat", "b.dat"}), sorted(names));
    EXPECT_EQ((std::vector<std::string>{"a.dat"}), entries(root->path()));

    // The list stays until cleaned; a download does not run it.
    writeFile(*root / "b.dat", "B");
    std::ostringstream out;
    ftp.download(server->url(), "a.dat", out);
    EXPECT_TRUE(fs::exists(*root / "b.dat"));
    // After cleanPostQuote a listing leaves b.dat in place.
    ftp.cleanPostQuote();
    ftp.list(server->url(), names, "*");
    EXPECT_TRUE(fs::exists(*root / "b.dat"));
}

TEST_F(FtpServerTest, ActiveAndPassiveDataConnections)
{
    writeFile(*root / "a.dat", binaryContent(5000, 7));
    // Counts occurrences, resuming one byte past each hit; "<- " marks commands the server
    // received.
    auto countIn = [](const std::string& log, const std::string& word) {
        std::size_t n = 0;
        for (std::size_t p = log.find(word); p != std::string::npos; p = log.find(word, p + 1))
            ++n;
        return n;
    };

    ftp.setMode(FtpClient::Mode::Active);
    std::list<std::string> names;
    ftp.list(server->url(), names, "*");
    std::ostringstream out;
    ftp.download(server->url(), "a.dat", out);
    EXPECT_EQ(readFile(*root / "a.dat"), out.str());
    std::string log = server->log();
    // Active mode: one EPRT or PORT for each of the two data transfers, the listing and the
    // download, and no passive command.
    EXPECT_EQ(2u, countIn(log, "<- EPRT") + countIn(log, "<- PORT")) << log;
    EXPECT_EQ(0u, countIn(log, "<- EPSV") + countIn(log, "<- PASV")) << log;

    ftp.setMode(FtpClient::Mode::Passive);
    ftp.list(server->url(), names, "*");
    log = server->log();
    EXPECT_EQ(1u, countIn(log, "<- EPSV") + countIn(log, "<- PASV")) << log;
    // names was not cleared, so the a.dat from both listings is there.
    EXPECT_EQ((std::list<std::string>{"a.dat", "a.dat"}), names);
}

// FTPS: the server requires TLS on both connections.
class FtpsServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The server needs pyftpdlib and python's OpenSSL module, and the certificates need the
        // openssl tool; the test skips otherwise.
        if (!ftptest::pythonHas({"pyftpdlib", "OpenSSL"}))
            GTEST_SKIP() << "/usr/bin/python3 lacks pyftpdlib or OpenSSL "
                            "(Debian python3-pyftpdlib, python3-openssl)";
        if (::access("/usr/bin/openssl", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/openssl";
        root = std::make_unique<TempDir>();
        certDir = std::make_unique<TempDir>();
        // certDir holds the CA, the server's certificate, a wrong-host certificate, a second CA
        // and a client certificate with its key; the server starts inside each test, with
        // whichever certificate that test needs.
        certs = ftptest::makeTestCertificates(certDir->path());
        content = binaryContent(100000, 8);
        writeFile(*root / "storeTPL.dat", content);
        ftp.setCredentials(User, Password);
        ftp.setTimeout(30);
        ftp.setTLS(true);
    }

    void TearDown() override
    {
        if (HasFailure() && server)
            std::cout << "--- FTP server log ---\n" << server->log() << std::endl;
    }

    // A non-empty clientCa makes the server demand a client certificate signed by it.
    void start(const std::string& cert, const std::string& key, const std::string& clientCa = "")
    {
        server = std::make_unique<FtpTestServer>(root->path(), User, Password, cert, key, clientCa);
    }

    // Lists and downloads; "" on success, else the error text.
    std::string fetch()
    {
        // EXPECTs inside the lambda still record failures; only a thrown error decides the
        // returned text.
        return thrownText([&] {
            std::list<std::string> names;
            ftp.list(server->url(), names, "*TPL.dat");
            EXPECT_EQ((std::list<std::string>{"storeTPL.dat"}), names);
            std::ostringstream out;
            ftp.download(server->url(), "storeTPL.dat", out);
            EXPECT_EQ(content, out.str());
        });
    }

    std::unique_ptr<TempDir> root;
    std::unique_ptr<TempDir> certDir;
    ftptest::TestCertificates certs;
    std::string content;
    std::unique_ptr<FtpTestServer> server;
    FtpClient ftp;
};

TEST_F(FtpsServerTest, RightCaWorks)
{
    start(certs.serverCert, certs.serverKey);
    ftp.setTLSCACert(certs.caCert);
    EXPECT_EQ("", fetch());
    std::string log = server->log();
    // AUTH shows TLS on the control connection, and PROT P shows it on the data connection.
    EXPECT_NE(std::string::npos, log.find("<- AUTH ")) << log;
    EXPECT_NE(std::string::npos, log.find("<- PROT P")) << log;

    // An upload is encrypted as well.
    std::istringstream in("uploaded over TLS");
    ftp.upload(server->url(), in, "up.bin");
    EXPECT_EQ("uploaded over TLS", readFile(*root / "up.bin"));
}

TEST_F(FtpsServerTest, WrongCaFailsWithLibcurlText)
{
    start(certs.serverCert, certs.serverKey);
    ftp.setTLSCACert(certs.otherCaCert);
    EXPECT_EQ(curlText(CURLE_PEER_FAILED_VERIFICATION), fetch());
}

TEST_F(FtpsServerTest, ServerIsVerifiedByDefault)
{
    // Without a CA of its own the client trusts only the system's store.
    start(certs.serverCert, certs.serverKey);
    EXPECT_EQ(curlText(CURLE_PEER_FAILED_VERIFICATION), fetch());
}

TEST_F(FtpsServerTest, HostNameIsVerifiedByDefault)
{
    // A certificate from the right CA but for another host fails until host checking is turned
    // off, and fails again once it is turned back on, so the setting does not stick.
    start(certs.wrongHostCert, certs.wrongHostKey);
    ftp.setTLSCACert(certs.caCert);
    EXPECT_EQ(curlText(CURLE_PEER_FAILED_VERIFICATION), fetch());

    ftp.setTLSVerifyHost(false);
    EXPECT_EQ("", fetch());
    ftp.setTLSVerifyHost(true);
    EXPECT_EQ(curlText(CURLE_PEER_FAILED_VERIFICATION), fetch());
}

TEST_F(FtpsServerTest, VerificationOffOnlyAsAnExplicitSetting)
{
    start(certs.serverCert, certs.serverKey);
    ftp.setTLSCACert(certs.otherCaCert);
    // The untrusted chain passes only with peer verification turned off.
    ftp.setTLSVerifyPeer(false);
    EXPECT_EQ("", fetch());
    ftp.setTLSVerifyPeer(true);
    EXPECT_EQ(curlText(CURLE_PEER_FAILED_VERIFICATION), fetch());
}

TEST_F(FtpsServerTest, ClientCertificateInOnePemFile)
{
    start(certs.serverCert, certs.serverKey, certs.caCert);
    ftp.setTLSCACert(certs.caCert);
    // The server requires a client certificate, so without one the fetch fails.
    EXPECT_NE("", fetch());

    ftp.setTLSClientCert(certs.clientCertAndKey, "wrong password");
    // The key in the PEM cannot be decrypted with a wrong password, which gives
    // CURLE_SSL_CERTPROBLEM.
    EXPECT_EQ(curlText(CURLE_SSL_CERTPROBLEM), fetch());

    ftp.setTLSClientCert(certs.clientCertAndKey, certs.clientKeyPassword);
    EXPECT_EQ("", fetch());
}

TEST_F(FtpsServerTest, PlainFtpIsRefusedByATlsOnlyServer)
{
    start(certs.serverCert, certs.serverKey);
    ftp.setTLS(false);
    // Plain FTP against the TLS-only server fails.
    EXPECT_NE("", fetch());
}

} // namespace
