#pragma once
// IPC::TCP::Error: the error codes of the TCP command protocol.

#include <string>

namespace IPC {
namespace TCP {

// One code of the protocol's vocabulary, with its message. A plain value.
class Error
{
public:
    enum Code {
        NoError = 0,
        CardNotFound = 1,
        CardRemovedTooQuickly = 2,
        InvalidApplicationId = 3,
        MasterKeyAuthenticationFailed = 4,
        AuthenticationFailed = 5,
        ValueFileReadFailed = 6,
        DataFile1ReadFailed = 7,
        DataFile2ReadFailed = 8,
        DataFile3ReadFailed = 9,
        ValueFileWriteFailed = 10,
        DataFile1WriteFailed = 11,
        DataFile2WriteFailed = 12,
        DataFile3WriteFailed = 13,
        InsufficientBalance = 14,
        LowerDebitLimitExceeded = 15,
        UpperCreditLimitExceeded = 16,
        TransactionNotCommitted = 17,
        WrongAmountCommitted = 18,
        CardExpired = 19,
        CardBlocked = 20,
        CardAlreadyDebited = 21,
        CommandNotSupported = 22,
        CommandWrongSize = 23,
        SamConfigurationFailed = 24,
        SamLockUnlockFailed = 25,
        SamNotInserted = 26,
        FormatFailed = 27,
        CreateApplicationFailed = 28,
        CreateFileFailed = 29,
    };

    Error(int code = NoError) : m_code(code) {}

    int code() const { return m_code; }
    operator int() const { return m_code; }
    bool operator==(int code) const { return m_code == code; }
    bool operator!=(int code) const { return m_code != code; }

    // The code's message, "Unknown." for a code outside the table. The
    // table lives as long as the process; any thread.
    const std::string& str() const;

private:
    int m_code;
};

} // namespace TCP
} // namespace IPC
