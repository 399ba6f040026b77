#pragma once
// RFID::Error: the error value of the card manager, the card readers and the SAM layer.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace RFID {

// A code (0 = success), an optional message and optional SAM metadata. When
// the message is empty, what() gives the code's built-in text. A plain value:
// copies share nothing, and nothing here is locked.
class Error
{
public:
    enum Code : int {
        NoError = 0,
        DeviceIOError = 100,
        DeviceNotInitialized = 101,
        DeviceRFNotEnabled = 102,
        InvalidState = 103,
        CommandTimeout = 104,
        CardNotPresent = 200,
        UnknownCardTemplate = 201,
        CardReadWriteError = 202,
        NoActiveSAM = 301,
        SAMCmdNotSupported = 305,
        InvalidParameter = 306,
        InvalidKeySize = 307,
        UnknownError = 900,
    };

    Error() = default;
    // Stores the three as given; an empty message stays empty.
    Error(int code, const std::string& message, const nlohmann::json& samMetadata = nlohmann::json());
    Error(const Error& other) = default;
    Error& operator=(const Error& other) = default;
    virtual ~Error() = default;

    int code() const { return m_code; }
    // True for every code but 0, negative ones included.
    explicit operator bool() const { return m_code != 0; }
    // The message, else the code's built-in text, else "Unknown error".
    const std::string& what() const;
    // {"code": code, "what": message}; the stored message only, never the
    // built-in text, and no metadata.
    nlohmann::json toJson() const;
    // A separately owned copy.
    std::shared_ptr<Error> clone() const;

    void setSamMetadata(const nlohmann::json& metadata) { m_samMetadata = metadata; }
    nlohmann::json samMetadata() const { return m_samMetadata; }

private:
    int m_code = 0;
    std::string m_message;
    nlohmann::json m_samMetadata;
};

} // namespace RFID
