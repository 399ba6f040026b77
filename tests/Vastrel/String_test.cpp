/*
 * Checks the String helpers: printf-style formatting, hex conversion, parsing and printing of
 * integers, doubles and booleans, case changes, trimming, line cleanup, splitting and joining,
 * extraction, replacement, escaping, and unit-scaled text for intervals and byte counts. Most
 * tests are table-driven. An array of cases is looped with SCOPED_TRACE naming the input, so a
 * failing row can be told apart from the others. Errors from fromHex and toInteger are checked by
 * their exact std::invalid_argument message through invalidArgumentText.
 */
#include "Vastrel/String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs f and returns the what() text of a std::invalid_argument it throws. A call that returns
// normally gives "no exception", which never equals an expected message. Any other exception type
// passes through and fails the test.
template <typename F>
std::string invalidArgumentText(F&& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(StringFormat, ResultsAroundTheStackBufferComeBackWhole)
{
    // The lengths bracket 512, so results just below, at and just above that size are all checked
    // to come back uncut, along with the empty and a much longer one.
    for (std::size_t length : {0u, 1u, 511u, 512u, 513u, 2000u}) {
        SCOPED_TRACE(length);
        std::string body(length, 'x');
        EXPECT_EQ(body, String::format("%s", body.c_str()));
    }
    // The long path formats a second time from the start of the arguments.
    std::string big(600, 'a');
    // The 600-character argument sits between an int and a double, so any mix-up in re-reading the
    // arguments would show in the %d or %.1f fields.
    EXPECT_EQ("n=42 " + big + " 3.5", String::format("n=%d %s %.1f", 42, big.c_str(), 3.5));
}

TEST(StringHex, ToHexIsUpperCaseWithoutSeparators)
{
    // Digits come out in upper case, two per byte. The pointer overload reads exactly the given
    // count, so the third byte of raw is ignored.
    EXPECT_EQ("01ABFF", String::toHex(Bytes{0x01, 0xAB, 0xFF}));
    EXPECT_EQ("", String::toHex(Bytes{}));
    const uint8_t raw[] = {0x00, 0x7f, 0x80};
    EXPECT_EQ("007F", String::toHex(raw, 2));
}

TEST(StringHex, FromHexAcceptsBothCasesAndRoundTrips)
{
    // Digits of either case are accepted, and empty text gives no bytes. The round trip covers all
    // 256 byte values.
    EXPECT_EQ((Bytes{0x01, 0xAB, 0xFF}), String::fromHex("01abFF"));
    EXPECT_EQ(Bytes{}, String::fromHex(""));
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(all, String::fromHex(String::toHex(all)));
}

TEST(StringHex, FromHexRejectsMalformedText)
{
    struct Case { std::string text; const char* message; };
    // Each row pairs bad text with the message expected. The "s" literal keeps the embedded NUL,
    // so "00\0" "0" has an even length of four and fails on the NUL as a non-digit.
    const Case cases[] = {
        {"ABC", "Odd length!"},
        {"A", "Odd length!"},
        {"0x12", "Not a hex digit!"},
        {"12 3", "Not a hex digit!"},
        {"12 34", "Odd length!"}, // five characters: the length is checked first
        {"12:345", "Not a hex digit!"},
        {"1G", "Not a hex digit!"},
        {"00\0"s "0", "Not a hex digit!"},
        {"GGG", "Odd length!"}, // length is checked before any digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.message, invalidArgumentText([&] { String::fromHex(c.text); }));
    }
}

TEST(StringInteger, ToIntegerReadsEachBase)
{
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case { std::string text; int base; int64_t value; };
    // Rules these rows fix for base 0. Only a lower-case "0x" marks hexadecimal, and a leading
    // zero stays decimal. Reading stops at the first character that cannot continue the number, so
    // "-0x10" gives the "0" before the x. Leading white space is skipped, and empty or blank text
    // gives 0. Values beyond int64 saturate at max or min. Base 16 accepts either prefix case. Any
    // base other than 0, 8 or 16 is read as decimal, e.g. "12" in base 2 gives 12.
    const Case cases[] = {
        // Base 0: "0x" is hexadecimal, everything else decimal.
        {"0x1F", 0, 31},
        {"0x1f", 0, 31},
        {"0", 0, 0},
        {"010", 0, 10}, // a leading zero is no octal marker
        {"08", 0, 8},
        {"09", 0, 9},
        {"-010", 0, -10},
        {"0X1F", 0, 0}, // upper-case X is no prefix: "0" then junk
        {"0x", 0, 0},
        {"-5", 0, -5},
        {"+7", 0, 7},
        {"-0x10", 0, 0},
        {"12abc", 0, 12},
        {"  42", 0, 42},
        {"\t42\n", 0, 42},
        {"", 0, 0},
        {"   ", 0, 0},
        {"9223372036854775807", 0, max},
        {"-9223372036854775808", 0, min},
        {"99999999999999999999", 0, max},
        {"-99999999999999999999", 0, min},
        {"0xffffffffffffffffff", 0, max},
        // Base 16 with or without a prefix of either case.
        {"1F", 16, 31},
        {"0x1f", 16, 31},
        {"0X1F", 16, 31},
        {"-ff", 16, -255},
        {"0xg", 16, 0},
        {"0x", 16, 0},
        // Base 8 is read as asked.
        {"777", 8, 511},
        {"010", 8, 8},
        // Any other base is decimal.
        {"12", 2, 12},
        {"010", 10, 10},
        {"0x1F", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
        EXPECT_EQ(c.value, String::toInteger(c.text, c.base));
    }
}

TEST(StringInteger, ToIntegerRejectsTextThatIsNoNumber)
{
    struct Case { std::string text; int base; };
    // Every row lacks a digit valid for its base right after the optional white space and one
    // sign, so each throws. Empty text, by contrast, returns 0 in the table above.
    const Case cases[] = {
        {"abc", 0}, {"-", 0}, {"+", 0}, {"- 1", 0}, {" x1", 0}, {"--1", 0},
        {"g", 16}, {"9", 8}, {".5", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
        EXPECT_EQ("Not a number!", invalidArgumentText([&] { String::toInteger(c.text, c.base); }));
    }
}

TEST(StringInteger, FromIntegerPadsButNeverCuts)
{
    struct Case { long long value; int base; int width; char fill; const char* text; };
    // Width pads on the left with the fill character and never truncates. Hex digits are lower
    // case, and a negative value in base 16 prints as its 64-bit two's complement. Padding goes
    // before the minus sign, so -5 at width 4 gives "00-5". The minimum long long prints in full.
    const Case cases[] = {
        {255, 16, 4, '0', "00ff"},
        {-1, 16, 1, '0', "ffffffffffffffff"},
        {-5, 10, 4, '0', "00-5"},
        {12345, 10, 2, '0', "12345"},
        {0, 10, 1, '0', "0"},
        {0xABCDEF, 16, 6, '0', "abcdef"},
        {10, 16, 2, '0', "0a"},
        {7, 8, 3, ' ', "  7"}, // base 8 is decimal
        {std::numeric_limits<long long>::min(), 10, 1, '0', "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, String::fromInteger(c.value, c.base, c.width, c.fill));
    }
}

TEST(StringDouble, ReadsTheLongestNumberPrefixAndWritesPercentG)
{
    struct Case { const char* text; double value; };
    // Parsing takes the longest valid number prefix. An exponent without digits ("1e", "1e+") is
    // left off, and text with no digits gives 0.
    const Case cases[] = {
        {"2.5e3x", 2500.0}, {"x", 0.0}, {"", 0.0}, {"  -1.25", -1.25}, {"1e", 1.0},
        {"1e+", 1.0}, {".5", 0.5}, {"5.", 5.0}, {".", 0.0}, {"3E-2", 0.03}, {"+", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(c.value, String::toDouble(c.text));
    }
    // %g keeps 6 significant digits and switches to exponent form for exponents below -4 or from 6
    // up. So 1234567 becomes "1.23457e+06" and 0.00001 becomes "1e-05", while 100 stays "100".
    EXPECT_EQ("0.5", String::fromDouble(0.5));
    EXPECT_EQ("100", String::fromDouble(100.0));
    EXPECT_EQ("1.23457e+06", String::fromDouble(1234567.0));
    EXPECT_EQ("1e-05", String::fromDouble(0.00001));
}

TEST(StringBool, ToBoolKnowsItsWords)
{
    // Words match in any case, and "Yesterday" counts as true, so the text need not equal the word
    // in full. Among digits only "1" is true, and no white space is skipped (" 1" is false).
    for (const char* text : {"ON", "True", "HIGH", "1", "yes", "y", "YES", "Yesterday"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(String::toBool(text));
    }
    for (const char* text : {"0", "off", "no", "false", "2", "", " 1", "enable"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(String::toBool(text));
    }
    EXPECT_EQ("true", String::fromBool(true));
    EXPECT_EQ("false", String::fromBool(false));
}

TEST(StringNumeric, IsNumericWantsAWholeDecimalInteger)
{
    // An optional single sign followed only by decimal digits is accepted, at any length: the
    // 23-digit row exceeds every integer type. Spaces, a decimal point, hex prefixes and letters
    // are rejected.
    for (const char* text : {"12", "-3", "+7", "0", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(String::isNumeric(text));
    }
    for (const char* text : {"", "-", "+", "1.5", " 1", "1 ", "0x1", "1a", "--1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(String::isNumeric(text));
    }
}

TEST(StringCase, ChangesAsciiLettersInPlaceOrOnACopy)
{
    // The non-const overload changes the string in place and returns a reference to it, as the
    // address check shows. Byte 0xe4 lies outside ASCII and stays as it is.
    std::string text = "aBc-\xe4";
    EXPECT_EQ(&text, &String::toUpper(text));
    EXPECT_EQ("ABC-\xe4", text);
    EXPECT_EQ("abc-\xe4", String::toLower(text));

    // The const overloads return changed copies and leave the original untouched.
    const std::string fixed = "MiXeD";
    EXPECT_EQ("mixed", String::toLower(fixed));
    EXPECT_EQ("MIXED", String::toUpper(fixed));
    EXPECT_EQ("MiXeD", fixed);
}

TEST(StringTrim, RemovesWhiteSpaceAndNul)
{
    struct Case { std::string text; std::string left; std::string right; std::string both; };
    // NUL counts as white space together with space, tab, CR, LF, VT and FF. The "s" literals keep
    // embedded NULs inside the std::string.
    const Case cases[] = {
        {" \t\0abc\r\n"s, "abc\r\n", " \t\0abc"s, "abc"},
        {"  ", "", "", ""},
        {"", "", "", ""},
        {"a b", "a b", "a b", "a b"},
        {"\v\fx\0"s, "x\0"s, "\v\fx", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String::escape(c.text));
        // Separate copies per call because the non-const overloads trim in place, which the check
        // that b equals both afterwards confirms.
        std::string l = c.text, r = c.text, b = c.text;
        EXPECT_EQ(c.left, String::ltrim(l));
        EXPECT_EQ(c.right, String::rtrim(r));
        EXPECT_EQ(c.both, String::trim(b));
        EXPECT_EQ(c.both, b);
        const std::string fixed = c.text;
        EXPECT_EQ(c.both, String::trim(fixed));
    }
}

TEST(StringLines, RemovesLineEndsAndComments)
{
    struct Case { std::string text; std::string result; };
    // Every CR is removed wherever it sits ("a\rb\n" gives "ab"), but only one trailing LF ("\n\n"
    // gives "\n").
    const Case lines[] = {
        {"abc\r\n", "abc"}, {"abc\n", "abc"}, {"abc", "abc"}, {"a\rb\n", "ab"}, {"\n\n", "\n"},
    };
    for (const Case& c : lines) {
        SCOPED_TRACE(String::escape(c.text));
        std::string text = c.text;
        EXPECT_EQ(c.result, String::removeTrailingNewLineChar(text));
    }
    std::string line = "key=value # note ; more";
    // The comment set lists single characters. Text is cut at the first of them, and the space
    // before it is kept.
    EXPECT_EQ("key=value ", String::removeComments(line, "#;"));
    std::string plain = "no comment";
    EXPECT_EQ("no comment", String::removeComments(plain, "#"));
}

TEST(StringSplit, DropsEmptyPieces)
{
    struct Case { std::string text; std::string delimiters; std::vector<std::string> pieces; };
    // Delimiters are a set of characters, and empty pieces are dropped, so leading, trailing and
    // repeated delimiters add nothing. The three split forms must agree on every row.
    const Case cases[] = {
        {"/a//b/", "/", {"a", "b"}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"pexo/rfid/card/read", "/", {"pexo", "rfid", "card", "read"}},
        {"1.2v3", "v.", {"1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.pieces, String::tokenizeV(c.text, c.delimiters));
        EXPECT_EQ(c.pieces, String::split(c.text, c.delimiters));
        std::list<std::string> list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(c.pieces, std::vector<std::string>(list.begin(), list.end()));
    }
    // join puts the separator only between items, so one item or none yields no separator.
    EXPECT_EQ("a, b, c", String::join({"a", "b", "c"}, ", "));
    EXPECT_EQ("a", String::join({"a"}, "/"));
    EXPECT_EQ("", String::join({}, "/"));
}

TEST(StringExtract, TakesTheTextBetweenMarkers)
{
    // The optional fourth argument is a start position. At 3 the search skips "[a]" and finds "b".
    // A missing closing marker returns the rest of the text, while a missing opener or one at the
    // very end returns "".
    EXPECT_EQ("value", String::extract("key=[value] rest", "[", "]"));
    EXPECT_EQ("b", String::extract("[a] [b]", "[", "]", 3));
    EXPECT_EQ("open end", String::extract("(open end", "(", ")"));
    EXPECT_EQ("", String::extract("no markers", "[", "]"));
    EXPECT_EQ("", String::extract("ends with [", "[", "]"));
    // The opening text is a set of characters; its length is what is skipped.
    EXPECT_EQ("x", String::extract("a<<x>", "<<", ">"));
}

TEST(StringReplace, ReplacesOnlyTheFirstOccurrence)
{
    // Only the first match is replaced. An empty search text matches at position 0, so the
    // replacement is inserted at the front.
    EXPECT_EQ("a+b-c", String::replace("a-b-c", "-", "+"));
    EXPECT_EQ("abc", String::replace("abc", "x", "y"));
    EXPECT_EQ("xabc", String::replace("abc", "", "x"));
    EXPECT_EQ("", String::replace("abc", "abc", ""));
}

TEST(StringOther, CompareEraseAndEscape)
{
    // The third argument ignores case, but lengths must still match.
    EXPECT_TRUE(String::compare("abc", "abc"));
    EXPECT_FALSE(String::compare("abc", "ABC"));
    EXPECT_TRUE(String::compare("abc", "ABC", true));
    EXPECT_FALSE(String::compare("abc", "abcd", true));
    EXPECT_EQ("abc", String::erase("a-b-c-", '-'));
    // Tab, double quote, backslash, LF and CR become backslash sequences. Other control bytes such
    // as 0x01 and 0x7f pass through unchanged.
    EXPECT_EQ("a\\tb\\\"c\\\\d\\ne\\r", String::escape("a\tb\"c\\d\ne\r"));
    EXPECT_EQ("\x01plain\x7f", String::escape("\x01plain\x7f"));
}

TEST(StringOther, IntervalAndBytesPickTheLargestUnit)
{
    struct Case { double seconds; const char* text; };
    // Boundaries read off the rows: up to 60 seconds gives whole "secs", then minutes with one
    // decimal up to 3600 inclusive, hours up to 86400 inclusive, days up to 2592000 inclusive,
    // then months of 30 days (5184000 / 2592000 = 2.0).
    const Case intervals[] = {
        {30, "30 secs"}, {60, "60 secs"}, {61, "1.0 mins"}, {3600, "60.0 mins"},
        {86400, "24.0 hours"}, {90000, "1.0 days"}, {2592000, "30.0 days"},
        {5184000, "2.0 months"}, {0, "0 secs"},
    };
    for (const Case& c : intervals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, String::interval(c.seconds));
    }
    struct Size { uint64_t count; const char* text; };
    // Units step by 1000, not 1024, with KB as the smallest unit. 1000000 stays "1000.0 KB"
    // because each limit is inclusive, and 2500000000 / 1e9 gives "2.5 GB".
    const Size sizes[] = {
        {500, "0.5 KB"}, {1000000, "1000.0 KB"}, {1500000, "1.5 MB"},
        {1000000000, "1000.0 MB"}, {2500000000ull, "2.5 GB"}, {0, "0.0 KB"},
    };
    for (const Size& c : sizes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, String::bytes(c.count));
    }
}
