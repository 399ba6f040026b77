#include "remote_sam/HarloMqttHandler.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/String.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace RFID {

namespace {

using json = nlohmann::json;
using Harlosam = NFC::Harlosam;

template <Error (HarloMqttHandler::*Member)(int, const json&, json&)>
Error call(HarloMqttHandler& handler, int channel, const json& args, json& response)
{
    return (handler.*Member)(channel, args, response);
}

// A one-byte argument: a number or boolean, its low 8 bits.
uint8_t readByte(const json& value)
{
    return static_cast<uint8_t>(JsonLimit::integer(value));
}

// A 32-bit unsigned argument.
uint32_t readUint32(const json& value)
{
    return static_cast<uint32_t>(JsonLimit::integer(value));
}

// Every name present in args (a null value included).
bool allPresent(const json& args, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (!CommandHandler::present(args, name))
            return false;
    return true;
}

} // namespace

const HarloMqttHandler::Table<HarloMqttHandler> HarloMqttHandler::m_commandHandlers = {
    {"authenticatePICCPart1", call<&HarloMqttHandler::handleAuthenticatePICCPart1Cmd>},
    {"authenticatePICCPart2", call<&HarloMqttHandler::handleAuthenticatePICCPart2Cmd>},
    {"generateMac", call<&HarloMqttHandler::handleGenerateMacCmd>},
    {"generateMACforReload", call<&HarloMqttHandler::handleGenerateMacforReloadCmd>},
    {"verifyMac", call<&HarloMqttHandler::handleVerifyMacCmd>},
    {"checkIssueCertUL48", call<&HarloMqttHandler::handleCheckIssueCertUL48>},
    {"encryptDecryptData", call<&HarloMqttHandler::handleEncryptDecryptData>},
    {"decryptTpassData", call<&HarloMqttHandler::handleDecryptTpassData>},
    {"encryptTpassData", call<&HarloMqttHandler::handleEncryptTpassData>},
    {"decryptTvalueData", call<&HarloMqttHandler::handleDecryptTvalueData>},
    {"encryptTvalueData", call<&HarloMqttHandler::handleEncryptTvalueData>},
    {"onlineAuth", call<&HarloMqttHandler::handleOnlineAuth>},
    {"getSind", call<&HarloMqttHandler::handleGetSind>},
    {"getIssuerKeyVersion", call<&HarloMqttHandler::handleGetIssuerKeyVersion>},
    {"getSAMbalance", call<&HarloMqttHandler::handleGetSAMbalance>},
};

HarloMqttHandler::HarloMqttHandler(std::shared_ptr<NFC::Harlosam> sam) : m_sam(std::move(sam))
{
}

Error HarloMqttHandler::command(int channel, const std::string& name, const json& args, json& response)
{
    return dispatch(m_commandHandlers, *this, channel, name, args, response);
}

int HarloMqttHandler::harloSAMtoRFIDerror(ErrorCode code)
{
    // The SAM's results that the error texts know travel as themselves.
    static const std::map<int32_t, int> Table = [] {
        const int32_t known[] = {
            0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6981, 0x6982, 0x6983, 0x6984, 0x6985,
            0x6986, 0x6988, 0x6A80, 0x6A81, 0x6A82, 0x6A83, 0x6A84, 0x6A85, 0x6A86, 0x6C00, 0x6D00, 0x6E00,
            0x6F00, 0x901E, 0x9101, 0x9103, 0x9104, 0x9105, 0x910B, 0x910C, 0x910D, 0x9110, 0x9111, 0x9112,
            0x9113, 0x9114, 0x9120, 0x9131, 0x9132, 0x9133, 0x9141, 0x9151, 0x9152, 0x9153, 0x9154, 0x9155,
            0x9156, 0x9157, 0x9158, 0x9159, 0x915A, 0x915B, 0x915C, 0x91A1, 0x91A2, 0x91A3, 0xFF01, 0xFF02,
            0xFF03, 0xFF04, 0xFF05, 0xFF06, 0xFF07, 0xFF08};
        std::map<int32_t, int> table;
        for (int32_t code : known)
            table[code] = code;
        return table;
    }();
    auto it = Table.find(code);
    return it == Table.end() ? Error::DeviceIOError : it->second;
}

Error HarloMqttHandler::convertSamError(ErrorCode code)
{
    return Error(harloSAMtoRFIDerror(code), Harlosam::errorToStr(code));
}

Error HarloMqttHandler::handleAuthenticatePICCPart1Cmd(int, const json& args, json& response)
{
    if (!allPresent(args, {"key", "rndB", "divinput", "IDcenter", "VKSETissuer"}))
        return missing();
    const uint8_t key = readByte(args["key"]);
    const Bytes rndB = readDataFromJson(args["rndB"]);
    const Bytes div = readDataFromJson(args["divinput"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    Bytes out;
    if (ErrorCode r = m_sam->authenticatePICCPart1(key, rndB, div, centre, keySet, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleAuthenticatePICCPart2Cmd(int, const json& args, json&)
{
    if (!present(args, "encRndAI"))
        return missing();
    ErrorCode r = m_sam->authenticatePICCPart2(readDataFromJson(args["encRndAI"]));
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::macCommand(const json& args, json& response, bool forReload)
{
    const Bytes data = contains(args, "data") ? readDataFromJson(args["data"]) : Bytes();
    if (data.empty())
        return missing();
    Bytes mac;
    ErrorCode r = forReload ? m_sam->generateMACforReload(data, mac) : m_sam->generateMAC(data, mac);
    if (r)
        return convertSamError(r);
    response = String::toHex(mac);
    return Error();
}

Error HarloMqttHandler::handleGenerateMacCmd(int, const json& args, json& response)
{
    return macCommand(args, response, false);
}

Error HarloMqttHandler::handleGenerateMacforReloadCmd(int, const json& args, json& response)
{
    return macCommand(args, response, true);
}

Error HarloMqttHandler::handleVerifyMacCmd(int, const json& args, json&)
{
    if (!contains(args, "data"))
        return missing();
    ErrorCode r = m_sam->verifyMAC(readDataFromJson(args["data"]));
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::handleCheckIssueCertUL48(int, const json& args, json&)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "uid", "issueDate", "issueCert"}))
        return missing();
    const uint8_t keyId = readByte(args["IDkey"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes date = readDataFromJson(args["issueDate"]);
    const Bytes cert = readDataFromJson(args["issueCert"]);
    ErrorCode r = m_sam->checkIssueCertUL48(keyId, centre, keySet, uid, date, cert);
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::handleEncryptDecryptData(int, const json& args, json& response)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "IDep", "encrypt", "encDecData"}))
        return missing();
    const uint8_t keyId = readByte(args["IDkey"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const Bytes purse = readDataFromJson(args["IDep"]);
    const bool encrypt = readBool(args["encrypt"]);
    const Bytes data = readDataFromJson(args["encDecData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptDecryptData(keyId, centre, keySet, purse, encrypt, data, out))
        return convertSamError(r);
    // The SAM's whole answer: each card format checks the length it needs.
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleDecryptTpassData(int, const json& args, json& response)
{
    return decryptBlock(args, response, &NFC::Harlosam::decryptTpassData);
}

Error HarloMqttHandler::handleEncryptTpassData(int, const json& args, json& response)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "counter", "plainData"}))
        return missing();
    const uint8_t keyId = readByte(args["IDkey"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const uint8_t trt = readByte(args["trt"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes counter = readDataFromJson(args["counter"]);
    const Bytes plain = readDataFromJson(args["plainData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptTpassData(keyId, centre, keySet, trt, uid, counter, plain, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleDecryptTvalueData(int, const json& args, json& response)
{
    return decryptBlock(args, response, &NFC::Harlosam::decryptTvalueData);
}

Error HarloMqttHandler::decryptBlock(const json& args, json& response, DecryptOperation operation)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"}))
        return missing();
    const uint8_t keyId = readByte(args["IDkey"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes counter = readDataFromJson(args["counter"]);
    const Bytes data = readDataFromJson(args["encData"]);
    Bytes out;
    if (ErrorCode r = ((*m_sam).*operation)(keyId, centre, keySet, uid, counter, data, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleEncryptTvalueData(int, const json& args, json& response)
{
    if (!allPresent(args,
                    {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "passPrice", "remainValue", "plainData"}))
        return missing();
    const uint8_t keyId = readByte(args["IDkey"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const uint8_t trt = readByte(args["trt"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes price = readDataFromJson(args["passPrice"]);
    const Bytes remain = readDataFromJson(args["remainValue"]);
    const Bytes plain = readDataFromJson(args["plainData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptTvalueData(keyId, centre, keySet, trt, uid, price, remain, plain, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleOnlineAuth(int, const json& args, json& response)
{
    if (!allPresent(args, {"samId", "hostRandom", "sign2"}))
        return missing();
    const Bytes samId = readDataFromJson(args["samId"]);
    const Bytes hostRandom = readDataFromJson(args["hostRandom"]);
    const Bytes sign2 = readDataFromJson(args["sign2"]);
    Bytes out;
    if (ErrorCode r = m_sam->onlineAuth(samId, hostRandom, sign2, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleGetSind(int, const json& args, json& response)
{
    if (!allPresent(args, {"idCenter", "vkset", "trt", "idEp", "ntEp", "mDa", "balEp"}))
        return missing();
    Harlosam::SindRequest request;
    request.idCenter = readByte(args["idCenter"]);
    request.vkset = readByte(args["vkset"]);
    request.trt = readByte(args["trt"]);
    // Without the odd-length fix of the other byte strings.
    request.idEp = String::fromHex(args["idEp"].get<std::string>());
    request.ntEp = readUint32(args["ntEp"]);
    request.mDa = readUint32(args["mDa"]);
    request.balEp = readUint32(args["balEp"]);
    // The SAM command has room for 8 bytes of purse id, no more, no less.
    if (request.idEp.size() != 8)
        return missing();
    Harlosam::SindResponse r;
    if (ErrorCode rc = m_sam->getSind(request, r))
        return convertSamError(rc);
    response = json{{"idCenter", r.idCenter}, {"vkset", r.vkset},   {"trt", r.trt},
                    {"idEp", String::toHex(r.idEp)}, {"ntEp", r.ntEp}, {"mDa", r.mDa},
                    {"balEp", r.balEp},       {"idSam", String::toHex(r.idSam)},
                    {"ntSam", r.ntSam},       {"balSam", r.balSam}, {"sind", r.sind},
                    {"alg", r.alg}};
    return Error();
}

Error HarloMqttHandler::handleGetIssuerKeyVersion(int, const json&, json& response)
{
    Bytes out;
    if (ErrorCode r = m_sam->getIssuerKeyVersion(out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleGetSAMbalance(int, const json&, json& response)
{
    Harlosam::SAMbalanceData b;
    if (ErrorCode r = m_sam->getSAMbalance(b))
        return convertSamError(r);
    response = json{{"samTransSN", b.samTransSN},
                    {"valueBal", b.valueBal},
                    {"countBal", b.countBal},
                    {"daysBal", b.daysBal},
                    {"minutesBal", b.minutesBal}};
    return Error();
}

} // namespace RFID
