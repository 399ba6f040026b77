#pragma once
// RFID::UltralightEV1CardReader: the base of the card formats on a MIFARE Ultralight EV1 ticket.

#include "cards/UltralightCardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// Page access with a page cache (UltralightCardReader) on the 41-page
// Ultralight EV1, FAST_READ for what the cache lacks, byte writes to user
// memory, the configuration pages 37-40, PWD_AUTH, the OTP page, the lock
// bytes and the three one-way counters with a counter cache. Holds no keys
// and uses no SAM; create, read and write are the format's. Every failure
// goes through setError under the operation's name and returns false;
// nothing is retried or rolled back. Manager thread only.
class UltralightEV1CardReader : public UltralightCardReader
{
public:
    // Pages 37-40.
    struct Configuration {
        uint8_t mirror = 0;
        uint8_t auth0 = 0;  // first page protected by the password
        uint8_t access = 0; // bit 0x80 protects reads too
        uint8_t vctid = 0;
        uint32_t pwd = 0;
        uint16_t pack = 0;
    };

    UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~UltralightEV1CardReader() override;

    // One FAST_READ of count pages from first on; out is replaced by them
    // and every page is cached.
    bool fastReadPages(int first, int count, Bytes& out);
    // Writes the bytes into user memory at offset: the pages they touch are
    // read (cache first), patched and written with writePages, so only the
    // pages that change reach the card.
    bool writeData(const Bytes& data, int offset);
    // WRITE of count pages from first on; the data is zero-padded or cut to
    // 4 * count bytes; pages whose cached content is the same are skipped.
    bool writePages(int first, int count, const Bytes& data);

    // Page 3, no cache.
    bool readOTP(Bytes& out);
    bool writeOTP(const Bytes& data);
    // Pages 37-40, past the cache; pwd and pack most significant byte first.
    bool readConfig(Configuration& configuration);
    bool writeConfig(const Configuration& configuration);

    // The four configuration pages of a configuration (page 37 first), and
    // the configuration of the 16 bytes a READ of page 37 gives.
    static std::vector<Bytes> configurationPages(const Configuration& configuration);
    static Configuration decodeConfiguration(const Bytes& pages);
    // Offsets from page 37 in the order writeConfig writes them: AUTH0's
    // page last, since a card applies AUTH0 at once and an AUTH0 at or below
    // 40 would make the other configuration pages refuse writes.
    static constexpr int ConfigWriteOrder[] = {1, 2, 3, 0};
    // PWD_AUTH; succeeds when the card's PACK is the expected one.
    bool verifyPassword(uint32_t password, uint16_t pack);

    // Lock bytes 0-1 (page 2 bytes 2-3) under keys 0 and 1, lock bytes 2-4
    // (page 36 bytes 0-2) under keys 2, 3 and 4.
    bool readLockBytes01(std::map<int, uint8_t>& lockBytes);
    bool readLockBytes24(std::map<int, uint8_t>& lockBytes);
    // Writes each group whose keys the map all holds (0-1 to page 2, 2-4 to
    // page 36); other groups are left alone.
    bool writeLockBytes(const std::map<int, uint8_t>& lockBytes);

    // The counter's value, from the counter cache when known.
    bool readCounter(int counter, int& value);
    // INCR_CNT; the cached value grows by the increment. A counter not read
    // before stays out of the cache.
    bool incrCounter(int counter, int increment);
    // Brings the counter up to value; a lower value is refused.
    bool writeCounter(int counter, int value);

protected:
    // One FAST_READ.
    bool readUncachedPages(int first, int count, Bytes& out) override;

    std::map<int, int> m_counterCache;
};

} // namespace RFID
