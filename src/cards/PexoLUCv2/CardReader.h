#pragma once
// PexoLUCv2::CardReader: version 2 of the Pexo limited-use ticket on a MIFARE Ultralight EV1.

#include "cards/PexoLUC/TicketKeys.h"
#include "cards/UltralightEV1CardReader.h"
#include "sam/MifareSAM.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Ultralight;
} // namespace NFC

namespace PexoLUCv2 {

// The OTP page marks the card as version 2. A static record sits in pages
// 4-10 with the layout selector in page 11; the dynamic data has two copies,
// layout A (pages 12-22, MAC in 23) and B (pages 24-34, MAC in 35), each with
// a 4-byte MAC from offline key 22 of a MIFARE SAM (channel 2). A write fills
// the inactive copy and its MAC and switches the selector last, so a write
// torn off before the selector leaves the previous copy readable. The static
// pages are written in place before the layout and have no second copy (the
// card layout). The password and PACK come from offline key 21 (channel 1),
// both keys diversified with the UID.
//
// Without a MIFARE SAM nothing can be checked, so create, read and write
// fail with "No active SAM". Every failure is recorded through setError
// (error 202) and the operation returns false or an empty card. Every SAM
// command runs on its key's logical channel; the SAM's channel is set back
// afterwards, on success and on failure. The password and PACK are never
// logged. Manager thread only; no locks.
class CardReader : public RFID::UltralightEV1CardReader
{
public:
    // The two byte parts of a ticket.
    struct CardData {
        Bytes staticData; // pages 4-11 (32 bytes; the selector in bytes 28-31)
        Bytes layoutData; // one layout: 48 bytes as read (MAC last), 44 as encoded
    };

    static constexpr uint8_t Version = 2;

    // The first SAM of the list is used when it is a MIFARE SAM.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // The card version, byte 0 of page 3; 0 when the READ fails or gives
    // nothing. Uses no reader and no cache.
    static uint8_t readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);

    // A new card (OTP byte 0 not 2) gets the OTP mark, the default data and
    // the default configuration; a card already marked keeps its
    // configuration and gets the default data after the password check.
    // A marked card whose password is refused while no ticket page is
    // protected yet (a create cut off before AUTH0) is created as a new one.
    // Then the card is read back.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // PWD_AUTH, the static pages and the layout the selector names, its MAC
    // checked. The counts are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes the whole map into the inactive layout and switches the
    // selector. Without an active card the ticket is read first; when that
    // fails nothing is written.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // generatePassword and verifyPassword.
    bool authenticate();
    // The password and PACK of the UID, derived in the SAM once per reader.
    bool generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack);
    // OTP mark, static record, both layouts with their MACs.
    bool writeDefaultData();
    // AUTH0 4, ACCESS 0x80, VCTID 5 and the derived password.
    bool writeDefaultConfig();
    bool readCardData(CardData& data);
    bool writeCardData(const CardData& data);
    VariantMap decodeData(const CardData& data) const;
    // Both parts empty (error under "encodeData") for a missing key or a
    // value that does not fit its field.
    CardData encodeData(const VariantMap& data);
    // The 4-byte MAC of a layout.
    bool generateSignature(Bytes& mac, const Bytes& data);
    // Checks the MAC in the last 4 bytes against the bytes before it.
    bool verifySignature(const Bytes& data);
    bool isKeyActive(int channel, int entry, int version) const;
    void addActiveKey(int channel, int entry, int version);

    // The layout last read or written: 0 A, 1 B, -1 none yet.
    int activeLayout() const { return m_activeLayout; }

private:
    // Whether the configuration protects no page of the ticket;
    // passwordTaken: whether the ticket just took its password (else it
    // refused it and is selected again first).
    bool unfinishedCreate(bool passwordTaken);
    // Records "No active SAM" under the operation when there is no SAM.
    bool haveSam(const char* operation);
    // Activates the key when this reader has not, then runs the command,
    // both on the key's channel; a SAM error is recorded under operation.
    bool onKey(const char* operation, int channel, int entry,
               const std::function<NFC::MifareSAM::ErrorCode(NFC::MifareSAM&)>& command);

    std::shared_ptr<NFC::MifareSAM> m_mifareSam; // empty: no usable SAM
    PexoLUC::TicketKeys m_keys;
    int m_activeLayout = -1;
};

} // namespace PexoLUCv2
