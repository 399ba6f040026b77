// The key store tool through injected streams: key normalisation, the seed
// dialogue, creating key stores from a template (derived keys checked
// against `openssl kdf` HKDF) and reading a store back with the password.

#include "sam/KST.h"

#include "Vastrel/String.h"
#include "nfc/Crypto.h"
#include "sam/Secrets.h"
#include "support/CryptoCli.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

using RFID::Key;
using RFID::KeyStore;
using Bytes = std::vector<uint8_t>;

namespace {

// Forty-eight hex digits, so a 24-byte key store key; SetUp installs it so the .dat files written
// by KST::create can be loaded back in the same process.
const char* StoreKey = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
// The tool password that KST::read compares the typed line against; the password with a trailing
// space, or only its first eight characters, is refused.
const char* Password = "Test12345";
// Prefix of the HKDF salt for keys derived from the master key: MSK key B gets salt
// "abc-1-site-7", made of label, key index and the template's "salt".
const char* MasterLabel = "abc";
// Prefix of the salt for keys derived from a SAM's own MSK, as "xyz-0-site-7" for key A of SUK1 or
// PICC; the HKDF info is then the derived key's id.
const char* KeyLabel = "xyz";
// Same value as the template's "masterKey", so MSK key A of a created store must equal it byte for
// byte.
const char* MasterHex = "00CF3BA3E3CC6CC2887CA4115725F521";

// Binary mode and truncation, so the file holds exactly the text with no newline added.
void put(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// HKDF-SHA256 by the openssl command line.
Bytes hkdf(const Bytes& ikm, size_t length, const std::string& salt, const std::string& info,
           const CryptoCli::TempDir& dir)
{
    // Every call writes the same file name in dir, so each result is read back before the next
    // call overwrites it.
    const auto out = dir.file("hkdf.bin");
    std::string errors;
    // The key material goes in as hex and the salt and info as plain text, matching how the tests
    // spell them; a failing openssl run puts its error text in the test output.
    EXPECT_TRUE(CryptoCli::openssl({"kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA256", "-kdfopt",
                                    "hexkey:" + CryptoCli::toHex(ikm), "-kdfopt", "salt:" + salt, "-kdfopt",
                                    "info:" + info, "-binary", "-out", out.string(), "HKDF"},
                                   &errors))
        << errors;
    return CryptoCli::readFile(out);
}

// Each test gets fresh global secrets (store key, password, labels) and its own temporary
// directory; TearDown installs default secrets so later tests in the run do not inherit these.
class KSTool : public testing::Test
{
protected:
    void SetUp() override
    {
        RFID::Secrets s;
        s.setKeyStoreKey(String::fromHex(StoreKey));
        s.setToolPassword(Password);
        s.setLabels(MasterLabel, KeyLabel);
        RFID::Secrets::install(s);
    }
    void TearDown() override { RFID::Secrets::install(RFID::Secrets()); }

    // Runs KST::create with the answers as typed lines; out and err are cleared first so
    // assertions see only this call's text, and an empty masterKey leaves the template's own key
    // in force.
    int create(const std::string& path, const std::string& answers = "", const std::string& masterKey = "")
    {
        std::istringstream in(answers);
        out.str("");
        err.str("");
        return KST::create(path, masterKey, in, out, err);
    }

    CryptoCli::TempDir dir;
    // Kept across calls so a test can inspect the messages of its last create.
    std::ostringstream out, err;
};

// Two SAMs: Main has an MSK with no keys given, an SUK1 to derive from it and an OWN key with its
// own key A; Back has an MSK with given keys A and B (B all zero) and a PICC to derive.
const char* Template = R"({
  "masterKey": "00CF3BA3E3CC6CC2887CA4115725F521",
  "salt": "site-7",
  "sams": {
    "Main": [
      {"id": "MSK", "pos": 0, "keyA": "", "keyB": "", "keyC": "", "verA": 0, "verB": 0, "verC": 0,
       "dfAID": "000000", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255, "SET": "2000", "extSET": "00"},
      {"id": "SUK1", "pos": 2, "keyA": "", "keyB": "", "keyC": "", "verA": 0, "verB": 0, "verC": 0,
       "dfAID": "000000", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255, "SET": "2400", "extSET": "00"},
      {"id": "OWN", "pos": 3, "keyA": "11111111111111111111111111111111", "keyB": "", "keyC": "", "verA": 1,
       "verB": 0, "verC": 0, "dfAID": "A9C002", "dfKeyNo": 1, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255,
       "SET": "2000", "extSET": "01"}
    ],
    "Back": [
      {"id": "MSK", "pos": 0, "keyA": "22222222222222222222222222222222", "keyB": "00000000000000000000000000000000",
       "keyC": "", "verA": 0, "verB": 0, "verC": 0, "dfAID": "000000", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0,
       "refNoKUC": 255, "SET": "2000", "extSET": "00"},
      {"id": "PICC", "pos": 1, "keyA": "", "keyB": "", "keyC": "", "verA": 0, "verB": 0, "verC": 0,
       "dfAID": "000000", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255, "SET": "2000", "extSET": "00"}
    ]
  }
})";

} // namespace

// Hex text is padded on the left with zero bytes up to minLength and kept whole when longer; other
// text maps to a fixed 16-byte value padded the same way, so "hello world" at 20 gains four
// leading zero bytes. CryptoCli::toHex writes lower case.
TEST(KSTKeys, NormalizeKey)
{
    struct Row {
        const char* text;
        size_t minLength;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"00CF3BA3E3CC6CC2887CA4115725F521", 16, "000102030405060708090a0b0c0d0e0f"},
        {"abc", 16, "00000000000000000000000000000abc"},
        {"00CF3BA3E3CC6CC2887CA4115725F5211011121314151617", 16,
         "000102030405060708090a0b0c0d0e0f1011121314151617"},
        {"hello world", 16, "b94d27b9934d3e08a52e52d7da7dabfa"},
        {"", 16, "00000000000000000000000000000000"},
        {"AB", 0, "ab"},
        {"hello world", 20, "00000000b94d27b9934d3e08a52e52d7da7dabfa"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(CryptoCli::toHex(KST::normalizeKey(r.text, r.minLength)), r.expected);
    }
    // Only hex digits pass, so a "0x" prefix or a space fails.
    EXPECT_TRUE(isHexadecimal(""));
    EXPECT_TRUE(isHexadecimal("aF09"));
    EXPECT_FALSE(isHexadecimal("0x12"));
    EXPECT_FALSE(isHexadecimal("12 34"));
}

// Each call writes its prompt before reading one line; "\r\n" loses the carriage return too, a
// last line without a newline is still read, and at end of stream the prompt is still written and
// the answer is empty.
TEST(KSTKeys, InputReadsOneLineAfterThePrompt)
{
    std::istringstream in("first\r\nsecond\nthird");
    std::ostringstream out;
    EXPECT_EQ(input("Q1 ", in, out).toString(), "first");
    EXPECT_EQ(input("Q2 ", in, out).toString(), "second");
    EXPECT_EQ(input("Q3 ", in, out).toString(), "third");
    EXPECT_EQ(input("Q4 ", in, out).toString(), "");
    EXPECT_EQ(out.str(), "Q1 Q2 Q3 Q4 ");
}

// genMasterKey asks for a count, then one value per seed, and combines the seeds by XOR: the two
// seeds ending in 01 and 10 cancel except for their last byte, giving 0x11, and seeds 1, 2 and 3
// give 1^2^3 = 0. An empty count or 0 means three seeds, -1 means none and an empty key.
TEST(KSTKeys, SeedDialogue)
{
    struct Row {
        const char* name;
        std::string answers;
        int seeds;
        std::string key; // hex
    };
    // Thirty-two hex zeros, a 16-byte zero seed; String::toHex writes upper case, so the expected
    // keys are upper case.
    const std::string zeros(32, '0');
    // Keys are 16 bytes: the 24-byte seed of FF bytes adds only its first 16, which XOR 00…01 give
    // FF…FE.
    const std::vector<Row> rows = {
        {"default count", "\n" + zeros + "\n" + zeros + "\n" + zeros + "\n", 3, zeros},
        {"zero means three", "0\n1\n2\n3\n", 3, std::string(31, '0') + "0"},
        {"none", "-1\n", 0, ""},
        {"two differing in the last byte",
         "2\n00112233445566778899AABBCCDDEE01\n00112233445566778899AABBCCDDEE10\n", 2,
         std::string(30, '0') + "11"},
        {"pass phrase and hex", "2\nhello world\n" + zeros + "\n", 2, "B94D27B9934D3E08A52E52D7DA7DABFA"},
        {"longer second seed", "2\n01\n" + std::string(48, 'F') + "\n", 2, std::string(30, 'F') + "FE"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::istringstream in(r.answers);
        std::ostringstream out;
        const Bytes key = genMasterKey(16, in, out);
        EXPECT_EQ(String::toHex(key), r.key);
        const std::string text = out.str();
        // rfind at 0 checks that the output starts with the count prompt.
        EXPECT_EQ(text.rfind("# of seeds (default=3) : ", 0), 0u);
        // "%-2d" pads the number on the right, so seed 1 is prompted as "Seed #1  : "; exactly
        // r.seeds prompts appear and none for the next number.
        for (int k = 1; k <= r.seeds; ++k)
            EXPECT_NE(text.find(String::format("Seed #%-2d : ", k)), std::string::npos) << k;
        EXPECT_EQ(text.find(String::format("Seed #%-2d : ", r.seeds + 1)), std::string::npos);
        EXPECT_NE(text.find("+----------+----------------------------------+--------+\n"
                            "|          | Value                            | KCV    |\n"
                            "+----------+----------------------------------+--------+\n"),
                  std::string::npos)
            << text;
        const std::string kcv = String::toHex(NFC::Crypto::kcv(key)); // E3B0C4 for no key
        // The key is right-aligned in 32 columns and the KCV in 6, so the row must match the table
        // layout exactly; with no seeds the key field is all spaces.
        EXPECT_NE(text.find(String::format("| KEY      | %32s | %6s |\n", r.key.c_str(), kcv.c_str())), std::string::npos)
            << text;
    }
    // The key check value of the zero key, and each seed's row.
    std::istringstream in("1\n" + zeros + "\n");
    // With one seed the key equals that seed, and the seed gets its own table row with its check
    // value.
    std::ostringstream out;
    genMasterKey(16, in, out);
    EXPECT_NE(out.str().find("| Seed # 1 | " + zeros + " | 374708 |"), std::string::npos) << out.str();
    // Four empty answers: the count defaults to three, the three seeds are empty, and generateMSK
    // still returns 0.
    std::istringstream in2("\n\n\n\n");
    std::ostringstream out2;
    EXPECT_EQ(KST::generateMSK(in2, out2), 0);
}

// Store files are named after the template stem with "-" and the lower-case SAM name; the SAMs are
// handled in name order, Back before Main, and no warning appears since the template has a master
// key.
TEST_F(KSTool, CreateDerivesKeysAsHkdfDoes)
{
    if (!CryptoCli::available())
        GTEST_SKIP() << "no openssl program";
    const auto path = dir.file("site.json");
    put(path, Template);
    ASSERT_EQ(create(path.string()), 0) << err.str();
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("Reading Key Storage template file : " + path.string() + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("Deriving keys for SAM : Back\n"), std::string::npos);
    EXPECT_LT(text.find("Deriving keys for SAM : Back"), text.find("Deriving keys for SAM : Main"));
    EXPECT_NE(text.find("Saving file : " + dir.file("site-main.dat").string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARN"), std::string::npos);

    // MSK key A is the master itself; keys B and C are HKDF of it with salt "abc-<index>-site-7"
    // and the id "MSK" as info.
    const Bytes m = CryptoCli::fromHex(MasterHex);
    KeyStore main;
    ASSERT_TRUE(main.load(dir.file("site-main.dat").string()));
    EXPECT_EQ(main.name(), "site-main");
    auto msk = main.find("MSK");
    ASSERT_TRUE(msk);
    EXPECT_EQ(msk->data(0), m);
    EXPECT_EQ(msk->data(1), hkdf(m, 16, "abc-1-site-7", "MSK", dir));
    EXPECT_EQ(msk->data(2), hkdf(m, 16, "abc-2-site-7", "MSK", dir));
    auto suk = main.find("SUK1");
    // Each SUK1 key comes from the MSK key of the same index with the second label, so MSK key B
    // feeds only SUK1 key B.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(suk->data(i), hkdf(msk->data(i), 16, std::string("xyz-") + std::to_string(i) + "-site-7", "SUK1", dir))
            << i;
    // The template's "SET" text "2400" is read as hex, 9216.
    EXPECT_EQ(suk->entry().SET, 0x2400);
    // A key with its own key A stays as given, empty B and C included.
    auto own = main.find("OWN");
    EXPECT_EQ(own->data(0), Bytes(16, 0x11));
    EXPECT_TRUE(own->data(1).empty());
    // dfAID "A9C002" is read as hex as well.
    EXPECT_EQ(own->entry().dfAID, 0xA9C002);

    KeyStore back;
    ASSERT_TRUE(back.load(dir.file("site-back.dat").string()));
    auto bmsk = back.find("MSK");
    EXPECT_EQ(bmsk->data(0), Bytes(16, 0x22)); // given key A kept
    EXPECT_EQ(bmsk->data(1), Bytes(16, 0x00)); // given, zero
    // Key C is empty in the template, so it is derived from the master as in Main even though A
    // and B were given.
    EXPECT_EQ(bmsk->data(2), hkdf(m, 16, "abc-2-site-7", "MSK", dir));
    auto picc = back.find("PICC");
    // Derivation starts from Back's own MSK key A, not from the template's master key.
    EXPECT_EQ(picc->data(0), hkdf(Bytes(16, 0x22), 16, "xyz-0-site-7", "PICC", dir));
    EXPECT_TRUE(picc->data(1).empty()) << "a zero master key B derives no key B";
    EXPECT_EQ(picc->data(2), hkdf(bmsk->data(2), 16, "xyz-2-site-7", "PICC", dir));
}

// The argument "hello world" becomes the same 16 bytes normalizeKey gives it and replaces the
// template's masterKey; only key A is checked, so no openssl is needed.
TEST_F(KSTool, MasterKeyArgumentReplacesTheTemplates)
{
    const auto path = dir.file("t.json");
    put(path, Template);
    ASSERT_EQ(create(path.string(), "", "hello world"), 0) << err.str();
    // The constructor taking a path loads the file.
    KeyStore main(dir.file("t-main.dat").string());
    EXPECT_EQ(CryptoCli::toHex(main.find("MSK")->data(0)), "b94d27b9934d3e08a52e52d7da7dabfa");
}

// With an empty masterKey create asks whether to generate one; Back is removed so that only Main's
// store is at stake.
TEST_F(KSTool, ZeroMasterKeyAsksAndIsNotUsedForEmptyKeys)
{
    nlohmann::json t = nlohmann::json::parse(Template);
    t["masterKey"] = "";
    t["sams"].erase("Back");
    const auto path = dir.file("zero.json");
    put(path, t.dump());

    // "n": the zero key would leave the derived keys without key A.
    ASSERT_EQ(create(path.string(), "n\n"), 1);
    EXPECT_NE(out.str().find("WARN: Master key is empty or 0. Generate a new one? "), std::string::npos);
    // The SAM is refused as a whole: its store file is not written at all.
    EXPECT_NE(err.str().find("ERROR: No key A for SUK1; not saved : " + dir.file("zero-main.dat").string()),
              std::string::npos)
        << err.str();
    EXPECT_FALSE(std::filesystem::exists(dir.file("zero-main.dat")));

    // "y": the seed dialogue gives the master key.
    ASSERT_EQ(create(path.string(), "y\n1\n" + std::string(MasterHex) + "\n"), 0) << err.str();
    // The answers "y", "1" and the master hex run the seed dialogue with one seed, so the
    // generated key equals MasterHex.
    EXPECT_NE(out.str().find("# of seeds (default=3) : "), std::string::npos);
    KeyStore s(dir.file("zero-main.dat").string());
    EXPECT_EQ(s.find("MSK")->data(0), CryptoCli::fromHex(MasterHex));
}

// Each broken template makes create return 1 with the parse error prefix and a fragment of the
// JSON library's exception text; the "-" row writes no file, so its path does not exist.
TEST_F(KSTool, TemplateProblems)
{
    struct Row {
        const char* name;
        std::string text; // "-": no file
        const char* message;
    };
    const std::vector<Row> rows = {
        {"no file", "-", "cannot open"},
        {"not JSON", "{", "parse_error"},
        {"no masterKey", R"({"salt": "s"})", "out_of_range"},
        {"no salt", R"({"masterKey": ""})", "out_of_range"},
        {"numeric masterKey", R"({"masterKey": 5, "salt": "s"})", "type must be string, but is number"},
        {"numeric salt", R"({"masterKey": "", "salt": 1})", "type must be string, but is number"},
        {"bad key in a SAM", R"({"masterKey": "", "salt": "s", "sams": {"A": [{"id": "MSK", "pos": "x", "keyA": ""}]}})",
         "type must be number"},
        {"sams not an object", R"({"masterKey": "", "salt": "s", "sams": [1]})", "\"sams\" must be an object"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own file name from its index in rows, so the "no file" row cannot find
        // a file written by another row.
        const auto path = dir.file(std::string("bad-") + std::to_string(&r - rows.data()) + ".json");
        if (r.text != "-")
            put(path, r.text);
        EXPECT_EQ(create(path.string()), 1);
        EXPECT_EQ(err.str().rfind("ERROR: Could not parse JSON file : ", 0), 0u) << err.str();
        EXPECT_NE(err.str().find(r.message), std::string::npos) << err.str();
    }
    // Nothing was written.
    size_t dats = 0;
    // Counts .dat files in the temporary directory; none may exist after all the refused
    // templates.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        dats += e.path().extension() == ".dat";
    EXPECT_EQ(dats, 0u);

    // No "sams": nothing to do.
    put(dir.file("empty.json"), R"({"masterKey": "01", "salt": ""})");
    // A masterKey and a salt, even an empty one, with no "sams" succeed.
    EXPECT_EQ(create(dir.file("empty.json").string()), 0);
}

// Three SAMs fail or succeed separately: create returns 1, yet Back is still saved while Main and
// NoMaster are not.
TEST_F(KSTool, OutputNamesAndStoreFailures)
{
    nlohmann::json t = nlohmann::json::parse(Template);
    // A SAM whose only key sits at position 1 has no MSK to derive from.
    t["sams"]["NoMaster"] = nlohmann::json::array({nlohmann::json::parse(
        R"({"id": "K", "pos": 1, "keyA": "", "keyB": "", "keyC": "", "verA": 0, "verB": 0, "verC": 0,
            "dfAID": "0", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 0, "SET": "0", "extSET": "0"})")});
    // A template name with no extension still yields "nodot-main.dat" and the like.
    const auto path = dir.file("nodot");
    put(path, t.dump());
    // The Main store cannot be saved: a directory stands in its place.
    std::filesystem::create_directory(dir.file("nodot-main.dat"));
    EXPECT_EQ(create(path.string()), 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("nodot-back.dat")));
    EXPECT_NE(err.str().find("ERROR: Failed to save file : " + dir.file("nodot-main.dat").string()),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("ERROR: SAM NoMaster has no key at position 0"), std::string::npos) << err.str();
    // The failing SAM writes no store under its lower-case name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nodot-nomaster.dat")));
}

// A store the loader would refuse whole is not written: the id is named, the
// other SAM's store is still saved and loads.
TEST_F(KSTool, IdTheDatFormCannotCarryIsNamedAndNotSaved)
{
    // Gives SUK1 an id holding ':', which the .dat line form cannot carry.
    nlohmann::json t = nlohmann::json::parse(Template);
    t["sams"]["Main"][1]["id"] = "SUK:1";
    const auto path = dir.file("ids.json");
    put(path, t.dump());
    EXPECT_EQ(create(path.string()), 1);
    EXPECT_NE(err.str().find("ERROR: Key id 'SUK:1' holds ':' or a line end; not saved : " +
                             dir.file("ids-main.dat").string()),
              std::string::npos)
        << err.str();
    // No save message is printed for the refused store.
    EXPECT_EQ(out.str().find("Saving file : " + dir.file("ids-main.dat").string()), std::string::npos) << out.str();
    EXPECT_FALSE(std::filesystem::exists(dir.file("ids-main.dat")));
    KeyStore back;
    EXPECT_TRUE(back.load(dir.file("ids-back.dat").string()));
    // Back is saved and loads with its ids in name order.
    EXPECT_EQ(back.ids(), (std::vector<std::string>{"MSK", "PICC"}));
}

// read names the file, asks for the password and prints the keys with their values only when it
// matches exactly; a wrong one gives one error line and no key values, and reading never changes
// the file.
TEST_F(KSTool, ReadNeedsThePassword)
{
    const auto path = dir.file("r.json");
    put(path, Template);
    ASSERT_EQ(create(path.string()), 0) << err.str();
    const auto store = dir.file("r-main.dat").string();
    // Hex copy of the store bytes, compared after all the reads.
    const std::string before = CryptoCli::toHex(CryptoCli::readFile(store));

    std::istringstream in(std::string(Password) + "\n");
    std::ostringstream o, e;
    ASSERT_EQ(KST::read(store, in, o, e), 0) << e.str();
    const std::string text = o.str();
    EXPECT_EQ(text.rfind("Reading key store file : " + store + "\nEnter password : ", 0), 0u) << text;
    EXPECT_NE(text.find("|   # | ID        | Va |"), std::string::npos);
    // The table shows raw key values, here OWN's key A of 0x11 bytes.
    EXPECT_NE(text.find("|   3 | OWN       | " + std::string(32, '1')), std::string::npos) << text;
    EXPECT_NE(text.find("|   0 | MSK       | " + std::string(MasterHex)), std::string::npos) << text;
    EXPECT_TRUE(e.str().empty());

    // Wrong words, an empty line, the password with a trailing space and its first eight
    // characters are all refused.
    for (const std::string& typed : std::vector<std::string>{"wrong", "", std::string(Password) + " ",
                                                          std::string(Password).substr(0, 8)}) {
        SCOPED_TRACE(typed);
        std::istringstream bad(typed + "\n");
        std::ostringstream o2, e2;
        EXPECT_EQ(KST::read(store, bad, o2, e2), 1);
        EXPECT_EQ(e2.str(), "ERROR: Wrong password\n");
        EXPECT_EQ(o2.str().find(std::string(32, '1')), std::string::npos);
    }
    EXPECT_EQ(CryptoCli::toHex(CryptoCli::readFile(store)), before);

    std::istringstream again(std::string(Password) + "\n");
    std::ostringstream o3, e3;
    // The load failure goes to the output stream, not the error stream.
    EXPECT_EQ(KST::read(dir.file("missing.dat").string(), again, o3, e3), 1);
    EXPECT_NE(o3.str().find("ERROR: Failed to load file\n"), std::string::npos);
}

// Runs KST::read in a child on a pseudo terminal: the parent reads what the terminal shows, types
// the password after the prompt, and checks the password never appears in that text.
TEST_F(KSTool, PasswordIsNotEchoedOnATerminal)
{
    const auto path = dir.file("tty.json");
    put(path, Template);
    ASSERT_EQ(create(path.string()), 0) << err.str();
    const std::string store = dir.file("tty-main.dat").string();

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // _exit skips the atexit handlers and static destructors the child inherited from the test
    // process; the exit status is read's return value.
    if (pid == 0)
        ::_exit(KST::read(store)); // the console streams on the terminal

    std::string seen;
    bool sent = false;
    // The loop ends on a read error, hang-up, end of output or after 20 seconds, whichever comes
    // first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // A 200 ms timeout lets the deadline be checked while the child is quiet.
        pollfd p = {master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 200) < 0)
            break;
        if (p.revents & POLLIN) {
            char buf[512];
            // Once the child has exited, reading the master side returns 0 or an error and the
            // loop ends.
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, static_cast<size_t>(n));
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
        // The password is typed once, as soon as the prompt has been seen.
        if (!sent && seen.find("Enter password : ") != std::string::npos) {
            const std::string line = std::string(Password) + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            sent = true;
        }
    }
    int status = 0;
    // If the child still runs after the loop, it is killed and then reaped so the test leaves no
    // process behind.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    ASSERT_TRUE(sent) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // Had the terminal echoed the typed line, the password would appear in the captured text.
    EXPECT_EQ(seen.find(Password), std::string::npos) << seen;
    EXPECT_NE(seen.find("|   0 | MSK       |"), std::string::npos) << seen;
}
