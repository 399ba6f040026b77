/*
 * Reads, writes and creates a sealed ticket on an Ultralight EV1 tag. It uses the reader's Harlo
 * SAM to derive the write password from the tag UID. authenticate reads the configuration and
 * sends the password only when AUTH0 is 4. read authenticates, fetches the record pages, checks
 * the seal and decodes them. write encodes the data, checks its seal and writes the pages. create
 * writes a zero record, and on a blank ticket also writes the protecting configuration, then
 * reads. The last successfully read card is cached in m_activeCard for write.
 */
#include "cards/RuvLUC/CardReader.h"

#include "cards/HarloTicket/Diversification.h"
#include "nfc/Log.h"
#include "nfc/Tag.h"
#include "sam/Harlosam.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>

namespace RuvLUC {

namespace {

using Level = Log::Level;
using Bytes = CardReader::Bytes;
using NFC::Harlosam;

// At least one 16-byte block comes back for the 8-byte input.
constexpr size_t PasswordReplySize = 16;
// The PACK is taken from reply bytes 14-15, the last two bytes of the 16-byte minimum reply.
constexpr size_t PackAt = 14;

constexpr uint8_t Blank = 0xFF; // AUTH0 of a ticket without password
constexpr uint8_t ProtectedFrom = 0x04;
// The VCTID written by writeDefaultConfig.
constexpr uint8_t DefaultVctid = 0x05;
// The issuer key set whose presence in the SAM selects production key version 1 instead of test
// version 0.
constexpr uint8_t ProductionKeySet = 1;

// An empty list leaves the reader without a SAM. authenticate then sends no password, and create
// fails.
std::shared_ptr<NFC::SAM> firstSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

// Zeroes the SAM reply so the derived password and PACK bytes do not stay in memory after use.
void wipe(Bytes& bytes)
{
    std::fill(bytes.begin(), bytes.end(), 0);
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::UltralightEV1CardReader("RuvLUC", std::move(tag), firstSam(sams))
{
    // Stays false when there is no Harlo SAM or the query fails, so password derivation then uses
    // key version 0.
    m_productionKeySet = getIssuerKeyVersion();
}

CardReader::~CardReader() = default;

std::shared_ptr<Harlosam> CardReader::harloSam() const
{
    return std::dynamic_pointer_cast<Harlosam>(m_sam);
}

bool CardReader::haveHarloSam(const char* operation)
{
    if (!m_sam) {
        setError(operation, "No active SAM");
        return false;
    }
    if (!harloSam()) {
        setError(operation, "SAM not supported");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- SAM and password

bool CardReader::getIssuerKeyVersion()
{
    if (!m_sam) {
        log(Level::Error, "No active SAM");
        return false;
    }
    std::shared_ptr<Harlosam> sam = harloSam();
    if (!sam) {
        log(Level::Error, "SAM not supported");
        return false;
    }
    Bytes versions;
    if (sam->getIssuerKeyVersion(versions) != Harlosam::Success) {
        log(Level::Error, "Unable to retrieve VKSETissuer from HSAM");
        return false;
    }
    // Only the presence of set 1 in the SAM's list matters. An empty list gives false.
    return std::find(versions.begin(), versions.end(), ProductionKeySet) != versions.end();
}

bool CardReader::generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack)
{
    const char* const op = "generatePassword";
    log(Level::Info, "Generating password for %s (vkset=%s)", String::toHex(uid).c_str(),
        m_productionKeySet ? "prod" : "test");
    // Password 0 would lock the ticket against every SAM-equipped validator.
    if (!haveHarloSam(op))
        return false;
    NFC::Log::Secret secret;
    const Bytes input = HarloTicket::diversificationInput(uid);
    Bytes out;
    // The version argument is 1 when the SAM lists production set 1, otherwise 0. The UID-derived
    // input is passed twice.
    const Harlosam::ErrorCode rc = harloSam()->encryptDecryptData(
        PasswordKey, IssueCentre, m_productionKeySet ? 1 : 0, input, true, input, out);
    if (rc != Harlosam::Success) {
        setError(op, Harlosam::errorToStr(rc));
        return false;
    }
    // A short reply is wiped before failing, and the outputs keep their previous values.
    if (out.size() < PasswordReplySize) {
        wipe(out);
        setError(op, "Invalid password size");
        return false;
    }
    // Bytes 0-3 are read big-endian. For example, 12 34 56 78 gives password 0x12345678.
    password = static_cast<uint32_t>(out[0]) << 24 | static_cast<uint32_t>(out[1]) << 16 |
               static_cast<uint32_t>(out[2]) << 8 | out[3];
    pack = static_cast<uint16_t>(out[PackAt] << 8 | out[PackAt + 1]);
    wipe(out);
    return true;
}

bool CardReader::authenticate()
{
    // With no SAM, no password is sent. A write to protected pages then depends on the tag alone.
    if (!m_sam)
        return true;
    Configuration config;
    if (!readConfig(config))
        return false;
    // Only AUTH0 4 triggers the password. A blank ticket (0xFF) or any other value is passed with
    // a warning.
    if (config.auth0 != ProtectedFrom) {
        log(Level::Warning, "WARN: Password not configured. Skipping");
        return true;
    }
    uint32_t password = 0;
    uint16_t pack = 0;
    const bool ok = generatePassword(m_tag ? m_tag->uid() : Bytes(), password, pack) &&
                    verifyPassword(password, pack);
    // Clears the local copies once verification is done, whether it succeeded or failed.
    password = 0;
    pack = 0;
    return ok;
}

// ---------------------------------------------------------------- pages

bool CardReader::readCardData(Bytes& record)
{
    Bytes pages;
    if (!fastReadPages(RecordPage, RecordPages, pages))
        return false;
    // 29 pages of 4 bytes give 116 bytes, trimmed here to the 114-byte record. A shorter read is
    // padded with zeros.
    pages.resize(RecordSize, 0x00);
    record = pages;
    return verifySignature(record);
}

bool CardReader::writeCardData(const Bytes& record)
{
    // The seal is checked before any page is written, so a record without a valid seal never
    // reaches the ticket.
    if (!verifySignature(record))
        return false;
    return writePages(RecordPage, RecordPages, record);
}

bool CardReader::writeDefaultData()
{
    log(Level::Info, "Writing initial data to card (all 00s).");
    // 29 pages of 4 zero bytes. With no key file, this all-zero record is the only one whose seal
    // passes.
    return writePages(RecordPage, RecordPages, Bytes(RecordPages * PageSize, 0x00));
}

bool CardReader::writeDefaultConfig()
{
    log(Level::Info, "Writing configuration to card");
    Configuration config;
    config.mirror = 0x00;
    config.auth0 = ProtectedFrom;
    config.access = 0x00;
    config.vctid = DefaultVctid;
    // The SAM writes the password and PACK straight into the configuration. On failure nothing is
    // written to the ticket.
    if (!generatePassword(m_tag ? m_tag->uid() : Bytes(), config.pwd, config.pack))
        return false;
    NFC::Log::Secret secret;
    const bool ok = writeConfig(config);
    config.pwd = 0;
    config.pack = 0;
    return ok;
}

// ---------------------------------------------------------------- card operations

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // A fresh card is built on every read. m_activeCard is replaced only when authentication, the
    // page read and the seal check all succeed.
    auto card = RFID::Card::make(m_tag, "RuvLUC");
    log(Level::Info, "Reading Card");
    const double start = Clock::monotonicMillis();
    Bytes record;
    if (!authenticate() || !readCardData(record))
        return nullptr;
    card->setData(decodeData(record));
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // When no card is cached and the read fails, including on a bad seal, the ticket is
    // re-selected when a SAM is present. An empty card then stands in, so the write can still
    // proceed.
    if (!m_activeCard && !read(0, 0)) {
        // A ticket that refused the password is idle until selected again.
        if (m_sam && !selectAgain("write"))
            return nullptr;
        m_activeCard = RFID::Card::make(m_tag, "RuvLUC");
    }
    log(Level::Info, "Writing Card");
    const double start = Clock::monotonicMillis();
    // Authentication runs again on every write, because a ticket re-selected above has lost any
    // earlier password session.
    if (m_sam && !authenticate())
        return nullptr;
    // encodeData gives an empty record on any error it has already recorded. writeCardData then
    // checks the new record's seal.
    const Bytes record = encodeData(data);
    if (record.empty() || !writeCardData(record))
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // The card keeps the given data, not a decoding of the written record.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card");
    const double start = Clock::monotonicMillis();
    // A ticket configured without the SAM's password could not be opened by
    // any validator that has one.
    if (!haveHarloSam("create"))
        return nullptr;
    Configuration config;
    if (!readConfig(config))
        return nullptr;
    // Only AUTH0 0xFF counts as blank. A ticket with AUTH0 4 takes the password first. Any other
    // AUTH0 passes authenticate with a warning and keeps its configuration.
    const bool blank = config.auth0 == Blank;
    if (!blank && !authenticate())
        return nullptr;
    if (!writeDefaultData())
        return nullptr;
    if (blank && !writeDefaultConfig())
        return nullptr;
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMonotonicMillis(start));
    // The result is the fresh read, so a zero record whose seal fails makes create return an empty
    // card.
    return read(0, 0);
}

} // namespace RuvLUC
