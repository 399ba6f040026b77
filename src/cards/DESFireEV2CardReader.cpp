/*
 * Drives a DESFire EV2 card through its protocol object. Construction reads and logs the card's
 * version, builds the protocol object from the tag's link, UID and ATS with the secrets' default
 * key, and attaches a SAM only when it is a MIFARE SAM. Selection and both kinds of authentication
 * remember what they did (the application, the packed key pair) and skip an identical repeat
 * without a card exchange. plainAccess fetches and caches file settings to tell whether an
 * operation's data travels plain. Any error recorded through setError forgets the selection and
 * the pair, so the next selection and authentication reach the card again.
 */
#include "cards/DESFireEV2CardReader.h"

#include "nfc/Tag.h"
#include "sam/MifareSAM.h"
#include "sam/Secrets.h"

namespace RFID {

namespace {

using Status = NFC::DESFire::Error;
constexpr Status Ok = NFC::DESFire::OperationOk;

using DESFireFileAccess::fileByte;

} // namespace

// The base receives copies of tag and SAM in the initializer list, which runs before the body
// moves the parameters into init.
DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, sam)
{
    init(std::move(tag), std::move(sam));
}

DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam, KeyMap&& keys)
    : CardReader(name, tag, sam), m_keys(keys)
{
    init(std::move(tag), std::move(sam));
}

DESFireEV2CardReader::~DESFireEV2CardReader() = default;

void DESFireEV2CardReader::init(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    // With no tag the link is null and the UID and ATS passed below are empty.
    std::shared_ptr<NFC::ISO14443> link = tag ? tag->iso14443() : nullptr;
    const NFC::DESFire::Version version = NFC::DESFireEV2::version(link);
    // An empty UID in the version means GetVersion got no answer; the protocol object is built all
    // the same.
    log(Log::Level::Info, "Detected DESFire card : \n%s",
        version.uid.empty() ? "(no version: the card did not answer GetVersion)" : version.toString().c_str());

    m_desfire = std::make_shared<NFC::DESFireEV2>(link, tag ? tag->uid() : Bytes(), tag ? tag->ats() : Bytes());
    // This default key is what both authentications use when no SAM is given.
    m_desfire->setDefaultKey(Secrets::current().desfireDefaultKey());
    // A SAM of another kind leaves m_mifareSam null; with m_sam set, authentication then fails
    // with "Unsupported SAM" and nothing is sent.
    m_mifareSam = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
    if (m_mifareSam)
        m_desfire->assignMifareSAM(m_mifareSam);
}

// --- state ---

void DESFireEV2CardReader::forgetState()
{
    m_selectedAid = None;
    m_authPair = None;
}

void DESFireEV2CardReader::emptyCaches()
{
    m_fileSettings.clear();
    m_dataFiles.clear();
    m_valueFiles.clear();
}

void DESFireEV2CardReader::setError(const std::string& operation, const std::string& text)
{
    // Forgetting comes first, so every error, also one a card format reports, drops the selection
    // and the pair.
    forgetState();
    CardReader::setError(operation, text);
}

bool DESFireEV2CardReader::failed(const char* context, Status code)
{
    setError(context, m_desfire->errorstr(code));
    return false;
}

// --- applications and authentication ---

bool DESFireEV2CardReader::selectApplication(uint32_t aid)
{
    // A repeat selection costs no card exchange and keeps caches and pair.
    if (aid == m_selectedAid)
        return true;
    log(Log::Level::Info, "Selecting Application  : %06x", aid);
    Status code = m_desfire->selectApplication(aid);
    if (code != Ok)
        return failed("selectApplication", code);
    // The caches belong to the previously selected application.
    emptyCaches();
    m_selectedAid = aid;
    // The card ends its session when an application is selected.
    m_authPair = None;
    return true;
}

bool DESFireEV2CardReader::getApplicationIds(std::vector<uint32_t>& out)
{
    log(Log::Level::Info, "Gettting Application IDs");
    std::vector<uint32_t> aids;
    Status code = m_desfire->getApplicationIDs(aids);
    if (code != Ok)
        return failed("getApplicationIds", code);
    out = aids;
    return true;
}

bool DESFireEV2CardReader::authenticateEV2First(uint8_t des, uint8_t sam)
{
    // Card key in the high byte, SAM entry in the low: des 0x01, sam 0x20 gives 0x0120.
    // authenticate packs the same way into the same member, so a pair done by either method counts
    // for both.
    const uint32_t pair = static_cast<uint32_t>(des) << 8 | sam;
    if (pair == m_authPair)
        return true;
    if (!m_desfire) {
        setError("authenticateEV2First", "Cannot perform EV2 secure messaging with DESFire EV1");
        return false;
    }
    Status code;
    if (m_sam) {
        log(Log::Level::Info, "Authenticating EV2 (F) : des=%02x, sam=%02x", des, sam);
        // Only a MIFARE SAM holds offline keys; nothing is sent for another.
        if (!m_mifareSam) {
            setError("authenticateEV2First", "Unsupported SAM");
            return false;
        }
        code = m_desfire->authenticateEV2First(des, sam, m_mifareSam);
    } else {
        log(Log::Level::Info, "Authenticating EV2 First (default)");
        // Without a SAM, card key 0 with the default key is used, yet the requested pair is
        // remembered.
        code = m_desfire->authenticateEV2First(0, m_desfire->defaultKey());
    }
    if (code != Ok)
        return failed("authenticateEV2First", code);
    m_authPair = pair;
    return true;
}

bool DESFireEV2CardReader::authenticateEV2First(const std::string& name)
{
    auto it = m_keys.find(name);
    // A name missing from the map or with no key entry fails; the card key and the entry's
    // position each go as their low byte, so position 0x123 gives entry 0x23.
    if (it == m_keys.end() || !it->second.second) {
        setError("authenticateEV2First", "Invalid key requested for authentication");
        return false;
    }
    return authenticateEV2First(static_cast<uint8_t>(it->second.first & 0xFF),
                                static_cast<uint8_t>(it->second.second->position() & 0xFF));
}

bool DESFireEV2CardReader::authenticate(uint8_t des, uint8_t sam, uint8_t mode)
{
    const uint32_t pair = static_cast<uint32_t>(des) << 8 | sam;
    if (pair == m_authPair)
        return true;
    Status code;
    if (m_sam) {
        log(Log::Level::Info, "Authenticating         : des=%02x, sam=%02x", des, sam);
        // The protocol object has no SAM then and would try the default key
        // in its place.
        if (!m_mifareSam) {
            setError("authenticate", "Unsupported SAM");
            return false;
        }
        code = m_desfire->authenticate(des, sam, mode, false, 0);
    } else {
        log(Log::Level::Info, "Authenticating (default)");
        code = m_desfire->authenticate(0, m_desfire->defaultKey());
    }
    if (code != Ok)
        return failed("authenticate", code);
    m_authPair = pair;
    return true;
}

bool DESFireEV2CardReader::authenticate(const std::string& name)
{
    auto it = m_keys.find(name);
    if (it == m_keys.end() || !it->second.second) {
        setError("authenticate", "Invalid key requested for authentication");
        return false;
    }
    // The named key always uses mode 0x11.
    return authenticate(static_cast<uint8_t>(it->second.first & 0xFF),
                        static_cast<uint8_t>(it->second.second->position() & 0xFF), 0x11);
}

// --- communication ---

bool DESFireEV2CardReader::plainAccess(uint32_t fileNo, Access access, const char* context, bool& plain)
{
    // plain stays false unless the settings show free access or a plain setting.
    plain = false;
    // Outside a session the protocol object sends every command plain.
    if (!m_desfire->authenticated())
        return true;
    auto it = m_fileSettings.find(fileNo);
    if (it == m_fileSettings.end()) {
        log(Log::Level::Info, "Gettting File Settings : id = %d", static_cast<int>(fileNo));
        NFC::DESFire::FileSettings settings;
        Status code = m_desfire->getFileSettings(fileByte(fileNo), settings);
        if (code != Ok)
            return failed(context, code);
        // Settings fetched here are kept, so later operations on the file skip the exchange.
        it = m_fileSettings.emplace(fileNo, settings).first;
    }
    const NFC::DESFire::FileSettings& s = it->second;
    // A free access right means plain regardless of the communication setting; otherwise a setting
    // of 2 has bit 0 clear and is plain, while 1 or 3 is not.
    plain = DESFireFileAccess::isFree(s.accessRights, access);
    // Communication setting bit 0 clear: plain.
    plain = plain || (static_cast<uint8_t>(s.commSet) & 0x01) == 0;
    return true;
}

} // namespace RFID
