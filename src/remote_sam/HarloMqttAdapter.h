#pragma once
// RFID::HarloMqttAdapter: a Harlo SAM of another validator, used like a local one.

#include "sam/Harlosam.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

namespace MQTT {
class Client;
} // namespace MQTT

namespace RFID {

// Sixteen operations are one "sam/command" request each to the peer that
// announced the SAM; slot, ATR, unlocked state and version come from the
// peer's status entry, copied at construction and never refreshed. The
// operations that need the SAM's own link (selection, host serial number,
// issuer certificate, enciphered transfers, administration) fail with
// 0xFF01 and send nothing. The peer answers with the SAM's status words
// (100 for one its table lacks) or its own codes (301, 305, 306, 101, 103);
// no answer within 2000 ms gives 0x6F00, an answer whose "data" is not what
// the operation expects 0xFF01. Runs on the caller's thread and blocks it
// for one round trip; the client must outlive the adapter.
class HarloMqttAdapter : public NFC::Harlosam
{
public:
    // entry: the peer's status entry of the SAM. It must hold a numeric
    // "slot"; an "atr" must be hex text. Throws the JSON library's errors or
    // std::invalid_argument otherwise.
    HarloMqttAdapter(MQTT::Client& client, const std::string& peerPrefix, const nlohmann::json& entry);
    ~HarloMqttAdapter() override;

    const std::string& peerPrefix() const { return m_peerPrefix; }

    int slot() const override;
    Type type() const override;
    const std::vector<uint8_t>& atr() const override;
    // The client is connected to its broker and the peer answered the last
    // request (a peer that stops answering loses its SAM at the next check).
    bool check() override;
    bool setDefaultPPS() override;
    bool setPPS(Protocol protocol, const uint8_t* pps1) override;
    bool unlocked() const override;

    ErrorCode selectFile(SAMinfo& info) override;
    // From the status entry; sends nothing, always 0.
    ErrorCode getVersion(Version& version) override;
    ErrorCode getIssuerKeyVersion(Bytes& out) override;
    ErrorCode getHostSN(Bytes& out) override;
    ErrorCode authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                    uint8_t VKSETissuer, Bytes& out) override;
    ErrorCode authenticatePICCPart2(const Bytes& encRndAI) override;
    ErrorCode initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                   uint8_t VKSETissuer, uint8_t trt, Bytes& out) override;
    ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& divinput,
                                    const Bytes& transCnt, const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                    const Bytes& nativeCMD, Bytes& out) override;
    ErrorCode verifyMAC(const Bytes& data) override;
    ErrorCode generateMACforReload(const Bytes& data, Bytes& mac) override;
    ErrorCode generateMAC(const Bytes& data, Bytes& mac) override;
    ErrorCode getSind(const SindRequest& request, SindResponse& response) override;
    ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                 const Bytes& issueDate, const Bytes& issueCert) override;
    ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& IDep,
                                 bool encrypt, const Bytes& encDecData, Bytes& out) override;
    ErrorCode generateIssuerCert(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t IDkey, const Bytes& data,
                                 Bytes& out) override;
    ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& uid,
                               const Bytes& counter, const Bytes& plainData, Bytes& out) override;
    ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                               const Bytes& counter, const Bytes& encData, Bytes& out) override;
    ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& uid,
                                const Bytes& passPrice, const Bytes& remainValue, const Bytes& plainData,
                                Bytes& out) override;
    ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                const Bytes& counter, const Bytes& encData, Bytes& out) override;
    ErrorCode decipherData(const Bytes& data, Bytes& out, unsigned long length) override;
    ErrorCode encipherData(const Bytes& data, Bytes& out, int offset) override;
    ErrorCode initializeSAM(uint8_t type, SAMinitData& out) override;
    ErrorCode addUpdateKeySet(bool add, bool issuer, uint8_t issuerId, const Bytes& samId, uint8_t algoId,
                              uint8_t samType, uint8_t keyVer, uint8_t keyType, uint8_t keyNum, const Bytes& keyData,
                              Bytes& out) override;
    ErrorCode updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId, const Bytes& paramValue,
                              const Bytes& hostRandom, const Bytes& hostSN, const Bytes& sign2, Bytes& out) override;
    ErrorCode initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& out) override;
    ErrorCode reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request, SAMreloadResp& response) override;
    ErrorCode updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out) override;
    ErrorCode onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out) override;
    ErrorCode getSAMbalance(SAMbalanceData& balance) override;

    // Sends the request and maps the answer: 0 with out["data"] set, the
    // peer's error code, 0x6F00 without an answer, 0xFF01 for an answer
    // that cannot be read.
    ErrorCode executeRpc(const nlohmann::json& payload, nlohmann::json& out);
    ErrorCode executeRpc(const nlohmann::json& payload);

    // A request for a read that changes nothing on the SAM, which the SAM
    // manager sends with others at once to learn whether the peer answers;
    // it reports the outcome with setAnswering.
    nlohmann::json probeRequest() const;
    void setAnswering(bool answering) { m_answering = answering; }

private:
    nlohmann::json request(const char* command, const nlohmann::json& args) const;
    // A command whose answer's "data" is hex text, converted into out
    // (untouched on failure).
    ErrorCode bytesRpc(const char* command, const nlohmann::json& args, Bytes& out);

    MQTT::Client& m_client;
    std::string m_peerPrefix;
    nlohmann::json m_entry;
    Bytes m_remoteAtr;
    int m_slot = -1;
    // Cleared by a request that got no answer, set again by any answer.
    std::atomic<bool> m_answering{true};
};

} // namespace RFID
