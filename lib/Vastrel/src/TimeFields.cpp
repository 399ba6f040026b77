/*
 * Reads date and time fields from text by a small subset of strftime conversions and writes them
 * into a struct tm. It also checks a record's calendar ranges and formats a record with strftime.
 * read() walks the format and the text together through readFormat. readFormat calls readNumber
 * for each numeric conversion and calls itself again for %F and %T.
 */
#include "TimeFields.h"

#include <cctype>
#include <cstring>

namespace {

// Reads 1..maxDigits decimal digits into value, within [lo, hi].
bool readNumber(const char*& p, int maxDigits, int lo, int hi, int& value)
{
    int n = 0;
    int v = 0;
    // At most maxDigits digits are taken, so "20245" read by %Y yields 2024 and leaves "5" for the
    // rest of the format.
    while (n < maxDigits && isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    // "13" for %m fails here, as does a field with no digits, and value is left untouched in both
    // cases.
    if (n == 0 || v < lo || v > hi)
        return false;
    value = v;
    return true;
}

bool readFormat(const char*& p, const char* f, struct tm& t)
{
    while (*f != '\0') {
        if (isspace(static_cast<unsigned char>(*f))) {
            while (isspace(static_cast<unsigned char>(*p)))
                ++p;
            ++f;
            continue;
        }
        if (*f != '%') {
            if (*p != *f)
                return false;
            ++p;
            ++f;
            continue;
        }
        ++f;
        int v = 0;
        switch (*f) {
        case 'Y':
            if (!readNumber(p, 4, 0, 9999, v))
                return false;
            t.tm_year = v - 1900;
            break;
        case 'y':
            // POSIX: 69-99 are 1969-1999, 00-68 are 2000-2068.
            if (!readNumber(p, 2, 0, 99, v))
                return false;
            // "05" gives tm_year 105, that is 2005, and "75" gives 75, that is 1975.
            t.tm_year = v < 69 ? v + 100 : v;
            break;
        case 'm':
            if (!readNumber(p, 2, 1, 12, v))
                return false;
            t.tm_mon = v - 1;
            break;
        case 'd':
            if (!readNumber(p, 2, 1, 31, v))
                return false;
            t.tm_mday = v;
            break;
        case 'H':
            if (!readNumber(p, 2, 0, 23, v))
                return false;
            t.tm_hour = v;
            break;
        case 'M':
            if (!readNumber(p, 2, 0, 59, v))
                return false;
            t.tm_min = v;
            break;
        case 'S':
            if (!readNumber(p, 2, 0, 61, v))
                return false;
            t.tm_sec = v;
            break;
        case 'F':
            // The nested call advances the same text pointer, so text after the date is matched by
            // the rest of this format.
            if (!readFormat(p, "%Y-%m-%d", t))
                return false;
            break;
        case 'T':
            if (!readFormat(p, "%H:%M:%S", t))
                return false;
            break;
        case '%':
            if (*p != '%')
                return false;
            ++p;
            break;
        default:
            // A lone "%" at the end of the format lands here on its terminating zero, so the loop
            // never reads past the format.
            return false;
        }
        ++f;
    }
    return true;
}

bool leap(int year)
{
    // 2024 and 2000 are leap years; 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

namespace TimeFields {

bool read(const std::string& text, const std::string& format, struct tm& record)
{
    const char* p = text.c_str();
    if (!readFormat(p, format.c_str(), record))
        return false;
    return *p == '\0';
}

bool inRange(const struct tm& t)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.tm_mon < 0 || t.tm_mon > 11)
        return false;
    int year = t.tm_year + 1900;
    int max = days[t.tm_mon] + (t.tm_mon == 1 && leap(year) ? 1 : 0);
    // Seconds stop at 59, so a "60" that %S accepted fails here.
    return t.tm_mday >= 1 && t.tm_mday <= max && t.tm_hour >= 0 && t.tm_hour <= 23 &&
           t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

std::string format(const struct tm& record, const std::string& format)
{
    char buf[128];
    memset(buf, 0, sizeof buf);
    // strftime returns 0 both when the result does not fit and when it is empty, so both give "".
    if (strftime(buf, sizeof buf, format.c_str(), &record) == 0)
        return std::string();
    return std::string(buf);
}

} // namespace TimeFields
