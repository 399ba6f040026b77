#pragma once
// RFID::MqttHandler: runs a remote SAM command on a MIFARE SAM of this device.

#include "remote_sam/CommandHandler.h"
#include "sam/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace RFID {

// One object per request, made by the SAM manager on the SAM of the
// request's slot (a local SAM, or a remote SAM adapter that passes the
// command on to its own peer). Every handler tests its required arguments
// first and answers 306 at the first one missing, before the SAM is touched;
// a SAM failure is 304 with the SAM's error text. Arguments of the wrong JSON
// type, bad hex and unreadable keys raise (see CommandHandler). Runs on the
// card manager's thread; the table is read-only after start.
class MqttHandler : public CommandHandler
{
public:
    // fileDirectory: where "filename" arguments name their files (the key
    // store directory).
    MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string fileDirectory);

    // The table's handler for name, else 305 (response untouched).
    Error command(int channel, const std::string& name, const nlohmann::json& args, nlohmann::json& response);

    // 304 with NFC::MifareSAM::errorToStr(code).
    static Error convertSamError(NFC::MifareSAM::ErrorCode code);

    Error handleUnlockCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGetKeyEntryCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGetKUCEntryCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleChangeKUCEntryCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleAuthenticatePICCPart1Cmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleAuthenticatePICCPart2Cmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleActivateOfflineKeyCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleGenerateMacCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleVerifyMacCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleEncipherDataCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleDecipherDataCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleEncipherOfflineDataCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleDecipherOfflineDataCmd(int channel, const nlohmann::json& args, nlohmann::json& response);
    Error handleChangeKeyPICCCmd(int channel, const nlohmann::json& args, nlohmann::json& response);

    // The 14 commands.
    static const Table<MqttHandler> m_commandHandlers;

private:
    // The entry number of "getKUCEntry" and "changeKUCEntry": "refNoKUC",
    // else "keyNo", else -1.
    static int kucEntryNumber(const nlohmann::json& args);
    // The MAC commands' optional key activation (with "divinput").
    NFC::MifareSAM::ErrorCode activateMacKey(const std::shared_ptr<Key>& key, const nlohmann::json& args);
    // The MAC data: "filename" read first, "data" replaces it. False when
    // "filename" is not a plain name in the file directory.
    bool macData(const nlohmann::json& args, Bytes& data) const;

    std::shared_ptr<NFC::MifareSAM> m_sam;
    std::string m_fileDirectory;
};

} // namespace RFID
