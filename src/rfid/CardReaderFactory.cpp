/*
 * Chooses a card format reader for a tag. An installed chooser takes precedence; otherwise create
 * dispatches on the tag type. DESFire cards are matched by application identifier against the
 * configured map, Ultralight cards by their version answers against the allowed template list, and
 * EMV cards go straight to the EMV template. Every path ends in createFromTemplateName, which
 * finds the name in Templates and calls its builder with the SAMs and an application identifier
 * resolved against the template's default. The choosers are shared process-wide under a mutex.
 */
#include "rfid/CardReaderFactory.h"

#include "cards/DunmarDES/CardReader.h"
#include "cards/DunmarLUC/CardReader.h"
#include "cards/DunmarLUCv2/CardReader.h"
#include "cards/EMV/CardReader.h"
#include "cards/KeltoDESv1/CardReader.h"
#include "cards/Pelix/CardReader.h"
#include "cards/PelixAcc/CardReader.h"
#include "cards/PelixFac/CardReader.h"
#include "cards/PexoABT/CardReader.h"
#include "cards/PexoDESv1/CardReader.h"
#include "cards/PexoDESv2/CardReader.h"
#include "cards/PexoDESv3/CardReader.h"
#include "cards/PexoDESv4/CardReader.h"
#include "cards/PexoLUC/CardReader.h"
#include "cards/PexoLUCv2/CardReader.h"
#include "cards/Quamv1/CardReader.h"
#include "cards/RuvDES/CardReader.h"
#include "cards/RuvLUC/CardReader.h"
#include "cards/TiraDESv1/CardReader.h"
#include "cards/TiraLUCv1/CardReader.h"
#include "cards/Vek/CardReader.h"
#include "nfc/DESFire.h"
#include "nfc/Driver.h"
#include "nfc/ISO14443.h"
#include "nfc/Tag.h"
#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"
#include "rfid/Config.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

namespace RFID {

namespace {

using Level = Log::Level;
using SAMList = CardReaderFactory::SAMList;

// What a template's builder gets: the tag and SAMs as the factory received
// them, the first SAM (empty for an empty list) and the application
// identifier with the template's default already applied.
struct BuildArgs {
    // This is a reference to the caller's name; a BuildArgs lives only for the builder call inside
    // createFromTemplateName.
    const std::string& name;
    std::shared_ptr<NFC::Tag> tag;
    const SAMList& sams;
    // This is sams.front(), or empty for an empty list; single-SAM builders take this, and
    // multi-SAM builders take the whole list.
    std::shared_ptr<NFC::SAM> sam;
    // The caller's identifier when nonzero, else the template's default; templates whose default
    // is 0 always get 0.
    unsigned int aid;
};

using Builder = std::shared_ptr<CardReader> (*)(const BuildArgs&);

// One row of Templates: a template name, its default application identifier and the builder that
// makes its reader.
struct TemplateEntry {
    const char* name;
    unsigned int defaultAid; // 0: the template takes no application identifier
    Builder build;
};

std::shared_ptr<CardReader> pexoDESv1(const BuildArgs& a)
{
    return PexoDESv1::CardReader::make(a.tag, a.sam);
}

std::shared_ptr<CardReader> pexoDESv2(const BuildArgs& a)
{
    return PexoDESv2::CardReader::make(a.tag, a.sam, a.aid);
}

std::shared_ptr<CardReader> pexoDESv3(const BuildArgs& a)
{
    return std::make_shared<PexoDESv3::CardReader>(a.tag, a.sam, a.aid);
}

std::shared_ptr<CardReader> pexoDESv4(const BuildArgs& a)
{
    return std::make_shared<PexoDESv4::CardReader>(a.tag, a.sam, a.aid);
}

std::shared_ptr<CardReader> dunmarDES(const BuildArgs& a)
{
    return DunmarDES::CardReader::make(a.tag, a.sam);
}

std::shared_ptr<CardReader> dunmarLUC(const BuildArgs& a)
{
    return std::make_shared<DunmarLUC::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> dunmarLUCv2(const BuildArgs& a)
{
    return std::make_shared<DunmarLUCv2::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> pexoLUC(const BuildArgs& a)
{
    return std::make_shared<PexoLUC::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> pexoLUCv2(const BuildArgs& a)
{
    return std::make_shared<PexoLUCv2::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> keltoDESv1(const BuildArgs& a)
{
    return std::make_shared<KeltoDESv1::CardReader>(a.tag, a.sam, a.aid);
}

std::shared_ptr<CardReader> tiraLUCv1(const BuildArgs& a)
{
    return std::make_shared<TiraLUCv1::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> pelix(const BuildArgs& a)
{
    return std::make_shared<Pelix::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> pelixAcc(const BuildArgs& a)
{
    return std::make_shared<PelixAcc::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> pelixFac(const BuildArgs& a)
{
    return std::make_shared<PelixFac::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> tiraDESv1(const BuildArgs& a)
{
    return TiraDESv1::CardReader::make(a.tag, a.sam);
}

std::shared_ptr<CardReader> pexoABT(const BuildArgs& a)
{
    return std::make_shared<PexoABT::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> ruvDES(const BuildArgs& a)
{
    return RuvDES::CardReader::make(a.tag, a.sams);
}

std::shared_ptr<CardReader> ruvLUC(const BuildArgs& a)
{
    return std::make_shared<RuvLUC::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> emv(const BuildArgs& a)
{
    return EMV::CardReader::make(a.tag, a.sam);
}

std::shared_ptr<CardReader> vek(const BuildArgs& a)
{
    return std::make_shared<Vek::CardReader>(a.tag, a.sams);
}

std::shared_ptr<CardReader> quamv1(const BuildArgs& a)
{
    return std::make_shared<Quamv1::CardReader>(a.tag, a.sams);
}

// Every template name of the system, in the order they are compared.
const TemplateEntry Templates[] = {
    {"DunmarDES", 0, dunmarDES},
    {"DunmarLUC", 0, dunmarLUC},
    {"DunmarLUCv2", 0, dunmarLUCv2},
    {"PexoDESv1", 0, pexoDESv1},
    {"PexoDESv2", 0xA9C002, pexoDESv2},
    {"PexoDESv3", 0xA9C003, pexoDESv3},
    {"PexoDESv4", 0xA9C004, pexoDESv4},
    {"PexoABT", 0, pexoABT},
    {"KeltoDESv1", 0xF01010, keltoDESv1},
    {"PexoLUC", 0, pexoLUC},
    {"PexoLUCv2", 0, pexoLUCv2},
    {"EMV", 0, emv},
    {"Pelix", 0, pelix},
    {"PelixAcc", 0, pelixAcc},
    {"PelixFac", 0, pelixFac},
    {"TiraDESv1", 0, tiraDESv1},
    {"TiraLUCv1", 0, tiraLUCv1},
    {"Vek", 0, vek},
    {"Quamv1", 0, quamv1},
    {"RuvDES", 0, ruvDES},
    {"RuvLUC", 0, ruvLUC},
};

// GET_VERSION attempts in all when the card does not answer.
constexpr int VersionAttempts = 4;

// Guards Choose and Named, which setChooser may replace while create runs; both start empty.
std::mutex ChooserMutex;
CardReaderFactory::ChooseFn Choose;
CardReaderFactory::NamedFn Named;

CardReaderFactory::ChooseFn chooser()
{
    // A copy is taken under the lock, so the chooser runs after the lock is released and a
    // replacement cannot change it mid-call.
    std::lock_guard<std::mutex> lock(ChooserMutex);
    return Choose;
}

CardReaderFactory::NamedFn namedChooser()
{
    std::lock_guard<std::mutex> lock(ChooserMutex);
    return Named;
}

// A new search with no wait puts an Ultralight card that ignored a command
// back into a state where it listens; what the search finds is of no use.
void searchAgain(const std::shared_ptr<NFC::Tag>& tag)
{
    // tag is never null here: both callers pass a tag that has already passed a cast to
    // NFC::Ultralight.
    std::shared_ptr<NFC::ISO14443> link = tag->iso14443();
    std::shared_ptr<NFC::Driver> driver = link ? link->driver() : nullptr;
    if (!driver)
        return;
    int type = 0;
    std::vector<uint8_t> uid, ats;
    // The wait is 0 ms, and the result and the found type, UID and ATS are all discarded.
    driver->searchTag(type, uid, ats, 0);
}

} // namespace

// Works like CardReader::log, with a fixed prefix in place of a template name.
void CardReaderFactory::log(Log::Level level, const char* format, ...)
{
    std::string prefixed = std::string("[RFIDCardReaderFactory] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

std::vector<std::string> CardReaderFactory::templateNames()
{
    std::vector<std::string> names;
    // The names come out in table order, which is the order createFromTemplateName compares them
    // in.
    for (const TemplateEntry& entry : Templates)
        names.push_back(entry.name);
    return names;
}

void CardReaderFactory::setChooser(ChooseFn choose, NamedFn named)
{
    std::lock_guard<std::mutex> lock(ChooserMutex);
    // Either may be empty; an empty one leaves that path to the built-in table and type dispatch.
    Choose = std::move(choose);
    Named = std::move(named);
}

std::shared_ptr<CardReader> CardReaderFactory::create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                                      const SAMList& sams)
{
    // An installed chooser takes every card, before the tag type is even read, and gets the tag
    // and SAMs unchanged.
    if (ChooseFn choose = chooser())
        return choose(std::move(tag), sams);

    // A null tag is dispatched as type 0 and is never dereferenced.
    int type = tag ? static_cast<int>(tag->type()) : 0;
    switch (type) {
    case NFC::Tag::MifareUltralight:
        return processUltralightCard(config.ultralightCardTemplates(), std::move(tag), sams);
    case NFC::Tag::MifareDESFire:
        return processDESFireCard(config.desfireCardTemplates(), std::move(tag), sams);
    case NFC::Tag::EMV:
        Log::info("Detected EMV card");
        // EMV needs no application identifier and no allowed-template check.
        return createFromTemplateName("EMV", std::move(tag), sams, 0);
    default:
        log(Level::Error, "ERROR: Card type is not supported : %d", type);
        return nullptr;
    }
}

std::shared_ptr<CardReader> CardReaderFactory::createFromTemplateName(const std::string& name,
                                                                      std::shared_ptr<NFC::Tag> tag,
                                                                      const SAMList& sams, unsigned int aid)
{
    // The name may be any text a host sent.
    log(Level::Info, "Using template name : %s", Log::cut(name).c_str());
    // A named chooser replaces the table lookup entirely, so template defaults for the application
    // identifier are not applied on that path.
    if (NamedFn named = namedChooser())
        return named(name, std::move(tag), sams, aid);

    for (const TemplateEntry& entry : Templates) {
        if (name != entry.name)
            continue;
        // Example: PexoDESv2 with aid 0 gets its default 0xA9C002 and with aid 0x123456 keeps
        // 0x123456; DunmarDES gets 0 whatever aid is passed.
        unsigned int appId = entry.defaultAid == 0 ? 0 : (aid != 0 ? aid : entry.defaultAid);
        // The tag moves into the arguments; sam is empty when the SAM list is.
        BuildArgs args{name, std::move(tag), sams, sams.empty() ? nullptr : sams.front(), appId};
        return entry.build(args);
    }
    // An unknown name gives an empty pointer, with nothing logged beyond the name.
    return nullptr;
}

std::shared_ptr<CardReader> CardReaderFactory::processDESFireCard(std::map<int, std::string> templates,
                                                                  std::shared_ptr<NFC::Tag> tag, SAMList sams)
{
    log(Level::Info, "Detected DESFire card");
    // The type alone does not prove the class, so a tag of the DESFire type that is not an
    // NFC::DESFire object is refused.
    auto card = std::dynamic_pointer_cast<NFC::DESFire>(tag);
    if (!card) {
        log(Level::Warning, "Not a DESFire card.");
        return nullptr;
    }

    std::vector<uint32_t> aids;
    NFC::DESFire::Error result = card->getApplicationIDs(aids);
    if (result != NFC::DESFire::OperationOk) {
        log(Level::Error, "ERROR: Could not read application IDs : %s", card->errorstr(result).c_str());
        return nullptr;
    }
    log(Level::Info, "Application IDs found : %d", static_cast<int>(aids.size()));
    // A card without applications has nothing to match against the configured map.
    if (aids.empty()) {
        log(Level::Error, "ERROR: This is an empty card");
        return nullptr;
    }

    // Lists every application, with its template name when the map has one, before any is chosen.
    for (std::size_t i = 0; i < aids.size(); ++i) {
        auto found = templates.find(static_cast<int>(aids[i]));
        log(Level::Info, "   [%d] %06x : %s", static_cast<int>(i + 1), aids[i],
            found != templates.end() ? Log::cut(found->second).c_str() : "");
    }
    // Card order decides, not map order: a card holding 0xA9C003 and then 0xA9C002, both mapped,
    // goes to the template of 0xA9C003.
    for (uint32_t aid : aids) {
        auto found = templates.find(static_cast<int>(aid));
        if (found == templates.end())
            continue;
        // The card's first known application decides, even when its template
        // has no reader.
        log(Level::Info, "Processing App ID   : %06x", aid);
        // The card's application identifier is passed on, so when it is nonzero a template with a
        // default uses the card's value instead.
        return createFromTemplateName(found->second, tag, sams, aid);
    }
    log(Level::Warning, "WARN: No supported applications found.");
    return nullptr;
}

std::shared_ptr<CardReader> CardReaderFactory::processUltralightCard(std::vector<std::string> templates,
                                                                     std::shared_ptr<NFC::Tag> tag, SAMList sams)
{
    // Refuses a tag of the Ultralight type that is not an NFC::Ultralight object.
    auto card = std::dynamic_pointer_cast<NFC::Ultralight>(tag);
    if (!card) {
        log(Level::Warning, "Not an Ultralight card");
        return nullptr;
    }

    // Only a successful GET_VERSION sets ev1. Any failure other than a terminal error or a retried
    // timeout leaves it false, and the card is then handled as an Ultralight C.
    bool ev1 = false;
    for (int attempt = 0; attempt < VersionAttempts; ++attempt) {
        std::vector<uint8_t> version;
        NFC::Ultralight::Error result = card->getVersion(version);
        if (result == NFC::Ultralight::None) {
            ev1 = true;
            break;
        }
        if (result == NFC::Ultralight::TerminalError) {
            log(Level::Error, "ERROR: Error during LUC Get Version command");
            return nullptr;
        }
        // Only a timeout is retried, and never after the last attempt: the first three timeouts
        // each lead to searchAgain and a retry, and a fourth ends the loop with ev1 false.
        if (result != NFC::Ultralight::Timeout || attempt == VersionAttempts - 1)
            break;
        log(Level::Info, "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: %d)",
            attempt);
        // The card may have stopped listening after the unanswered command; a new search makes it
        // listen for the retry.
        searchAgain(tag);
    }

    std::string name;
    if (ev1) {
        log(Level::Info, "Detected Ultralight EV1 card.");
        // A version answer equal to PexoLUCv2's picks PexoLUCv2; any other answer picks PexoLUC,
        // or the first allowed template when PexoLUC is not allowed.
        if (PexoLUCv2::CardReader::readCardVersion(card) == PexoLUCv2::CardReader::Version) {
            name = "PexoLUCv2";
        } else {
            name = "PexoLUC";
            if (std::find(templates.begin(), templates.end(), name) == templates.end())
                // An empty list offers no substitute: the card gets no reader.
                name = templates.empty() ? std::string() : templates.front();
        }
        if (!name.empty() || !templates.empty())
            log(Level::Info, "Template %s found!", Log::cut(name).c_str());
    } else {
        log(Level::Info, "Detected Ultralight C card.");
        // The failed GET_VERSION can leave the card silent, so it is searched again before its
        // version is read.
        searchAgain(tag);
        // Version 2 picks DunmarLUC; any other value picks DunmarLUCv2.
        name = DunmarLUCv2::CardReader::readCardVersion(card) == 2 ? "DunmarLUC" : "DunmarLUCv2";
    }

    // An empty allowed list leaves an EV1 card other than PexoLUCv2 without a name, and it stops
    // here.
    if (name.empty()) {
        log(Level::Error, "ERROR: No supported templates found.");
        return nullptr;
    }
    // PexoLUCv2 and both Dunmar names are checked against the allowed list here; a fallback taken
    // from the list always passes.
    if (std::find(templates.begin(), templates.end(), name) == templates.end()) {
        log(Level::Error, "ERROR: Card template not allowed : %s", name.c_str());
        return nullptr;
    }
    // aid 0 is passed, so a template with a default identifier gets that default.
    return createFromTemplateName(name, tag, sams, 0);
}

} // namespace RFID
