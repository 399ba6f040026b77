// The ticket's SAM operations: block encipherment, issuer certificate,
// password, and the one-way counters that version the blocks.

#include "cards/TiraLUCv1/CardReader.h"

#include "cards/HarloTicket/Diversification.h"
#include "cards/PexoFamily/Fields.h"
#include "cards/TiraLUCv1/TicketLayout.h"
#include "nfc/Log.h"
#include "rfid/CardUtils.h"
#include "sam/Harlosam.h"

#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace TiraLUCv1 {

using Level = Log::Level;
using Bytes = CardReader::Bytes;
using NFC::Harlosam;
using namespace Layout;

namespace {

// The TVALUE answer is longer than a block. Its first BlockSize bytes are the enciphered block,
// and bytes 55 to 58 are the top-up signature.
constexpr size_t ValueReplySize = 60;
// Where the 60-byte TVALUE answer carries the top-up signature.
constexpr size_t TopUpSignAt = 55;
constexpr size_t TopUpSignSize = 4;
// Password answer layout: bytes 0 to 3 are PWD and bytes 6 to 7 are PACK.
constexpr size_t PasswordReplySize = 8;
// extractIssuerData reads six bytes: four header bytes and the first two certificate bytes.
constexpr size_t IssueDataSize = 6;

// Card counter indexes: 1 versions TVALUE (counter #2 in the texts) and 2 versions TPASS (counter
// #3).
constexpr uint8_t CounterTvalue = 1;
constexpr uint8_t CounterTpass = 2;

uint16_t dateC2(const Date& date)
{
    Bytes b(2);
    BytePosition it(b);
    pushReverseDateC2(it, date);
    // pushReverseDateC2 fills the two bytes, and they are joined high byte first into one 16-bit
    // value.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

} // namespace

bool CardReader::checkSamAnswer(const char* operation, int result, const char* failure, const char* what,
                                size_t length, size_t expected)
{
    // A SAM call is checked in two stages. A result other than Success logs failure and records
    // the SAM's error text; otherwise the returned length must equal expected exactly.
    if (result != Harlosam::Success) {
        log(Level::Error, "%s", failure);
        setError(operation, Harlosam::errorToStr(static_cast<Harlosam::ErrorCode>(result)));
        return false;
    }
    if (length != expected) {
        setError(operation, String::format("Wrong %s data length received from HSAM (expected: %d - received: %d)",
                                           what, static_cast<int>(expected), static_cast<int>(length)));
        return false;
    }
    return true;
}

// Preconditions shared by the encrypt methods: a SAM, a buffer of at least DataSize bytes, and a
// callback whose exceptions from field lookups become the operation's error.
bool CardReader::blockInputs(const char* operation, const Bytes& buffer, const std::function<void()>& read)
{
    if (!m_harlosam) {
        setError(operation, "No active SAM");
        return false;
    }
    if (buffer.size() < DataSize) {
        setError(operation, "Wrong data length");
        return false;
    }
    try {
        read();
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    return true;
}

void CardReader::keyParameters(const VariantMap& data, uint8_t& issueCentre, uint8_t& keyVersion) const
{
    // This runs inside the blockInputs callback, so an exception from these lookups becomes the
    // operation's error.
    keyVersion = static_cast<uint8_t>(Pexo::Fields::number(data, "issueData/keyVersion", 8));
    issueCentre = static_cast<uint8_t>(Pexo::Fields::number(data, "issueData/issueCenter", 8));
}

// ---------------------------------------------------------------- block encipherment

bool CardReader::encryptPassData(Bytes& buffer, const VariantMap& data)
{
    const char* const op = "encryptPassData";
    // TPASS is enciphered for the value counter #3 has once the write is done.
    const Bytes counter = bigEndian(static_cast<uint32_t>(m_counter3) + 1);
    uint8_t centre = 0, keyVersion = 0, trt = 0;
    if (!blockInputs(op, buffer, [&] {
            keyParameters(data, centre, keyVersion);
            trt = static_cast<uint8_t>(Pexo::Fields::number(data, "topupLog/trt", 8));
        }))
        return false;
    // Only transaction types 8 to 11 are accepted. Anything else fails before the SAM is called.
    if (trt < 8 || trt > 11) {
        log(Level::Error, "Unsupported transaction type received: %d", trt);
        setError(op, "Unsupported transaction type received!");
        return false;
    }
    log(Level::Info, "TRT received: %d", trt);

    NFC::Log::Secret secret;
    // PlainBlockSize bytes go to the SAM. The answer must be exactly BlockSize bytes and is copied
    // back over the same offset.
    Bytes plain = slice(buffer, PassBlock, PlainBlockSize);
    Bytes out;
    const Harlosam::ErrorCode rc =
        m_harlosam->encryptTpassData(TicketBlockKey, centre, keyVersion, trt, uid(), counter, plain, out);
    wipe(plain);
    if (!checkSamAnswer(op, rc, "Failed to encrypt TPASS data", "encrypted TPASS", out.size(), BlockSize))
        return false;
    std::copy(out.begin(), out.end(), buffer.begin() + PassBlock);
    return true;
}

bool CardReader::encryptValueData(Bytes& buffer, const VariantMap& data)
{
    const char* const op = "encryptValueData";
    uint8_t centre = 0, keyVersion = 0, trt = 0;
    uint32_t amount = 0, period = 0, count = 0;
    if (!blockInputs(op, buffer, [&] {
            keyParameters(data, centre, keyVersion);
            amount = Pexo::Fields::number(data, "topupLog/reloadOrPassAmt", 32);
            trt = static_cast<uint8_t>(Pexo::Fields::number(data, "topupLog/trt", 8));
            period = Pexo::Fields::number(data, "passData/permittedPeriod", 32);
            count = Pexo::Fields::number(data, "passData/permittedCount", 32);
        }))
        return false;
    uint32_t remaining;
    // The remaining value sent to the SAM is the permitted count for trt 9 and the permitted
    // period for every other type.
    if (trt == 9) {
        remaining = count;
        log(Level::Info, "Remained Value (cnt): %d", static_cast<int>(remaining));
    } else {
        remaining = period;
        log(Level::Info, "Remained Value (period): %d", static_cast<int>(remaining));
    }

    NFC::Log::Secret secret;
    Bytes plain = slice(buffer, ValueBlock, PlainBlockSize);
    Bytes out;
    const Harlosam::ErrorCode rc = m_harlosam->encryptTvalueData(TicketBlockKey, centre, keyVersion, trt, uid(),
                                                                 bigEndian(amount), bigEndian(remaining), plain, out);
    wipe(plain);
    // This answer is checked against ValueReplySize, not BlockSize, because it carries the
    // signature after the block.
    if (!checkSamAnswer(op, rc, "Failed to encrypt TVALUE data", "encrypted TVALUE", out.size(), ValueReplySize))
        return false;
    // The signature is kept for write(), which reports it only when exactly four bytes are
    // present.
    m_topUpSign = slice(out, TopUpSignAt, TopUpSignSize);
    std::copy(out.begin(), out.begin() + BlockSize, buffer.begin() + ValueBlock);
    return true;
}

bool CardReader::encryptEncTransData(Bytes& buffer, const VariantMap& data)
{
    const char* const op = "encryptEncTransData";
    uint8_t centre = 0, keyVersion = 0;
    if (!blockInputs(op, buffer, [&] { keyParameters(data, centre, keyVersion); }))
        return false;

    NFC::Log::Secret secret;
    // TTRANS_OD is enciphered whole, BlockSize bytes with no counter. It is the same SAM call that
    // decryptData makes with the encrypt flag false.
    Bytes plain = slice(buffer, TripBlock, BlockSize);
    Bytes out;
    const Harlosam::ErrorCode rc = m_harlosam->encryptDecryptData(
        TripBlockKey, centre, keyVersion, HarloTicket::diversificationInput(uid()), true, plain, out);
    wipe(plain);
    if (!checkSamAnswer(op, rc, "Failed to encrypt TTRANS_OD data", "encrypted TTRANS_OD", out.size(), BlockSize))
        return false;
    std::copy(out.begin(), out.end(), buffer.begin() + TripBlock);
    return true;
}

// ---------------------------------------------------------------- issuer certificate

bool CardReader::generateIssuerCert(uint8_t keySet, Bytes& certificate)
{
    const char* const op = "generateIssuerCert";
    log(Level::Info, "Generating certificate for %s (size=2)", String::toHex(uid()).c_str());
    // Without the SAM no certificate can be made that a reader would accept.
    if (!m_harlosam) {
        setError(op, "No active SAM");
        return false;
    }
    const uint16_t date = dateC2(today());
    // Certificate input: 0x01, the key set, the UID, then the issue date with its high byte first.
    Bytes input = {0x01, keySet};
    input.insert(input.end(), uid().begin(), uid().end());
    input.push_back(static_cast<uint8_t>(date >> 8));
    input.push_back(static_cast<uint8_t>(date));

    Bytes out;
    // The certificate is issued under the fixed IssueCentre with the chosen key set. The answer is
    // taken whole; its length is not checked here.
    const Harlosam::ErrorCode rc = m_harlosam->generateIssuerCert(IssueCentre, keySet, IssuerCertKey, input, out);
    if (rc != Harlosam::Success) {
        log(Level::Error, "Failed to generate issuer certificate");
        setError(op, Harlosam::errorToStr(rc));
        return false;
    }
    certificate = out;
    return true;
}

void CardReader::prepareIssuerData(uint8_t keySet, const Bytes& certificate, Bytes& output) const
{
    // An output shorter than four bytes plus the certificate is left unchanged.
    if (output.size() < 4 + certificate.size())
        return;
    const uint16_t date = dateC2(today());
    // The issue centre goes in the high nibble of byte 0, where extractIssuerData reads it back.
    output[0] = static_cast<uint8_t>(IssueCentre << 4);
    // Bit 7 of byte 1 is the card holder's bit 0, set on the tickets issued here.
    output[1] = static_cast<uint8_t>(0x80 | date >> 8);
    output[2] = static_cast<uint8_t>(date);
    // Key version = key set, map version 2, card status 1.
    output[3] = static_cast<uint8_t>(keySet * 64 + 0x21);
    std::copy(certificate.begin(), certificate.end(), output.begin() + 4);
}

void CardReader::extractIssuerData(const Bytes& buffer, uint8_t& issueCentre, Bytes& issueDate, uint8_t& keyVersion,
                                   Bytes& certificate, uint8_t& mapVersion) const
{
    // A short buffer leaves every output as the caller set it. decryptData and verifyIssuerCert
    // start them at zero and empty.
    if (buffer.size() < IssueDataSize)
        return;
    issueCentre = static_cast<uint8_t>(buffer[0] >> 4);
    // Bit 7 of byte 1 is masked off, so only the date goes to the certificate check.
    issueDate = {static_cast<uint8_t>(buffer[1] & 0x7F), buffer[2]};
    keyVersion = static_cast<uint8_t>(buffer[3] >> 6);
    mapVersion = static_cast<uint8_t>(buffer[3] >> 4 & 0x03);
    certificate = {buffer[4], buffer[5]};
}

bool CardReader::verifyIssuerCert(const Bytes& buffer)
{
    const char* const op = "verifyIssuerCert";
    if (!m_harlosam) {
        setError(op, "No active SAM");
        return false;
    }
    if (buffer.size() < IssueDataSize) {
        setError(op, "Wrong data length");
        return false;
    }
    uint8_t centre = 0, keyVersion = 0, mapVersion = 0;
    Bytes date, certificate;
    extractIssuerData(buffer, centre, date, keyVersion, certificate, mapVersion);
    log(Level::Info, "Checking certificate for %s (size=%d)", String::toHex(uid()).c_str(),
        static_cast<int>(certificate.size()));
    const Harlosam::ErrorCode rc =
        m_harlosam->checkIssueCertUL48(IssuerCertKey, centre, keyVersion, uid(), date, certificate);
    if (rc != Harlosam::Success) {
        log(Level::Error, "Failed to check issuer certificate");
        setError(op, Harlosam::errorToStr(rc));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- password

bool CardReader::generatePassword(const Bytes& uid, uint8_t keySet, uint32_t& password, uint16_t& pack)
{
    const char* const op = "generatePassword";
    log(Level::Info, "Generating password for %s", String::toHex(uid).c_str());
    if (!m_harlosam) {
        log(Level::Warning, "No active SAM");
        setError(op, "No active SAM");
        return false;
    }
    NFC::Log::Secret secret;
    const Bytes input = HarloTicket::diversificationInput(uid);
    Bytes out;
    const Harlosam::ErrorCode rc =
        m_harlosam->encryptDecryptData(TripBlockKey, IssueCentre, keySet, input, true, input, out);
    if (rc != Harlosam::Success) {
        log(Level::Error, "Failed generate password");
        setError(op, Harlosam::errorToStr(rc));
        return false;
    }
    if (out.size() != PasswordReplySize) {
        setError(op, String::format("Wrong password/pack length received (received: (%d)  - expected (8)",
                                    static_cast<int>(out.size())));
        wipe(out);
        return false;
    }
    // PWD is taken big-endian from bytes 0 to 3 and PACK from bytes 6 to 7. Bytes 4 and 5 are not
    // used.
    password = static_cast<uint32_t>(out[0]) << 24 | static_cast<uint32_t>(out[1]) << 16 |
               static_cast<uint32_t>(out[2]) << 8 | out[3];
    pack = static_cast<uint16_t>(out[6] << 8 | out[7]);
    wipe(out);
    return true;
}

bool CardReader::sendPassword(uint8_t keyVersion, uint8_t mapVersion)
{
    // Tickets of map version 0 and 1 carry no password.
    if (mapVersion <= 1 || !m_harlosam)
        return true;
    uint32_t password = 0;
    uint16_t pack = 0;
    // The password and PACK exist only in these locals and are zeroed after use, whether or not
    // verification passed.
    const bool ok = generatePassword(uid(), keyVersion, password, pack) && verifyPassword(password, pack);
    password = 0;
    pack = 0;
    return ok;
}

bool CardReader::verifyPassword(uint32_t password, uint16_t pack)
{
    NFC::Log::Secret secret;
    uint16_t received = 0;
    // The card answers a correct password with its PACK. A different PACK fails the check even
    // though the card accepted the password.
    const NFC::Ultralight::Error rc = m_ultralight.authenticatePass(password, received);
    if (rc != NFC::Ultralight::None) {
        setError("verifyPassword", String::format("Error authenticating password : %d", static_cast<int>(rc)));
        return false;
    }
    if (received != pack) {
        setError("verifyPassword", NFC::Ultralight::packMismatch("Password authenticate mismatch"));
        return false;
    }
    log(Level::Info, "Password verified");
    return true;
}

// ---------------------------------------------------------------- counters

bool CardReader::readCounters()
{
    int value = 0;
    // Both counters are read on every read(). A failure on #3 comes after m_counter2 has already
    // been updated.
    if (m_ultralight.readCounter(CounterTvalue, value) != NFC::Ultralight::None) {
        setError("readCounters", "Error read counter #2");
        return false;
    }
    m_counter2 = value;
    log(Level::Info, "Counter #2 value %d", m_counter2);
    if (m_ultralight.readCounter(CounterTpass, value) != NFC::Ultralight::None) {
        setError("readCounters", "Error read counter #3");
        return false;
    }
    m_counter3 = value;
    log(Level::Info, "Counter #3 value %d", m_counter3);
    return true;
}

bool CardReader::writeCounters()
{
    log(Level::Info, "Increasing counter #2 value from %d to %d", m_counter2, m_counter2 + 1);
    // Counter #2 is raised first, then #3. A failure on #2 is reported as a plain write error; a
    // failure on #3 after #2 went up is marked "unconfirmed".
    if (m_ultralight.incrCounter(CounterTvalue, 1) != NFC::Ultralight::None) {
        setError("writeCounters", "Error writing counter #2");
        return false;
    }
    log(Level::Info, "Increasing counter #3 value from %d to %d", m_counter3, m_counter3 + 1);
    if (m_ultralight.incrCounter(CounterTpass, 1) != NFC::Ultralight::None) {
        // Counter #2 went up: the write may have reached the card.
        log(Level::Error, "Last command 'counter #3 increase' failed ===> Set reason to 'unconfirmed'");
        setError("writeCounters", "unconfirmed");
        return false;
    }
    return true;
}

} // namespace TiraLUCv1
