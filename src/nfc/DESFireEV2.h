#pragma once
// NFC::DESFireEV2: MIFARE DESFire EV2 secure messaging over the DESFire command set.

#include "nfc/DESFire.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

// Adds AuthenticateEV2First (AES key held by the host, or a MIFARE SAM
// offline key diversified with the UID), the session keys, the transaction
// identifier TI and the command counter CmdCtr, and 8-byte truncated CMACs
// (MACt) on the data, record and transaction commands. Every command that
// completes with status 0x00 while a session is held moves CmdCtr on, as
// the card does, also the inherited ones. Results are DESFire::Error codes;
// nothing throws. Blocks for its exchanges; caller's thread only.
class DESFireEV2 : public DESFire
{
public:
    DESFireEV2(std::shared_ptr<ISO14443> link, const Bytes& uid, const Bytes& ats);
    ~DESFireEV2() override;

    // GetVersion over the link; the fields read before a failure, the rest
    // zero or empty.
    static Version version(std::shared_ptr<ISO14443> link);

    // With a 16-byte AES key held by the host. A failure leaves the object as
    // it was (an earlier session included).
    Error authenticateEV2First(uint8_t keyNo, const Bytes& key);
    // With the key of SAM entry samKeyNo (version 0) diversified with the
    // UID; the session keys are made by that SAM. 0xFFFF without a SAM,
    // before anything is sent.
    Error authenticateEV2First(uint8_t keyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam);
    Error authenticateEV2FirstPart1(uint8_t keyNo, Bytes& encRndB);
    Error authenticateEV2FirstPart2(const Bytes& cryptogram, Bytes& answer);

    // CreateApplication with AES keys: the second settings byte is 0x80 OR the
    // key count (the inherited createApplication sends the count alone, which
    // makes DES keys that AuthenticateEV2First cannot use).
    Error createAESApplication(uint32_t aid, const KeySettings1& settings1, uint8_t numberOfKeys);

    // SesAuthMACKey and SesAuthENCKey of NXP's EV2 secure messaging: the
    // CMAC of SV2 / SV1 under the key of the running authentication (the
    // SAM's active key in the SAM form); empty when the SAM fails.
    Bytes generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB);
    Bytes generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB);
    // The 32-byte session vector of the prefix, RndA and RndB.
    static Bytes sessionVector(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB);

    // MACt under SesAuthMACKey of Cmd || CmdCtr || TI || the rest.
    Bytes generateRequestMAC(uint8_t command);
    Bytes generateRequestMAC(uint8_t command, uint8_t fileNo);
    Bytes generateRequestMAC(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length, const Bytes& data);
    Bytes generateResponseMAC(uint8_t responseCode, const Bytes& data);

    Bytes encodeRequest(FileCommSet commSet, uint8_t command);
    Bytes encodeRequest(FileCommSet commSet, uint8_t command, uint8_t fileNo);
    Bytes encodeRequest(FileCommSet commSet, uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length,
                        const Bytes& data);
    // Moves CmdCtr on, then checks and strips the MAC under a MACed session.
    // 0xFFFB on a MAC mismatch (out data emptied), 0xFFFE when too short.
    Error decodeResponse(FileCommSet commSet, const Bytes& received, Bytes& out);
    Error decodeResponse(FileCommSet commSet, const Bytes& received);

    // In a session the answer always carries a MACt, which is checked; the
    // enciphered and mac flags are not used.
    Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& out, bool enciphered,
                   bool mac = false) override;
    Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                    const Bytes& readyMac) override;
    Error readRecords(uint8_t fileNo, uint32_t recordOffset, uint32_t recordCount, uint32_t recordSize, Bytes& out,
                      bool enciphered, bool mac = false) override;
    Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac) override;
    Error clearRecordFile(uint8_t fileNo) override;
    Error commitTransaction() override;
    Error abortTransaction() override;

    bool authenticated() const { return m_authenticated; }
    uint16_t commandCounter() const { return m_commandCounter; }
    const Bytes& transactionId() const { return m_transactionId; }
    const Bytes& sessionKeyMac() const { return m_sessionKeyMac; }
    const Bytes& sessionKeyEnc() const { return m_sessionKeyEnc; }

protected:
    void commandDone(uint8_t status) override;

    Bytes m_sessionKeyMac;
    Bytes m_sessionKeyEnc;
    Bytes m_transactionId;
    uint16_t m_commandCounter = 0;
    bool m_authenticated = false;

private:
    Error finishAuthentication(const Bytes& rndA, const Bytes& rndB, const Bytes& answer);
    Error readCommand(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t n, Bytes& out);
    Error writeCommand(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data);
    Error shortCommand(const Bytes& frame);
    Bytes macOf(const Bytes& input);
    Bytes sessionKey(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB);

    // Key source of the running authentication's session keys.
    Bytes m_authKey;
    std::shared_ptr<MifareSAM> m_authSam;
};

} // namespace NFC
