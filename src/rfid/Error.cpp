#include "rfid/Error.h"

#include "sam/Harlosam.h"

#include <map>

namespace RFID {

Error::Error(int code, const std::string& message, const nlohmann::json& samMetadata)
    : m_code(code), m_message(message), m_samMetadata(samMetadata)
{
}

const std::string& Error::what() const
{
    // Built once, under the runtime's one-time initialisation; read-only after.
    static const std::map<int, std::string> Default = {
        {NoError, "No error"},
        {DeviceIOError, "Device I/O error"},
        {DeviceNotInitialized, "Device not initialized"},
        {DeviceRFNotEnabled, "Device RF not enabled"},
        {InvalidState, "Cannot execute in current state"},
        {CommandTimeout, "Command timeout"},
        {CardNotPresent, "Card not present"},
        {UnknownCardTemplate, "Unknown card template"},
        {CardReadWriteError, "Card read/write error"},
        {NoActiveSAM, "No active SAM"},
        {SAMCmdNotSupported, "SAM Command is not supported"},
        {InvalidParameter, "Invalid or missing command parameter"},
        {InvalidKeySize, "Invalid key size"},
        {UnknownError, "Unknown error"},
    };
    if (!m_message.empty())
        return m_message;
    auto it = Default.find(m_code);
    if (it != Default.end())
        return it->second;
    // The Harlo SAM's result codes travel as error codes unchanged.
    if (const std::string* harlo = NFC::Harlosam::statusText(static_cast<NFC::Harlosam::ErrorCode>(m_code)))
        return *harlo;
    return Default.at(UnknownError);
}

nlohmann::json Error::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["code"] = m_code;
    j["what"] = m_message;
    return j;
}

std::shared_ptr<Error> Error::clone() const
{
    return std::make_shared<Error>(*this);
}

} // namespace RFID
