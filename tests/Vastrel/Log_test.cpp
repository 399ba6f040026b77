/*
 * Checks Log's output by running each logging body in a forked child and reading back what reached
 * standard error and, where the child can mount a private /dev, a syslog datagram sink bound at
 * /dev/log. The child reports through a pipe in length-prefixed records: 'S' to skip, 'B' for
 * whether the sink is in place, 'D' per datagram and 'E' with all captured standard error.
 * captureLog decodes them into a Captured, CAPTURE_OR_SKIP skips a test on 'S', and splitPrefix
 * and splitLogfmt take apart the two line prefixes. Cases cover timing, levels, colours, syslog
 * priorities, filtering, formatting, text cutting and whole lines under threads.
 */
#include "Vastrel/Log.h"

#include "Vastrel/DateTime.h"
#include "Vastrel/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <printf.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const Ident = "varnel";

// One message as the syslog sink received it.
struct Datagram
{
    // Stays -1 when the datagram does not start with "<number>".
    int priority = -1;
    std::string line; // the text after "<ident>: "
};

// Everything one child run reported; skipped is set when the child neither had its own sink nor
// could leave the console untouched.
struct Captured
{
    bool skipped = false;
    bool sandboxed = false; // the sink at /dev/log was in place
    std::vector<Datagram> datagrams;
    std::vector<std::string> stderrLines; // "<ident>: " removed
};

// Loops until every byte is written, retrying on EINTR; any other error or a zero-byte write
// returns false instead of spinning.
bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Frames a record as one kind byte, a 32-bit length in host byte order and then the bytes, e.g.
// ('B', "1") takes 6 bytes; captureLog reads the same layout on the same machine.
void sendRecord(int fd, char kind, const std::string& data)
{
    uint32_t len = static_cast<uint32_t>(data.size());
    writeAll(fd, &kind, 1);
    writeAll(fd, &len, sizeof len);
    writeAll(fd, data.data(), data.size());
}

// The child's part: a private mount namespace whose /dev is a fresh tmpfs
// holding our own syslog sink, so a real /dev/log is never touched and
// LOG_CONS finds no console to write to. Standard error goes to a pipe.
[[noreturn]] void runChild(int out, const std::function<void()>& body)
{
    int sink = -1;
    // Each step must succeed: a new mount namespace, all mounts made private so the tmpfs stays
    // invisible outside, then a tmpfs over /dev.
    bool sandboxed = unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", "/dev", "tmpfs", 0, "size=1m,mode=755") == 0;
    if (sandboxed) {
        sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // sandboxed stays true only if the socket was created and bound to /dev/log.
        sandboxed = sink >= 0 && bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!sandboxed && geteuid() == 0 && access("/dev/log", W_OK) != 0) {
        // With neither our sink nor a system log, root would reach the real
        // console through LOG_CONS.
        sendRecord(out, 'S', "");
        _exit(0);
    }
    // Sent before the body runs, so the parent knows whether to expect datagrams.
    sendRecord(out, 'B', sandboxed ? "1" : "0");

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        _exit(3);
    // A 1 MiB pipe takes large lines without blocking, since nothing reads it until the body ends;
    // the non-blocking read end lets the drain loop stop once the pipe is empty.
    fcntl(err[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(err[0], F_SETFL, O_NONBLOCK);

    // Read the sink while the body logs, so a full datagram queue cannot
    // block the logging call.
    std::atomic<bool> done(false);
    std::thread reader;
    if (sandboxed) {
        // The 100 ms receive timeout wakes the reader to check done even when no datagram arrives.
        struct timeval tv = {0, 100000};
        setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader = std::thread([&] {
            // Room for the longest line the log sends.
            std::vector<char> buf(2 * Log::LineLimit);
            for (;;) {
                ssize_t n = recv(sink, buf.data(), buf.size(), 0);
                if (n > 0)
                    sendRecord(out, 'D', std::string(buf.data(), static_cast<size_t>(n)));
                else if (done.load())
                    break;
            }
        });
    }

    // Standard error points at the pipe only around the body and Log::close; restoring it closes
    // the last write end held on fd 2.
    int savedErr = dup(2);
    dup2(err[1], 2);
    close(err[1]);
    body();
    // Closed before done is set, so every line has been handed to the sink by the time the reader
    // may stop.
    Log::close();
    dup2(savedErr, 2);
    close(savedErr);
    done.store(true);
    if (reader.joinable())
        reader.join();

    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    sendRecord(out, 'E', text);
    // _exit leaves the forked copy of the test process without running its exit handlers or static
    // destructors.
    _exit(0);
}

// Forks, lets the child run the body through runChild, reads the pipe to end of file and decodes
// the records; a failed pipe or fork is recorded as a test failure and yields an empty Captured.
Captured captureLog(const std::function<void()>& body)
{
    Captured result;
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        close(out[0]);
        runChild(out[1], body);
    }
    // The parent must close its write end, or read would never see end of file.
    close(out[1]);
    std::string data;
    char buf[4096];
    ssize_t n;
    // Retries on EINTR and stops at end of file or any other error.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            data.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    const std::string prefix = std::string(Ident) + ": ";
    size_t pos = 0;
    // A record needs the 5-byte header; substr clips a length that runs past the data.
    while (pos + 5 <= data.size()) {
        char kind = data[pos];
        uint32_t len = 0;
        memcpy(&len, data.data() + pos + 1, sizeof len);
        std::string payload = data.substr(pos + 5, len);
        pos += 5 + len;
        if (kind == 'S') {
            result.skipped = true;
        } else if (kind == 'B') {
            result.sandboxed = payload == "1";
        } else if (kind == 'D') {
            Datagram d;
            // "<PRI>Mmm dd hh:mm:ss ident: line"
            size_t close = payload.find('>');
            if (payload.size() > 1 && payload[0] == '<' && close != std::string::npos)
                d.priority = std::stoi(payload.substr(1, close - 1));
            // Takes the text after the first "varnel: "; a datagram without it keeps an empty
            // line.
            size_t at = payload.find(prefix);
            if (at != std::string::npos)
                d.line = payload.substr(at + prefix.size());
            result.datagrams.push_back(d);
        } else if (kind == 'E') {
            // Splits on newlines; a trailing newline adds no empty line, since start then equals
            // the size.
            size_t start = 0;
            while (start < payload.size()) {
                size_t end = payload.find('\n', start);
                if (end == std::string::npos)
                    end = payload.size();
                std::string line = payload.substr(start, end - start);
                if (line.compare(0, prefix.size(), prefix) == 0)
                    line = line.substr(prefix.size());
                result.stderrLines.push_back(line);
                start = end + 1;
            }
        }
    }
    return result;
}

// Declares var in the caller's scope; GTEST_SKIP returns from the whole test, even from inside a
// loop.
#define CAPTURE_OR_SKIP(var, body)                                                    \
    Captured var = captureLog(body);                                                  \
    if (var.skipped) {                                                                \
        GTEST_SKIP() << "no private mount namespace for a syslog sink";               \
    }

// Splits "[    0.123] rest" into the seconds and the rest; false if malformed.
bool splitPrefix(const std::string& line, double& seconds, std::string& rest)
{
    // The bracketed field is nine characters: in "[    0.123] x" '[' sits at 0, ']' at 10 and the
    // space at 11.
    if (line.size() < 12 || line[0] != '[' || line[10] != ']' || line[11] != ' ')
        return false;
    std::string field = line.substr(1, 9);
    size_t digits = field.find_first_not_of(' ');
    // field[5] must be the decimal point, so three decimals follow; after the leading blanks only
    // digits and the point may appear, e.g. "    3.512" gives 3.512.
    if (digits == std::string::npos || field[5] != '.' ||
        field.find_first_not_of("0123456789.", digits) != std::string::npos)
        return false;
    seconds = std::stod(field);
    rest = line.substr(12);
    return true;
}

// Splits "ts=<19 characters> level=<level> rest".
bool splitLogfmt(const std::string& line, std::string& ts, std::string& level, std::string& rest)
{
    // "ts=" fills 0 to 2, the 19-character timestamp 3 to 21 and " level=" 22 to 28, so the level
    // starts at 29 and runs to the next space.
    if (line.compare(0, 3, "ts=") != 0 || line.size() < 29 || line.compare(22, 7, " level=") != 0)
        return false;
    ts = line.substr(3, 19);
    size_t space = line.find(' ', 29);
    if (space == std::string::npos)
        return false;
    level = line.substr(29, space - 29);
    rest = line.substr(space + 1);
    return true;
}

// The syslog local1 facility shifted into place; adding a severity (3 error, 4 warning, 6 info, 7
// debug) gives the <PRI> number, e.g. 136 + 6 = 142 for info.
const int LocalOne = 17 << 3;

TEST(Log, LineCarriesSecondsSinceOpenAndFormattedText)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, false);
        Log::info("x=%d", 5);
        Thread::sleep(300);
        Log::info("%s and %05.1f", "text", 2.5);
    });
    ASSERT_EQ(c.stderrLines.size(), 2u);
    double first = -1;
    double second = -1;
    std::string rest;
    ASSERT_TRUE(splitPrefix(c.stderrLines[0], first, rest)) << c.stderrLines[0];
    EXPECT_EQ(rest, "x=5");
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 30.0);
    ASSERT_TRUE(splitPrefix(c.stderrLines[1], second, rest)) << c.stderrLines[1];
    // %05.1f pads 2.5 to five characters, giving 002.5.
    EXPECT_EQ(rest, "text and 002.5");
    // The pause lies between the two lines, however long the rest took.
    EXPECT_GE(second - first, 0.29);
    EXPECT_LT(second, 30.0);
    if (c.sandboxed) {
        ASSERT_EQ(c.datagrams.size(), 2u);
        EXPECT_EQ(c.datagrams[0].priority, LocalOne + 6);
        // The datagram's text after the ident matches the standard-error line exactly, seconds
        // prefix included.
        EXPECT_EQ(c.datagrams[0].line, c.stderrLines[0]);
        EXPECT_EQ(c.datagrams[1].line, c.stderrLines[1]);
    }
}

TEST(Log, InfoThreeAndAHalfSecondsAfterOpen)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, false);
        Thread::sleep(3500);
        Log::info("x=%d", 5);
    });
    ASSERT_EQ(c.stderrLines.size(), 1u);
    // "[    3.5xx] x=5": four blanks, the seconds with three decimals (a
    // loaded machine may oversleep, hence the wide upper bound).
    const std::string& line = c.stderrLines[0];
    EXPECT_EQ(line.substr(0, 5), "[    ") << line;
    EXPECT_EQ(line.substr(10), "] x=5") << line;
    double s;
    std::string body;
    ASSERT_TRUE(splitPrefix(line, s, body)) << line;
    EXPECT_GE(s, 3.5);
    EXPECT_LT(s, 10.0);
    if (c.sandboxed) {
        ASSERT_EQ(c.datagrams.size(), 1u);
        EXPECT_EQ(c.datagrams[0].priority, LocalOne + 6);
        EXPECT_EQ(c.datagrams[0].line, line);
    }
}

TEST(Log, LevelsColoursAndPriorities)
{
    struct Case
    {
        Log::Level level;
        int priority;
        const char* colour;
    };
    static const Case cases[] = {
        {Log::Level::Error, LocalOne + 3, "\x1b[31m"},
        {Log::Level::Warning, LocalOne + 4, "\x1b[33m"},
        {Log::Level::Info, LocalOne + 6, "\x1b[39m"},
        {Log::Level::Debug, LocalOne + 7, "\x1b[35m"},
        {static_cast<Log::Level>(7), LocalOne + 7, ""},
    };
    // A skip here ends the whole test, not just this round.
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "plain");
        CAPTURE_OR_SKIP(c, [colour] {
            Log::open(Ident, true, colour);
            // With the Debug threshold all five rows pass, the unknown level 7 included.
            Log::setLevel(Log::Level::Debug);
            for (const auto& row : cases)
                Log::print(row.level, "failed %d", static_cast<int>(row.level));
        });
        ASSERT_EQ(c.stderrLines.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            double s;
            std::string body;
            ASSERT_TRUE(splitPrefix(c.stderrLines[i], s, body)) << c.stderrLines[i];
            std::string text = "failed " + std::to_string(static_cast<int>(cases[i].level));
            if (colour)
                EXPECT_EQ(body, cases[i].colour + text + "\x1b[39m");
            else
                EXPECT_EQ(body, text);
            if (c.sandboxed) {
                ASSERT_EQ(c.datagrams.size(), 5u);
                EXPECT_EQ(c.datagrams[i].priority, cases[i].priority);
                EXPECT_EQ(c.datagrams[i].line, c.stderrLines[i]);
            }
        }
    }
}

TEST(Log, NamedLevelCallsUseTheirPriorities)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, true);
        Log::setLevel(Log::Level::Debug);
        Log::error("e");
        Log::warning("w");
        Log::info("i");
        Log::debug("d");
    });
    // Info's colour code is the same as the reset code.
    const char* expected[] = {"\x1b[31me\x1b[39m", "\x1b[33mw\x1b[39m", "\x1b[39mi\x1b[39m",
                              "\x1b[35md\x1b[39m"};
    ASSERT_EQ(c.stderrLines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        double s;
        std::string body;
        ASSERT_TRUE(splitPrefix(c.stderrLines[i], s, body));
        EXPECT_EQ(body, expected[i]);
    }
    if (c.sandboxed) {
        ASSERT_EQ(c.datagrams.size(), 4u);
        EXPECT_EQ(c.datagrams[0].priority, LocalOne + 3);
        EXPECT_EQ(c.datagrams[1].priority, LocalOne + 4);
        EXPECT_EQ(c.datagrams[2].priority, LocalOne + 6);
        EXPECT_EQ(c.datagrams[3].priority, LocalOne + 7);
    }
}

TEST(Log, LevelFilterDropsLessSevereMessagesEverywhere)
{
    struct Case
    {
        Log::Level level;
        const char* passed;
    };
    const Case cases[] = {
        {Log::Level::Error, "E"},
        {Log::Level::Warning, "EW"},
        {Log::Level::Info, "EWI"},
        {Log::Level::Debug, "EWID"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.passed);
        Log::Level level = row.level;
        CAPTURE_OR_SKIP(c, [level] {
            Log::open(Ident, true, false);
            Log::setLevel(level);
            Log::error("E");
            Log::warning("W");
            Log::info("I");
            Log::debug("D");
        });
        std::string seen;
        for (const auto& line : c.stderrLines) {
            double s;
            std::string body;
            ASSERT_TRUE(splitPrefix(line, s, body));
            seen += body;
        }
        EXPECT_EQ(seen, row.passed);
        if (c.sandboxed) {
            std::string sunk;
            for (const auto& d : c.datagrams)
                sunk += d.line.substr(d.line.size() - 1);
            EXPECT_EQ(sunk, row.passed);
        }
    }
}

TEST(Log, ReadyTextIsNotAFormat)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, false);
        Log::print(Log::Level::Info, std::string("100%"));
        // Used as a format, %s and %n would consume arguments that do not exist; ready text must
        // come out unchanged.
        Log::print(Log::Level::Info, std::string("%s %n %d%%"));
        // A format argument containing % is only substituted, never formatted again.
        Log::info("%s", "50% off");
    });
    const char* expected[] = {"100%", "%s %n %d%%", "50% off"};
    ASSERT_EQ(c.stderrLines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        double s;
        std::string body;
        ASSERT_TRUE(splitPrefix(c.stderrLines[i], s, body));
        EXPECT_EQ(body, expected[i]);
    }
}

TEST(Log, EmptyMessageIsJustThePrefix)
{
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        CAPTURE_OR_SKIP(c, [colour] {
            Log::open(Ident, true, colour);
            Log::print(Log::Level::Warning, std::string());
        });
        ASSERT_EQ(c.stderrLines.size(), 1u);
        double s;
        std::string body;
        ASSERT_TRUE(splitPrefix(c.stderrLines[0], s, body)) << c.stderrLines[0];
        // With colour even an empty warning carries its colour and reset codes.
        EXPECT_EQ(body, colour ? "\x1b[33m\x1b[39m" : "");
    }
}

TEST(Log, SecondOpenRestartsTheSeconds)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, false, false);
        // The first open logs to syslog only; the pause makes its line's seconds reach at least
        // 1.5.
        Thread::sleep(1500);
        Log::info("before");
        Log::open(Ident, true, false);
        Log::info("after");
    });
    // The first open had no standard-error copy.
    ASSERT_EQ(c.stderrLines.size(), 1u);
    double s;
    std::string body;
    ASSERT_TRUE(splitPrefix(c.stderrLines[0], s, body));
    EXPECT_EQ(body, "after");
    // Reopening restarts the clock, so "after" lies well below the pause.
    EXPECT_LT(s, 1.49);
    if (c.sandboxed) {
        ASSERT_EQ(c.datagrams.size(), 2u);
        ASSERT_TRUE(splitPrefix(c.datagrams[0].line, s, body));
        EXPECT_EQ(body, "before");
        EXPECT_GE(s, 1.49);
    }
}

TEST(Log, LogfmtPrefixCarriesUtcTimeAndLevel)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, false);
        // The bracketed seconds give way to "ts=<UTC time> level=<text> " before the message.
        Log::setLogfmt(true);
        Log::warning("w=%d", 1);
        Log::print(static_cast<Log::Level>(7), "odd");
    });
    ASSERT_EQ(c.stderrLines.size(), 2u);
    std::string ts, level, rest;
    ASSERT_TRUE(splitLogfmt(c.stderrLines[0], ts, level, rest)) << c.stderrLines[0];
    EXPECT_EQ(level, "warn");
    EXPECT_EQ(rest, "w=1");
    DateTime now;
    now.currentDateTimeUTC();
    DateTime stamp;
    ASSERT_TRUE(stamp.tryFromString(ts, "%Y-%m-%dT%H:%M:%S")) << ts;
    // The stamp must lie within 30 seconds of the current UTC time.
    EXPECT_NEAR(DateTime::diff(now, stamp), 0.0, 30.0);
    ASSERT_TRUE(splitLogfmt(c.stderrLines[1], ts, level, rest)) << c.stderrLines[1];
    EXPECT_EQ(level, "<unknown-level(7)>");
    EXPECT_EQ(rest, "odd");
}

TEST(Log, SinkIsInPlaceWhereWeMayMount)
{
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, false, false);
        Log::info("into the sink");
    });
    // Shows as a skip when the priority checks of the other cases could not run.
    if (!c.sandboxed)
        GTEST_SKIP() << "no private mount namespace: syslog priorities unchecked";
    ASSERT_EQ(c.datagrams.size(), 1u);
    EXPECT_EQ(c.datagrams[0].priority, LocalOne + 6);
    // Skips the 11-character seconds field "[    0.xxx]", leaving the space and the message.
    EXPECT_EQ(c.datagrams[0].line.substr(11), " into the sink");
    // Opened without a standard-error copy, so nothing goes there.
    EXPECT_TRUE(c.stderrLines.empty());
}

TEST(Log, LevelTexts)
{
    EXPECT_EQ(Log::levelToStr(Log::Level::Error), "error");
    EXPECT_EQ(Log::levelToStr(Log::Level::Warning), "warn");
    EXPECT_EQ(Log::levelToStr(Log::Level::Info), "info");
    EXPECT_EQ(Log::levelToStr(Log::Level::Debug), "debug");
    EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(7)), "<unknown-level(7)>");
    // Negative values out of range are spelled out with their sign.
    EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(-2)), "<unknown-level(-2)>");
}

TEST(Log, LinesFromManyThreadsStayWhole)
{
    const int threads = 4;
    const int lines = 50;
    CAPTURE_OR_SKIP(c, [] {
        Log::open(Ident, true, true);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < lines; ++i)
                    Log::info("thread %d line %d of the concurrent test", t, i);
            });
        }
        for (auto& w : workers)
            w.join();
    });
    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < lines; ++i) {
            expected.insert("\x1b[39mthread " + std::to_string(t) + " line " + std::to_string(i) +
                            " of the concurrent test\x1b[39m");
        }
    }
    std::set<std::string> seen;
    for (const auto& line : c.stderrLines) {
        double s;
        std::string rest;
        ASSERT_TRUE(splitPrefix(line, s, rest)) << line;
        // Each line must be one expected message whole; text from two threads mixed into one line
        // would match none.
        EXPECT_EQ(expected.count(rest), 1u) << rest;
        seen.insert(rest);
    }
    EXPECT_EQ(seen, expected);
    if (c.sandboxed) {
        // 4 threads of 50 lines give 200 datagrams.
        EXPECT_EQ(c.datagrams.size(), static_cast<size_t>(threads * lines));
    }
}

// Counts the arguments formatted through the "%W" conversion registered below.
int formattedArguments = 0;

// Handler for %W: counts each use and prints "w", so the output shows whether and how often
// formatting ran.
int countingConversion(FILE* stream, const struct printf_info*, const void* const*)
{
    ++formattedArguments;
    return fprintf(stream, "w");
}

// Tells printf that %W takes one int argument; the return value is the number of arguments it
// consumes.
int countingArgument(const struct printf_info*, size_t n, int* types, int* sizes)
{
    if (n > 0) {
        types[0] = PA_INT;
        sizes[0] = sizeof(int);
    }
    return 1;
}

TEST(Log, LinesBelowTheLevelAreNotFormatted)
{
    CAPTURE_OR_SKIP(c, [] {
        // The registration affects every printf-family call in this process, which is only the
        // forked child.
        register_printf_specifier('W', countingConversion, countingArgument);
        // Not a literal, so the compiler leaves the conversion alone.
        const char* counted = "%W";
        Log::open(Ident, true, false);
        Log::setLevel(Log::Level::Info);
        // Debug lies below the Info threshold, so neither call may reach the formatter; the next
        // line must still print 0.
        Log::debug(counted, 1);
        Log::print(Log::Level::Debug, counted, 2);
        Log::error("formatted %d", formattedArguments);
        Log::info(counted, 3);
        // Only the info call formatted %W, so the count is now 1.
        Log::error("formatted %d", formattedArguments);
    });
    std::vector<std::string> bodies;
    for (const auto& line : c.stderrLines) {
        // AddressSanitizer's note on the unknown conversion.
        if (line.rfind("==", 0) == 0)
            continue;
        double s;
        std::string body;
        ASSERT_TRUE(splitPrefix(line, s, body)) << line;
        bodies.push_back(body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"formatted 0", "w", "formatted 1"}));
}

// Outside text goes into lines and published error texts: cut, with its
// size noted, and never inside a UTF-8 sequence (the text must still
// serialise as JSON).
TEST(Log, OutsideTextIsCutWithItsSizeNoted)
{
    const std::string limit(Log::OutsideTextLimit, 'a');
    EXPECT_EQ("", Log::cut(""));
    EXPECT_EQ(limit, Log::cut(limit));
    const std::string megabyte(1 << 20, 'b');
    // The cut keeps OutsideTextLimit bytes and notes the original size, 1 << 20 = 1048576.
    EXPECT_EQ(std::string(Log::OutsideTextLimit, 'b') + "... (1048576 bytes)", Log::cut(megabyte));
    // A second argument sets the limit: 3 keeps "abc" of the 6 bytes.
    EXPECT_EQ("abc... (6 bytes)", Log::cut("abcdef", 3));
    // "\xc3\xa9" is one character: a cut after its first byte keeps neither.
    EXPECT_EQ("a... (5 bytes)", Log::cut("a\xc3\xa9" "bc", 2));
    // A limit of 3 ends right after the two-byte character, so it stays.
    EXPECT_EQ("a\xc3\xa9... (5 bytes)", Log::cut("a\xc3\xa9" "bc", 3));
}

// Whatever a caller forgot to cut, a line goes out bounded: a megabyte sent
// as one syslog datagram fails, and the fallback writes it to the console
// under the log's lock while every thread waits. Lines of the program's own,
// however wide, pass whole.
TEST(Log, LineOverTheCapIsCutWithItsSizeNoted)
{
    // Three times the cap: the standard-error pipe holds all of it before the
    // test reads it.
    const std::string oversize(3 * Log::LineLimit, 'm');
    // Just under the cap, so this line passes whole.
    const std::string wide(Log::LineLimit - 100, 'w');
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "plain");
        CAPTURE_OR_SKIP(c, [&] {
            Log::open(Ident, true, colour);
            Log::info("template %s", oversize.c_str());
            Log::print(Log::Level::Warning, "text " + oversize);
            Log::info("%s", wide.c_str());
        });
        ASSERT_EQ(c.stderrLines.size(), 3u);
        for (size_t i = 0; i < 2; ++i) {
            const std::string& line = c.stderrLines[i];
            // The cut line stays within the cap plus room for the seconds prefix, colour codes and
            // size note.
            EXPECT_LE(line.size(), Log::LineLimit + 40);
            double s;
            std::string body;
            ASSERT_TRUE(splitPrefix(line, s, body));
            const std::string head = colour ? (i == 0 ? "\x1b[39m" : "\x1b[33m") : "";
            const std::string tail = colour ? "\x1b[39m" : "";
            // The noted size counts the whole line before the cut: the 12-character seconds
            // prefix, the colour code, "template " (9) or "text " (5), the oversize text and the
            // reset code; plain, the first line gives 12 + 9 + 3 * LineLimit.
            const size_t whole = 12 + head.size() + (i == 0 ? 9 : 5) + oversize.size() + tail.size();
            const std::string noted = "... (" + std::to_string(whole) + " bytes)" + tail;
            ASSERT_GT(body.size(), noted.size());
            EXPECT_EQ(noted, body.substr(body.size() - noted.size()));
            const std::string start = head + (i == 0 ? "template mmm" : "text mmm");
            EXPECT_EQ(start, body.substr(0, start.size()));
        }
        double s;
        std::string body;
        ASSERT_TRUE(splitPrefix(c.stderrLines[2], s, body));
        EXPECT_EQ(colour ? "\x1b[39m" + wide + "\x1b[39m" : wide, body);
        // Each datagram carries the same line as standard error, cut or whole.
        if (c.sandboxed) {
            ASSERT_EQ(c.datagrams.size(), 3u);
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(c.stderrLines[i], c.datagrams[i].line);
        }
    }
}

} // namespace
