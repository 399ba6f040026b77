#pragma once
// NFC::Error: the error record of the NFC layer.

#include <string>

namespace NFC {

// Operation that failed, its code and a text. Code 0 means no error; every
// other code, the -1 of the reader facade included, is an error.
class Error
{
public:
    Error() = default;
    Error(std::string operation, int code, std::string text);

    const std::string& operation() const { return m_operation; }
    int code() const { return m_code; }
    const std::string& what() const { return m_text; }

    // True when this records a failure (any non-zero code).
    explicit operator bool() const { return m_code != 0; }

private:
    std::string m_operation;
    int m_code = 0;
    std::string m_text;
};

} // namespace NFC
