/*
 * Provides string helpers built on locale-independent ASCII tests: printf-style formatting into
 * std::string, hex and number conversion, case folding, trimming, tokenizing, and readable
 * durations and sizes. The file-local character tests at the top are shared by all the
 * conversions. tokenize, tokenizeV and split all run through one template, so they split text the
 * same way. The number parsers read a valid leading prefix and ignore whatever follows it.
 */
#include "Vastrel/String.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace {

// These digits are upper case, so toHex() output is upper case too.
const char hexDigits[] = "0123456789ABCDEF";

// White space of the POSIX locale, plus NUL for trimming.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isTrimmed(char c)
{
    return isBlank(c) || c == '\0';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Value of c as a digit, or 99 when it is none.
int digitValue(char c)
{
    // 99 exceeds every radix in use, so a single >= radix or > 15 test rejects both non-digits and
    // digits too large for the base, such as '9' in base 8.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Collects the runs between delimiter characters and skips empty runs, so "a,,b," with "," gives
// "a" and "b" and an empty text gives nothing. Each character of delimiters counts as a delimiter
// on its own.
template <typename Container>
void tokenizeInto(const std::string& text, const std::string& delimiters, Container& out)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(delimiters, pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            out.emplace_back(text, pos, end - pos);
        pos = end + 1;
    }
}

} // namespace

std::string String::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = vformat(format, args);
    va_end(args);
    return result;
}

std::string String::vformat(const char* format, va_list args)
{
    // Most lines fit the stack buffer; only longer ones are formatted twice.
    char buffer[512];
    va_list copy;
    // The list is copied for each pass because vsnprintf consumes it, and the caller's list must
    // stay usable for the second pass.
    va_copy(copy, args);
    int needed = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    // Zero covers an empty result and a negative count covers an encoding error; both give an
    // empty string.
    if (needed <= 0)
        return std::string();
    if (static_cast<std::size_t>(needed) < sizeof(buffer))
        return std::string(buffer, static_cast<std::size_t>(needed));

    std::string result(static_cast<std::size_t>(needed), '\0');
    va_copy(copy, args);
    // size()+1 lets vsnprintf put its terminating NUL in the slot std::string keeps past the end,
    // so all needed characters fit.
    int written = std::vsnprintf(&result[0], result.size() + 1, format, copy);
    va_end(copy);
    if (written != needed)
        return std::string();
    return result;
}

std::string String::toHex(const std::vector<uint8_t>& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Each byte gives two digits, high nibble first, so {0x3A, 0x05} gives "3A05".
std::string String::toHex(const uint8_t* data, std::size_t count)
{
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += hexDigits[data[i] >> 4];
        text += hexDigits[data[i] & 0x0F];
    }
    return text;
}

// Decoding is case-insensitive: "3a" and "3A" both give 0x3A. An odd length or any non-hex
// character throws invalid_argument, so no partial result is ever returned.
std::vector<uint8_t> String::fromHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument("Odd length!");
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digitValue(upper(text[i]));
        int low = digitValue(upper(text[i + 1]));
        if (high > 15 || low > 15)
            throw std::invalid_argument("Not a hex digit!");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Parses a signed 64-bit integer from the start of text. Base 0 picks 16 only when text itself
// begins with "0x", 8 and 16 are honoured, and any other base means 10. Leading blanks are
// skipped, and a blank or empty text gives 0. At least one digit must follow the sign or prefix,
// and parsing stops at the first character that is not a digit of the radix, so "12ab" in base 10
// gives 12.
int64_t String::toInteger(const std::string& text, int base)
{
    int radix = 10;
    if (base == 0)
        radix = (text.size() >= 2 && text[0] == '0' && text[1] == 'x') ? 16 : 10;
    else if (base == 8 || base == 16)
        radix = base;

    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && isBlank(text[i]))
        ++i;
    if (i == n)
        return 0; // nothing given

    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    // The 0x prefix is skipped only when a hex digit follows it, so "0x" alone parses as 0 and
    // stops at the x.
    if (radix == 16 && i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')
        && digitValue(text[i + 2]) < 16)
        i += 2;
    if (i >= n || digitValue(text[i]) >= radix)
        throw std::invalid_argument("Not a number!");

    // Accumulate the magnitude, saturating at the end of the signed range.
    const uint64_t limit = negative ? uint64_t(1) << 63
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < n; ++i) {
        int digit = digitValue(text[i]);
        if (digit >= radix)
            break;
        if (saturated)
            continue;
        // Tests whether magnitude*radix+digit would exceed limit without overflowing. Once over,
        // the value sticks at the limit and the remaining digits are only consumed. For example,
        // "9223372036854775808" gives INT64_MAX, and "-9223372036854775808" reaches exactly 2^63,
        // which is returned as INT64_MIN.
        if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(radix)) {
            magnitude = limit;
            saturated = true;
        } else {
            magnitude = magnitude * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        }
    }
    if (!negative)
        return static_cast<int64_t>(magnitude);
    if (magnitude == uint64_t(1) << 63)
        return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
}

// Base 16 prints the two's-complement bits in lower case, so -1 gives "ffffffffffffffff"; any
// other base prints decimal. Padding goes on the left up to width, so 255 in base 16 with width 4
// and '0' gives "00ff". A longer result is never cut.
std::string String::fromInteger(long long value, int base, int width, char fill)
{
    std::string digits = base == 16 ? format("%llx", static_cast<unsigned long long>(value))
                                    : format("%lld", value);
    if (width > 0 && digits.size() < static_cast<std::size_t>(width))
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), fill);
    return digits;
}

double String::toDouble(const std::string& text)
{
    // Find the longest prefix of the form [sign] digits [. digits] [e [sign] digits].
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && isBlank(text[i]))
        ++i;
    const std::size_t begin = i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissaDigits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++mantissaDigits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0)
        return 0.0;
    std::size_t end = i;
    // An exponent counts only when a digit follows it, so "2e" and "2e+" give 2.
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j]))
                ++j;
            end = j;
        }
    }
    // strtod sees only the checked prefix, so forms it would otherwise accept, such as hex, "inf"
    // or "nan", give 0 here, while "1.5e3x" gives 1500.
    std::string number = text.substr(begin, end - begin);
    return std::strtod(number.c_str(), nullptr);
}

// %g keeps six significant digits: 1234567.0 gives "1.23457e+06" and 0.5 gives "0.5".
std::string String::fromDouble(double value)
{
    return format("%g", value);
}

// The test is case-insensitive. "on", "true", "high", "1" and any word starting with y (such as
// "Yes") are true; everything else, including "2" and the empty string, is false.
bool String::toBool(const std::string& text)
{
    std::string word = toLower(text);
    return word == "on" || word == "true" || word == "high" || word == "1"
        || (!word.empty() && word[0] == 'y');
}

std::string String::fromBool(bool value)
{
    return value ? "true" : "false";
}

// Accepts an optional sign followed by at least one ASCII digit and nothing else, so "-12" passes
// while "+", "", "1.5" and " 1" fail. toJson() relies on this to tell array indices from member
// names.
bool String::isNumeric(const std::string& text)
{
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        i = 1;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i)
        if (!isDigit(text[i]))
            return false;
    return true;
}

std::string& String::toUpper(std::string& text)
{
    for (char& c : text)
        c = upper(c);
    return text;
}

std::string String::toUpper(const std::string& text)
{
    std::string copy = text;
    return toUpper(copy);
}

std::string& String::toLower(std::string& text)
{
    for (char& c : text)
        c = lower(c);
    return text;
}

std::string String::toLower(const std::string& text)
{
    std::string copy = text;
    return toLower(copy);
}

std::string& String::ltrim(std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && isTrimmed(text[i]))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& String::rtrim(std::string& text)
{
    std::size_t n = text.size();
    while (n > 0 && isTrimmed(text[n - 1]))
        --n;
    text.erase(n);
    return text;
}

// Trims blanks and NUL characters from both ends, so an all-blank text becomes empty.
std::string& String::trim(std::string& text)
{
    return ltrim(rtrim(text));
}

std::string String::trim(const std::string& text)
{
    std::string copy = text;
    return trim(copy);
}

// Removes the last '\n' and then the last '\r', wherever each sits, so "line\r\n" becomes "line".
std::string& String::removeTrailingNewLineChar(std::string& text)
{
    std::size_t pos = text.rfind('\n');
    if (pos != std::string::npos)
        text.erase(pos, 1);
    pos = text.rfind('\r');
    if (pos != std::string::npos)
        text.erase(pos, 1);
    return text;
}

// Cuts the text at the first character found from markers, so "a=1 # c" with "#;" becomes "a=1 ",
// keeping the trailing blank.
std::string& String::removeComments(std::string& text, const std::string& markers)
{
    std::size_t pos = text.find_first_of(markers);
    if (pos != std::string::npos)
        text.erase(pos);
    return text;
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters)
{
    std::list<std::string> pieces;
    tokenizeInto(text, delimiters, pieces);
    return pieces;
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    tokenizeInto(text, delimiters, pieces);
    return pieces;
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters)
{
    return tokenizeV(text, delimiters);
}

std::string String::join(const std::vector<std::string>& pieces, const std::string& separator)
{
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            text += separator;
        text += pieces[i];
    }
    return text;
}

std::string String::extract(const std::string& text, const std::string& open,
                            const std::string& close, std::size_t start)
{
    std::size_t pos = text.find_first_of(open, start);
    if (pos == std::string::npos)
        return std::string();
    pos += open.size();
    if (pos >= text.size())
        return std::string();
    std::size_t end = text.find_first_of(close, pos);
    if (end == std::string::npos)
        end = text.size();
    return text.substr(pos, end - pos);
}

// Only the first occurrence of from is replaced, so replacing "a" with "b" in "aa" gives "ba".
std::string String::replace(const std::string& text, const std::string& from,
                            const std::string& to)
{
    std::string copy = text;
    std::size_t pos = copy.find(from);
    if (pos != std::string::npos)
        copy.replace(pos, from.size(), to);
    return copy;
}

// Lengths are compared first, and ignoreCase folds only ASCII letters.
bool String::compare(const std::string& a, const std::string& b, bool ignoreCase)
{
    if (a.size() != b.size())
        return false;
    if (!ignoreCase)
        return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string String::erase(const std::string& text, char character)
{
    std::string copy;
    copy.reserve(text.size());
    for (char c : text)
        if (c != character)
            copy += c;
    return copy;
}

// Escapes tab, newline, carriage return, double quote and backslash; other control characters pass
// through unchanged.
std::string String::escape(const std::string& text)
{
    std::string copy;
    copy.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t': copy += "\\t"; break;
        case '\n': copy += "\\n"; break;
        case '\r': copy += "\\r"; break;
        case '"': copy += "\\\""; break;
        case '\\': copy += "\\\\"; break;
        default: copy += c; break;
        }
    }
    return copy;
}

// Picks the largest unit of which more than one whole is present, taking 30 days as a month. So 90
// gives "1.5 mins", while exactly 60 gives "60 secs" because the test is strict.
std::string String::interval(double seconds)
{
    if (seconds / 2592000.0 > 1.0)
        return format("%.1f months", seconds / 2592000.0);
    if (seconds / 86400.0 > 1.0)
        return format("%.1f days", seconds / 86400.0);
    if (seconds / 3600.0 > 1.0)
        return format("%.1f hours", seconds / 3600.0);
    if (seconds / 60.0 > 1.0)
        return format("%.1f mins", seconds / 60.0);
    return format("%lld secs", static_cast<long long>(seconds));
}

// Uses decimal units, and every count up to 1000000 is shown in KB: 1500 gives "1.5 KB", 999 gives
// "1.0 KB" and 1000000 gives "1000.0 KB".
std::string String::bytes(uint64_t count)
{
    const double value = static_cast<double>(count);
    if (value / 1000000000.0 > 1.0)
        return format("%.1f GB", value / 1000000000.0);
    if (value / 1000000.0 > 1.0)
        return format("%.1f MB", value / 1000000.0);
    return format("%.1f KB", value / 1000.0);
}
