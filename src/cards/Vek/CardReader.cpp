/*
 * Lists, creates and fills a Vek container card. identify probes a raw DESFire object; create
 * formats the card level and sets its master key; read lists the application identifiers and keeps
 * the result as m_activeCard; write walks the template entries of its input, creating missing
 * applications and checking present ones through readers the factory makes for each format. Those
 * readers work on the same tag, so this reader calls clearCache after each of them touches the
 * card. Failures are recorded with setError and give an empty card or false, and nothing already
 * added is undone.
 */
#include "cards/Vek/CardReader.h"

#include "cards/DESFireKeySettings.h"
#include "cards/PexoFamily/FamilyReader.h"
#include "nfc/DESFire.h"
#include "nfc/SAM.h"
#include "rfid/CardReaderFactory.h"
#include "sam/Secrets.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Log.h"
#include "Vastrel/String.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

namespace Vek {

using Level = Log::Level;
using NFC::DESFire;
using Bytes = RFID::DESFireCardReader::Bytes;

namespace {

// Keys are never logged: their length and a mask.
std::string mask(const Bytes& key)
{
    // Two asterisks per byte: a 16-byte key logs as 32 asterisks, so only the length can be told
    // from the log.
    return std::string(key.size() * 2, '*');
}

// A key that wipes itself when it goes.
struct Key {
    Bytes value;
    explicit Key(const Bytes& v) : value(v) {}
    // Copies are deleted so that exactly one buffer holds the secret and the destructor wipes it
    // once; OPENSSL_cleanse is used because a compiler may not drop it the way it may drop a plain
    // memset of a dying buffer.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        if (!value.empty())
            OPENSSL_cleanse(value.data(), value.size());
    }
};

// Hex text in base 16; text that is no number gives 0 (the template's
// default identifier).
unsigned int parseAid(const std::string& text)
{
    char* end = nullptr;
    // strtoul skips leading blanks, accepts an optional 0x prefix and stops at the first non-hex
    // character: "A9C002" gives 0xA9C002, "12zz" gives 0x12, and "zz" leaves end at the start and
    // gives 0.
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // The value is masked to 32 bits, so a longer number keeps only its low 32 bits.
    return end == text.c_str() ? 0 : static_cast<unsigned int>(value & 0xFFFFFFFF);
}

} // namespace

// The base reader gets no SAM; the list is kept only so that write can hand one SAM to each added
// application's reader.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const SAMList& sams)
    : DESFireCardReader("Vek", std::move(tag), nullptr), m_sams(sams)
{
}

bool CardReader::identify(std::shared_ptr<NFC::DESFire> des)
{
    if (!des)
        return false;
    // Key settings are read at the card level, so application 0 has to be selected first.
    NFC::DESFire::Error rc = des->selectApplication(0);
    if (rc != NFC::DESFire::OperationOk) {
        Log::error("[Vek] ERROR: Could not select aid 0 : %d", rc);
        return false;
    }
    NFC::DESFire::KeySettings1 settings;
    NFC::DESFire::KeySettings2 keys;
    rc = des->getKeySettings(settings, keys);
    if (rc != NFC::DESFire::OperationOk) {
        Log::error("[Vek] ERROR: Could not get key settings : %d", rc);
        return false;
    }
    // A card that still takes the factory key is no container.
    if (des->authenticate(0, RFID::Secrets::current().desfireDefaultKey()) == NFC::DESFire::OperationOk)
        return false;
    // Only the create/delete flag decides the result; the key count in keys is not looked at.
    return settings.freeCreateDelete;
}

std::string CardReader::applicationName(unsigned int aid)
{
    switch (aid) {
    case 0xA9C002:
        return "PexoDESv2";
    case 0xA9C003:
        return "PexoDESv3";
    case 0xA9C004:
        return "PexoDESv4";
    case 0x415431:
        return "TiraDESv1-Dummy";
    case 0xF01010:
        return "TiraDESv1";
    default:
        break;
    }
    // A bit test, as the names have always been given.
    if (aid & 0xA9D000)
        return "QUIV#" + std::to_string(aid & 0xFFF);
    return "Unknown";
}

std::shared_ptr<NFC::SAM> CardReader::findSAM(int slot) const
{
    // The list is walked in order and null entries are skipped, so with two SAMs in one slot the
    // earlier one wins.
    for (const auto& sam : m_sams)
        if (sam && sam->slot() == slot)
            return sam;
    return nullptr;
}

void CardReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso)
{
    log(Level::Info, "Creating Card");
    // Start time for logDuration, in the same clock Clock::elapsedMillis measures against.
    const double start = Clock::millis();
    // The container is keyed with the Vek key: not one frame without it.
    if (!secretsAvailable("create") || !selectApplication(0))
        return nullptr;

    const RFID::Secrets secrets = RFID::Secrets::current();
    // A refused probe of a container made before is no failure of the create.
    const RFID::Error before = m_error;
    // The factory key is tried first; when the card refuses it, the card is taken to carry the Vek
    // PICC key already, and a refusal of that too ends create with the error authenticate
    // recorded.
    Key current(secrets.desfireDefaultKey());
    if (!authenticate(0, current.value)) {
        log(Level::Warning, "WARN: Card has already been initialized");
        current.value = secrets.vekPiccKey();
        if (!authenticate(0, current.value))
            return nullptr;
    }
    log(Level::Info, "Current key is : (%d) %s", static_cast<int>(current.value.size()), mask(current.value).c_str());

    // format deletes every application on the card; application 0 is then selected and
    // authenticated again before the key settings are changed.
    if (!format() || !selectApplication(0) || !authenticate(0, current.value))
        return nullptr;
    log(Level::Info, "Changing Card Key Settings");
    DESFire::KeySettings1 settings = RFID::desfireKeySettings(true);
    if (!changeKeySettings(settings))
        return nullptr;

    // With prePerso the factory key stays, so on a factory card current and next are equal and the
    // key change below is skipped.
    Key next(prePerso ? secrets.desfireDefaultKey() : secrets.vekPiccKey());
    if (next.value != current.value) {
        log(Level::Info, "Changing CMK to : (%d) %s", static_cast<int>(next.value.size()), mask(next.value).c_str());
        // The change is made under the old key, and a fresh authentication with the new one shows
        // that the card now holds it before the card is read.
        if (!authenticate(0, current.value) || !changeKeyPICC(0, next.value, Bytes()) ||
            !authenticate(0, next.value))
            return nullptr;
    }
    logDuration(start);
    auto card = read(0, 0);
    // The error saved before the factory-key probe is put back only when the final read works, so
    // a refused probe on an initialised card does not stay as the reader's error.
    if (card)
        m_error = before;
    return card;
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    // The card level afresh, whatever this reader remembers selected.
    clearCache();
    std::vector<uint32_t> aids;
    if (!selectApplication(0) || !getApplicationIds(aids))
        return nullptr;
    VariantMap& data = card->data();
    // Example: a card with two applications gives templates/_size 2 and entries templates/0/ and
    // templates/1/.
    data["templates/_size"] = Variant(static_cast<int>(aids.size()));
    for (size_t i = 0; i < aids.size(); ++i) {
        const std::string prefix = String::format("templates/%d/", static_cast<int>(i));
        data[prefix + "name"] = Variant(applicationName(aids[i]));
        // Zero-padded to six hex digits: aid 0x1010 becomes "001010".
        data[prefix + "aid"] = Variant(String::fromInteger(aids[i], 16, 6, '0'));
    }
    logDuration(start);
    // write requires m_activeCard and replaces its data; the caller gets a clone of it.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::createApplication(const std::string& templateName, unsigned int aid,
                                                          std::shared_ptr<NFC::SAM> sam)
{
    // The name is the host's: lines and error texts carry it cut.
    const std::string shown = Log::cut(templateName);
    log(Level::Warning, "WARN: Creating Application %s with aid : %06X", shown.c_str(), aid);
    // The new reader is given only this SAM and the aid, and works on the same tag as this reader.
    auto reader = RFID::CardReaderFactory::createFromTemplateName(templateName, m_tag, SAMList{sam}, aid);
    // The other reader works on the card: what this one remembers is stale.
    clearCache();
    if (!reader) {
        log(Level::Error, "ERROR: Could not find template : %s", shown.c_str());
        setError("createApplication", "Could not find template : " + shown);
        return nullptr;
    }
    // create(true) is the pre-personalised variant; the created card's data is then written as the
    // second step by initialise.
    auto created = reader->create(true);
    clearCache();
    if (!created) {
        log(Level::Error, "ERROR: Could not create template : %s", shown.c_str());
        setError("createApplication", "Could not create template : " + shown + " (" + reader->error().what() + ")");
        return nullptr;
    }
    return initialise(*reader, templateName, *created);
}

std::shared_ptr<RFID::Card> CardReader::initialise(RFID::CardReader& reader, const std::string& templateName,
                                                   const RFID::Card& created)
{
    // The created card's data is copied so that state/status can be set without changing created.
    VariantMap data = created.data();
    data["state/status"] = Variant(1);
    auto written = reader.write(data);
    clearCache();
    if (!written) {
        log(Level::Error, "ERROR: Could not initialize application data : %s", templateName.c_str());
        setError("createApplication",
                 "Could not initialize application data : " + templateName + " (" + reader.error().what() + ")");
        return nullptr;
    }
    return written;
}

bool CardReader::finishPresent(Pexo::FamilyReader& reader, const std::string& templateName, unsigned int aid)
{
    // A read proves too little: an add torn late in the format's create
    // leaves an application that reads with key 0 or 2 still the factory
    // key, or with the state the add writes last still blank.
    bool blank = false;
    // blank is set by the format to tell whether the application's state was still unwritten.
    bool ok = reader.finishPresentApplication(blank);
    clearCache();
    // The read runs only when finishing worked; a failed finish leaves card empty and falls to the
    // error below.
    std::shared_ptr<RFID::Card> card = ok ? reader.read(0, 0) : nullptr;
    clearCache();
    if (card && blank) {
        log(Level::Warning, "WARN: Application %06X is on the card without its state. Writing it.", aid);
        card = initialise(reader, templateName, *card);
    }
    if (!card) {
        const std::string why =
            String::format("Application %06X is on the card but %s cannot complete it", aid, templateName.c_str());
        log(Level::Error, "ERROR: %s", why.c_str());
        setError("write", why + " (" + reader.error().what() + ")");
        return false;
    }
    // Skipping is logged only when nothing had to be written.
    if (!blank)
        log(Level::Info, "Application %06x already present. Skipping.", aid);
    return true;
}

bool CardReader::noSam(int slot)
{
    log(Level::Error, "ERROR: No active SAM in slot : %d", slot);
    setError("write", String::format("No active SAM in slot : %d", slot));
    return false;
}

bool CardReader::checkPresent(const std::string& templateName, unsigned int aid, std::shared_ptr<NFC::SAM> sam,
                              int slot)
{
    // A reader is made even when sam is empty, so an application whose format the factory does not
    // know passes without any SAM.
    auto reader = RFID::CardReaderFactory::createFromTemplateName(templateName, m_tag, SAMList{sam}, aid);
    if (!reader) {
        // No format to judge it by: the application is the card issuer's.
        log(Level::Info, "Application %06x already present. Skipping.", aid);
        return true;
    }
    if (!sam)
        return noSam(slot);
    // Pexo family applications go through finishPresent, which can complete a torn add by writing
    // its state; other formats are judged by a plain read.
    if (auto family = std::dynamic_pointer_cast<Pexo::FamilyReader>(reader))
        return finishPresent(*family, templateName, aid);
    // A create torn after CreateApplication leaves the application listed
    // without all its files or keys: only its format's read tells.
    auto card = reader->read(0, 0);
    clearCache();
    if (!card) {
        // Its format's create takes up what a torn add left.
        const std::string unread = reader->error().what();
        log(Level::Warning, "WARN: Application %06X is on the card but %s cannot read it (%s). Completing it.", aid,
            templateName.c_str(), unread.c_str());
        if (createApplication(templateName, aid, sam))
            return true;
        const std::string why = String::format("Application %06X is on the card but %s cannot read it", aid,
                                               templateName.c_str());
        log(Level::Error, "ERROR: %s", why.c_str());
        setError("write", why + " (" + unread + "; " + error().what() + ")");
        return false;
    }
    log(Level::Info, "Application %06x already present. Skipping.", aid);
    return true;
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // write works on the card read last; without one it reads the card first, and a failed read
    // fails the write.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Level::Info, "Writing Card.");
    const double start = Clock::millis();

    // The applications on the card now: those are left alone.
    std::vector<uint32_t> present;
    // The application list is read afresh, because another reader may have changed the card since
    // m_activeCard was read.
    clearCache();
    if (!selectApplication(0) || !getApplicationIds(present))
        return nullptr;

    VariantMap out;
    int handled = 0;
    // With no templates/_size nothing is added and the active card gets empty data.
    const int count = data.exists("templates/_size") ? static_cast<int>(data["templates/_size"].toInt()) : 0;
    for (int i = 0; i < count; ++i) {
        const std::string prefix = String::format("templates/%d/", i);
        const std::string name = data.exists(prefix + "name") ? data[prefix + "name"].toString() : std::string();
        const std::string aidText = data.exists(prefix + "aid") ? data[prefix + "aid"].toString() : std::string();
        // A null sam value counts as absent, and slot then stays 0.
        const bool samGiven = data.exists(prefix + "sam") && !data[prefix + "sam"].isNull();
        const int slot = samGiven ? static_cast<int>(data[prefix + "sam"].toInt()) : 0;
        const unsigned int aid = parseAid(aidText);

        // Without a slot the first SAM of the list is used; an empty list gives no SAM and the
        // entry fails in noSam unless its application is already present.
        std::shared_ptr<NFC::SAM> sam = samGiven ? findSAM(slot) : (m_sams.empty() ? nullptr : m_sams.front());
        // An aid of 0, also what unreadable text parses to, is never looked up among the present
        // ones, so such an entry always goes to createApplication.
        if (aid != 0 && std::find(present.begin(), present.end(), aid) != present.end()) {
            if (!checkPresent(name, aid, sam, slot)) {
                m_activeCard.reset();
                return nullptr;
            }
        } else {
            const bool ok = sam ? createApplication(name, aid, sam) != nullptr : noSam(slot);
            if (!ok) {
                // The card holds the entries before this one: the next write reads first.
                m_activeCard.reset();
                return nullptr;
            }
            // The new aid joins the present list, so a later entry with the same aid is checked
            // instead of being created twice.
            if (aid != 0)
                present.push_back(aid);
        }
        out[prefix + "name"] = Variant(name);
        out[prefix + "aid"] = Variant(aidText);
        out[prefix + "sam"] = Variant(slot);
        // handled counts only the entries finished so far, so _size matches the entries written to
        // out.
        out["_size"] = Variant(++handled);
    }

    logDuration(start);
    // The active card's data is replaced by the handled entries alone, not merged with what read
    // found.
    m_activeCard->setData(out);
    return m_activeCard->clone();
}

} // namespace Vek
