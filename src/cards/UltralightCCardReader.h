#pragma once
// RFID::UltralightCCardReader: the base of the card formats on a MIFARE Ultralight C ticket.

#include "cards/UltralightCardReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// Page access with a page cache (UltralightCardReader) on the 48-page
// Ultralight C, its triple-DES mutual authentication with a key held by the
// program or by a MIFARE SAM, the card key (pages 44-47), AUTH0/AUTH1 (pages
// 42/43), the OTP page (3) and the lock bytes (page 2 bytes 2-3, page 40
// bytes 0-1). create, read and write are the format's. Every failure goes
// through setError under the operation's name and returns false; nothing is
// retried. Keys, random numbers and cryptograms never reach the log: traces
// show their length and a mask. Manager thread only.
class UltralightCCardReader : public UltralightCardReader
{
public:
    struct Configuration {
        uint8_t auth0 = 0; // first page that needs the authentication
        uint8_t auth1 = 0; // access mode of the protected pages
    };

    static constexpr int KeySize = 16;

    UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~UltralightCCardReader() override;

    // The key of a card that holds no key of its own yet: the setting
    // "ultralightCKey" of RFID::Secrets (by default the factory key).
    static Bytes defaultKey();

    // Mutual authentication with the 16-byte two-key triple-DES key.
    bool authenticate(const Bytes& key);
    // Mutual authentication through a MIFARE SAM (local or remote) with key
    // entry keyEntry, key version 0, authentication mode mode (bit 0:
    // diversify with divInput). When the card refuses the second step the
    // SAM's step is ended with 8 zero bytes. Fails without a card or SAM
    // command for an empty SAM or one of another kind.
    bool authenticate(std::shared_ptr<NFC::SAM> sam, int keyEntry, uint8_t mode, const Bytes& divInput);
    // Writes the 16-byte key into pages 44-47, each 8-byte half in reversed
    // byte order (page 44 = k7 k6 k5 k4 ... page 47 = k11 k10 k9 k8); no
    // cache. A failure after page 44 leaves the key partly written.
    bool writeAuthKey(const Bytes& key);
    bool readConfig(Configuration& configuration);
    // Page 42 = auth0 0 0 0, then page 43 = auth1 0 0 0; no cache.
    bool writeConfig(const Configuration& configuration);

    // WRITE of count pages from first on, 4 bytes each from data, skipping
    // pages whose cached content is the same. Data shorter than 4 * count
    // bytes is refused before anything is written.
    bool writePages(int first, int count, const Bytes& data);

    // Page 3, no cache.
    bool readOTP(Bytes& out);
    bool writeOTP(const Bytes& data);
    // Page 2 bytes 2 and 3; written as 00 00 b0 b1.
    bool readLockBytes01(uint8_t& lockByte0, uint8_t& lockByte1);
    bool writeLockBytes01(uint8_t lockByte0, uint8_t lockByte1);
    // Page 40 bytes 0 and 1; written as b2 b3 00 00.
    bool readLockBytes23(uint8_t& lockByte2, uint8_t& lockByte3);
    bool writeLockBytes23(uint8_t lockByte2, uint8_t lockByte3);

protected:
    // READ four pages a command.
    bool readUncachedPages(int first, int count, Bytes& out) override;

};

} // namespace RFID
