// RFID::KeyStore: order and sharing of keys, the CSV, JSON and DAT file
// forms (the DAT bytes checked against the openssl command line), and every
// failure of loading and saving.

#include "sam/KeyStore.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "sam/Secrets.h"
#include "support/CryptoCli.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using RFID::Key;
using RFID::KeyStore;
using Bytes = std::vector<uint8_t>;

namespace {

// The 24-byte store key installed by the fixture; the DAT test passes the same hex to openssl as
// the 3DES key.
const char* TestStoreKey = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";

// Sets the log level to debug and captures stderr from construction on; text() ends the capture
// and returns what was written, so each object is read right after the call under test.
struct StderrLog {
    StderrLog()
    {
        Log::open("varnel-test", true, false);
        Log::setLevel(Log::Level::Debug);
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Every field is set and the three keys differ (A all fill, B fill+1, C fill+2), so a round trip
// that mixed up fields or keys would change the CSV line.
std::shared_ptr<Key> fullKey(const std::string& id, int pos, uint8_t fill)
{
    Key::Entry e;
    e.verA = fill;
    e.verB = 1;
    e.verC = 2;
    e.dfAID = 0xA9C002;
    e.keyNoCEK = 0;
    e.SET = 0x2400;
    e.extSET = 0x01;
    e.keyA = Bytes(16, fill);
    e.keyB = Bytes(16, static_cast<uint8_t>(fill + 1));
    e.keyC = Bytes(16, static_cast<uint8_t>(fill + 2));
    return std::make_shared<Key>(id, pos, e);
}

// Keys are added out of position order (0, 2, 1) so ordering is exercised.
KeyStore sample()
{
    KeyStore s;
    s.add(fullKey("MSK", 0, 0x10));
    s.add(fullKey("SUK1", 2, 0x20));
    s.add(fullKey("PICC", 1, 0x30));
    return s;
}

// Compares the ids, then each key's whole CSV line, which covers every field of the entry.
void expectSameKeys(const KeyStore& a, const KeyStore& b)
{
    ASSERT_EQ(a.ids(), b.ids());
    for (const std::string& id : a.ids()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(a.find(id)->toCSV(":"), b.find(id)->toCSV(":"));
    }
}

// Installs the test store key for each test so DAT files can be written and read, then restores
// default secrets.
class KeyStoreFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        RFID::Secrets s;
        s.setKeyStoreKey(String::fromHex(TestStoreKey));
        RFID::Secrets::install(s);
    }
    void TearDown() override { RFID::Secrets::install(RFID::Secrets()); }

    CryptoCli::TempDir dir;
};

} // namespace

// ids() and toCSV() go in id order, keys() in position order; at() looks up a position, and next()
// gives the key at the following position, matching its argument by object, not by fields.
TEST(KeyStore, OrdersByIdAndByPosition)
{
    KeyStore s;
    auto b = std::make_shared<Key>("b", 1, Key::Entry());
    auto a = std::make_shared<Key>("a", 2, Key::Entry());
    s.add(b);
    s.add(a);
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.keys(), (std::vector<std::shared_ptr<Key>>{b, a}));
    EXPECT_EQ(s.toCSV(), a->toCSV(":") + "\n" + b->toCSV(":") + "\n");
    EXPECT_EQ(s.at(2), a);
    EXPECT_FALSE(s.at(3));
    // b at position 1 is followed by a at position 2; a is last, so next gives null.
    EXPECT_EQ(s.next(b), a);
    EXPECT_FALSE(s.next(a));
    EXPECT_FALSE(s.next(std::make_shared<Key>("b", 1, Key::Entry()))); // equal fields, other object
    EXPECT_FALSE(KeyStore().next(a));
    EXPECT_EQ(s.size(), 2u);
}

// add(id, key) renames the key object itself; a later key with the same id replaces the first;
// null keys are ignored; remove skips ids it does not hold.
TEST(KeyStore, AddRenamesAndReplaces)
{
    KeyStore s;
    auto y = std::make_shared<Key>("y", 1, Key::Entry());
    s.add("x", y);
    EXPECT_EQ(y->id(), "x");
    EXPECT_EQ(s.find("x"), y);
    EXPECT_FALSE(s.find("y"));
    auto other = std::make_shared<Key>("x", 4, Key::Entry());
    s.add(other);
    EXPECT_EQ(s.find("x"), other);
    s.add(nullptr);
    s.add("z", nullptr);
    EXPECT_EQ(s.size(), 1u);
    s.add(std::make_shared<Key>("q", 1, Key::Entry()));
    s.remove(std::vector<std::string>{"x", "missing"});
    EXPECT_EQ(s.ids(), std::vector<std::string>{"q"});
}

// findAny matches ids against the pattern and returns an unnamed store holding the same key
// objects, so a change made through it shows in the original.
TEST(KeyStore, FindAnySharesTheKeys)
{
    KeyStore s = sample();
    s.add(fullKey("SUK2", 3, 0x40));
    KeyStore unlock = s.findAny("SUK*");
    EXPECT_EQ(unlock.ids(), (std::vector<std::string>{"SUK1", "SUK2"}));
    EXPECT_TRUE(unlock.name().empty());
    unlock.find("SUK1")->setData(Bytes(16, 0x99), 0);
    EXPECT_EQ(s.find("SUK1")->data(0), Bytes(16, 0x99));
    // A copy shares the key objects but not the map.
    KeyStore copy = s;
    copy.remove("MSK");
    EXPECT_TRUE(s.find("MSK"));
}

// Drops the directory part, with either separator, and only the last extension of the file name; a
// dot in a directory name is no extension.
TEST(KeyStore, NameFromFile)
{
    EXPECT_EQ(KeyStore::nameFromFile("/home/keys/depot.b.dat"), "depot.b");
    EXPECT_EQ(KeyStore::nameFromFile("depot"), "depot");
    EXPECT_EQ(KeyStore::nameFromFile("dir.d/file"), "file");
    EXPECT_EQ(KeyStore::nameFromFile("c:\\keys\\site.dat"), "site");
}

// toString lists entry fields but never key values; dumpKeys shows keys A, B and C in hex, here 16
// bytes each of 0x10, 0x11 and 0x12.
TEST(KeyStore, TablesShowEntriesAndValues)
{
    KeyStore s;
    s.add(fullKey("MSK", 0, 0x10));
    const std::string table = s.toString();
    EXPECT_NE(table.find("|   0 | MSK       | 10 | 01 | 02 | a9c002 |        0 |        0 |         0 |        0 | "
                         "2400 |     01 | PICC          | AES128          |"),
              std::string::npos)
        << table;
    std::string a, b, c;
    for (int i = 0; i < 16; ++i) {
        a += "10";
        b += "11";
        c += "12";
    }
    EXPECT_EQ(table.find(a), std::string::npos); // no key values
    const std::string dump = s.dumpKeys();
    EXPECT_NE(dump.find("|   # | ID        | Key A                            |"), std::string::npos) << dump;
    EXPECT_NE(dump.find("|   0 | MSK       | " + a + " | " + b + " | " + c + " |"), std::string::npos) << dump;
}

TEST(KeyStore, JsonFormOfAStore)
{
    // An empty store gives JSON null rather than an empty array.
    EXPECT_TRUE(KeyStore().toJson(true).is_null());
    const nlohmann::json j = sample().toJson(false);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["id"], "MSK");
    // toJson(false) masks key values; toJson(true) carries them.
    EXPECT_EQ(j[0]["keyA"], "********");
    // fromJson: array, object members in name order, a single key, null.
    KeyStore s;
    // Member names are not used as ids: the member carries no "id", so its key gets the empty id,
    // and the later null neither adds nor removes a key.
    s.fromJson(nlohmann::json{{"z", nlohmann::json{{"position", 1}, {"version", 0}}}});
    s.fromJson(nullptr);
    EXPECT_EQ(s.ids(), std::vector<std::string>{""});
    KeyStore t;
    // The full form loaded into an empty store matches every field.
    t.fromJson(sample().toJson(true));
    expectSameKeys(t, sample());
}

// Each name is saved and loaded back; the store takes its name from the file both times, and each
// file gets mode 0600.
TEST_F(KeyStoreFiles, EveryFormRoundTrips)
{
    for (const char* name : {"keys.csv", "keys.json", "keys.dat", "KEYS.CSV", "nodot"}) {
        SCOPED_TRACE(name);
        KeyStore original = sample();
        ASSERT_TRUE(original.save(dir.file(name).string()));
        EXPECT_EQ(original.name(), KeyStore::nameFromFile(name));
        KeyStore back;
        ASSERT_TRUE(back.load(dir.file(name).string()));
        expectSameKeys(back, original);
        EXPECT_EQ(back.name(), KeyStore::nameFromFile(name));
        // Key stores are for their owner only.
        struct stat st;
        ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Exact extensions: upper case and no dot are the enciphered form.
    EXPECT_EQ(slurp(dir.file("keys.csv")), sample().toCSV());
    // Equal keys give equal bytes in every enciphered file, since the DAT form has no random part.
    EXPECT_EQ(slurp(dir.file("KEYS.CSV")), slurp(dir.file("keys.dat")));
    EXPECT_EQ(slurp(dir.file("nodot")), slurp(dir.file("keys.dat")));
    const std::string json = slurp(dir.file("keys.json"));
    // Written as dump(4) with no trailing newline; members appear in name order, so "SET" (9216,
    // that is 0x2400) comes first in each key.
    EXPECT_EQ(json, sample().toJson(true).dump(4));
    EXPECT_NE(json.back(), '\n');
    EXPECT_NE(json.find("\n    {\n        \"SET\": 9216,"), std::string::npos) << json;
}

// The DAT form is 3DES in ECB mode without padding over the CSV text, zero-filled to a multiple of
// eight bytes; openssl must give the same bytes and decipher them back.
TEST_F(KeyStoreFiles, DatBytesAreTripleDesEcbOfTheCsvText)
{
    if (!CryptoCli::available())
        GTEST_SKIP() << "no openssl program";
    KeyStore s = sample();
    ASSERT_TRUE(s.save(dir.file("s.dat").string()));
    std::string csv = s.toCSV();
    // The CSV must not already fill whole blocks, or the zero fill would go untested.
    ASSERT_NE(csv.size() % 8, 0u);
    // Rounds up to a whole 8-byte block, as 97 bytes become 104.
    csv.resize((csv.size() + 7) / 8 * 8, '\0');
    put(dir.file("plain"), csv);
    std::string errors;
    ASSERT_TRUE(CryptoCli::openssl({"enc", "-des-ede3", "-nopad", "-K", TestStoreKey, "-in",
                                    dir.file("plain").string(), "-out", dir.file("oracle").string()},
                                   &errors))
        << errors;
    EXPECT_EQ(slurp(dir.file("s.dat")), slurp(dir.file("oracle")));
    // And openssl deciphers what the store wrote.
    ASSERT_TRUE(CryptoCli::openssl({"enc", "-d", "-des-ede3", "-nopad", "-K", TestStoreKey, "-in",
                                    dir.file("s.dat").string(), "-out", dir.file("back").string()},
                                   &errors))
        << errors;
    EXPECT_EQ(slurp(dir.file("back")), csv);
}

TEST_F(KeyStoreFiles, DatLengthIsTheTextRoundedUpToBlocks)
{
    // 97 bytes round up to 104 while 96 stay 96, with no extra block when the text already fills
    // whole blocks; decrypt drops the zero fill again.
    EXPECT_EQ(KeyStore::encrypt(std::string(97, 'x')).size(), 104u);
    EXPECT_EQ(KeyStore::encrypt(std::string(96, 'x')).size(), 96u);
    EXPECT_EQ(KeyStore::decrypt(KeyStore::encrypt(std::string(97, 'x'))), std::string(97, 'x'));
}

TEST_F(KeyStoreFiles, SavedJsonLoadsBack)
{
    // Written with dfAID, SET and extSET as numbers; read back the same.
    KeyStore s = sample();
    ASSERT_TRUE(s.save(dir.file("k.json").string()));
    KeyStore back(dir.file("k.json").string());
    expectSameKeys(back, s);
    EXPECT_EQ(back.find("MSK")->entry().dfAID, 0xA9C002);
}

// Empty lines are skipped; loading adds to the keys a store already holds and renames it after the
// file, so an all-blank file returns true and keeps both keys.
TEST_F(KeyStoreFiles, CsvReadingSkipsEmptyLinesAndKeepsEarlierKeys)
{
    const std::string a = fullKey("A", 1, 1)->toCSV(":"), b = fullKey("B", 2, 2)->toCSV(":");
    put(dir.file("two.csv"), a + "\n\n" + b);
    KeyStore s;
    EXPECT_TRUE(s.load(dir.file("two.csv").string()));
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"A", "B"}));

    put(dir.file("blank.csv"), "\n\n\n");
    EXPECT_TRUE(s.load(dir.file("blank.csv").string()));
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.name(), "blank");

    // A later line of the same id replaces the earlier one.
    put(dir.file("dup.csv"), "X:1:0:00\nX:2:0:00\n");
    KeyStore d;
    EXPECT_TRUE(d.load(dir.file("dup.csv").string()));
    // Four fields are enough for a line to load.
    EXPECT_EQ(d.find("X")->position(), 2);
}

// A garbage line in the middle of a DAT cache makes load return false, yet the valid keys on
// either side are kept and the log never shows the bad line's content.
TEST_F(KeyStoreFiles, OneBadLineOfTheKeyCacheLosesOnlyThatLine)
{
    KeyStore cache;
    cache.add(fullKey("0", 2, 0x11));
    cache.add(fullKey("SUK1", 2, 0x22));
    std::string text = cache.toCSV();
    // Inserted after the first key's line, so good lines come before and after it.
    text.insert(text.find('\n') + 1, "garbage:line\n");
    put(dir.file("ks.dat"), KeyStore::encrypt(text));

    StderrLog log;
    KeyStore loaded;
    EXPECT_FALSE(loaded.load(dir.file("ks.dat").string()));
    const std::string out = log.text();
    expectSameKeys(loaded, cache);
    EXPECT_NE(out.find("[RFID::Key] WARNING: invalid line"), std::string::npos) << out;
    EXPECT_EQ(out.find("garbage"), std::string::npos) << out;
    // Saving the cache again drops the damaged line and keeps the rest.
    ASSERT_TRUE(loaded.save(dir.file("ks.dat").string()));
    KeyStore again;
    EXPECT_TRUE(again.load(dir.file("ks.dat").string()));
    expectSameKeys(again, cache);
}

// Every row loads into a store already holding "held": load returns false without throwing, the
// held key stays, and rows with keepsEarlierKeys also keep keys from good lines before the fault.
TEST_F(KeyStoreFiles, LoadFailures)
{
    const std::string goodLine = fullKey("A", 1, 1)->toCSV(":");
    nlohmann::json wrongType = sample().toJson(true);
    // The second key's verA becomes a string, so the first key loads before the type error.
    wrongType[1]["verA"] = "one";
    struct Row {
        const char* name;
        const char* file;
        std::string content; // not written when "-"
        std::string log;
        bool keepsEarlierKeys; // the keys of good lines before the fault
    };
    const std::vector<Row> rows = {
        {"missing file", "none.csv", "-", "[KeyStore] WARNING: could not load SAM Key Store file '", false},
        {"empty file", "empty.csv", "", "[KeyStore] ERROR: Empty file '", false},
        {"JSON that does not parse", "bad.json", "[{\"id\": 1,}]", "[KeyStore] ERROR: JSON parse error", false},
        {"JSON with a comment", "comment.json", "/* c */ null", "[KeyStore] ERROR: JSON parse error", false},
        {"JSON member of the wrong type", "type.json", wrongType.dump(), "type must be number, but is string", true},
        {"CSV line of three fields", "three.csv", goodLine + "\na:b:c\n", "[RFID::Key] WARNING: invalid line", true},
        {"CSV line with bad hex", "hex.csv", goodLine + "\nB:1:0:XYZ1\n", "[KeyStore] ERROR: line 2: Not a hex digit!",
         true},
        {"DAT line with bad hex", "hex.dat", "-", "Not a hex digit!", true},
        {"CSV text named .dat", "plain.dat", goodLine + "\n", "[RFID::Key] WARNING: invalid line", false},
    };
    // hex.dat is written enciphered here because its row's content is "-", which the loop does not
    // write; plain.dat holds CSV text that is deciphered like any DAT file, leaving no valid line.
    put(dir.file("hex.dat"), KeyStore::encrypt(goodLine + "\nB:1:0:XYZ1\n"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.content != "-")
            put(dir.file(r.file), r.content);
        KeyStore s;
        s.add(std::make_shared<Key>("held", 9, Key::Entry()));
        StderrLog log;
        bool loaded = true;
        EXPECT_NO_THROW(loaded = s.load(dir.file(r.file).string()));
        const std::string out = log.text();
        EXPECT_FALSE(loaded);
        EXPECT_NE(out.find(r.log), std::string::npos) << out;
        EXPECT_TRUE(s.find("held")) << "keys held before stay";
        if (r.keepsEarlierKeys) {
            EXPECT_GT(s.size(), 1u);
        }
    }
    // The name follows a file that was read, even when its content is refused.
    KeyStore named;
    named.load(dir.file("bad.json").string());
    EXPECT_EQ(named.name(), "bad");
    // A key store file from the key server with bad content is refused
    // without an exception through the constructor either.
    EXPECT_NO_THROW(KeyStore(dir.file("hex.dat").string()));
}

TEST_F(KeyStoreFiles, FileReadShorterThanItsSizeIsRefused)
{
    // sysfs attributes report a size of a page and give less.
    const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    if (::stat(path, &st) != 0 || st.st_size <= 0 || ::access(path, R_OK) != 0)
        GTEST_SKIP() << "no sysfs attribute to read";
    StderrLog log;
    KeyStore s;
    EXPECT_FALSE(s.load(path));
    const std::string out = log.text();
    EXPECT_NE(out.find("[KeyStore] ERROR: incomplete file read (read="), std::string::npos) << out;
}

// Deciphering with another key gives no valid line, so load returns false and the store stays
// empty.
TEST_F(KeyStoreFiles, WrongStoreKeyGivesNoKeys)
{
    KeyStore s = sample();
    ASSERT_TRUE(s.save(dir.file("s.dat").string()));
    RFID::Secrets other;
    other.setKeyStoreKey(Bytes(24, 0x5A));
    RFID::Secrets::install(other);
    KeyStore back;
    EXPECT_FALSE(back.load(dir.file("s.dat").string()));
    EXPECT_TRUE(back.empty());
}

// An empty store refuses to save to CSV or DAT and leaves the old file; to JSON it writes "null"
// and succeeds.
TEST_F(KeyStoreFiles, SaveFailures)
{
    put(dir.file("old.csv"), "old");
    put(dir.file("old.dat"), "old");
    EXPECT_FALSE(KeyStore().save(dir.file("old.csv").string()));
    EXPECT_FALSE(KeyStore().save(dir.file("old.dat").string()));
    EXPECT_EQ(slurp(dir.file("old.csv")), "old");
    EXPECT_EQ(slurp(dir.file("old.dat")), "old");

    KeyStore empty;
    EXPECT_TRUE(empty.save(dir.file("empty.json").string()));
    EXPECT_EQ(slurp(dir.file("empty.json")), "null");

    // Text that is not UTF-8 cannot be written as JSON: refused, not thrown.
    KeyStore latin;
    // A lone 0xE9 byte is not valid UTF-8, so the JSON library cannot dump this id.
    latin.add(std::make_shared<Key>(std::string("caf\xE9"), 1, Key::Entry()));
    put(dir.file("latin.json"), "old");
    bool saved = true;
    EXPECT_NO_THROW(saved = latin.save(dir.file("latin.json").string()));
    EXPECT_FALSE(saved);
    EXPECT_EQ(slurp(dir.file("latin.json")), "old");

    StderrLog log;
    // A missing directory fails the save and logs an error.
    EXPECT_FALSE(sample().save(dir.file("no/such/dir/k.csv").string()));
    EXPECT_NE(log.text().find("[KeyStore] ERROR: could not save file '"), std::string::npos);
}

// A key line is split at ":" and the text at line ends: an id holding one
// would make a file the loader refuses whole, so the line forms refuse to
// write it and keep the old file; JSON carries any id.
TEST_F(KeyStoreFiles, IdsALineCannotCarryAreRefusedBeforeWriting)
{
    // shown is how the log prints the id, with a line end as "\n".
    struct Row {
        const char* name;
        std::string id;
        const char* shown;
    } rows[] = {
        {"separator", "K:1", "K:1"},
        {"line end", "K\n1", "K\\n1"},
        {"separator at the end", "K:", "K:"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        KeyStore s = sample();
        s.add(fullKey(r.id, 9, 0x5A));
        // Exactly the added id is listed.
        ASSERT_EQ(s.idsLinesCannotCarry(), std::vector<std::string>{r.id});
        for (const char* file : {"ids.csv", "ids.dat"}) {
            SCOPED_TRACE(file);
            put(dir.file(file), "old");
            StderrLog log;
            EXPECT_FALSE(s.save(dir.file(file).string()));
            EXPECT_EQ(slurp(dir.file(file)), "old");
            EXPECT_NE(log.text().find(std::string("key id '") + r.shown + "' holds ':' or a line end"),
                      std::string::npos)
                << log.text();
        }
        // JSON stores these ids and loads them back unchanged.
        ASSERT_TRUE(s.save(dir.file("ids.json").string()));
        KeyStore back;
        ASSERT_TRUE(back.load(dir.file("ids.json").string()));
        expectSameKeys(s, back);
    }
    // Every other byte an id may hold goes through the line forms.
    KeyStore odd = sample();
    // Spaces, ';', tabs, quotes and '#' are no separators and pass through CSV and DAT.
    odd.add(fullKey("K 1;\t\"#", 9, 0x5A));
    EXPECT_TRUE(odd.idsLinesCannotCarry().empty());
    for (const char* file : {"odd.csv", "odd.dat"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(odd.save(dir.file(file).string()));
        KeyStore back;
        ASSERT_TRUE(back.load(dir.file(file).string()));
        expectSameKeys(odd, back);
    }
}

// A save that fails part way leaves the earlier file byte for byte and the store's name unset.
TEST_F(KeyStoreFiles, FailedWriteKeepsTheOldFile)
{
    KeyStore old = sample();
    ASSERT_TRUE(old.save(dir.file("ks.dat").string()));
    const std::string before = slurp(dir.file("ks.dat"));
    // A child whose files may not grow past 16 bytes: the write fails half
    // way, as on a full disk (also for root).
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Files may not grow past 16 bytes; with SIGXFSZ ignored the write fails with an error
        // instead of killing the child. Exit 0 means save returned false and left the name empty.
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        KeyStore next;
        next.add(fullKey("new", 1, 0x77));
        const bool saved = next.save(dir.file("ks.dat").string());
        ::_exit(saved ? 1 : next.name().empty() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 1 would mean save reported success, and 2 that it renamed the store.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success (1) or renamed the store (2)";
    EXPECT_EQ(slurp(dir.file("ks.dat")), before);
    // Nothing is left behind under a temporary name.
    size_t entries = 0;
    // Only ks.dat may remain, so the failed write left no temporary file.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}
