#pragma once
// RuvDES::CardReader: operator Ruv's DESFire card.

#include "cards/DESFireCardReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RuvDES {

// Application 0x315552, read in plain without a key: card information (file
// 2), holder profile (4), transfer records (6, newest first), the
// transaction counter (value file 26) and UTIL1 (27). Multi-byte fields are
// big-endian but for one field of the transfer record.
//
// A write records one transaction: the holder profile when the host changed
// it (card key 2, Harlo SAM entry 51), the counter debited by one (card key
// 3, entry 52; both AES, diversified with the ID centre, key version and
// card id), the Harlo SAM's signed transaction record (SIND) under "sind/",
// then the commit. Reading needs no SAM, writing a Harlo SAM (local or
// remote). The card is not the system's to create.
//
// Every operation that fails records error 202 under its own name (or the
// generic reader's) and returns false or an empty card. Manager thread only;
// no locks.
class CardReader : public RFID::DESFireCardReader
{
public:
    using SAMList = std::vector<std::shared_ptr<NFC::SAM>>;

    static constexpr uint32_t Aid = 0x315552;

    // The reader works with the first SAM of the list (none for an empty list).
    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, const SAMList& sams);
    CardReader(std::shared_ptr<NFC::Tag> tag, const SAMList& sams);

    // Sends nothing: error 202 under "create".
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Every file; at most usageLogs transfer records (none and no command on
    // file 6 for 0). topupLogs is not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // "amount" (0 or more, required), "trt" (default 2) and "profileInfo/..."
    // fields over the card's data. Input is checked before the first command
    // that changes the card. The result holds the merged data, the counter
    // after the debit and the twelve "sind/" keys.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // --- read steps: each adds its keys to data ---
    bool readCardInfo(VariantMap& data);
    bool readProfileInfo(VariantMap& data);
    // Record i under "usageLog/<i>/"; nothing added (and true) when the card
    // holds no record i.
    bool readTransferRecord(VariantMap& data, size_t i);
    // Records 0 to n - 1 as far as the card holds them, and "usageLog/_size".
    bool readTransferInfo(VariantMap& data, size_t n);
    // "counter": 2,100,000,000 minus the value of file 26.
    bool readCounter(VariantMap& data);
    bool readUtil1(VariantMap& data);

    // --- write steps ---
    // The active card's data with "amount" (-1 when the input has none),
    // "trt" (2) and the input's "profileInfo/" entries laid over it.
    VariantMap mergeData(const VariantMap& input) const;
    // File 4 from the bytes the card holds, with the merged profile fields;
    // true without a card command when the profile is unchanged.
    bool writeProfileInfo(const VariantMap& merged);
    // Card key 3 through SAM entry 52, then file 26 debited by one with a
    // MAC made by the SAM.
    bool debitCounter(const VariantMap& merged);
    // The SIND of the merged "amount", "trt" and "counter" from the Harlo
    // SAM, stored under "sind/".
    bool appendSind(VariantMap& merged);

    // The ID centre, the key version and the card id bytes.
    static Bytes calcDivInput(uint8_t idCenter, uint8_t keyVersion, const Bytes& cardId);
    // What the last read's card information gave.
    const Bytes& divInput() const { return m_divInput; }

private:
    // Checks "amount" and "trt" of a write's input; false with the error recorded.
    bool checkTransaction(const VariantMap& input);

    // A write failed after it may have changed the card: the caches are not
    // to be trusted until the next successful read.
    bool m_stale = false;
    uint8_t m_idCenter = 0;
    uint8_t m_keyVersion = 0;
    Bytes m_cardId;
    Bytes m_divInput;
};

} // namespace RuvDES
