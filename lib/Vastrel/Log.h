#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The process-wide logger: printf-style lines to syslog (facility LOCAL1),
// optionally copied to stderr and coloured. Each line starts with
// "[%9.03f] " (seconds since the last open) or, in logfmt mode, with
// "ts=<UTC time> level=<level> ". Nothing is reported on failure.
class Log
{
public:
    enum class Level : int
    {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3,
    };

    // Opens the system log. `ident` is not copied and must stay valid while
    // the log is open. toStderr copies every line that passes the level to
    // standard error; color wraps messages in terminal colour codes.
    // Restarts the seconds of the prefix. Always true.
    static bool open(const char* ident, bool toStderr, bool color);
    // Always true.
    static bool close();

    // Drops messages less severe than `level`.
    static void setLevel(Level level);
    // Whether a line at `level` is kept: callers skip building the
    // arguments of one that is not.
    static bool enabled(Level level);
    // Switches to the "ts=%s level=%s " prefix.
    static void setLogfmt(bool enable);

    // "error", "warn", "info", "debug", or "<unknown-level(N)>".
    static std::string levelToStr(Level level);

    // Core of every call: formats with the caller's arguments.
    static void vprint(Level level, const char* format, va_list args);
    static void print(Level level, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // Logs a ready text; "%" in it is printed unchanged.
    static void print(Level level, const std::string& text);

    // Bytes of outside text that cut() keeps.
    static constexpr std::size_t OutsideTextLimit = 256;
    // Outside text (a payload, a topic, a parser's message, a peer's answer,
    // a card's text) as it may go into a line or an error text: longer text
    // is cut at a character boundary and ends "... (<size> bytes)". A line
    // too long for one syslog datagram holds every thread that logs.
    static std::string cut(const std::string& text, std::size_t limit = OutsideTextLimit);
    // Bytes of a whole line (prefix and colour codes included) that go out;
    // a longer one is cut by the same rule. Far above any line of our own
    // (the widest, a full SAM key table, holds some 20 kB), yet within one
    // syslog datagram: it bounds what a path that forgot to cut outside
    // text can send.
    static constexpr std::size_t LineLimit = 65536;

    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
