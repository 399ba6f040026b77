#pragma once

// A MIFARE SAM AV2/AV3 as seen from its contact slot: answer to reset, PPS,
// and the APDU command set with its state (mode, activation, lock, key
// entries, key usage counters, per-channel authentication and chaining).
//
// It is written from the public descriptions of the SAM's host protocols and
// of the DESFire EV1 / Ultralight C card authentications, independently of the
// service's code: all cryptography goes through SamModelCrypto (OpenSSL EVP).
// Every frame it receives is recorded, so tests can check framing byte for byte.

#include "sim/SimSam.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Sim {

class MifareSamModel : public SimSam
{
public:
    using Bytes = std::vector<uint8_t>;

    enum class Kind { AV2, AV3 };

    // Mode byte of GetVersion.
    static constexpr uint8_t ModeAV1 = 0xA1;
    static constexpr uint8_t ModeAV2 = 0xA2;
    static constexpr uint8_t ModeAV3 = 0xA3;

    struct KeyEntry {
        Bytes keyA, keyB, keyC;
        uint8_t verA = 0, verB = 0, verC = 0;
        uint32_t dfAID = 0;
        uint8_t dfKeyNo = 0, keyNoCEK = 0, keyVCEK = 0, refNoKUC = 0xFF;
        // SET as the two bytes travel: GetKeyEntry bytes 10/11, ChangeKeyEntry
        // offsets 55/56 (low byte first).
        uint8_t setLo = 0, setHi = 0;
        uint8_t extSET = 0;
        bool used = false;

        uint16_t set() const { return static_cast<uint16_t>(setLo | setHi << 8); }
        void setSet(uint16_t s)
        {
            setLo = static_cast<uint8_t>(s);
            setHi = static_cast<uint8_t>(s >> 8);
        }
        int keyType() const { return (set() >> 11) & 7; }
        // Key value of the given version, or null.
        const Bytes* keyForVersion(uint8_t ver) const;
    };

    struct KUCEntry {
        uint32_t limit = 0xFFFFFFFF;
        uint8_t keyNoCKUC = 0, keyVCKUC = 0;
        uint32_t curVal = 0;
    };

    // One APDU as it reached the model, with the model's answer.
    struct Frame {
        uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;      // command data (Lc = data.size())
        bool hasLe = false;
        uint16_t le = 0;
        Bytes reply;
        uint16_t sw = 0;
        bool linkFailed = false;
    };

    // A scripted answer that replaces the model's own for the next APDU.
    struct Scripted {
        bool linkFails = false;
        uint16_t sw = 0x9000;
        Bytes reply;
    };

    static constexpr int KeyEntries = 128;
    static constexpr int KUCEntries = 16;

    explicit MifareSamModel(Kind kind);

    // A blank AV2 in AV1 mode: entry 0 holds the zero key as single DES.
    static std::shared_ptr<MifareSamModel> blankAV2();
    // An AV3 fresh from the factory: not activated, entry 0 the AES zero key.
    static std::shared_ptr<MifareSamModel> freshAV3();
    // An AV2 in AV2 mode, unlocked, entry 0 = the given AES master key (version 0).
    static std::shared_ptr<MifareSamModel> av2WithMaster(const Bytes& masterKey);

    static const Bytes& atrAV2();
    static const Bytes& atrAV3();

    // --- slot side (SimSam) ---
    Bytes atr() const override { return m_atr; }
    void setAtr(const Bytes& atr) { m_atr = atr; }
    // Power cycles end every channel's authentication and chain; keys, KUCs,
    // mode, activation and lock survive.
    void powerOn() override;
    void powerOff() override;
    bool powered() const { return m_powered; }
    bool transceive(const Bytes& request, Bytes& response) override;
    void setCommSettings(const NFC::Driver::CommSettings& settings) override;
    // One command; false (a mute SAM) only when a script says so.
    bool apdu(const NFC::Driver::APDUHeader& header, const Bytes& data, Bytes& response,
              int& sw) override;

    // --- state for tests ---
    Kind kind() const { return m_kind; }
    uint8_t mode() const { return m_mode; }
    bool activated() const { return m_activated; }
    bool locked() const { return m_locked; }
    void setLocked(bool l) { m_locked = l; }
    KeyEntry& keyEntry(int n) { return m_keys.at(static_cast<size_t>(n)); }
    KUCEntry& kucEntry(int n) { return m_kucs.at(static_cast<size_t>(n)); }
    // The card key that AuthenticatePICC (and ActivateOfflineKey) with this
    // entry, version, mode byte (P1) and diversification input use: the
    // entry's key, diversified when mode bit 0 is set. Empty when the entry
    // cannot give a card key (no such entry or version, a key type these
    // protocols do not take). Card images take their SAM keys from here.
    std::optional<Bytes> piccKey(uint8_t entry, uint8_t version, uint8_t mode, const Bytes& divInput) const;
    // Whether the channel is host-authenticated, and with which entry.
    bool hostAuthenticated(int channel) const;
    int hostAuthKeyNo(int channel) const;

    // --- slot record and fault injection ---
    const std::vector<Frame>& frames() const { return m_frames; }
    void clearFrames() { m_frames.clear(); }
    const Bytes& lastPPS() const { return m_lastPPS; }
    bool commSettingsSet() const { return m_commSet; }
    void failPPS(bool fail) { m_ppsFails = fail; }
    void script(const Scripted& s) { m_script.push_back(s); }
    void clearScript() { m_script.clear(); }
    // Extra bytes appended to the GetVersion answer (negative: cut it short).
    void setVersionLengthDelta(int d) { m_versionDelta = d; }

private:
    enum class Pending { None, Host2, Host3, AV1Host2, Picc2, Chain };
    enum class Scheme { None, Legacy, Iso, Aes };
    enum class Active { None, Picc, Offline };

    struct Channel {
        bool hostAuth = false;
        uint8_t authNo = 0, authVer = 0;
        bool av1Auth = false;
        Bytes av1SessionKey;

        Pending pending = Pending::None;
        uint8_t pendingIns = 0;
        uint8_t luP1 = 0;          // LockUnlock P1 of a running LockUnlock
        uint8_t keyNo = 0, keyVer = 0;
        Bytes key, rndA, rndB, rndB2, sk;
        Scheme pendingScheme = Scheme::None;
        Bytes iv;                  // chaining IV inside a card authentication

        Active active = Active::None;
        Scheme scheme = Scheme::None; // card session
        Bytes sessionKey, sessionIv;
        Bytes offlineKey;
        bool offlineAes = false;
        Bytes loadedIv;

        Bytes chain;
        uint8_t chainIns = 0;
    };

    uint16_t dispatch(const Frame& f, Bytes& out);
    void dropAuth(Channel& c);

    uint16_t getVersion(Bytes& out);
    uint16_t getKeyEntry(const Frame& f, Bytes& out);
    uint16_t getKUCEntry(const Frame& f, Bytes& out);
    uint16_t changeKeyEntry(Channel& c, const Frame& f);
    uint16_t changeKUCEntry(Channel& c, const Frame& f);
    uint16_t hostAuth1(Channel& c, const Frame& f, Bytes& out);
    uint16_t hostAuth2(Channel& c, const Frame& f, Bytes& out);
    uint16_t hostAuth3(Channel& c, const Frame& f, Bytes& out);
    uint16_t av1Auth1(Channel& c, const Frame& f, Bytes& out);
    uint16_t av1Auth2(Channel& c, const Frame& f, Bytes& out);
    uint16_t piccAuth1(Channel& c, const Frame& f, Bytes& out);
    uint16_t piccAuth2(Channel& c, const Frame& f);
    uint16_t activateOfflineKey(Channel& c, const Frame& f);
    uint16_t offlineCipher(Channel& c, const Frame& f, Bytes& out, bool encipher);
    uint16_t chained(Channel& c, const Frame& f, Bytes& out);
    uint16_t finishChain(Channel& c, const Frame& last, Bytes& out);
    uint16_t changeKeyPICC(Channel& c, const Frame& f, Bytes& out);
    // Counts one use of an entry on its key usage counter; refused at the limit.
    uint16_t countUse(uint8_t keyNo);

    // Key of an entry and version, diversified when divInput is given.
    std::optional<Bytes> cardKey(uint8_t no, uint8_t ver, const Bytes* divInput, bool& aes,
                                 Scheme* scheme, uint16_t& err) const;

    Kind m_kind;
    Bytes m_atr;
    uint8_t m_mode;
    bool m_activated;
    bool m_locked = false;
    bool m_powered = false;
    std::vector<KeyEntry> m_keys;
    std::vector<KUCEntry> m_kucs;
    Channel m_channels[4];

    std::vector<Frame> m_frames;
    std::deque<Scripted> m_script;
    Bytes m_lastPPS;
    bool m_ppsFails = false;
    bool m_commSet = false;
    int m_versionDelta = 0;
    Bytes m_uid;
};

} // namespace Sim
