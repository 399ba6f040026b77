#pragma once
// RFID::DESFireCardReader: the base of every card format that lives in a DESFire application.

#include "nfc/DESFire.h"
#include "rfid/CardReader.h"
#include "cards/DESFireFileAccess.h"
#include "cards/DESFireKeyMap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// Owns the tag's NFC::DESFire protocol object with the SAM attached, and
// gives the card formats cached DESFire access: it remembers the selected
// application and the last authenticated (card key, SAM entry) pair and
// skips a selection or an authentication that would repeat them; it caches
// file settings, data-file bytes and values of the selected application and
// answers reads from them; it skips writes that would not change the card.
//
// Every operation returns false on failure after setError(operation, text)
// has recorded error 202 with the failing operation's name; any failure,
// also one a format reports through setError, forgets the selection and the
// pair, so the next selection and authentication go to the card. Every
// operation blocks for its card and SAM exchanges and runs on the manager
// thread; nothing is locked.
//
// Communication: where the settings cache knows a file (getFileSettings),
// its communication setting decides how a read travels (a free read or
// read-and-write right means plain): MACed data has its MAC checked and
// removed by the SAM, enciphered data is deciphered by it, whatever the
// caller's flag. Without a SAM attached, the card's bytes pass unchanged
// where the card speaks plain (the file is plain or not known), and an
// operation on a file known to be MACed or enciphered fails ("No active
// SAM", or "Unsupported SAM" for a SAM of a kind the reader cannot use).
//
// Data-file cache: an entry holds the file's bytes from offset 0 as far as
// they are known. A read is answered from it only when the entry covers the
// whole requested range, and yields exactly that range; a read or write
// whose range starts within or right at the end of the entry extends it;
// one that starts beyond leaves the entry as it was, and without an entry
// only a range from offset 0 makes one.
class DESFireCardReader : public CardReader
{
public:
    using KeyMap = DESFireKeyMap;
    using Bytes = std::vector<uint8_t>;

    // Logs the card's version and attaches the SAM (a Harlo SAM first, else a
    // MIFARE SAM; remote adapters count as their base kind); an empty SAM
    // attaches none. No selection, no pair, empty caches and key map.
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    // The same with a key map for authenticate(name).
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      KeyMap&& keys);
    ~DESFireCardReader() override;

    // Forgets the selection and the pair, then records the error as the base does.
    void setError(const std::string& operation, const std::string& text) override;

    // --- applications and authentication ---

    // Selects the 24-bit application (0 is the card level) unless it is the
    // selected one; a selection that reaches the card empties the caches and
    // forgets the pair (the card ends its session).
    bool selectApplication(uint32_t aid);
    // The card's application identifiers, in the card's order.
    bool getApplicationIds(std::vector<uint32_t>& out);
    // Whether the card lists aid; false also when the list cannot be read.
    bool findApplicationId(uint32_t aid);
    // Card key des through SAM key entry sam (authMode: the SAM's mode byte;
    // prefix88: 0x88 before the UID as diversification input); true at once
    // when the pair is the remembered one and force is false. Without a SAM,
    // card key 0 with the default key of the secrets; the pair is remembered
    // all the same. With a SAM of a kind the reader cannot use: failure.
    bool authenticate(uint8_t des, uint8_t sam, bool force, uint8_t authMode, bool prefix88, uint8_t keyVersion);
    // The key map's (card key, SAM entry) of name, mode 0x11, no force.
    bool authenticate(const std::string& name);
    // Host authentication of card key keyNo with a key value held by the
    // program; an empty key is the default key of the secrets. Never skipped;
    // the remembered pair is left as it was.
    bool authenticate(int keyNo, const Bytes& key);
    // False, with error 202 naming the secrets file and why it was refused,
    // when the process's secrets are unavailable; nothing is sent.
    bool secretsAvailable(const std::string& operation);
    // AES authentication through the Harlo SAM's key entry sam; divInput[0]
    // and [1] go to the SAM apart, the rest as diversification data (at
    // least two bytes, else failure without touching SAM or card).
    bool authenticateAES(uint8_t des, uint8_t sam, const Bytes& divInput);
    // Reload authentication through the Harlo SAM; out receives the SAM's
    // reload answer. Without a SAM: warning "No active SAM!", false, and the
    // last error stays as it was. The pair is neither tested nor changed.
    bool authForReload(uint8_t des, uint8_t sam, uint8_t version, Bytes& cardId, uint8_t transType,
                       Bytes& serialNumber, Bytes& value, Bytes& command, Bytes& out);
    // The Harlo SAM's five balance counters; without a SAM as authForReload.
    bool getSAMbalanceData(uint32_t& transSN, uint32_t& countBal, uint32_t& daysBal, uint32_t& minutesBal,
                           uint32_t& valueBal);
    // Forgets the selection and the pair and empties the three caches.
    void clearCache();

    // --- files (of the selected application; file numbers go to the card as their low byte) ---

    bool getFileSettings(uint32_t fileNo, NFC::DESFire::FileSettings& out);
    // Exactly size bytes from offset (size 0: the rest of the file, never
    // cached); any other length fails with "Invalid response size".
    bool readDataFile(uint32_t fileNo, unsigned long size, Bytes& out, unsigned long offset, bool enciphered);
    // Writes data (size bytes, else failure without a card exchange) at
    // offset; skipped when the cache already holds those bytes there.
    bool writeDataFile(uint32_t fileNo, unsigned long size, const Bytes& data, unsigned long offset, bool encipher,
                       bool mac, const Bytes& readyMac);
    bool readValueFile(uint32_t fileNo, uint32_t& out, bool enciphered);
    // Reads the value first when it is not cached; the cached value follows
    // the change (committed or not).
    bool debitValueFile(uint32_t fileNo, uint32_t amount, bool encipher, bool mac, bool reload,
                        const Bytes& readyMac);
    bool creditValueFile(uint32_t fileNo, uint32_t amount, bool encipher, bool mac, bool reload,
                         const Bytes& readyMac);
    // Debits or credits the difference to value, enciphered without MAC;
    // nothing when equal.
    bool writeValueFile(uint32_t fileNo, uint32_t value);
    // One record (0 the newest) of exactly recordSize bytes. A record the
    // card does not hold (0xBE): true with out empty, and the pair forgotten.
    bool readRecord(uint32_t fileNo, unsigned long recordIndex, unsigned long recordSize, Bytes& out,
                    bool enciphered);
    bool writeRecord(uint32_t fileNo, unsigned long size, const Bytes& data, bool encipher, bool mac);
    bool clearRecords(uint32_t fileNo);
    // Card status 0 or 0x0C (nothing to commit) is success and forgets the
    // selection and the pair; a failure also empties the caches.
    bool commitTransaction();

    // The new file's data entry becomes size zero bytes.
    bool createDataFile(uint32_t fileNo, uint32_t size, NFC::DESFire::FileCommSet commSet, uint16_t accessRights);
    bool createBackupDataFile(uint32_t fileNo, uint32_t size, NFC::DESFire::FileCommSet commSet,
                              uint16_t accessRights);
    // The new file's value entry becomes initialValue.
    bool createValueFile(uint32_t fileNo, uint32_t initialValue, uint32_t lowerLimit, uint32_t upperLimit,
                         NFC::DESFire::FileCommSet commSet, uint16_t accessRights, bool limitEnabled,
                         bool freeGetValue);
    bool createLinearRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords,
                                NFC::DESFire::FileCommSet commSet, uint16_t accessRights);
    bool createCyclicRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords,
                                NFC::DESFire::FileCommSet commSet, uint16_t accessRights);
    bool getFileIds(Bytes& out);
    // Whether the selected application holds the file; false also when the
    // list cannot be read.
    bool findFileId(uint8_t fileNo);

    // --- applications, keys, card ---

    // Master key changeable, free directory list, configuration changeable,
    // change-key access 0, free create/delete as given; numberOfKeys is the
    // second settings byte. Empties the caches.
    bool createApplication(uint32_t aid, uint8_t numberOfKeys, bool freeCreateDelete);
    bool deleteApplication(uint32_t aid);
    bool getKeySettings(NFC::DESFire::KeySettings1& settings1, NFC::DESFire::KeySettings2& settings2);
    bool changeKeySettings(NFC::DESFire::KeySettings1& settings1);
    // The selected level's key settings made wanted unless they are already
    // (its master key authenticated): a create taken up after a tear.
    bool settleKeySettings(const NFC::DESFire::KeySettings1& wanted);
    // The MIFARE SAM makes the key change cryptogram from its key entries.
    bool changeKeyPICC(uint8_t method, uint8_t keyNo, bool piccMasterKey, uint8_t currentEntry,
                       uint8_t currentVersion, uint8_t newEntry, uint8_t newVersion);
    // The cryptogram is made on the host under the current host session.
    bool changeKeyPICC(int keyNo, const Bytes& newKey, const Bytes& currentKey);
    // FormatPICC; empties the caches.
    bool format();

protected:
    // Reads and logs the card's version, makes the protocol object and
    // attaches the SAM.
    void init(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    // Whether a pair is remembered: the card holds an authentication.
    bool authenticated() const { return m_authPair != None; }

    std::shared_ptr<NFC::DESFire> m_desfire;
    uint32_t m_selectedAid = None;
    uint32_t m_authPair = None;
    std::map<uint32_t, NFC::DESFire::FileSettings> m_fileSettings;
    std::map<uint32_t, Bytes> m_dataFiles;
    std::map<uint32_t, uint32_t> m_valueFiles;
    KeyMap m_keys;

private:
    static constexpr uint32_t None = 0xFFFFFFFF;

    enum class SamKind { None, Mifare, Harlo, Unsupported };
    // How the card protects an operation's data, as far as the settings cache knows.
    enum class Protection { Unknown, Plain, MACed, Enciphered };
    // The access rights an operation is checked against (free ones mean plain).
    using Access = DESFireFileAccess::Right;

    void forgetState();
    void emptyCaches();
    // The failure report: the protocol's text for code under context; false.
    bool failed(const char* context, NFC::DESFire::Error code);
    // Why nothing can check or remove the card's protection.
    std::string noSamText() const;
    Protection protection(uint32_t fileNo, Access access) const;
    // The flags of a read; false (error recorded) where the card would send
    // data that nothing here can check or decipher.
    bool readFlags(uint32_t fileNo, Access access, const char* context, bool& enciphered, bool& mac);
    // The same for a write or a value change; without a SAM the data goes plain.
    bool writeFlags(uint32_t fileNo, Access access, const char* context, bool& encipher, bool& mac);
    bool createDataFileOf(bool backup, uint32_t fileNo, uint32_t size, NFC::DESFire::FileCommSet commSet,
                          uint16_t accessRights);
    bool changeValue(bool debit, uint32_t fileNo, uint32_t amount, bool encipher, bool mac, bool reload,
                     const Bytes& readyMac);
    // Puts bytes read or written at offset into the file's entry when they
    // join it (or start it at offset 0).
    void patchDataEntry(uint32_t fileNo, unsigned long offset, const Bytes& bytes);

    SamKind m_samKind = SamKind::None;
};

} // namespace RFID
