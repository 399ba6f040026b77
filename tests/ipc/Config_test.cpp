// The configuration file: defaults, merge, repair with a kept backup, the
// written form, the settings table with masked passwords, and the section
// getters' type rules.

#include "ipc/Config.h"

#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// Each test gets its own temporary directory with varnel.conf as the configuration path; TearDown
// removes the whole directory, backups included.
class ConfigFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/varnel-config-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
        m_path = m_dir + "/varnel.conf";
    }
    // The path goes to the shell in single quotes; the mkdtemp name holds no quote.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Binary mode and truncation leave the file holding exactly this text, byte for byte, as the
    // comparisons with read expect.
    void write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

    std::string m_dir;
    std::string m_path;
};

// The document a Config holds when no value comes from the file: each section's default toJson
// under its own key.
json defaults()
{
    json j;
    j["mqtt"] = IPC::MQTT::Config().toJson();
    j["tcp"] = IPC::TCP::Config().toJson();
    j["rfid"] = RFID::Config().toJson();
    return j;
}

TEST_F(ConfigFile, MissingFileIsWrittenFromDefaultsInTheWrittenForm)
{
    // The capture is created before the Config so the log lines of its construction are caught.
    varnel_test::LogCapture log;
    Config config(m_path);
    EXPECT_EQ(defaults(), config.document());
    std::string text = read(m_path);
    // The written form is exactly dump(4): four-space indents and no line break at the end.
    EXPECT_EQ(defaults().dump(4), text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('}', text.back()) << "no line break after the closing brace";
    // The order mqtt, rfid, tcp follows from nlohmann::json keeping object keys sorted.
    EXPECT_LT(text.find("\"mqtt\""), text.find("\"rfid\""));
    EXPECT_LT(text.find("\"rfid\""), text.find("\"tcp\""));
    EXPECT_EQ("", config.backupPath()) << "nothing to keep for a missing file";
    EXPECT_TRUE(log.waitFor("[Config] Loading configuration from '" + m_path + "'.", 30000));
    EXPECT_TRUE(log.waitFor("[Config] ERROR: Could not load JSON file : ", 30000));
    EXPECT_TRUE(log.waitFor("[Config] Creating configuration file with default values.", 30000));
    EXPECT_EQ("pexo/rfid", config.mqtt.base());
    EXPECT_EQ("localhost:1883", config.mqtt.url());
    EXPECT_TRUE(config.mqtt.enabled());
    EXPECT_FALSE(config.tcp.enabled());
    EXPECT_EQ(1415, config.tcp.listenPort());
    EXPECT_TRUE(config.tcp.localonly());
    EXPECT_EQ("/dev/rfid", config.rfid.device());
}

// A bad file is kept beside, the rewrite keeps every section that was valid.
TEST_F(ConfigFile, BadFilesAreKeptBesideAndValidSectionsSurviveTheRewrite)
{
    // One case: a name for the trace, the file's text, and the mqtt base and rfid device expected
    // after the load.
    struct Row {
        const char* name;
        std::string text;
        std::string mqttBase; // expected after the load
        std::string rfidDevice;
    };
    // Text that is not a JSON object gives all defaults; a valid object with a bad or missing
    // section keeps its valid sections, e.g. "no tcp" keeps base "x/y" and device "/dev/ttyX"
    // while tcp takes its defaults.
    const Row rows[] = {
        {"not JSON", "{ \"mqtt\": { \"base\": \"a/b\" }, ", "pexo/rfid", "/dev/rfid"},
        {"comment", "// hi\n{}", "pexo/rfid", "/dev/rfid"},
        {"array", "[1, 2]", "pexo/rfid", "/dev/rfid"},
        {"empty", "", "pexo/rfid", "/dev/rfid"},
        {"null", "null", "pexo/rfid", "/dev/rfid"},
        {"trailing text", "{\"mqtt\":{},\"tcp\":{},\"rfid\":{}} x", "pexo/rfid", "/dev/rfid"},
        {"no tcp", R"({"mqtt":{"base":"x/y"},"rfid":{"device":"/dev/ttyX"}})", "x/y", "/dev/ttyX"},
        {"mqtt not object", R"({"mqtt":[1],"tcp":{},"rfid":{"device":"/dev/ttyZ"}})", "pexo/rfid", "/dev/ttyZ"},
        {"rfid null", R"({"mqtt":{"base":"q"},"tcp":{},"rfid":null})", "q", "/dev/rfid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The directory is emptied between cases, or an earlier case's .bad would push this backup
        // to .bad.1.
        std::system(("rm -f '" + m_dir + "'/*").c_str());
        write(m_path, row.text);
        varnel_test::LogCapture log;
        Config config(m_path);
        EXPECT_EQ(row.mqttBase, config.mqtt.base());
        EXPECT_EQ(row.rfidDevice, config.rfid.device());
        EXPECT_EQ(m_path + ".bad", config.backupPath());
        EXPECT_EQ(row.text, read(m_path + ".bad")) << "the operator's file is kept unchanged";
        // The new file is the document held, in the written form.
        EXPECT_EQ(config.document().dump(4), read(m_path)) << "the file is rewritten from what is held";
        EXPECT_TRUE(log.waitFor("Kept the bad configuration file as '" + m_path + ".bad'.", 30000));
        // No temporary file named after this process id is left once the rewrite is done.
        EXPECT_FALSE(exists(m_path + ".tmp." + std::to_string(::getpid())));
    }
}

// The table, the rewrite and the section copies walk the document
// recursively: a file nested beyond any setting's need is a bad file, not a
// stack overflow at every start.
TEST_F(ConfigFile, ADeeplyNestedFileIsABadFile)
{
    // 200000 nested arrays under mqtt.x: deep enough that a recursive walk would overflow the
    // stack, so the file must be treated as bad and replaced by the defaults.
    const size_t depth = 200000;
    const std::string text = R"({"mqtt":{"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                             R"(},"tcp":{},"rfid":{}})";
    write(m_path, text);
    varnel_test::LogCapture log;
    Config config(m_path);
    EXPECT_EQ(defaults(), config.document());
    EXPECT_EQ(m_path + ".bad", config.backupPath());
    EXPECT_EQ(text, read(m_path + ".bad"));
    EXPECT_EQ(defaults().dump(4), read(m_path));
    EXPECT_TRUE(log.waitFor("[Config] ERROR: Could not load JSON file : ", 30000));
}

// A directory named as the configuration file is not a bad file to set
// aside: it stays where it is, with its contents, and the program runs on
// the defaults.
TEST_F(ConfigFile, ADirectoryIsNeitherReadNorMovedAside)
{
    // A directory stands where the file should be, with a file inside that must survive.
    ASSERT_EQ(0, ::mkdir(m_path.c_str(), 0755));
    write(m_path + "/inside", "data");
    varnel_test::LogCapture log;
    Config config(m_path);
    EXPECT_EQ(defaults(), config.document());
    EXPECT_EQ("", config.backupPath());
    EXPECT_FALSE(exists(m_path + ".bad"));
    EXPECT_EQ("data", read(m_path + "/inside"));
    EXPECT_TRUE(log.waitFor("Could not keep the bad configuration file", 30000));
}

TEST_F(ConfigFile, AnEarlierBackupIsNotOverwritten)
{
    // An earlier backup holds "first", so this one takes the next free name, .bad.1.
    write(m_path + ".bad", "first");
    write(m_path, "second {");
    Config config(m_path);
    EXPECT_EQ(m_path + ".bad.1", config.backupPath());
    EXPECT_EQ("first", read(m_path + ".bad"));
    EXPECT_EQ("second {", read(m_path + ".bad.1"));
}

TEST_F(ConfigFile, PartialSectionsTakeDefaultsWithoutARewrite)
{
    // Incomplete but valid: an extra mqtt key, a fractional port, an empty rfid section and an
    // unknown top-level section.
    const std::string text = R"({"mqtt":{"base":"only/base","extra":7},"tcp":{"listen_port":1415.9},)"
                             R"("rfid":{},"other":{"x":1}})";
    write(m_path, text);
    varnel_test::LogCapture log;
    Config config(m_path);
    // Missing keys take their defaults in memory only; the file is not rewritten.
    EXPECT_EQ(text, read(m_path)) << "an incomplete file stays as it is";
    EXPECT_FALSE(exists(m_path + ".bad"));
    EXPECT_EQ("only/base", config.mqtt.base());
    EXPECT_EQ("localhost:1883", config.mqtt.url());
    // The fractional 1415.9 is read as the int 1415.
    EXPECT_EQ(1415, config.tcp.listenPort());
    // An unknown key inside a known section is kept; an unknown top-level section is dropped.
    EXPECT_EQ(7, config.document()["mqtt"]["extra"]);
    EXPECT_FALSE(config.document().contains("other"));
    EXPECT_TRUE(log.waitFor("| mqtt.extra ", 30000));
    EXPECT_EQ(0u, log.lines("Creating configuration file").size());
}

TEST_F(ConfigFile, TableMasksPasswordsAndIsAligned)
{
    // Secrets at three depths: mqtt.password, rfid.samServer.password and rfid.hsm.pass.
    write(m_path, R"({"mqtt":{"password":"hunter2"},"tcp":{},)"
                  R"("rfid":{"samServer":{"password":"s4m","topics":["a"]},"hsm":{"pass":"h5m"}}})");
    varnel_test::LogCapture log;
    Config config(m_path);
    ASSERT_TRUE(log.waitFor("+----", 30000));
    std::string text = log.text();
    // No secret may appear anywhere in the captured log.
    for (const char* secret : {"hunter2", "s4m", "h5m"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(std::string::npos, text.find(secret));
    }
    // The value held in memory stays the real password; only the log is masked.
    EXPECT_EQ("hunter2", config.mqtt.password()) << "masked in the log only";
    auto rows = log.lines("| mqtt.password ");
    ASSERT_EQ(1u, rows.size());
    EXPECT_NE(std::string::npos, rows[0].find(": \"********\""));
    // An array element in the table is named with its index, as in topics[0].
    EXPECT_EQ(1u, log.lines("| rfid.samServer.topics[0] ").size());
    EXPECT_EQ(1u, log.lines("| rfid.hsm.pass ").size());
    // Every row as wide as the border.
    auto borders = log.lines("[Config] +-");
    // The table has exactly three border lines.
    ASSERT_EQ(3u, borders.size());
    // The width is measured from the first '+', so the log prefix does not count; every row
    // measured from its "| " must be just as wide.
    size_t width = borders[0].size() - borders[0].find('+');
    for (const auto& line : log.lines("[Config] | ")) {
        SCOPED_TRACE(line);
        EXPECT_EQ(width, line.size() - line.find("| "));
    }
}

TEST_F(ConfigFile, FlatteningNamesNestedObjectsAndArrays)
{
    write(m_path, "{}");
    Config config(m_path);
    std::map<std::string, std::string> table;
    // Object keys join with '.', array elements take [i], values are JSON dumps with strings
    // quoted; an array inside an array is named ".0", as in a.b[2].0.
    config.getKeyValueTable(table, "", json::parse(R"({"a":{"b":[1,{"c":"x"},[true]]},"d":null})"));
    std::map<std::string, std::string> expected = {
        {"a.b[0]", "1"}, {"a.b[1].c", "\"x\""}, {"a.b[2].0", "true"}, {"d", "null"}};
    EXPECT_EQ(expected, table);
    table.clear();
    // A scalar at the root is named by the prefix alone.
    config.getKeyValueTable(table, "p", json(5));
    EXPECT_EQ((std::map<std::string, std::string>{{"p", "5"}}), table);
}

// When the bad file cannot be kept aside (every backup name taken here), it
// is not replaced: the program goes on with the settings in memory.
TEST_F(ConfigFile, AFileThatCannotBeKeptIsNotReplaced)
{
    // .bad and .bad.1 to .bad.999 are taken: a thousand names, none free.
    write(m_path + ".bad", "old");
    for (int i = 1; i < 1000; ++i)
        write(m_path + ".bad." + std::to_string(i), "old");
    write(m_path, "broken");
    varnel_test::LogCapture log;
    Config config(m_path);
    EXPECT_EQ("broken", read(m_path));
    EXPECT_EQ("", config.backupPath());
    EXPECT_EQ(defaults(), config.document());
    EXPECT_TRUE(log.waitFor("Could not keep the bad configuration file", 30000));
}

// The file holds the broker and key server passwords: a rewrite keeps the
// rights of the file it replaces, and a new file is owner-only, whatever
// the umask.
TEST_F(ConfigFile, RewriteKeepsTheRightsOfTheFileItReplaces)
{
    struct stat st;
    // Under umask 022 an ordinary new file would be 0644; the new configuration file must still be
    // 0600.
    const mode_t oldMask = ::umask(022);
    {
        Config config(m_path);
        ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << "a new file";
    }
    // A bad file's rewrite keeps its rights; then, after chmod 0640, saveToFile over the file must
    // keep 0640.
    for (mode_t rights : {mode_t(0600), mode_t(0640), mode_t(0664)}) {
        SCOPED_TRACE(rights);
        std::system(("rm -f '" + m_dir + "'/*").c_str());
        write(m_path, "broken {");
        ASSERT_EQ(0, ::chmod(m_path.c_str(), rights));
        Config config(m_path);
        ASSERT_EQ(m_path + ".bad", config.backupPath());
        ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
        EXPECT_EQ(rights, st.st_mode & 0777) << "the rewrite of a bad file";

        ASSERT_EQ(0, ::chmod(m_path.c_str(), 0640));
        EXPECT_TRUE(config.saveToFile(m_path));
        ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 0777) << "a save over a file";
    }
    ::umask(oldMask);
}

// A file that cannot be read is not a bad file: it stays where it is,
// unchanged, and the program runs on the defaults and says why.
TEST_F(ConfigFile, AFileThatCannotBeReadIsLeftInPlace)
{
    const std::string text = R"({"mqtt":{"base":"mine"},"tcp":{},"rfid":{}})";
    struct Row {
        const char* name;
        const char* reason;
    };
    // Two ways to fail a read: a symlink to /proc/self/mem gives an I/O error, mode 0200 gives
    // permission denied.
    for (const Row& row : {Row{"I/O error", "Input/output error"}, Row{"no read permission", "Permission denied"}}) {
        SCOPED_TRACE(row.name);
        std::system(("rm -f '" + m_dir + "'/*").c_str());
        std::string expected = text;
        // An fsuid of 0 means the file access checks are not changed.
        uid_t fsuid = 0;
        if (row.reason == std::string("Permission denied")) {
            write(m_path, text);
            ASSERT_EQ(0, ::chmod(m_path.c_str(), 0200));
            // root reads anything: read as nobody, in this thread only.
            if (::geteuid() == 0) {
                ASSERT_EQ(0, ::chmod(m_dir.c_str(), 0777));
                fsuid = 65534;
            }
        } else {
            // Reading the first page of our own address space fails with EIO.
            ASSERT_EQ(0, ::symlink("/proc/self/mem", m_path.c_str()));
            // An empty expected marks the symlink case: the check afterwards reads the link, not a
            // file's text.
            expected.clear();
        }
        varnel_test::LogCapture log;
        if (fsuid != 0)
            ::setfsuid(fsuid);
        // If the file still opens in the permission case, the test is skipped; in the I/O case
        // opening works and only the read fails, so it goes on.
        const int probe = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            if (fsuid != 0)
                ::setfsuid(0);
            if (row.reason == std::string("Permission denied"))
                GTEST_SKIP() << "the file stays readable here";
        }
        Config config(m_path);
        // The fsuid is set back to 0 right after construction, before the test's own reads and
        // stats.
        if (fsuid != 0)
            ::setfsuid(0);
        EXPECT_EQ(defaults(), config.document());
        EXPECT_TRUE(config.unreadable());
        EXPECT_EQ("", config.backupPath());
        EXPECT_FALSE(exists(m_path + ".bad"));
        if (!expected.empty()) {
            EXPECT_EQ(expected, read(m_path)) << "left unchanged";
        } else {
            char target[64] = {};
            EXPECT_GT(::readlink(m_path.c_str(), target, sizeof target - 1), 0) << "the link is left in place";
            EXPECT_STREQ("/proc/self/mem", target);
        }
        // The logged reason is the system's text for the error, e.g. "Permission denied".
        EXPECT_TRUE(log.waitFor("[Config] ERROR: Could not read configuration file '" + m_path + "' : " + row.reason,
                                1000));
        EXPECT_TRUE(log.waitFor("running on default values", 30000));
        EXPECT_FALSE(log.waitFor("Creating configuration file", 0));
    }
}

TEST(ConfigSections, GettersFollowTheJsonTypeRules)
{
    // A boolean reads as a number, true as 1; a string is a type error, and 1e300, beyond an int,
    // is refused with std::out_of_range.
    IPC::TCP::Config tcp(json::parse(R"({"listen_port":true})"));
    EXPECT_EQ(1, tcp.listenPort());
    tcp = IPC::TCP::Config(json::parse(R"({"listen_port":"1415"})"));
    EXPECT_THROW(tcp.listenPort(), json::type_error);
    tcp = IPC::TCP::Config(json::parse(R"({"listen_port":1e300})"));
    EXPECT_THROW(tcp.listenPort(), std::out_of_range);
    tcp.setListenPort(2000);
    tcp.setLocalonly(false);
    EXPECT_EQ(2000, tcp.listenPort());
    EXPECT_FALSE(tcp.localonly());

    // A number where a boolean belongs throws nlohmann's type error with its own message.
    IPC::MQTT::Config mqtt(json::parse(R"({"enabled":1})"));
    try {
        mqtt.enabled();
        FAIL() << "no type error";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("type must be boolean, but is number"));
    }
    // A section that is not an object cannot be merged: the constructor throws from update().
    for (const char* text : {"null", "[]", "3"}) {
        SCOPED_TRACE(text);
        try {
            IPC::MQTT::Config bad(json::parse(text));
            FAIL() << "accepted";
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot use update() with"));
        }
    }
}

TEST(ConfigSections, MaskedFormHidesOnlyASetPassword)
{
    // An empty password shows as an empty string; only a set password is masked.
    IPC::MQTT::Config mqtt;
    EXPECT_EQ("", mqtt.toMaskedJson()["password"]);
    mqtt.fromJson(json::parse(R"({"password":"pw","username":"u"})"));
    EXPECT_EQ("********", mqtt.toMaskedJson()["password"]);
    EXPECT_EQ("u", mqtt.toMaskedJson()["username"]);
    EXPECT_EQ("pw", mqtt.password());
}

} // namespace
