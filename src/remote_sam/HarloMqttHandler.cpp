/*
 * Turns named remote SAM commands that carry JSON arguments into calls on one shared Harlosam
 * object, and turns their results into JSON answers. command looks the name up in a static table
 * of forwarding wrappers, and each wrapper calls one member handler. Each handler first checks
 * that its required arguments are present, then reads them as single bytes, 32-bit numbers or byte
 * strings, makes one SAM call, and writes a hex string or an object into response only when that
 * call succeeds. SAM status words become Errors through convertSamError. Shared helpers cover MAC
 * generation, block decryption, initialisation by type, key set changes and SAM balance load or
 * unload, and dates move between text and 7 BCD bytes.
 */
#include "remote_sam/HarloMqttHandler.h"

#include "Vastrel/DateTime.h"
#include "Vastrel/JsonLimit.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace RFID {

namespace {

using json = nlohmann::json;
using Harlosam = NFC::Harlosam;

// Makes each table entry a plain function that forwards to one member handler fixed at compile
// time, so the table needs no lambdas and no per-object state.
template <Error (HarloMqttHandler::*Member)(int, const json&, json&)>
Error call(HarloMqttHandler& handler, int channel, const json& args, json& response)
{
    return (handler.*Member)(channel, args, response);
}

// A one-byte argument: a number or boolean, its low 8 bits.
uint8_t readByte(const json& value)
{
    // The cast keeps only the low 8 bits, so 300 arrives as 44 and 256 as 0; no range check is
    // made here.
    return static_cast<uint8_t>(JsonLimit::integer(value));
}

// A 32-bit unsigned argument.
uint32_t readUint32(const json& value)
{
    // Values wrap modulo 2^32, so a signed -1 from JsonLimit::integer arrives as 4294967295.
    return static_cast<uint32_t>(JsonLimit::integer(value));
}

// The SAM key a ticket command names: key id, ID centre, issuer key set.
struct KeySelection {
    uint8_t keyId, centre, keySet;
};

// Reads the three keys without testing for them, so every caller runs allPresent on "IDkey",
// "IDcenter" and "VKSETissuer" first.
KeySelection readKeySelection(const json& args)
{
    KeySelection k;
    k.keyId = readByte(args["IDkey"]);
    k.centre = readByte(args["IDcenter"]);
    k.keySet = readByte(args["VKSETissuer"]);
    return k;
}

// Shared by dateToBCD and dateFromBCD, so the date text a host sends and the date text it gets
// back have the same form.
const char* const DateFormat = "%Y-%m-%dT%H:%M:%SZ";
// Bytes per key inside "keyData": keyNum 3 needs at least 3 * 28 = 84 bytes.
constexpr size_t KeyBlockSize = 28;
// The SAM's ID-centre error, which a change of issuer ignores.
constexpr auto IDCenterError = static_cast<HarloMqttHandler::ErrorCode>(0x91A1);

// sign2 and hostRandom fill fixed places in the SAM's load command.
bool signedFieldsFit(const CommandHandler::Bytes& sign2, const CommandHandler::Bytes& hostRandom)
{
    // Exact sizes only: a 5-byte sign2 or a 7-byte hostRandom is logged and refused.
    if (sign2.size() == 4 && hostRandom.size() == 8)
        return true;
    Log::error("ERROR: sign2 must hold 4 bytes (%zu), hostRandom 8 (%zu)", sign2.size(), hostRandom.size());
    return false;
}

// Every name present in args (a null value included).
bool allPresent(const json& args, std::initializer_list<const char*> names)
{
    // Returns at the first absent name. An empty list gives true.
    for (const char* name : names)
        if (!CommandHandler::present(args, name))
            return false;
    return true;
}

} // namespace

// Maps each of the 34 command names to its wrapper. A new command needs a member with the (int,
// const json&, json&) signature and an entry here.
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
    {"initSAMforCardReload", call<&HarloMqttHandler::handleInitSAMforCardReload>},
    {"debitSAMforCardReload", call<&HarloMqttHandler::handleDebitSAMforCardReload>},
    {"initAddCommonKey", call<&HarloMqttHandler::handleInitAddCommonKey>},
    {"initAddIssuerKey", call<&HarloMqttHandler::handleInitAddIssuerKey>},
    {"initUpdateCommonKey", call<&HarloMqttHandler::handleInitUpdateCommonKey>},
    {"initUpdateIssuerKey", call<&HarloMqttHandler::handleInitUpdateIssuerKey>},
    {"initUpdateParameter", call<&HarloMqttHandler::handleInitUpdateParameter>},
    {"addCommonKey", call<&HarloMqttHandler::handleAddCommonKey>},
    {"addIssuerKey", call<&HarloMqttHandler::handleAddIssuerKey>},
    {"updateCommonKey", call<&HarloMqttHandler::handleUpdateCommonKey>},
    {"updateIssuerKey", call<&HarloMqttHandler::handleUpdateIssuerKey>},
    {"updateParameter", call<&HarloMqttHandler::handleUpdateParameter>},
    {"initLoadSAMbalance", call<&HarloMqttHandler::handleInitLoadSAMbalance>},
    {"initUnloadSAMbalance", call<&HarloMqttHandler::handleInitUnloadSAMbalance>},
    {"loadSAMbalance", call<&HarloMqttHandler::handleLoadSAMbalance>},
    {"unloadSAMbalance", call<&HarloMqttHandler::handleUnloadSAMbalance>},
    {"initUpdateIssuer", call<&HarloMqttHandler::handleInitUpdateIssuer>},
    {"updateIssuer", call<&HarloMqttHandler::handleUpdateIssuer>},
    {"initOnlineAuth", call<&HarloMqttHandler::handleInitOnlineAuth>},
};

// Every handler dereferences m_sam without a check, so sam must not be null, and the handler
// shares ownership of it.
HarloMqttHandler::HarloMqttHandler(std::shared_ptr<NFC::Harlosam> sam) : m_sam(std::move(sam))
{
}

Error HarloMqttHandler::command(int channel, const std::string& name, const json& args, json& response)
{
    // Passes *this so the table's wrappers run their members on this object and its SAM.
    return dispatch(m_commandHandlers, *this, channel, name, args, response);
}

// A word found in the table comes back unchanged, so 0x6A82 yields 0x6A82. Any other word, for
// example 0x1234, yields Error::DeviceIOError.
int HarloMqttHandler::harloSAMtoRFIDerror(ErrorCode code)
{
    // The SAM's results that the error texts know travel as themselves.
    static const std::map<int32_t, int> Table = [] {
        // The table is built once, on the first call, as a function-local static. Its
        // initialisation is thread-safe under C++11.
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
    // Pairs the mapped code with the SAM's text for the original word, so an unlisted word still
    // keeps its own text beside DeviceIOError.
    return Error(harloSAMtoRFIDerror(code), Harlosam::errorToStr(code));
}

Error HarloMqttHandler::handleAuthenticatePICCPart1Cmd(int, const json& args, json& response)
{
    // All five names are checked before any is read or the SAM is touched, so an absent one leaves
    // response unchanged.
    if (!allPresent(args, {"key", "rndB", "divinput", "IDcenter", "VKSETissuer"}))
        return missing();
    const uint8_t key = readByte(args["key"]);
    const Bytes rndB = readDataFromJson(args["rndB"]);
    const Bytes div = readDataFromJson(args["divinput"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    Bytes out;
    // response is written only after the SAM succeeds, as the hex of its output bytes.
    if (ErrorCode r = m_sam->authenticatePICCPart1(key, rndB, div, centre, keySet, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleAuthenticatePICCPart2Cmd(int, const json& args, json&)
{
    if (!present(args, "encRndAI"))
        return missing();
    // Only "encRndAI" is read. Success leaves response as the caller passed it.
    ErrorCode r = m_sam->authenticatePICCPart2(readDataFromJson(args["encRndAI"]));
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::macCommand(const json& args, json& response, bool forReload)
{
    // An absent "data" and a "data" that decodes to no bytes are both answered with missing().
    const Bytes data = contains(args, "data") ? readDataFromJson(args["data"]) : Bytes();
    if (data.empty())
        return missing();
    // Data longer than one command holds is the SAM layer's to refuse, with
    // its own status word.
    Bytes mac;
    // The one flag picks the SAM method. Everything else is shared by the two commands.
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
    // Unlike macCommand, this handler does not refuse an empty "data". Such data goes to verifyMAC
    // as is, and only its status word is answered.
    ErrorCode r = m_sam->verifyMAC(readDataFromJson(args["data"]));
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::handleCheckIssueCertUL48(int, const json& args, json&)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "uid", "issueDate", "issueCert"}))
        return missing();
    const KeySelection k = readKeySelection(args);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes date = readDataFromJson(args["issueDate"]);
    const Bytes cert = readDataFromJson(args["issueCert"]);
    // The three key-selection bytes go to the SAM in the order key id, centre, key set. The other
    // ticket handlers keep the same order.
    ErrorCode r = m_sam->checkIssueCertUL48(k.keyId, k.centre, k.keySet, uid, date, cert);
    return r ? convertSamError(r) : Error();
}

Error HarloMqttHandler::handleEncryptDecryptData(int, const json& args, json& response)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "IDep", "encrypt", "encDecData"}))
        return missing();
    const KeySelection k = readKeySelection(args);
    const Bytes purse = readDataFromJson(args["IDep"]);
    // "encrypt" picks the direction. The same key selection and purse id "IDep" serve both
    // directions.
    const bool encrypt = readBool(args["encrypt"]);
    const Bytes data = readDataFromJson(args["encDecData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptDecryptData(k.keyId, k.centre, k.keySet, purse, encrypt, data, out))
        return convertSamError(r);
    // The SAM's whole answer: each card format checks the length it needs.
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleDecryptTpassData(int, const json& args, json& response)
{
    // Shares decryptBlock with handleDecryptTvalueData and differs only in the Harlosam member it
    // passes.
    return decryptBlock(args, response, &NFC::Harlosam::decryptTpassData);
}

Error HarloMqttHandler::handleEncryptTpassData(int, const json& args, json& response)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "counter", "plainData"}))
        return missing();
    const KeySelection k = readKeySelection(args);
    // "trt" is read as one byte, like the key-selection fields. "uid", "counter" and "plainData"
    // go to the SAM at whatever length they decode to.
    const uint8_t trt = readByte(args["trt"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes counter = readDataFromJson(args["counter"]);
    const Bytes plain = readDataFromJson(args["plainData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptTpassData(k.keyId, k.centre, k.keySet, trt, uid, counter, plain, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleDecryptTvalueData(int, const json& args, json& response)
{
    return decryptBlock(args, response, &NFC::Harlosam::decryptTvalueData);
}

// operation must be a Harlosam member with exactly the DecryptOperation signature. Both decrypt
// methods take key selection, uid, counter and data in that order.
Error HarloMqttHandler::decryptBlock(const json& args, json& response, DecryptOperation operation)
{
    if (!allPresent(args, {"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"}))
        return missing();
    const KeySelection k = readKeySelection(args);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes counter = readDataFromJson(args["counter"]);
    const Bytes data = readDataFromJson(args["encData"]);
    Bytes out;
    // Calls the chosen member on the shared SAM. Its status word takes the same path as a direct
    // call.
    if (ErrorCode r = ((*m_sam).*operation)(k.keyId, k.centre, k.keySet, uid, counter, data, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleEncryptTvalueData(int, const json& args, json& response)
{
    if (!allPresent(args,
                    {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "passPrice", "remainValue", "plainData"}))
        return missing();
    const KeySelection k = readKeySelection(args);
    // Takes the price and remaining value as byte strings, not numbers, so the host sends them
    // already encoded.
    const uint8_t trt = readByte(args["trt"]);
    const Bytes uid = readDataFromJson(args["uid"]);
    const Bytes price = readDataFromJson(args["passPrice"]);
    const Bytes remain = readDataFromJson(args["remainValue"]);
    const Bytes plain = readDataFromJson(args["plainData"]);
    Bytes out;
    if (ErrorCode r = m_sam->encryptTvalueData(k.keyId, k.centre, k.keySet, trt, uid, price, remain, plain, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

// The signed fields go to the SAM unchecked here. handleReloadSAM, by contrast, checks their sizes
// through signedFieldsFit first.
Error HarloMqttHandler::handleOnlineAuth(int, const json& args, json& response)
{
    if (!allPresent(args, {"samId", "hostRandom", "sign2"}))
        return missing();
    const Bytes samId = readDataFromJson(args["samId"]);
    const Bytes hostRandom = readDataFromJson(args["hostRandom"]);
    const Bytes sign2 = readDataFromJson(args["sign2"]);
    Bytes out;
    // On success the answer is the SAM's output as one hex string.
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
    // ntEp, mDa and balEp are numbers in the request, not hex, and each wraps modulo 2^32.
    request.ntEp = readUint32(args["ntEp"]);
    request.mDa = readUint32(args["mDa"]);
    request.balEp = readUint32(args["balEp"]);
    // The SAM command has room for 8 bytes of purse id, no more, no less.
    if (request.idEp.size() != 8)
        return missing();
    Harlosam::SindResponse r;
    if (ErrorCode rc = m_sam->getSind(request, r))
        return convertSamError(rc);
    // Byte fields come back as hex strings and the counters as JSON numbers, so a host can send
    // idEp back in its own request form.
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
    // No argument is read. Any args are ignored, and only the SAM's reply reaches response.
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
    // The balance counters are copied into JSON as numbers, with no hex encoding.
    response = json{{"samTransSN", b.samTransSN},
                    {"valueBal", b.valueBal},
                    {"countBal", b.countBal},
                    {"daysBal", b.daysBal},
                    {"minutesBal", b.minutesBal}};
    return Error();
}

// ---------------------------------------------------------------- card reload

Error HarloMqttHandler::handleInitSAMforCardReload(int, const json& args, json& response)
{
    // The same arguments as authenticatePICCPart1, plus "trt".
    if (!allPresent(args, {"key", "rndB", "divinput", "IDcenter", "VKSETissuer", "trt"}))
        return missing();
    const uint8_t key = readByte(args["key"]);
    const Bytes rndB = readDataFromJson(args["rndB"]);
    const Bytes div = readDataFromJson(args["divinput"]);
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const uint8_t trt = readByte(args["trt"]);
    Bytes out;
    if (ErrorCode r = m_sam->initSAMforCardReload(key, rndB, div, centre, keySet, trt, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

Error HarloMqttHandler::handleDebitSAMforCardReload(int, const json& args, json& response)
{
    // All eight names are tested before any is read. Amounts and counters are byte strings passed
    // through unchanged, in the SAM's own encoding.
    if (!allPresent(args, {"IDcenter", "VKSETissuer", "trt", "divinput", "transCnt", "balanceOrPriceAmt", "encRndAI",
                           "nativeCMD"}))
        return missing();
    const uint8_t centre = readByte(args["IDcenter"]);
    const uint8_t keySet = readByte(args["VKSETissuer"]);
    const uint8_t trt = readByte(args["trt"]);
    const Bytes div = readDataFromJson(args["divinput"]);
    const Bytes transCnt = readDataFromJson(args["transCnt"]);
    const Bytes amount = readDataFromJson(args["balanceOrPriceAmt"]);
    const Bytes encRndAI = readDataFromJson(args["encRndAI"]);
    const Bytes native = readDataFromJson(args["nativeCMD"]);
    Bytes out;
    // The SAM receives the arguments in a different order from the JSON list: centre, key set and
    // trt come first.
    if (ErrorCode r = m_sam->debitSAMforCardReload(centre, keySet, trt, div, transCnt, amount, encRndAI, native, out))
        return convertSamError(r);
    response = String::toHex(out);
    return Error();
}

// ---------------------------------------------------------------- administration

Error HarloMqttHandler::initMessage(uint8_t type, json& response)
{
    // type selects the record the SAM builds. The handlers below pass 2, 3, 4, 5, 6, 7 and 10.
    Harlosam::SAMinitData d;
    if (ErrorCode r = m_sam->initializeSAM(type, d))
        return convertSamError(r);
    // The eight fields common to every type come first. Byte fields become hex strings.
    json out = {{"issuerId", d.issuerId},
                {"keyVer", d.keyVer},
                {"algoId", d.algoId},
                {"samType", d.samType},
                {"samId", String::toHex(d.samId)},
                {"sign1", String::toHex(d.sign1)},
                {"transSeq", d.transSeq},
                {"randomNum", String::toHex(d.randomNum)}};
    // Only the key changes carry a key type, only the online authentication
    // its two limits.
    if (type >= 3 && type <= 6)
        out["keyType"] = d.keyType;
    if (type == 10) {
        out["authRequired"] = d.authRequired;
        out["authMaxCnt"] = d.authMaxCnt;
    }
    // The answer is built locally and moved in, so a SAM failure leaves response untouched.
    response = std::move(out);
    return Error();
}

Error HarloMqttHandler::handleInitAddCommonKey(int, const json&, json& response)
{
    return initMessage(3, response);
}

Error HarloMqttHandler::handleInitAddIssuerKey(int, const json&, json& response)
{
    return initMessage(4, response);
}

Error HarloMqttHandler::handleInitUpdateCommonKey(int, const json&, json& response)
{
    return initMessage(5, response);
}

Error HarloMqttHandler::handleInitUpdateIssuerKey(int, const json&, json& response)
{
    return initMessage(6, response);
}

Error HarloMqttHandler::handleInitUpdateParameter(int, const json&, json& response)
{
    return initMessage(7, response);
}

Error HarloMqttHandler::handleInitUpdateIssuer(int, const json&, json& response)
{
    return initMessage(2, response);
}

Error HarloMqttHandler::handleInitOnlineAuth(int, const json&, json& response)
{
    return initMessage(10, response);
}

// add chooses between adding and updating, and issuer between the issuer and the common key set.
// The four public handlers cover the four pairs.
Error HarloMqttHandler::handleAddUpdateKeyMessage(bool add, bool issuer, const json& args, json& response)
{
    if (!allPresent(args, {"algoId", "issuerId", "keyData", "keyVer", "keyNum", "samId", "keyType", "samType"}))
        return missing();
    const uint8_t algoId = readByte(args["algoId"]);
    const uint8_t issuerId = readByte(args["issuerId"]);
    const Bytes keyData = readDataFromJson(args["keyData"]);
    const uint8_t keyVer = readByte(args["keyVer"]);
    const uint8_t keyNum = readByte(args["keyNum"]);
    const Bytes samId = readDataFromJson(args["samId"]);
    const uint8_t keyType = readByte(args["keyType"]);
    const uint8_t samType = readByte(args["samType"]);
    // keyNum 0 is only warned about, and the request still goes to the SAM.
    if (keyNum == 0) {
        Log::warning("Received keyNum==0 from host ===> SAM keys will not be updated");
    } else if (keyData.size() < keyNum * KeyBlockSize) {
        // Fewer bytes than keyNum keys would be read past their end. Any
        // other length is the SAM's to judge. Lengths only, the data are keys.
        Log::error("ERROR: keyData holds %zu bytes, %u keys need %zu", keyData.size(), keyNum,
                   keyNum * KeyBlockSize);
        return missing();
    }
    Bytes reply;
    // Algorithm, SAM type, version and key type go to the SAM exactly as read. Only the length
    // test above is made here.
    if (ErrorCode r = m_sam->addUpdateKeySet(add, issuer, issuerId, samId, algoId, samType, keyVer, keyType, keyNum,
                                             keyData, reply))
        return convertSamError(r);
    response = String::toHex(reply);
    return Error();
}

Error HarloMqttHandler::handleAddCommonKey(int, const json& args, json& response)
{
    return handleAddUpdateKeyMessage(true, false, args, response);
}

Error HarloMqttHandler::handleAddIssuerKey(int, const json& args, json& response)
{
    return handleAddUpdateKeyMessage(true, true, args, response);
}

Error HarloMqttHandler::handleUpdateCommonKey(int, const json& args, json& response)
{
    return handleAddUpdateKeyMessage(false, false, args, response);
}

Error HarloMqttHandler::handleUpdateIssuerKey(int, const json& args, json& response)
{
    return handleAddUpdateKeyMessage(false, true, args, response);
}

Error HarloMqttHandler::handleUpdateParameter(int, const json& args, json& response)
{
    if (!allPresent(args, {"samId", "samType", "paramId", "paramValue", "hostRandom", "hostSN", "sign2"}))
        return missing();
    const Bytes samId = readDataFromJson(args["samId"]);
    const uint8_t samType = readByte(args["samType"]);
    const Bytes paramId = readDataFromJson(args["paramId"]);
    const Bytes paramValue = readDataFromJson(args["paramValue"]);
    const Bytes hostRandom = readDataFromJson(args["hostRandom"]);
    // hostSN arrives as a JSON number, unlike the other byte arguments, and Utils::serialEncode
    // turns it into the bytes the SAM gets.
    const Bytes hostSN = Utils::serialEncode<unsigned int>(readUint32(args["hostSN"]), true);
    const Bytes sign2 = readDataFromJson(args["sign2"]);
    // The SAM judges the lengths of what the host signed.
    Bytes reply;
    if (ErrorCode r = m_sam->updateParameter(samId, samType, paramId, paramValue, hostRandom, hostSN, sign2, reply))
        return convertSamError(r);
    response = String::toHex(reply);
    return Error();
}

Error HarloMqttHandler::handleUpdateIssuer(int, const json& args, json& response)
{
    if (!allPresent(args, {"samId", "issuerId", "sign2"}))
        return missing();
    const Bytes samId = readDataFromJson(args["samId"]);
    const uint8_t issuerId = readByte(args["issuerId"]);
    const Bytes sign2 = readDataFromJson(args["sign2"]);
    Bytes reply;
    // reply is filled before the status is judged, because the accepted error below still returns
    // it.
    ErrorCode r = m_sam->updateIssuer(samId, issuerId, sign2, reply);
    // The SAM's ID-centre error does not stop a change of issuer.
    if (r == IDCenterError)
        Log::info("ID_CENTER_ERR received ===> Ignore error");
    else if (r)
        return convertSamError(r);
    response = String::toHex(reply);
    return Error();
}

// ---------------------------------------------------------------- SAM balances

Error HarloMqttHandler::handleInitReloadSAM(bool load, const json& args, json& response)
{
    // Only "loadType" is required. load chooses between load and unload inside the one SAM call.
    if (!present(args, "loadType"))
        return missing();
    const uint8_t loadType = readByte(args["loadType"]);
    Harlosam::SAMinitReloadData d;
    if (ErrorCode r = m_sam->initReloadSAM(load, loadType, d))
        return convertSamError(r);
    // A reference avoids copying the nested record while its fields go into the "lastLoadRec"
    // object.
    const Harlosam::LoadRecord& l = d.lastLoadRec;
    // Both date fields pass through dateFromBCD, so answers carry text in DateFormat and never raw
    // BCD.
    response = json{{"issuerId", d.issuerId},
                    {"keyVer", d.keyVer},
                    {"algoId", d.algoId},
                    {"samId", String::toHex(d.samId)},
                    {"samTransSN", d.samTransSN},
                    {"valueBal", d.valueBal},
                    {"valueMaxBal", d.valueMaxBal},
                    {"countBal", d.countBal},
                    {"countMaxBal", d.countMaxBal},
                    {"daysBal", d.daysBal},
                    {"daysMaxBal", d.daysMaxBal},
                    {"minutesBal", d.minutesBal},
                    {"minutesMaxBal", d.minutesMaxBal},
                    {"transSubType", d.transSubType},
                    {"sign1", String::toHex(d.sign1)},
                    {"lastLoadRec",
                     {{"transType", l.transType},
                      {"transSubType", l.transSubType},
                      {"samTransSN", l.samTransSN},
                      {"hostTransSN", l.hostTransSN},
                      {"valueBal", l.valueBal},
                      {"countBal", l.countBal},
                      {"daysBal", l.daysBal},
                      {"minutesBal", l.minutesBal},
                      {"transValueBal", l.transValueBal},
                      {"transCountBal", l.transCountBal},
                      {"transDaysBal", l.transDaysBal},
                      {"transMinutesBal", l.transMinutesBal},
                      {"date", dateFromBCD(l.date)},
                      {"keyVer", l.keyVer},
                      {"algoId", l.algoId}}},
                    {"slLlog", String::toHex(d.slLlog)},
                    {"random", String::toHex(d.random)}};
    return Error();
}

Error HarloMqttHandler::handleReloadSAM(bool load, const json& args, json& response)
{
    // All nine names are tested before any is read, so a partial request never reaches the SAM.
    if (!allPresent(args, {"loadType", "valueBal", "countBal", "daysBal", "minutesBal", "hostTransSN", "date", "sign2",
                           "hostRandom"}))
        return missing();
    const uint8_t loadType = readByte(args["loadType"]);
    Harlosam::SAMreloadReq q;
    // Each balance and the host serial wrap modulo 2^32, as readUint32 does.
    q.valueBal = readUint32(args["valueBal"]);
    q.countBal = readUint32(args["countBal"]);
    q.daysBal = readUint32(args["daysBal"]);
    q.minutesBal = readUint32(args["minutesBal"]);
    q.hostTransSN = readUint32(args["hostTransSN"]);
    // get<std::string> throws for a non-string "date" instead of returning an error.
    const std::string date = args["date"].get<std::string>();
    q.sign2 = readDataFromJson(args["sign2"]);
    q.hostRandom = readDataFromJson(args["hostRandom"]);
    // The host dates the load: a date that does not parse is refused, never
    // sent as 1970-01-01.
    if (!dateToBCD(date, q.date)) {
        Log::error("ERROR: date must have the form YYYY-MM-DDThh:mm:ssZ : %s", Log::cut(date).c_str());
        return missing();
    }
    if (!signedFieldsFit(q.sign2, q.hostRandom))
        return missing();
    Harlosam::SAMreloadResp p;
    // loadType and load are passed beside the request struct rather than inside it.
    if (ErrorCode r = m_sam->reloadSAM(load, loadType, q, p))
        return convertSamError(r);
    // Byte fields are hex, the counters are numbers and the date is text, matching the request's
    // forms.
    response = json{{"transType", p.transType},
                    {"loadType", p.loadType},
                    {"samId", String::toHex(p.samId)},
                    {"samTransSN", p.samTransSN},
                    {"hostTransSN", p.hostTransSN},
                    {"valueBal", p.valueBal},
                    {"countBal", p.countBal},
                    {"daysBal", p.daysBal},
                    {"minutesBal", p.minutesBal},
                    {"transValueBal", p.transValueBal},
                    {"transCountBal", p.transCountBal},
                    {"transDaysBal", p.transDaysBal},
                    {"transMinutesBal", p.transMinutesBal},
                    {"date", dateFromBCD(p.date)},
                    {"keyVer", p.keyVer},
                    {"algoId", p.algoId},
                    {"signInd", String::toHex(p.signInd)},
                    {"sign3", String::toHex(p.sign3)}};
    return Error();
}

Error HarloMqttHandler::handleInitLoadSAMbalance(int, const json& args, json& response)
{
    // Every balance handler passes true for load and false for unload.
    return handleInitReloadSAM(true, args, response);
}

Error HarloMqttHandler::handleInitUnloadSAMbalance(int, const json& args, json& response)
{
    return handleInitReloadSAM(false, args, response);
}

Error HarloMqttHandler::handleLoadSAMbalance(int, const json& args, json& response)
{
    return handleReloadSAM(true, args, response);
}

Error HarloMqttHandler::handleUnloadSAMbalance(int, const json& args, json& response)
{
    return handleReloadSAM(false, args, response);
}

// The result goes into bcd only after a successful parse. On failure bcd is left as it was.
bool HarloMqttHandler::dateToBCD(const std::string& text, Bytes& bcd)
{
    DateTime d;
    if (!d.tryFromString(text, DateFormat))
        return false;
    // 0x00CCYYMMDDhhmmss: the leading zero byte is not sent.
    const Bytes all = Utils::serialEncode<unsigned long>(d.toBCD(), true);
    // The assign replaces whatever bcd held. With a time of 12:34:56 the last three bytes are 0x12
    // 0x34 0x56.
    bcd.assign(all.end() - 7, all.end());
    return true;
}

std::string HarloMqttHandler::dateFromBCD(const Bytes& bcd)
{
    // The bytes are folded first byte most significant, in the order dateToBCD writes them, so
    // 0x12 0x34 0x56 becomes 0x123456. More than 8 bytes would shift the earliest ones out.
    uint64_t value = 0;
    for (uint8_t b : bcd)
        value = value << 8 | b;
    // The BCD value goes back through DateTime and is formatted with the same DateFormat used for
    // parsing.
    return DateTime().fromBCD(value).toString(DateFormat);
}

} // namespace RFID
