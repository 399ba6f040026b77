#pragma once
// DunmarLUC::TicketReader: what the two versions of the Dunmar Ultralight C ticket reader share.

#include "cards/DunmarLUC/CardData.h"
#include "cards/DunmarLUC/Layout.h"
#include "cards/UltralightCCardReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class MifareSAM;
} // namespace NFC

namespace DunmarLUC {

// A double-buffered ticket (Layout): a write fills the inactive layout and
// its MAC, then pages 4-12 where they changed, then switches the selector in
// page 13, always the last page written. A write cut off before pages 4-12
// leaves the previous layout valid (page writes skip pages equal to the
// cache). Pages 4-12 are one copy under both layout MACs, so a write cut off
// between them and the selector leaves no layout that verifies; the read
// refuses that ticket (page 4 is writable without the card key, so taking
// the other layout then would let anyone roll a ticket back), and the next
// write, authenticated with the card key, writes over it.
//
// Two MIFARE SAMs, told apart by their slot: the TVM SAM in slot 0
// authenticates to the card (entry 0x60 diversified with the UID) and makes
// and checks the 4-byte MACs (offline entry 0x61); the accreditation SAM in
// slot 1 derives the card key of a new ticket (offline entry 0x60, NXP
// AN10922 two-key triple-DES diversification with the UID, the CMAC steps
// done here). Without a TVM SAM nothing can be checked: create, read and
// write fail with "No active TVM SAM" before anything reaches the card, and
// no MAC is ever skipped or written as zeros. create needs both SAMs and
// checks the default key afresh every time, so an issued ticket is never
// created again. A create cut off midway is finished by the next one: a card
// with the derived key (AUTH0 still open or the create's), or with part of a
// key while nothing is protected yet, whose pages 4-31 hold only zeros and
// the blank ticket's bytes (a page caught half-written holds both), is one. A card that refused the default key is
// selected again before anything else is sent to it, as after each refused
// authentication. Derived keys and their intermediate values never reach
// the log. Every failure goes through setError (error 202) and the operation
// returns false or an empty card; nothing is retried. Manager thread only.
class TicketReader : public RFID::UltralightCCardReader
{
public:
    using Version = Layout::Version;

    static constexpr int CardKeyEntry = 0x60;
    static constexpr int MacKeyEntry = 0x61;
    static constexpr int KeyVersion = 0;
    static constexpr uint8_t PiccAuthMode = 0x11;

    ~TicketReader() override;

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // The counts are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Every key of the layout must be in data; a missing key or a short
    // electronic id fails before any page is written.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;
    // Forgets the authentication; the page cache and the active layout stay.
    void resetCardState() override;

    // The first MIFARE SAM given whose slot is slot; empty when none is.
    std::shared_ptr<NFC::MifareSAM> getSam(int slot) const;
    // Through the TVM SAM, else with the default key; once it succeeded,
    // nothing is sent until resetCardState.
    bool authenticate();
    // With the default key only, once as authenticate.
    bool authenticateDefault();
    // The 4-byte MAC of data (offline key 0x61 of the TVM SAM).
    bool generateSignature(Bytes& mac, const Bytes& data);
    bool verifySignature(const Bytes& mac, const Bytes& data);
    // The 16-byte card key of the card in the field, put in front of key.
    bool generateAuthKey(Bytes& key);

    // macRefused (when given) tells a ticket whose pages were read but whose
    // MACs do not verify.
    bool readCardData(CardData& data, bool* macRefused = nullptr);
    // The new layout record of data into the inactive layout, selector last.
    bool writeCardData(const CardData& data);
    // The blank ticket, pages 4-31.
    bool writeDefaultData();
    // The 112 bytes of the blank ticket, pages 4-31, with its MACs.
    bool blankTicket(Bytes& pages);
    // Card key, AUTH0 5 and AUTH1 0 (version 2: lock byte 0 = 0x07).
    bool writeDefaultConfig();

    // The CMAC subkeys (NIST SP 800-38B, 64-bit block) of L.
    static void generateSubKeys(const Bytes& L, Bytes& K1, Bytes& K2);
    // v shifted left by one bit as one big-endian number; the top bit is lost.
    static Bytes leftShiftOneBit(const Bytes& v);
    // a[i] ^ b[i] for the first n bytes.
    static Bytes XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n);

    // 0 layout A, 1 layout B, -1 before the first read.
    int activeLayout() const { return m_activeLayout; }
    bool authenticated() const { return m_authenticated; }

protected:
    TicketReader(const std::string& name, Version version, std::shared_ptr<NFC::Tag> tag,
                 const std::vector<std::shared_ptr<NFC::SAM>>& sams);

private:
    // Records "No active TVM SAM" under operation when no SAM is in slot 0.
    bool haveTvmSam(const char* operation);
    // The TVM SAM with its MAC key active; a failure is recorded under operation.
    std::shared_ptr<NFC::MifareSAM> macSam(const char* operation);
    std::string uidHex() const;
    // Whether the card, not on the default key, is one a create left
    // unfinished; keyWritten: whether its card key is complete.
    bool unfinishedCreate(bool& keyWritten);
    // Whether the card protects the ticket as a finished create left it.
    bool protectedTicket();
    std::shared_ptr<RFID::Card> readTicket(bool* macRefused);

    Version m_version;
    std::vector<std::shared_ptr<NFC::MifareSAM>> m_sams;
    bool m_authenticated = false;
    int m_activeLayout = -1;
    // The SAM refused a MAC of the last readCardData.
    bool m_macRefused = false;
};

} // namespace DunmarLUC
