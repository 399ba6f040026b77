/*
 * Each MifareSAM operation here becomes one JSON request carrying the command name, the slot, the
 * logical channel and the arguments, sent to the peer through RemoteSamRpc::execute over the MQTT
 * client, and the answer is turned back into the base class's result types. request builds that
 * envelope, executeRpc sends it and hands over m_answering by reference, and bytesRpc adds hex
 * decoding of the answer's "data". Slot, ATR, unlocked state and version come from the status
 * entry parsed once in the constructor, so slot, atr, unlocked and getVersion make no round trip.
 * Binary values travel both ways as hex text.
 */
#include "remote_sam/MqttAdapter.h"

#include "remote_sam/RemoteSamRpc.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/Log.h"
#include "Vastrel/MQTT/Client.h"
#include "Vastrel/String.h"

#include <cstdio>
#include <stdexcept>

namespace RFID {

namespace {

using json = nlohmann::json;

// Key reference object shared by lockUnlock, authenticateHost, activateOfflineKey and
// authenticatePICCPart1; the last one always passes version 0 here and sends the real version in
// its own field.
json keyRef(int position, int version)
{
    return json{{"position", position}, {"version", version}};
}

// A version number piece: "0x" hexadecimal, else decimal; 0 when unreadable.
uint8_t versionNumber(const std::string& text)
{
    try {
        // The cast keeps only the low byte, so "300" yields 44 and "0x1FF" yields 255.
        return static_cast<uint8_t>(String::toInteger(text, 0));
    } catch (const std::exception&) {
        // Any parse failure becomes 0, so one bad piece does not stop getVersion from filling the
        // others.
        return 0;
    }
}

} // namespace

// The base is built with a null pointer and empty bytes because operations go over MQTT; readEntry
// fills m_slot and m_remoteAtr, and any exception it throws leaves no adapter constructed.
MqttAdapter::MqttAdapter(MQTT::Client& client, const std::string& peerPrefix, const json& entry)
    : NFC::MifareSAM(nullptr, Bytes()), m_client(client), m_peerPrefix(peerPrefix), m_entry(entry)
{
    RemoteSamRpc::readEntry(m_entry, m_slot, m_remoteAtr);
}

MqttAdapter::~MqttAdapter() = default;

int MqttAdapter::slot() const
{
    return m_slot;
}

NFC::SAM::Type MqttAdapter::type() const
{
    return RemoteMifareSAM;
}

const std::vector<uint8_t>& MqttAdapter::atr() const
{
    return m_remoteAtr;
}

bool MqttAdapter::check()
{
    // Both conditions are needed: a connected client whose peer stopped answering still reports
    // false.
    return m_client.isConnected() && m_answering;
}

bool MqttAdapter::setDefaultPPS()
{
    // Accepted without any request, since there is no local link to configure.
    return true;
}

bool MqttAdapter::setPPS(Protocol, const uint8_t*)
{
    // Protocol changes have no remote form, so any explicit PPS request reports failure.
    return false;
}

bool MqttAdapter::unlocked() const
{
    // A non-object entry or a missing key counts as locked; a present value that is not a boolean
    // makes get<bool> throw.
    if (!m_entry.is_object() || !m_entry.contains("unlocked"))
        return false;
    return m_entry.at("unlocked").get<bool>();
}

// ---------------------------------------------------------------- requests

json MqttAdapter::request(const char* command, const json& args) const
{
    // Slot and logical channel go into every request so the peer addresses the same SAM and
    // channel as the caller.
    return json{{"command", command}, {"slot", slot()}, {"channel", logicalChannel()}, {"args", args}};
}

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const json& payload, json& out)
{
    // m_answering is passed by reference, so each call can change what check() reports next.
    return static_cast<ErrorCode>(RemoteSamRpc::execute(m_client, m_peerPrefix, payload, out, m_answering));
}

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const json& payload)
{
    // For commands where only the status code matters; the answer body is dropped.
    json out;
    return executeRpc(payload, out);
}

json MqttAdapter::probeRequest() const
{
    // Only builds the request; the caller sends it and reports the result through setAnswering.
    return request("getKUCEntry", {{"refNoKUC", 12}});
}

MqttAdapter::ErrorCode MqttAdapter::bytesRpc(const char* command, const json& args, Bytes& out)
{
    json answer;
    ErrorCode r = executeRpc(request(command, args), answer);
    // On an RPC error out is left as it was.
    if (r)
        return r;
    try {
        // operator[] on a missing "data" yields null, whose get<std::string> throws and lands in
        // the unreadable path; out is assigned only after the whole hex string converts.
        out = String::fromHex(answer["data"].get<std::string>());
    } catch (const std::exception& e) {
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

// ---------------------------------------------------------------- entries

MqttAdapter::ErrorCode MqttAdapter::getKeyEntry(int keyNo, KeyEntry& entry)
{
    json answer;
    ErrorCode r = executeRpc(request("getKeyEntry", {{"keyNo", keyNo}}), answer);
    if (r)
        return r;
    try {
        const json& d = answer.at("data");
        // Fields are filled on a copy so that entry stays unchanged unless every field parses;
        // fields not in the answer keep the caller's values.
        KeyEntry e = entry;
        // Each number is cast to its field's width, so an out-of-range value keeps only its low
        // bits.
        e.verA = static_cast<uint8_t>(JsonLimit::integer(d.at("va")));
        e.verB = static_cast<uint8_t>(JsonLimit::integer(d.at("vb")));
        e.verC = static_cast<uint8_t>(JsonLimit::integer(d.at("vc")));
        e.dfAID = static_cast<int32_t>(JsonLimit::integer(d.at("DF_AID")));
        e.dfKeyNo = static_cast<uint8_t>(JsonLimit::integer(d.at("DF_KeyNo")));
        e.keyNoCEK = static_cast<uint8_t>(JsonLimit::integer(d.at("keyNoCEK")));
        e.keyVCEK = static_cast<uint8_t>(JsonLimit::integer(d.at("keyVCEK")));
        e.refNoKUC = static_cast<uint8_t>(JsonLimit::integer(d.at("refNoKUC")));
        e.SET = static_cast<uint16_t>(JsonLimit::integer(d.at("SET")));
        e.extSET = static_cast<uint8_t>(JsonLimit::integer(d.at("extSET")));
        entry = std::move(e);
    } catch (const std::exception& e) {
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::getKUCEntry(int kucNo, KUCEntry& entry)
{
    json answer;
    ErrorCode r = executeRpc(request("getKUCEntry", {{"refNoKUC", kucNo}}), answer);
    if (r)
        return r;
    try {
        const json& d = answer.at("data");
        // Starts from a default KUCEntry, unlike getKeyEntry, so nothing of the caller's entry
        // survives a successful read.
        KUCEntry k;
        k.limit = static_cast<uint32_t>(JsonLimit::integer(d.at("limit")));
        k.keyNoCKUC = static_cast<uint8_t>(JsonLimit::integer(d.at("keyNoCKUC")));
        k.keyVCKUC = static_cast<uint8_t>(JsonLimit::integer(d.at("keyVCKUC")));
        k.curVal = static_cast<uint32_t>(JsonLimit::integer(d.at("curVal")));
        entry = k;
    } catch (const std::exception& e) {
        return static_cast<ErrorCode>(RemoteSamRpc::unreadable(m_peerPrefix, e.what()));
    }
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyEntry(int, const KeyEntry&)
{
    // No remote form: fails at once without sending anything.
    return TransmitFailed;
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyEntryAV1Mode(int, const KeyEntry&, const Bytes&)
{
    return TransmitFailed;
}

MqttAdapter::ErrorCode MqttAdapter::getVersion(Version& version)
{
    // A non-object entry leaves version untouched yet still reports success.
    if (!m_entry.is_object())
        return Success;
    if (m_entry.contains("uid"))
        version.uid = String::fromHex(m_entry["uid"].get<std::string>());
    if (m_entry.contains("production")) {
        int year = 0, month = 0, day = 0;
        // Fields are written only when all three numbers parse; the year is stored as an offset
        // from 2000 in one byte.
        if (std::sscanf(m_entry["production"].get<std::string>().c_str(), "%d-%d-%d", &year, &month, &day) == 3) {
            version.prodDay = static_cast<uint8_t>(day);
            version.prodMonth = static_cast<uint8_t>(month);
            version.prodYear = static_cast<uint8_t>(year - 2000);
        }
    }
    if (m_entry.contains("batch"))
        version.batchNo = String::fromHex(m_entry["batch"].get<std::string>());
    if (m_entry.contains("mode")) {
        const std::string mode = m_entry["mode"].get<std::string>();
        // "AV2" and "AV3" map to 0xA2; any other text, including "AV1", maps to 0xA1.
        version.mode = mode == "AV2" || mode == "AV3" ? 0xA2 : 0xA1;
    }
    if (m_entry.contains("version")) {
        std::vector<std::string> pieces;
        std::string piece;
        // The appended "." flushes the last piece, and 'v' and '.' both separate, so "v1.2" gives
        // pieces "1" and "2", and "v0x10.3" gives 16 and 3.
        for (char c : m_entry["version"].get<std::string>() + ".") {
            if (c == 'v' || c == '.') {
                if (!piece.empty())
                    pieces.push_back(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        // With fewer than two pieces the version fields stay as they were; hardware and software
        // versions always receive the same values.
        if (pieces.size() >= 2) {
            version.hwMajorVersion = version.swMajorVersion = versionNumber(pieces[0]);
            version.hwMinorVersion = version.swMinorVersion = versionNumber(pieces[1]);
        }
    }
    return Success;
}

// ---------------------------------------------------------------- operations

MqttAdapter::ErrorCode MqttAdapter::getRandom(int& value)
{
    json answer;
    ErrorCode r = executeRpc(request("getRandom", json()), answer);
    if (r)
        return r;
    try {
        // An unreadable "data" here gives TransmitFailed, not the unreadable code the other
        // readers return.
        value = static_cast<int>(JsonLimit::integer(answer["data"]));
    } catch (const std::exception&) {
        return TransmitFailed;
    }
    return Success;
}

// The two trailing flags are not sent; the peer decides the mode.
MqttAdapter::ErrorCode MqttAdapter::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool, bool)
{
    json k = keyRef(keyNo, keyVer);
    // The raw key bytes go as hex in the key object's "data".
    k["data"] = String::toHex(key);
    return executeRpc(request("lockUnlock", {{"key", k}}));
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer)
{
    json k = keyRef(keyNo, keyVer);
    k["data"] = String::toHex(key);
    return executeRpc(request("authenticateHost", {{"key", k}}));
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHostAV1mode(const Bytes&, uint8_t, uint8_t, Bytes&)
{
    return TransmitFailed;
}

MqttAdapter::ErrorCode MqttAdapter::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput)
{
    return executeRpc(request("activateOfflineKey", {{"key", keyRef(keyNo, keyVer)}, {"divinput", String::toHex(divInput)}}));
}

MqttAdapter::ErrorCode MqttAdapter::loadInitVector(const Bytes& iv)
{
    return executeRpc(request("loadInitVector", {{"iv", String::toHex(iv)}}));
}

MqttAdapter::ErrorCode MqttAdapter::killAuthentication()
{
    return executeRpc(request("killAuthentication", json()));
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                                          const Bytes& divInput, Bytes& out, uint8_t keyVer)
{
    // The key version is sent apart as "keyVersion" while the key reference carries version 0; the
    // handler reads the version from "keyVersion".
    return bytesRpc("authenticatePICCPart1",
                    {{"key", keyRef(keyNo, 0)},
                     {"authmode", authMode},
                     {"divinput", String::toHex(divInput)},
                     {"rndB", String::toHex(rndB)},
                     {"keyVersion", keyVer}},
                    out);
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart2(const Bytes& cardAnswer)
{
    return executeRpc(request("authenticatePICCPart2", {{"encRndAI", String::toHex(cardAnswer)}}));
}

MqttAdapter::ErrorCode MqttAdapter::generateMAC(const Bytes& data, Bytes& out, uint8_t macTruncate)
{
    // macTruncate is sent unchanged as "size", including 0.
    return bytesRpc("generateMac", {{"data", String::toHex(data)}, {"size", macTruncate}}, out);
}

MqttAdapter::ErrorCode MqttAdapter::verifyMAC(const Bytes& data, uint8_t macTruncate)
{
    // For example, 20 bytes with macTruncate 4 split into 16 data bytes and a 4-byte MAC; with
    // macTruncate 0 they split 12 and 8.
    const size_t macLength = macTruncate ? macTruncate : 8;
    // Too short to hold the MAC: nothing to verify.
    if (data.size() < macLength)
        return WrongLength;
    // The split point is the start of the MAC, counted back from the end of data.
    const auto split = data.end() - static_cast<std::ptrdiff_t>(macLength);
    // "size" carries the original macTruncate, so 0 stays 0 on the wire even though 8 bytes were
    // split off.
    return executeRpc(request("verifyMac", {{"data", String::toHex(Bytes(data.begin(), split))},
                                            {"mac", String::toHex(Bytes(split, data.end()))},
                                            {"size", macTruncate}}));
}

MqttAdapter::ErrorCode MqttAdapter::decipherData(const Bytes& cipher, Bytes& out, size_t plainSize)
{
    // plainSize is passed to the peer as a number so it can trim the deciphered output there.
    return bytesRpc("decipherData", {{"cipher", String::toHex(cipher)}, {"plainSize", plainSize}}, out);
}

MqttAdapter::ErrorCode MqttAdapter::encipherData(const Bytes& data, Bytes& out, int offset)
{
    return bytesRpc("encipherData", {{"plain", String::toHex(data)}, {"offset", offset}}, out);
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineData(const Bytes& data, Bytes& out)
{
    return bytesRpc("decipherOfflineData", {{"cipher", String::toHex(data)}}, out);
}

MqttAdapter::ErrorCode MqttAdapter::encipherOfflineData(const Bytes& data, Bytes& out)
{
    return bytesRpc("encipherOfflineData", {{"plain", String::toHex(data)}}, out);
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                                  uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                                  uint8_t keyVerNew, const Bytes& divInput, Bytes& out)
{
    // This request spells "divInput" with a capital I, unlike the "divinput" used elsewhere; the
    // handler reads it with that spelling.
    return bytesRpc("changeKeyPICC",
                    {{"keyCompMethod", keyCompMethod},
                     {"desKeyNum", desKeyNum},
                     {"isMasterKey", isMasterKey},
                     {"keyNumCur", keyNumCur},
                     {"keyVerCur", keyVerCur},
                     {"keyNumNew", keyNumNew},
                     {"keyVerNew", keyVerNew},
                     {"divInput", String::toHex(divInput)}},
                    out);
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int kucNo, const KUCEntry& entry)
{
    // Sends limit and key reference only; curVal is not sent.
    return executeRpc(request("changeKUCEntry", {{"refNoKUC", kucNo},
                                                 {"limit", entry.limit},
                                                 {"keyNoCKUC", entry.keyNoCKUC},
                                                 {"keyVCKUC", entry.keyVCKUC}}));
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int kucNo, const Bytes& data)
{
    // The prepared cryptogram is passed as hex in "crypto", the field the handler requires for
    // this command.
    return executeRpc(request("changeKUCEntry", {{"refNoKUC", kucNo}, {"crypto", String::toHex(data)}}));
}

} // namespace RFID
