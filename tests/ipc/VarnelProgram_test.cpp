// The varnel program from the outside: options, exit statuses, the
// configuration file it repairs, and the key store tools with piped input.

#include "sam/KeyStore.h"
#include "support/VarnelProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

using varnel_test::VarnelProcess;

// Path of the program under test, fixed by the build.
const std::string Varnel = std::string(VARNEL_BINARY_DIR) + "/varnel";

// When the text holds no newline, find gives npos and substr returns the whole text.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

class VarnelProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX of this writable array. Each test gets its own directory,
        // which TearDown removes.
        char pattern[] = "/tmp/varnel-prog-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Reads the whole file as bytes. A path that cannot be opened yields an empty string, which
    // the check that no Main store was written relies on.
    std::string read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Truncates or creates the file, writing the text with no newline added.
    void write(const std::string& path, const std::string& text) const
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string m_dir;
};

TEST_F(VarnelProgram, HelpVersionAndInvalidOptions)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        // Only the part after the first newline is compared, because the banner carries a version,
        // date and time that change between builds.
        std::string outAfterBanner; // what follows the banner line on stdout
        bool diagnostic;            // getopt's line on stderr
    };
    const std::string help =
        "A sockets server for managing PEXO DESFire EV1 cards (Product ID#3).\n"
        "Usage:\n"
        "  varnel [options] /path/to/rfid/device\n"
        "Options:\n"
        "  -h, --help    : Print this screen and exit.\n"
        "  -V, --version : Print version and exit.\n"
        "  -v, --verbose : Print debug messages.\n"
        "  -g, --global  : Listen on any TCP address, not just localhost.\n"
        "  -p, --port    : Listen on the specified TCP port. Default is 1415.\n"
        "  -b, --baud    : Specifies serial port baud rate (in case of serial device).\n"
        "  -f, --config  : Specifies configuration file. Default is ./varnel.conf.\n"
        "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.\n"
        "  -c, --color   : Use colors for log messages. Default is OFF.\n"
        "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM "
        "personalizaton.\n"
        "  -r, --read    : Reads a key store file and outputs its contents.\n"
        "  -m, --msk     : Generate a master key.\n"
        "Example:\n"
        "  varnel -v /dev/rfid\n"
        "\n";
    // The first option decides the outcome: "-h -x" prints help with status 0, while "-x -h"
    // fails. "--he" is taken as an unambiguous prefix of --help. "-p" and a trailing "--config"
    // lack their argument and count as invalid options.
    const Row rows[] = {
        {{"-h"}, 0, help, false},
        {{"--he"}, 0, help, false},
        {{"-V"}, 0, "", false},
        {{"--version", "-x"}, 0, "", false},
        {{"-h", "-x"}, 0, help, false},
        {{"-x"}, 255, "ERROR: Invalid option.\n", true},
        {{"-x", "-h"}, 255, "ERROR: Invalid option.\n", true},
        {{"--nosuch"}, 255, "ERROR: Invalid option.\n", true},
        {{"-p"}, 255, "ERROR: Invalid option.\n", true},
        {{"/dev/null", "--config"}, 255, "ERROR: Invalid option.\n", true},
    };
    for (const Row& row : rows) {
        std::string joined;
        for (const auto& a : row.args)
            joined += a + " ";
        // The joined arguments name the failing row in the test output.
        SCOPED_TRACE(joined);
        VarnelProcess p;
        ASSERT_TRUE(p.start(Varnel, row.args));
        EXPECT_EQ(row.status, p.wait(60000));
        std::string out = p.out();
        // Every row, failures included, must start stdout with the banner "PEXO Varnel v".
        EXPECT_EQ(0u, out.rfind("PEXO Varnel v", 0)) << out;
        EXPECT_NE(std::string::npos, firstLine(out).find(" (")) << "version, date and time";
        EXPECT_EQ(row.outAfterBanner, out.substr(out.find('\n') + 1));
        // getopt's complaint is the only expected stderr output, so an empty stderr must match a
        // row without a diagnostic.
        EXPECT_EQ(row.diagnostic, !p.err().empty()) << p.err();
    }
}

TEST_F(VarnelProgram, WrongTypeOfEnabledEndsTheStartWithTheTypeError)
{
    std::string conf = m_dir + "/bad.conf";
    // "yes" is a string where a boolean is read. The start must end with status 255 and the JSON
    // library's type_error 302 text on stdout.
    write(conf, R"({"mqtt":{"enabled":"yes"},"tcp":{},"rfid":{}})");
    VarnelProcess p;
    ASSERT_TRUE(p.start(Varnel, {"-f", conf, "/dev/null"}));
    EXPECT_EQ(255, p.wait(60000));
    std::string out = p.out();
    EXPECT_NE(std::string::npos, out.find("ERROR: [json.exception.type_error.302] type must be boolean, but is string"))
        << out;
}

// The broker and topic settings are read on the service's own threads: one
// of the wrong type ends the start like "enabled", not the process on a
// thread nobody catches for.
TEST_F(VarnelProgram, WrongTypeOfBrokerSettingEndsTheStartWithTheTypeError)
{
    // One row gives url a number and the other gives base an array. Both must fail the same way as
    // a wrong "enabled".
    for (const char* section : {R"({"url":1883})", R"({"base":["pexo"]})"}) {
        SCOPED_TRACE(section);
        std::string conf = m_dir + "/bad.conf";
        write(conf, std::string(R"({"mqtt":)") + section + R"(,"tcp":{},"rfid":{}})");
        VarnelProcess p;
        ASSERT_TRUE(p.start(Varnel, {"-f", conf, "/dev/null"}));
        EXPECT_EQ(255, p.wait(60000));
        EXPECT_NE(std::string::npos, p.out().find("ERROR: [json.exception.type_error.302] type must be string"))
            << p.out();
    }
}

// A missing, broken or partial file: what the program leaves on disk. The
// program then waits for its broker (nothing listens on the port given), so
// it is stopped from outside.
TEST_F(VarnelProgram, ConfigurationFileIsRepairedOrLeftAlone)
{
    // Port 1 keeps every row stuck connecting, which gives the test time to inspect the file
    // before killing the process.
    const std::string noBroker = R"("url":"127.0.0.1:1")";
    struct Row {
        const char* name;
        const char* text; // nullptr: no file
        bool rewritten;
        bool backup;
    };
    // The three strings differ in how they fail: partial has every section but few values, broken
    // is cut off mid-object, and noRfid lacks the rfid section.
    const std::string partial = std::string(R"({"mqtt":{)") + noBroker + R"(},"tcp":{},"rfid":{}})";
    const std::string broken = std::string(R"({"mqtt":{)") + noBroker + "},";
    const std::string noRfid = std::string(R"({"mqtt":{)") + noBroker + R"(},"tcp":{"listen_port":7}})";
    // A missing file is created with no backup. Broken and noRfid are rewritten and their old text
    // is kept in a ".bad" file. Partial is left byte for byte.
    const Row rows[] = {
        {"missing", nullptr, true, false},
        {"broken", broken.c_str(), true, true},
        {"no rfid section", noRfid.c_str(), true, true},
        {"partial", partial.c_str(), false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string conf = m_dir + "/" + row.name + ".conf";
        if (row.text)
            write(conf, row.text);
        VarnelProcess p;
        // -e copies the log to stderr. Reaching the MQTT connect message shows the configuration
        // step has finished, so the file is final when the process is killed.
        ASSERT_TRUE(p.start(Varnel, {"-e", "-f", conf, "/dev/null"}));
        EXPECT_TRUE(p.waitForErr("[MQTT] Connecting to MQTT broker", 20000)) << p.err();
        p.kill(SIGKILL);
        std::string err = p.err();
        EXPECT_EQ(row.rewritten, err.find("[Config] Creating configuration file with default values.") !=
                                     std::string::npos);
        EXPECT_EQ(row.backup, ::access((conf + ".bad").c_str(), F_OK) == 0);
        if (row.backup) {
            // The backup must hold exactly the text that was replaced.
            EXPECT_EQ(row.text, read(conf + ".bad"));
        }
        std::string now = read(conf);
        if (!row.rewritten) {
            EXPECT_EQ(row.text, now);
            continue;
        }
        auto j = nlohmann::json::parse(now);
        EXPECT_TRUE(j["mqtt"].is_object() && j["tcp"].is_object() && j["rfid"].is_object());
        // The rewritten file must parse, hold all three sections and end with the closing brace,
        // with nothing after it.
        EXPECT_EQ('}', now.back());
        if (row.text) {
            EXPECT_EQ(row.text == broken ? "localhost:1883" : "127.0.0.1:1", j["mqtt"]["url"]);
        }
        if (row.text && row.text == noRfid) {
            // The rfid section fails, but the tcp section after it keeps its listen_port of 7.
            EXPECT_EQ(7, j["tcp"]["listen_port"]) << "a valid section after the failing one is kept";
        }
    }
}

// The settings table shows what is in force: a setting the command line
// changed shows its value and the file's (or default) one it replaced; the
// file itself keeps its values.
TEST_F(VarnelProgram, SettingsTableShowsTheCommandLineInForce)
{
    std::string conf = m_dir + "/v.conf";
    const std::string file =
        R"({"mqtt":{"url":"127.0.0.1:1","password":"topsecret"},"tcp":{},"rfid":{"device":"/dev/fromfile"}})";
    write(conf, file);
    VarnelProcess p;
    // Only the first device argument counts; /dev/ignored shows up nowhere in the expected rows.
    // -g, -p and -b each replace a file or default value.
    ASSERT_TRUE(p.start(Varnel, {"-e", "-v", "-v", "-b", "9600", "-p", "39573", "-g", "-f", conf, "/dev/fromargs",
                                 "/dev/ignored"}));
    EXPECT_TRUE(p.waitForErr("[MQTT] Connecting to MQTT broker 127.0.0.1:1", 20000)) << p.err();
    p.kill(SIGKILL);
    const std::string err = p.err();
    EXPECT_EQ(std::string::npos, err.find("topsecret")) << "the password is masked";
    EXPECT_EQ(file, read(conf)) << "the command line reaches the table, not the file";

    // The row of a setting: "| name : value" up to the closing bar.
    auto row = [&](const std::string& name) {
        // Finds "| name " in the log, takes the text after the next ": " up to " |\n", and trims
        // trailing spaces. For example "| tcp.enabled   : false   |\n" gives "false". A missing
        // row gives "(no row)".
        const std::string start = "| " + name + " ";
        const size_t at = err.find(start);
        if (at == std::string::npos)
            return std::string("(no row)");
        const size_t colon = err.find(": ", at);
        std::string value = err.substr(colon + 2, err.find(" |\n", colon) - colon - 2);
        return value.erase(value.find_last_not_of(' ') + 1);
    };
    // A setting the command line changed shows "(command line, over X)", where X is the file's
    // value or the default. Untouched settings such as tcp.enabled and mqtt.url show the value
    // alone.
    const std::pair<const char*, const char*> rows[] = {
        {"tcp.listen_port", "39573 (command line, over 1415)"},
        {"tcp.localonly", "false (command line, over true)"},
        {"rfid.baudrate", "9600 (command line, over 115200)"},
        {"rfid.device", "\"/dev/fromargs\" (command line, over \"/dev/fromfile\")"},
        {"tcp.enabled", "false"},
        {"mqtt.url", "\"127.0.0.1:1\""},
    };
    for (const auto& [name, value] : rows)
        EXPECT_EQ(value, row(name)) << name << " in:\n" << err;
}

TEST_F(VarnelProgram, KeyStoreToolsReadPipedInput)
{
    // -m: two seeds; the key is their XOR.
    {
        VarnelProcess p;
        // Piped stdin answers the seed count prompt with 2 and then gives both seeds. Each byte
        // pair is complementary, for example 0x11 ^ 0xEE = 0xFF, so the key is all FF.
        ASSERT_TRUE(p.start(Varnel, {"-m"}, "2\n00112233445566778899AABBCCDDEEFF\nFFEEDDCCBBAA99887766554433221100\n"));
        EXPECT_EQ(0, p.wait(60000));
        std::string out = p.out();
        EXPECT_NE(std::string::npos, out.find("# of seeds (default=3) : ")) << out;
        EXPECT_NE(std::string::npos, out.find("| KEY      | FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF |")) << out;
    }
    // -r with a wrong password, and with a file that is not there.
    std::string store = m_dir + "/keys.dat";
    // A 64-byte file of filler gives -r something to open. With "wrongpass" the tool prints its
    // prompts and then ends with status 1.
    write(store, std::string(64, '\x5a'));
    {
        VarnelProcess p;
        ASSERT_TRUE(p.start(Varnel, {"-r", store}, "wrongpass\n"));
        EXPECT_EQ(1, p.wait(60000));
        EXPECT_NE(std::string::npos, p.out().find("Reading key store file : " + store)) << p.out();
        EXPECT_NE(std::string::npos, p.out().find("Enter password : "));
    }
    // -k: a template that does not exist, then one without SAMs.
    {
        VarnelProcess p;
        // A template path that does not exist ends with status 1 and an error on stderr.
        ASSERT_TRUE(p.start(Varnel, {"-k", m_dir + "/none.json"}));
        EXPECT_EQ(1, p.wait(60000));
        EXPECT_NE(std::string::npos, p.err().find("ERROR: Could not parse JSON file")) << p.err();
    }
    {
        std::string templ = m_dir + "/t.json";
        // With an empty "sams" object there is nothing to save. The piped "n" answers the tool's
        // prompt, and the run ends with 0.
        write(templ, R"({"masterKey":"00112233445566778899AABBCCDDEEFF","salt":"s","sams":{}})");
        VarnelProcess p;
        ASSERT_TRUE(p.start(Varnel, {"--kst", templ}, "n\n"));
        EXPECT_EQ(0, p.wait(60000));
        EXPECT_NE(std::string::npos, p.out().find("Reading Key Storage template file : " + templ)) << p.out();
    }
}

// -k never leaves a store that the loader refuses whole: a key id holding
// the line form's separator is named and its store not written; the other
// SAM's store is written and loads with every key.
TEST_F(VarnelProgram, KeyStoreToolRefusesAnIdTheDatFileCannotCarry)
{
    // Every entry of both SAMs shares these fields, so only the key ids differ.
    const std::string key = R"("keyA": "", "keyB": "", "keyC": "", "verA": 0, "verB": 0, "verC": 0, "dfAID": "000000",
        "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255, "SET": "2000", "extSET": "00")";
    const std::string templ = m_dir + "/site.json";
    // Main's second id "SUK:1" holds a colon. Back's "SUK1" does not, so only Main's store can be
    // refused.
    write(templ, R"({"masterKey": "00112233445566778899AABBCCDDEEFF", "salt": "s", "sams": {
        "Main": [{"id": "MSK", "pos": 0, )" + key + R"(}, {"id": "SUK:1", "pos": 1, )" + key + R"(}],
        "Back": [{"id": "MSK", "pos": 0, )" + key + R"(}, {"id": "SUK1", "pos": 1, )" + key + R"(}]}})");
    VarnelProcess p;
    ASSERT_TRUE(p.start(Varnel, {"-k", templ}, "n\n"));
    // The whole run reports status 1 even though Back's store is saved.
    EXPECT_EQ(1, p.wait(60000));
    // Each store is named after the template's base name and the SAM's name in lower case:
    // site.json gives site-main.dat and site-back.dat.
    const std::string main = m_dir + "/site-main.dat", back = m_dir + "/site-back.dat";
    EXPECT_NE(std::string::npos, p.err().find("ERROR: Key id 'SUK:1' holds ':' or a line end; not saved : " + main))
        << p.err();
    EXPECT_EQ(std::string::npos, p.out().find("Saving file : " + main)) << p.out();
    EXPECT_NE(std::string::npos, p.out().find("Saving file : " + back)) << p.out();
    // read() returns "" for a missing file, so this shows no Main file exists.
    EXPECT_EQ("", read(main)) << "no store written for Main";
    RFID::KeyStore loaded;
    // The written Back store must load through the same KeyStore that reads stores and list both
    // ids in template order.
    ASSERT_TRUE(loaded.load(back));
    EXPECT_EQ((std::vector<std::string>{"MSK", "SUK1"}), loaded.ids());
}

} // namespace

namespace {

// Each line varnel -e copies to standard error goes out in one write of its
// own, with no file-status calls on that descriptor.
TEST_F(VarnelProgram, StandardErrorCopyIsOneWritePerLine)
{
    // The test needs strace to see the system calls, so it is skipped where strace is not
    // installed.
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    std::string conf = m_dir + "/bad.conf";
    // The wrong type of "enabled" ends the run quickly with 255, after a few log lines have gone
    // to stderr.
    write(conf, R"({"mqtt":{"enabled":"yes"},"tcp":{},"rfid":{}})");
    std::string trace = m_dir + "/trace";
    VarnelProcess p;
    // LeakSanitizer cannot run under a tracer.
    ASSERT_TRUE(p.start("/usr/bin/env", {"ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-s", "4096", "-e", "trace=write,lseek,fstat,newfstatat",
                                         "-o", trace, Varnel, "-e", "-v", "-f", conf, "/dev/null"}));
    EXPECT_EQ(255, p.wait(120000));

    std::istringstream lines(read(trace));
    std::string line;
    int writes = 0;
    while (std::getline(lines, line)) {
        // "<pid> write(2, "varnel: ...\n", n) = n"; strace pads short pids.
        size_t call = line.find_first_not_of(' ', line.find(' '));
        std::string rest = call == std::string::npos ? line : line.substr(call);
        if (rest.rfind("write(2, ", 0) == 0) {
            ++writes;
            size_t end = rest.find("\", ");
            ASSERT_NE(std::string::npos, end) << rest;
            // "write(2, \"" is 10 characters long, so text is the escaped string strace printed.
            std::string text = rest.substr(10, end - 10);
            EXPECT_EQ(0u, text.rfind("varnel: ", 0)) << rest;
            // strace shows a newline as the two characters \n. The first one must sit at the very
            // end, so a write holding two lines or half a line fails.
            EXPECT_EQ(text.size() - 2, text.find("\\n")) << "not one whole line: " << rest;
        }
        // No line may be lseek, fstat or newfstatat with an empty path on descriptor 2.
        EXPECT_NE(0u, rest.rfind("lseek(2,", 0)) << rest;
        EXPECT_NE(0u, rest.rfind("newfstatat(2, \"\"", 0)) << rest;
        EXPECT_NE(0u, rest.rfind("fstat(2,", 0)) << rest;
    }
    // At least three lines must have been written, so the loop above has something to check.
    EXPECT_GE(writes, 3) << read(trace);
}

} // namespace
