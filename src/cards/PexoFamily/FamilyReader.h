#pragma once
// Pexo::FamilyReader: what the Pexo DESFire card formats share.

#include "cards/DESFireCardReader.h"
#include "rfid/Card.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Pexo {

// One file of a format's application, as creation lays it out. Every file is
// fully enciphered; value files have limited credit and free get-value off.
struct FileSpec {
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

    FamilyReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                 uint32_t aid, std::vector<FileSpec> layout);

    // A record of a log file as its section's fields.
    using RecordDecoder = std::function<VariantMap(std::vector<uint8_t>&)>;

    uint32_t aid() const { return m_aid; }

    // Takes over a blank card's PICC: master key = entry 16, key settings 0x0B.
    bool writeMasterSettings();
    // Creates the application with its files, changes its three keys from the
    // factory key to entries 18, 19 and 17, and proves them.
    bool writeApplication();

protected:
    // The family's create flow, ending with read(0, 0). Without vekTest the
    // card is never taken for a container.
    std::shared_ptr<RFID::Card> createCard(bool vekTest);

    // Application key n through entry 17 + n, diversified, not forced.
    bool authenticateKey(uint8_t key);

    // The records wanted, capped at the number the cyclic file now holds (0
    // when its settings cannot be read).
    unsigned long recordsHeld(uint8_t file, unsigned long wanted);
    // Record index of file (0 the newest) under "<section>/<index>"; a record
    // the card does not hold fails under operation.
    bool readLogRecord(VariantMap& data, uint8_t file, const std::string& section, unsigned long index,
                       const RecordDecoder& decode, const std::string& operation);
    // Records 0 to count - 1, then "<section>/_size" = count (nothing when 0).
    bool readLogRecords(VariantMap& data, uint8_t file, const std::string& section, unsigned long count,
                        const RecordDecoder& decode, const std::string& operation);

    // The card's state after a write that failed: the next write reads first.
    void dropActiveCard() { m_activeCard.reset(); }

    // "Operation completed in %.2f msec." since start.
    void logDuration(double start) const;

    uint32_t m_aid;

private:
    bool createFile(const FileSpec& file);

    std::vector<FileSpec> m_layout;
};

} // namespace Pexo
