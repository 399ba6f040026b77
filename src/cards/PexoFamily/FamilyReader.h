#pragma once
// Pexo::FamilyReader: what the Pexo DESFire card formats share.

#include "cards/DESFireCardReader.h"
#include "rfid/Card.h"

#include "Vastrel/Date.h"
#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Pexo {

// One file of a format's application, as creation lays it out. Every file is
// fully enciphered; value files have limited credit and free get-value off.
struct FileEntry {
    enum Kind { Standard, Backup, Value, Cyclic };
    uint8_t no = 0;
    Kind kind = Standard;
    uint32_t size = 0;       // data files: bytes; cyclic files: bytes per record
    uint16_t access = 0;
    uint32_t initial = 0;    // value files
    uint32_t lower = 0;
    uint32_t upper = 0;
    uint32_t maxRecords = 0; // cyclic files
};

// The DESFire reader of one Pexo application: the family's create flow, card
// master settings, application creation and key roles, and the log-record
// loops. Card keys come from the SAM's entries: 14 holds the factory key
// (undiversified), 16 the PICC master key, 17/18/19 application keys 0/1/2
// (diversified with the UID). Manager thread only.
class FamilyReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint8_t FactoryEntry = 14;
    static constexpr uint8_t PiccEntry = 16;
    // SAM entry of application key n: 17 + n.
    static constexpr uint8_t AppKeyEntry = 17;
    static constexpr uint8_t Diversified = 0x11;
    // No application key of its own: the write goes under the key
    // authenticated at that moment.
    static constexpr int CurrentKey = -1;

    FamilyReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                 uint32_t aid, std::vector<FileEntry> layout);

    // A record of a log file as its section's fields.
    using RecordDecoder = std::function<VariantMap(std::vector<uint8_t>&)>;
    // The bytes of a file or record from the data map; throws for a missing
    // key or a wrong value (Fields).
    using Encoder = std::function<std::vector<uint8_t>(const VariantMap&)>;

    // A data file that a write may change: the section it holds and the
    // application key that writes it (or CurrentKey).
    struct DataSection {
        const char* operation; // the writer's name, for errors
        std::string key;
        uint8_t file;
        unsigned long size;
        int writeKey;
        Encoder encode;
    };
    // A section that differs from the active card, its bytes built.
    struct FileWrite {
        const DataSection* section = nullptr;
        std::vector<uint8_t> bytes;
    };

    // A log file: its section in the data map, the record codec, and the key
    // authenticated before each record is appended (or CurrentKey).
    struct LogFormat {
        const char* section;   // "usageLog", "topupLog"
        uint8_t file;
        unsigned long recordSize;
        const char* operation; // "writeUsageLog", "writeTopupLog"
        Encoder encode;
        int key;
    };
    // The entries of a write in the order they are appended.
    struct LogEntries {
        const LogFormat* logFormat = nullptr;
        std::vector<std::vector<uint8_t>> records;
        std::string size; // "<section>/_size" as the map gives it
        // The entries not among the records the file holds, once known
        // (settleLog).
        std::vector<std::vector<uint8_t>> fresh;
        bool settled = false;
    };

    uint32_t aid() const { return m_aid; }

    // The birth date to store; 1900-01-01 (with a warning) for an empty
    // text, another length than 10, or a year before 1900. Throws
    // std::invalid_argument for ten characters that are no date.
    Date extractBirthdate(const std::string& text) const;

    // Takes over a blank card's PICC: master key = entry 16, key settings 0x0B.
    virtual bool writeMasterSettings();
    // Creates the application with its files, changes its three keys from the
    // factory key to entries 18, 19 and 17, proves them, and writes the
    // initial content.
    virtual bool writeApplication();
    // The application already on the card (a Vek container adds it), whole
    // or as an add torn in this format's create left it: finished as create
    // finishes it (missing files made, keys still on the factory key changed,
    // all three proved, the initial content written when missing). stateBlank:
    // the state file (file 0) is still as CreateFile left it, all zero bytes.
    // False with the error recorded.
    bool finishPresentApplication(bool& stateBlank);

protected:
    // The family's create flow, ending with read(0, 0). Without vekTest the
    // card is never taken for a container. A card a torn create left is
    // taken up where that create stopped: master settings not written, the
    // application without some files, keys or its initial content.
    std::shared_ptr<RFID::Card> createCard(bool vekTest);

    // The PICC key settings writeMasterSettings gives; none: the card keeps
    // the factory's.
    virtual std::optional<NFC::DESFire::KeySettings1> wantedPiccSettings() const;
    // What the format writes into a new application once its keys are set
    // (nothing by default); whether a present application lacks it.
    virtual bool writeInitialContent() { return true; }
    virtual bool initialContentMissing(bool& missing)
    {
        missing = false;
        return true;
    }

    // Whether the state file (file 0) holds only zero bytes, as CreateFile
    // leaves it: read under the key authenticated now.
    bool stateFileBlank(bool& blank);

    // Reads the format's sections into the map, with the number of usage
    // and top-up records to read; false when a read fails.
    using ReadBody = std::function<bool(VariantMap& data, unsigned long usage, unsigned long topup)>;
    // The family's read: the application selected, the records wanted
    // capped at those the two log files hold, key 1 authenticated, then
    // body. The card read becomes the active card; nullptr when a step fails.
    std::shared_ptr<RFID::Card> readCard(uint8_t usageFile, unsigned int usageLogs, uint8_t topupFile,
                                         unsigned int topupLogs, const ReadBody& body);

    // The start of a write: the card read first when there is no active
    // card (false when that fails); start gets the clock.
    bool beginWrite(double& start);
    // The end of a write whose steps gave ok: the commit, the active card
    // as afterWrite(data, sections) gives it, adjusted, and a copy of it.
    // A failure drops the active card and gives nullptr.
    std::shared_ptr<RFID::Card> finishWrite(bool ok, double start, const VariantMap& data,
                                            const std::vector<std::string>& sections,
                                            const std::function<void(VariantMap&)>& adjust = nullptr);

    // Application key n through entry 17 + n, diversified, not forced.
    bool authenticateKey(uint8_t key);

    // The value of file, enciphered, under key (UInt).
    bool readValue(uint8_t file, const std::string& key, VariantMap& data);

    // The records wanted, capped at the number the cyclic file now holds (0
    // when its settings cannot be read).
    unsigned long recordsHeld(uint8_t file, unsigned long wanted);
    // Record index of file (0 the newest) under "<section>/<index>"; a record
    // the card does not hold fails under operation.
    bool readLogRecord(VariantMap& data, uint8_t file, const std::string& section, unsigned long index,
                       const RecordDecoder& decode, const std::string& operation, unsigned long recordSize = 32);
    // Records 0 to count - 1, then "<section>/_size" = count (nothing when 0).
    bool readLogRecords(VariantMap& data, uint8_t file, const std::string& section, unsigned long count,
                        const RecordDecoder& decode, const std::string& operation, unsigned long recordSize = 32);

    // Nothing when the section equals the active card's (dataChanged);
    // else its bytes go to out. A wrong value: false, error under the
    // section's operation, nothing sent to the card.
    bool prepareSection(const DataSection& section, const VariantMap& data, std::vector<FileWrite>& out);
    // Authenticates the section's write key and writes the whole file.
    bool applySection(const FileWrite& write);
    // prepareSection, then applySection when the section changed.
    bool writeDataSection(const DataSection& section, const VariantMap& data);
    // Sets the e-purse value file to value: a debit under key 1, a credit
    // under key 2, by the direction from the active card's "balance" (0 when
    // it has none); nothing when equal.
    bool writeBalance(uint8_t file, uint32_t value);
    // The value under key for value file file: empty when the map has no
    // such key (the skip line is logged); false (error under operation) for
    // a value that is no 32-bit number.
    bool prepareValue(const char* operation, const std::string& key, uint8_t file, const VariantMap& data,
                      std::optional<uint32_t>& out);
    // The number the active card holds under key; none when it has no number
    // there (no active card, a section its flags mark absent).
    std::optional<uint32_t> activeValue(const std::string& key) const;
    // Whether value file file takes value: within the limits the layout
    // gives it and, moved from current (when known), a debit the access
    // word allows debitKey, a credit one it allows creditKey (CurrentKey:
    // key 1 or 2, whichever is authenticated then). The card would refuse
    // anything else, after the write's earlier files: false, error 202
    // under operation naming key (given: the value as the map gives it).
    bool checkValue(const char* operation, const std::string& key, const std::string& given, uint8_t file,
                    std::optional<uint32_t> current, uint32_t value, int debitKey, int creditKey);
    // The same without the limits (a format that takes them from the card).
    bool checkValueChange(const char* operation, const std::string& key, const std::string& given, uint8_t file,
                          std::optional<uint32_t> current, uint32_t value, int debitKey, int creditKey);

    // The entries 0 to "<section>/_size" - 1, highest index first so that
    // entry 0 ends as the newest record; empty entries are skipped with the
    // skip line. A wrong field, a "_size" above twice the records the log
    // file holds (those a read gives and as many new ones), or more new
    // entries than the file holds where the active card shows its records:
    // false, error under the log's operation.
    bool prepareLog(const LogFormat& log, const VariantMap& data, LogEntries& out);
    // Appends the entries that are not among the records the file holds
    // (settleLog, when not run yet), committing between records; the last
    // goes with the write's own commit. More of them than the file holds:
    // false before the first is appended.
    bool appendLog(LogEntries& entries);
    // Which entries are new: the records the file holds as the active card
    // shows them, else as the card gives them (read now, under the log's
    // key). More new ones than the file holds: false, error recorded. Run
    // before the write's first card command that changes the card, so that
    // a list the file cannot take changes nothing.
    bool settleLog(LogEntries& entries);
    // prepareLog, then appendLog.
    bool writeLogEntries(const LogFormat& log, const VariantMap& data);
    // Appends entry index of the map as the newest record.
    bool writeLogEntry(const LogFormat& log, const VariantMap& data, unsigned long index);

    // The active card's data after a successful write of the sections given
    // (keys): those sections as the map gives them, unless the map holds
    // nothing under one; every other key as it was.
    VariantMap afterWrite(const VariantMap& data, const std::vector<std::string>& sections) const;

    // The card's state after a write that failed: the next write reads first.
    void dropActiveCard() { m_activeCard.reset(); }

    // "Operation completed in %.2f msec." since start.
    void logDuration(double start) const;

    uint32_t m_aid;

    // The first steps of the card master settings: the PICC master key
    // changed from entry 14 to entry 16 and authenticated.
    bool takeOverPicc();

private:
    bool createFile(const FileEntry& file);
    // The layout's entry of file; nullptr when it has none.
    const FileEntry* layoutEntry(uint8_t file) const;
    // The records the layout's cyclic file can hold at once; 0 for a file
    // the layout has no cyclic file under.
    unsigned long recordsFileHolds(uint8_t file) const;
    // With the PICC master key authenticated: the wanted settings written
    // where the card has others.
    bool finishPiccSettings();
    // Keys 1, 2 and 0 from the factory key to their entries (resumed: a key
    // already changed is left), then proved.
    bool changeApplicationKeys(bool resumed);
    bool proveApplicationKeys();
    // A present application completed, or proved complete.
    bool finishApplication();
    bool appendRecord(const LogFormat& log, const std::vector<uint8_t>& record);
    // The log's records as the active card shows them, encoded; false when
    // it shows none (a read may have asked for no records).
    bool activeRecords(const LogFormat& log, std::vector<Bytes>& held) const;
    // The records not among held, in order.
    static std::vector<const Bytes*> freshEntries(const std::vector<Bytes>& records, const std::vector<Bytes>& held);
    // Whether fresh new records fit the log file; else false, error recorded.
    bool checkAppended(const LogEntries& entries, size_t fresh);
    // The entries not among held become the new ones; false, error
    // recorded, when the file cannot take them all.
    bool settleAgainst(LogEntries& entries, const std::vector<Bytes>& held);

    std::vector<FileEntry> m_layout;
};

} // namespace Pexo
