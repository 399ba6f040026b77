#pragma once
// PexoDESv3::CardReader: version 3 of the Pexo DESFire card.

#include "cards/PexoFamily/FamilyReader.h"

#include <cstdint>
#include <memory>

namespace PexoDESv3 {

// One application of twelve enciphered files: card state (0), card
// information (1), three products (2-4), three value files created and
// never used (5-7), e-purse (8), transaction counter (9), usage and top-up
// logs (10, 11). A section the card's flags mark as absent has no key in
// the data. The family's create flow and key roles. Manager thread only.
class CardReader : public Pexo::FamilyReader
{
public:
    static constexpr uint32_t DefaultAid = 0xA9C003;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid = DefaultAid);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Takes no flag from the map: each section is written when the map
    // holds it and it differs from the active card.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readCardState(VariantMap& data);
    bool readCardInfo(VariantMap& data);
    // Product n (file 2 + n); n is clamped to 0..2.
    bool readProductFile(int n, VariantMap& data);
    bool readBalance(VariantMap& data);
    bool readTransactionCounter(VariantMap& data);
    bool readUsageLog(VariantMap& data, unsigned long index);
    bool readUsageLogs(VariantMap& data, unsigned long count);
    bool readTopupLog(VariantMap& data, unsigned long index);
    bool readTopupLogs(VariantMap& data, unsigned long count);

    // As the family's file writers: every value checked before the first
    // card command, a wrong one fails with error 202 under the writer's name.
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writeProductFile(int n, const VariantMap& data);
    // Without a "balance" key: the skip line and nothing else.
    bool writeBalanceValue(const VariantMap& data);
    // Without a "transactionCounter" key: the skip line and nothing else.
    bool writeTransactionCounter(const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeUsageLog(const VariantMap& data, unsigned long index);
    bool writeTopupLogs(const VariantMap& data);
    bool writeTopupLog(const VariantMap& data, unsigned long index);

private:
    // The map's value for the e-purse and the transaction counter (none:
    // no key); false, error recorded, for one the file would refuse.
    bool prepareBalance(const VariantMap& data, std::optional<uint32_t>& value);
    bool prepareCounter(const VariantMap& data, std::optional<uint32_t>& value);
    bool applyCounter(uint32_t value);
};

} // namespace PexoDESv3
