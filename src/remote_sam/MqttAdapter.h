#pragma once
// RFID::MqttAdapter: a MIFARE SAM of another validator, used like a local one.

#include "sam/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

namespace MQTT {
class Client;
} // namespace MQTT

namespace RFID {

// Each operation with a remote form is one "sam/command" request to the peer
// that announced the SAM; slot, ATR, unlocked state and version come from the
// peer's status entry, copied at construction and never refreshed. The peer
// answers with its own error codes (304 for a failure of its SAM, 305, 306,
// 301, 101, 103); no answer within RpcTimeoutMs gives 0x6F00, an answer that
// cannot be read 0xFF01. Operations without a remote form fail with 0xFF01
// and touch no link. Runs on the caller's thread and blocks it for one round
// trip; the client must outlive the adapter.
class MqttAdapter : public NFC::MifareSAM
{
public:
    static constexpr unsigned long RpcTimeoutMs = 2000;

    // entry: the peer's status entry of the SAM. It must hold a numeric
    // "slot"; an "atr" must be hex text. Throws the JSON library's errors or
    // std::invalid_argument otherwise.
    MqttAdapter(MQTT::Client& client, const std::string& peerPrefix, const nlohmann::json& entry);
    ~MqttAdapter() override;

    const std::string& peerPrefix() const { return m_peerPrefix; }
    const nlohmann::json& entry() const { return m_entry; }

    int slot() const override;
    Type type() const override;
    const std::vector<uint8_t>& atr() const override;
    // The client is connected to its broker and the peer answered the last
    // request (a peer that stops answering loses its SAM at the next check).
    bool check() override;
    bool setDefaultPPS() override;
    bool setPPS(Protocol protocol, const uint8_t* pps1) override;
    bool unlocked() const override;

    ErrorCode getKeyEntry(int keyNo, KeyEntry& entry) override;
    ErrorCode getKUCEntry(int kucNo, KUCEntry& entry) override;
    ErrorCode changeKeyEntry(int keyNo, const KeyEntry& entry) override;
    ErrorCode changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey) override;
    // From the status entry; sends nothing, always 0.
    ErrorCode getVersion(Version& version) override;
    ErrorCode getRandom(int& value) override;
    ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate, bool lock) override;
    ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer) override;
    ErrorCode authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& sessionKey) override;
    ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) override;
    ErrorCode loadInitVector(const Bytes& iv) override;
    ErrorCode killAuthentication() override;
    ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB, const Bytes& divInput,
                                    Bytes& out, uint8_t keyVer) override;
    ErrorCode authenticatePICCPart2(const Bytes& cardAnswer) override;
    ErrorCode generateMAC(const Bytes& data, Bytes& out, uint8_t macTruncate) override;
    // The last macTruncate bytes (8 for 0) travel as "mac".
    ErrorCode verifyMAC(const Bytes& data, uint8_t macTruncate) override;
    ErrorCode decipherData(const Bytes& cipher, Bytes& out, size_t plainSize) override;
    ErrorCode encipherData(const Bytes& data, Bytes& out, int offset) override;
    ErrorCode decipherOfflineData(const Bytes& data, Bytes& out) override;
    ErrorCode encipherOfflineData(const Bytes& data, Bytes& out) override;
    ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                            uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const Bytes& divInput,
                            Bytes& out) override;
    ErrorCode changeKUCEntry(int kucNo, const KUCEntry& entry) override;
    ErrorCode changeKUCEntry(int kucNo, const Bytes& data) override;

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
    // A command whose answer's "data" is hex text, converted into out.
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
