#pragma once
// NFC::Ultralight: the MIFARE Ultralight, Ultralight C and Ultralight EV1 commands.

#include "nfc/Tag.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

// Raw ISO/IEC 14443-3 frames through the link's TDX3, CRC_A appended to
// every command and checked on every answer (NXP MF0ICU1, MF0ICU2 and
// MF0ULx1 data sheets). Holds no keys and does no cryptography: the
// Ultralight C authentication is offered as its two frame exchanges. Each
// command blocks for one exchange, returns an Error code, writes its out
// arguments only on success, and neither logs nor throws.
class Ultralight : public Tag
{
public:
    enum Error : int {
        None = 0,
        InvalidArgument = 1,  // NAK 0x0, or an argument that fits no frame
        InvalidCrc = 2,       // NAK 0x1, or an answer whose CRC_A is wrong
        CounterOverflow = 3,  // NAK 0x4
        EEPROMWriteError = 4, // NAK 0x2, 0x5, 0x7
        OtherError = 5,       // NAK 0x6, 0x9
        TerminalError = 6,    // GET_VERSION the payment terminal could not run
        Timeout = 253,        // the link's exchange failed
        InvalidResponseSize = 254,
        Unknown = 255, // an answer byte not in the NAK table
    };

    Ultralight(std::shared_ptr<ISO14443> link, const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats);
    ~Ultralight() override;

    // The code of a one-byte answer: ACK 0x0A is None.
    Error checkACK(uint8_t answer) const;
    // Checks an answer that must carry n data bytes and their CRC_A.
    Error checkResponse(const std::vector<uint8_t>& answer, size_t n) const;
    // Text of a code; "Unkown" for a code not in the table.
    static std::string errorToStr(int code);
    // CRC_A of ISO/IEC 14443-3.
    uint16_t CRC(const std::vector<uint8_t>& data) const;

    // READ: 16 bytes from the page on (4 pages).
    Error read(uint8_t page, std::vector<uint8_t>& data);
    // FAST_READ: count pages from the first page on. A count of 0, or a
    // range beyond page 255, is InvalidArgument and sends nothing.
    Error fastRead(uint8_t firstPage, uint8_t count, std::vector<uint8_t>& data);
    // WRITE of the data as given (the 4 page bytes).
    Error write(uint8_t page, const std::vector<uint8_t>& data);
    // COMPATIBILITY_WRITE: the data cut or zero-filled to 16 bytes.
    Error compWrite(uint8_t page, const std::vector<uint8_t>& data);
    // GET_VERSION: 8 bytes. TerminalError when the payment terminal reported
    // it could not run the command.
    Error getVersion(std::vector<uint8_t>& version);
    // READ_SIG: the 32-byte originality signature.
    Error readSignature(std::vector<uint8_t>& signature);
    // READ_CNT: the 24-bit counter.
    Error readCounter(uint8_t counter, int& value);
    // INCR_CNT by a value of 0 to 0xFFFFFF (else InvalidArgument, nothing sent).
    Error incrCounter(uint8_t counter, int value);
    // CHECK_TEARING_EVENT: the tearing flag byte.
    Error checkTearingEvent(uint8_t counter, uint8_t& flag);
    // PWD_AUTH with the password sent most significant byte first; pack gets
    // the card's PACK read the same way. Comparing the PACK is the caller's.
    Error authenticatePass(uint32_t password, uint16_t& pack);
    // PWD_AUTH with the password bytes as given; pack gets the 2 PACK bytes.
    Error authenticatePass(const std::vector<uint8_t>& password, std::vector<uint8_t>& pack);
    // The error text of a PACK other than the expected one: "<lead> (exp=****,
    // recv=****4x)". Neither PACK is shown: the expected one is what a clone
    // needs to answer like the genuine ticket.
    static std::string packMismatch(const std::string& lead);
    // Ultralight C AUTHENTICATE, first part: the card's ek(RndB). An answer
    // whose status byte is not AF is Unknown.
    Error authenticatePart1(std::vector<uint8_t>& ekRndB);
    // Second part: sends the 16-byte token, gives the card's ek(RndA'). An
    // answer whose status byte is not 00 is Unknown.
    Error authenticatePart2(const std::vector<uint8_t>& token, std::vector<uint8_t>& ekRndA);
    // VCSL: the installation identifier cut or zero-filled to 16 bytes, the
    // PCD capabilities least significant byte first; vctid gets the answer.
    Error vcsl(const std::vector<uint8_t>& installationId, uint32_t pcdCapabilities, uint8_t& vctid);

private:
    // Sends the frame with its CRC_A and checks an answer of n data bytes;
    // data gets those bytes on success.
    Error exchange(std::vector<uint8_t> frame, size_t n, std::vector<uint8_t>* data,
                   std::vector<uint8_t>* raw = nullptr);
    // The same for a command answered by a status byte and n - 1 data bytes.
    Error exchangeWithStatus(std::vector<uint8_t> frame, uint8_t status, std::vector<uint8_t>& data);
};

} // namespace NFC
