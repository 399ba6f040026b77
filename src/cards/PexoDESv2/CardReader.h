#pragma once
// PexoDESv2::CardReader: version 2 of the Pexo DESFire card.

#include "cards/PexoFamily/FamilyReader.h"

#include <cstdint>
#include <memory>

namespace PexoDESv2 {

// One application of ten enciphered files: card state (0, ten bytes, flags
// under "state/cardType/"), card information (1), two period passes (2, 3),
// a stored-journeys contract (4), transaction counter (5), e-purse (6),
// remaining journeys (7), usage and top-up logs of 48-byte records (8, 9).
// A write authenticates key 1 once after the selection; key 2 writes file 1
// and credits the value files. Manager thread only.
class CardReader : public Pexo::FamilyReader
{
public:
    static constexpr uint32_t DefaultAid = 0xA9C002;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid = DefaultAid);
    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                            uint32_t aid);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Takes no flag from the map: each section is written when the map
    // holds it and it differs from the active card; a value file is moved
    // to the map's value from the value the card holds.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // The PICC master key taken over (entry 16); the key settings stay.
    bool writeMasterSettings() override;

protected:
    std::optional<NFC::DESFire::KeySettings1> wantedPiccSettings() const override;
    // State status 1, written and committed.
    bool writeInitialContent() override;
    // A state status of 0.
    bool initialContentMissing(bool& missing) override;

public:
    bool readCardState(VariantMap& data);
    bool readCardInfo(VariantMap& data);
    // Period pass 0 (file 2) and 1 (file 3); each sets "periodPass/_size".
    bool readPeriodPassContract(VariantMap& data);
    bool readPeriodPassContract2(VariantMap& data);
    bool readStoredJourneysContract(VariantMap& data);
    bool readTransactionCounter(VariantMap& data);
    bool readBalance(VariantMap& data);
    bool readRemainingJourneysValue(VariantMap& data);
    bool readUsageLog(VariantMap& data, unsigned long index);
    bool readUsageLogs(VariantMap& data, unsigned long count);
    bool readTopupLog(VariantMap& data, unsigned long index);
    bool readTopupLogs(VariantMap& data, unsigned long count);

    // The data writers check every value before the first card command; a
    // wrong one fails with error 202 under the writer's name. The state and
    // contracts go under the key authenticated at that moment.
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writePeriodPassContract(const VariantMap& data);
    bool writePeriodPassContract2(const VariantMap& data);
    bool writeStoredJourneysContract(const VariantMap& data);
    // The value writers compare the map's value with the card's: a lower
    // counter is debited under key 1, a lower balance or journeys count
    // under the key authenticated at that moment, a higher value credited
    // under key 2. Without the key in the map: the skip line only.
    bool writeTransactionCounter(const VariantMap& data);
    bool writeBalanceValue(const VariantMap& data);
    bool writeRemainingJourneysValue(const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeUsageLog(const VariantMap& data, unsigned long index);
    bool writeTopupLogs(const VariantMap& data);
    bool writeTopupLog(const VariantMap& data, unsigned long index);

    // Records file holds now; 0 when its settings cannot be read.
    unsigned long getNumberOfRecords(unsigned file);

    struct ValueWrite;

private:
    bool readContract(uint8_t file, const std::string& section, bool pass, VariantMap& data);
    bool writeValue(const ValueWrite& value, const VariantMap& data);
    // Whether the file takes target from current (when known); false, error
    // recorded, for a value the card would refuse.
    bool checkTarget(const ValueWrite& value, const VariantMap& data, std::optional<uint32_t> current,
                     uint32_t target);
    // Moves the value file from current to value.
    bool applyValue(const ValueWrite& value, uint32_t target, uint32_t current);
};

} // namespace PexoDESv2
