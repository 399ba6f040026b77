#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Static text toolbox: printf-style formatting, hex text of byte strings,
// number and boolean conversions, trimming, case changes and splitting.
// A text is a byte string; case and white space follow the POSIX locale.
// No state: every member may be called from any thread at the same time.
class String
{
public:
    String() = delete;

    // printf-style formatting into a text of any length. A conversion that
    // produces nothing or fails gives the empty text.
    static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Same as format() with an argument list; the list is left unconsumed
    // (copied internally), so the caller may still use it.
    static std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

    // Two upper-case hex digits per byte, no separators; no bytes give "".
    static std::string toHex(const std::vector<uint8_t>& bytes);
    static std::string toHex(const uint8_t* data, std::size_t count);
    // Bytes of hex text of either case without separators; "" gives no bytes.
    // Throws std::invalid_argument "Odd length!" or "Not a hex digit!".
    static std::vector<uint8_t> fromHex(const std::string& text);

    // Reads a signed 64-bit integer from the start of the text. Leading white
    // space and one sign are accepted, reading stops at the first character
    // that cannot continue the number, and a value out of range gives the
    // nearest end of the range.
    // Base 0: "0x" (lower-case x) means hexadecimal, anything else decimal;
    // a leading zero does not make the text octal ("010" is 10).
    // Base 8: octal. Base 16: hexadecimal with an optional 0x/0X prefix.
    // Any other base: decimal.
    // An empty or all-blank text gives 0; a text that does not start with a
    // number ("abc", "-", "0x") throws std::invalid_argument "Not a number!".
    static int64_t toInteger(const std::string& text, int base = 0);
    // The value in lower-case hexadecimal (base 16, negative values as their
    // 64-bit two's complement) or in decimal (any other base), with fill put
    // in front until the text is width characters long; never cut.
    static std::string fromInteger(long long value, int base = 10, int width = 1, char fill = '0');

    // Longest decimal floating-point prefix after leading white space; 0.0
    // when there is none.
    static double toDouble(const std::string& text);
    // printf "%g": six significant digits.
    static std::string fromDouble(double value);
    // True for "on", "true", "high", "1" (any case) and any text starting
    // with "y" or "Y"; false for everything else, "" included.
    static bool toBool(const std::string& text);
    static std::string fromBool(bool value);
    // Non-empty, starts with "+", "-" or a digit, and is a base-10 integer
    // with nothing left over (its size is not checked).
    static bool isNumeric(const std::string& text);

    // ASCII case changes: in place (returns the same text) or on a copy.
    static std::string& toUpper(std::string& text);
    static std::string toUpper(const std::string& text);
    static std::string& toLower(std::string& text);
    static std::string toLower(const std::string& text);

    // Remove white space and NUL characters in place from the front, the
    // back or both ends; return the same text.
    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
    static std::string& trim(std::string& text);
    static std::string trim(const std::string& text);
    // Removes, in place, the last "\n" of the text and then the last "\r".
    static std::string& removeTrailingNewLineChar(std::string& text);
    // Cuts the text in place at the first character that is one of markers.
    static std::string& removeComments(std::string& text, const std::string& markers);

    // Pieces between characters that are any of delimiters; empty pieces are
    // dropped, so "" gives no piece. split() is tokenizeV().
    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);
    // Pieces with separator between them; no pieces give "".
    static std::string join(const std::vector<std::string>& pieces, const std::string& separator);
    // From start, finds the first character that is any of open, skips
    // open.size() characters and returns the text up to the first following
    // character that is any of close (or to the end). "" when no opening
    // character is found.
    static std::string extract(const std::string& text, const std::string& open,
                               const std::string& close, std::size_t start = 0);

    // Copy with the first occurrence of from replaced by to ("" is found at
    // the front).
    static std::string replace(const std::string& text, const std::string& from,
                               const std::string& to);
    // Equality (not order), optionally ignoring ASCII case.
    static bool compare(const std::string& a, const std::string& b, bool ignoreCase = false);
    // Copy without any occurrence of character.
    static std::string erase(const std::string& text, char character);
    // Copy with tab, line feed, carriage return, '"' and '\' written as
    // backslash sequences.
    static std::string escape(const std::string& text);
    // Duration in its largest unit above one: "%.1f months" (30 days),
    // "%.1f days", "%.1f hours", "%.1f mins", else "%u secs".
    static std::string interval(double seconds);
    // Size in decimal units: "%.1f GB", "%.1f MB", else "%.1f KB".
    static std::string bytes(uint64_t count);
};
