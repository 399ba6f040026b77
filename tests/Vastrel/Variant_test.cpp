/*
 * These tests pin how Variant stores every value as text plus a type tag. Constructors,
 * assignments and map values each set both parts, and each read parses the stored text again,
 * whatever the tag. Table rows go through check(), which compares the text and the tag of each row
 * and names the failing row. Later tests cover integer, double and bool parsing, narrowing casts,
 * the difference between null and empty text, and map values that are kept as compact JSON and
 * read back with toMap().
 */
#include "Vastrel/Variant.h"

#include "Vastrel/VariantMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Type = Variant::Type;

// One table row: a label for failure traces, the Variant under test, and the text and tag it must
// report.
struct Expect
{
    const char* name;
    Variant value;
    std::string text;
    Type type;
};

// Each row gets a SCOPED_TRACE, so a failed comparison names the row. Both the text and the tag
// are checked, so a row can pass only if both match.
void check(const std::vector<Expect>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value.toString(), row.text);
        EXPECT_EQ(row.value.type(), row.type);
    }
}

// A constructor given text plus an explicit tag keeps the text as written, so "12" tagged Double
// still prints "12". Small signed types become Int and small unsigned types become UInt, and
// doubles print with six significant digits: 1234567.0 prints as "1.23457e+06".
TEST(Variant, ConstructionSetsTextAndTag)
{
    check({
        {"none", Variant(), "", Type::Null},
        {"std::string", Variant(std::string("abc")), "abc", Type::String},
        {"const char*", Variant("abc"), "abc", Type::String},
        {"text with tag", Variant("12", Type::Double), "12", Type::Double},
        {"char", Variant(static_cast<char>(-5)), "-5", Type::Int},
        {"short -3", Variant(static_cast<short>(-3)), "-3", Type::Int},
        {"unsigned char", Variant(static_cast<unsigned char>(7)), "7", Type::UInt},
        {"unsigned short", Variant(static_cast<unsigned short>(65535)), "65535", Type::UInt},
        {"int", Variant(-2147483647 - 1), "-2147483648", Type::Int},
        {"long", Variant(LONG_MAX), "9223372036854775807", Type::Int},
        {"unsigned int", Variant(4294967295u), "4294967295", Type::UInt},
        {"unsigned long 2^63", Variant(9223372036854775808ul), "-9223372036854775808", Type::UInt},
        {"unsigned long max", Variant(ULONG_MAX), "-1", Type::UInt},
        {"double pi", Variant(3.14159265), "3.14159", Type::Double},
        {"double large", Variant(1234567.0), "1.23457e+06", Type::Double},
        {"double whole", Variant(100.0), "100", Type::Double},
        {"bool true", Variant(true), "true", Type::Bool},
        {"bool false", Variant(false), "false", Type::Bool},
        {"empty map", Variant(VariantMap()), "null", Type::Map},
        {"copy", Variant(Variant(5u)), "5", Type::UInt},
    });
}

TEST(Variant, AssignmentSetsTextAndTag)
{
    // Each value is assigned over a String holding "old", so every row shows that assignment
    // replaces both the text and the tag.
    auto assigned = [](auto value) {
        Variant v("old");
        v = value;
        return v;
    };
    check({
        {"std::string", assigned(std::string("x")), "x", Type::String},
        {"const char*", assigned("y"), "y", Type::String},
        {"char", assigned(static_cast<char>(65)), "65", Type::Int},
        // Unlike their constructors, small unsigned types assign as Int.
        {"unsigned char", assigned(static_cast<unsigned char>(7)), "7", Type::Int},
        {"unsigned short", assigned(static_cast<unsigned short>(9)), "9", Type::Int},
        {"short", assigned(static_cast<short>(-9)), "-9", Type::Int},
        {"int", assigned(42), "42", Type::Int},
        {"long", assigned(-42L), "-42", Type::Int},
        {"unsigned int", assigned(42u), "42", Type::UInt},
        {"unsigned long max", assigned(ULONG_MAX), "-1", Type::UInt},
        {"double", assigned(0.5), "0.5", Type::Double},
        {"bool", assigned(false), "false", Type::Bool},
        {"variant", assigned(Variant()), "", Type::Null},
        {"map", assigned(VariantMap({{"a", Variant(1)}})), "{\"a\":1}", Type::Map},
    });
}

// Equality compares the tag as well as the text. The constructed and assigned unsigned char both
// read as 7, but their tags are UInt and Int, so they compare unequal. For the same reason
// Variant(5) and Variant(5u) share the text "5" and still differ.
TEST(Variant, SmallUnsignedConstructedAndAssignedCompareUnequal)
{
    Variant constructed(static_cast<unsigned char>(7));
    Variant assigned;
    assigned = static_cast<unsigned char>(7);
    EXPECT_NE(constructed, assigned);
    EXPECT_EQ(constructed.toInt(), assigned.toInt());

    EXPECT_NE(Variant(5), Variant(5u));
    EXPECT_EQ(Variant(5).toInt(), 5);
    EXPECT_EQ(Variant(5u).toUInt(), 5u);
    EXPECT_EQ(Variant(5), Variant(5));
}

// Parsing reads a leading "0" as decimal, so "010" gives 10, while a "0x" prefix switches to hex.
// Leading spaces and '+' are accepted, parsing stops at the first non-digit ("12abc" gives 12),
// text with no digits gives 0, and a value too large for int64 saturates to INT64_MAX.
TEST(Variant, IntegerReadsTreatLeadingZerosAsDecimal)
{
    struct Row
    {
        const char* text;
        int64_t value;
    };
    const Row rows[] = {
        {"010", 10},  {"08", 8},    {"09", 9},     {"0", 0},        {"0x1F", 31},
        {"0x", 0},    {"abc", 0},   {"", 0},       {"-3", -3},      {"12abc", 12},
        {"  42", 42}, {"+7", 7},    {"-", 0},      {"99999999999999999999", INT64_MAX},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("text '") + row.text + "'");
        Variant v(row.text);
        EXPECT_EQ(v.toInt(), row.value);
        // The same text read as unsigned must match the signed result cast to uint64_t, so "-3"
        // reads as 2^64-3.
        EXPECT_EQ(v.toUInt(), static_cast<uint64_t>(row.value));
        EXPECT_EQ(static_cast<int>(v), static_cast<int>(row.value));
        EXPECT_EQ(static_cast<long>(v), row.value);
    }
}

// Narrow casts keep only the low bits of the parsed value. "300" becomes unsigned char 44
// (300-256), "65537" becomes unsigned short 1, and "-1" becomes unsigned int 4294967295.
TEST(Variant, NumericConversionsCutToTheirWidth)
{
    Variant v("300");
    EXPECT_EQ(static_cast<unsigned char>(v), 44);
    EXPECT_EQ(static_cast<char>(Variant("-1")), -1);
    EXPECT_EQ(static_cast<unsigned short>(Variant("65537")), 1);
    EXPECT_EQ(static_cast<unsigned int>(Variant("-1")), 4294967295u);
    EXPECT_EQ(static_cast<unsigned long>(Variant(ULONG_MAX)), ULONG_MAX);
    EXPECT_EQ(Variant(ULONG_MAX).toUInt(), 18446744073709551615ull);
    // Every read parses the text again, whatever the tag.
    EXPECT_EQ(Variant("12", Type::Bool).toInt(), 12);
    // Variant(true) stores the text "true". That text holds no digits, so toInt() returns 0 and
    // not 1.
    EXPECT_EQ(Variant(true).toInt(), 0);
}

TEST(Variant, DoubleAndBoolReads)
{
    EXPECT_DOUBLE_EQ(Variant("2.5e3x").toDouble(), 2500.0);
    EXPECT_DOUBLE_EQ(Variant("x").toDouble(), 0.0);
    // The double was stored as the six-digit text "3.14159", so reading it back gives that value,
    // not the original 3.14159265.
    EXPECT_DOUBLE_EQ(static_cast<double>(Variant(3.14159265)), 3.14159);

    struct Row
    {
        const char* text;
        bool value;
    };
    // The bool words are matched without regard to case ("Yes", "HIGH"), but surrounding space is
    // not trimmed, so " 1" is false. Any number other than "1", such as "2", is also false.
    const Row rows[] = {{"true", true}, {"Yes", true},  {"HIGH", true}, {"on", true},
                        {"1", true},    {"y", true},    {"2", false},   {"off", false},
                        {"", false},    {"no", false},  {" 1", false},  {"false", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("text '") + row.text + "'");
        EXPECT_EQ(Variant(row.text).toBool(), row.value);
        EXPECT_EQ(static_cast<bool>(Variant(row.text)), row.value);
    }
}

// A default Variant and Variant("") print the same empty text but carry different tags. That makes
// them unequal, and only the default one reports isNull().
TEST(Variant, NullIsNotTheEmptyText)
{
    Variant null;
    Variant empty("");
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_NE(null, empty);
    EXPECT_EQ(null.toString(), empty.toString());
    EXPECT_EQ(std::string(null), "");
}

// Map keys split on '/' into nested JSON: "logs/0" and "logs/1" become an array under "logs". The
// keys are written in sorted order with no spaces.
TEST(Variant, MapValuesHoldCompactJsonAndComeBack)
{
    VariantMap map;
    map["name"] = "Ann";
    map["logs/_size"] = 2u;
    map["logs/0"] = 5u;
    map["logs/1"] = 6u;
    Variant v(map);
    EXPECT_EQ(v.type(), Type::Map);
    EXPECT_EQ(v.toString(), R"({"logs":[5,6],"name":"Ann"})");
    // The list's "_size" is not written, so it comes back from the JSON.
    EXPECT_EQ(v.toMap(), map);

    // An empty map prints as "null", as the construction table shows, and reading it back still
    // gives an empty map.
    EXPECT_TRUE(Variant(VariantMap()).toMap().empty());
    EXPECT_TRUE(Variant("{\"a\":1}").toMap().empty()); // a String is no map
    // Text tagged Map that is not valid JSON makes toMap() throw the JSON parser's parse_error,
    // not return an empty map.
    EXPECT_THROW(Variant("{bad", Type::Map).toMap(), nlohmann::json::parse_error);
}

} // namespace
