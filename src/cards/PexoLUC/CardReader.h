#pragma once
// PexoLUC::CardReader: the Pexo limited-use ticket on a MIFARE Ultralight EV1.

#include "cards/PexoLUC/TicketKeys.h"
#include "cards/UltralightEV1CardReader.h"
#include "rfid/CardReader.h"
#include "sam/MifareSAM.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Ultralight;
} // namespace NFC

namespace PexoLUC {

// One 80-byte ticket record in pages 4-23, its 8-byte MAC in pages 24-25
// and the configuration pages 37-40 that protect pages 4 on with the card
// password. The password, its acknowledge (PACK) and the MAC come from
// offline keys of a MIFARE SAM, each on a logical channel of its own and
// diversified with the UID: entry 21 on channel 1 (password), 22 on 2 (MAC),
// 23 on 3 (data cipher). The reader carries its own page access: a page
// cache that serves every later read of the same reader, FAST_READ with
// READ as fallback, and writes that leave unchanged pages alone.
//
// Nothing works without a MIFARE SAM: without the keys no check can pass,
// so create, read and write fail with "No active SAM" (as do the password,
// MAC and cipher operations). Every failure is recorded through setError
// (error 202, "<operation>: <text>") and the operation returns false or an
// empty card. Every SAM command runs on the key's logical channel and the
// SAM's channel is set back afterwards, on success and on failure. Neither
// the password, the PACK nor what the SAM derives is logged. Manager thread
// only; no locks.
class CardReader : public RFID::CardReader
{
public:
    using Bytes = std::vector<uint8_t>;
    using PageMap = std::map<int, Bytes>;
    // Pages 37-40: mirror, auth0, access, vctid, pwd, pack.
    using Configuration = RFID::UltralightEV1CardReader::Configuration;

    static constexpr int RecordSize = 80;
    static constexpr int MacSize = 8;
    static constexpr int RecordPage = 4;
    // One past the MAC's last page.
    static constexpr int RecordEndPage = 26;

    // The first SAM of the list is used when it is a MIFARE SAM.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // A blank ticket (version 1, no product) with its MAC, protected by the
    // derived password (AUTH0 4, reads protected too), read back. Sends no
    // PWD_AUTH before it writes.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // PWD_AUTH, pages 4-25, the MAC check, then the record's 41 keys. The
    // counts are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Writes the whole record (every key but "info/carrierId" must be in
    // the map) and its MAC. Without an active card the ticket is read
    // first; when that read fails nothing is written, except on a ticket
    // whose password was accepted and whose MAC alone was refused (what a
    // torn write leaves), which the write repairs.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // The 80-byte record of the map; empty (error under "serializeData") for
    // a missing key or a value that does not fit its field.
    Bytes serializeData(const VariantMap& data);
    // The card data of a record; throws std::invalid_argument for fewer than
    // 78 bytes.
    VariantMap deserializeData(const Bytes& bytes) const;

    // Pages first to end - 1 appended to bytes: the cached ones from the
    // cache, the rest with one FAST_READ, or READ commands when that fails
    // (after a FAST_READ the card refused: a new selection and the password,
    // as the refusal ended both).
    bool readPages(int first, int end, Bytes& bytes);
    // The first page of the range that is not cached (end when all are);
    // the cached pages before it go into the map.
    int cacheRead(int first, int end, PageMap& pages);
    // One FAST_READ of the range; pages cached. refused (when given): the
    // card answered the command with a refusal, not silence.
    bool fastRead(int first, int end, PageMap& pages, bool* refused = nullptr);
    // READ commands, four pages each; pages cached (up to three past end).
    bool normalRead(int first, int end, PageMap& pages);
    // Writes the range from bytes (4 a page; fewer bytes than the range
    // needs are refused); pages whose cached content is the same are
    // skipped. The first failing page ends it, the pages before it stay
    // written and cached.
    bool writePages(int first, int end, const Bytes& bytes);
    // Pages 37-40, past the cache.
    bool readConfig(Configuration& configuration);
    bool writeConfig(const Configuration& configuration);
    // PWD_AUTH; true when the card answers the expected PACK.
    bool verifyPassword(uint32_t password, uint16_t expected);
    // The password and PACK of the UID, derived in the SAM once per reader.
    bool generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack);
    // generatePassword for the card's UID, then verifyPassword.
    bool authenticate();
    // ActivateOfflineKey with the UID, once per reader for each key.
    bool activateOfflineKey(int channel, int entry, int version);
    // The 8-byte MAC of the data.
    bool generateCert(Bytes& certificate, const Bytes& data);
    // Checks the MAC in the last 8 bytes against the bytes before it.
    bool verifyCert(const Bytes& data);
    bool generateMac(int channel, Bytes& mac, const Bytes& data);
    bool verifyMac(int channel, const Bytes& data);
    // The data cipher (key 23); no ticket operation uses it.
    bool encryptData(Bytes& output, const Bytes& input);
    bool decryptData(Bytes& output, const Bytes& input);
    bool encipherOfflineData(int channel, Bytes& output, const Bytes& input);
    bool decipherOfflineData(int channel, Bytes& output, const Bytes& input);

private:
    // Where a read stopped.
    enum class ReadStep { Password, Pages, Mac, Done };

    std::shared_ptr<RFID::Card> readTicket(ReadStep& step);
    // Records "No active SAM" under the operation when there is no SAM.
    bool haveSam(const char* operation);
    // Runs the SAM command on the logical channel and sets the SAM's channel
    // back; a failure is recorded under the operation with the SAM's text.
    bool samCommand(const char* operation, int channel,
                    const std::function<NFC::MifareSAM::ErrorCode(NFC::MifareSAM&)>& command);
    Bytes uid() const;

    std::shared_ptr<NFC::Ultralight> m_ultralight;
    std::shared_ptr<NFC::MifareSAM> m_mifareSam; // empty: no usable SAM
    PageMap m_pageCache;
    TicketKeys m_keys;
};

} // namespace PexoLUC
