#pragma once
// Quamv1::CardReader: the Quam entry and exit card.

#include "cards/DESFireCardReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quamv1 {

// One application, 0xAADE01, of plain files: card information (file 0, 16
// bytes), usage counter (value file 1) and a cyclic log of 32-byte entry and
// exit records (file 2). No SAM: card key 0 of the PICC and of the
// application are keys the program holds (RFID::Secrets), used with ISO
// authentication on the host. Manager thread only.
class CardReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint32_t Aid = 0xAADE01;

    // The SAM list is not used.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    // Takes over a blank card (or formats a Quam card) and makes the
    // application; the card as read afterwards.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Card information, counter and at most usageLogs records, newest first.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Every value is checked before the first card command; sections the
    // data does not hold keep, on the active card, the values read.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readCardInfo(VariantMap& data);
    bool readUsageCounter(VariantMap& data);
    // Record i under "usageLog/<i>"; false when the card holds no such
    // record (no error recorded then) or fails (error recorded).
    bool readUsageLog(VariantMap& data, size_t i);
    // Records 0 to n - 1 until the first the card does not hold, then
    // "usageLog/_size"; a card error fails.
    bool readUsageLogs(VariantMap& data, size_t n);

    // Each checks its input and then writes; a section the data does not
    // hold, or holds as the active card does, is left alone.
    bool writeCardInfo(const VariantMap& data);
    bool writeUsageCounter(const VariantMap& data);
    // Appends entry i as the newest record; an empty entry is skipped.
    bool writeUsageLog(const VariantMap& data, size_t i);
    // Entries "usageLog/_size" - 1 down to 0, so that entry 0 ends as the
    // newest record; an entry equal to a record the file holds is not
    // appended again. Commits between records; the last goes with the
    // write's commit.
    bool writeUsageLogs(const VariantMap& data);

    // PICC master key from the default key to the Quam PICC key, key
    // settings 0x0B.
    bool writeMasterSettings();
    // The application with its key and files.
    bool writeApplication();

    // 1 "active", 2 "blacklisted", else "available".
    static std::string statusToStr(int status);
    // "active" 1, "blacklisted" 2, anything else 0.
    static int statusFromStr(const std::string& text);
    // 0 "entry", else "exit".
    static std::string typeToStr(int type);
    // "exit" 1, anything else 0.
    static int typeFromStr(const std::string& text);

private:
    enum class Fetch { Read, Missing, Failed };

    Fetch fetchUsageLog(VariantMap& data, size_t i);
    bool authenticateApplication();
    bool authenticatePicc();

    // The bytes of a section when it is to be written; false (error
    // recorded under the writer's name) for a value of the wrong form.
    bool prepareCardInfo(const VariantMap& data, std::optional<Bytes>& out);
    bool prepareUsageCounter(const VariantMap& data, std::optional<uint32_t>& out);
    bool prepareUsageLogs(const VariantMap& data, std::vector<Bytes>& out);
    bool applyCardInfo(const Bytes& bytes);
    bool applyUsageCounter(uint32_t value);
    bool appendRecords(const std::vector<Bytes>& records);
    // The records file 2 holds: as the active card shows them, else as the
    // card gives them.
    bool heldRecords(std::vector<Bytes>& out);

    void logDuration(double start) const;
};

} // namespace Quamv1
