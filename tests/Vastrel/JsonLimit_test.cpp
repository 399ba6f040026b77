#include "Vastrel/JsonLimit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonLimit, DepthCountsBracketsOutsideStringsOnly)
{
    EXPECT_EQ(0u, JsonLimit::depth("12"));
    EXPECT_EQ(1u, JsonLimit::depth(R"({"a":"[[[[{{{{"})"));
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

} // namespace
