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

    // SAM administration: the first step of each change gives the SAM's
    // signed challenge record; the second carries the change. The SAM judges
    // the lengths of the byte strings; only a "keyData" shorter than
    // "keyNum" keys of 28 bytes is answered 306.
    Error handleInitAddCommonKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitAddIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitUpdateCommonKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitUpdateIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitUpdateParameter(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitUpdateIssuer(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitOnlineAuth(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleAddCommonKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleAddIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleUpdateCommonKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleUpdateIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleUpdateParameter(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleUpdateIssuer(int channel, const nlohmann::json& args, nlohmann::json& response);

    // The SAM's own balances, and the two SAM steps of a card reload.
    Error handleInitLoadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitUnloadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleLoadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleUnloadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleInitSAMforCardReload(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleDebitSAMforCardReload(int channel, const nlohmann::json& args, nlohmann::json& response);

    // The SAM's 7 BCD date bytes (century first) and the answers' text
    // "%Y-%m-%dT%H:%M:%SZ", the digits as they are. dateToBCD is false for
    // text not of that form or not a real date and time.
    static bool dateToBCD(const std::string& text, Bytes& bcd);
    static std::string dateFromBCD(const Bytes& bcd);

    static const Table<HarloMqttHandler> m_commandHandlers;

private:
    // "generateMac" and "generateMACforReload": the bytes of "data", 306
    // without any.
    Error macCommand(const nlohmann::json& args, nlohmann::json& response, bool forReload);
    // "decryptTpassData" and "decryptTvalueData": the same arguments.
    using DecryptOperation = ErrorCode (NFC::Harlosam::*)(uint8_t, uint8_t, uint8_t, const Bytes&, const Bytes&,
                                                          const Bytes&, Bytes&);
    Error decryptBlock(const nlohmann::json& args, nlohmann::json& response, DecryptOperation operation);
    // initializeSAM of the type; the answer holds the type's fields.
    Error initMessage(uint8_t type, nlohmann::json& response);
    // addUpdateKeySet: add or update, issuer or common key set.
    Error handleAddUpdateKeyMessage(bool add, bool issuer, const nlohmann::json& args, nlohmann::json& response);
    // initReloadSAM and reloadSAM, load or unload.
    Error handleInitReloadSAM(bool load, const nlohmann::json& args, nlohmann::json& response);
    Error handleReloadSAM(bool load, const nlohmann::json& args, nlohmann::json& response);

    std::shared_ptr<NFC::Harlosam> m_sam;
};

} // namespace RFID
