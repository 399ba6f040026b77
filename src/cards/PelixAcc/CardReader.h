#pragma once
// PelixAcc::CardReader: the access card of issuer Pelix.

#include "cards/DESFireCardReader.h"

#include <memory>
#include <vector>

namespace PelixAcc {

// Application 0xF1EEF0 proves access when its card key 0 authenticates with
// the access key of the secrets (RFID::Secrets::pelixAccessKey, two-key
// triple DES, held by the host and never logged). The card holds no files
// the system reads or writes: a card that authenticates reads as
// {"accessGranted": true}. Manager thread only; no locks.
class CardReader : public RFID::DESFireCardReader
{
public:
    static constexpr uint32_t Aid = 0xF1EEF0;

    // The first SAM of the list, none for an empty list.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    // Selects the application and authenticates key 0 anew. Both arguments
    // are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes nothing: succeeds for an empty map or one whose every value is
    // the active card's, returning the active card with data as its data;
    // any other map fails with error 202 under "write". Reads the card first
    // when there is no active card.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;
    // With a SAM: authenticates the access key, then reads. Without one the
    // card cannot be made an access card: fails with "No active SAM".
    std::shared_ptr<RFID::Card> create(bool prePerso) override;

private:
    bool authenticateAccess();
    void logDuration(double start) const;
};

} // namespace PelixAcc
