#pragma once

// The Harlo transit SAM as seen from its contact slot: answer to reset, PPS,
// and its T=0 command set (GET DATA, SELECT, GET RESPONSE, the key version
// read, the card transactions and the administration commands), plus the
// two APDU cipher commands.
//
// The SAM's own cryptography is not public, so the model uses algorithms of
// its own, all deterministic and on OpenSSL (SamModelCrypto), chosen to keep
// what card formats rely on:
// - card authentication is the public DESFire EV1 ISO (8-byte challenge,
//   two-key triple DES) or AES (16-byte challenge) exchange with the card key
//   cardKey(); the session that follows gives EV1 CMACs (8 bytes, chained
//   IV) and EV1 enciphered data with CRC32, so a card model holding the same
//   key agrees with it;
// - every signature (SIND, top-up, certificates, administration) is a
//   truncated AES-CMAC that the model itself can check again;
// - ticket blocks are bound to the card's UID, and TPASS also to the ticket
//   counter: the wrong UID or counter makes decipherment fail;
// - counters and balances move with the transactions and can be read back.
// Random values come from a counter under the model's secret, so a run is
// reproducible. Every frame received is recorded for framing checks.

#include "sim/SimSam.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace Sim {

class HarloSamModel : public SimSam
{
public:
    using Bytes = std::vector<uint8_t>;

    // One TPDU or APDU as it reached the model, with the model's answer.
    struct Frame {
        bool apdu = false;
        uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        uint8_t p3 = 0;  // TPDUs: the length byte; APDUs: Lc (low byte)
        Bytes data;      // command data
        bool hasLe = false;
        uint16_t le = 0; // APDUs only
        Bytes reply;
        uint16_t sw = 0;
        bool linkFailed = false;

        // CLA INS P1 P2 P3 followed by the data, as the SAM received it.
        Bytes header() const;
    };

    // A scripted answer that replaces the model's own for the next frame
    // whose INS matches (any INS for -1).
    struct Scripted {
        int ins = -1;
        bool linkFails = false;
        uint16_t sw = 0x9000;
        Bytes reply;
    };

    // A key block loaded by an administration command.
    struct KeyBlock {
        bool add = true, issuer = false;
        uint8_t issuerId = 0, algoId = 0, samType = 0, keyVer = 0, keyType = 0;
        Bytes block; // 28 bytes
    };

    struct Balances {
        uint32_t samTransSN = 0;
        uint32_t valueBal = 100000, countBal = 50, daysBal = 365, minutesBal = 6000;
        uint32_t valueMaxBal = 1000000, countMaxBal = 1000, daysMaxBal = 3650, minutesMaxBal = 60000;
    };

    HarloSamModel();
    static std::shared_ptr<HarloSamModel> make() { return std::make_shared<HarloSamModel>(); }

    static const Bytes& expectedAtr();
    // The two customer applications (10 bytes each).
    static const Bytes& tiraAid();
    static const Bytes& ruvAid();

    // --- slot side (SimSam) ---
    Bytes atr() const override { return m_atr; }
    void setAtr(const Bytes& atr) { m_atr = atr; }
    // A power cycle ends the selection, any authentication and card session,
    // and pending answers; keys, balances and identity survive.
    void powerOn() override;
    void powerOff() override;
    bool powered() const { return m_powered; }
    bool transceive(const Bytes& request, Bytes& response) override;
    void setCommSettings(const NFC::Driver::CommSettings& settings) override;
    bool tpdu(const NFC::Driver::TPDUHeader& header, const Bytes& data, Bytes& response, int& sw) override;
    bool apdu(const NFC::Driver::APDUHeader& header, const Bytes& data, Bytes& response, int& sw) override;

    // --- identity ---
    void setAid(const Bytes& aid) { m_aid = aid; }
    const Bytes& aid() const { return m_aid; }
    void setUid(const Bytes& uid) { m_uid = uid; }
    const Bytes& uid() const { return m_uid; }
    void setBatch(uint8_t batch) { m_batch = batch; }
    void setMode(uint8_t mode) { m_mode = mode; }
    void setProductionDate(const Bytes& bcd) { m_productionDate = bcd; }
    void setVersion(uint8_t major, uint8_t minor)
    {
        m_major = major;
        m_minor = minor;
    }
    void setHostSN(const Bytes& sn) { m_hostSN = sn; }
    const Bytes& hostSN() const { return m_hostSN; }
    void setIssuerKeyVersion(const Bytes& v) { m_issuerKeyVersion = v; }
    // The 81-byte FCI that SELECT hands out.
    Bytes fci() const;
    bool selected() const { return m_selected; }

    // --- keys and signatures ---
    void setSecret(const Bytes& secret16) { m_secret = secret16; }
    // Issue centres and issuer key set versions the SAM knows.
    void addCentre(uint8_t idCenter) { m_centres.insert(idCenter); }
    void addKeySetVersion(uint8_t vkset) { m_keySetVersions.insert(vkset); }
    // The card key that SAM key `keyRef` of the centre and key set gives for
    // this diversification input: 16 bytes (two-key triple DES or AES-128).
    Bytes cardKey(uint8_t keyRef, uint8_t idCenter, uint8_t vkset, const Bytes& divinput) const;
    // The 4-byte signature of the host key of the current issuer, over data
    // (sign1, sign2, sign3, signInd, slLlog and the 4-byte answers).
    Bytes hostSignature(const Bytes& data) const;
    // The 4-byte signature under the centre's signing key (SIND, top-up).
    Bytes purseSignature(uint8_t idCenter, uint8_t vkset, const Bytes& data) const;
    // The random value of the pending administration change.
    const Bytes& pendingRandom() const { return m_adminRandom; }

    // --- state for tests ---
    Balances& balances() { return m_balances; }
    bool sessionActive() const { return m_session.active; }
    bool sessionFromReload() const { return m_session.active && m_session.reload; }
    const std::vector<KeyBlock>& keyBlocks() const { return m_keyBlocks; }
    uint8_t issuerId() const { return m_issuerId; }
    uint32_t onlineAuthCount() const { return m_onlineAuths; }
    const Bytes& lastParameter() const { return m_lastParameter; }

    // --- slot record and fault injection ---
    const std::vector<Frame>& frames() const { return m_frames; }
    void clearFrames() { m_frames.clear(); }
    const Bytes& lastPPS() const { return m_lastPPS; }
    bool commSettingsSet() const { return m_commSet; }
    void failPPS(bool fail) { m_ppsFails = fail; }
    void script(const Scripted& s) { m_script.push_back(s); }
    void clearScript() { m_script.clear(); }

private:
    enum class Scheme { None, TDES, AES };

    struct Auth {
        bool pending = false;
        bool reload = false;
        Scheme scheme = Scheme::None;
        Bytes key, rndA, rndB, iv;
        uint8_t p2 = 0, idCenter = 0, vkset = 0;
        Bytes div;
    };

    struct Session {
        bool active = false;
        bool reload = false;
        Scheme scheme = Scheme::None;
        Bytes key, iv;
    };

    struct Reload {
        bool pending = false;
        bool load = false;
        uint8_t loadType = 0;
    };

    uint16_t dispatch(const Frame& f, Bytes& out);
    uint16_t respond(const Bytes& data);
    uint16_t getData(const Frame& f, Bytes& out);
    uint16_t select(const Frame& f);
    uint16_t getResponse(const Frame& f, Bytes& out);
    uint16_t keyVersion(const Frame& f);
    uint16_t authenticate1(const Frame& f, bool reload);
    uint16_t authenticate2(const Frame& f);
    uint16_t debitForReload(const Frame& f);
    uint16_t generateMac(const Frame& f, bool reload);
    uint16_t verifyMac(const Frame& f);
    uint16_t sind(const Frame& f);
    uint16_t checkCert(const Frame& f);
    uint16_t issuerCert(const Frame& f);
    uint16_t encryptDecrypt(const Frame& f);
    uint16_t tpass(const Frame& f, bool encrypt);
    uint16_t tvalue(const Frame& f, bool encrypt);
    uint16_t balance(const Frame& f, Bytes& out);
    uint16_t initialize(const Frame& f, Bytes& out);
    uint16_t keySet(const Frame& f);
    uint16_t signedChange(const Frame& f);
    uint16_t initReload(const Frame& f, Bytes& out);
    uint16_t reload(const Frame& f);
    uint16_t cipherApdu(const Frame& f, Bytes& out);

    // 0 when the centre and key set are known, else the SAM's refusal.
    uint16_t checkKeys(uint8_t idCenter, uint8_t vkset) const;
    Bytes baseKey(uint8_t keyRef, uint8_t idCenter, uint8_t vkset) const;
    Bytes mac(Bytes& iv, const Bytes& data) const;
    Bytes random(size_t n);
    bool ownId(const Bytes& samId) const { return samId == m_uid; }

    Bytes m_atr;
    bool m_powered = false;
    bool m_selected = false;
    Bytes m_pending; // answer waiting for GET RESPONSE
    bool m_hasPending = false;

    Bytes m_aid;
    Bytes m_uid;
    uint8_t m_batch = 1;
    uint8_t m_mode = 2;
    Bytes m_productionDate;
    uint8_t m_major = 1, m_minor = 4;
    Bytes m_hostSN;
    Bytes m_issuerKeyVersion;

    Bytes m_secret;
    std::set<uint8_t> m_centres;
    std::set<uint8_t> m_keySetVersions;
    uint32_t m_randomCounter = 0;

    Auth m_auth;
    Session m_session;
    Balances m_balances;

    // Administration.
    uint8_t m_issuerId = 1;
    uint8_t m_hostKeyVersion = 1;
    uint8_t m_samType = 0x02;
    uint8_t m_algoId = 0x01;
    int m_adminType = 0; // type of the pending initializeSAM, 0 for none
    uint32_t m_transSeq = 0;
    Bytes m_adminRandom;
    std::vector<KeyBlock> m_keyBlocks;
    uint32_t m_onlineAuths = 0;
    Bytes m_lastParameter;
    Reload m_reload;
    Bytes m_lastLoad; // 51-byte last load record

    // Chained cipher APDUs.
    Bytes m_chain;
    uint8_t m_chainIns = 0;

    std::vector<Frame> m_frames;
    std::deque<Scripted> m_script;
    Bytes m_lastPPS;
    bool m_ppsFails = false;
    bool m_commSet = false;

public:
    // --- ticket key profiles ---
    // How encryptDecryptData answers (ticket passwords, the Tira trip
    // block). Tira: two-key triple DES CBC, as many bytes out as in (8 for a
    // password input). Ruv: AES-128 CBC over the data zero-padded to whole
    // 16-byte blocks (16 bytes for a password input); deciphering wants whole
    // blocks. Tira by default.
    enum class CipherProfile { Tira, Ruv };
    void setCipherProfile(CipherProfile profile) { m_cipherProfile = profile; }
    CipherProfile cipherProfile() const { return m_cipherProfile; }

private:
    uint16_t ruvCipher(bool encrypt, const Bytes& key, const Bytes& payload);

    CipherProfile m_cipherProfile = CipherProfile::Tira;
};

} // namespace Sim
