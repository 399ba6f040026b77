/*
 * Tests VariantMap, a flat map from slash-separated string keys to Variant values, against
 * nlohmann::json. fromJson flattens a document into keys such as "b/c" and "l/0", with one "_size"
 * entry per array. toJson rebuilds the nesting from the key pieces. get and set move a subtree out
 * and in as a Variant of type Map that holds JSON text. Table rows pin down type tags, null
 * padding of sparse arrays, the nesting bound, shape conflicts and the exact exceptions.
 * describe() prints keys, texts and numeric type tags, so a failed equality shows which tag
 * differs.
 */
#include "Vastrel/VariantMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Type = Variant::Type;

// One key and value for building maps from table rows.
struct Entry
{
    std::string key;
    Variant value;
};

// Inserts through operator[], so a later entry with the same key replaces an earlier one, and Map
// values are stored whole rather than flattened.
VariantMap mapOf(const std::vector<Entry>& entries)
{
    VariantMap map;
    for (const auto& e : entries)
        map[e.key] = e.value;
    return map;
}

// keys() gives the sorted key list. The tag is printed as its enum number because equality also
// compares tags, which toString alone would hide.
std::string describe(const VariantMap& map)
{
    std::string text;
    for (const auto& key : map.keys())
        text += key + "=" + map[key].toString() + "(" +
                std::to_string(static_cast<int>(map[key].type())) + ") ";
    return text;
}

struct FromJsonRow
{
    const char* name;
    const char* json;
    std::vector<Entry> entries;
    const char* back; // toJson of the entries, compact
};

TEST(VariantMap, FromJsonFlattensAndToJsonNestsAgain)
{
    // Notes on the rows: the largest unsigned value is held as text "-1" tagged UInt, and toJson
    // turns it back into that value. Doubles keep six significant digits. An empty object leaves
    // no entry, and an empty array leaves only "_size" 0, which returns as null. A top-level
    // scalar gets the key "", which toJson ignores. Numeric member names come back as array
    // indices.
    const std::vector<FromJsonRow> rows = {
        {"objects and lists", R"({"a":1,"b":{"c":"x"},"l":[true,2.5]})",
         {{"a", Variant("1", Type::UInt)},
          {"b/c", Variant("x")},
          {"l/_size", Variant("2", Type::UInt)},
          {"l/0", Variant(true)},
          {"l/1", Variant(2.5)}},
         R"({"a":1,"b":{"c":"x"},"l":[true,2.5]})"},
        {"negative is Int", R"({"n":-3})", {{"n", Variant("-3", Type::Int)}}, R"({"n":-3})"},
        {"non-negative is UInt", R"({"n":3})", {{"n", Variant("3", Type::UInt)}}, R"({"n":3})"},
        {"largest unsigned", R"({"n":18446744073709551615})", {{"n", Variant("-1", Type::UInt)}},
         R"({"n":18446744073709551615})"},
        {"double keeps six digits", R"({"d":3.14159265})", {{"d", Variant("3.14159", Type::Double)}},
         R"({"d":3.14159})"},
        {"empty object and array", R"({"e":{},"z":[]})", {{"z/_size", Variant("0", Type::UInt)}},
         R"({"z":null})"},
        {"top-level array", "[5,6]",
         {{"0", Variant("5", Type::UInt)}, {"1", Variant("6", Type::UInt)},
          {"_size", Variant("2", Type::UInt)}},
         "[5,6]"},
        {"top-level string", R"("hello")", {{"", Variant("hello")}}, "null"},
        {"top-level number", "7", {{"", Variant("7", Type::UInt)}}, "null"},
        {"null", "null", {}, "null"},
        {"null member", R"({"a":null})", {{"a", Variant()}}, R"({"a":null})"},
        {"numeric member names", R"({"k":{"1":"x"}})", {{"k/1", Variant("x")}},
         R"({"k":[null,"x"]})"},
        {"list of objects", R"({"logs":[{"a":1},{"a":2}]})",
         {{"logs/0/a", Variant("1", Type::UInt)},
          {"logs/1/a", Variant("2", Type::UInt)},
          {"logs/_size", Variant("2", Type::UInt)}},
         R"({"logs":[{"a":1},{"a":2}]})"},
        {"nested lists", "[[1],[]]",
         {{"0/0", Variant("1", Type::UInt)},
          {"0/_size", Variant("1", Type::UInt)},
          {"1/_size", Variant("0", Type::UInt)},
          {"_size", Variant("2", Type::UInt)}},
         "[[1],null]"},
        {"slash in a member name", R"({"a/b":true})", {{"a/b", Variant(true)}}, R"({"a":{"b":true}})"},
        {"string that looks like JSON", R"({"s":"{\"x\":1}"})", {{"s", Variant(R"({"x":1})")}},
         R"({"s":"{\"x\":1}"})"},
        {"string that looks like a list", R"({"s":"[1,2]"})", {{"s", Variant("[1,2]")}},
         R"({"s":"[1,2]"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VariantMap map;
        map.fromJson(json::parse(row.json));
        VariantMap expected = mapOf(row.entries);
        EXPECT_EQ(map, expected) << describe(map);
        EXPECT_EQ(map.toJson().dump(), row.back);
    }
}

TEST(VariantMap, FromJsonReplacesTheWholeContent)
{
    VariantMap map = mapOf({{"old", Variant(1)}});
    // Entries present before fromJson are dropped, not merged.
    map.fromJson(json::parse(R"({"new":2})"));
    EXPECT_EQ(map.keys(), std::vector<std::string>{"new"});
}

struct ToJsonRow
{
    const char* name;
    std::vector<Entry> entries;
    const char* json;
};

TEST(VariantMap, ToJsonPlacesEntriesByTheirKeys)
{
    // Notes on the rows: "_size" does not set the length; the highest index does, so index 10
    // gives eleven elements though "_size" says 3. A leading zero is read as decimal, empty pieces
    // vanish, and tags pick the JSON kind: Bool "yes" is true, and UInt "08" is 8.
    const std::vector<ToJsonRow> rows = {
        {"gaps in a list are null",
         {{"logs/_size", Variant(3u)}, {"logs/0/a", Variant(1)}, {"logs/2/a", Variant(3)}},
         R"({"logs":[{"a":1},null,{"a":3}]})"},
        {"the highest index sets the length",
         {{"logs/_size", Variant(3u)}, {"logs/10/a", Variant(1)}, {"logs/2/a", Variant(3)}},
         R"({"logs":[null,null,{"a":3},null,null,null,null,null,null,null,{"a":1}]})"},
        // A leading zero is decimal, so 010 is the element 10.
        {"leading zero index", {{"l/010", Variant(1)}, {"l/_size", Variant(11u)}},
         R"({"l":[null,null,null,null,null,null,null,null,null,null,1]})"},
        {"empty pieces are dropped", {{"a//b", Variant(1)}, {"/c/d/", Variant(2)}},
         R"({"a":{"b":1},"c":{"d":2}})"},
        {"empty key is ignored", {{"", Variant(1)}, {"///", Variant(2)}, {"x", Variant(3)}},
         R"({"x":3})"},
        {"pieces after _size are ignored", {{"a/_size/b", Variant(1)}}, R"({"a":null})"},
        {"tags decide the JSON kind",
         {{"b", Variant("yes", Type::Bool)},
          {"d", Variant("2.50", Type::Double)},
          {"i", Variant("-7", Type::Int)},
          {"m", Variant(R"({"q":[1]})", Type::Map)},
          {"n", Variant()},
          {"s", Variant("text")},
          {"u", Variant("08", Type::UInt)}},
         R"({"b":true,"d":2.5,"i":-7,"m":{"q":[1]},"n":null,"s":"text","u":8})"},
        {"a Map value is embedded", {{"card", Variant("[1,2]", Type::Map)}}, R"({"card":[1,2]})"},
        {"list index with a sign", {{"l/+1", Variant(1)}}, R"({"l":[null,1]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mapOf(row.entries).toJson().dump(), row.json);
    }
}

struct ErrorRow
{
    const char* name;
    std::vector<Entry> entries;
    int id;
    const char* what;
};

TEST(VariantMap, ToJsonReportsConflictingShapesAndBadIndices)
{
    // Errors are nlohmann exceptions: id 305 when a piece asks a node of another kind for a member
    // or element, and 401 for a negative index, an index too large to read, or padding past the
    // bound. The bound counts all nulls padded across the whole map, so two lists at index 9000
    // exceed it together.
    const std::vector<ErrorRow> rows = {
        {"value beside a member", {{"a", Variant(1)}, {"a/b", Variant(2)}}, 305,
         "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {"value beside an element", {{"a", Variant("x")}, {"a/0", Variant(2)}}, 305,
         "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string"},
        {"element beside a member", {{"a/0", Variant(1)}, {"a/b", Variant(2)}}, 305,
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"member beside an element", {{"a/b", Variant(1)}, {"a/c/0", Variant(2)}, {"a/c/x", Variant(3)}},
         305,
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"boolean then member", {{"a", Variant(true)}, {"a/b", Variant(2)}}, 305,
         "[json.exception.type_error.305] cannot use operator[] with a string argument with boolean"},
        {"negative index", {{"l/-1", Variant(1)}}, 401,
         "[json.exception.out_of_range.401] array index -1 is out of range"},
        {"huge index", {{"l/99999999999", Variant(1)}}, 401,
         "[json.exception.out_of_range.401] array index 99999999999 is out of range"},
        {"index past the padding bound", {{"l/10001", Variant(1)}}, 401,
         "[json.exception.out_of_range.401] array index 10001 is out of range"},
        // A "_size" does not widen the bound.
        {"large _size", {{"l/4000000", Variant(1)}, {"l/_size", Variant(4000001u)}}, 401,
         "[json.exception.out_of_range.401] array index 4000000 is out of range"},
        // The bound holds for all lists of the map together.
        {"padding adds up", {{"a/9000", Variant(1)}, {"b/9000", Variant(1)}}, 401,
         "[json.exception.out_of_range.401] array index 9000 is out of range"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VariantMap map = mapOf(row.entries);
        try {
            map.toJson();
            ADD_FAILURE() << "no exception";
        } catch (const json::exception& e) {
            EXPECT_EQ(e.id, row.id);
            EXPECT_STREQ(e.what(), row.what);
        }
        // toJson is const, and a throw leaves every entry in place.
        EXPECT_EQ(map, mapOf(row.entries)); // the map is not changed
    }

    // A Map's text must be JSON; a String is text whatever it starts with.
    EXPECT_THROW(mapOf({{"m", Variant("", Type::Map)}}).toJson(), json::parse_error);
    EXPECT_THROW(mapOf({{"m", Variant("{nope", Type::Map)}}).toJson(), json::parse_error);
    EXPECT_EQ(json({{"s", "{nope"}}), mapOf({{"s", Variant("{nope")}}).toJson());
}

TEST(VariantMap, PaddingIsBoundedNotListLength)
{
    // A sparse list within the bound is fine.
    EXPECT_EQ(mapOf({{"l/10000", Variant(1)}}).toJson()["l"].size(), 10001u);
    // Long dense lists need no padding at all.
    json big = json::array();
    for (int i = 0; i < 10005; ++i)
        big.push_back(i);
    VariantMap map;
    map.fromJson(json{{"l", big}});
    // 10005 elements plus one "_size" entry.
    EXPECT_EQ(map.size(), 10006u);
    EXPECT_EQ(map.toJson(), (json{{"l", big}}));
}

TEST(VariantMap, FromJsonRefusesRunawayNesting)
{
    // deep wraps 1 in exactly MaxDepth arrays, which is accepted; one more level throws
    // length_error.
    json deep = 1;
    for (int i = 0; i < VariantMap::MaxDepth; ++i)
        deep = json::array({deep});
    VariantMap map = mapOf({{"keep", Variant(1)}});
    EXPECT_NO_THROW(map.fromJson(deep));
    EXPECT_EQ(map.toJson(), deep);

    json deeper = json::array({deep});
    VariantMap other = mapOf({{"keep", Variant(1)}});
    EXPECT_THROW(other.fromJson(deeper), std::length_error);
    // A refused fromJson keeps the previous content.
    EXPECT_EQ(other, mapOf({{"keep", Variant(1)}}));

    // Texts embedded as JSON have the same bound.
    const std::string nested = "{\"a\":" + deeper.dump() + "}";
    EXPECT_THROW(mapOf({{"m", Variant(nested, Type::Map)}}).toJson(), std::length_error);
    EXPECT_EQ(mapOf({{"s", Variant(nested)}}).toJson()["s"], nested) << "a String is not parsed";
    // So do keys, whose pieces are levels of the result.
    std::string longKey = "k";
    for (int i = 1; i < VariantMap::MaxDepth; ++i)
        longKey += "/k";
    EXPECT_NO_THROW(mapOf({{longKey, Variant(1)}}).toJson());
    VariantMap tooLong;
    tooLong.fromJson(json{{longKey + "/k", 1}}); // one member name with slashes
    EXPECT_THROW(tooLong.toJson(), std::length_error);

    // One level less than deep, wrapped in an object, so the embedded text stays within the bound.
    const std::string shallow = "{\"a\":" + deep[0].dump() + "}";
    EXPECT_EQ(mapOf({{"m", Variant(shallow, Type::Map)}}).toJson()["m"]["a"], deep[0]);
}

TEST(VariantMap, IndexAndExactKeys)
{
    VariantMap map;
    EXPECT_TRUE(map.empty());
    // Non-const operator[] creates the key.
    map["a/b"] = 1;
    EXPECT_TRUE(map["missing"].isNull()); // inserted as null
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.exists("a/b"));
    EXPECT_FALSE(map.exists("a")); // entries below do not count

    const VariantMap& constMap = map;
    // The const operator[] never inserts; a missing key throws out_of_range naming the key.
    EXPECT_EQ(constMap["a/b"].toInt(), 1);
    try {
        constMap["nope"];
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key not found: nope");
    }
}

TEST(VariantMap, KeysSortByteWise)
{
    VariantMap map = mapOf({{"ab", Variant(1)}, {"a0", Variant(1)}, {"a/b", Variant(1)},
                            {"a", Variant(1)}, {"logs/2", Variant(1)}, {"logs/10", Variant(1)}});
    // std::string compares char by char: '/' sorts before '0' and letters, so "a/b" precedes "a0",
    // and "logs/10" precedes "logs/2".
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a", "a/b", "a0", "ab", "logs/10", "logs/2"}));
}

TEST(VariantMap, GetBuildsSubMaps)
{
    VariantMap map = mapOf({{"cardInfo/name", Variant("Ann")},
                            {"cardInfo/id", Variant(7)},
                            {"cardInfoX", Variant(1)},
                            {"logs/_size", Variant(2u)},
                            {"logs/0/a", Variant(1)},
                            {"logs/1/a", Variant(2)}});
    // get of a prefix collects the entries below prefix + "/" into a Map whose text is compact
    // JSON with sorted members. "cardInfoX" is left out because only "/" ends a piece, and a list
    // with "_size" becomes an array.
    Variant info = map.get("cardInfo");
    EXPECT_EQ(info.type(), Type::Map);
    EXPECT_EQ(info.toString(), R"({"id":7,"name":"Ann"})");

    Variant logs = map.get("logs");
    EXPECT_EQ(logs.type(), Type::Map);
    EXPECT_EQ(logs.toString(), R"([{"a":1},{"a":2}])");

    EXPECT_EQ(map.get("cardInfo/name"), Variant("Ann"));
    EXPECT_TRUE(map.get("nothing").isNull());
    // A key that matches nothing, or only part of a piece, gives a null Variant.
    EXPECT_TRUE(map.get("cardInf").isNull());
}

TEST(VariantMap, SetFlattensMapValues)
{
    VariantMap source = mapOf({{"cardInfo/name", Variant("Ann")}, {"cardInfo/id", Variant(7)}});
    Variant info = source.get("cardInfo");

    VariantMap target = mapOf({{"cardInfo/extra", Variant(1)}, {"cardInfo", Variant("x")}});
    // set with a Map value flattens it into entries below the key and replaces those with the same
    // name. Other entries, including "cardInfo/extra" and "cardInfo" itself, stay.
    target.set("cardInfo", info);
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"cardInfo", "cardInfo/extra", "cardInfo/id",
                                                       "cardInfo/name"}));
    EXPECT_EQ(target["cardInfo/name"], Variant("Ann"));
    // The value went through JSON, where a non-negative number is unsigned.
    EXPECT_EQ(target["cardInfo/id"], Variant("7", Type::UInt));

    target.set("plain", Variant(3));
    EXPECT_EQ(target["plain"], Variant(3));

    // operator[] keeps a Map value whole; toJson embeds it either way.
    VariantMap whole;
    whole["card"] = info;
    EXPECT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole.toJson().dump(), R"({"card":{"id":7,"name":"Ann"}})");

    // A list held as a Map value comes back with its "_size".
    VariantMap lists;
    lists.set("logs", Variant("[4,5]", Type::Map));
    // Numbers read from a Map's JSON text are tagged UInt, the same as Variant(unsigned long).
    EXPECT_EQ(lists, mapOf({{"logs/_size", Variant(2ul)}, {"logs/0", Variant(4ul)}, {"logs/1", Variant(5ul)}}));
}

// A map handed to set() directly gives what its Map value gives: the same
// entries with the same tags, or the same error.
TEST(VariantMap, SetOfAMapMatchesSetOfItsMapValue)
{
    const double nan = std::nan("");
    struct Row
    {
        const char* name;
        std::vector<Entry> entries;
    };
    // The rows include NaN, a hexadecimal Int text, texts and keys that are not UTF-8, odd keys
    // and conflicting shapes. Both paths must agree, down to the exception text.
    const std::vector<Row> rows = {
        {"numbers", {{"a", Variant(7)}, {"b", Variant(-7)}, {"c", Variant(7u)}, {"d", Variant(2.0)},
                     {"e", Variant(0.1)}, {"f", Variant(nan)}, {"g", Variant("0x10", Type::Int)}}},
        {"texts and flags", {{"s", Variant("{\"x\":1}")}, {"u", Variant("Zo\xc3\xab")}, {"t", Variant(true)},
                             {"n", Variant()}, {"e", Variant("")}}},
        {"lists", {{"log/_size", Variant(5u)}, {"log/0/x", Variant(1)}, {"log/2/x", Variant(2)}}},
        {"nested map value", {{"m", Variant("{\"k\":[1,-2]}", Type::Map)}, {"z", Variant(1)}}},
        {"top-level list", {{"0", Variant(1)}, {"1", Variant("b")}}},
        {"empty", {}},
        {"odd keys", {{"/a//b/", Variant(1)}, {"", Variant(2)}}},
        {"not UTF-8", {{"a", Variant("ok")}, {"b", Variant("caf\xe9")}}},
        {"key not UTF-8", {{"k\xff", Variant(1)}}},
        {"conflicting shapes", {{"a", Variant(1)}, {"a/b", Variant(2)}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VariantMap value = mapOf(row.entries);
        // The target starts with "x/keep" and "x/a", so both the overwriting and the keeping of
        // old entries are compared.
        VariantMap viaText = mapOf({{"x/keep", Variant(9)}, {"x/a", Variant("old")}});
        VariantMap direct = viaText;
        std::string textError, directError;
        try {
            viaText.set("x", Variant(value));
        } catch (const std::exception& e) {
            textError = e.what();
        }
        try {
            direct.set("x", value);
        } catch (const std::exception& e) {
            directError = e.what();
        }
        EXPECT_EQ(textError, directError);
        EXPECT_EQ(describe(viaText), describe(direct));
    }
}

// Texts from cards and hosts are data: whatever they look like, they go out
// as the same string and come back as String, in toJson/fromJson and through
// the sub-maps that get() and set() build.
TEST(VariantMap, TextsThatLookLikeJsonStayText)
{
    // Each text is, or starts like, valid JSON; toJson must still emit it as a JSON string, never
    // as parsed structure.
    for (const char* text : {"{Maria", R"({"x":1})", "[1]", "null", "true", "12", "{", "{}"}) {
        SCOPED_TRACE(text);
        const VariantMap map = mapOf({{"holder/name", Variant(text)}, {"holder/id", Variant(7)}});
        json out;
        ASSERT_NO_THROW(out = map.toJson());
        EXPECT_EQ(json(text), out["holder"]["name"]);
        VariantMap back;
        back.fromJson(out);
        EXPECT_EQ(Variant(text), back["holder/name"]);

        VariantMap copy;
        ASSERT_NO_THROW(copy.set("holder", map.get("holder")));
        EXPECT_EQ(Variant(text), copy["holder/name"]);
    }
}

TEST(VariantMap, EraseRemovesTheKeyAndEverythingBelow)
{
    VariantMap map = mapOf({{"logs", Variant(1)},
                            {"logs/_size", Variant(1u)},
                            {"logs/0/a", Variant(1)},
                            {"logsCount", Variant(1)},
                            {"other", Variant(1)}});
    // Removes the exact key and every key below "logs/", but not "logsCount", which only shares
    // the letters.
    map.erase("logs");
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"logsCount", "other"}));
}

TEST(VariantMap, MergeReplacesAndInsertsButRemovesNothing)
{
    VariantMap longer = mapOf({{"l/_size", Variant(3u)},
                               {"l/0", Variant(1)},
                               {"l/1", Variant(2)},
                               {"l/2", Variant(3)},
                               {"x", Variant(5)}});
    VariantMap shorter = mapOf({{"l/_size", Variant(1u)}, {"l/0", Variant(9)}, {"y", Variant(true)}});
    // merge returns the map itself, so calls can be chained.
    EXPECT_EQ(&longer.merge(shorter), &longer);
    // merge overwrites key by key. "l/1" and "l/2" survive even though "_size" is now 1.
    EXPECT_EQ(longer, mapOf({{"l/_size", Variant(1u)},
                             {"l/0", Variant(9)},
                             {"l/1", Variant(2)},
                             {"l/2", Variant(3)},
                             {"x", Variant(5)},
                             {"y", Variant(true)}}));
}

TEST(VariantMap, EqualityComparesKeysTextsAndTags)
{
    EXPECT_EQ(mapOf({{"a", Variant(1)}}), mapOf({{"a", Variant(1)}}));
    // The two values differ only in tag, Int against UInt, and that alone makes the maps unequal.
    EXPECT_NE(mapOf({{"a", Variant(1)}}), mapOf({{"a", Variant(1u)}}));
    EXPECT_NE(mapOf({{"a", Variant(1)}}), mapOf({{"b", Variant(1)}}));
    EXPECT_NE(mapOf({{"a", Variant(1)}}), mapOf({{"a", Variant(1)}, {"b", Variant(1)}}));
}

TEST(VariantMap, ToStringDrawsATable)
{
    VariantMap map = mapOf({{"cardInfo/expireDate", Variant("2030-01-01")}, {"n", Variant(5)}});
    // Columns widen to the longest key and the longest value, with a minimum of 10 characters, as
    // the empty map shows. Data rows separate key and value with ":".
    const std::string expected =
        "+---------------------+------------+\n"
        "| KEY                 | VALUE      |\n"
        "+---------------------+------------+\n"
        "| cardInfo/expireDate : 2030-01-01 |\n"
        "| n                   : 5          |\n"
        "+---------------------+------------+\n";
    EXPECT_EQ(map.toString(), expected);
    EXPECT_EQ(VariantMap().toString(),
              "+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "+------------+------------+\n");
}

} // namespace
