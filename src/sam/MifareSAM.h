#pragma once
// NFC::MifareSAM: the NXP MIFARE SAM AV2/AV3 command set over a contact slot.

#include "nfc/SAM.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

class ISO7816;

// Host side of a MIFARE SAM AV2 (an AV3 takes the same commands). Every
// command is one ISO/IEC 7816-4 APDU or a chain of them on the SAM's logical
// channel (CLA 0x80 | channel, read when each frame is built) and returns a
// 16-bit ErrorCode: 0, the SAM's status word, or a host code 0xFF01..0xFF08.
// Nothing throws for SAM or link failures. Every operation blocks for its
// exchanges. The object keeps no session keys: after a host authentication
// the commands travel in plain. Commands run on one thread at a time;
// unlocked() may be read from any thread.
class MifareSAM : public SAM
{
public:
    using Bytes = std::vector<uint8_t>;

    // A status word as received, or a host code.
    enum ErrorCode : int32_t {
        Success = 0,
        EEPROMBusy = 0x6400,
        InterfaceError = 0x6401,
        KeyReferenceInvalid = 0x6502,
        KUCNumberInvalid = 0x6503,
        EEPROMFailure = 0x6581,
        WrongLength = 0x6700,
        FinalChainedCommandExpected = 0x6883,
        SecurityStatusNotSatisfied = 0x6982,
        ReferencedDataInvalid = 0x6984,
        ConditionsOfUseNotSatisfied = 0x6985,
        CommandNotAllowed = 0x6986,
        IncorrectDataField = 0x6A80,
        KeyVersionNotFound = 0x6A82,
        HostProtectionError = 0x6A84,
        IncorrectP1P2 = 0x6A86,
        IncorrectLe = 0x6C00,
        InstructionNotSupported = 0x6D00,
        ClassNotSupported = 0x6E00,
        NoPreciseDiagnosis = 0x6F00,
        AuthenticationError = 0x901E,
        TransmitFailed = 0xFF01,
        WrongResponseSize = 0xFF02,
        ICCNotPresent = 0xFF03,
        ICCPowerFailed = 0xFF04,
        PPSFailed = 0xFF05,
        CommSettingsFailed = 0xFF06,
        UnexpectedATR = 0xFF07,
        HostAuthenticationFailed = 0xFF08,
    };

    // The GetVersion answer.
    struct Version {
        uint8_t hwVendorId = 0, hwType = 0, hwSubType = 0, hwMajorVersion = 0, hwMinorVersion = 0,
                hwStorageSize = 0, hwProtocol = 0;
        uint8_t swVendorId = 0, swType = 0, swSubType = 0, swMajorVersion = 0, swMinorVersion = 0,
                swStorageSize = 0, swProtocol = 0;
        Bytes uid;     // 7 bytes
        Bytes batchNo; // 5 bytes
        uint8_t prodDay = 0, prodMonth = 0, prodYear = 0; // year after 2000
        uint8_t settings = 0;
        uint8_t mode = 0; // 0xA2 AV2, 0xA3 AV3, anything else AV1
    };

    // One SAM key entry. The key values are wiped when the record goes.
    struct KeyEntry {
        uint8_t verA = 0, verB = 0, verC = 0;
        int32_t dfAID = 0; // 24 bits
        uint8_t dfKeyNo = 0;
        uint8_t keyNoCEK = 0, keyVCEK = 0;
        uint8_t refNoKUC = 0;
        uint16_t SET = 0;  // bits 11..13 key type; 0x0400 LockUnlock key
        uint8_t extSET = 0; // bits 0..2 key class
        Bytes keyA, keyB, keyC; // 16 bytes each when written; empty when unknown

        KeyEntry() = default;
        KeyEntry(const KeyEntry&) = default;
        KeyEntry(KeyEntry&&) = default;
        KeyEntry& operator=(const KeyEntry&) = default;
        KeyEntry& operator=(KeyEntry&&) = default;
        ~KeyEntry();

        // "Host", "PICC", "OfflineChange", "OfflineCrypto", "OfflineUpload",
        // "OfflinePerso" or "Unknown", from extSET & 7.
        std::string keyClass() const;
        // "TDEA DESFire4", "TDEA ISO10116", "MIFARE", "3TDEA ISO10116",
        // "AES128", "AES192" or "Unknown", from (SET >> 11) & 7.
        std::string keyType() const;
    };

    // One key usage counter entry.
    struct KUCEntry {
        uint32_t limit = 0;
        uint8_t keyNoCKUC = 0, keyVCKUC = 0;
        uint32_t curVal = 0; // read only
    };

    // The answers to reset of an AV2 ("MIFARE Plus SAM") and an AV3 ("MIFARE
    // SAM AV30"), 28 bytes each; a slot's ATR must equal one of them whole.
    static const Bytes ExpectedATR_AV2;
    static const Bytes ExpectedATR_AV3;

    // Type MifareSAM, channel 0, locked; sends nothing.
    MifareSAM(std::shared_ptr<ISO7816> link, const Bytes& atr);
    ~MifareSAM() override;

    // True when GetVersion succeeds (through the virtual getVersion).
    bool check() override;
    // PPS FF 11 18 F6 (T=1, Fi/Di 0x18), then T=1 slot settings; false when
    // either step fails (the echo is not examined).
    bool setDefaultPPS() override;

    // The outcome of the last host authentication or LockUnlock.
    virtual bool unlocked() const;

    // GetKeyEntry; fills every field but the key values. 0xFF02 for an answer
    // under 12 bytes; the record is untouched on failure.
    virtual ErrorCode getKeyEntry(int keyNo, KeyEntry& entry);
    // GetKUCEntry of counter kucNo & 0x0F; 0xFF02 under 10 bytes.
    virtual ErrorCode getKUCEntry(int kucNo, KUCEntry& entry);
    // ChangeKeyEntry in plain (AV2 mode), after a host authentication with
    // the entry's change key. Each key value must hold 16 bytes: anything
    // else is refused with 0x6700 and nothing is sent.
    virtual ErrorCode changeKeyEntry(int keyNo, const KeyEntry& entry);
    // ChangeKeyEntry in AV1 mode, enciphered under the session key of
    // authenticateHostAV1mode; same length rule (and a 16 or 24-byte session key).
    virtual ErrorCode changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey);
    // GetVersion; 0xFF02 for an answer under 31 bytes; untouched on failure.
    virtual ErrorCode getVersion(Version& version);
    // GetChallenge (sent twice); the first 4 bytes, most significant first.
    virtual ErrorCode getRandom(int& value);
    // LockUnlock: P1 0x03 with activate, else 0x01 with lock, else 0x00.
    // 0xFF08 when the SAM's final answer does not prove the key.
    virtual ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate, bool lock);
    // AV2-mode AuthenticateHost with an AES-128 or AES-192 key.
    virtual ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer);
    // AuthenticateHost of a SAM in AV1 mode (16-byte key: triple DES when its
    // halves are equal, else AES); hands out the session key.
    virtual ErrorCode authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& sessionKey);
    // ActivateOfflineKey; P1 0x01 when divInput is not empty.
    virtual ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput);
    virtual ErrorCode loadInitVector(const Bytes& iv);
    // KillAuthentication on the current channel; unlocked() is kept.
    virtual ErrorCode killAuthentication();
    // AuthenticatePICC part 1: out gets the SAM's answer (replaced even on
    // error); 0 on 0x90AF with 16 bytes or more. divInput goes out only when
    // bit 0 of authMode is set.
    virtual ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                            const Bytes& divInput, Bytes& out, uint8_t keyVer);
    // AuthenticatePICC part 2 with the card's answer (8 zero bytes abort).
    virtual ErrorCode authenticatePICCPart2(const Bytes& cardAnswer);
    // GenerateMAC in frames of 255 bytes; out is the last frame's answer.
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& out, uint8_t macTruncate);
    // VerifyMAC of data that ends in the MAC, in frames of 255 bytes.
    virtual ErrorCode verifyMAC(const Bytes& data, uint8_t macTruncate);
    // DecipherData in frames of 248 bytes; the answers are appended to out.
    virtual ErrorCode decipherData(const Bytes& cipher, Bytes& out, size_t plainSize);
    // EncipherData in frames of 246 bytes; the answers are appended to out.
    virtual ErrorCode encipherData(const Bytes& data, Bytes& out, int offset);
    // DecipherOfflineData; out gets the answer without 0x80 00.. padding;
    // untouched on failure.
    virtual ErrorCode decipherOfflineData(const Bytes& data, Bytes& out);
    // EncipherOfflineData of the data padded to 16 bytes; out gets the answer.
    virtual ErrorCode encipherOfflineData(const Bytes& data, Bytes& out);
    // ChangeKeyPICC: out gets the cryptogram for the card (replaced even on error).
    virtual ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                    uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                    uint8_t keyVerNew, const Bytes& divInput, Bytes& out);
    // ChangeKUCEntry with the limit and change key of the record.
    virtual ErrorCode changeKUCEntry(int kucNo, const KUCEntry& entry);
    // ChangeKUCEntry with a data field the caller built.
    virtual ErrorCode changeKUCEntry(int kucNo, const Bytes& data);

    // The steps of the authentications, one APDU each.
    ErrorCode authenticateHostPart1(const Bytes& key, uint8_t keyNo, uint8_t keyVer, uint8_t hostMode, Bytes& reply);
    ErrorCode authenticateHostPart2(const Bytes& data, Bytes& encRndB);
    ErrorCode authenticateHostPart3(const Bytes& data, Bytes& reply);
    ErrorCode lockUnlockPart1(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& reply, bool activate, bool lock);
    ErrorCode lockUnlockPart2(const Bytes& data, Bytes& encRndB);
    ErrorCode lockUnlockPart3(const Bytes& data, Bytes& reply);
    ErrorCode authenticateHostPart1AV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& reply);
    ErrorCode authenticateHostPart2AV1mode(const Bytes& key, const Bytes& reply, Bytes& sessionKey);

    // "(" + the code in at least four lower-case hex digits + ") " + its text,
    // or "Unknown error code.". Safe from any thread.
    static std::string errorToStr(ErrorCode code);

    // Helpers of the host protocols.
    static Bytes XOR(const Bytes& a, const Bytes& b, size_t n);
    static void rotateLeft(Bytes& bytes, size_t n);
    static void rotateRight(Bytes& bytes, size_t n);
    // CRC_A of ISO/IEC 14443-3 (start 0x6363, no final XOR).
    static uint16_t crc16(const Bytes& bytes);
    // Key bytes 0..7 equal bytes 8..15; false for keys under 16 bytes.
    static bool isSingleDESKey(const Bytes& key);
    static Bytes calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA);
    static Bytes calculateRndA(const Bytes& key, const Bytes& encRndA);
    static Bytes generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    static Bytes generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    // Odd bytes of the AES-CMAC of the message cut or zero-filled to 16 bytes.
    static Bytes MACt(const Bytes& message, const Bytes& key);

protected:
    // One APDU on the current channel; false when nothing was exchanged.
    bool transmit(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool hasLe, uint16_t le,
                  Bytes& reply, int& sw);

    // Written on the manager thread, read by status snapshots on others.
    std::atomic<bool> m_unlocked{false};

private:
    ErrorCode authenticateAV2(uint8_t ins, const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate,
                              bool lock);
    ErrorCode chainedMAC(uint8_t ins, const Bytes& data, Bytes* out, uint8_t macTruncate);
};

} // namespace NFC
