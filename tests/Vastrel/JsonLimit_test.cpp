/*
 * Checks JsonLimit's bracket-depth count, depth-bounded parsing and conversion of JSON numbers to
 * 64-bit integers: depth ignores brackets inside strings even in malformed text, parse throws
 * length_error past MaxDepth whether or not parse errors are enabled, and integer truncates toward
 * zero and refuses values no long long holds.
 */
#include "Vastrel/JsonLimit.h"

#include <gtest/gtest.h>

#include <cmath>

#include <stdexcept>
#include <string>

namespace {

// Builds depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonLimit, DepthCountsBracketsOutsideStringsOnly)
{
    EXPECT_EQ(0u, JsonLimit::depth("12"));
    EXPECT_EQ(1u, JsonLimit::depth(R"({"a":"[[[[{{{{"})"));
    // The escaped quote does not end the string, so the ] after it is not counted: [, { and [ give
    // 3.
    EXPECT_EQ(3u, JsonLimit::depth(R"([{"a":["\"]"]}])"));
    EXPECT_EQ(2u, JsonLimit::depth("[[]] ]]] [[")) << "not valid JSON, still counted";
    EXPECT_EQ(200000u, JsonLimit::depth(nested(200000)));
}

TEST(JsonLimit, ParseRefusesNestingBeyondTheBound)
{
    EXPECT_EQ(nlohmann::json::parse(nested(JsonLimit::MaxDepth)), JsonLimit::parse(nested(JsonLimit::MaxDepth)));
    EXPECT_THROW(JsonLimit::parse(nested(JsonLimit::MaxDepth + 1)), std::length_error);
    EXPECT_THROW(JsonLimit::parse(nested(200000), false), std::length_error) << "also without parse errors";
    EXPECT_TRUE(JsonLimit::parse("{", false).is_discarded());
    EXPECT_THROW(JsonLimit::parse("{"), nlohmann::json::parse_error);
}

TEST(JsonLimit, IntegerRefusesFloatsNoIntegerHolds)
{
    EXPECT_EQ(3, JsonLimit::integer(3.9));
    EXPECT_EQ(-3, JsonLimit::integer(-3.9));
    EXPECT_EQ(1, JsonLimit::integer(true));
    EXPECT_EQ(-5, JsonLimit::integer(-5));
    EXPECT_EQ(-9223372036854775807LL - 1, JsonLimit::integer(-9223372036854775808.0));
    // 2^63 is one past the largest long long, while -2^63 above is exactly the smallest and
    // converts.
    for (double d : {9223372036854775808.0, -1e19, 1e300, std::nan("")}) {
        SCOPED_TRACE(d);
        EXPECT_THROW(JsonLimit::integer(d), std::out_of_range);
    }
    EXPECT_THROW(JsonLimit::integer("7"), nlohmann::json::type_error);
}

} // namespace
