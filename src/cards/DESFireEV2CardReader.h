#pragma once
// RFID::DESFireEV2CardReader: the base of card formats whose application uses DESFire EV2 secure messaging.

#include "nfc/DESFireEV2.h"
#include "rfid/CardReader.h"
#include "cards/DESFireFileAccess.h"
#include "cards/DESFireKeyMap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// The DESFire card reader base's services on an NFC::DESFireEV2 protocol
// object: one remembered application and (card key, SAM entry) pair, shared
// by AuthenticateEV2First and the legacy authentication, so that either one
// skips a pair the other has just authenticated; caches of file settings,
// data-file bytes and values of the selected application; writes that would
// not change the card are skipped. Files and applications are created with
// fixed settings: plain files with free access (0xEEEE), applications with
// one AES key.
//
// Communication: under an EV2 session the protocol object MACs every data
// and record command, which a file the card speaks plain to refuses. So in a
// session the file's settings decide (from the cache, else asked once per
// selection): an operation granted by a free right, or on a plain file,
// goes plain; any other goes through the session. Values travel plain
// without a SAM and on such files, else enciphered by the SAM.
//
// Failures: false after setError(operation, text), which forgets the
// selection and the pair. Blocks for its exchanges; manager thread only.
class DESFireEV2CardReader : public CardReader
{
public:
    using KeyMap = DESFireKeyMap;
    using Bytes = std::vector<uint8_t>;

    // Logs the card's version; a MIFARE SAM (remote ones included) is attached
    // to the protocol object, any SAM is kept as the reader's SAM.
    DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                         KeyMap&& keys);
    ~DESFireEV2CardReader() override;

    // Forgets the selection and the pair, then records the error as the base does.
    void setError(const std::string& operation, const std::string& text) override;

    // --- applications and authentication ---

    bool selectApplication(uint32_t aid);
    bool getApplicationIds(std::vector<uint32_t>& out);
    // AuthenticateEV2First of card key des with the MIFARE SAM's offline key
    // sam diversified with the UID; without a SAM card key 0 with the
    // default key of the secrets (sixteen zero bytes), whatever des is. True
    // at once for the remembered pair; success remembers (des, sam).
    bool authenticateEV2First(uint8_t des, uint8_t sam);
    bool authenticateEV2First(const std::string& name);
    // Legacy authentication through the SAM (no 0x88 prefix, key version 0);
    // without a SAM as authenticateEV2First without one, but legacy.
    bool authenticate(uint8_t des, uint8_t sam, uint8_t mode);
    // The key map's pair, mode 0x11.
    bool authenticate(const std::string& name);

    // --- files of the selected application ---

    bool getFileSettings(uint32_t fileNo, NFC::DESFire::FileSettings& out);
    bool readDataFile(uint32_t fileNo, unsigned long size, Bytes& out, unsigned long offset);
    bool writeDataFile(uint32_t fileNo, unsigned long size, const Bytes& data, unsigned long offset);
    bool readValueFile(uint32_t fileNo, uint32_t& out);
    bool debitValueFile(uint32_t fileNo, uint32_t amount);
    bool creditValueFile(uint32_t fileNo, uint32_t amount);
    bool writeValueFile(uint32_t fileNo, uint32_t value);
    bool readRecord(uint32_t fileNo, unsigned long recordIndex, unsigned long recordSize, Bytes& out);
    bool writeRecord(uint32_t fileNo, unsigned long size, const Bytes& data);
    bool clearRecords(uint32_t fileNo);
    // Status 0 keeps the selection and the pair; 0x0C (nothing to commit)
    // forgets both; both succeed. A failure also empties the caches.
    bool commitTransaction();

    bool createDataFile(uint32_t fileNo, uint32_t size);
    bool createBackupDataFile(uint32_t fileNo, uint32_t size);
    bool createValueFile(uint32_t fileNo, uint32_t initialValue);
    bool createLinearRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords);
    bool createCyclicRecordFile(uint32_t fileNo, uint32_t recordSize, uint32_t maxRecords);
    bool getFileIds(Bytes& out);

    // Settings 0x0F and one AES key (second settings byte 0x81), so that
    // AuthenticateEV2First works on it. Empties the caches.
    bool createApplication(uint32_t aid);
    bool format();

protected:
    void init(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    std::shared_ptr<NFC::DESFireEV2> m_desfire;
    uint32_t m_selectedAid = None;
    uint32_t m_authPair = None;
    std::map<uint32_t, NFC::DESFire::FileSettings> m_fileSettings;
    std::map<uint32_t, Bytes> m_dataFiles;
    std::map<uint32_t, uint32_t> m_valueFiles;
    KeyMap m_keys;

private:
    static constexpr uint32_t None = 0xFFFFFFFF;

    using Access = DESFireFileAccess::Right;

    void forgetState();
    void emptyCaches();
    bool failed(const char* context, NFC::DESFire::Error code);
    // Whether the operation travels plain; false with the error recorded
    // when the settings could not be read.
    bool plainAccess(uint32_t fileNo, Access access, const char* context, bool& plain);
    bool changeValue(bool debit, uint32_t fileNo, uint32_t amount);
    bool createFile(const char* context, uint32_t fileNo, const NFC::DESFire::FileSettings& settings,
                    NFC::DESFire::Error code);
    void patchDataEntry(uint32_t fileNo, unsigned long offset, const Bytes& bytes);

    std::shared_ptr<NFC::MifareSAM> m_mifareSam;
};

} // namespace RFID
