/*
 * Builds a simulated TWN4 reader's world from a JSON scenario and drives it at run time. The
 * constructor reads SAMs first (MIFARE key entries, Harlo settings), then the optional "cardKeys",
 * then cards: either plain models or images whose keys come from cardKeys or the first MIFARE or
 * Harlo SAM listed. start() pushes the settings and SAMs into a Twn4Sim, can open a control socket
 * whose lines go to command(), and starts a timeline thread that puts cards into the field and
 * takes them out at their enterMs and leaveMs. command() and the timeline share the card list
 * under m_mutex, and stop(), also run by the destructor, joins that thread. Each card keeps its
 * JSON entry so that renew and freshCard can rebuild it.
 */
#include "sim/Twn4SimScenario.h"

#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimClassic.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimImageJson.h"
#include "sim/SimUltralight.h"
#include "sim/SimUltralightImage.h"
#include "sim/Twn4Sim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/un.h>

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

Bytes fromHex(const std::string& text)
{
    // Every hex field of a scenario is parsed here. makeCard, makeSam and makeScenarioCard treat
    // an empty result as "use the model's default".
    return SimImageJson::hex(text, "scenario");
}

// A SAM that only gives its answer to reset; every command gets 6D00.
class AtrSam : public SimSam
{
public:
    explicit AtrSam(Bytes atr) : m_atr(std::move(atr)) {}
    std::vector<uint8_t> atr() const override { return m_atr; }

private:
    Bytes m_atr;
};

// The kinds that take an image through SimUltralightImage; makeScenarioCard also uses them, with
// the two DESFire kinds, to decide which kinds may carry an image at all.
bool isUltralight(const std::string& kind)
{
    return kind == "ultralight" || kind == "ultralightC" || kind == "ultralightEV1";
}

// MIFARE SAM key entries of a scenario: {"no": 18, "type": "desfire" |
// "iso" | "aes", "key": "hex", "version": 0}.
void loadEntries(Sim::MifareSamModel& sam, const json& entries)
{
    // Entries are applied in list order, so a later entry with the same "no" overwrites the keys
    // of an earlier one.
    if (!entries.is_array())
        throw std::runtime_error("a SAM's \"entries\" is a list");
    for (const auto& e : entries) {
        // A missing "no" reads as -1 and is refused like any other number outside 0 to KeyEntries
        // - 1.
        const int no = e.value("no", -1);
        if (no < 0 || no >= Sim::MifareSamModel::KeyEntries)
            throw std::runtime_error("a SAM key entry needs \"no\" 0 to 127");
        // The type is turned into the value handed to setSet: 0x0000 for desfire, which is also
        // the default, 0x0800 for iso and 0x2000 for aes.
        const std::string type = e.value("type", std::string("desfire"));
        uint16_t set;
        if (type == "desfire")
            set = 0x0000;
        else if (type == "iso")
            set = 0x0800;
        else if (type == "aes")
            set = 0x2000;
        else
            throw std::runtime_error("unknown SAM key type " + type + " (desfire, iso, aes)");
        // A missing "key" reads as empty and fails the size check, so every entry must carry 16
        // bytes.
        Bytes key = fromHex(e.value("key", std::string()));
        if (key.size() != 16)
            throw std::runtime_error("a SAM key has 16 bytes");
        // The version is cast to uint8_t, so a value such as 257 is stored as 1.
        const int version = e.value("version", 0);
        Sim::MifareSamModel::KeyEntry& entry = sam.keyEntry(no);
        // All three key positions of the entry get the same key and the same version.
        entry.keyA = entry.keyB = entry.keyC = key;
        entry.verA = entry.verB = entry.verC = static_cast<uint8_t>(version);
        entry.setSet(set);
        entry.used = true;
    }
}

std::string trim(const std::string& text)
{
    // Returns "" when the text is all whitespace; "  put a \n" becomes "put a".
    std::size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    std::size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// The module's two contact slots; -1 for any other text.
int samSlot(const std::string& text)
{
    // Only the exact texts count: "00", " 0" or "2" all give -1.
    return text == "0" ? 0 : text == "1" ? 1 : -1;
}

// The Harlo SAM model's frames since the last clear and the state its
// administration commands change, for black-box checks.
json harloState(Sim::HarloSamModel& model)
{
    using SimImageJson::toHex;
    // command() calls this inside backend().inspect, so the model's frames and state are read
    // while the backend is held still; byte fields are written as hex.
    json out;
    out["frames"] = json::array();
    for (const auto& f : model.frames())
        out["frames"].push_back({{"ins", f.ins},
                                 {"p1", f.p1},
                                 {"p2", f.p2},
                                 {"p3", f.p3},
                                 {"data", toHex(f.data)},
                                 {"sw", f.sw},
                                 {"reply", toHex(f.reply)}});
    const auto& b = model.balances();
    out["balances"] = {{"samTransSN", b.samTransSN}, {"valueBal", b.valueBal}, {"countBal", b.countBal},
                       {"daysBal", b.daysBal},       {"minutesBal", b.minutesBal}};
    out["keyBlocks"] = json::array();
    for (const auto& k : model.keyBlocks())
        out["keyBlocks"].push_back({{"add", k.add},
                                    {"issuer", k.issuer},
                                    {"issuerId", k.issuerId},
                                    {"algoId", k.algoId},
                                    {"samType", k.samType},
                                    {"keyVer", k.keyVer},
                                    {"keyType", k.keyType},
                                    {"block", toHex(k.block)}});
    out["issuerId"] = model.issuerId();
    out["onlineAuths"] = model.onlineAuthCount();
    out["lastParameter"] = toHex(model.lastParameter());
    return out;
}

} // namespace

// The whole INF must match a scripted key byte for byte. On a miss it returns false and leaves
// answer untouched.
bool Twn4SimScriptedCard::transceive4(const std::vector<uint8_t>& inf, std::vector<uint8_t>& answer)
{
    auto it = answers.find(inf);
    if (it == answers.end())
        return false;
    answer = it->second;
    return true;
}

// Maps a kind name to a fresh model. An empty uid lets each model choose its own, while a given
// UID makes ultralightEV1 the MF0UL21 variant. An unknown kind gives nullptr, which callers turn
// into an error.
std::shared_ptr<SimCard> Twn4SimScenario::makeCard(const std::string& kind, const std::vector<uint8_t>& uid)
{
    if (kind == "ultralight")
        return uid.empty() ? std::make_shared<SimUltralight>() : std::make_shared<SimUltralight>(uid);
    if (kind == "ultralightC")
        return uid.empty() ? std::make_shared<SimUltralightC>() : std::make_shared<SimUltralightC>(uid);
    if (kind == "ultralightEV1")
        return uid.empty() ? std::make_shared<SimUltralightEV1>()
                           : std::make_shared<SimUltralightEV1>(SimUltralightEV1::MF0UL21, uid);
    if (kind == "classic1k" || kind == "classic4k") {
        bool fourK = kind == "classic4k";
        return uid.empty() ? std::make_shared<SimClassic>(fourK) : std::make_shared<SimClassic>(fourK, uid);
    }
    if (kind == "desfireEV1" || kind == "desfireEV2")
        return std::make_shared<SimDESFire>(kind == "desfireEV1" ? SimDESFire::Generation::EV1
                                                                 : SimDESFire::Generation::EV2,
                                            uid.empty() ? SimDESFire::DefaultUid : uid);
    if (kind == "iso14443-4") {
        // The scripted ISO 14443-4 card answers only what "answers" in its scenario entry holds;
        // makeScenarioCard may also replace its ATS, ATQA, SAK and type.
        auto card = std::make_shared<Twn4SimScriptedCard>();
        card->uidBytes = uid.empty() ? Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66} : uid;
        // A DESFire EV1 answer to select (ISO/IEC 14443-4 TL T0 TA TB TC, historical byte).
        card->atsBytes = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
        return card;
    }
    return nullptr;
}

std::shared_ptr<SimSam> Twn4SimScenario::makeSam(const std::string& kind, const std::vector<uint8_t>& atr)
{
    // Only the "atr" kind uses the atr argument. Every other kind ignores it, and all of them
    // start with no scenario key entries.
    if (kind == "av2")
        return Sim::MifareSamModel::av2WithMaster(Bytes(16, 0x00));
    if (kind == "blank-av2")
        return Sim::MifareSamModel::blankAV2();
    if (kind == "av3")
        return Sim::MifareSamModel::freshAV3();
    if (kind == "harlo")
        return Sim::HarloSamModel::make();
    if (kind == "atr")
        return std::make_shared<AtrSam>(atr.empty() ? Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD} : atr);
    // Unknown kinds give nullptr, which the constructor and the sam verb turn into errors.
    return nullptr;
}

std::shared_ptr<SimCard> Twn4SimScenario::makeImageCard(const std::string& kind, const nlohmann::json& card,
                                                        const std::string& baseDir) const
{
    // Copied so that the scenario's own JSON is never changed. The caller only comes here when the
    // card contains "image".
    json image = card["image"];
    if (image.is_string()) {
        std::string path = image.get<std::string>();
        // A relative file name is taken from the scenario's directory: "card.json" with baseDir
        // "/tmp/s" becomes "/tmp/s/card.json". Absolute names, and any name when baseDir is empty,
        // are used as they stand.
        if (!path.empty() && path[0] != '/' && !baseDir.empty())
            path = baseDir + "/" + path;
        image = SimImageJson::readFile(path);
    }
    if (!image.is_object())
        throw std::runtime_error("a card's \"image\" is an object or a file name");
    // The card's kind and UID win over the image's.
    const std::string imageKind = image.value("card", kind);
    if (imageKind != kind)
        throw std::runtime_error("the image is of a " + imageKind + " card, not " + kind);
    image["card"] = kind;
    if (card.contains("uid"))
        image["uid"] = card["uid"];
    SimKeySource::Sams sams;
    // Keys come from "cardKeys" when it was given. Otherwise they come from the first MIFARE SAM
    // in list order, and Harlo keys from the first Harlo SAM. This is why the constructor reads
    // SAMs and cardKeys before any card.
    sams.mifare = m_cardKeys;
    for (const auto& sam : m_sams) {
        if (!sams.mifare)
            sams.mifare = std::dynamic_pointer_cast<Sim::MifareSamModel>(sam.model);
        if (!sams.harlo)
            sams.harlo = std::dynamic_pointer_cast<Sim::HarloSamModel>(sam.model);
    }
    if (isUltralight(kind))
        return SimUltralightImage::make(image, sams);
    // Every other kind that reaches here is desfireEV1 or desfireEV2, because makeScenarioCard
    // refused the rest.
    return SimDESFireImage::make(image, sams);
}

std::shared_ptr<SimCard> Twn4SimScenario::makeScenarioCard(const json& c, const std::string& baseDir) const
{
    std::shared_ptr<SimCard> model;
    // A card with no "kind" is an ultralight. The same entry is parsed again by renew and
    // freshCard, so the rebuilt model matches the first one.
    std::string kind = c.value("kind", std::string("ultralight"));
    if (c.contains("image")) {
        // Checked before any image is loaded, so a classic or unknown kind that carries an image
        // fails with "takes no image", not "unknown card kind".
        if (!isUltralight(kind) && kind != "desfireEV1" && kind != "desfireEV2")
            throw std::runtime_error("a " + kind + " card takes no image");
        model = makeImageCard(kind, c, baseDir);
    } else {
        model = makeCard(kind, fromHex(c.value("uid", std::string())));
    }
    if (!model)
        throw std::runtime_error("unknown card kind: " + kind);
    if (auto scripted = std::dynamic_pointer_cast<Twn4SimScriptedCard>(model)) {
        if (c.contains("ats"))
            scripted->atsBytes = fromHex(c["ats"].get<std::string>());
        if (c.contains("atqa")) {
            Bytes atqa = fromHex(c["atqa"].get<std::string>());
            if (atqa.size() != 2)
                throw std::runtime_error("atqa takes two bytes");
            // The two bytes are read big-endian: "0344" gives 0x0344.
            scripted->atqaValue = static_cast<uint16_t>(atqa[0] << 8 | atqa[1]);
        }
        if (c.contains("sak")) {
            Bytes sak = fromHex(c["sak"].get<std::string>());
            if (sak.size() != 1)
                throw std::runtime_error("sak takes one byte");
            scripted->sakValue = sak[0];
        }
        // Checked after the overrides and with any values left at their defaults. Only SAK 0x20
        // with ATQA 0x0344 turns the type into MifareDESFire; otherwise the type is left as it
        // was.
        if (scripted->sakValue == 0x20 && scripted->atqaValue == 0x0344)
            scripted->type = NFC::Tag::MifareDESFire;
        // Each key is a command and each value its answer, both as hex; they feed the exact-match
        // lookup in transceive4.
        const json answers = c.value("answers", json::object());
        for (const auto& a : answers.items())
            scripted->answers[fromHex(a.key())] = fromHex(a.value().get<std::string>());
    }
    return model;
}

Twn4SimScenario::Twn4SimScenario(const std::string& text, const std::string& baseDir) : m_baseDir(baseDir)
{
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        // Parse errors, like the json exceptions caught at the end, come out as
        // std::runtime_error, which is the only error type callers need to catch.
        throw std::runtime_error(std::string("scenario is not JSON: ") + e.what());
    }
    if (!doc.is_object())
        throw std::runtime_error("scenario must be a JSON object");
    try {
        if (doc.contains("mode")) {
            m_mode = doc["mode"].get<std::string>();
            Twn4Sim::Mode mode;
            // The mode is only checked here; start() parses m_mode again and applies it.
            if (!Twn4Sim::parseMode(m_mode, mode))
                throw std::runtime_error("unknown mode: " + m_mode);
        }
        m_mute = doc.value("mute", false);
        m_version = doc.value("version", std::string());
        // -1 means "not set", and start() applies only values of 0 or more.
        m_usbType = doc.value("usbType", -1);
        if (doc.contains("deviceUID"))
            m_deviceUid = fromHex(doc["deviceUID"].get<std::string>());

        // SAMs first: card images take keys from them.
        for (const auto& s : doc.value("sams", json::array())) {
            Sam sam;
            sam.slot = s.value("slot", 0);
            // Nothing stops two SAMs naming the same slot; samModel returns the first one listed.
            if (sam.slot != 0 && sam.slot != 1)
                throw std::runtime_error("a SAM slot is 0 or 1");
            std::string kind = s.value("kind", std::string("av2"));
            sam.model = makeSam(kind, fromHex(s.value("atr", std::string())));
            if (!sam.model)
                throw std::runtime_error("unknown SAM kind: " + kind);
            auto mifare = std::dynamic_pointer_cast<Sim::MifareSamModel>(sam.model);
            auto harlo = std::dynamic_pointer_cast<Sim::HarloSamModel>(sam.model);
            if (s.contains("entries")) {
                if (!mifare)
                    throw std::runtime_error("\"entries\" are for MIFARE SAM kinds");
                loadEntries(*mifare, s["entries"]);
            }
            // Any Harlo setting on a model that is not Harlo fails, rather than being ignored.
            if (s.contains("secret") || s.contains("centres") || s.contains("keySets")) {
                if (!harlo)
                    throw std::runtime_error("\"secret\", \"centres\" and \"keySets\" are for the harlo kind");
                if (s.contains("secret")) {
                    Bytes secret = fromHex(s["secret"].get<std::string>());
                    if (secret.size() != 16)
                        throw std::runtime_error("a Harlo model secret has 16 bytes");
                    harlo->setSecret(secret);
                }
                for (const auto& c : s.value("centres", json::array()))
                    harlo->addCentre(c.get<uint8_t>());
                for (const auto& v : s.value("keySets", json::array()))
                    harlo->addKeySetVersion(v.get<uint8_t>());
            }
            // The Ruv ticket's SAM: its application, cipher profile and issuer
            // key set versions.
            if (s.contains("profile") || s.contains("issuerKeySets")) {
                if (!harlo)
                    throw std::runtime_error("\"profile\" and \"issuerKeySets\" are for the harlo kind");
                // "tira" is the default and changes nothing; only "ruv" sets the application and
                // the cipher profile.
                const std::string profile = s.value("profile", std::string("tira"));
                if (profile == "ruv") {
                    harlo->setAid(Sim::HarloSamModel::ruvAid());
                    harlo->setCipherProfile(Sim::HarloSamModel::CipherProfile::Ruv);
                } else if (profile != "tira") {
                    throw std::runtime_error("unknown Harlo profile " + profile + " (tira, ruv)");
                }
                if (s.contains("issuerKeySets")) {
                    Bytes versions;
                    for (const auto& v : s["issuerKeySets"])
                        versions.push_back(v.get<uint8_t>());
                    harlo->setIssuerKeyVersion(versions);
                }
            }
            m_sams.push_back(std::move(sam));
        }
        if (doc.contains("cardKeys")) {
            // A separate blank model that is never put in a slot, so a blank SAM in the slot can
            // stay blank while images still find their keys.
            m_cardKeys = Sim::MifareSamModel::blankAV2();
            loadEntries(*m_cardKeys, doc["cardKeys"]);
        }
        for (const auto& c : doc.value("cards", json::array())) {
            Card card;
            // An unnamed card is named by its position: a third, unnamed card becomes "card3".
            card.name = c.value("name", std::string("card") + std::to_string(m_cards.size() + 1));
            // The entry is kept as text so that renew and freshCard can build a new model with the
            // same settings.
            card.entry = c.dump();
            card.model = makeScenarioCard(c, baseDir);
            card.family = c.value("family", -1);
            // -1 means the card has no timed entry or exit, and the timeline leaves it alone.
            card.enterMs = c.value("enterMs", -1L);
            card.leaveMs = c.value("leaveMs", -1L);
            m_cards.push_back(std::move(card));
        }
    } catch (const json::exception& e) {
        // Wrong JSON types anywhere above become runtime errors prefixed "scenario: ". Runtime
        // errors thrown on purpose pass through unchanged.
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
}

std::unique_ptr<Twn4SimScenario> Twn4SimScenario::fromFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    const auto slash = path.find_last_of('/');
    // The base directory is the file's directory: "sc/a.json" gives "sc", "a.json" gives ".", and
    // "/a.json" gives "", so image names in that last case are used as they stand.
    return std::make_unique<Twn4SimScenario>(text.str(), slash == std::string::npos ? "." : path.substr(0, slash));
}

Twn4SimScenario::~Twn4SimScenario()
{
    // Joins the timeline thread before the members it reads are destroyed.
    stop();
}

void Twn4SimScenario::start(Twn4Sim& sim, const std::string& controlPath)
{
    // Set before the control socket opens, so commands from it never answer "ERR not started".
    m_sim = &sim;
    Twn4Sim::Mode mode;
    if (Twn4Sim::parseMode(m_mode, mode))
        sim.setMode(mode);
    sim.setMute(m_mute);
    if (!m_version.empty())
        sim.setVersion(m_version);
    if (m_usbType >= 0)
        sim.setUsbType(static_cast<uint8_t>(m_usbType));
    if (!m_deviceUid.empty())
        sim.setDeviceUid(m_deviceUid);
    // Families are set before any card enters, whether by the timeline or by a command.
    for (const auto& card : m_cards)
        if (card.family >= 0)
            sim.setFamily(card.model, card.family);
    for (const auto& sam : m_sams)
        sim.putSam(sam.slot, sam.model);

    if (!controlPath.empty()) {
        // A Unix socket path must fit in sun_path with its terminating zero, so a path of that
        // length or longer is refused.
        if (controlPath.size() >= sizeof(sockaddr_un::sun_path))
            throw std::runtime_error("control path too long: " + controlPath);
        SimControlSocket::Options options;
        // Blank and whitespace-only lines on the socket get no answer.
        options.skip = [](const std::string& line) { return trim(line).empty(); };
        options.maxPending = 4096;
        m_control.start(
            controlPath, [this](const std::string& line) { return command(line); }, std::move(options));
    }
    // Started last, so a card with enterMs 0 only enters once the SAMs are in their slots.
    // Assigning m_timeline while an earlier thread is still joinable ends the program, so start
    // runs once before stop.
    m_timeline = std::thread([this] { timeline(); });
}

void Twn4SimScenario::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so the timeline cannot check the flag and then sleep through the
        // notify.
        m_stopping = true;
    }
    m_wake.notify_all();
    // Guarded, so stop before start, or a second stop, skips the join.
    if (m_timeline.joinable())
        m_timeline.join();
    m_control.stop();
}

std::shared_ptr<SimCard> Twn4SimScenario::cardModel(const std::string& name)
{
    // Returns the model the card has now; a later renew replaces it with a new one.
    std::lock_guard<std::mutex> lock(m_mutex);
    Card* card = find(name);
    return card ? card->model : nullptr;
}

std::shared_ptr<SimCard> Twn4SimScenario::freshCard(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Card* card = find(name);
    // Builds a new model from the stored entry without touching the scenario's own card or the
    // field.
    return card ? makeScenarioCard(json::parse(card->entry), m_baseDir) : nullptr;
}

std::shared_ptr<SimSam> Twn4SimScenario::samModel(int slot) const
{
    // Gives the SAM the scenario configured for the slot, not what the sim holds after the sam,
    // pull or insert commands. It takes no lock.
    for (const auto& sam : m_sams)
        if (sam.slot == slot)
            return sam.model;
    return nullptr;
}

Twn4SimScenario::Card* Twn4SimScenario::find(const std::string& name)
{
    // Callers hold m_mutex. With duplicate names the first card wins, and the pointer stays valid
    // only until m_cards grows.
    for (auto& card : m_cards)
        if (card.name == name)
            return &card;
    return nullptr;
}

// Times are counted from the start of this thread. The lock is held except while waiting, so
// commands run only between passes.
void Twn4SimScenario::timeline()
{
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        long now = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
        long next = -1;
        for (auto& card : m_cards) {
            if (card.enterMs >= 0) {
                // A due entry clears enterMs, so each timed entry happens once.
                if (card.enterMs <= now) {
                    card.enterMs = -1;
                    card.inField = true;
                    m_sim->putCard(card.model);
                } else if (next < 0 || card.enterMs < next) {
                    next = card.enterMs;
                }
            }
            // A card's exit is only considered once it has entered. With enterMs 100 and leaveMs
            // 50, at 0 the next wake is 100; at 100 the card enters and leaves in the same pass.
            if (card.leaveMs >= 0 && card.enterMs < 0) {
                if (card.leaveMs <= now) {
                    card.leaveMs = -1;
                    card.inField = false;
                    m_sim->removeCard(card.model);
                } else if (next < 0 || card.leaveMs < next) {
                    next = card.leaveMs;
                }
            }
        }
        // With no timed event left it sleeps until stop notifies. Spurious or early wakes only
        // rerun the loop, which recomputes what is due.
        if (next < 0)
            m_wake.wait(lock);
        else
            m_wake.wait_until(lock, start + std::chrono::milliseconds(next));
    }
}

std::string Twn4SimScenario::command(const std::string& input)
{
    // Only the verb and two words are read here; sw and tear read more from the input themselves.
    std::istringstream in(trim(input));
    std::string verb, a, b;
    in >> verb >> a >> b;
    // The lock is held for the whole command, file writes included, so the timeline waits until
    // the command is done.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sim)
        return "ERR not started";
    try {
        if (verb == "put") {
            Card* card = find(a);
            if (!card)
                return "ERR no card named " + a;
            // A put or remove cancels any timed entry or exit still pending for the card.
            card->enterMs = card->leaveMs = -1;
            // A torn write took the card out of the field behind our back.
            if (card->inField && !m_sim->backend().inField(card->model))
                card->inField = false;
            // A second put of a card already in the field does not call putCard again.
            if (!card->inField) {
                card->inField = true;
                m_sim->putCard(card->model);
            }
            return "OK";
        }
        if (verb == "renew") {
            Card* card = find(a);
            if (!card)
                return "ERR no card named " + a;
            // The new model is not put in the field; a later put places it there.
            card->enterMs = card->leaveMs = -1;
            card->inField = false;
            m_sim->removeCard(card->model);
            card->model = makeScenarioCard(json::parse(card->entry), m_baseDir);
            return "OK";
        }
        if (verb == "remove") {
            // With no name, every tracked card is taken out, and removeAllCards also clears cards
            // the scenario does not track. With a name that matches nothing, nothing is removed
            // and the answer is an error.
            for (auto& card : m_cards) {
                if (!a.empty() && card.name != a)
                    continue;
                card.enterMs = card.leaveMs = -1;
                card.inField = false;
                m_sim->removeCard(card.model);
            }
            if (a.empty())
                m_sim->removeAllCards();
            else if (!find(a))
                return "ERR no card named " + a;
            return "OK";
        }
        if (verb == "card") {
            // b is the UID in hex; leaving it out gives the model's own default UID. For example
            // "card desfireEV2 04010203040506" answers "OK card1" on the first anonymous card.
            auto model = makeCard(a, fromHex(b));
            if (!model)
                return "ERR unknown card kind " + a;
            Card card;
            // Anonymous names are counted apart from scenario names, so they can repeat a default
            // name such as "card1"; find then returns the earlier card.
            card.name = "card" + std::to_string(++m_anonymous);
            card.model = model;
            card.inField = true;
            m_cards.push_back(card);
            m_sim->putCard(model);
            return "OK " + card.name;
        }
        if (verb == "sam") {
            int slot = samSlot(a);
            if (slot < 0)
                return "ERR a SAM slot is 0 or 1";
            if (b == "none") {
                m_sim->removeSam(slot);
                return "OK";
            }
            // The new SAM comes without any scenario key entries, and the atr kind gets its
            // built-in answer to reset.
            auto model = makeSam(b);
            if (!model)
                return "ERR unknown SAM kind " + b;
            m_sim->putSam(slot, model);
            return "OK";
        }
        if (verb == "pull" || verb == "insert") {
            // The same SAM out of its slot and back in, keys and all.
            int slot = samSlot(a);
            if (slot < 0)
                return "ERR a SAM slot is 0 or 1";
            if (verb == "pull") {
                auto model = m_sim->backend().sam(slot);
                if (!model)
                    return "ERR no SAM in slot " + a;
                // The model itself is kept, so insert puts back the same SAM with its keys.
                // Pulling twice without an insert fails the second time, because the slot is
                // empty.
                m_pulled[slot] = model;
                m_sim->removeSam(slot);
                return "OK";
            }
            auto it = m_pulled.find(slot);
            if (it == m_pulled.end())
                return "ERR no SAM pulled from slot " + a;
            // An insert puts the pulled SAM in even when a sam command has since filled the slot.
            m_sim->putSam(slot, it->second);
            m_pulled.erase(it);
            return "OK";
        }
        if (verb == "sw") {
            // Every later command to the SAM in the slot (only those with
            // the INS when one is given) gets this status word and no data.
            int slot = samSlot(a);
            if (slot < 0)
                return "ERR a SAM slot is 0 or 1";
            if (b == "off") {
                m_sim->backend().clearFaults(slot);
                return "OK";
            }
            std::string ins;
            in >> ins;
            const std::vector<uint8_t> word = fromHex(b);
            const std::vector<uint8_t> only = fromHex(ins);
            if (word.size() != 2 || only.size() > 1)
                return "ERR sw <slot> <SW1SW2 hex> [<INS hex>] | sw <slot> off";
            SimFault fault;
            fault.kind = SimFault::StatusWord;
            fault.slot = slot;
            // For example "sw 0 6982 CA" sets status word 0x6982 for INS 0xCA only. Without an INS
            // the command is -1, which matches every command.
            fault.statusWord = word[0] << 8 | word[1];
            fault.command = only.empty() ? -1 : only[0];
            // The fault repeats until "sw <slot> off" clears that slot's faults.
            fault.repeat = true;
            m_sim->backend().injectFault(fault);
            return "OK";
        }
        if (verb == "mute") {
            if (a != "on" && a != "off")
                return "ERR mute on|off";
            m_sim->setMute(a == "on");
            return "OK";
        }
        if (verb == "mode") {
            Twn4Sim::Mode mode;
            if (!Twn4Sim::parseMode(a, mode))
                return "ERR unknown mode " + a;
            m_sim->setMode(mode);
            return "OK";
        }
        if (verb == "status") {
            std::string names;
            for (const auto& card : m_cards)
                if (card.inField)
                    names += (names.empty() ? "" : ",") + card.name;
            char leds[8];
            std::snprintf(leds, sizeof leds, "%02X", m_sim->leds());
            return "OK mode=" + Twn4Sim::modeName(m_sim->mode()) + " mute=" + (m_sim->mute() ? "1" : "0") +
                   " leds=" + leds + " rf=" + (m_sim->rfOn() ? "1" : "0") + " cards=" + names;
        }
        if (verb == "dump") {
            Card* card = find(a);
            if (!card)
                return "ERR no card named " + a;
            if (b.empty())
                return "ERR dump <name> <file>";
            json image;
            std::string error;
            // The model is read inside inspect while the backend holds still; the file is written
            // after inspect returns. Only SimDESFire and SimUltralight models have an image form.
            m_sim->backend().inspect([&] {
                if (auto df = std::dynamic_pointer_cast<SimDESFire>(card->model))
                    image = SimDESFireImage::dump(*df);
                else if (auto ul = std::dynamic_pointer_cast<SimUltralight>(card->model))
                    image = SimUltralightImage::dump(*ul);
                else
                    error = "ERR card " + a + " has no image form";
            });
            if (!error.empty())
                return error;
            SimImageJson::writeFile(b, image);
            return "OK";
        }
        // A tear no command reached yet is dropped.
        if (verb == "tear" && a == "off") {
            // clearFaults is called with no slot.
            m_sim->backend().clearFaults();
            return "OK";
        }
        if (verb == "tear") {
            // tear <n> [cmd=<hex>] [skip=<k>] [kept=<bytes>] [ran=1]
            SimFault fault;
            fault.kind = SimFault::TornWrite;
            fault.keptBytes = 1 << 20; // everything that reached the card
            // n counts the frames of the command, and the frame named is the one where power is
            // lost. "tear", "tear 0" and "tear 2x" are all refused, because n must be digits only
            // and at least 1.
            fault.frame = std::atoi(a.c_str());
            if (fault.frame < 1 || a.find_first_not_of("0123456789") != std::string::npos)
                return "ERR tear <n> [cmd=<hex>] [skip=<k>] [kept=<bytes>] [ran=1]";
            std::istringstream options(trim(input));
            std::string option;
            // The second read overwrites the first, which skips past the verb and n to the
            // options.
            options >> option >> option; // the verb and n
            while (options >> option) {
                const auto eq = option.find('=');
                // An option without "=" gets an empty key and an empty value, and fails as a bad
                // option.
                const std::string key = option.substr(0, eq == std::string::npos ? 0 : eq);
                const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
                char* end = nullptr;
                // cmd is read as hex and every other option as decimal. A non-empty *end means
                // trailing characters, as in "cmd=3G".
                const long v = std::strtol(value.c_str(), &end, key == "cmd" ? 16 : 10);
                // The value is checked before the key, so "colour=3" has a good value and fails as
                // an unknown option.
                if (value.empty() || *end || v < 0 || (key == "cmd" && v > 0xFF))
                    return "ERR bad option " + option;
                if (key == "cmd")
                    fault.command = static_cast<int>(v);
                else if (key == "skip")
                    fault.skip = static_cast<int>(v);
                else if (key == "kept")
                    fault.keptBytes = static_cast<int>(std::min(v, 1L << 20));
                else if (key == "ran" && v > 1)
                    return "ERR bad option " + option;
                else if (key == "ran")
                    fault.kind = v ? SimFault::AnswerLost : SimFault::TornWrite;
                else
                    return "ERR unknown option " + option;
            }
            m_sim->backend().injectFault(fault);
            return "OK";
        }
        // harlo <slot> clear | harlo <slot> <file>: forget the Harlo SAM
        // model's frames, or write them with its state as JSON.
        if (verb == "harlo") {
            const int slot = samSlot(a);
            if (slot < 0 || b.empty())
                return "ERR harlo <slot> clear|<file>";
            // Looks at the SAM in the slot now, so a pulled or replaced SAM counts, not the
            // scenario's.
            auto model = std::dynamic_pointer_cast<Sim::HarloSamModel>(m_sim->backend().sam(slot));
            if (!model)
                return "ERR no Harlo SAM in slot " + a;
            json state;
            m_sim->backend().inspect([&] {
                if (b == "clear")
                    model->clearFrames();
                else
                    state = harloState(*model);
            });
            // The snapshot is written after inspect returns, outside the backend's hold.
            if (b != "clear")
                SimImageJson::writeFile(b, state);
            return "OK";
        }
        if (verb == "quit") {
            m_quit = true;
            return "OK";
        }
        // Frames since the last reset: ISO 14443 to the card, raw, APDU and
        // TPDU to a SAM, and the time the models took to answer them.
        if (verb == "stats") {
            if (a == "reset") {
                // Clears the command log and the busy time together, so both counts restart from
                // the same point.
                m_sim->clearCommands();
                m_sim->resetBusy();
                return "OK";
            }
            size_t card = 0, sam = 0;
            for (const auto& c : m_sim->commands()) {
                // Frames are counted by command code range: 0x1200 to 0x1207 as card frames,
                // 0x1004 to 0x1006 as SAM frames. Codes in neither range are not counted.
                if (c.code >= 0x1200 && c.code <= 0x1207)
                    ++card;
                else if (c.code >= 0x1004 && c.code <= 0x1006)
                    ++sam;
            }
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(m_sim->busyTime()).count();
            return "OK cardFrames=" + std::to_string(card) + " samFrames=" + std::to_string(sam) +
                   " busyUs=" + std::to_string(us);
        }
        // The frames since the last stats reset, each as the bytes of the
        // command and of its answer on the line: what a benchmark replays
        // against a trivial peer for the floor of the host's exchanges.
        if (verb == "frames") {
            if (a.empty())
                return "ERR frames <file>";
            json frames = json::array();
            // "sent" is the size of the command on the line and "answered" the size of its reply.
            // Writing the file does not clear the log.
            for (const auto& c : m_sim->commands())
                frames.push_back({{"code", c.code}, {"sent", c.wire.size()}, {"answered", c.replyBytes}});
            SimImageJson::writeFile(a, frames);
            return "OK";
        }
    } catch (const std::exception& e) {
        // Any exception, such as a bad hex field or a failed file write, becomes an ERR line, so
        // the control socket keeps answering.
        return std::string("ERR ") + e.what();
    }
    // Verbs matching none of the above, an empty one included, end here.
    return "ERR unknown command " + verb;
}
