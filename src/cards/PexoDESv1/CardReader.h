#pragma once
// PexoDESv1::CardReader: the Pexo v1 DESFire card.

#include "cards/DESFireCardReader.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace PexoDESv1 {

// Application 3: value file 0 (the purse), standard data files 1 (passenger
// record, 55 bytes), 2 (log ring: a 6-byte header and 115 slots of 16 bytes)
// and 3 (block record, 35 bytes). Card keys through the SAM's entries,
// diversified: read key 1 (entry 18); passenger record and credit key 2
// (entry 19); a debit, the block record and the log are written under the
// authentication in force. Every card it returns is a PexoDESv1::Card.
//
// Steps return false with the error recorded (202 under the step's or the
// base operation's name). A write checks the whole input before the first
// card command, and a failed write drops the active card so that the next
// write reads the card first. Manager thread only.
class CardReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint32_t Aid = 3;
    static constexpr uint8_t ReadKey = 1;
    static constexpr uint8_t ReadEntry = 18;
    static constexpr uint8_t WriteKey = 2;
    static constexpr uint8_t WriteEntry = 19;
    static constexpr uint8_t CreateEntry = 17;
    // Slots of the log file; a header may not claim more.
    static constexpr int LogSlots = 115;

    // The log header's values.
    struct Ring {
        int capacity = 0;
        int size = 0;
        int next = 0;
    };

    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    // Formats the card and lays out a plain application with free access;
    // then reads it. Only without a SAM: such a card has none of the keys a
    // SAM authenticates, so with a SAM attached it is refused before the
    // first card command.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // The arguments make no difference: the newest log entry is read.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes what differs from the active card (reading the card first when
    // there is none) and commits.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool readBalance(VariantMap& data);
    bool readPassengerInfo(VariantMap& data);
    bool readBlockInfo(VariantMap& data);
    bool readLogHeader(VariantMap& data);
    // The index-th newest entry (0 the newest) into "lastLog/..."; nothing
    // when the header shows an empty ring. Slots are taken modulo the
    // capacity; one 16-byte read at 6 + 16 * slot.
    bool readLogEntry(VariantMap& data, unsigned short index);

    bool writePassengerInfo(const VariantMap& data);
    // Debits or credits the difference from the active card's balance.
    bool writeBalance(const VariantMap& data);
    bool writeBlockInfo(const VariantMap& data);
    // Appends "lastLog/..." at the slot the active card's header (without
    // one, data's) names next and puts that header, moved on, into the
    // three "logInfo" keys of data. Capacity 0 or above LogSlots fails.
    bool writeLogEntry(VariantMap& data);
    bool writeLogHeader(const VariantMap& data);
    bool writeLogHeader(int capacity, int size, int next);

private:
    // Everything a write sends, checked and encoded before the first card
    // command. An empty member is a record left alone.
    struct Plan {
        std::optional<Bytes> passenger;
        uint32_t balance = 0;
        std::optional<Bytes> block;
        std::optional<Bytes> entry;
        unsigned long entryOffset = 0;
        std::optional<Bytes> header;
    };

    // The steps' halves: prepare throws std::exception for input of the
    // wrong form; apply talks to the card.
    std::optional<Bytes> preparePassenger(const VariantMap& data) const;
    uint32_t prepareBalance(const VariantMap& data) const;
    std::optional<Bytes> prepareBlock(const VariantMap& data) const;
    // The entry of a changed "lastLog" and its offset in the log file, at
    // the slot the header of card names next; ring gets that header moved
    // on past the entry. data's own "logInfo" is checked, not used.
    std::optional<Bytes> prepareEntry(const VariantMap& data, const VariantMap& card, Ring& ring,
                                      unsigned long& offset) const;
    std::optional<Bytes> prepareHeader(const VariantMap& data) const;
    bool applyPassenger(const Bytes& bytes);
    bool applyBalance(uint32_t balance);
    bool applyBlock(const Bytes& bytes);
    bool applyEntry(const Bytes& bytes, unsigned long offset);
    bool applyHeader(const Bytes& bytes);

    // Card key 1 when no authentication is in force (a commit ends it).
    bool authenticateInForce();
    bool authenticateKey(uint8_t key, uint8_t entry);
    bool readFile(uint8_t file, unsigned long size, Bytes& out, unsigned long offset = 0);
    bool writeFile(uint8_t file, const Bytes& bytes, unsigned long offset = 0);
    void logDuration(double start) const;
};

} // namespace PexoDESv1
