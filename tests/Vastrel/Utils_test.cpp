/*
 * Tests the Utils free functions: path string helpers, wildcard matching, directory listing,
 * creating and removing paths, reading and moving files, writeAll, symbolic links, the working
 * directory, running shell commands and byte formatting. File system tests use UtilsTempDir, which
 * gives each test a private directory. Its tree() walks that directory through Utils' own listing
 * calls, so a listing bug shows up as a wrong tree. Tables of cases run under SCOPED_TRACE so a
 * failure names its input. Several byte-formatting checks also verify that the caller's stream
 * fill and flags survive the call.
 */
#include "Vastrel/Utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// A fresh directory below /tmp, removed with everything in it at the end.
class UtilsTempDir : public ::testing::Test
{
protected:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    void SetUp() override
    {
        char path[] = "/tmp/utilstestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(path));
        dir = path;
    }
    void TearDown() override
    {
        // An empty dir means mkdtemp never succeeded, and then nothing is removed.
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str()); // dir is our own mkdtemp name
    }

    // Joins name below dir with one "/"; names may contain slashes to reach nested entries.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Binary mode stores embedded zero bytes and newlines exactly as given. The default content
    // "x" gives a non-empty file.
    void writeFile(const std::string& name, const std::string& content = "x") const
    {
        std::ofstream out(path(name), std::ios::binary);
        out << content;
    }

    // Every entry below dir, as relative paths, sorted.
    std::vector<std::string> tree() const
    {
        std::vector<std::string> names;
        walk("", names);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;

private:
    // Lists one level of files and directories, then recurses only into entries for which
    // pathExists holds that are not links. A link to a directory is therefore listed but never
    // entered, so link loops cannot recurse forever.
    void walk(const std::string& relative, std::vector<std::string>& names) const
    {
        std::list<std::string> entries;
        std::string base = relative.empty() ? dir : path(relative);
        Utils::listFilesInDir(base, entries);
        Utils::listDirectoriesInDir(base, entries);
        for (const std::string& entry : entries) {
            // The listing calls return full paths, so the last component is taken back to build
            // the relative name.
            std::string name = Utils::getFilenameFromFilepath(entry);
            std::string rel = relative.empty() ? name : relative + "/" + name;
            names.push_back(rel);
            if (Utils::pathExists(entry) && !Utils::isSymlink(entry))
                walk(rel, names);
        }
    }
};

// Directory listings come in no defined order, so they are sorted before comparison.
std::vector<std::string> sorted(std::list<std::string> list)
{
    std::vector<std::string> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// The cases show that at most one slash is trimmed from each side of the join, so "a/" with "//b"
// gives "a//b". An empty first part yields the second part with one leading slash removed.
TEST(UtilsPath, CombinePathJoinsWithOneSlash)
{
    struct Case { const char* a; const char* b; const char* joined; };
    const Case cases[] = {
        {"a", "b", "a/b"},
        {"a/", "/b", "a/b"},
        {"", "/b", "b"},
        {"a", "", "a"},
        {"", "", ""},
        {"a/", "//b", "a//b"},
        {"/", "etc", "/etc"},
        {"pexo/rfid", "card/read", "pexo/rfid/card/read"},
        {"", "//b", "/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(c.joined, Utils::combinePath(c.a, c.b));
    }
}

// Without any slash the directory part is the whole path, as "c.dat" gives "c.dat". A backslash
// also separates, and the extension runs from the last dot wherever it is.
TEST(UtilsPath, SplitsNamesDirectoriesAndExtensions)
{
    struct Case { const char* path; const char* name; const char* directory; const char* ext; };
    const Case cases[] = {
        {"/a/b/c.dat", "c.dat", "/a/b", ".dat"},
        {"c.dat", "c.dat", "c.dat", ".dat"},
        {"C:\\keys\\ks.dat", "ks.dat", "C:\\keys", ".dat"},
        {"Makefile", "Makefile", "Makefile", ""},
        {"dir.d/file", "file", "dir.d", ".d/file"}, // the last dot counts anywhere
        {"/root", "root", "", ""},
        {"a/b/", "", "a/b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.name, Utils::getFilenameFromFilepath(c.path));
        EXPECT_EQ(c.directory, Utils::getPathFromFilepath(c.path));
        EXPECT_EQ(c.ext, Utils::getFileExtension(c.path));
    }
    // changeFileExt replaces everything from the last dot; a name without a dot gets the new
    // extension appended.
    EXPECT_EQ("keys.json", Utils::changeFileExt("keys.dat", ".json"));
    EXPECT_EQ("RuzavFW.mfh.done", Utils::changeFileExt("RuzavFW.mfh", ".mfh.done"));
    EXPECT_EQ("keys.csv", Utils::changeFileExt("keys", ".csv"));
}

// "*" matches any run, including an empty one, and "?" matches exactly one character. Matching is
// case sensitive and must use up both the text and the pattern.
TEST(UtilsMatch, WildcardsMatchTheWholeTextAndPattern)
{
    struct Case { const char* text; const char* pattern; bool matches; };
    const Case cases[] = {
        {"keys.dat", "*.dat", true},
        {"keys.dat.bak", "*.dat", false},
        {"SUK01", "SUK*", true},
        {"sam/unlock", "sam/*", true},
        {"a.bin.P.signed", "*.bin.P.signed", true},
        {"fw.tar.gz", "*.tar.gz", true},
        {"RuzavFW.mfh", "RuzavFW.mfh", true},
        {"ruzavfw.mfh", "RuzavFW.mfh", false},
        {"dodad2-fw-1.2.bin", "dodad2-fw-*", true},
        {"abc", "ab?", true},
        {"abc", "abc?", false},
        {"abc", "abc*.dat", false}, // the pattern must be used up
        {"abc", "abc*", true},
        {"abc", "abc**", true},
        {"abc", "abd", false},
        {"", "", true},
        {"", "*", true},
        {"", "?", false},
        {"x", "", false},
        {"ab", "a*b", true},
        {"ab", "*b", true},
        {"ab", "a*", true},
        {"acb", "a*?b", true},
        {"ab", "a*c", false},
        {"abcbcd", "a*b?d", true},
        {"abcbd", "a*b?d", false},
        {"key.dat.dat", "*.dat", true},
        {"pexo/rfid/card/read", "pexo/*/card/*", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        // Many stars over a long text: fast without exponential backtracking.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "*a*a*a*a*a*a*a*a*a*a*a*a*b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " vs " + c.pattern);
        EXPECT_EQ(c.matches, Utils::match(c.text, c.pattern));
    }
}

TEST_F(UtilsTempDir, ListFilesTakesMatchingVisibleFilesOnly)
{
    writeFile("b.dat");
    writeFile(".hidden.dat");
    writeFile("a.txt");
    writeFile("abc");
    ASSERT_EQ(0, mkdir(path("c.dat").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path(".git").c_str(), 0755));
    ASSERT_EQ(0, symlink("b.dat", path("link.dat").c_str()));      // followed: a file
    ASSERT_EQ(0, symlink("missing", path("dangling.dat").c_str())); // cannot be examined
    ASSERT_EQ(0, symlink("c.dat", path("dirlink.dat").c_str()));    // followed: a directory

    // A socket is neither a file nor a directory.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string socketPath = path("s.dat");
    ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    close(fd);

    // "*.dat" yields only b.dat and the link to it. The hidden file, the directory c.dat, the
    // dangling link, the link to a directory and the socket s.dat are all left out.
    EXPECT_EQ((std::vector<std::string>{path("b.dat"), path("link.dat")}),
              sorted(Utils::listFiles(dir, "*.dat")));
    EXPECT_EQ((std::vector<std::string>{path("b.dat")}), sorted(Utils::listFiles(dir, "b*")));
    // "abc" is no key store file.
    EXPECT_EQ((std::vector<std::string>{}), sorted(Utils::listFiles(dir, "abc*.dat")));
    // Without a pattern, every visible regular file and every link to one is listed, whatever its
    // name.
    EXPECT_EQ((std::vector<std::string>{path("a.txt"), path("abc"), path("b.dat"),
                                        path("link.dat")}),
              sorted(Utils::listFiles(dir)));
    // A trailing "/" of the directory is kept, no second one is added.
    EXPECT_EQ((std::vector<std::string>{dir + "/b.dat", dir + "/link.dat"}),
              sorted(Utils::listFiles(dir + "/", "*.dat")));

    // Directory listing also follows links, so dirlink.dat counts, while the hidden .git does not.
    EXPECT_EQ((std::vector<std::string>{path("c.dat"), path("dirlink.dat")}),
              sorted(Utils::listDirectories(dir)));
    EXPECT_EQ((std::vector<std::string>{path("c.dat")}), sorted(Utils::listDirectories(dir, "c*")));
}

TEST_F(UtilsTempDir, ListingAMissingDirectoryGivesNothing)
{
    EXPECT_TRUE(Utils::listFiles(path("missing"), "*.dat").empty());
    EXPECT_TRUE(Utils::listDirectories(path("missing")).empty());

    std::list<std::string> list = {"kept"};
    // The in-dir variants append to the caller's list. On a missing directory they return false
    // and leave the list untouched; on success new paths follow the existing entries.
    EXPECT_FALSE(Utils::listFilesInDir(path("missing"), list, "*"));
    EXPECT_FALSE(Utils::listDirectoriesInDir(path("missing"), list));
    EXPECT_EQ((std::list<std::string>{"kept"}), list);

    writeFile("x.dat");
    EXPECT_TRUE(Utils::listFilesInDir(dir, list, "*.dat"));
    EXPECT_EQ((std::list<std::string>{"kept", path("x.dat")}), list);
}

// Paths are handed to system calls as they are: quotes, blanks and shell
// syntax are plain characters of a name and run nothing.
TEST_F(UtilsTempDir, MakeAndRemovePathTakeAnyCharacters)
{
    // Each name holds blanks, quotes, shell operators, glob characters, a leading dash, a newline
    // or a tilde. These would change a shell command line, so handing paths straight to system
    // calls is what lets them pass.
    const std::string names[] = {
        "with space",
        "it's",
        "a'; touch pwned; echo '",
        "$(touch pwned)",
        "`touch pwned`",
        "x && touch pwned",
        "semi;colon|pipe>redirect<in",
        "star*question?[bracket]",
        "\"double\" \\back\\",
        "-rf",
        "new\nline",
        "~",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The odd name is repeated inside the middle component, so it appears at more than one
        // level of the created path.
        std::string deep = path(name + "/inner " + name + "/leaf");
        EXPECT_TRUE(Utils::makePath(deep));
        EXPECT_TRUE(Utils::pathExists(deep));
        std::ofstream(deep + "/file") << "data";

        EXPECT_TRUE(Utils::removePath(path(name)));
        EXPECT_FALSE(Utils::fileExists(path(name)));
        // An empty tree shows that removePath took every level, including the file written inside.
        EXPECT_EQ(std::vector<std::string>{}, tree());
    }
    // The relative name is checked in the current working directory, where a command run through a
    // shell would have created it.
    EXPECT_FALSE(Utils::fileExists("pwned"));
}

TEST_F(UtilsTempDir, MakePathCases)
{
    // Doubled and trailing slashes are accepted.
    EXPECT_TRUE(Utils::makePath(path("a//b/c/")));
    EXPECT_TRUE(Utils::pathExists(path("a/b/c")));
    EXPECT_TRUE(Utils::makePath(path("a/b/c"))); // already there
    EXPECT_TRUE(Utils::makePath(dir));

    writeFile("file");
    // A regular file at the path, or as one of its parents, makes makePath fail, and so does an
    // empty path.
    EXPECT_FALSE(Utils::makePath(path("file")));
    EXPECT_FALSE(Utils::makePath(path("file/sub")));
    EXPECT_FALSE(Utils::makePath(""));
}

TEST_F(UtilsTempDir, RemovePathCases)
{
    // A missing path counts as removed, like "rm -f".
    EXPECT_TRUE(Utils::removePath(path("missing")));

    writeFile("file");
    EXPECT_TRUE(Utils::removePath(path("file")));
    EXPECT_FALSE(Utils::fileExists(path("file")));

    // A link to a directory goes, the directory and its contents stay.
    ASSERT_TRUE(Utils::makePath(path("target/sub")));
    writeFile("target/sub/f");
    ASSERT_EQ(0, symlink("target", path("link").c_str()));
    ASSERT_TRUE(Utils::makePath(path("tree")));
    // The link inside tree points back at target. Removing tree deletes the link itself, and
    // target keeps its contents.
    ASSERT_EQ(0, symlink("../target", path("tree/inner").c_str()));
    EXPECT_TRUE(Utils::removePath(path("link")));
    EXPECT_TRUE(Utils::removePath(path("tree")));
    EXPECT_EQ((std::vector<std::string>{"target", "target/sub", "target/sub/f"}), tree());

    // Paths that "rm" refuses are refused.
    EXPECT_FALSE(Utils::removePath(""));
    // Paths whose last component is ".." or "." are refused, even with a trailing slash, and
    // target/sub is still there afterwards.
    EXPECT_FALSE(Utils::removePath(path("target/sub/..")));
    EXPECT_FALSE(Utils::removePath(path("target/.")));
    EXPECT_FALSE(Utils::removePath(path("target/./")));
    EXPECT_TRUE(Utils::pathExists(path("target/sub")));

    // A trailing slash on a real directory is accepted, and everything below it goes.
    EXPECT_TRUE(Utils::removePath(path("target/")));
    EXPECT_EQ(std::vector<std::string>{}, tree());
}

// Root removes anything, so as root the check runs in a child that gives up
// its rights first.
TEST_F(UtilsTempDir, RemovePathReportsWhatItCannotRemove)
{
    const std::string locked = path("locked");
    // Returns 0 when every step holds, and a distinct code per failing step so that the child's
    // exit status names it. The 0555 mode on sub stops f from being deleted, so removePath must
    // report false and leave f. After 0755 is restored, a second call must remove everything.
    auto check = [&]() -> int {
        if (!Utils::makePath(locked + "/sub"))
            return 1;
        std::ofstream(locked + "/sub/f") << "x";
        if (chmod((locked + "/sub").c_str(), 0555) != 0)
            return 2;
        if (Utils::removePath(locked))
            return 3; // a failure reported as success
        if (!Utils::fileExists(locked + "/sub/f"))
            return 4;
        chmod((locked + "/sub").c_str(), 0755);
        if (!Utils::removePath(locked) || Utils::fileExists(locked))
            return 5;
        return 0;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(0, check());
        return;
    }
    // The child runs without root rights, and mkdtemp created dir with mode 0700, so dir is opened
    // up first to let the child create entries in it.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, because after setuid the process no longer has the
        // right to change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // _exit ends the child without running the parent's exit handlers or flushing stdio
        // buffers it inherited.
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// readFile gives an empty vector for an empty file, a missing file and a directory alike.
// fileExists is true for a directory, while pathExists is true only for directories.
TEST_F(UtilsTempDir, FileOperations)
{
    const std::string content = "\0\x01\xff binary\n"s;
    writeFile("data.bin", content);
    writeFile("empty", "");

    EXPECT_EQ(Bytes(content.begin(), content.end()), Utils::readFile(path("data.bin")));
    EXPECT_EQ(Bytes{}, Utils::readFile(path("empty")));
    EXPECT_EQ(Bytes{}, Utils::readFile(path("missing")));
    EXPECT_EQ(Bytes{}, Utils::readFile(dir));

    EXPECT_TRUE(Utils::fileExists(path("data.bin")));
    EXPECT_TRUE(Utils::fileExists(dir));
    EXPECT_FALSE(Utils::fileExists(path("missing")));
    EXPECT_TRUE(Utils::pathExists(dir));
    EXPECT_FALSE(Utils::pathExists(path("data.bin")));
    EXPECT_FALSE(Utils::pathExists(path("missing")));

    EXPECT_TRUE(Utils::moveFile(path("data.bin"), path("data.bin.done")));
    EXPECT_FALSE(Utils::fileExists(path("data.bin")));
    EXPECT_TRUE(Utils::fileExists(path("data.bin.done")));
    // Moving a source that no longer exists fails.
    EXPECT_FALSE(Utils::moveFile(path("data.bin"), path("other")));

    EXPECT_TRUE(Utils::deleteFile(path("data.bin.done")));
    // The second delete fails because the file is already gone.
    EXPECT_FALSE(Utils::deleteFile(path("data.bin.done")));
}

namespace {

// Written by the signal handler, so it is atomic; the count only appears in the failure message.
std::atomic<int> alarms{0};

void countAlarm(int)
{
    alarms.fetch_add(1);
}

} // namespace

// A signal that cuts a blocking write short (no SA_RESTART) must neither lose
// nor repeat bytes: the pipe's reader sees the whole text once.
TEST(UtilsFiles, WriteAllGoesOnAfterInterruptedWrites)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    // 8 MiB is far more than the pipe buffer holds, so writeAll blocks many times and the timer
    // can cut it short. The formula i * 7 + i / 4093 has no short period, so a lost or repeated
    // chunk changes the content instead of lining up with a copy of itself.
    std::string text(8 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7 + i / 4093);

    // The reader thread blocks the alarm, so it interrupts the writer only.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // A new thread inherits the signal mask in force when it is created. Blocking around the
    // construction and restoring right after leaves SIGALRM blocked only in the reader.
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &alarm, &old));
    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, &old, nullptr));

    struct sigaction action = {}, previous = {};
    action.sa_handler = countAlarm;
    // sa_flags stays zero, so there is no SA_RESTART, and an interrupted write returns early with
    // EINTR or a short count.
    ASSERT_EQ(0, ::sigaction(SIGALRM, &action, &previous));
    // The timer first fires after 200 microseconds and then every 200 microseconds while writeAll
    // runs.
    itimerval every = {{0, 200}, {0, 200}}, stop = {};
    ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &every, nullptr));
    const bool written = Utils::writeAll(fds[1], text);
    ::setitimer(ITIMER_REAL, &stop, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(written);
    EXPECT_TRUE(received == text) << received.size() << " bytes of " << text.size() << " received, "
                                  << alarms.load() << " alarms";
}

// writeAll returns false and leaves errno as the failed write set it. An empty text is written
// without any call and counts as success.
TEST_F(UtilsTempDir, WriteAllReportsTheFailedWrite)
{
    writeFile("read-only", "");
    const int fd = ::open(path("read-only").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_FALSE(Utils::writeAll(fd, "text"));
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(Utils::writeAll(fd, "")) << "nothing to write is no failure";
    ::close(fd);
}

TEST_F(UtilsTempDir, SymbolicLinksAndRealPaths)
{
    writeFile("file");
    ASSERT_EQ(0, symlink("file", path("link").c_str()));
    const std::string longTarget(2000, 'x'); // longer than any fixed buffer
    ASSERT_EQ(0, symlink(longTarget.c_str(), path("long").c_str()));

    EXPECT_TRUE(Utils::isSymlink(path("link")));
    EXPECT_TRUE(Utils::isSymlink(path("long")));
    EXPECT_FALSE(Utils::isSymlink(path("file")));
    EXPECT_FALSE(Utils::isSymlink(path("missing")));

    EXPECT_EQ("file", Utils::readSymlink(path("link")));
    EXPECT_EQ(longTarget, Utils::readSymlink(path("long")));
    // readSymlink on something that is not a link returns the path unchanged.
    EXPECT_EQ(path("file"), Utils::readSymlink(path("file")));

    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.c_str(), resolved));
    // dir may itself lie below a link, so the expected path is built from realpath of dir rather
    // than dir.
    EXPECT_EQ(std::string(resolved) + "/file", Utils::realPath(path("link")));
    ASSERT_TRUE(Utils::makePath(path("x")));
    EXPECT_EQ(std::string(resolved) + "/file", Utils::realPath(dir + "/./x/../file"));
    // A path that does not exist comes back unchanged.
    EXPECT_EQ(path("missing/x"), Utils::realPath(path("missing/x")));
}

TEST_F(UtilsTempDir, WorkingDirectory)
{
    const std::string start = Utils::getCurrPath();
    ASSERT_FALSE(start.empty());

    // changeToPath returns the path it was given on success, and "" on failure with the working
    // directory unchanged.
    EXPECT_EQ(dir, Utils::changeToPath(dir));
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.c_str(), resolved));
    // getCurrPath reports the resolved directory, not the string passed in.
    EXPECT_EQ(resolved, Utils::getCurrPath());
    EXPECT_EQ("", Utils::changeToPath(path("missing")));
    EXPECT_EQ(resolved, Utils::getCurrPath());

    // The test program's own directory, as the kernel started it.
    ASSERT_NE(nullptr, realpath("/proc/self/exe", resolved));
    const std::string appPath = Utils::getPathFromFilepath(resolved);
    // Returning to start first means changeToAppPath has to change directory for the last check to
    // pass.
    ASSERT_EQ(0, chdir(start.c_str()));
    EXPECT_EQ(appPath, Utils::getAppPath());
    EXPECT_EQ(appPath, Utils::changeToAppPath());
    EXPECT_EQ(appPath, Utils::getCurrPath());

    // Restores the starting directory for the tests that follow.
    ASSERT_EQ(start, Utils::changeToPath(start));
}

TEST(UtilsProcess, ProcessIdAndExecute)
{
    EXPECT_EQ(std::to_string(getpid()), Utils::getProcessId());

    // Output longer than one read piece comes back whole.
    const std::string expected = "start " + std::string(300, 'z') + "\nend\n";
    EXPECT_EQ(expected, Utils::execute("printf 'start '; printf 'z%.0s' $(seq 300); printf '\\nend\\n'"));
    // execute returns the command's standard output, so a command that prints nothing gives ""
    // whatever its exit status.
    EXPECT_EQ("", Utils::execute("exit 3"));
}

// serialEncode writes sizeof(T) bytes, most significant first when the flag is true, and negative
// values appear in two's complement. unsigned long takes eight bytes here.
TEST(UtilsBytes, SerialEncodeLaysOutEachWidth)
{
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04}), Utils::serialEncode<int>(0x01020304, true));
    EXPECT_EQ((Bytes{0x04, 0x03, 0x02, 0x01}), Utils::serialEncode<int>(0x01020304, false));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFE}), Utils::serialEncode<int>(-2, true));
    EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0xFF}), Utils::serialEncode<int>(-2, false));
    EXPECT_EQ((Bytes{0x80, 0x00, 0x00, 0x01}), Utils::serialEncode<unsigned int>(0x80000001u, true));
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
              Utils::serialEncode<unsigned long>(0x0102030405060708ul, true));
    EXPECT_EQ((Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
              Utils::serialEncode<unsigned long>(0x0102030405060708ul, false));
}

// decToBCD gives one decimal digit per byte, most significant first. Zero gives the single digit
// 0, a negative value gives nothing, and the largest long long gives 19 digits.
TEST(UtilsBytes, DecToBCDGivesOneDigitPerByte)
{
    struct Case { long long value; Bytes digits; };
    const Case cases[] = {
        {1234, {1, 2, 3, 4}},
        {0, {0}},
        {7, {7}},
        {10, {1, 0}},
        {20240509, {2, 0, 2, 4, 0, 5, 0, 9}},
        {9223372036854775807ll, {9, 2, 2, 3, 3, 7, 2, 0, 3, 6, 8, 5, 4, 7, 7, 5, 8, 0, 7}},
        {-1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.digits, Utils::decToBCD(c.value));
    }
}

// Each byte prints as two lowercase hex digits and a space, with a newline after every 16 bytes
// and at the end; i * 15 gives 17 distinct bytes, so one spills onto a second line.
TEST(UtilsBytes, PrintVectorBreaksAfterSixteenBytes)
{
    Bytes bytes;
    for (int i = 0; i < 17; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 15));
    std::ostringstream out;
    Utils::printVector(bytes, out);
    EXPECT_EQ("Size : 17\n"
              "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \n"
              "f0 \n",
              out.str());

    std::string line;
    for (int i = 0; i < 16; ++i)
        line += "ab ";
    std::ostringstream sixteen;
    // The caller's uppercase flag and '*' fill must not reach the output. Afterwards they must be
    // back: setw(4) with 255 prints "*255" in decimal.
    sixteen << std::uppercase << std::setfill('*');
    Utils::printVector(Bytes(16, 0xAB), sixteen);
    sixteen << std::setw(4) << 255; // left in decimal mode, fill restored
    EXPECT_EQ("Size : 16\n" + line + "\n*255", sixteen.str());

    std::ostringstream empty;
    Utils::printVector({}, empty);
    // An empty vector still prints the size line followed by a lone newline.
    EXPECT_EQ("Size : 0\n\n", empty.str());
}

TEST(UtilsBytes, DumpAlignsTheCharacterColumn)
{
    Bytes bytes = {'H', 'e', 'l', 'l', 'o', 0x00, 0x7F, 0x80, ' ', '~', 'a', 'b', 'c', 'd', 'e', 'f',
                   '1', '2', '3', 0x0A};
    std::ostringstream out;
    out << std::setfill('*') << std::uppercase;
    // With a width of 16 and the character column on, a short last line is padded with three
    // spaces per missing byte, 12 × 3 = 36 here, so " | " lines up. Bytes outside the printable
    // range, such as 0x00, 0x7F, 0x80 and 0x0A, show as ".".
    Utils::dump(bytes, out, 16, true);
    EXPECT_EQ("48 65 6c 6c 6f 00 7f 80 20 7e 61 62 63 64 65 66  | Hello... ~abcdef\n"
              "31 32 33 0a " + std::string(12 * 3, ' ') + " | 123.\n",
              out.str());
    out.str("");
    out << std::setw(4) << 255 << ' ' << std::hex << 255; // fill and flags are the caller's again
    // After dump, the caller's '*' fill and uppercase flag apply again, as "*255 FF" shows.
    EXPECT_EQ("*255 FF", out.str());

    std::ostringstream plain;
    Utils::dump({1, 2, 3, 4, 5}, plain, 2, false);
    // Without the character column each line ends after its hex bytes, so a width of 2 splits 5
    // bytes into three lines.
    EXPECT_EQ("01 02 \n03 04 \n05 \n", plain.str());

    std::ostringstream none;
    Utils::dump({}, none, 16, true);
    // An empty input prints nothing at all, not even a newline.
    EXPECT_EQ("", none.str());
}
