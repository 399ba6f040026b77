// RFID::Key: constructors, the line form, the three JSON forms and their
// error behaviour.

#include "sam/Key.h"

#include "Vastrel/Log.h"

#include <gtest/gtest.h>

using RFID::Key;
using Bytes = std::vector<uint8_t>;

namespace {

// Opens the log at Debug level and starts capturing stderr when built, so it has to be created
// right before the call whose messages are checked; text() ends the capture.
struct StderrLog {
    StderrLog()
    {
        Log::open("varnel-test", true, false);
        Log::setLevel(Log::Level::Debug);
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Gives each Entry field its own nonzero value and each key its own 16-byte fill, so a round trip
// that drops, zeroes or swaps a field fails a comparison.
Key::Entry fullEntry()
{
    Key::Entry e;
    e.verA = 1;
    e.verB = 2;
    e.verC = 3;
    e.dfAID = 0xA9C002;
    e.dfKeyNo = 4;
    e.keyNoCEK = 5;
    e.keyVCEK = 6;
    e.refNoKUC = 7;
    e.SET = 0x2401;
    e.extSET = 0x01;
    e.keyA = Bytes(16, 0xAA);
    e.keyB = Bytes(16, 0xBB);
    e.keyC = Bytes(16, 0xCC);
    return e;
}

// version() is not compared itself, only verA, verB and verC inside the entry.
void expectSameEntry(const Key& a, const Key& b)
{
    const Key::Entry x = a.entry(), y = b.entry();
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.position(), b.position());
    EXPECT_EQ(x.verA, y.verA);
    EXPECT_EQ(x.verB, y.verB);
    EXPECT_EQ(x.verC, y.verC);
    EXPECT_EQ(x.dfAID, y.dfAID);
    EXPECT_EQ(x.dfKeyNo, y.dfKeyNo);
    EXPECT_EQ(x.keyNoCEK, y.keyNoCEK);
    EXPECT_EQ(x.keyVCEK, y.keyVCEK);
    EXPECT_EQ(x.refNoKUC, y.refNoKUC);
    EXPECT_EQ(x.SET, y.SET);
    EXPECT_EQ(x.extSET, y.extSET);
    EXPECT_EQ(x.keyA, y.keyA);
    EXPECT_EQ(x.keyB, y.keyB);
    EXPECT_EQ(x.keyC, y.keyC);
}

} // namespace

// Version 0x1A3 keeps only its low byte, 0xA3. data(n) returns a reference to a stored key:
// indexes 7 and -1 land on keyA like 0, and index 1 is another key.
TEST(Key, ReferenceKeepsTheLowBitsOfTheVersionAndDataPicksKeyA)
{
    Key k(5, 0x1A3);
    EXPECT_EQ(k.position(), 5);
    EXPECT_EQ(k.version(), 0xA3);
    EXPECT_TRUE(k.id().empty());
    EXPECT_EQ(&k.data(7), &k.data(0));
    EXPECT_EQ(&k.data(-1), &k.data(0));
    EXPECT_NE(&k.data(1), &k.data(0));
    // setData with index 2 writes keyC, as entry() then shows.
    k.setData(Bytes{1, 2}, 2);
    EXPECT_EQ(k.data(2), (Bytes{1, 2}));
    EXPECT_EQ(k.entry().keyC, (Bytes{1, 2}));
}

TEST(Key, HexConstructorLogsBadTextAndLeavesKeyAEmpty)
{
    // A 32-digit hex string gives 16 bytes; the capture starts after this, so only the bad
    // constructor's output is looked at.
    EXPECT_EQ(Key(1, 0, "00112233445566778899AABBCCDDEEFF").data(0).size(), 16u);
    StderrLog log;
    // A non-hex character is logged as an error and leaves keyA empty; the constructor does not
    // throw.
    Key bad(1, 0, "0011Z2");
    const std::string text = log.text();
    EXPECT_TRUE(bad.data(0).empty());
    EXPECT_NE(text.find("[RFID::Key] ERROR: Not a hex digit!"), std::string::npos) << text;
}

TEST(Key, ToStringShowsTheKeyOnlyWhenAsked)
{
    Key k(3, 2, Bytes{0xAB, 0xCD});
    EXPECT_EQ(k.toString(true), "pos=3, ver=2, key=ABCD");
    EXPECT_EQ(k.toString(false), "pos=3, ver=2, key=");
}

TEST(Key, LineFormOfAnEmptyMasterKeyRoundTrips)
{
    // A default Entry still writes all 15 fields: empty keys, zeros, and zero hex of fixed width
    // for dfAID (six digits), SET (four) and extSET (two).
    Key msk("MSK", 0, Key::Entry());
    EXPECT_EQ(msk.toCSV(":"), "MSK:0:0::::0:0:000000:0:0:0:0:0000:00");
    auto back = Key::fromCSV(msk.toCSV(":"), ":");
    ASSERT_TRUE(back);
    expectSameEntry(*back, msk);
}

TEST(Key, LineFormRoundTripsEveryField)
{
    Key k("SUK1", 17, fullEntry());
    // Field order: id, position, verA, keyA, keyB, keyC, verB, verC, dfAID, dfKeyNo, keyNoCEK,
    // keyVCEK, refNoKUC, SET, extSET. Keys come out in upper-case hex, dfAID in lower-case.
    const std::string line = k.toCSV(":");
    EXPECT_EQ(line, "SUK1:17:1:" + std::string(32, 'A') + ":" + std::string(32, 'B') + ":" + std::string(32, 'C') +
                        ":2:3:a9c002:4:5:6:7:2401:01");
    auto back = Key::fromCSV(line, ":");
    ASSERT_TRUE(back);
    expectSameEntry(*back, k);
    // Another separator works the same way.
    auto semi = Key::fromCSV(k.toCSV(";"), ";");
    ASSERT_TRUE(semi);
    expectSameEntry(*semi, k);
}

TEST(Key, LineNumbersFollowTheirBaseRules)
{
    struct Row {
        const char* text;
        int position;
    };
    // A "0x" prefix reads as hex (16) and a leading zero as octal (8), while upper-case "0X10",
    // letters and an empty field give 0 instead of refusing the line. Four fields are enough.
    for (const Row& r : {Row{"0x10", 16}, Row{"010", 8}, Row{"0X10", 0}, Row{"abc", 0}, Row{"42", 42}, Row{"", 0}}) {
        SCOPED_TRACE(r.text);
        auto k = Key::fromCSV(std::string("id:") + r.text + ":0:", ":");
        ASSERT_TRUE(k);
        EXPECT_EQ(k->position(), r.position);
    }
    // dfAID, SET and extSET are read as hex. Overlong values are cut, not refused: version 300
    // keeps its low byte, 300 & 0xFF = 44, and extSET "1ff" becomes 0xFF.
    auto k = Key::fromCSV("id:1:300::::0:0:A9C002:0:0:0:0:FFFF:1ff", ":");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->entry().dfAID, 0xA9C002);
    EXPECT_EQ(k->version(), 300 & 0xFF);
    EXPECT_EQ(k->entry().SET, 0xFFFF);
    EXPECT_EQ(k->entry().extSET, 0xFF);
    EXPECT_NE(k->toCSV(":").find(":a9c002:"), std::string::npos);
}

TEST(Key, ShortLineGivesAKeyWithAZeroEntry)
{
    // keyB, keyC and the remaining entry fields stay empty or zero.
    auto k = Key::fromCSV("SUK-A:2:1:00112233445566778899AABBCCDDEEFF", ":");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->id(), "SUK-A");
    EXPECT_EQ(k->position(), 2);
    EXPECT_EQ(k->version(), 1);
    EXPECT_EQ(k->data(0).size(), 16u);
    EXPECT_TRUE(k->data(1).empty());
    EXPECT_EQ(k->entry().SET, 0);
}

TEST(Key, LinesOfOtherShapesAreRefusedWithoutShowingTheirText)
{
    // One, three and sixteen fields and an empty line are all refused with a warning, while four
    // and fifteen are accepted in the tests above.
    for (const char* line : {"a:b:c", "MSK:0:0::::0:0:000000:0:0:0:0:0000:00:extra", "", "only"}) {
        SCOPED_TRACE(line);
        StderrLog log;
        EXPECT_FALSE(Key::fromCSV(line, ":"));
        const std::string text = log.text();
        EXPECT_NE(text.find("[RFID::Key] WARNING: invalid line"), std::string::npos) << text;
    }
    StderrLog log;
    // The warning must not repeat the line, since its text can hold key bytes.
    EXPECT_FALSE(Key::fromCSV("secret:AABBCCDD", ":"));
    EXPECT_EQ(log.text().find("AABBCCDD"), std::string::npos);
}

TEST(Key, BadHexInALineThrows)
{
    // Odd-length or non-hex key text in a line throws, unlike the hex constructor, which only
    // logs; the second line has 15 fields with keyC "XX".
    EXPECT_THROW(Key::fromCSV("id:1:0:ABC", ":"), std::invalid_argument);
    EXPECT_THROW(Key::fromCSV("id:1:0:AB::XX:0:0:0:0:0:0:0:0:0", ":"), std::invalid_argument);
}

TEST(Key, TokenizeKeepsEmptyFields)
{
    using V = std::vector<std::string>;
    // An empty string gives one empty token and a trailing separator a final empty one; every
    // character of the separator string splits on its own.
    EXPECT_EQ(Key::tokenize("", ":"), V{""});
    EXPECT_EQ(Key::tokenize("a", ":"), V{"a"});
    EXPECT_EQ(Key::tokenize("a::b:", ":"), (V{"a", "", "b", ""}));
    EXPECT_EQ(Key::tokenize("a;b:c", ":;"), (V{"a", "b", "c"}));
}

TEST(Key, FullObjectFormHasItsMembersInOrderAndMasksKeys)
{
    Key k("MSK", 0, fullEntry());
    // Format 2 is an object, which the library dumps in alphabetical member order; dfAID and SET
    // are plain numbers, 0xA9C002 = 11124738 and 0x2401 = 9217.
    EXPECT_EQ(k.toJson(true, 2).dump(),
              R"({"SET":9217,"dfAID":11124738,"dfKeyNo":4,"extSET":1,"id":"MSK","keyA":")" + std::string(32, 'A') +
                  R"(","keyB":")" + std::string(32, 'B') + R"(","keyC":")" + std::string(32, 'C') +
                  R"(","keyNoCEK":5,"keyVCEK":6,"pos":0,"refNoKUC":7,"verA":1,"verB":2,"verC":3})");
    // With the first argument false every key member becomes eight asterisks, empty keys included.
    const nlohmann::json masked = Key("x", 1, Key::Entry()).toJson(false, 2);
    for (const char* m : {"keyA", "keyB", "keyC"})
        EXPECT_EQ(masked[m], "********") << m;
    // Format 0 is the short form; data holds keyA and is masked the same way.
    EXPECT_EQ(Key(3, 1, Bytes{1}).toJson(false, 0).dump(), R"({"data":"********","position":3,"version":1})");
    EXPECT_EQ(Key(3, 1, Bytes{1}).toJson(true, 0).dump(), R"({"data":"01","position":3,"version":1})");
}

TEST(Key, EveryJsonFormRoundTrips)
{
    Key k("K", 9, fullEntry());
    // The array (1) and object (2) forms carry every field back; the short form keeps only
    // position, version and keyA, so the id comes back empty.
    for (int format : {1, 2}) {
        SCOPED_TRACE(format);
        auto back = Key::fromJson(k.toJson(true, format));
        ASSERT_TRUE(back);
        expectSameEntry(*back, k);
    }
    auto shortForm = Key::fromJson(k.toJson(true, 0));
    EXPECT_EQ(shortForm->position(), 9);
    EXPECT_EQ(shortForm->version(), 1);
    EXPECT_EQ(shortForm->data(0), k.data(0));
    EXPECT_TRUE(shortForm->id().empty());
}

TEST(Key, JsonReadsHexTextForTheHexMembers)
{
    // The hex members may also be given as hex text instead of numbers.
    nlohmann::json j = Key("K", 1, fullEntry()).toJson(true, 2);
    j["dfAID"] = "A9C002";
    j["SET"] = "2401";
    j["extSET"] = "01";
    auto k = Key::fromJson(j);
    EXPECT_EQ(k->entry().dfAID, 0xA9C002);
    EXPECT_EQ(k->entry().SET, 0x2401);
    EXPECT_EQ(k->entry().extSET, 1);
}

TEST(Key, ShapeDecidesTheJsonForm)
{
    // "id" and "pos" without "keyA" are the short form, which needs "position".
    EXPECT_THROW(Key::fromJson(nlohmann::json{{"id", "x"}, {"pos", 1}}), nlohmann::json::out_of_range);
    auto k = Key::fromJson(nlohmann::json{{"position", 3}, {"version", 1}});
    EXPECT_EQ(k->position(), 3);
    EXPECT_EQ(k->version(), 1);
    EXPECT_TRUE(k->data(0).empty());
    StderrLog log;
    // Bad hex in data is only logged: a key is still returned with its position and an empty keyA,
    // whereas bad hex in keyA of the full forms throws.
    auto bad = Key::fromJson(nlohmann::json{{"position", 3}, {"version", 1}, {"data", "zz"}});
    const std::string text = log.text();
    EXPECT_TRUE(bad->data(0).empty());
    EXPECT_EQ(bad->position(), 3);
    EXPECT_NE(text.find("[RFID::Key] ERROR:"), std::string::npos);
}

TEST(Key, InvalidJsonIsRefusedWithTheLibrarysErrors)
{
    // The library's own exceptions come through: out_of_range.403 for a missing member,
    // type_error.302 for a wrong type, out_of_range.401 for an index past the array's end,
    // type_error.305 for a value neither object nor array.
    const nlohmann::json full = Key("K", 1, fullEntry()).toJson(true, 2);
    struct Row {
        const char* name;
        nlohmann::json value;
        std::string what; // start of the error text
    };
    nlohmann::json missing = full;
    missing.erase("verC");
    nlohmann::json wrongType = full;
    wrongType["pos"] = "1";
    nlohmann::json wrongKey = full;
    wrongKey["keyB"] = 5;
    nlohmann::json shortArray = Key("K", 1, fullEntry()).toJson(true, 1);
    // Removes element 14, the last of 15, leaving 14.
    shortArray.erase(14);
    const std::vector<Row> rows = {
        {"member missing", missing, "[json.exception.out_of_range.403]"},
        {"position as text", wrongType, "[json.exception.type_error.302] type must be number, but is string"},
        {"key as number", wrongKey, "[json.exception.type_error.302] type must be string, but is number"},
        {"array of 14", shortArray, "[json.exception.out_of_range.401]"},
        {"short form without version", nlohmann::json{{"position", 1}}, "[json.exception.out_of_range.403]"},
        {"a number", nlohmann::json(5), "[json.exception.type_error.305]"},
        {"a string", nlohmann::json("x"), "[json.exception.type_error.305]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            Key::fromJson(r.value);
            ADD_FAILURE() << "no exception";
        } catch (const nlohmann::json::exception& e) {
            // rfind at position 0 matches only at the start, so the message must begin with the
            // expected text.
            EXPECT_EQ(std::string(e.what()).rfind(r.what, 0), 0u) << e.what();
        }
    }
    nlohmann::json badHex = full;
    badHex["keyA"] = "ABC";
    EXPECT_THROW(Key::fromJson(badHex), std::invalid_argument);
}

TEST(Key, FloatingPointNumbersAreTruncatedOrRefusedWhenNoIntegerHoldsThem)
{
    // Numbers that fit are truncated toward zero: 3.7 gives 3 and 1.2 gives 1.
    auto inRange = Key::fromJson(nlohmann::json{{"position", 3.7}, {"version", 1.2}});
    EXPECT_EQ(inRange->position(), 3);
    EXPECT_EQ(inRange->version(), 1);

    const nlohmann::json full = Key("K", 1, fullEntry()).toJson(true, 2);
    const nlohmann::json array = Key("K", 1, fullEntry()).toJson(true, 1);
    struct Row {
        const char* name;
        nlohmann::json value;
    };
    std::vector<Row> rows = {
        {"short position", nlohmann::json{{"position", 1e300}, {"version", 0}}},
        {"short version", nlohmann::json{{"position", 1}, {"version", -1e300}}},
    };
    // 1e19 is larger than any signed 64-bit integer (about 9.22e18); in a position, version, key
    // number or hex member it must throw std::out_of_range instead of wrapping.
    for (const char* member : {"pos", "verA", "keyNoCEK", "dfAID", "SET"}) {
        nlohmann::json v = full;
        v[member] = 1e19;
        rows.push_back({member, v});
    }
    nlohmann::json arrayPos = array;
    arrayPos[1] = -1e19;
    rows.push_back({"array position", arrayPos});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_THROW(Key::fromJson(r.value), std::out_of_range);
    }
}
