// RFID::Config: defaults, merging a section, typed accessors and setters.

#include "rfid/Config.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

// Runs f and returns the id of the nlohmann::json type_error it throws, or 0 when it returns
// normally. Other exception types pass through to the calling test.
int typeErrorId(const std::function<void()>& f)
{
    try {
        f();
    } catch (const json::type_error& e) {
        return e.id;
    }
    return 0;
}

// Pins the value every accessor gives before any section is merged, so a changed default fails
// here first.
TEST(Config, Defaults)
{
    RFID::Config c;
    EXPECT_EQ(c.device(), "/dev/rfid");
    EXPECT_EQ(c.baudrate(), 115200u);
    EXPECT_EQ(c.tagTypesHF(), 1u);
    EXPECT_EQ(c.tagTypesLF(), 0u);
    EXPECT_EQ(c.samCheckPeriod(), 600000u);
    EXPECT_TRUE(c.samEnabled());
    EXPECT_EQ(c.samKeyStorePath(), "./keystore");
    EXPECT_EQ(c.firmwarePath(), ".");
    EXPECT_EQ(c.initReTries(), 0);
    EXPECT_EQ(c.ultralightCardTemplates(), (std::vector<std::string>{"PexoLUC", "PexoLUCv2"}));
    EXPECT_EQ(c.desfireCardTemplates(),
              (std::map<int, std::string>{{0xA9C002, "PexoDESv2"}, {0xA9C003, "PexoDESv3"}, {0xA9C004, "PexoDESv4"}}));
    RFID::Config::SAMServer s = c.samServer();
    EXPECT_EQ(s.broker, "");
    EXPECT_EQ(s.topics, (std::vector<std::string>{"pexo/rfid", "pexo/+/rfid", "pexo/+/+/rfid"}));
    RFID::Config::HSM h = c.hsm();
    EXPECT_EQ(h.mode, "passive");
    EXPECT_FALSE(h.useTLS);
    // A TLS key server is verified unless the settings turn it off.
    EXPECT_TRUE(h.verifyPeer);
    EXPECT_TRUE(h.verifyHost);
    // Only the two verify keys are given in the hsm section, and each turns its check off.
    RFID::Config off(json{{"hsm", {{"verifyPeer", false}, {"verifyHost", false}}}});
    EXPECT_FALSE(off.hsm().verifyPeer);
    EXPECT_FALSE(off.hsm().verifyHost);
    // The default document has exactly 11 top-level keys, so adding or dropping a default breaks
    // this count.
    EXPECT_EQ(c.toJson().size(), 11u);
}

// Merging replaces whole top-level values: "tagTypes" given with only highFreq loses its stored
// lowFreq. Keys the config does not know, such as "extra", are kept, and keys left out keep their
// defaults (device).
TEST(Config, SectionReplacesTopLevelKeysWhole)
{
    RFID::Config c(json{{"baudrate", 9600}, {"tagTypes", {{"highFreq", 3}}}, {"extra", "kept"},
                        {"samServer", {{"broker", "tcp://b:1883"}, {"username", "u"}, {"password", "p"}}}});
    EXPECT_EQ(c.baudrate(), 9600u);
    EXPECT_EQ(c.device(), "/dev/rfid");
    EXPECT_EQ(c.tagTypesHF(), 3u);
    EXPECT_FALSE(c.toJson()["tagTypes"].contains("lowFreq"));
    EXPECT_EQ(c.tagTypesLF(), 0u); // a left-out nested key reads as its default
    EXPECT_EQ(c.toJson()["extra"], "kept");
    EXPECT_EQ(c.samServer().broker, "tcp://b:1883");

    // Merging an empty object leaves the whole document as built.
    RFID::Config same;
    same.fromJson(json::object());
    EXPECT_EQ(same.toJson(), RFID::Config().toJson());
}

// A section that is not an object, an array or null alike, throws type_error 312 and leaves the
// config at its defaults.
TEST(Config, SectionThatIsNotAnObjectIsRefused)
{
    RFID::Config c;
    EXPECT_EQ(typeErrorId([&] { c.fromJson(json::array({1})); }), 312);
    EXPECT_EQ(typeErrorId([&] { c.fromJson(json()); }), 312);
    EXPECT_EQ(c.toJson(), RFID::Config().toJson());
}

// Numbers convert through json's own rules. true reads as 1, 1.9 truncates to 1, and -1 stays -1
// in the signed retry count. 0x100000005 keeps only its low 32 bits in baudrate, giving 5. Wrong
// kinds throw: a boolean from an integer, a string from a number or a number from a string gives
// 302, and reading a key inside a non-object tagTypes gives 305.
TEST(Config, AccessorTypeRules)
{
    EXPECT_EQ(RFID::Config(json{{"baudrate", true}}).baudrate(), 1u);
    EXPECT_EQ(RFID::Config(json{{"samCheckMsec", 1.9}}).samCheckPeriod(), 1u);
    EXPECT_EQ(RFID::Config(json{{"initReTries", -1}}).initReTries(), -1);
    EXPECT_EQ(RFID::Config(json{{"baudrate", 0x100000005LL}}).baudrate(), 5u);
    EXPECT_EQ(typeErrorId([] { RFID::Config(json{{"samEnabled", 1}}).samEnabled(); }), 302);
    EXPECT_EQ(typeErrorId([] { RFID::Config(json{{"device", 5}}).device(); }), 302);
    EXPECT_EQ(typeErrorId([] { RFID::Config(json{{"baudrate", "fast"}}).baudrate(); }), 302);
    EXPECT_EQ(typeErrorId([] { RFID::Config(json{{"tagTypes", 7}}).tagTypesHF(); }), 305);
    // A fraction beyond 64 bits has no integer to become.
    for (double huge : {1e300, -1e300, 9.3e18}) {
        SCOPED_TRACE(huge);
        EXPECT_THROW(RFID::Config(json{{"samCheckMsec", huge}}).samCheckPeriod(), std::out_of_range);
        EXPECT_THROW(RFID::Config(json{{"tagTypes", {{"highFreq", huge}}}}).tagTypesHF(), std::out_of_range);
    }
    EXPECT_NO_THROW(RFID::Config(json{{"initReTries", -9.2e18}}).initReTries());
}

// A single ultralight string reads as a one-element list and null as an empty one. Desfire keys
// are parsed as hex: "a9c002" and "A9C002" both give 0xA9C002, and json sorts object keys as
// strings, upper case first, so the lower-case entry is stored last. A key that does not parse,
// "ZZ", reads as 0.
TEST(Config, CardTypeTables)
{
    RFID::Config one(json{{"cardTypes", {{"ultralight", "PexoLUC"}}}});
    EXPECT_EQ(one.ultralightCardTemplates(), (std::vector<std::string>{"PexoLUC"}));
    EXPECT_TRUE(RFID::Config(json{{"cardTypes", {{"ultralight", nullptr}}}}).ultralightCardTemplates().empty());

    RFID::Config t(json{{"cardTypes", {{"desfire", {{"a9c002", "Low"}, {"ZZ", "Bad"}, {"A9C002", "Upper"}}}}}});
    auto table = t.desfireCardTemplates();
    EXPECT_EQ(table.at(0xA9C002), "Low"); // the later key in key order wins
    EXPECT_EQ(table.at(0), "Bad");

    RFID::Config c;
    // Setting the table merges into the defaults, so 0xA9C004 keeps its default name. Keys are
    // written as six zero-padded hex digits, so 0x10 becomes "000010".
    c.setDesfireCardTemplates({{0xA9C002, "Mine"}, {0x10, "Small"}});
    EXPECT_EQ(c.toJson()["cardTypes"]["desfire"]["000010"], "Small");
    EXPECT_EQ(c.desfireCardTemplates().at(0xA9C002), "Mine");
    EXPECT_EQ(c.desfireCardTemplates().at(0xA9C004), "PexoDESv4");

    // An empty list is stored as null, and null reads back as an empty list.
    c.setUltralightCardTemplates({});
    EXPECT_TRUE(c.toJson()["cardTypes"]["ultralight"].is_null());
    EXPECT_TRUE(c.ultralightCardTemplates().empty());

    // When cardTypes is not an object the setter throws 305, and the stored array is left as it
    // was.
    RFID::Config bad(json{{"cardTypes", json::array()}});
    EXPECT_EQ(typeErrorId([&] { bad.setDesfireCardTemplates({{1, "x"}}); }), 305);
    EXPECT_TRUE(bad.toJson()["cardTypes"].is_array());
}

// An empty topic list is still written as a JSON array. A lone topic string reads back as a
// one-element list.
TEST(Config, SamServerRecord)
{
    RFID::Config c;
    c.setSamServer({"b", "u", "p", {}});
    EXPECT_TRUE(c.samServer().topics.empty());
    EXPECT_TRUE(c.toJson()["samServer"]["topics"].is_array());
    RFID::Config single(json{{"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", "a/b"}}}});
    EXPECT_EQ(single.samServer().topics, (std::vector<std::string>{"a/b"}));
}

} // namespace
