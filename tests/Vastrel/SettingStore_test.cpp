#include "Vastrel/SettingStore.h"

#include "support/MosquittoBroker.h"
#include "support/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using varnel_test::LogCapture;
using varnel_test::runProgram;

namespace {

class TempDir
{
public:
    TempDir()
    {
        char templ[] = "/tmp/varnel-settings-XXXXXX";
        if (mkdtemp(templ))
            m_path = templ;
    }
    ~TempDir() { runProgram({"/bin/rm", "-rf", m_path}); }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the sqlite3 command line on the file and returns what it printed.
std::string sqlite(const std::string& db, const std::string& sql, const TempDir& dir)
{
    const std::string out = dir / "sqlite.out";
    unlink(out.c_str());
    EXPECT_EQ(runProgram({"/usr/bin/sqlite3", db, sql}, out), 0) << readFile(out);
    return readFile(out);
}

bool haveSqliteCli()
{
    return access("/usr/bin/sqlite3", X_OK) == 0;
}

SettingStore sample()
{
    SettingStore s;
    s.set("url", Variant("127.0.0.1:1883"));
    s.set("keepAliveSec", Variant(20));
    s.set("ratio", Variant(0.5));
    s.set("big", Variant(18446744073709551615ul));
    s.set("log/payload", Variant(true));
    s.set("empty", Variant());
    s.set("blob", Variant(std::string("a|b'c\"d\n", 8)));
    return s;
}

} // namespace

TEST(SettingStore, MapValueIsSpreadAndGatheredAgain)
{
    VariantMap log;
    log["payload"] = Variant(true);
    log["logfmt"] = Variant(false);
    SettingStore s;
    s.set("log/other", Variant(1));
    s.set("log", Variant(log));
    EXPECT_FALSE(s.exists("log"));
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"log/logfmt", "log/other", "log/payload"}));
    EXPECT_EQ(s.get("log/payload").type(), Variant::Type::Bool);

    const Variant got = s.get("log");
    ASSERT_EQ(got.type(), Variant::Type::Map);
    const VariantMap m = got.toMap();
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"logfmt", "other", "payload"}));
    EXPECT_TRUE(m["payload"].toBool());

    SettingStore deep;
    deep.set("a/b/c", Variant("x"));
    EXPECT_EQ(deep.get("a/b").toMap().keys(), std::vector<std::string>{"c"});
    EXPECT_TRUE(deep.get("nothing").isNull());
    EXPECT_TRUE(deep.get("a/b/c/d").isNull());
    // operator[] inserts a Null entry.
    EXPECT_TRUE(deep["new"].isNull());
    EXPECT_TRUE(deep.exists("new"));
}

TEST(SettingStore, MergeKeepsAndFromMapReplaces)
{
    VariantMap m;
    m["a"] = Variant(2);
    m["b"] = Variant("new");
    SettingStore s;
    s.set("a", Variant(1));
    s.merge(m);
    EXPECT_EQ(s.get("a").toInt(), 1);
    EXPECT_EQ(s.get("b").toString(), "new");
    s.fromMap(m);
    EXPECT_EQ(s.get("a").toInt(), 2);
    EXPECT_EQ(s.toMap().size(), 2u);

    std::map<std::string, Variant> entries{{"z", Variant(true)}};
    s.load(std::move(entries));
    EXPECT_EQ(s.keys(), std::vector<std::string>{"z"});
}

TEST(SettingStore, ToJsonShapes)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Variant>> entries;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"empty store", {}, "null"},
        {"nested and top level",
         {{"a/b", Variant(1)}, {"a/c", Variant("x")}, {"d", Variant(true)}},
         R"({"a":{"b":1,"c":"x"},"d":true})"},
        {"numeric pieces make an array", {{"a/0", Variant(1)}, {"a/1", Variant(2)}}, R"({"a":[1,2]})"},
        {"object text is nested", {{"s", Variant(R"({"x":1})")}}, R"({"s":{"x":1}})"},
        {"text that only starts with a brace stays text", {{"password", Variant("{pa55")}},
         R"({"password":"{pa55"})"},
        {"empty pieces are dropped", {{"/a//b/", Variant(-3)}}, R"({"a":{"b":-3}})"},
        {"types", {{"u", Variant(3u)}, {"f", Variant(2.5)}, {"n", Variant()}}, R"({"f":2.5,"n":null,"u":3})"},
        {"slashes only are skipped", {{"//", Variant(1)}}, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingStore s;
        for (const auto& e : c.entries)
            s.set(e.first, e.second);
        EXPECT_EQ(s.toJson().dump(), c.json);
    }
}

TEST(SettingStore, ConflictingShapesThrowTypeError)
{
    SettingStore s;
    s.set("a", Variant(1));
    s.set("a/b", Variant(2));
    try {
        (void)s.toJson();
        FAIL() << "no exception";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 305);
        EXPECT_NE(std::string(e.what()).find("cannot use operator[] with a string argument with number"),
                  std::string::npos);
    }
}

TEST(SettingStore, FromJsonFlattens)
{
    SettingStore s;
    s.set("keep", Variant("me"));
    s.fromJson(nlohmann::json::parse(R"({"a":[true,-2,2],"o":{"x":"y","e":{},"l":[]},"n":null,"d":1.5})"));
    EXPECT_EQ(s.get("a/0").type(), Variant::Type::Bool);
    EXPECT_EQ(s.get("a/1").type(), Variant::Type::Int);
    EXPECT_EQ(s.get("a/1").toInt(), -2);
    EXPECT_EQ(s.get("a/2").type(), Variant::Type::UInt);
    EXPECT_EQ(s.get("o/x").toString(), "y");
    EXPECT_FALSE(s.exists("o/e"));
    EXPECT_FALSE(s.exists("o/l"));
    EXPECT_TRUE(s.exists("n"));
    EXPECT_TRUE(s.get("n").isNull());
    EXPECT_EQ(s.get("d").type(), Variant::Type::Double);
    EXPECT_EQ(s.get("keep").toString(), "me");
}

TEST(SettingStore, ChoosesTheFileFormByExtension)
{
    TempDir dir;
    SettingStore s = sample();
    EXPECT_FALSE(s.save(dir / "settings.txt"));
    EXPECT_NE(access((dir / "settings.txt").c_str(), F_OK), 0) << "touched the .txt file";
    EXPECT_FALSE(s.load(dir / "settings.txt"));

    ASSERT_TRUE(s.save(dir / "a.db"));
    ASSERT_TRUE(s.save(dir / "b.sqlite3"));
    ASSERT_TRUE(s.save(dir / "c.json"));
    EXPECT_EQ(readFile(dir / "a.db").substr(0, 15), "SQLite format 3");
    EXPECT_EQ(readFile(dir / "b.sqlite3").substr(0, 15), "SQLite format 3");
    EXPECT_EQ(readFile(dir / "c.json")[0], '{');
    // An explicit form wins over the extension.
    ASSERT_TRUE(s.save(dir / "d.txt", SettingStore::FileType::JSON));
    EXPECT_EQ(readFile(dir / "d.txt"), s.toJson().dump(4));

    for (const char* name : {"a.db", "b.sqlite3", "c.json"}) {
        SCOPED_TRACE(name);
        SettingStore back;
        ASSERT_TRUE(back.load(dir / name));
        EXPECT_EQ(back.toJson(), s.toJson());
    }
}

TEST(SettingStore, JsonFileIsReplacedWhole)
{
    TempDir dir;
    const std::string path = dir / "s.json";
    std::ofstream(path) << std::string(5000, 'x');
    SettingStore s;
    s.set("a/b", Variant(1));
    ASSERT_TRUE(s.saveJSON(path));
    EXPECT_EQ(readFile(path), "{\n    \"a\": {\n        \"b\": 1\n    }\n}");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    SettingStore back;
    ASSERT_TRUE(back.loadJSON(path));
    EXPECT_EQ(back.get("a/b").toUInt(), 1u);
}

TEST(SettingStore, JsonFileErrors)
{
    TempDir dir;
    LogCapture logs;
    SettingStore s;
    EXPECT_FALSE(s.loadJSON(dir / "missing.json"));
    EXPECT_FALSE(logs.lines("[Settings] loadJSON(): could not open file '" + (dir / "missing.json") + "'.").empty());

    std::ofstream(dir / "bad.json") << "{ not json";
    EXPECT_THROW(s.loadJSON(dir / "bad.json"), nlohmann::json::parse_error);

    EXPECT_FALSE(s.saveJSON(dir / "no/such/dir.json"));
    EXPECT_FALSE(logs.lines("[Settings] saveJSON(): could not open file").empty());
}

TEST(SettingStore, JsonSaveKeepsTheAccessRightsOfTheFileItReplaces)
{
    TempDir dir;
    const std::string path = dir / "s.json";
    std::ofstream(path) << "{}";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    SettingStore s;
    s.set("password", Variant("secret"));
    ASSERT_TRUE(s.saveJSON(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SettingStore, JsonSaveOfConflictingKeysFailsAndKeepsTheFile)
{
    TempDir dir;
    LogCapture logs;
    const std::string path = dir / "s.json";
    std::ofstream(path) << "{}";
    SettingStore s;
    s.set("a", Variant(1));
    s.set("a/b", Variant(2));
    EXPECT_FALSE(s.saveJSON(path));
    EXPECT_FALSE(logs.lines("[Settings] saveJSON(): could not write in file").empty());
    EXPECT_EQ(readFile(path), "{}");
}

TEST(SettingStore, JsonNestedTooDeepIsRefusedAndChangesNothing)
{
    TempDir dir;
    const std::string path = dir / "deep.json";
    const int depth = 200000;
    std::ofstream(path) << "{\"a\": 1, \"b\": " << std::string(depth, '[') << std::string(depth, ']')
                        << "}";
    SettingStore s;
    s.set("a", Variant("kept"));
    EXPECT_THROW(s.loadJSON(path), std::length_error);
    EXPECT_EQ(s.keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(s.get("a").toString(), "kept");

    // Within the bound the value is still read.
    std::ofstream(path) << "{\"b\": " << std::string(50, '[') << "7" << std::string(50, ']') << "}";
    ASSERT_TRUE(s.loadJSON(path));
    std::string key = "b";
    for (int i = 0; i < 50; ++i)
        key += "/0";
    EXPECT_EQ(s.get(key).toInt(), 7);
}

TEST(SettingStore, DeepValuesAndKeysFromAFileDoNotCrashTheJsonForm)
{
    const int depth = 200000;
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    std::string longKey = "k";
    for (int i = 0; i < depth; ++i)
        longKey += "/k";
    struct Row
    {
        const char* name;
        std::string key;
        Variant value;
        bool throws;
    };
    const Row rows[] = {
        {"deep text stays text", "s", Variant(deep), false},
        {"deep map", "m", Variant(deep, Variant::Type::Map), true},
        {"long key", longKey, Variant(1), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SettingStore s;
        s[row.key] = row.value;
        if (row.throws) {
            EXPECT_THROW((void)s.toJson(), std::length_error);
        } else {
            const nlohmann::json json = s.toJson();
            EXPECT_EQ(json.at(row.key), deep);
            EXPECT_FALSE(json.dump().empty());
        }
    }
}

TEST(SettingStore, SqliteTableAsTheCommandLineSeesIt)
{
    if (!haveSqliteCli())
        GTEST_SKIP() << "sqlite3 command line not installed";
    TempDir dir;
    const std::string db = dir / "settings.db";
    ASSERT_TRUE(sample().saveSQLite(db));
    EXPECT_EQ(sqlite(db, ".schema settings", dir),
              "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);\n");
    EXPECT_EQ(sqlite(db, "SELECT key, quote(value), type FROM settings ORDER BY key;", dir),
              "big|'-1'|3\n"
              "blob|'a|b''c\"d\n'|1\n"
              "empty|''|0\n"
              "keepAliveSec|'20'|2\n"
              "log/payload|'true'|5\n"
              "ratio|'0.5'|4\n"
              "url|'127.0.0.1:1883'|1\n");

    // Saving again replaces the rows.
    SettingStore small;
    small.set("only", Variant("one"));
    ASSERT_TRUE(small.saveSQLite(db));
    EXPECT_EQ(sqlite(db, "SELECT key, value, type FROM settings;", dir), "only|one|1\n");
}

TEST(SettingStore, LoadsRowsWrittenByTheCommandLine)
{
    if (!haveSqliteCli())
        GTEST_SKIP() << "sqlite3 command line not installed";
    TempDir dir;
    const std::string db = dir / "fixture.sqlite";
    sqlite(db,
           "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);"
           "INSERT INTO settings VALUES ('a', '7', 2), ('b', NULL, 1), ('c/d', 'yes', 5);",
           dir);
    SettingStore s;
    s.set("stays", Variant(1));
    ASSERT_TRUE(s.loadSQLite(db));
    EXPECT_EQ(s.get("a").type(), Variant::Type::Int);
    EXPECT_EQ(s.get("a").toInt(), 7);
    EXPECT_EQ(s.get("b").toString(), "");
    EXPECT_EQ(s.get("b").type(), Variant::Type::String);
    EXPECT_TRUE(s.get("c/d").toBool());
    EXPECT_TRUE(s.exists("stays"));
}

TEST(SettingStore, LoadSqliteOfMissingFileLogsTheWrapperText)
{
    TempDir dir;
    LogCapture logs;
    SettingStore s;
    EXPECT_FALSE(s.loadSQLite(dir / "missing.db"));
    auto lines = logs.lines("[Settings] loadSQLite(): ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unable to open database file"), std::string::npos) << lines[0];
}

// A save that fails half way (here: the file may not grow past a limit)
// must leave the table it replaces as it was.
TEST(SettingStore, FailedSqliteSaveKeepsThePreviousTable)
{
    if (!haveSqliteCli())
        GTEST_SKIP() << "sqlite3 command line not installed";
    TempDir dir;
    const std::string db = dir / "keep.db";
    SettingStore before;
    before.set("url", Variant("tcp://old:1883"));
    before.set("password", Variant("secret"));
    ASSERT_TRUE(before.saveSQLite(db));

    SettingStore huge;
    for (int i = 0; i < 20000; ++i)
        huge.set("key/" + std::to_string(i), Variant(std::string(40, 'v')));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(huge.saveSQLite(db) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the save did not fail; raise the store size";

    EXPECT_EQ(sqlite(db, "SELECT key, value FROM settings ORDER BY key;", dir),
              "password|secret\nurl|tcp://old:1883\n");
    SettingStore after;
    ASSERT_TRUE(after.loadSQLite(db));
    EXPECT_EQ(after.toJson(), before.toJson());
}

TEST(SettingStore, PrintMasksPasswords)
{
    LogCapture logs;
    SettingStore s;
    s.set("url", Variant("tcp://broker:1883"));
    s.set("password", Variant("hunter2"));
    s.print();
    EXPECT_EQ(logs.text().find("hunter2"), std::string::npos);
    auto rows = logs.lines("[Settings] | ");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "[Settings] | SETTING    | VALUE             |");
    EXPECT_EQ(rows[1], "[Settings] | password   : ****** (7 chars)  |");
    EXPECT_EQ(rows[2], "[Settings] | url        : tcp://broker:1883 |");
    EXPECT_EQ(logs.lines("[Settings] +------------+-------------------+").size(), 3u);
}
