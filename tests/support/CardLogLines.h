#pragma once
// Log lines written while a test step runs, taken from the log's copy on
// standard error, for checking the texts a component logs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Opens the log with its copy to standard error at debug level and captures
// standard error until stop() (or destruction). Only one capture may be
// active at a time.
class CardLogLines
{
public:
    CardLogLines();
    ~CardLogLines();

    // Ends the capture; the messages without their time prefix, in order.
    std::vector<std::string> stop();

private:
    bool m_capturing = true;
};

// Success when every expected text is found in a line after the line where
// the text before it was found (each is a substring of its line).
::testing::AssertionResult linesInOrder(const std::vector<std::string>& lines,
                                        const std::vector<std::string>& expected);
// Success when no line contains the text.
::testing::AssertionResult noLineWith(const std::vector<std::string>& lines, const std::string& text);
