#pragma once
// PexoABT::CardReader: the Pexo account-based card.

#include "cards/PexoFamily/FamilyReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PexoABT {

// The application 0xA9C005 of seven enciphered files: card state (0), card
// information (1), action counter (5), transaction counter (9, counting
// down from its upper limit), usage log (10), account token (12) and serial
// number (15). The SAM is the first MIFARE SAM of the list, local or remote.
// Manager thread only.
class CardReader : public Pexo::FamilyReader
{
public:
    static constexpr uint32_t Aid = 0xA9C005;
    // File 9's upper limit when its settings cannot be read.
    static constexpr uint32_t DefaultCounterLimit = 0x752B7D;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    // The first SAM of type MifareSAM or RemoteMifareSAM; empty when none.
    static std::shared_ptr<NFC::SAM> selectSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    // The family's create flow without the container test: a card that
    // refuses the factory PICC key is formatted.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // topupLogs is not used: the card has no top-up log.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Takes no flag from the map; writes every section that differs from
    // the active card.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readCardState(VariantMap& data);
    bool readCardInfo(VariantMap& data);
    bool readActionCounter(VariantMap& data);
    // "transactionCounter" = the limit the last read took minus the value.
    bool readTransactionCounter(VariantMap& data);
    bool readUsageLog(VariantMap& data, unsigned long index);
    // Records 0 to count - 1, ending early at the first record the card
    // does not hold; "usageLog/_size" is the number stored (0 for count 0).
    bool readUsageLogs(VariantMap& data, unsigned long count);
    bool readABT(VariantMap& data);
    bool readSN(VariantMap& data);

    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writeActionCounter(const VariantMap& data);
    bool writeTransactionCounter(const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeUsageLog(const VariantMap& data, unsigned long index);
    bool writeABT(const VariantMap& data);
    bool writeSN(const VariantMap& data);

    // The bytes of hex text right-aligned in size bytes, zero bytes in
    // front; the first size bytes of a longer value. Throws
    // std::invalid_argument for text that is no even-length hex.
    Bytes padBuffer(const std::string& hex, unsigned long size) const;
    // Hex text of the last 8 bytes (of all when there are 8 or fewer).
    std::string unpadBuffer(const Bytes& bytes) const;

    // File 9's upper limit, DefaultCounterLimit when its settings cannot be read.
    uint32_t getTransCounterUpperLimit();

private:
    // The file image of the 8-byte value under key; more bytes are refused.
    Bytes padded(const VariantMap& data, const std::string& key, unsigned long size) const;
    // Section n of m_sections checked, then written.
    bool writeSection(int n, const VariantMap& data);
    // Whether a value file takes the section's value (FamilyReader::checkValue);
    // true for a data file.
    bool checkFile(const FileWrite& write, const VariantMap& data);
    bool applyFile(const FileWrite& write);
    bool readPadded(uint8_t file, unsigned long size, const char* key, VariantMap& data);

    uint32_t m_counterLimit = 0;
    std::vector<DataSection> m_sections;
};

} // namespace PexoABT
