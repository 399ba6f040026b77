/*
 * Formats log lines and sends them to syslog, with an optional copy of each line on standard
 * error. open, setLevel and setLogfmt set process-wide atomics that every thread reads. Each print
 * checks the level first, then adds either an elapsed-seconds stamp or logfmt ts and level fields,
 * can wrap the text in a per-level color, and shortens lines over LineLimit before sending. The
 * format-string path builds the prefix into the pattern, so the text is formatted only once.
 */
#include "Vastrel/Log.h"

#include "Vastrel/Clock.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <atomic>
#include <cerrno>
#include <syslog.h>
#include <unistd.h>

namespace {

// Written at start-up by open()/setLogfmt(), read by every thread.
std::atomic<double> time_start(0.0);
std::atomic<bool> Log_colorEnable(false);
std::atomic<bool> logfmt_mode(false);
std::atomic<int> priority_limit(LOG_DEBUG);
// The standard-error copy is ours rather than LOG_PERROR's, which costs the C
// library an fstat and an lseek before every write.
std::atomic<bool> copy_to_stderr(false);
std::atomic<const char*> log_ident(nullptr);

const char* const ResetColor = "\x1b[39m";

int priorityOf(Log::Level level)
{
    switch (level) {
    case Log::Level::Error:
        return LOG_ERR;
    case Log::Level::Warning:
        return LOG_WARNING;
    case Log::Level::Info:
        return LOG_INFO;
    case Log::Level::Debug:
        return LOG_DEBUG;
    }
    // Reached only for a value outside the enumerators.
    return LOG_DEBUG;
}

const char* colorOf(Log::Level level)
{
    switch (level) {
    case Log::Level::Error:
        return "\x1b[31m";
    case Log::Level::Warning:
        return "\x1b[33m";
    case Log::Level::Info:
        return "\x1b[39m";
    case Log::Level::Debug:
        return "\x1b[35m";
    }
    return "";
}

std::string Log_formatColor(Log::Level level, const char* text)
{
    std::string result = colorOf(level);
    result += text;
    result += ResetColor;
    return result;
}

// The prefix holds no '%', so prefix + format is still a valid format.
std::string composeLine(Log::Level level, const char* text)
{
    std::string line;
    if (logfmt_mode.load()) {
        std::string ts = DateTime().currentDateTimeUTC().toString("%Y-%m-%dT%H:%M:%S");
        line = String::format("ts=%s level=%s ", ts.c_str(), Log::levelToStr(level).c_str());
    } else {
        // Milliseconds since open shown as seconds with three decimals in a width of nine, so 1234
        // ms gives "[    1.234] ".
        line = String::format("[%9.03f] ", Clock::elapsedMillis(time_start.load()) / 1000.0);
    }
    if (Log_colorEnable.load())
        line += Log_formatColor(level, text);
    else
        line += text;
    return line;
}

bool passes(Log::Level level)
{
    // syslog priorities grow as severity falls, so a level passes when its number is at most the
    // limit.
    return priorityOf(level) <= priority_limit.load(std::memory_order_relaxed);
}

// A line too long for one datagram makes syslog fall back to the console,
// under its lock: every thread that logs waits for the whole text.
std::string bounded(const std::string& text)
{
    std::string line = Log::cut(text, Log::LineLimit);
    // Cutting drops the color reset at the end of the text, so it is added again.
    if (Log_colorEnable.load())
        line += ResetColor;
    return line;
}

void send(Log::Level level, const std::string& text)
{
    syslog(priorityOf(level), "%s", text.c_str());
    if (!copy_to_stderr.load())
        return;
    // One write per line, so lines from several threads do not mix.
    const char* ident = log_ident.load();
    // The ident is the pointer given to open, or null before open.
    std::string line = ident != nullptr ? std::string(ident) + ": " + text : text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    Utils::writeAll(STDERR_FILENO, line);
}

void emit(Log::Level level, const std::string& text)
{
    if (text.size() > Log::LineLimit)
        send(level, bounded(text));
    else
        send(level, text);
}

} // namespace

bool Log::open(const char* ident, bool toStderr, bool color)
{
    closelog();
    // LOG_CONS writes to the console when syslog cannot be reached; LOG_NDELAY opens the
    // connection at once.
    openlog(ident, LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
    // Only the pointer is stored, so the ident text must outlive any logging.
    log_ident.store(ident);
    copy_to_stderr.store(toStderr);
    Log_colorEnable.store(color);
    time_start.store(Clock::millis());
    return true;
}

bool Log::close()
{
    closelog();
    return true;
}

void Log::setLevel(Level level)
{
    // Sets both the C library mask and the local limit; the local one lets passes skip formatting.
    setlogmask(LOG_UPTO(priorityOf(level)));
    priority_limit.store(priorityOf(level));
}

bool Log::enabled(Level level)
{
    return passes(level);
}

void Log::setLogfmt(bool enable)
{
    logfmt_mode.store(enable);
}

std::string Log::levelToStr(Level level)
{
    switch (level) {
    case Level::Error:
        return "error";
    case Level::Warning:
        return "warn";
    case Level::Info:
        return "info";
    case Level::Debug:
        return "debug";
    }
    return String::format("<unknown-level(%d)>", static_cast<int>(level));
}

void Log::vprint(Level level, const char* format, va_list args)
{
    // A line nobody will see is not formatted.
    if (!passes(level))
        return;
    // Building the prefix calls the clock and the formatter, either of which may change errno, so
    // restoring it keeps %m reporting the caller's error.
    int savedErrno = errno; // for "%m"
    std::string pattern = composeLine(level, format != nullptr ? format : "");
    errno = savedErrno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::string text = String::vformat(pattern.c_str(), args);
#pragma GCC diagnostic pop
    // An empty result sends nothing.
    if (text.empty())
        return;
    emit(level, text);
}

void Log::print(Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

void Log::print(Level level, const std::string& text)
{
    // The text is appended literally and is never used as a format, so a '%' in it is printed as
    // is.
    if (passes(level))
        emit(level, composeLine(level, text.c_str()));
}

std::string Log::cut(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // Backs up over continuation bytes (10xxxxxx) so that a multibyte character is not split. With
    // limit 5 and a two-byte character at bytes 4 and 5, byte 5 is a continuation, end becomes 4,
    // and the result is the first four bytes followed by "... (N bytes)", where N is the full
    // original size.
    std::size_t end = limit;
    // Not inside a UTF-8 sequence: the text may still go out as JSON.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + String::format("... (%zu bytes)", text.size());
}

void Log::error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Level::Error, format, args);
    va_end(args);
}

void Log::warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Level::Warning, format, args);
    va_end(args);
}

void Log::info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Level::Info, format, args);
    va_end(args);
}

void Log::debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(Level::Debug, format, args);
    va_end(args);
}
