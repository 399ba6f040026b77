/*
 * Makes a Harlo SAM held by another validator usable through the NFC::Harlosam interface by
 * turning each supported call into one JSON request over MQTT. request() wraps a command name with
 * the slot, the logical channel and the arguments. executeRpc passes that request, together with
 * m_answering, to RemoteSamRpc::execute. bytesRpc, or the structured readers in getSind and
 * getSAMbalance, then convert the answer's "data". Identity calls are answered from the status
 * entry copied at construction without any traffic, while the calls that need the SAM's own link
 * return TransmitFailed at once.
 */
#include "remote_sam/HarloMqttAdapter.h"

#include "remote_sam/RemoteSamRpc.h"

#include "Vastrel/Date.h"
#include "Vastrel/JsonLimit.h"
#include "Vastrel/MQTT/Client.h"
#include "Vastrel/String.h"

#include <cstdlib>
#include <stdexcept>

namespace RFID {

namespace {

using json = nlohmann::json;

// A number text as the status entry writes it: "0x" hexadecimal, a leading 0
// octal, else decimal; 0 when it does not start with a number.
uint8_t entryByte(const std::string& text)
{
    // Base 0 lets strtoll pick the radix from the text: "0x1F" gives 31, "017" gives 15, "12"
    // gives 12, "abc" gives 0. The cast keeps the low 8 bits, so "300" becomes 44.
    return static_cast<uint8_t>(std::strtoll(text.c_str(), nullptr, 0));
}

uint32_t uint32Of(const json& value)
{
    // The cast keeps the low 32 bits of whatever JsonLimit::integer accepts.
    return static_cast<uint32_t>(JsonLimit::integer(value));
}

uint8_t byteOf(const json& value)
{
    // The cast keeps only the low 8 bits of the value.
    return static_cast<uint8_t>(JsonLimit::integer(value));
}

// The arguments of the two ticket block decipherments.
json decryptArgs(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const std::vector<uint8_t>& uid,
                 const std::vector<uint8_t>& counter, const std::vector<uint8_t>& encData)
{
    // Shared by decryptTpassData and decryptTvalueData so both send the same field names; byte
    // arrays travel as hex text.
    return {{"IDkey", IDkey},
            {"IDcenter", IDcenter},
            {"VKSETissuer", VKSETissuer},
            {"uid", String::toHex(uid)},
            {"counter", String::toHex(counter)},
            {"encData", String::toHex(encData)}};
}

} // namespace

HarloMqttAdapter::HarloMqttAdapter(MQTT::Client& client, const std::string& peerPrefix, const json& entry)
    : NFC::Harlosam(nullptr, Bytes()), m_client(client), m_peerPrefix(peerPrefix), m_entry(entry)
{
    // Fills m_slot and m_remoteAtr from the entry; if it throws, no adapter is constructed.
    RemoteSamRpc::readEntry(m_entry, m_slot, m_remoteAtr);
}

HarloMqttAdapter::~HarloMqttAdapter() = default;

int HarloMqttAdapter::slot() const
{
    return m_slot;
}

NFC::SAM::Type HarloMqttAdapter::type() const
{
    return RemoteHarlosam;
}

const std::vector<uint8_t>& HarloMqttAdapter::atr() const
{
    return m_remoteAtr;
}

bool HarloMqttAdapter::check()
{
    // Both conditions must hold: a connected client alone is not enough once a request to the peer
    // has gone unanswered.
    return m_client.isConnected() && m_answering;
}

bool HarloMqttAdapter::unlocked() const
{
    // A missing "unlocked" key reads as locked; a value that is not a JSON boolean makes
    // get<bool>() throw a type error.
    if (!m_entry.contains("unlocked"))
        return false;
    return m_entry.at("unlocked").get<bool>();
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::getVersion(Version& version)
{
    // Each field is optional. A field missing from the entry leaves the matching member of version
    // as the caller passed it.
    if (m_entry.contains("uid"))
        version.uid = String::fromHex(m_entry["uid"].get<std::string>());
    if (m_entry.contains("production")) {
        Date date;
        date.fromString(m_entry["production"].get<std::string>(), "%Y-%m-%d");
        version.day = static_cast<uint8_t>(date.day());
        version.month = static_cast<uint8_t>(date.month());
        // The year is kept as an offset from 2000 in one byte, so 2024 is stored as 24.
        version.year = static_cast<uint8_t>((date.year() - 2000) & 0xFF);
    }
    if (m_entry.contains("batch"))
        version.batch.push_back(entryByte(m_entry["batch"].get<std::string>()));
    if (m_entry.contains("mode"))
        version.mode.push_back(entryByte(m_entry["mode"].get<std::string>()));
    if (m_entry.contains("version")) {
        // The text is split at the characters of "v."; with fewer than two pieces, major and minor
        // keep their previous values.
        const auto pieces = String::tokenizeV(m_entry["version"].get<std::string>(), "v.");
        if (pieces.size() >= 2) {
            version.major = entryByte(pieces[0]);
            version.minor = entryByte(pieces[1]);
        }
    }
    return Success;
}

// ---------------------------------------------------------------- no link here

bool HarloMqttAdapter::setDefaultPPS()
{
    // There is no local link whose protocol parameters could be changed, so PPS requests always
    // fail.
    return false;
}

bool HarloMqttAdapter::setPPS(Protocol, const uint8_t*)
{
    return false;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::selectFile(SAMinfo&)
{
    // Like the other link-bound operations below, this returns at once and sends nothing to the
    // peer.
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::getHostSN(Bytes&)
{
    return TransmitFailed;
}

// The peer's command table has no issuer certificate: tickets are issued
// with a local Harlo SAM.
HarloMqttAdapter::ErrorCode HarloMqttAdapter::generateIssuerCert(uint8_t, uint8_t, uint8_t, const Bytes&, Bytes&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::decipherData(const Bytes&, Bytes&, unsigned long)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::encipherData(const Bytes&, Bytes&, int)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::initializeSAM(uint8_t, SAMinitData&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::addUpdateKeySet(bool, bool, uint8_t, const Bytes&, uint8_t, uint8_t,
                                                              uint8_t, uint8_t, uint8_t, const Bytes&, Bytes&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::updateParameter(const Bytes&, uint8_t, const Bytes&, const Bytes&,
                                                              const Bytes&, const Bytes&, const Bytes&, Bytes&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::initReloadSAM(bool, uint8_t, SAMinitReloadData&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::reloadSAM(bool, uint8_t, const SAMreloadReq&, SAMreloadResp&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::updateIssuer(const Bytes&, uint8_t, const Bytes&, Bytes&)
{
    return TransmitFailed;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::onlineAuth(const Bytes&, const Bytes&, const Bytes&, Bytes&)
{
    return TransmitFailed;
}

// ---------------------------------------------------------------- requests

json HarloMqttAdapter::request(const char* command, const json& args) const
{
    // Every request carries the slot from the status entry and the base class's logical channel,
    // so the peer can address the right SAM and channel.
    return json{{"command", command}, {"slot", slot()}, {"channel", logicalChannel()}, {"args", args}};
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::executeRpc(const json& payload, json& out)
{
    // m_answering is handed to the RPC layer, which updates it from whether an answer arrived;
    // check() reads that flag.
    return static_cast<ErrorCode>(RemoteSamRpc::execute(m_client, m_peerPrefix, payload, out, m_answering));
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::executeRpc(const json& payload)
{
    json out;
    // For commands whose outcome is only a status code, the answer body is discarded.
    return executeRpc(payload, out);
}

json HarloMqttAdapter::probeRequest() const
{
    // A read that changes nothing on the SAM is used, so that probing a peer has no side effects;
    // the args are JSON null.
    return request("getIssuerKeyVersion", json());
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::bytesRpc(const char* command, const json& args, Bytes& out)
{
    json answer;
    ErrorCode r = executeRpc(request(command, args), answer);
    // A nonzero code is returned unchanged and out is left untouched.
    if (r)
        return r;
    try {
        // A missing "data" key is inserted as null by operator[], so get<std::string>() throws, as
        // does non-hex text. out is assigned only after the whole conversion succeeds.
        out = String::fromHex(answer["data"].get<std::string>());
    } catch (const std::exception& e) {
        // The failure is turned into the code for an unreadable answer, with the peer prefix and
        // the exception text.
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

// ---------------------------------------------------------------- forwarded

HarloMqttAdapter::ErrorCode HarloMqttAdapter::getIssuerKeyVersion(Bytes& out)
{
    return bytesRpc("getIssuerKeyVersion", json(), out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::authenticatePICCPart1(uint8_t key, const Bytes& rndB,
                                                                    const Bytes& divinput, uint8_t IDcenter,
                                                                    uint8_t VKSETissuer, Bytes& out)
{
    return bytesRpc("authenticatePICCPart1",
                    {{"key", key},
                     {"rndB", String::toHex(rndB)},
                     {"divinput", String::toHex(divinput)},
                     {"IDcenter", IDcenter},
                     {"VKSETissuer", VKSETissuer}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::authenticatePICCPart2(const Bytes& encRndAI)
{
    // The peer's answer carries nothing needed here, so only its code is returned.
    return executeRpc(request("authenticatePICCPart2", {{"encRndAI", String::toHex(encRndAI)}}));
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::initSAMforCardReload(uint8_t key, const Bytes& rndB,
                                                                   const Bytes& divinput, uint8_t IDcenter,
                                                                   uint8_t VKSETissuer, uint8_t trt, Bytes& out)
{
    return bytesRpc("initSAMforCardReload",
                    {{"key", key},
                     {"rndB", String::toHex(rndB)},
                     {"divinput", String::toHex(divinput)},
                     {"IDcenter", IDcenter},
                     {"VKSETissuer", VKSETissuer},
                     {"trt", trt}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer,
                                                                    uint8_t trt, const Bytes& divinput,
                                                                    const Bytes& transCnt,
                                                                    const Bytes& balanceOrPriceAmt,
                                                                    const Bytes& encRndAI, const Bytes& nativeCMD,
                                                                    Bytes& out)
{
    return bytesRpc("debitSAMforCardReload",
                    {{"IDcenter", IDcenter},
                     {"VKSETissuer", VKSETissuer},
                     {"trt", trt},
                     {"divinput", String::toHex(divinput)},
                     {"transCnt", String::toHex(transCnt)},
                     {"balanceOrPriceAmt", String::toHex(balanceOrPriceAmt)},
                     {"encRndAI", String::toHex(encRndAI)},
                     {"nativeCMD", String::toHex(nativeCMD)}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::verifyMAC(const Bytes& data)
{
    // The command name on the wire is "verifyMac", not the method's spelling. The peer looks names
    // up exactly and case-sensitively, so a changed spelling would get 305.
    return executeRpc(request("verifyMac", {{"data", String::toHex(data)}}));
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::generateMACforReload(const Bytes& data, Bytes& mac)
{
    return bytesRpc("generateMACforReload", {{"data", String::toHex(data)}}, mac);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::generateMAC(const Bytes& data, Bytes& mac)
{
    // The wire name is "generateMac", which differs in case from generateMACforReload's name
    // above.
    return bytesRpc("generateMac", {{"data", String::toHex(data)}}, mac);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::getSind(const SindRequest& request, SindResponse& response)
{
    json answer;
    // this-> is required because the parameter named request hides the member function request().
    ErrorCode r = executeRpc(this->request("getSind", {{"idCenter", request.idCenter},
                                                       {"vkset", request.vkset},
                                                       {"trt", request.trt},
                                                       {"idEp", String::toHex(request.idEp)},
                                                       {"ntEp", request.ntEp},
                                                       {"mDa", request.mDa},
                                                       {"balEp", request.balEp}}),
                             answer);
    if (r)
        return r;
    try {
        // Each lookup uses at(), so a missing field throws out_of_range. Fields are written as
        // they are read, so a failure part-way leaves the earlier ones in response set.
        const json& d = answer.at("data");
        response.idCenter = byteOf(d.at("idCenter"));
        response.vkset = byteOf(d.at("vkset"));
        response.trt = byteOf(d.at("trt"));
        response.idEp = String::fromHex(d.at("idEp").get<std::string>());
        response.ntEp = uint32Of(d.at("ntEp"));
        response.mDa = uint32Of(d.at("mDa"));
        response.balEp = uint32Of(d.at("balEp"));
        response.idSam = String::fromHex(d.at("idSam").get<std::string>());
        response.ntSam = uint32Of(d.at("ntSam"));
        response.balSam = uint32Of(d.at("balSam"));
        response.sind = uint32Of(d.at("sind"));
        response.alg = byteOf(d.at("alg"));
    } catch (const std::exception& e) {
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter,
                                                                 uint8_t VKSETissuer, const Bytes& uid,
                                                                 const Bytes& issueDate, const Bytes& issueCert)
{
    // The peer's verdict on the certificate is the returned code itself; no data is read.
    return executeRpc(request("checkIssueCertUL48", {{"IDkey", IDkey},
                                                     {"IDcenter", IDcenter},
                                                     {"VKSETissuer", VKSETissuer},
                                                     {"uid", String::toHex(uid)},
                                                     {"issueDate", String::toHex(issueDate)},
                                                     {"issueCert", String::toHex(issueCert)}}));
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter,
                                                                 uint8_t VKSETissuer, const Bytes& IDep, bool encrypt,
                                                                 const Bytes& encDecData, Bytes& out)
{
    // The SAM's whole answer, as long as it is: each card format checks it.
    return bytesRpc("encryptDecryptData", {{"IDkey", IDkey},
                                           {"IDcenter", IDcenter},
                                           {"VKSETissuer", VKSETissuer},
                                           {"IDep", String::toHex(IDep)},
                                           {"encrypt", encrypt},
                                           {"encDecData", String::toHex(encDecData)}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                               uint8_t trt, const Bytes& uid, const Bytes& counter,
                                                               const Bytes& plainData, Bytes& out)
{
    return bytesRpc("encryptTpassData", {{"IDkey", IDkey},
                                         {"IDcenter", IDcenter},
                                         {"VKSETissuer", VKSETissuer},
                                         {"trt", trt},
                                         {"uid", String::toHex(uid)},
                                         {"counter", String::toHex(counter)},
                                         {"plainData", String::toHex(plainData)}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                               const Bytes& uid, const Bytes& counter,
                                                               const Bytes& encData, Bytes& out)
{
    // The two decipherments differ only in the command name; their arguments are built by
    // decryptArgs.
    return bytesRpc("decryptTpassData", decryptArgs(IDkey, IDcenter, VKSETissuer, uid, counter, encData), out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter,
                                                                uint8_t VKSETissuer, uint8_t trt, const Bytes& uid,
                                                                const Bytes& passPrice, const Bytes& remainValue,
                                                                const Bytes& plainData, Bytes& out)
{
    // Unlike the pass variant, this sends the pass price and the remaining value instead of a
    // counter.
    return bytesRpc("encryptTvalueData", {{"IDkey", IDkey},
                                          {"IDcenter", IDcenter},
                                          {"VKSETissuer", VKSETissuer},
                                          {"trt", trt},
                                          {"uid", String::toHex(uid)},
                                          {"passPrice", String::toHex(passPrice)},
                                          {"remainValue", String::toHex(remainValue)},
                                          {"plainData", String::toHex(plainData)}},
                    out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter,
                                                                uint8_t VKSETissuer, const Bytes& uid,
                                                                const Bytes& counter, const Bytes& encData,
                                                                Bytes& out)
{
    return bytesRpc("decryptTvalueData", decryptArgs(IDkey, IDcenter, VKSETissuer, uid, counter, encData), out);
}

HarloMqttAdapter::ErrorCode HarloMqttAdapter::getSAMbalance(SAMbalanceData& balance)
{
    json answer;
    // getSAMbalance takes no arguments, so args is JSON null.
    ErrorCode r = executeRpc(request("getSAMbalance", json()), answer);
    if (r)
        return r;
    // The record changes only when all five counters can be read.
    try {
        const json& d = answer.at("data");
        // The counters are read into a local record and copied to balance only after every counter
        // has been read, unlike getSind.
        SAMbalanceData read;
        read.samTransSN = uint32Of(d.at("samTransSN"));
        read.valueBal = uint32Of(d.at("valueBal"));
        read.countBal = uint32Of(d.at("countBal"));
        read.daysBal = uint32Of(d.at("daysBal"));
        read.minutesBal = uint32Of(d.at("minutesBal"));
        balance = read;
    } catch (const std::exception& e) {
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

} // namespace RFID
