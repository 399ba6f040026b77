#pragma once
// DunmarDES::CardReader: operator Dunmar's DESFire EV2 transit card.

#include "cards/DESFireEV2CardReader.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class MifareSAM;
}

namespace DunmarDES {

// Application 5: card information (file 1), block state (2), counters and
// stored value (3), five contracts (6), and the cyclic usage (7) and top-up
// (8) logs. Every access authenticates card key 10 with the MIFARE SAM's
// entry 60 ("AppRwLimited"); a top-up record carries a 4-byte MAC that the
// SAM makes and checks with offline key 0x71. Without a SAM the base
// authenticates card key 0 with the default key, which only a card created
// here accepts; such a reader cannot make or check top-up MACs.
//
// Failures return an empty card (or false) after setError. Manager thread
// only.
class CardReader : public RFID::DESFireEV2CardReader
{
public:
    static constexpr uint32_t Aid = 0x000005;
    // SAM offline key entry of the top-up MAC (version 0, not diversified).
    static constexpr uint8_t MacKeyEntry = 0x71;
    static constexpr uint8_t MacLength = 4;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    // Without a SAM: formats the card and builds application 5 (one key,
    // plain files with free access), then reads it. With any SAM: only reads.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // The four data files, then up to usageLogs and topupLogs records, newest
    // first; every top-up record's MAC is checked in the MIFARE SAM.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes the sections that differ from the active card, the contracts
    // given and the log entries the card does not hold yet, as one
    // transaction (a commit between two records of one log). Every value is
    // checked, and a MIFARE SAM required for top-up entries, before the
    // first card command.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readCardInfo(VariantMap& data);
    bool readCardState(VariantMap& data);
    bool readCardCounters(VariantMap& data);
    bool readContracts(VariantMap& data);
    // Record n (0 the newest) under "usageLog/<n>/"; a record the card does
    // not hold sets nothing and succeeds.
    bool readUsageLog(VariantMap& data, unsigned long n);
    // Records 0 to count - 1 or up to the first the card does not hold, then
    // "usageLog/_size".
    bool readUsageLogs(VariantMap& data, unsigned long count);
    // As readUsageLog; the record's MAC must be right.
    bool readTopupLog(VariantMap& data, unsigned long n);
    bool readTopupLogs(VariantMap& data, unsigned long count);

    // Each writes its section when it is given and differs from the active card.
    bool writeCardInfo(const VariantMap& data);
    bool writeCardState(const VariantMap& data);
    bool writeCardCounters(const VariantMap& data);
    // Each contract that has entries in data, at 23 * i of file 6.
    bool writeContracts(const VariantMap& data);
    // Appends entry n ("usageLog/<n>/") as the newest record; nothing for an
    // empty entry.
    bool writeUsageLog(const VariantMap& data, unsigned long n);
    // Appends the entries from "usageLog/_size" - 1 down to 0, so entry 0
    // becomes the newest record, leaving out those the log already holds.
    bool writeUsageLogs(const VariantMap& data);
    bool writeTopupLog(const VariantMap& data, unsigned long n);
    bool writeTopupLogs(const VariantMap& data);

    // The 4-byte MAC of a top-up record's first 27 bytes, made by the MIFARE
    // SAM with offline key 0x71; false without a MIFARE SAM.
    bool generateSignature(std::vector<uint8_t>& mac, const std::vector<uint8_t>& data);
    // Whether mac is that MAC of data; false (error recorded) when it is not
    // or no MIFARE SAM can tell.
    bool verifySignature(const std::vector<uint8_t>& mac, const std::vector<uint8_t>& data);

    // A data file written as one section ("info", "state", "counters").
    struct Section;

private:
    struct Prepared {
        const Section* section = nullptr;
        unsigned offset = 0;
        Bytes bytes;
    };
    struct LogEntries {
        bool usage = true;
        std::vector<Bytes> records; // in the order they are appended, MACs zero
    };

    std::shared_ptr<NFC::MifareSAM> mifareSam() const;
    bool readSection(const Section& s, VariantMap& data);
    // Record n of a log; found false when the card does not hold it.
    bool readLogRecord(bool usage, VariantMap& data, unsigned long n, bool& found);
    bool readLogRecords(bool usage, VariantMap& data, unsigned long count);

    // Appends to out what section s would write; false (error recorded) for
    // a value that cannot be written.
    bool prepareSection(const Section& s, const VariantMap& data, std::vector<Prepared>& out);
    bool prepareContracts(const VariantMap& data, std::vector<Prepared>& out);
    bool prepareLog(bool usage, const VariantMap& data, LogEntries& out);
    bool writePrepared(const Prepared& p);
    // The records of the log the card holds now, MACs zeroed.
    bool heldRecords(bool usage, std::vector<Bytes>& out);
    bool appendRecord(bool usage, const Bytes& record);
    bool appendLog(const LogEntries& entries);
    bool writeLogEntry(bool usage, const VariantMap& data, unsigned long n);
    void logDuration(double start) const;
};

} // namespace DunmarDES
