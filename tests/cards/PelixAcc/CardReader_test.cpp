// The Pelix access card: a DESFire application whose key 0 proves access.

#include "cards/Pelix/PelixBench.h"
#include "cards/PelixAcc/CardReader.h"
#include "sam/Secrets.h"
#include "support/CardLogLines.h"

#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace PelixTest;

const std::string DefaultAccessKey = "502D0543664F3358008BE99A568257BC"; // "PELIX-ACCESS-KEY"

// The image holds only application F1EEF0 with key settings 0x0B and a single key 0, whose value
// comes from the argument.
json accessCard(const std::string& key = DefaultAccessKey)
{
    json image = json::parse(R"({"uid": "04A1B2C3D4E580", "applications": [{"aid": "F1EEF0", "keySettings": "0x0B"}]})");
    image["applications"][0]["keys"] = json::array({{{"source", "value"}, {"value", key}}});
    return image;
}

struct AccBench : PelixBench {
    std::shared_ptr<PelixAcc::CardReader> reader;

    // The reader gets the SAM list. The setup frames are cleared so each case counts only its own
    // commands.
    explicit AccBench(const json& image = accessCard(), bool withSam = true) : PelixBench(image, withSam)
    {
        reader = std::make_shared<PelixAcc::CardReader>(tag, samList());
        clearRecords();
    }
};

// Restores the process's secrets after a case that replaces them.
struct ScopedSecrets {
    // The copy is taken when the guard is built and reinstalled by its destructor, so later cases
    // see the original key even when a case stops at an ASSERT.
    RFID::Secrets saved = RFID::Secrets::current();
    ~ScopedSecrets() { RFID::Secrets::install(saved); }
};

TEST(PelixAccRead, TheRightKeyGrantsAccess)
{
    AccBench b;
    auto card = b.reader->read(5, 3);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ("PelixAcc", card->name());
    // The access card's data is a single key, accessGranted.
    ASSERT_EQ(1u, card->data().size());
    EXPECT_EQ(Variant(true), card->data()["accessGranted"]);
    EXPECT_TRUE(b.model->frames().empty()) << "the key is the host's, not the SAM's";

    // Every read authenticates anew.
    b.clearRecords();
    ASSERT_TRUE(b.reader->read(0, 0));
    EXPECT_EQ(std::vector<int>{0}, b.cardAuthentications());
}

TEST(PelixAccRead, Failures)
{
    // Both wrong keys fail at authenticate, and a card without F1EEF0 fails at selectApplication.
    // In each case no active card remains.
    struct Case {
        const char* what;
        json image;
        const char* operation;
    } cases[] = {
        {"another key 0", accessCard("00112233445566778899AABBCCDDEEFF"), "authenticate: "},
        {"the factory key", accessCard(std::string(32, '0')), "authenticate: "},
        {"no application", json::parse(R"({"applications": [{"aid": "F0EEF0"}]})"), "selectApplication: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        AccBench b(k.image);
        EXPECT_FALSE(b.reader->read(0, 0));
        EXPECT_EQ(202, b.reader->error().code());
        // Checks that the error message starts with the expected operation.
        EXPECT_EQ(0u, std::string(b.reader->error().what()).rfind(k.operation, 0)) << b.reader->error().what();
        EXPECT_FALSE(b.reader->activeCard());
    }
}

TEST(PelixAccRead, TheAccessKeyIsASettingAndNeverLogged)
{
    ScopedSecrets restore;
    const std::string key = "0F990EDB3DFB4DA61846ACE75EA20F85";
    RFID::Secrets s = RFID::Secrets::current();
    // Installing the changed secrets makes the reader try the new key, so a card carrying that key
    // reads.
    s.setPelixAccessKey(String::fromHex(key));
    RFID::Secrets::install(s);

    AccBench b(accessCard(key));
    // CardLogLines collects log lines until stop(). No line may carry either key in hex.
    CardLogLines log;
    ASSERT_TRUE(b.reader->read(0, 0)) << b.reader->error().what();
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(std::string::npos, line.find(key)) << line;
        EXPECT_EQ(std::string::npos, line.find(DefaultAccessKey)) << line;
    }

    AccBench other; // a card with the default key no longer reads
    EXPECT_FALSE(other.reader->read(0, 0));
}

TEST(PelixAccRead, TheAccessKeyComesFromTheSecretsFile)
{
    // mkdtemp replaces the six X with a unique name and creates the directory.
    char dir[] = "/tmp/pelixacc-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string path = std::string(dir) + "/secrets.json";
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {R"({"pelixAccessKey": "0F1E2D3C4B5A69788796A5B4C3D2E1F0"})", true},
        {R"({"pelixAccessKey": "0F1E2D3C4B5A6978"})", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        {
            std::ofstream out(path);
            out << r.text;
        }
        ::chmod(path.c_str(), 0600);
        RFID::Secrets s;
        // A fresh Secrets holds the default access key until a file is loaded.
        EXPECT_EQ(String::fromHex(DefaultAccessKey), s.pelixAccessKey());
        std::string error;
        EXPECT_EQ(r.ok, s.loadFile(path, &error)) << error;
        if (r.ok) {
            EXPECT_EQ(String::fromHex("0F990EDB3DFB4DA61846ACE75EA20F85"), s.pelixAccessKey());
        } else {
            // The 8-byte key is refused with a message naming the field and the required length,
            // without echoing its digits.
            EXPECT_NE(std::string::npos, error.find("\"pelixAccessKey\" must hold 16 bytes")) << error;
            EXPECT_EQ(std::string::npos, error.find("0F1E2D")) << error;
        }
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(PelixAccWrite, NothingIsWritten)
{
    // Writing never reaches the card. An empty map or one equal to the card's data succeeds;
    // anything else fails with error 202.
    struct Case {
        const char* what;
        VariantMap data;
        bool ok;
    } cases[] = {
        {"an empty map", VariantMap(), true},
        {"the card's own data", VariantMap({{"accessGranted", Variant(true)}}), true},
        {"access taken away", VariantMap({{"accessGranted", Variant(false)}}), false},
        {"another key", VariantMap({{"accessGranted", Variant(true)}, {"name", Variant("x")}}), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        AccBench b;
        ASSERT_TRUE(b.reader->read(0, 0));
        const json before = b.dump();
        b.clearRecords();
        auto card = b.reader->write(k.data);
        EXPECT_EQ(before, b.dump());
        EXPECT_TRUE(b.commands().empty()) << "the application is still selected";
        if (k.ok) {
            ASSERT_TRUE(card) << b.reader->error().what();
            EXPECT_EQ(k.data, card->data()) << "the data written";
        } else {
            EXPECT_FALSE(card);
            EXPECT_EQ(202, b.reader->error().code());
            EXPECT_EQ("write: The data of this card cannot be written", std::string(b.reader->error().what()));
        }
        // Whatever the write's outcome, the active card keeps the data read from the card.
        auto active = b.reader->activeCard();
        ASSERT_TRUE(active);
        EXPECT_EQ(VariantMap({{"accessGranted", Variant(true)}}), active->data()) << "the card as it is";
    }
}

TEST(PelixAccWrite, AReaderThatHasNotReadReadsFirst)
{
    AccBench good;
    // A fresh reader writes by reading first, which shows up as one key 0 authentication.
    EXPECT_TRUE(good.reader->write(VariantMap()));
    EXPECT_EQ(std::vector<int>{0}, good.cardAuthentications());

    // With the wrong key that implicit read fails, and the write reports the authenticate error.
    AccBench bad(accessCard("00112233445566778899AABBCCDDEEFF"));
    EXPECT_FALSE(bad.reader->write(VariantMap()));
    EXPECT_EQ(0u, std::string(bad.reader->error().what()).rfind("authenticate: ", 0));
}

TEST(PelixAccCreate, WithASamTheCardIsReadAfterItsKeyIsProven)
{
    AccBench b;
    auto card = b.reader->create(false);
    ASSERT_TRUE(card) << b.reader->error().what();
    EXPECT_EQ(Variant(true), card->data()["accessGranted"]);
    // create proves key 0 and then reads the card, which authenticates key 0 a second time.
    EXPECT_EQ((std::vector<int>{0, 0}), b.cardAuthentications());

    AccBench wrong(accessCard("00112233445566778899AABBCCDDEEFF"));
    EXPECT_FALSE(wrong.reader->create(false));
    EXPECT_EQ(0u, std::string(wrong.reader->error().what()).rfind("authenticate: ", 0));
}

TEST(PelixAccCreate, WithoutASamNothingIsCreated)
{
    // The card holds only a UID. Without a SAM, create refuses before any change.
    AccBench b(json::parse(R"({"uid": "04A1B2C3D4E580"})"), false);
    const json before = b.dump();
    EXPECT_FALSE(b.reader->create(true));
    EXPECT_EQ(202, b.reader->error().code());
    EXPECT_EQ("create: No active SAM", std::string(b.reader->error().what()));
    EXPECT_EQ(before, b.dump());
}

} // namespace
