#pragma once
// RFID::HarloMqttHandler: runs a remote SAM command on a Harlo SAM of this device.

#include "remote_sam/CommandHandler.h"
#include "sam/Harlosam.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace RFID {

// One object per request, made by the SAM manager on the SAM of the
// request's slot (a local Harlo SAM, or a remote Harlo SAM adapter that
// passes the command on to its own peer). Every handler tests its required
// arguments first and answers 306 at the first one missing, before the SAM
// is touched. A SAM failure is answered with the SAM's own status word as
// the code (100 for a word the SAM's table lacks) and the SAM's text.
// Arguments of the wrong JSON type and bad hex raise (see CommandHandler).
// Runs on the card manager's thread; the table is read-only after start.
class HarloMqttHandler : public CommandHandler
{
public:
    using ErrorCode = NFC::Harlosam::ErrorCode;

    explicit HarloMqttHandler(std::shared_ptr<NFC::Harlosam> sam);

    // The table's handler for name, else 305 (response untouched).
    Error command(int channel, const std::string& name, const nlohmann::json& args, nlohmann::json& response);

    // The code itself for the SAM's 66 known results, 100 for any other.
    static int harloSAMtoRFIDerror(ErrorCode code);
    // harloSAMtoRFIDerror(code) with NFC::Harlosam::errorToStr(code).
    static Error convertSamError(ErrorCode code);

    Error handleAuthenticatePICCPart1Cmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleAuthenticatePICCPart2Cmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGenerateMacCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGenerateMacforReloadCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleVerifyMacCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleCheckIssueCertUL48(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleEncryptDecryptData(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleDecryptTpassData(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleEncryptTpassData(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleDecryptTvalueData(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleEncryptTvalueData(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleOnlineAuth(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGetSind(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGetIssuerKeyVersion(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGetSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& response);

    static const Table<HarloMqttHandler> m_commandHandlers;

private:
    // "generateMac" and "generateMACforReload": the bytes of "data", 306
    // without any.
    Error macCommand(const nlohmann::json& args, nlohmann::json& response, bool forReload);
    // "decryptTpassData" and "decryptTvalueData": the same arguments.
    using DecryptOperation = ErrorCode (NFC::Harlosam::*)(uint8_t, uint8_t, uint8_t, const Bytes&, const Bytes&,
                                                          const Bytes&, Bytes&);
    Error decryptBlock(const nlohmann::json& args, nlohmann::json& response, DecryptOperation operation);

    std::shared_ptr<NFC::Harlosam> m_sam;
};

} // namespace RFID
