// RFID::Secrets: the built-in defaults, the owner-only file that replaces
// them, and that no default stands in the program as plain text.

#include "sam/Secrets.h"

#include "sam/KST.h"
#include "sam/KeyStore.h"

#include "support/CryptoCli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

using RFID::Secrets;

namespace {

// The inner scope closes the stream before chmod, so the file is complete when its mode is set;
// chmod's result is not checked.
void put(const std::filesystem::path& p, const std::string& text, mode_t mode)
{
    {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    ::chmod(p.c_str(), mode);
}

// Files a secrets load must refuse, each with a word of the reason it gives.
struct RefusedFile {
    const char* name;
    std::string text;
    mode_t mode;
    // A piece of the error text that must appear in it, not the whole message.
    const char* reason;
};

const std::vector<RefusedFile>& refusedFiles()
{
    // Several texts carry the marker NewSecret where a value stands, so the tests can check that
    // no error message echoes a value from the file; the list is built once.
    static const std::vector<RefusedFile> files = {
        {"readable by others", R"({"toolPassword": "NewSecret"})", 0644, "open to group or others"},
        {"not JSON", R"({"toolPassword": "NewSecret")", 0600, "is not valid JSON"},
        {"not an object", R"(["NewSecret"])", 0600, "not a JSON object"},
        {"short store key", R"({"keyStoreKey": "0011", "toolPassword": "NewSecret"})", 0600, "24 bytes"},
        {"store key not hex", R"({"keyStoreKey": "NewSecretNewSecretNewSecretNewSecretNewSecret1234"})", 0600,
         "hex text"},
        {"label of four letters", R"({"derivationLabels": {"master": "abcd", "key": "xyz"}})", 0600,
         "three lower-case letters"},
        {"equal labels", R"({"derivationLabels": {"master": "abc", "key": "abc"}})", 0600, "two different"},
        {"unlock key of 8 bytes", R"({"unlockKeys": {"k": {"pos": 2, "key": "0011223344556677"}}})", 0600,
         "16 or 24 bytes"},
        {"Ultralight C key of 24 bytes",
         R"({"ultralightCKey": "000102030405060708090A0B0C0D0E0F1011121314151617", "toolPassword": "NewSecret"})",
         0600, "16 bytes"},
        {"DESFire default key of 8 bytes", R"({"desfireDefaultKey": "0011223344556677"})", 0600, "16 or 24 bytes"},
        {"Quam key readable by others", R"({"quamPiccKey": "00112233445566778899AABBCCDDEEFF"})", 0644,
         "open to group or others"},
        {"Quam key of the wrong size", R"({"quamPiccKey": "0011"})", 0600, "16 bytes"},
        {"an open brace", "{", 0600, "is not valid JSON"},
    };
    return files;
}

} // namespace

TEST(Secrets, DefaultsHaveTheirShapes)
{
    const Secrets s;
    EXPECT_EQ(s.keyStoreKey().size(), 24u);
    ASSERT_EQ(s.masterLabel().size(), 3u);
    ASSERT_EQ(s.keyLabel().size(), 3u);
    EXPECT_NE(s.masterLabel(), s.keyLabel());
    for (char c : s.masterLabel() + s.keyLabel())
        EXPECT_TRUE(c >= 'a' && c <= 'z');
    EXPECT_EQ(s.toolPassword().size(), 9u);
    // Thirteen unlock keys in all: eleven 16-byte keys at position 2 and two 24-byte keys at
    // position 0, each of version 0.
    ASSERT_EQ(s.unlockKeys().size(), 13u);
    int at2 = 0, at0 = 0;
    for (const auto& k : s.unlockKeys()) {
        if (k.position == 2 && k.value.size() == 16)
            ++at2;
        if (k.position == 0 && k.value.size() == 24)
            ++at0;
        EXPECT_EQ(k.version, 0);
    }
    EXPECT_EQ(at2, 11);
    EXPECT_EQ(at0, 2);
    // The Ultralight C factory key "BREAKMEIFYOUCAN!" in triple-DES byte order.
    EXPECT_EQ(s.ultralightCKey(), CryptoCli::fromHex("49454D4B41455242214E4143554F5946"));
}

TEST(Secrets, DefaultsAreNotInTheProgramAsText)
{
    const Secrets s;
    // Reads the running test binary through the Linux /proc/self/exe link and searches it for each
    // default's raw bytes; a match would mean the value sits in the image as plain bytes.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(self.is_open());
    const std::string image((std::istreambuf_iterator<char>(self)), {});
    // Guards against a failed or empty read, which would let every find below pass for nothing.
    ASSERT_GT(image.size(), 1000u);
    const std::string key(s.keyStoreKey().begin(), s.keyStoreKey().end());
    EXPECT_EQ(image.find(key), std::string::npos);
    EXPECT_EQ(image.find(s.toolPassword()), std::string::npos);
    // Only the first unlock key is searched for.
    const auto& unlock = s.unlockKeys().front().value;
    EXPECT_EQ(image.find(std::string(unlock.begin(), unlock.end())), std::string::npos);
    const auto& ulc = s.ultralightCKey();
    EXPECT_EQ(image.find(std::string(ulc.begin(), ulc.end())), std::string::npos);
}

TEST(Secrets, OwnerOnlyFileReplacesTheValuesItGives)
{
    CryptoCli::TempDir dir;
    const auto path = dir.file("secrets.json");
    put(path,
        R"({"keyStoreKey": "000102030405060708090A0B0C0D0E0F1011121314151617",
            "derivationLabels": {"master": "abc", "key": "xyz"},
            "unlockKeys": {"site-a": {"pos": 2, "ver": 1, "key": "00112233445566778899AABBCCDDEEFF"}},
            "ultralightCKey": "0F0E0D0C0B0A09080706050403020100",
            "desfireDefaultKey": "0F0E0D0C0B0A09080706050403020100"})",
        0600);
    Secrets s;
    EXPECT_EQ(s.desfireDefaultKey(), std::vector<uint8_t>(16, 0x00)); // the card maker's key
    // Taken before loading, to show that a value the file leaves out keeps its default.
    const std::string password = s.toolPassword();
    std::string error;
    ASSERT_TRUE(s.loadFile(path.string(), &error)) << error;
    EXPECT_EQ(s.keyStoreKey(), CryptoCli::fromHex("000102030405060708090A0B0C0D0E0F1011121314151617"));
    EXPECT_EQ(s.masterLabel(), "abc");
    EXPECT_EQ(s.keyLabel(), "xyz");
    EXPECT_EQ(s.toolPassword(), password); // not in the file: the default stays
    // The file's unlockKeys replace the whole default list rather than adding to it: thirteen
    // become one.
    ASSERT_EQ(s.unlockKeys().size(), 1u);
    EXPECT_EQ(s.unlockKeys()[0].name, "site-a");
    EXPECT_EQ(s.unlockKeys()[0].position, 2);
    EXPECT_EQ(s.unlockKeys()[0].version, 1);
    EXPECT_EQ(s.ultralightCKey(), CryptoCli::fromHex("0F0E0D0C0B0A09080706050403020100"));
    EXPECT_EQ(s.desfireDefaultKey(), CryptoCli::fromHex("0F0E0D0C0B0A09080706050403020100"));
}

TEST(Secrets, RefusedFilesChangeNothingAndNameNoValue)
{
    CryptoCli::TempDir dir;
    for (const RefusedFile& r : refusedFiles()) {
        SCOPED_TRACE(r.name);
        const auto path = dir.file(std::string(r.name) + ".json");
        put(path, r.text, r.mode);
        // A fresh object for each case, so one case cannot leak into the next; before holds the
        // defaults to compare with.
        Secrets s;
        const Secrets before;
        std::string error;
        EXPECT_FALSE(s.loadFile(path.string(), &error));
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
        // Checks that the error never repeats the marker value from the file.
        EXPECT_EQ(error.find("NewSecret"), std::string::npos) << error;
        EXPECT_EQ(s.toolPassword(), before.toolPassword());
        EXPECT_EQ(s.keyStoreKey(), before.keyStoreKey());
        // For the unlock keys only the count is compared.
        EXPECT_EQ(s.unlockKeys().size(), before.unlockKeys().size());
        EXPECT_EQ(s.ultralightCKey(), before.ultralightCKey());
        EXPECT_EQ(s.desfireDefaultKey(), before.desfireDefaultKey());
    }
    std::string error;
    // A path that does not exist fails with "cannot open".
    EXPECT_FALSE(Secrets().loadFile(dir.file("missing.json").string(), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// The process's secrets come from a file meant to replace the built-in
// values: when that file is refused, no built-in value may stand in.
TEST(Secrets, ARefusedFileLeavesNoSecretAvailable)
{
    CryptoCli::TempDir dir;
    for (const RefusedFile& r : refusedFiles()) {
        SCOPED_TRACE(r.name);
        const auto path = dir.file(std::string(r.name) + ".json");
        put(path, r.text, r.mode);
        // fromFile does not fall back to the defaults on refusal: refusal() starts with the quoted
        // path, then gives the reason, and every secret is empty.
        const Secrets s = Secrets::fromFile(path.string());
        EXPECT_TRUE(s.refused());
        EXPECT_EQ(0u, s.refusal().find("Secrets unavailable: '" + path.string() + "'")) << s.refusal();
        EXPECT_NE(std::string::npos, s.refusal().find(r.reason)) << s.refusal();
        for (const Secrets::Bytes* value : {&s.keyStoreKey(), &s.ultralightCKey(), &s.desfireDefaultKey(),
                                            &s.pelixAccessKey(), &s.quamPiccKey(), &s.quamApplicationKey(),
                                            &s.vekPiccKey()})
            EXPECT_TRUE(value->empty());
        EXPECT_TRUE(s.unlockKeys().empty());
        EXPECT_TRUE(s.toolPassword().empty());
        EXPECT_TRUE(s.masterLabel().empty() && s.keyLabel().empty());
    }
    // Accepted: what it names replaced, the rest the built-in values.
    const auto path = dir.file("accepted.json");
    // Names one key only, so the test can show that the rest keep their built-in values.
    put(path, R"({"quamPiccKey": "00112233445566778899AABBCCDDEEFF"})", 0600);
    const Secrets s = Secrets::fromFile(path.string());
    EXPECT_FALSE(s.refused());
    EXPECT_EQ("", s.refusal());
    EXPECT_EQ(CryptoCli::fromHex("00112233445566778899AABBCCDDEEFF"), s.quamPiccKey());
    EXPECT_EQ(Secrets().quamApplicationKey(), s.quamApplicationKey());
    // A default-built object is never refused.
    EXPECT_FALSE(Secrets().refused());
}

// With the secrets refused, the key store key and the tool's password are
// gone too: a ".dat" store is neither read as empty nor written, and the
// empty password opens nothing.
TEST(Secrets, RefusedSecretsOpenNoKeyStore)
{
    CryptoCli::TempDir dir;
    const std::string store = dir.file("ks.dat").string();
    RFID::KeyStore keys;
    keys.add("k", std::make_shared<RFID::Key>(2, 0, Secrets::Bytes(16, 0x11)));
    ASSERT_TRUE(keys.save(store));

    const auto bad = dir.file("secrets.json");
    // An empty object with mode 0644 is refused for its mode, so install puts the all-empty
    // secrets in place for the whole process.
    put(bad, "{}", 0644);
    Secrets::install(Secrets::fromFile(bad.string()));
    RFID::KeyStore loaded;
    // With an empty store key, the store saved above neither loads nor can be written anew.
    EXPECT_FALSE(loaded.load(store));
    EXPECT_FALSE(keys.save(dir.file("other.dat").string()));
    // An empty typed line against the now-empty tool password must still be rejected, and no key
    // line may be printed.
    std::istringstream typed("\n");
    std::ostringstream out, err;
    EXPECT_NE(0, KST::read(store, typed, out, err));
    EXPECT_NE(std::string::npos, err.str().find("Wrong password")) << err.str();
    EXPECT_EQ(std::string::npos, out.str().find("k,")) << out.str();

    // The secrets are process-wide, so the defaults are put back here; the store saved earlier
    // then loads again.
    Secrets::install(Secrets());
    EXPECT_TRUE(loaded.load(store));
}

TEST(Secrets, InstalledSecretsAreWhatEveryoneReads)
{
    CryptoCli::TempDir dir;
    const auto path = dir.file("s.json");
    put(path, R"({"toolPassword": "Other1234"})", 0600);
    ASSERT_TRUE(Secrets::installFile(path.string()));
    EXPECT_EQ(Secrets::current().toolPassword(), "Other1234");
    // A number where text is expected makes installFile fail, and the secrets installed before
    // stay in place rather than the defaults.
    put(path, R"({"toolPassword": 5})", 0600);
    EXPECT_FALSE(Secrets::installFile(path.string()));
    EXPECT_EQ(Secrets::current().toolPassword(), "Other1234");
    // Puts the defaults back for the tests that follow.
    Secrets::install(Secrets());
    EXPECT_EQ(Secrets::current().toolPassword(), Secrets().toolPassword());
}

TEST(Secrets, QuamAndVekCardKeys)
{
    const Secrets s;
    EXPECT_EQ(s.vekPiccKey(), CryptoCli::fromHex("c14e7a0d92f63b58e1d07c4a29b56f3e"));
    EXPECT_EQ(s.quamPiccKey(), CryptoCli::fromHex("5A3C96E10B7D42F8C6A91E537F20D48B"));
    EXPECT_EQ(s.quamApplicationKey(), CryptoCli::fromHex("E2184B7CA05D39F6147E8BC3D96A025F"));

    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(self)), {});
    // The same plain-byte search as above, here for the three card keys.
    for (const auto* key : {&s.vekPiccKey(), &s.quamPiccKey(), &s.quamApplicationKey()})
        EXPECT_EQ(image.find(std::string(key->begin(), key->end())), std::string::npos);

    CryptoCli::TempDir dir;
    const auto good = dir.file("good.json");
    put(good,
        R"({"quamPiccKey": "000102030405060708090A0B0C0D0E0F", "quamApplicationKey": "101112131415161718191A1B1C1D1E1F",
            "vekPiccKey": "202122232425262728292A2B2C2D2E2F"})",
        0600);
    Secrets loaded;
    std::string error;
    ASSERT_TRUE(loaded.loadFile(good.string(), &error)) << error;
    EXPECT_EQ(loaded.quamPiccKey(), CryptoCli::fromHex("000102030405060708090A0B0C0D0E0F"));
    EXPECT_EQ(loaded.quamApplicationKey(), CryptoCli::fromHex("101112131415161718191A1B1C1D1E1F"));
    EXPECT_EQ(loaded.vekPiccKey(), CryptoCli::fromHex("202122232425262728292A2B2C2D2E2F"));

    // An 8-byte value for each member is refused with "16 bytes", the value is not echoed, and the
    // other keys keep their defaults.
    for (const char* member : {"quamPiccKey", "quamApplicationKey", "vekPiccKey"}) {
        SCOPED_TRACE(member);
        const auto bad = dir.file(std::string(member) + ".json");
        put(bad, std::string(R"({")") + member + R"(": "0011223344556677"})", 0600);
        Secrets refused;
        EXPECT_FALSE(refused.loadFile(bad.string(), &error));
        EXPECT_NE(error.find("16 bytes"), std::string::npos) << error;
        EXPECT_EQ(error.find("0011223344556677"), std::string::npos) << error;
        EXPECT_EQ(refused.vekPiccKey(), s.vekPiccKey());
        EXPECT_EQ(refused.quamPiccKey(), s.quamPiccKey());
    }
}
