// The ticket's card operations: read with block recovery, write in its
// fixed page order, create.

#include "cards/TiraLUCv1/CardReader.h"

#include "cards/HarloTicket/Diversification.h"
#include "cards/TiraLUCv1/TicketLayout.h"
#include "nfc/Log.h"
#include "rfid/Card.h"
#include "sam/Harlosam.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace TiraLUCv1 {

using Level = Log::Level;
using Bytes = CardReader::Bytes;
using NFC::Harlosam;
using namespace Layout;

namespace {

// Length of the issuer data that create writes to the card, two pages in all: the four header
// bytes, then the first four certificate bytes, zero-padded when the certificate is shorter.
constexpr size_t IssuerBlockSize = 8;

// The pages of the user area that hold a block.
int pageOf(size_t offset)
{
    // Each page holds four bytes, so a byte offset maps to FirstPage plus offset / 4. For example,
    // offset 16 lands four pages after FirstPage.
    return FirstPage + static_cast<int>(offset) / 4;
}

bool allZero(Bytes::const_iterator from, Bytes::const_iterator to)
{
    // On an empty range std::all_of yields true, so an empty read counts as all zero.
    return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

// An enciphered block still as the ticket was issued: a first write cut off
// before it, which TBACKUP cannot give back.
bool blankBlock(const Bytes& image, size_t offset)
{
    // The caller must ensure that offset + BlockSize does not exceed image.size(). No bounds check
    // is made here.
    return allZero(image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + BlockSize));
}

// The first page of the user area that create leaves alone.
constexpr int FirstUnissuedPage = 6;

} // namespace

// One versioned block: which counter versions it and where it lies.
struct CardReader::VersionedBlock {
    const char* name;        // "TPASS", "TVALUE"
    const char* counterName; // "counter3", "counter2"
    int counterNumber;       // 3, 2 as the texts count
    uint8_t cardCounter;     // the EV1 counter index
    // Byte offset of the enciphered block inside the page image. pageOf turns it into the first
    // page to restore when recovering from TBACKUP.
    size_t offset;
    // When true, decryptTpassData is used; when false, decryptTvalueData.
    bool pass;
};

// ---------------------------------------------------------------- errors

std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError()
{
    // Without a SAM there are no balances to attach, so the caller's error is returned on its own.
    if (!m_harlosam)
        return nullptr;
    Harlosam::SAMbalanceData balance;
    if (m_harlosam->getSAMbalance(balance) != Harlosam::Success) {
        log(Level::Error, "Failed to get samMetadata after a card reading/writing error!");
        return nullptr;
    }
    // The balances are attached to the error result, so a failed read, write or create still
    // reports the SAM's state.
    addSamMetadata(nlohmann::json{{"samTransSN", balance.samTransSN},
                                  {"countBal", balance.countBal},
                                  {"daysBal", balance.daysBal},
                                  {"minutesBal", balance.minutesBal},
                                  {"valueBal", balance.valueBal}});
    // This method always returns null. Each caller here writes return addSamMetadataToError(); to
    // fail and attach the metadata in one statement.
    return nullptr;
}

// m_harlosam must be set before this is called; read and write both check it first. A false return
// means the balances are simply missing from data, and neither caller stops on it.
bool CardReader::addSamBalances(VariantMap& data, const char* after)
{
    Harlosam::SAMbalanceData balance;
    if (m_harlosam->getSAMbalance(balance) != Harlosam::Success) {
        log(Level::Error, "Failed to get samMetadata after successful card %s!", after);
        return false;
    }
    data["samMetadata/samTransSN"] = static_cast<unsigned int>(balance.samTransSN);
    data["samMetadata/countBal"] = static_cast<unsigned int>(balance.countBal);
    data["samMetadata/daysBal"] = static_cast<unsigned int>(balance.daysBal);
    data["samMetadata/minutesBal"] = static_cast<unsigned int>(balance.minutesBal);
    data["samMetadata/valueBal"] = static_cast<unsigned int>(balance.valueBal);
    return true;
}

// ---------------------------------------------------------------- read

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // The card object is built before any check. It is kept as m_activeCard only when the whole
    // read succeeds.
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card");
    const double start = Clock::millis();
    if (!m_harlosam) {
        log(Level::Error, "No active SAM");
        setError("read", "No active SAM");
        return addSamMetadataToError();
    }
    Bytes image;
    // The order of steps matters. The pages come first, then the counters that decryptData feeds
    // to the SAM as cipher input, then the issuer certificate over the head of the image. Any
    // failure ends the read.
    if (!readPages(FirstPage, LastPage, image) || !readCounters() || !verifyIssuerCert(image))
        return addSamMetadataToError();
    // A freshly issued ticket has only issuer data. When the image has exactly DataSize bytes and
    // every byte from PassBlock to the end is zero, nothing is deciphered.
    if (image.size() == DataSize &&
        std::all_of(image.begin() + PassBlock, image.end(), [](uint8_t b) { return b == 0; })) {
        log(Level::Info, "New (issued) card ===> Skip data decryption");
    } else if (!decryptData(image)) {
        return addSamMetadataToError();
    }
    VariantMap data = deserializeData(image);
    // From here the image holds plaintext, so it is wiped as soon as the field map exists.
    wipe(image);
    // An empty map from deserializeData is treated as a failed read.
    if (data.empty())
        return addSamMetadataToError();
    addSamBalances(data, "reading");
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    card->setData(data);
    m_activeCard = card;
    // The caller gets a clone. The kept card stays the reference that write() takes keyVersion and
    // mapVersion from.
    return m_activeCard->clone();
}

bool CardReader::decryptData(Bytes& image)
{
    if (!m_harlosam) {
        setError("decryptData", "No active SAM");
        return false;
    }
    if (image.size() < DataSize) {
        setError("decryptData", "Wrong data length");
        return false;
    }
    // TPASS is paired with counter #3 (card counter index 2) and TVALUE with counter #2 (index 1),
    // the same indexes readCounters uses.
    static const VersionedBlock PassBlockRule = {"TPASS", "counter3", 3, 2, PassBlock, true};
    static const VersionedBlock ValueBlockRule = {"TVALUE", "counter2", 2, 1, ValueBlock, false};
    uint8_t centre = 0, keyVersion = 0, mapVersion = 0;
    Bytes date, certificate;
    // The issuer bytes at the head of the image give the centre, key version and map version that
    // key the SAM calls and decide on the password. The date and certificate are not used here.
    extractIssuerData(image, centre, date, keyVersion, certificate, mapVersion);

    NFC::Log::Secret secret;
    Bytes plain;
    // Each block is skipped while it is still all zero. A written block is deciphered in place, so
    // on success the image holds plaintext for every block that was written.
    if (blankBlock(image, PassBlock)) {
        log(Level::Info, "TPASS data not written yet ===> Skip data decryption");
    } else {
        if (!decryptVersionedBlock(PassBlockRule, image, centre, keyVersion, mapVersion, plain))
            return false;
        // The result is fixed to Success here, so this call only checks that the plaintext length
        // is PlainBlockSize.
        if (!checkSamAnswer("decryptData", Harlosam::Success, "", "plain TPASS", plain.size(), PlainBlockSize))
            return false;
        // The plaintext overwrites the start of the block in the image, where deserializeData will
        // read it.
        std::copy(plain.begin(), plain.end(), image.begin() + PassBlock);
        wipe(plain);
    }

    if (blankBlock(image, TripBlock)) {
        log(Level::Info, "TTRANS_OD data not written yet ===> Skip data decryption");
    } else {
        // TTRANS_OD has no counter and no TBACKUP copy. It is deciphered (last argument false)
        // under TripBlockKey with the UID diversification input, and a failure ends the read with
        // no recovery.
        const Harlosam::ErrorCode rc = m_harlosam->encryptDecryptData(
            TripBlockKey, centre, keyVersion, HarloTicket::diversificationInput(uid()), false,
            slice(image, TripBlock, BlockSize), plain);
        if (!checkSamAnswer("decryptData", rc, "Failed to decrypt TTRANS_OD data", "plain TTRANS_OD", plain.size(),
                            BlockSize))
            return false;
        std::copy(plain.begin(), plain.end(), image.begin() + TripBlock);
        wipe(plain);
    }

    // A blank TVALUE ends the work early with success, because TPASS and TTRANS_OD have already
    // been handled.
    if (blankBlock(image, ValueBlock)) {
        log(Level::Info, "TVALUE data not written yet ===> Skip data decryption");
        return true;
    }
    if (!decryptVersionedBlock(ValueBlockRule, image, centre, keyVersion, mapVersion, plain))
        return false;
    if (!checkSamAnswer("decryptData", Harlosam::Success, "", "plain TVALUE", plain.size(), PlainBlockSize))
        return false;
    std::copy(plain.begin(), plain.end(), image.begin() + ValueBlock);
    wipe(plain);
    return true;
}

bool CardReader::decryptVersionedBlock(const VersionedBlock& block, const Bytes& image, uint8_t centre,
                                       uint8_t keyVersion, uint8_t mapVersion, Bytes& plain)
{
    // This is a reference, not a copy, so raising it updates m_counter3 or m_counter2 directly.
    // That keeps the reader's value equal to the card's counter after recovery.
    int& counter = block.counterNumber == 3 ? m_counter3 : m_counter2;
    // Both ciphertexts are taken up front, so the restore below writes TBACKUP exactly as it was
    // read.
    const Bytes enciphered = slice(image, block.offset, BlockSize);
    const Bytes backup = slice(image, BackupBlock, BlockSize);
    // Tries one ciphertext with one counter value, passed to the SAM as four big-endian bytes.
    // plain is cleared first, so each attempt starts from an empty buffer.
    auto decipher = [&](const Bytes& data, int value, Harlosam::ErrorCode& rc) {
        plain.clear();
        const Bytes counterInput = bigEndian(static_cast<uint32_t>(value));
        rc = block.pass ? m_harlosam->decryptTpassData(TicketBlockKey, centre, keyVersion, uid(), counterInput, data,
                                                       plain)
                        : m_harlosam->decryptTvalueData(TicketBlockKey, centre, keyVersion, uid(), counterInput,
                                                        data, plain);
        return rc == Harlosam::Success;
    };
    // The block was written but the write ended before the counters went up.
    auto raiseCounter = [&](const char* source) {
        // The local value is raised before the card's. If the card refuses, the local value is
        // already one higher and the read fails.
        ++counter;
        // The card counter is raised by exactly one. For example, the reader held 7, the block
        // deciphered with 8, and the card goes to 8.
        const NFC::Ultralight::Error rc = m_ultralight.incrCounter(block.cardCounter, 1);
        if (rc == NFC::Ultralight::None)
            return true;
        log(Level::Error, "Failed to increase '%s' value during %s data recovery process ===> Card Reading FAILED!",
            block.counterName, source);
        setError("decryptData",
                 String::format("Error increasing counter %d: %d", block.counterNumber, static_cast<int>(rc)));
        return false;
    };

    Harlosam::ErrorCode rc = Harlosam::Success;
    // Normal case: the block was written and the counters were raised, so the current counter
    // value deciphers it.
    if (decipher(enciphered, counter, rc))
        return true;

    // Recovery may write to the card, both to raise a counter and to restore pages. Tickets with
    // map version above 1 need the password before that.
    if (mapVersion > 1 && !sendPassword(keyVersion, mapVersion)) {
        log(Level::Error, "Failed to send/verify password during %s data recovery ===> Card Reading FAILED!",
            block.name);
        return false;
    }
    log(Level::Error, "Failed to decrypt %s data using '%s' value ===> Try '%s + 1' value", block.name,
        block.counterName, block.counterName);
    // Counter + 1 works when the block's pages landed but the counters were never raised, because
    // write enciphers TPASS for the counter's next value. Example: counter3 is 7, the block was
    // enciphered for 8, deciphering with 8 succeeds, and the counter is raised to 8.
    if (decipher(enciphered, counter + 1, rc)) {
        log(Level::Info, "%s data successfully decrypted using '%s + 1' value ===> Increase '%s' value", block.name,
            block.counterName, block.counterName);
        return raiseCounter(block.name);
    }

    // Neither counter value: the block was torn; TBACKUP holds its last copy.
    log(Level::Error, "Failed to decrypt %s data using '%s + 1' value ===> Try TBACKUP data using '%s' value",
        block.name, block.counterName, block.counterName);
    // TBACKUP is tried with both counter values, as the block was. With the current value no
    // counter is raised; with value + 1 the counter is raised as above.
    if (!decipher(backup, counter, rc)) {
        log(Level::Error, "Failed to decrypt TBACKUP data using '%s' value ===> Try '%s + 1' value",
            block.counterName, block.counterName);
        if (!decipher(backup, counter + 1, rc)) {
            log(Level::Error, "Failed to decrypt TBACKUP data using '%s + 1' value ===> Card Reading FAILED!",
                block.counterName);
            // The error reported is the SAM's answer to the last attempt.
            setError("decryptData", Harlosam::errorToStr(rc));
            return false;
        }
        log(Level::Info, "TBACKUP data successfully decrypted using '%s + 1' value ===> Increase '%s' value",
            block.counterName, block.counterName);
        if (!raiseCounter("TBACKUP"))
            return false;
    }
    log(Level::Info, "TBACKUP data successfully decrypted ===> Restore %s data", block.name);
    // The enciphered TBACKUP bytes are written back to the block's own pages, BlockSize / 4 pages
    // from pageOf(offset). plain still holds the plaintext of the successful TBACKUP attempt,
    // which decryptData copies into the image.
    const int first = pageOf(block.offset);
    // writePages skips pages whose cached bytes already match, so an untouched page costs no card
    // write.
    if (!writePages(first, first + static_cast<int>(BlockSize) / 4, backup)) {
        log(Level::Error, "Failed to restore %s data ===> Card Reading FAILED!", block.name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- write

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // The ciphers of every block are the SAM's.
    if (!m_harlosam) {
        // The SAM is checked before anything else, so no card access is made without it.
        log(Level::Error, "No active SAM");
        setError("write", "No active SAM");
        return addSamMetadataToError();
    }
    // Never write over a ticket that could not be read: its error stands.
    if (!m_activeCard && !read(0, 0))
        return nullptr;

    // m_topUpSign is set by encryptValueData. Clearing it here keeps a signature from an earlier
    // write out of this result.
    m_topUpSign.clear();
    log(Level::Info, "Writing Card");
    const double start = Clock::millis();
    const VariantMap& active = m_activeCard->data();
    // The key and map versions come from the ticket as last read, not from the new data.
    const uint8_t keyVersion = static_cast<uint8_t>(active.get("issueData/keyVersion").toInt());
    const uint8_t mapVersion = static_cast<uint8_t>(active.get("issueData/mapVersion").toInt());
    log(Level::Info, "Key Version: %d, Map Version: %d", keyVersion, mapVersion);
    // From map version 2 up the user area is behind the password, so the password is authenticated
    // before any page write.
    if (mapVersion >= 2 && !sendPassword(keyVersion, mapVersion))
        return addSamMetadataToError();

    // serializeData builds the full page image from the field map. An empty image means it failed.
    Bytes image = serializeData(data);
    if (image.empty())
        return addSamMetadataToError();

    // Each enciphered block goes to TBACKUP before its own pages, and the
    // counters go up only after every page: a write torn at any step leaves
    // a ticket that the next read repairs.
    struct Step {
        // first and end are page numbers, with end exclusive. from is the byte offset in the image
        // where those pages' bytes start.
        int first, end;
        size_t from;
    };
    // Example: {29, 33, PassBlock} writes 16 bytes from PassBlock into pages 29 to 32, and {33,
    // 36, ReloadData} writes 12 bytes into pages 33 to 35. Pages 29 to 32 take TPASS and then
    // TVALUE, each just before that block's own pages.
    const Step steps[] = {
        {4, 5, 0},
        {29, 33, PassBlock},
        {7, 11, PassBlock},
        {29, 33, ValueBlock},
        {25, 29, ValueBlock},
        {21, 25, TripBlock},
        {33, 36, ReloadData},
    };
    for (const Step& s : steps) {
        // Any failed page aborts the write before the counters move. That leaves a ticket whose
        // counters still match its old blocks, or TBACKUP's copy.
        if (!writePages(s.first, s.end, slice(image, s.from, static_cast<size_t>(s.end - s.first) * 4)))
            return addSamMetadataToError();
    }
    if (!writeCounters()) {
        // The counters may be half raised: the next write reads them again.
        m_activeCard.reset();
        return addSamMetadataToError();
    }
    // The next write enciphers for the counters the card holds now.
    ++m_counter2;
    ++m_counter3;

    // The result starts as the caller's map. The top-up signature and SAM balances are added on
    // top, and the whole map becomes the active card's data.
    VariantMap result = data;
    if (m_topUpSign.size() == 4)
        result["topUpSign"] = String::toHex(m_topUpSign);
    else
        log(Level::Info, "No topUpSign data found!");
    addSamBalances(result, "writing");
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(result);
    return m_activeCard->clone();
}

// ---------------------------------------------------------------- create

bool CardReader::unfinishedCreate()
{
    // Create protects the ticket last: until AUTH0 lands nothing of the
    // user area is protected, and create writes no page past 5.
    Configuration config;
    // An AUTH0 above LastPage means no user page is behind the password yet. A failed
    // configuration read counts as not unfinished.
    if (!readConfig(config) || config.auth0 <= LastPage)
        return false;
    Bytes rest;
    // A true result lets create skip password verification. A failed page read counts as false.
    return readPages(FirstUnissuedPage, LastPage, rest) && allZero(rest.begin(), rest.end());
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Level::Info, "Creating Card...");
    const double start = Clock::millis();
    // Certificate, password and blocks all come from the SAM.
    if (!m_harlosam) {
        log(Level::Error, "No active SAM");
        setError("create", "No active SAM");
        return addSamMetadataToError();
    }
    Bytes probe;
    // The two issuer pages (8 bytes) are probed first. If they are all zero, the card is blank and
    // has no password set.
    if (!readPages(FirstPage, FirstPage + 1, probe))
        return addSamMetadataToError();

    Bytes keySets;
    if (m_harlosam->getIssuerKeyVersion(keySets) != Harlosam::Success) {
        log(Level::Error, "Unable to retrieve VKSETissuer from HSAM");
        setError("create", "Unable to retrieve VKSETissuer from HSAM");
        return addSamMetadataToError();
    }
    log(Level::Info, "%d VKSETissuer(s) found in HSAM", static_cast<int>(keySets.size()));
    uint8_t production = 0;
    // If any key set equals 1, production becomes 1; otherwise key set 0 is used for the
    // certificate and password. Example: keySets {0, 1} gives production 1.
    for (size_t i = 0; i < keySets.size(); ++i) {
        log(Level::Info, "VKSETissuer[%d]: %d", static_cast<int>(i), keySets[i]);
        if (keySets[i] == 1) {
            log(Level::Info, "Production keyset %d found in HSAM!", 1);
            production = 1;
        }
    }

    Bytes certificate;
    if (!generateIssuerCert(production, certificate))
        return addSamMetadataToError();
    // The buffer is at least IssuerBlockSize bytes and zero-filled, so the 8-byte slice written
    // below exists even for a short certificate.
    Bytes issuer(std::max(IssuerBlockSize, 4 + certificate.size()), 0x00);
    prepareIssuerData(production, certificate, issuer);

    uint32_t password = 0;
    uint16_t pack = 0;
    // The password and PACK use the same key set that prepareIssuerData stores as the key version.
    // sendPassword later derives them again from that key version.
    if (!generatePassword(uid(), production, password, pack))
        return addSamMetadataToError();
    bool ok = true;
    // Three cases: a blank card, a create cut off before AUTH0 was written, or a protected card
    // whose current password must be proven before its pages can be written.
    if (allZero(probe.begin(), probe.end()))
        log(Level::Info, "Empty card ===> Skip password verification");
    else if (unfinishedCreate())
        log(Level::Info, "Unfinished card ===> Skip password verification");
    else
        ok = verifyPassword(password, pack);
    if (ok)
        ok = writePages(FirstPage, FirstPage + 2, slice(issuer, 0, IssuerBlockSize));
    if (ok) {
        Configuration config;
        config.mirror = 0x00;
        // Under Ultralight EV1 rules, AUTH0 4 puts every page from 4 up behind the password.
        // writeConfig writes this page last.
        config.auth0 = 0x04;
        config.access = 0x00;
        config.vctid = 0x05;
        config.pwd = password;
        config.pack = pack;
        ok = writeConfig(config);
        // The password and PACK are cleared from the local configuration once it has been written.
        config.pwd = 0;
        config.pack = 0;
    }
    // The locals are zeroed on both the success and the failure path.
    password = 0;
    pack = 0;
    if (!ok)
        return addSamMetadataToError();
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Create ends with a full read. The result therefore passes the certificate check, and
    // m_activeCard becomes the new ticket.
    return read(0, 0);
}

} // namespace TiraLUCv1
