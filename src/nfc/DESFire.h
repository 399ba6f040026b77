#pragma once
// NFC::DESFire: the native command set of a MIFARE DESFire EV1 card.

#include "nfc/DESFireHarloSAM.h"
#include "nfc/Tag.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

class ISO14443;

// One DESFire card in the field, spoken to in native frames (command byte and
// parameters as the ISO/IEC 14443-4 information field; the answer is the
// status byte and data). Every card operation returns an Error: 0 on success,
// the card's status byte, or a host code (0xFFFA..0xFFFF below). Nothing
// throws for a card's answer. Keys may come from the host, from an assigned
// MIFARE SAM or from an assigned Harlo SAM; data that needs a MAC or
// encipherment is protected by the assigned SAM. Every operation blocks for
// its exchanges and runs on the caller's thread; the object holds no lock.
class DESFire : public Tag
{
public:
    using Bytes = std::vector<uint8_t>;
    using Error = uint16_t;

    // Card status bytes (DESFire data sheet names) and the host codes.
    static constexpr Error OperationOk = 0x00;
    static constexpr Error NoChanges = 0x0C;
    static constexpr Error OutOfEEPROMError = 0x0E;
    static constexpr Error IllegalCommandCode = 0x1C;
    static constexpr Error IntegrityError = 0x1E;
    static constexpr Error NoSuchKey = 0x40;
    static constexpr Error LengthError = 0x7E;
    static constexpr Error PermissionDenied = 0x9D;
    static constexpr Error ParameterError = 0x9E;
    static constexpr Error ApplicationNotFound = 0xA0;
    static constexpr Error ApplIntegrityError = 0xA1;
    static constexpr Error AuthenticationError = 0xAE;
    static constexpr Error AdditionalFrame = 0xAF;
    static constexpr Error BoundaryError = 0xBE;
    static constexpr Error PICCIntegrityError = 0xC1;
    static constexpr Error CommandAborted = 0xCA;
    static constexpr Error PICCDisabledError = 0xCD;
    static constexpr Error CountError = 0xCE;
    static constexpr Error DuplicateError = 0xDE;
    static constexpr Error EEPROMError = 0xEE;
    static constexpr Error FileNotFound = 0xF0;
    static constexpr Error FileIntegrityError = 0xF1;
    static constexpr Error RndAMismatch = 0xFFFA;
    static constexpr Error CMACMismatch = 0xFFFB;
    static constexpr Error SAMError = 0xFFFC;
    static constexpr Error Timeout = 0xFFFD;
    static constexpr Error InvalidResponseSize = 0xFFFE;
    static constexpr Error UnknownError = 0xFFFF;

    enum FileCommSet : uint8_t {
        Plain = 0,
        MACed = 1,
        Enciphered = 3,
    };

    // The three GetVersion frames.
    struct Version {
        struct Block {
            uint8_t vendorId = 0, type = 0, subType = 0, majorVersion = 0, minorVersion = 0, storageSize = 0,
                    protocol = 0;
        };
        Block hardware;
        Block software;
        Bytes uid;
        Bytes batch;
        uint8_t productionWeek = 0;
        uint8_t productionYear = 0;

        // The banner the card readers log when a card is detected.
        std::string toString() const;
    };

    struct KeySettings1 {
        bool allowChangeMasterKey = false;
        bool freeDirectoryList = false;
        bool freeCreateDelete = false;
        bool configurationChangeable = false;
        uint8_t changeKeyAccessRights = 0;

        uint8_t encode() const;
        static KeySettings1 decode(uint8_t byte);
    };

    struct KeySettings2 {
        uint8_t numberOfKeys = 0;
    };

    struct FileSettings {
        uint8_t fileType = 0; // 0 standard, 1 backup, 2 value, 3 linear record, 4 cyclic record
        FileCommSet commSet = Plain;
        uint16_t accessRights = 0;
        uint32_t fileSize = 0;
        int32_t lowerLimit = 0;
        int32_t upperLimit = 0;
        int32_t limitedCreditValue = 0;
        bool limitedCreditEnabled = false;
        uint32_t recordSize = 0;
        uint32_t maxRecords = 0;
        uint32_t currentRecords = 0;
    };

    // Type MifareDESFire over the link; no SAM, no session key, the
    // factory-default key of 16 zero bytes.
    DESFire(std::shared_ptr<ISO14443> link, const Bytes& uid, const Bytes& ats);
    ~DESFire() override;

    DESFire(const DESFire&) = delete;
    DESFire& operator=(const DESFire&) = delete;

    // SAM assignment; an empty pointer removes the SAM.
    void assignMifareSAM(std::shared_ptr<MifareSAM> sam);
    void assignHarlosam(std::shared_ptr<Harlosam> sam);
    // Any other implementation of the Harlo SAM operations (a remote SAM, a
    // test double); replaces the one assigned with assignHarlosam.
    void assignHarlosamSeam(std::shared_ptr<DESFireHarloSAM> sam);
    std::shared_ptr<MifareSAM> sam() const { return m_mifareSam; }
    void setSamError(MifareSAM::ErrorCode code) { m_samError = code; }

    // The key the SAM form of authenticate() falls back to when no SAM is
    // assigned (configuration; the card maker's all-zero key by default).
    void setDefaultKey(const Bytes& key);
    const Bytes& defaultKey() const { return m_defaultKey; }

    // Status byte of an answer: 0xFFFE when it is empty or, holding more than
    // the status byte, shorter than minimum (status byte included).
    static Error checkResponse(Bytes answer, size_t minimum);
    // The code's text; 0xFFFC gives the last SAM failure's text.
    std::string errorstr(Error code) const;

    // --- authentication ---

    // Through the assigned MIFARE SAM (legacy DESFire authentication, the SAM
    // holding the session), else the assigned Harlo SAM, else the host form
    // with the default key for the same card key number.
    virtual Error authenticate(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool prefix88,
                               uint8_t samKeyVersion);
    // Reload authentication through the Harlo SAM; 0xFFFF without one.
    virtual Error authForReload(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& reloadData,
                                uint8_t samMode, const Bytes& extra1, const Bytes& extra2, const Bytes& extra3,
                                Bytes& out);
    // ISO authentication (0x1A) with a two-key triple-DES key held by the
    // host; sets the session key on success.
    virtual Error authenticate(uint8_t keyNo, const Bytes& key);

    Error authenticate_MifareSAM(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool prefix88,
                                 uint8_t samKeyVersion);
    Error authenticate_Harlosam(uint8_t keyNo, uint8_t samKeyNo);
    Error reload_Harlocard(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& reloadData,
                           uint8_t samMode, const Bytes& extra1, const Bytes& extra2, const Bytes& extra3,
                           Bytes& out);
    // AES authentication whose cryptography the caller does: part 1 gives
    // E(K, RndB), part 2 sends the 32-byte cryptogram and gives E(K, RndA').
    Error authenticateAESPart1(uint8_t keyNo, Bytes& out);
    Error authenticateAESPart2(const Bytes& cryptogram, Bytes& out);

    // 16-byte session key of the ISO authentication.
    static Bytes generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB);

    // --- protection by the assigned SAM ---
    // Each gives 0xFFFC on a SAM failure (code kept for errorstr) and 0xFFFF
    // when no SAM is assigned: data is never passed on unprotected.
    Error encipherData(Bytes& data, int offset);
    Error decipherData(Bytes& data, size_t plainLength);
    Error generateMAC(const Bytes& input, Bytes& mac);
    Error generateMACforReload(const Bytes& input, Bytes& mac);
    Error verifyMAC(const Bytes& answer);
    // EV1 full coding under the host session key (CRC32, zero padding, CBC
    // triple DES); empty without a session key.
    Bytes encodeDataEV1Full(const Bytes& data, const Bytes& header);
    // The Harlo SAM's counters 1, 3, 4, 5 and 2; 0xFFFF without a Harlo SAM.
    Error getSAMbalance(uint32_t& c1, uint32_t& c2, uint32_t& c3, uint32_t& c4, uint32_t& c5);

    // --- card, application, key and file commands ---
    Error getVersion(Version& version);
    Error getCardUID(Bytes& uid);
    Error freeMem(uint32_t& size);
    Error format();
    Error getApplicationIDs(std::vector<uint32_t>& aids);
    Error selectApplication(uint32_t aid);
    Error createApplication(uint32_t aid, const KeySettings1& settings1, const KeySettings2& settings2);
    Error deleteApplication(uint32_t aid);
    Error getKeySettings(KeySettings1& settings1, KeySettings2& settings2);
    // Enciphered under the host session key, else by the assigned SAM; 0xFFFF
    // with neither (settings never travel in clear).
    Error changeKeySettings(const KeySettings1& settings);
    // New key (XOR the old one when it differs) under the host session key;
    // 0xFFFF without a session (a key never travels in clear).
    Error changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey);
    // Cryptogram made by the MIFARE SAM; 0xFFFF without one.
    virtual Error changeKeyPICC(uint8_t method, uint8_t keyNo, bool piccMasterKey, uint8_t curSamKeyNo,
                                uint8_t curSamKeyVersion, uint8_t newSamKeyNo, uint8_t newSamKeyVersion);
    Error changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram);
    Error getFileIDs(Bytes& fileIds);
    virtual Error getFileSettings(uint8_t fileNo, FileSettings& settings);
    virtual Error setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights);
    virtual Error createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t lowerLimit,
                                  uint32_t upperLimit, uint32_t value, bool limitedCreditEnabled,
                                  bool freeGetValue);
    virtual Error createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error deleteFile(uint8_t fileNo);

    // --- file data, values, records, transactions ---
    // enciphered / encipher: the SAM deciphers or enciphers the data; mac: the
    // SAM (or readyMac) makes the command's MAC and checks the card's.
    // Reads of a MACed file pass mac: the assigned SAM checks the card's MAC
    // (4 bytes after a MIFARE SAM authentication, 8 after a Harlo SAM one)
    // and it is removed; a MAC that fails leaves out unchanged, and without a
    // SAM such a read fails with 0xFFFF. mac is not used with enciphered.
    virtual Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& out, bool enciphered,
                           bool mac = false);
    // A card that stops taking frames before all data was sent fails the write.
    // With mac and no SAM to check the card's answer, nothing is sent (0xFFFF),
    // also when readyMac is given.
    virtual Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                            const Bytes& readyMac);
    virtual Error getValue(uint8_t fileNo, uint32_t& value, bool enciphered, bool mac = false);
    virtual Error credit(uint8_t fileNo, uint32_t amount, bool encipher, bool mac, bool reloadMac,
                         const Bytes& readyMac);
    virtual Error debit(uint8_t fileNo, uint32_t amount, bool encipher, bool mac, bool reloadMac,
                        const Bytes& readyMac);
    virtual Error limitedCredit(uint8_t fileNo, uint32_t amount);
    virtual Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac);
    virtual Error readRecords(uint8_t fileNo, uint32_t recordOffset, uint32_t recordCount, uint32_t recordSize,
                              Bytes& out, bool enciphered, bool mac = false);
    virtual Error clearRecordFile(uint8_t fileNo);
    virtual Error commitTransaction();
    virtual Error abortTransaction();
    // Debit of the Harlo counter file under a Harlo SAM MAC; 0xFFFF without one.
    Error increaseHarlocardCounter();

protected:
    // One frame to the card; false when the link gave no answer. A final
    // answer (anything but 0xAF) is reported to commandDone.
    bool exchange(const Bytes& request, Bytes& response);
    // Called once per command with its final status byte.
    virtual void commandDone(uint8_t status);
    // Sends header + payload in frames of at most 60 bytes; the final answer
    // goes to last. Every frame must be taken (0xAF) until the data is sent.
    Error sendChained(const Bytes& header, const Bytes& payload, Bytes& last);
    // Sends the frame and collects the data of all answer frames.
    Error receiveChained(const Bytes& frame, Bytes& data);
    // Log text of a secret: its length and a mask.
    static std::string masked(const Bytes& bytes);
    // Frame of a single command and its status as the result.
    Error simple(const Bytes& frame);

    std::shared_ptr<MifareSAM> m_mifareSam;
    MifareSAM::ErrorCode m_samError = MifareSAM::Success;
    std::shared_ptr<DESFireHarloSAM> m_harloSam;
    DESFireHarloSAM::ErrorCode m_harloSamError = 0;
    Bytes m_sessionKey;
    Bytes m_defaultKey;

private:
    Error valueCommand(uint8_t command, uint8_t fileNo, uint32_t amount, bool encipher, bool mac, bool reloadMac,
                       const Bytes& readyMac);
    Error writeCommand(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                       const Bytes& readyMac);
    Error readCommand(const Bytes& frame, Bytes& out, bool enciphered, size_t plainLength, bool mac);
    // Checks the MAC at the end of a read's data through the assigned SAM and
    // removes it.
    Error checkReadMAC(Bytes& data);
    // Whether a SAM is assigned that can check the card's MAC.
    bool checkableMAC() const;
    Error samFailed(MifareSAM::ErrorCode code);
    Error harloFailed(DESFireHarloSAM::ErrorCode code);
};

} // namespace NFC
