#pragma once
// RuvLUC::CardReader: operator Ruv's sealed limited-use ticket on a MIFARE Ultralight EV1.

#include "cards/UltralightEV1CardReader.h"

#include "Vastrel/VariantMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class Harlosam;
class SAM;
class Tag;
} // namespace NFC

namespace RuvLUC {

// Pages 4-32 hold one 114-byte ticket record: a 58-byte body of bit fields
// (the small structured barcode layout, 6-bit texts) and an ECDSA P-224 seal
// over its SHA-224 digest, r and s as 28-byte big-endian integers. The seal
// is checked against the public key of the key file "ssb-ec224-pub.b64"
// (KeyFile) on every read and before anything is written; without the key
// only the all-zero record of a just-created ticket passes.
//
// Pages 4 on are write-protected by a password that the Harlo SAM derives
// from the UID (key 0x23, issue centre 1, the issuer key set "prod" 1 when
// the SAM lists it, else "test" 0); reads stay free. create needs the SAM.
//
// Every failure is recorded with setError (error 202, "<operation>: <text>")
// and the operation returns false or an empty card. The password and PACK
// are never logged. Manager thread only; no locks.
class CardReader : public RFID::UltralightEV1CardReader
{
public:
    static constexpr size_t RecordSize = 114;
    static constexpr size_t BodySize = 58;
    static constexpr size_t SealPartSize = 28;
    static constexpr int RecordPage = 4;
    static constexpr int RecordPages = 29; // pages 4-32; the last two bytes stay zero
    static constexpr const char* KeyFileName = "ssb-ec224-pub.b64";
    // The SAM key that derives the password, and the issue centre.
    static constexpr uint8_t PasswordKey = 0x23;
    static constexpr uint8_t IssueCentre = 1;

    // The first SAM of the list is the reader's; it is used when it is a
    // Harlo SAM (local or remote). Asks the SAM for its issuer key sets.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    // A blank ticket (AUTH0 0xFF) gets the zero record, then AUTH0 4 and the
    // derived password; a ticket with AUTH0 4 must take the password first
    // and keeps its configuration. Then the ticket is read. The argument is
    // ignored.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    // Pages 4-32, the seal checked. Both arguments are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    // Encodes the data, checks its seal and writes the pages that changed.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // True when the Harlo SAM lists issuer key set 1. Records nothing.
    bool getIssuerKeyVersion();
    // The password (result bytes 0-3) and PACK (14-15) the SAM derives from
    // the UID prefix byte and the UID; the outputs are written on success
    // only. Fails without a Harlo SAM.
    bool generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack);
    // PWD_AUTH with the derived password when the ticket has AUTH0 4 and the
    // reader a SAM; true without sending it otherwise.
    bool authenticate();
    // Pages 4-32 into a 114-byte record, then its seal checked.
    bool readCardData(Bytes& record);
    // The record's seal checked, then pages 4-32 written.
    bool writeCardData(const Bytes& record);
    // Pages 4-32 zero.
    bool writeDefaultData();
    // AUTH0 4, ACCESS 0, VCTID 5 and the derived password and PACK.
    bool writeDefaultConfig();

    // The card data of a record: the fields, both seal texts (56 upper-case
    // hex digits each) and "raw" (the record in Base64).
    VariantMap decodeData(const Bytes& record) const;
    // The record of the data ("raw" alone when present); empty, with the
    // error recorded under "encodeData", when a key is missing, a value does
    // not fit its field or the record would not be 114 bytes.
    Bytes encodeData(const VariantMap& data);
    // Checks the seal of a 114-byte record with the key file's key.
    bool verifySignature(const Bytes& record);
    // The key of the key file: a name with "/" is a path, any other name is
    // looked up in the key directories (KeyFile). Empty when there is none,
    // it is not trusted or not Base64.
    static Bytes readKey(const std::string& name);

    bool productionKeySet() const { return m_productionKeySet; }

private:
    // The reader's Harlo SAM; empty when there is no SAM or another kind.
    std::shared_ptr<NFC::Harlosam> harloSam() const;
    // Records "No active SAM" or "SAM not supported" under the operation
    // when the reader has no Harlo SAM.
    bool haveHarloSam(const char* operation);

    bool m_productionKeySet = false;
};

} // namespace RuvLUC
