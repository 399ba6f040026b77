#include "Vastrel/Log.h"

#include "Vastrel/Clock.h"
#include "Vastrel/DateTime.h"
#include "Vastrel/String.h"

#include <atomic>
#include <syslog.h>

namespace {

// Written at start-up by open()/setLogfmt(), read by every thread.
std::atomic<double> time_start(0.0);
std::atomic<bool> Log_colorEnable(false);
std::atomic<bool> logfmt_mode(false);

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
        line = String::format("[%9.03f] ", Clock::elapsedMillis(time_start.load()) / 1000.0);
    }
    if (Log_colorEnable.load())
        line += Log_formatColor(level, text);
    else
        line += text;
    return line;
}

} // namespace

bool Log::open(const char* ident, bool toStderr, bool color)
{
    int options = LOG_CONS | LOG_NDELAY;
    if (toStderr)
        options |= LOG_PERROR;
    closelog();
    openlog(ident, options, LOG_LOCAL1);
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
    setlogmask(LOG_UPTO(priorityOf(level)));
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
    std::string line = composeLine(level, format != nullptr ? format : "");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsyslog(priorityOf(level), line.c_str(), args);
#pragma GCC diagnostic pop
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
    std::string line = composeLine(level, text.c_str());
    syslog(priorityOf(level), "%s", line.c_str());
}

std::string Log::cut(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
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
