/*
 * Adapts a DESFire card, and an optional SAM, to the CardReader interface. Construction builds the
 * protocol object from the tag's ISO 14443 link, UID and ATS, and records which kind of SAM was
 * attached. The reader remembers the selected application and the last authenticated key pair,
 * packed as des<<8|sam. selectApplication and the pair-taking authenticate calls skip the card
 * round trip when a request matches that memory. Every error goes through setError, which forgets
 * both, so the next call talks to the card again. Cached file settings are emptied on each
 * application change and decide, through protection, whether a read or write needs a SAM.
 */
#include "cards/DESFireCardReader.h"

#include "cards/DESFireFileAccess.h"

#include "nfc/DESFireEV2.h"
#include "nfc/Tag.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sam/Secrets.h"

#include "Vastrel/String.h"

#include <algorithm>

namespace RFID {

DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, sam)
{
    init(std::move(tag), std::move(sam));
}

DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam, KeyMap&& keys)
    : CardReader(name, tag, sam), m_keys(keys)
{
    // keys is a named rvalue reference here, so m_keys was copied from it; init only builds the
    // protocol object and sets the SAM kind.
    init(std::move(tag), std::move(sam));
}

DESFireCardReader::~DESFireCardReader() = default;

void DESFireCardReader::init(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    // A null tag gives a null link; the version is still asked for, and its empty uid is handled
    // in the log line below.
    std::shared_ptr<NFC::ISO14443> link = tag ? tag->iso14443() : nullptr;
    const NFC::DESFire::Version version = NFC::DESFireEV2::version(link);
    // A card that did not give its version leaves every field empty.
    log(Log::Level::Info, "Detected DESFire card : \n%s",
        version.uid.empty() ? "(no version: the card did not answer GetVersion)" : version.toString().c_str());

    // Without a tag, the UID and ATS passed on are empty byte strings.
    m_desfire = std::make_shared<NFC::DESFire>(link, tag ? tag->uid() : Bytes(), tag ? tag->ats() : Bytes());
    // The no-SAM branch of authenticate and the fixed-key overload with an empty key both fall
    // back to this key.
    m_desfire->setDefaultKey(Secrets::current().desfireDefaultKey());
    // Reset before the SAM checks so that a reader built without a SAM stays None, which readFlags
    // and writeFlags treat as having no SAM.
    m_samKind = SamKind::None;
    if (!sam)
        return;
    if (auto harlo = std::dynamic_pointer_cast<NFC::Harlosam>(sam)) {
        log(Log::Level::Info, "Using Harlo SAM");
        m_desfire->assignHarlosam(harlo);
        m_samKind = SamKind::Harlo;
    } else if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam)) {
        log(Log::Level::Info, "Using NXP MIFARE SAM");
        m_desfire->assignMifareSAM(mifare);
        m_samKind = SamKind::Mifare;
    } else {
        // Unsupported is kept apart from None so that authenticate and noSamText can tell a
        // present but unusable SAM from a missing one.
        log(Log::Level::Warning, "WARN: Unsupported SAM");
        m_samKind = SamKind::Unsupported;
    }
}

// --- state ---

void DESFireCardReader::forgetState()
{
    // Clearing both makes the next selectApplication and pair-based authenticate go to the card
    // instead of trusting remembered state.
    m_selectedAid = None;
    m_authPair = None;
}

void DESFireCardReader::emptyCaches()
{
    m_fileSettings.clear();
    m_dataFiles.clear();
    m_valueFiles.clear();
}

void DESFireCardReader::clearCache()
{
    forgetState();
    emptyCaches();
}

// The remembered application and key pair are dropped before the error is recorded, because a
// failed command may have changed them on the card.
void DESFireCardReader::setError(const std::string& operation, const std::string& text)
{
    forgetState();
    CardReader::setError(operation, text);
}

bool DESFireCardReader::failed(const char* context, NFC::DESFire::Error code)
{
    // Always returns false, so callers can write return failed(...).
    setError(context, m_desfire->errorstr(code));
    return false;
}

std::string DESFireCardReader::noSamText() const
{
    return m_samKind == SamKind::Unsupported ? "Unsupported SAM" : "No active SAM";
}

// --- applications ---

bool DESFireCardReader::selectApplication(uint32_t aid)
{
    // Selecting the AID that is already selected costs nothing and keeps the caches and the
    // authentication.
    if (aid == m_selectedAid)
        return true;
    log(Log::Level::Info, "Selecting Application  : %06x", aid);
    NFC::DESFire::Error code = m_desfire->selectApplication(aid);
    if (code != NFC::DESFire::OperationOk)
        return failed("selectApplication", code);
    // Caches are emptied only on success; a failed select forgets the selection through setError
    // but keeps the caches.
    emptyCaches();
    m_selectedAid = aid;
    // A DESFire card ends its authentication when an application is selected.
    m_authPair = None;
    return true;
}

bool DESFireCardReader::getApplicationIds(std::vector<uint32_t>& out)
{
    log(Log::Level::Info, "Gettting Application IDs");
    std::vector<uint32_t> aids;
    NFC::DESFire::Error code = m_desfire->getApplicationIDs(aids);
    if (code != NFC::DESFire::OperationOk)
        return failed("getApplicationIds", code);
    // out is left untouched when the listing fails.
    out = aids;
    return true;
}

bool DESFireCardReader::findApplicationId(uint32_t aid)
{
    std::vector<uint32_t> aids;
    if (!getApplicationIds(aids))
        return false;
    // A failed listing reads as not found; the cause is left in the error set by
    // getApplicationIds.
    return std::find(aids.begin(), aids.end(), aid) != aids.end();
}

// --- authentication ---

bool DESFireCardReader::authenticate(uint8_t des, uint8_t sam, bool force, uint8_t authMode, bool prefix88,
                                     uint8_t keyVersion)
{
    // For example, des=0x02 and sam=0x1A give 0x021A; a repeat call with that pair and force false
    // returns true without card traffic.
    const uint32_t pair = static_cast<uint32_t>(des) << 8 | sam;
    if (pair == m_authPair && !force)
        return true;
    NFC::DESFire::Error code;
    if (m_sam) {
        log(Log::Level::Info, "Authenticating         : des=%02x, sam=%02x, authMode=%02x", des, sam, authMode);
        // The protocol object has no SAM then and would try the default key
        // in its place.
        if (m_samKind == SamKind::Unsupported) {
            setError("authenticate", "Unsupported SAM");
            return false;
        }
        code = m_desfire->authenticate(des, sam, authMode, prefix88, keyVersion);
    } else {
        // Here des and sam are ignored and key 0 with the default key is used, yet the pair is
        // still stored below, so a later call with the same pair is skipped.
        log(Log::Level::Info, "Authenticating (default)");
        code = m_desfire->authenticate(0, m_desfire->defaultKey());
    }
    if (code != NFC::DESFire::OperationOk)
        return failed("authenticate", code);
    m_authPair = pair;
    return true;
}

bool DESFireCardReader::authenticate(const std::string& name)
{
    auto it = m_keys.find(name);
    // A name that is missing and a name whose key entry is null both end here.
    if (it == m_keys.end() || !it->second.second) {
        setError("authenticate", "Invalid key requested for authentication");
        return false;
    }
    // Only the low byte of the stored key number and of the SAM key position is passed; the call
    // never forces, sends no prefix and uses key version 0.
    return authenticate(static_cast<uint8_t>(it->second.first & 0xFF),
                        static_cast<uint8_t>(it->second.second->position() & 0xFF), false, 0x11, false, 0);
}

bool DESFireCardReader::authenticate(int keyNo, const Bytes& key)
{
    log(Log::Level::Info, "Authenticating (fixed key) : des=%02x", keyNo);
    // An empty key argument means the card's default key.
    const Bytes& used = key.empty() ? m_desfire->defaultKey() : key;
    // Only a refused secrets file leaves a key without its value.
    if (used.empty())
        return secretsAvailable("authenticate");
    NFC::DESFire::Error code = m_desfire->authenticate(static_cast<uint8_t>(keyNo), used);
    if (code != NFC::DESFire::OperationOk)
        return failed("authenticate", code);
    return true;
}

bool DESFireCardReader::secretsAvailable(const std::string& operation)
{
    const Secrets secrets = Secrets::current();
    if (!secrets.refused())
        return true;
    setError(operation, secrets.refusal());
    return false;
}

bool DESFireCardReader::authenticateAES(uint8_t des, uint8_t sam, const Bytes& divInput)
{
    // There is no force flag here: a matching pair always returns without card traffic.
    const uint32_t pair = static_cast<uint32_t>(des) << 8 | sam;
    if (pair == m_authPair)
        return true;
    log(Log::Level::Info, "Authenticating (AES)   : des=%02x, sam=%02x, divInput=%s", des, sam,
        String::toHex(divInput).c_str());
    if (!m_sam) {
        setError("authenticateAES", "No active SAM");
        return false;
    }
    auto harlo = std::dynamic_pointer_cast<NFC::Harlosam>(m_sam);
    if (!harlo) {
        setError("authenticateAES", "Unsupported SAM");
        return false;
    }
    // The SAM takes the first two bytes apart from the rest.
    if (divInput.size() < 2) {
        setError("authenticateAES", "Diversification input shorter than two bytes");
        return false;
    }
    Bytes challenge;
    // Card challenge, then SAM response, then card answer, then SAM check of that answer.
    NFC::DESFire::Error code = m_desfire->authenticateAESPart1(des, challenge);
    if (code != NFC::DESFire::OperationOk)
        return failed("authenticateAES", code);
    Bytes response;
    // For example, divInput 01 02 AA BB passes 0x01 and 0x02 as separate arguments and AA BB as
    // the diversification data.
    NFC::Harlosam::ErrorCode rc = harlo->authenticatePICCPart1(sam, challenge, Bytes(divInput.begin() + 2, divInput.end()),
                                                               divInput[0], divInput[1], response);
    if (rc != 0) {
        setError("authenticateAES", NFC::Harlosam::errorToStr(rc));
        return false;
    }
    Bytes answer;
    code = m_desfire->authenticateAESPart2(response, answer);
    if (code != NFC::DESFire::OperationOk) {
        // Ends the SAM's half-made authentication.
        (void)harlo->authenticatePICCPart2(Bytes(16, 0x00));
        return failed("authenticateAES", code);
    }
    rc = harlo->authenticatePICCPart2(answer);
    if (rc != 0) {
        setError("authenticateAES", NFC::Harlosam::errorToStr(rc));
        return false;
    }
    // The pair is stored only after the SAM has accepted the card's answer.
    m_authPair = pair;
    return true;
}

bool DESFireCardReader::authForReload(uint8_t des, uint8_t sam, uint8_t version, Bytes& cardId, uint8_t transType,
                                      Bytes& serialNumber, Bytes& value, Bytes& command, Bytes& out)
{
    // No SAM here only logs a warning: setError is not called, so no error is recorded and the
    // remembered state is kept.
    if (!m_sam) {
        log(Log::Level::Warning, "No active SAM!");
        return false;
    }
    log(Log::Level::Info, "Authenticate for reload: des=%02x, sam=%02x", des, sam);
    NFC::DESFire::Error code =
        m_desfire->authForReload(des, sam, version, cardId, transType, serialNumber, value, command, out);
    if (code != NFC::DESFire::OperationOk)
        return failed("authForReload", code);
    return true;
}

bool DESFireCardReader::getSAMbalanceData(uint32_t& transSN, uint32_t& countBal, uint32_t& daysBal,
                                          uint32_t& minutesBal, uint32_t& valueBal)
{
    if (!m_sam) {
        log(Log::Level::Warning, "No active SAM!");
        return false;
    }
    log(Log::Level::Info, "Getting SAM balance...");
    NFC::DESFire::Error code = m_desfire->getSAMbalance(transSN, countBal, daysBal, minutesBal, valueBal);
    if (code != NFC::DESFire::OperationOk)
        return failed("getSAMbalanceData", code);
    return true;
}

// --- communication ---

DESFireCardReader::Protection DESFireCardReader::protection(uint32_t fileNo, Access access) const
{
    // Unknown when no settings for this file are cached in the current application.
    auto it = m_fileSettings.find(fileNo);
    if (it == m_fileSettings.end())
        return Protection::Unknown;
    const NFC::DESFire::FileSettings& s = it->second;
    // Free access rights win over the communication setting.
    const bool free = DESFireFileAccess::isFree(s.accessRights, access);
    if (free)
        return Protection::Plain;
    // Bit 0 alone: MACed; bits 0 and 1: enciphered; otherwise plain.
    switch (static_cast<uint8_t>(s.commSet) & 0x03) {
    case 0x01:
        return Protection::MACed;
    case 0x03:
        return Protection::Enciphered;
    default:
        return Protection::Plain;
    }
}

bool DESFireCardReader::readFlags(uint32_t fileNo, Access access, const char* context, bool& enciphered, bool& mac)
{
    // enciphered is in and out: the caller's request survives only for files of unknown protection
    // when a supported SAM is present.
    const bool sam = m_samKind == SamKind::Mifare || m_samKind == SamKind::Harlo;
    mac = false;
    switch (protection(fileNo, access)) {
    case Protection::Unknown:
        // Not known to be protected: without a SAM the bytes pass unchanged.
        enciphered = enciphered && sam;
        return true;
    case Protection::Plain:
        enciphered = false;
        return true;
    case Protection::MACed:
        enciphered = false;
        mac = true;
        break;
    case Protection::Enciphered:
        enciphered = true;
        break;
    }
    // Reaching this point means the file is MACed or enciphered, which needs a supported SAM.
    if (sam)
        return true;
    setError(context, noSamText());
    return false;
}

bool DESFireCardReader::writeFlags(uint32_t fileNo, Access access, const char* context, bool& encipher, bool& mac)
{
    // With a supported SAM, the caller's encipher and mac flags pass unchanged whatever the file
    // settings say.
    if (m_samKind == SamKind::Mifare || m_samKind == SamKind::Harlo)
        return true;
    switch (protection(fileNo, access)) {
    case Protection::Unknown:
    case Protection::Plain:
        // Without a SAM, unknown protection is handled as plain, so both flags are cleared.
        encipher = false;
        mac = false;
        return true;
    case Protection::MACed:
    case Protection::Enciphered:
        break;
    }
    // The text is "Unsupported SAM" or "No active SAM", depending on what init found.
    setError(context, noSamText());
    return false;
}

} // namespace RFID
