/*
 * These handlers answer named SAM commands against a local MifareSAM. command looks the name up in
 * m_commandHandlers, and dispatch calls the matching handle...Cmd with channel, arguments and
 * response. Each handler checks its required arguments, decodes numbers, hex data and keys, calls
 * m_sam, and writes either a JSON object or a hex string into response. A nonzero SAM code becomes
 * a SamCommandFailed error carrying errorToStr text. Every handler ignores the channel argument.
 * MAC data may also come from a file, which must resolve through filePath under m_fileDirectory.
 */
#include "remote_sam/MqttHandler.h"

#include "Vastrel/String.h"

#include <utility>

namespace RFID {

namespace {

using json = nlohmann::json;
using ErrorCode = NFC::MifareSAM::ErrorCode;

// Wraps a member function pointer, fixed at compile time, as a free function so that the table
// holds one uniform function type.
template <Error (MqttHandler::*Member)(int, const json&, json&)>
Error call(MqttHandler& handler, int channel, const json& args, json& response)
{
    return (handler.*Member)(channel, args, response);
}

uint8_t byteOf(int32_t value)
{
    // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
    return static_cast<uint8_t>(value);
}

} // namespace

// Names are matched exactly as written, so a sender must use the same spelling, for example
// "generateMac" with a lowercase "c".
const MqttHandler::Table<MqttHandler> MqttHandler::m_commandHandlers = {
    {"unlock", call<&MqttHandler::handleUnlockCmd>},
    {"getKeyEntry", call<&MqttHandler::handleGetKeyEntryCmd>},
    {"getKUCEntry", call<&MqttHandler::handleGetKUCEntryCmd>},
    {"changeKUCEntry", call<&MqttHandler::handleChangeKUCEntryCmd>},
    {"authenticatePICCPart1", call<&MqttHandler::handleAuthenticatePICCPart1Cmd>},
    {"authenticatePICCPart2", call<&MqttHandler::handleAuthenticatePICCPart2Cmd>},
    {"activateOfflineKey", call<&MqttHandler::handleActivateOfflineKeyCmd>},
    {"generateMac", call<&MqttHandler::handleGenerateMacCmd>},
    {"verifyMac", call<&MqttHandler::handleVerifyMacCmd>},
    {"encipherData", call<&MqttHandler::handleEncipherDataCmd>},
    {"decipherData", call<&MqttHandler::handleDecipherDataCmd>},
    {"encipherOfflineData", call<&MqttHandler::handleEncipherOfflineDataCmd>},
    {"decipherOfflineData", call<&MqttHandler::handleDecipherOfflineDataCmd>},
    {"changeKeyPICC", call<&MqttHandler::handleChangeKeyPICCCmd>},
};

MqttHandler::MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string fileDirectory)
    : m_sam(std::move(sam)), m_fileDirectory(std::move(fileDirectory))
{
}

Error MqttHandler::command(int channel, const std::string& name, const json& args, json& response)
{
    // Lookup and the case of an unknown name are left to dispatch.
    return dispatch(m_commandHandlers, *this, channel, name, args, response);
}

Error MqttHandler::convertSamError(ErrorCode code)
{
    // The SAM's numeric code reaches the client only as errorToStr text under the single
    // SamCommandFailed code.
    return Error(SamCommandFailed, NFC::MifareSAM::errorToStr(code));
}

int MqttHandler::kucEntryNumber(const json& args)
{
    // "refNoKUC" overrides "keyNo" when both are present; -1 means neither was given, and callers
    // treat a value that reads as -1 the same way.
    int entry = -1;
    if (contains(args, "keyNo"))
        entry = readNumber(args["keyNo"]);
    if (contains(args, "refNoKUC"))
        entry = readNumber(args["refNoKUC"]);
    return entry;
}

ErrorCode MqttHandler::activateMacKey(const std::shared_ptr<Key>& key, const json& args)
{
    // With no key, nothing is activated and the SAM's current state is left as is.
    if (!key)
        return NFC::MifareSAM::Success;
    // The diversification input is optional; without it an empty input is used.
    const Bytes div = contains(args, "divinput") ? readDataFromJson(args["divinput"]) : Bytes();
    return m_sam->activateOfflineKey(byteOf(key->position()), byteOf(key->version()), div);
}

bool MqttHandler::macData(const json& args, Bytes& data) const
{
    // data is cleared first, so a request with neither source yields empty data and true.
    data.clear();
    if (contains(args, "filename")) {
        std::string path;
        // The only false result: a file name that filePath rejects.
        if (!filePath(m_fileDirectory, args["filename"], path))
            return false;
        data = readDataFromFile(path);
    }
    if (contains(args, "data"))
        data = readDataFromJson(args["data"]);
    return true;
}

Error MqttHandler::handleUnlockCmd(int, const json& args, json&)
{
    if (!present(args, "key"))
        return missing();
    std::shared_ptr<Key> key = readKey(args["key"]);
    // Both lock flags are passed as false.
    ErrorCode r = m_sam->lockUnlock(key->data(0), byteOf(key->position()), byteOf(key->version()), false, false);
    return r ? convertSamError(r) : Error();
}

Error MqttHandler::handleGetKeyEntryCmd(int, const json& args, json& response)
{
    if (!contains(args, "keyNo"))
        return missing();
    const int keyNo = readNumber(args["keyNo"]);
    NFC::MifareSAM::KeyEntry e;
    // Only the entry's versions and settings are returned, with keyNo echoed back.
    if (ErrorCode r = m_sam->getKeyEntry(keyNo, e))
        return convertSamError(r);
    // Versions and settings only: the key values stay in the SAM.
    response = json{{"keyNo", keyNo},         {"va", e.verA},         {"vb", e.verB},
                    {"vc", e.verC},           {"DF_AID", e.dfAID},    {"DF_KeyNo", e.dfKeyNo},
                    {"keyNoCEK", e.keyNoCEK}, {"keyVCEK", e.keyVCEK}, {"refNoKUC", e.refNoKUC},
                    {"SET", e.SET},           {"extSET", e.extSET}};
    return Error();
}

Error MqttHandler::handleGetKUCEntryCmd(int, const json& args, json& response)
{
    // Accepts either "refNoKUC" or "keyNo".
    const int entry = kucEntryNumber(args);
    if (entry == -1)
        return missing();
    NFC::MifareSAM::KUCEntry k;
    if (ErrorCode r = m_sam->getKUCEntry(entry, k))
        return convertSamError(r);
    // curVal is included, and the adapter requires it when it reads the entry back.
    response = json{{"refNoKUC", entry},
                    {"limit", k.limit},
                    {"keyNoCKUC", k.keyNoCKUC},
                    {"keyVCKUC", k.keyVCKUC},
                    {"curVal", k.curVal}};
    return Error();
}

Error MqttHandler::handleChangeKUCEntryCmd(int, const json& args, json&)
{
    const int entry = kucEntryNumber(args);
    // Only the cryptogram form of changeKUCEntry is served; "crypto" is mandatory.
    if (entry == -1 || !contains(args, "crypto"))
        return missing();
    const Bytes crypto = readDataFromJson(args["crypto"]);
    const int keyNo = contains(args, "keyNoCKUC") ? readNumber(args["keyNoCKUC"]) : -1;
    const int keyVer = contains(args, "keyVCKUC") ? readNumber(args["keyVCKUC"]) : 0;
    // When "keyNoCKUC" is given, that key is activated first with an empty diversification input
    // and version 0 unless "keyVCKUC" is set; if activation fails, no change is attempted.
    if (keyNo != -1) {
        if (ErrorCode r = m_sam->activateOfflineKey(byteOf(keyNo), byteOf(keyVer), Bytes()))
            return convertSamError(r);
    }
    ErrorCode r = m_sam->changeKUCEntry(entry, crypto);
    return r ? convertSamError(r) : Error();
}

Error MqttHandler::handleAuthenticatePICCPart1Cmd(int, const json& args, json& response)
{
    if (!present(args, "key") || !present(args, "authmode") || !present(args, "rndB"))
        return missing();
    std::shared_ptr<Key> key = readKey(args["key"]);
    const int authMode = readNumber(args["authmode"]);
    const Bytes rndB = readDataFromJson(args["rndB"]);
    const Bytes div = present(args, "divinput") ? readDataFromJson(args["divinput"]) : Bytes();
    // The key version travels apart; the key's own version is not used.
    const int keyVersion = present(args, "keyVersion") ? readNumber(args["keyVersion"]) : 0;
    Bytes out;
    // Only the key's position is used from the key object.
    if (ErrorCode r = m_sam->authenticatePICCPart1(byteOf(key->position()), byteOf(authMode), rndB, div, out,
                                                   byteOf(keyVersion)))
        return convertSamError(r);
    // The answer is a bare hex string, not an object.
    response = String::toHex(out);
    return Error();
}

Error MqttHandler::handleAuthenticatePICCPart2Cmd(int, const json& args, json&)
{
    if (!present(args, "encRndAI"))
        return missing();
    ErrorCode r = m_sam->authenticatePICCPart2(readDataFromJson(args["encRndAI"]));
    return r ? convertSamError(r) : Error();
}

Error MqttHandler::handleActivateOfflineKeyCmd(int, const json& args, json&)
{
    if (!present(args, "key"))
        return missing();
    std::shared_ptr<Key> key = readKey(args["key"]);
    const Bytes div = present(args, "divinput") ? readDataFromJson(args["divinput"]) : Bytes();
    ErrorCode r = m_sam->activateOfflineKey(byteOf(key->position()), byteOf(key->version()), div);
    return r ? convertSamError(r) : Error();
}

Error MqttHandler::handleGenerateMacCmd(int, const json& args, json& response)
{
    // The key is optional; without one no key is activated before the MAC.
    std::shared_ptr<Key> key = contains(args, "key") ? readKey(args["key"]) : nullptr;
    const int size = contains(args, "size") ? readNumber(args["size"]) : 0;
    Bytes data;
    if (!macData(args, data))
        return Error(Error::InvalidParameter, "File must be a file name in the key store directory");
    // Empty data, whether neither source was given or the file was empty, counts as a missing
    // argument.
    if (data.empty())
        return missing();
    // Activation must come before generateMAC, so the MAC is computed with the requested key.
    if (ErrorCode r = activateMacKey(key, args))
        return convertSamError(r);
    Bytes mac;
    if (ErrorCode r = m_sam->generateMAC(data, mac, byteOf(size)))
        return convertSamError(r);
    response = String::toHex(mac);
    return Error();
}

Error MqttHandler::handleVerifyMacCmd(int, const json& args, json&)
{
    std::shared_ptr<Key> key = contains(args, "key") ? readKey(args["key"]) : nullptr;
    const int size = contains(args, "size") ? readNumber(args["size"]) : 0;
    if (!contains(args, "mac"))
        return missing();
    const Bytes mac = readDataFromJson(args["mac"]);
    Bytes data;
    if (!macData(args, data))
        return Error(Error::InvalidParameter, "File must be a file name in the key store directory");
    if (ErrorCode r = activateMacKey(key, args))
        return convertSamError(r);
    // The MAC is appended to the data because verifyMAC expects it at the end; 16 data bytes and a
    // 4-byte MAC become 20 bytes checked with size 4. Unlike generate, empty data is not rejected
    // here.
    data.insert(data.end(), mac.begin(), mac.end());
    ErrorCode r = m_sam->verifyMAC(data, byteOf(size));
    return r ? convertSamError(r) : Error();
}

Error MqttHandler::handleEncipherDataCmd(int, const json& args, json& response)
{
    if (!present(args, "plain"))
        return missing();
    const Bytes plain = readDataFromJson(args["plain"]);
    // offset defaults to 0 when absent.
    const int offset = present(args, "offset") ? readNumber(args["offset"]) : 0;
    Bytes out;
    if (ErrorCode r = m_sam->encipherData(plain, out, offset))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error MqttHandler::handleDecipherDataCmd(int, const json& args, json& response)
{
    if (!present(args, "cipher") || !present(args, "plainSize"))
        return missing();
    const Bytes cipher = readDataFromJson(args["cipher"]);
    // The number passes through int64 and then uint64 before reaching size_t, so a nonnegative
    // value arrives unchanged.
    const uint64_t plainSize = static_cast<uint64_t>(static_cast<int64_t>(readNumber(args["plainSize"])));
    Bytes out;
    if (ErrorCode r = m_sam->decipherData(cipher, out, static_cast<size_t>(plainSize)))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error MqttHandler::handleEncipherOfflineDataCmd(int, const json& args, json& response)
{
    if (!present(args, "plain"))
        return missing();
    Bytes out;
    if (ErrorCode r = m_sam->encipherOfflineData(readDataFromJson(args["plain"]), out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error MqttHandler::handleDecipherOfflineDataCmd(int, const json& args, json& response)
{
    if (!present(args, "cipher"))
        return missing();
    Bytes out;
    if (ErrorCode r = m_sam->decipherOfflineData(readDataFromJson(args["cipher"]), out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error MqttHandler::handleChangeKeyPICCCmd(int, const json& args, json& response)
{
    // All eight fields must be present before any is read; "divInput" is spelled with a capital I,
    // as the adapter sends it.
    for (const char* name : {"keyCompMethod", "desKeyNum", "isMasterKey", "keyNumCur", "keyVerCur", "keyNumNew",
                             "keyVerNew", "divInput"}) {
        if (!contains(args, name))
            return missing();
    }
    const int keyCompMethod = readNumber(args["keyCompMethod"]);
    const int desKeyNum = readNumber(args["desKeyNum"]);
    // isMasterKey is read as a boolean, all other fields as numbers cut to one byte.
    const bool isMasterKey = readBool(args["isMasterKey"]);
    const int keyNumCur = readNumber(args["keyNumCur"]);
    const int keyVerCur = readNumber(args["keyVerCur"]);
    const int keyNumNew = readNumber(args["keyNumNew"]);
    const int keyVerNew = readNumber(args["keyVerNew"]);
    const Bytes div = readDataFromJson(args["divInput"]);
    Bytes out;
    if (ErrorCode r = m_sam->changeKeyPICC(byteOf(keyCompMethod), byteOf(desKeyNum), isMasterKey, byteOf(keyNumCur),
                                           byteOf(keyVerCur), byteOf(keyNumNew), byteOf(keyVerNew), div, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

} // namespace RFID
