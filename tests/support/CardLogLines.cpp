/*
 * Captures what the test logs on stderr through googletest's capture hooks, cuts each line down to
 * the text after its time stamp, and checks the lines. The constructor opens the log at debug
 * level and starts the capture. stop() ends the capture and returns the lines. The destructor ends
 * a capture that stop() did not. linesInOrder checks that given texts occur in order, and
 * noLineWith checks that a text occurs nowhere.
 */
#include "support/CardLogLines.h"

#include "Vastrel/Log.h"

#include <sstream>

CardLogLines::CardLogLines()
{
    Log::open("varnel-test", true, false);
    Log::setLevel(Log::Level::Debug);
    testing::internal::CaptureStderr();
}

CardLogLines::~CardLogLines()
{
    // Reading the captured text also ends the capture, so it is done here only when stop() has not
    // already ended it; the text is dropped.
    if (m_capturing)
        testing::internal::GetCapturedStderr();
}

std::vector<std::string> CardLogLines::stop()
{
    m_capturing = false;
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // "[    1.234] " comes first, possibly after the log's identity.
        std::size_t open = line.find('[');
        // Example: "varnel-test [    1.234] card read" keeps "card read"; a line without '[' or
        // without "] " after it is kept whole.
        std::size_t close = open == std::string::npos ? open : line.find("] ", open);
        lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
}

namespace {

std::string dump(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  | " + line;
    return text;
}

} // namespace

::testing::AssertionResult linesInOrder(const std::vector<std::string>& lines,
                                        const std::vector<std::string>& expected)
{
    std::size_t at = 0;
    for (const std::string& text : expected) {
        while (at < lines.size() && lines[at].find(text) == std::string::npos)
            ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure() << "no line \"" << text << "\" in order in:" << dump(lines);
        ++at;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult noLineWith(const std::vector<std::string>& lines, const std::string& text)
{
    // Fails on the first line holding the text and shows every line.
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return ::testing::AssertionFailure() << "unexpected line \"" << line << "\" in:" << dump(lines);
    return ::testing::AssertionSuccess();
}
