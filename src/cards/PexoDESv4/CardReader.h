#pragma once
// PexoDESv4::CardReader: version 4 of the Pexo DESFire card.

#include "cards/PexoFamily/FamilyReader.h"

#include <cstdint>
#include <memory>
#include <string>

namespace PexoDESv4 {

// One application of fourteen enciphered files: card state (0), card
// information (1), three products (2-4), action counter (5), e-purse (8),
// transaction counter (9), usage and top-up logs (10, 11), account token
// (12), two capping files (13, 14) and the serial number (15). Reads
// authenticate application key 1 once; writes use key 1 or 2 by file (the
// family's key roles). Manager thread only.
class CardReader : public Pexo::FamilyReader
{
public:
    static constexpr uint32_t DefaultAid = 0xA9C004;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid = DefaultAid);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readCardState(VariantMap& data);
    bool readCardInfo(VariantMap& data);
    // Product n (file 2 + n); n is clamped to 0..2.
    bool readProductFile(int n, VariantMap& data);
    bool readActionCounter(VariantMap& data);
    bool readBalance(VariantMap& data);
    bool readTransactionCounter(VariantMap& data);
    bool readUsageLog(VariantMap& data, unsigned long index);
    bool readUsageLogs(VariantMap& data, unsigned long count);
    bool readTopupLog(VariantMap& data, unsigned long index);
    bool readTopupLogs(VariantMap& data, unsigned long count);
    bool readABT(VariantMap& data);
    bool readCap0(VariantMap& data);
    bool readCap1(VariantMap& data);
    // "sn" is null when file 15 cannot be read or holds no text.
    bool readSN(VariantMap& data);

    // The writers leave a section alone when it equals the active card's
    // (or the map holds nothing under it); every value is checked before the
    // first card command, a wrong one fails with error 202 under the
    // writer's name and nothing written.
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writeProductFile(int n, const VariantMap& data);
    bool writeActionCounter(const VariantMap& data);
    // Debit under key 1, credit under key 2, nothing when equal.
    bool writeBalanceValue(const VariantMap& data);
    // Can only lower the counter: the card refuses a credit.
    bool writeTransactionCounter(const VariantMap& data);
    // Appends the entries 0 to "usageLog/_size" - 1 highest index first, so
    // that entry 0 reads back as the newest record; an entry equal to a
    // record the file holds is not appended again. Commits between records.
    bool writeUsageLogs(const VariantMap& data);
    // Appends entry index as the newest record; an empty entry is skipped.
    bool writeUsageLog(const VariantMap& data, unsigned long index);
    bool writeTopupLogs(const VariantMap& data);
    bool writeTopupLog(const VariantMap& data, unsigned long index);
    // 1 to 16 bytes as hex digits, padded with zero bytes.
    bool writeABT(const VariantMap& data);
    bool writeCap0(const VariantMap& data);
    bool writeCap1(const VariantMap& data);
    // Creates file 15 first when the application lacks it.
    bool writeSN(const VariantMap& data);

    struct Section;

private:
    // A section whose bytes (or value) are ready for the card.
    struct Prepared {
        const Section* section = nullptr;
        Bytes bytes;
        uint32_t value = 0;
    };

    // Whether the section is to be written, and its bytes; false (error
    // recorded under the writer's name) for a wrong value.
    bool prepare(const Section& section, const VariantMap& data, std::vector<Prepared>& out);
    Bytes encode(const Section& section, const VariantMap& data) const;
    bool apply(const Prepared& p);
    bool writeSection(const Section& section, const VariantMap& data);
    bool readDataFileBytes(uint8_t file, unsigned long size, Bytes& out);
};

} // namespace PexoDESv4
