#pragma once
// TiraLUCv1::CardReader: operator Tira's limited-use ticket on a MIFARE Ultralight EV1.

#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"

#include "Vastrel/Date.h"
#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Harlosam;
class SAM;
class Tag;
} // namespace NFC

namespace TiraLUCv1 {

// The ticket's 128 bytes of user memory (pages 4 to 35) hold one record in
// seven sections: issue data with the issuer certificate (bytes 0-11), the
// pass block TPASS (12-27), the plain data of the last use (28-67), the trip
// block TTRANS_OD (68-83), the value block TVALUE (84-99), the backup block
// TBACKUP (100-115) and the reload data (116-127). The Harlo SAM enciphers
// the three blocks, makes and checks the issuer certificate and derives the
// card password; the card's one-way counters 1 and 2 (called counter #2 and
// #3) version TVALUE and TPASS.
//
// Every failure is recorded with setError (error 202, "<operation>: <text>")
// and the operation returns false (an empty buffer or card). Nothing logs a
// password, a PACK or a deciphered block. Manager thread only; no locks.
class CardReader : public RFID::CardReader
{
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr size_t DataSize = 128;

    // The EV1 configuration, pages 37 to 40.
    struct Configuration {
        uint8_t mirror = 0;
        uint8_t auth0 = 0;
        uint8_t access = 0;
        uint8_t vctid = 0;
        uint32_t pwd = 0;  // page 39, most significant byte first
        uint16_t pack = 0; // page 40 bytes 0-1
    };

    // Key set parameters of the SAM keys the ticket uses.
    static constexpr uint8_t TicketBlockKey = 0x21;  // TPASS and TVALUE
    static constexpr uint8_t TripBlockKey = 0x23;    // TTRANS_OD and the password
    static constexpr uint8_t IssuerCertKey = 0x20;   // certificate
    // The issue centre of the tickets this system issues.
    static constexpr uint8_t IssueCentre = 1;

    // The tag and the SAMs in slot order; the first SAM is the ticket's when
    // it is a Harlo SAM (local or remote), otherwise the reader has none.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // Issues a blank ticket: issuer block with the SAM's certificate in
    // pages 4-5, the derived password and AUTH0 4 in pages 37-40; then reads
    // it. A ticket that is not blank must accept the derived password first,
    // unless a create left it unfinished: nothing protected yet and pages
    // 6-35 as on a new card.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Pages 4-35, the counters and the certificate; deciphers the blocks,
    // repairing a block that a torn write left behind (counter one higher,
    // or the copy in TBACKUP). Both arguments are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes the data in the page order that keeps a deciphrable copy of
    // each block on the card, then raises both counters. Reads the ticket
    // first when there is no active card, and writes nothing when that fails.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // --- pages ---

    // Pages first to last (both included) appended to out: cached pages, then
    // one FAST_READ for the rest, READ four pages at a time when FAST_READ
    // fails. out is untouched on failure.
    bool readPages(int first, int last, Bytes& out);
    // Pages first to end - 1 from data (4 bytes each); a page whose cached
    // content is the same is not written. Stops at the first failure, the
    // pages before it staying written.
    bool writePages(int first, int end, const Bytes& data);
    // Pages 37-40, past the cache; writeConfig writes all four every time,
    // page 37 (AUTH0) last.
    bool readConfig(Configuration& config);
    bool writeConfig(const Configuration& config);
    // The steps of readPages: the first page not in the cache (last + 1 when
    // all are), copying the cached ones into pages; FAST_READ and READ of
    // first to last, caching what they read and copying the whole cache
    // into pages.
    int cacheRead(int first, int last, std::map<int, Bytes>& pages);
    // refused (when given): the card answered with a refusal, not silence.
    bool fastRead(int first, int last, std::map<int, Bytes>& pages, bool* refused = nullptr);
    bool normalRead(int first, int last, std::map<int, Bytes>& pages);

    // Deciphers TPASS (counter #3), TTRANS_OD and TVALUE (counter #2) of the
    // 128-byte image in place, repairing a torn block on the card. A block
    // of 16 zero bytes was never written since the ticket was issued: its
    // plain bytes are zero, as on an issued ticket.
    bool decryptData(Bytes& image);
    // Attaches the SAM's balances to the last error; always empty.
    std::shared_ptr<RFID::Card> addSamMetadataToError();

    // --- the 128-byte record ---

    // The buffer to write: issue data bytes 0-3, TPASS, TTRANS_OD and TVALUE
    // enciphered by the SAM, the reload data; bytes 4-11, 28-67 and 100-115
    // zero. Empty when a key is missing, a value does not fit its field
    // exactly (the error names the key) or an encipherment fails. Needs the
    // SAM and the counters read before.
    Bytes serializeData(const VariantMap& data);
    // Each writes its section's plain fields into the 128-byte buffer.
    bool serializeIssueData(Bytes& buffer, const VariantMap& data);
    bool serializePassData(Bytes& buffer, const VariantMap& data);
    bool serializeValueData(Bytes& buffer, const VariantMap& data);
    bool serializeEncTransData(Bytes& buffer, const VariantMap& data);
    bool serializeReloadData(Bytes& buffer, const VariantMap& data);

    // The card data of a buffer whose blocks are already deciphered; keeps
    // TBACKUP in backup(). A buffer of fewer than 128 bytes is refused: an
    // empty map and the error recorded under "deserializeData".
    VariantMap deserializeData(const Bytes& buffer);
    // Each adds its section's keys; the buffer holds 128 bytes.
    void deserializeIssueData(const Bytes& buffer, VariantMap& data) const;
    void deserializePassData(const Bytes& buffer, VariantMap& data) const;
    void deserializePlainTransData(const Bytes& buffer, VariantMap& data) const;
    void deserializeEncTransData(const Bytes& buffer, VariantMap& data) const;
    void deserializeValueData(const Bytes& buffer, VariantMap& data) const;
    void deserializeReloadData(const Bytes& buffer, VariantMap& data) const;
    // Keeps bytes 100-115 in backup(); data is not read.
    void deserializeBackupData(const Bytes& buffer, VariantMap& data);
    // XOR of all bytes, 0 for none.
    static uint8_t makeBCC(const Bytes& bytes);

    // The TBACKUP bytes of the last buffer decoded; empty before.
    const Bytes& backup() const { return m_backup; }

    // --- SAM operations ---

    // Replace the plain bytes of the block in the buffer by the SAM's
    // encipherment: TPASS 12-23 into 12-27 (bound to counter #3 + 1), TVALUE
    // 84-95 into 84-99 (topUpSign() gets the SAM's 4-byte signature),
    // TTRANS_OD 68-83 in place. The buffer is unchanged on failure.
    bool encryptPassData(Bytes& buffer, const VariantMap& data);
    bool encryptValueData(Bytes& buffer, const VariantMap& data);
    bool encryptEncTransData(Bytes& buffer, const VariantMap& data);

    // Writes 0x10, today's DateC2 with its top bit set, keySet * 64 + 0x21
    // and the certificate from the start of output, which must already hold
    // them (nothing is written otherwise).
    void prepareIssuerData(uint8_t keySet, const Bytes& certificate, Bytes& output) const;
    // The SAM's 2-byte certificate over 01, the key set, the UID and today's
    // DateC2. Fails with "No active SAM" without a Harlo SAM.
    bool generateIssuerCert(uint8_t keySet, Bytes& certificate);
    // The issue data fields of a buffer of at least 6 bytes (outputs are
    // left alone for a shorter one).
    void extractIssuerData(const Bytes& buffer, uint8_t& issueCentre, Bytes& issueDate, uint8_t& keyVersion,
                           Bytes& certificate, uint8_t& mapVersion) const;
    // Has the SAM check the buffer's certificate against its issue data.
    bool verifyIssuerCert(const Bytes& buffer);

    // The ticket's password and PACK as the SAM derives them from the UID.
    // Fails with "No active SAM" without a Harlo SAM; the outputs are
    // written only on success.
    bool generatePassword(const Bytes& uid, uint8_t keySet, uint32_t& password, uint16_t& pack);
    // PWD_AUTH with the derived password when the map version is 2 or
    // higher and there is a SAM; true without sending anything otherwise.
    bool sendPassword(uint8_t keyVersion, uint8_t mapVersion);
    // PWD_AUTH; true when the card answers the expected PACK.
    bool verifyPassword(uint32_t password, uint16_t pack);

    // Counter #2 (card counter 1) and counter #3 (card counter 2).
    bool readCounters();
    // Increases counter #2, then counter #3, by one; a failure of the second
    // after the first went up records "unconfirmed". The values kept from
    // readCounters stay as they were.
    bool writeCounters();

    int counter2() const { return m_counter2; }
    int counter3() const { return m_counter3; }
    void setCounters(int counter2, int counter3)
    {
        m_counter2 = counter2;
        m_counter3 = counter3;
    }
    const Bytes& topUpSign() const { return m_topUpSign; }
    bool hasSam() const { return m_harlosam != nullptr; }

    // Where today's date comes from (the issue date and the certificate);
    // the local date by default.
    void setToday(std::function<Date()> today) { m_today = std::move(today); }

protected:
    NFC::Ultralight m_ultralight;
    std::shared_ptr<NFC::Harlosam> m_harlosam;
    // Every page read from or written to the card by this reader.
    std::map<int, Bytes> m_pageCache;
    int m_counter2 = 0;
    int m_counter3 = 0;
    Bytes m_topUpSign;
    Bytes m_backup;

private:
    // A card a create was cut off on: not protected, pages 6-35 zero.
    bool unfinishedCreate();
    struct VersionedBlock;

    // Deciphers the block with its counter; on failure sends the password
    // (map version 2 on), then tries the counter + 1 and TBACKUP.
    bool decryptVersionedBlock(const VersionedBlock& block, const Bytes& image, uint8_t issueCentre,
                               uint8_t keyVersion, uint8_t mapVersion, Bytes& plain);
    // What every block encipherment needs: the SAM and a whole record; then
    // read takes the values from the card data (a throw is recorded).
    bool blockInputs(const char* operation, const Bytes& buffer, const std::function<void()>& read);
    // A SAM answer: a refusal (result not 0) logs failure at Error and
    // records the SAM's text; an answer of another length than expected
    // records "Wrong <what> data length received from HSAM (...)".
    bool checkSamAnswer(const char* operation, int result, const char* failure, const char* what, size_t length,
                        size_t expected);
    // The "samMetadata/" keys; false (logged) when the SAM cannot say.
    bool addSamBalances(VariantMap& data, const char* operation);
    // The 7-byte UID of the tag.
    const Bytes& uid() const;
    Date today() const;
    // "issueData/issueCenter" and "issueData/keyVersion" for the SAM.
    void keyParameters(const VariantMap& data, uint8_t& issueCentre, uint8_t& keyVersion) const;
    // Runs fill on a copy of the 128-byte buffer and keeps the copy when it
    // succeeds; a throw is recorded under the operation and the buffer stays.
    bool encodeSection(const char* operation, Bytes& buffer, const std::function<void(Bytes&)>& fill);

    std::function<Date()> m_today;
};

} // namespace TiraLUCv1
