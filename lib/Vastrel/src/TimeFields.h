#pragma once

#include <ctime>
#include <string>

// Reading date and time fields from text, shared by Date, Time and DateTime.
namespace TimeFields {

// Reads `text` by the conversions of `format` into `record` (%Y 1-4 digits,
// %y, %m, %d, %H, %M, %S 1-2 digits, %F, %T, %%; whitespace in the format
// matches any run of whitespace; other characters match themselves). Fields
// are written as they are read; reading stops at the first mismatch. Returns
// true when the whole format and the whole text were used.
bool read(const std::string& text, const std::string& format, struct tm& record);

// True when month, day (for its month and year), hour, minute and second of
// the record are in range, so normalising would change nothing.
bool inRange(const struct tm& record);

// strftime into a cleared 128-byte buffer; "" when the result does not fit.
std::string format(const struct tm& record, const std::string& format);

} // namespace TimeFields
