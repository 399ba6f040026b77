/*
 * Runs one card template end to end and supplies the helpers its tests use. TemplateRun::start()
 * brings up a private broker with a subscription, an RPC client as "host", and a VarnelNode whose
 * twn4-sim scenario comes from the row. It then waits for each SAM's "sam/found" and unlocks the
 * "av2" SAMs. call, dump, put, remove, drain and hideKeyFiles rely on the node, client and watch
 * that start() creates, so start() must succeed first. The free helpers fill key placeholders into
 * card images and add MACs to sealed records before images go into the scenario or into a
 * comparison. They also reshape or edit golden data, and look for key material in logs.
 */
#include "support/TemplateRun.h"

#include "sim/HarloSamModel.h"
#include "sim/MifareSamModel.h"
#include "sim/SimDESFireImage.h"
#include "sim/SimUltralightImage.h"
#include "sim/Twn4SimScenario.h"

#include "sam/Secrets.h"

#include "Vastrel/VariantMap.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace acceptance {

namespace {

using varnel_test::MosquittoBroker;
using varnel_test::RpcClient;
using varnel_test::TopicWatch;
using varnel_test::VarnelNode;
using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits, such as spaces or colons, are skipped before the digits are
// paired, so "0A 1b:2C" gives {0x0A, 0x1B, 0x2C}. A trailing odd digit is dropped, and a text with
// no digits gives an empty vector.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes upper-case digits, with sep only between bytes: {0x0A, 0xFF} with ":" gives "0A:FF", and
// an empty vector gives "".
std::string toHex(const Bytes& bytes, const char* sep = "")
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += sep;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string lower(std::string text)
{
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isDesfire(const std::string& kind)
{
    // rfind starting at position 0 can only match at the front, so this is a prefix test:
    // "desfireX" is true and "xdesfire" is false.
    return kind.rfind("desfire", 0) == 0;
}

// The scenario's SAM models as twn4-sim builds them, for the key sources of
// card images.
SimDESFireImage::Sams samModels(const json& sams)
{
    SimDESFireImage::Sams out;
    for (const json& s : sams) {
        const std::string kind = s.value("kind", std::string());
        // A model that is neither a MIFARE nor a Harlo SAM model is built but contributes nothing.
        auto model = Twn4SimScenario::makeSam(kind);
        if (auto mifare = std::dynamic_pointer_cast<Sim::MifareSamModel>(model)) {
            for (const json& e : s.value("entries", json::array())) {
                const std::string type = e.value("type", std::string("desfire"));
                // The entry "no" selects the slot. The single "key" fills keys A, B and C, and
                // "version" (default 0) fills all three versions.
                Sim::MifareSamModel::KeyEntry& entry = mifare->keyEntry(e["no"].get<int>());
                entry.keyA = entry.keyB = entry.keyC = fromHex(e["key"].get<std::string>());
                entry.verA = entry.verB = entry.verC = static_cast<uint8_t>(e.value("version", 0));
                // The type defaults to "desfire". "aes" and "iso" each select their own value, and
                // any other type selects 0.
                entry.setSet(type == "aes" ? 0x2000 : type == "iso" ? 0x0800 : 0x0000);
                entry.used = true;
            }
            // Only the first SAM of each model kind is returned. Later SAMs of that kind are
            // configured but are not used as key sources.
            if (!out.mifare)
                out.mifare = mifare;
        }
        if (auto harlo = std::dynamic_pointer_cast<Sim::HarloSamModel>(model)) {
            if (s.contains("secret"))
                harlo->setSecret(fromHex(s["secret"].get<std::string>()));
            if (!out.harlo)
                out.harlo = harlo;
        }
    }
    return out;
}

// Every "key" value below the JSON value (SAM entries, card dumps).
void collectKeys(const json& j, std::vector<std::string>& out)
{
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // Five key names count, and only string values are taken. Each value is normalised to
            // upper-case hex without separators.
            if ((it.key() == "key" || it.key() == "value" || it.key() == "secret" || it.key() == "pwd" ||
                 it.key() == "pack") &&
                it.value().is_string()) {
                Bytes b = fromHex(it.value().get<std::string>());
                // Values shorter than two bytes or made only of zero bytes are skipped, so "AB"
                // and "0000" are never reported as secrets.
                if (b.size() >= 2 && std::any_of(b.begin(), b.end(), [](uint8_t x) { return x != 0; }))
                    out.push_back(toHex(b));
            }
            // The recursion also descends into matched strings, where it does nothing, and into
            // nested objects and arrays.
            collectKeys(it.value(), out);
        }
    } else if (j.is_array()) {
        for (const json& e : j)
            collectKeys(e, out);
    }
}

// AES-CMAC of the data under the key.
Bytes aesCmac(const Bytes& key, const Bytes& data)
{
    Bytes out(16);
    size_t len = 0;
    // This uses the OpenSSL 3 EVP_MAC interface with CMAC over AES-128-CBC, which gives a 16-byte
    // tag.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    // If fetching, init with the key, update or final fails, the output becomes 16 zero bytes, so
    // callers always receive 16 bytes.
    if (!ctx || !EVP_MAC_init(ctx, key.data(), key.size(), params) || !EVP_MAC_update(ctx, data.data(), data.size()) ||
        !EVP_MAC_final(ctx, out.data(), &len, out.size()))
        out.assign(16, 0);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// The records of the row's "sealRecords" file get their MAC: the first
// four bytes of the AES-CMAC, under the key of a SAM entry, of the bytes
// before it, as the card's issuer writes them.
json sealed(const json& row, json image)
{
    // A row without "sealRecords", or an image that is not an object, is returned unchanged.
    if (!row.contains("sealRecords") || !image.is_object())
        return image;
    const json& seal = row["sealRecords"];
    Bytes key;
    // Every entry of every SAM is searched, so when several entries share the "entry" number, the
    // last one wins.
    for (const json& s : row.value("sams", json::array()))
        for (const json& e : s.value("entries", json::array()))
            if (e["no"] == seal["entry"])
                key = fromHex(e["key"].get<std::string>());
    const size_t at = seal["at"].get<size_t>();
    for (json& app : image["applications"])
        for (json& file : app["files"])
            if (file["no"] == seal["file"])
                for (json& r : file["records"]) {
                    Bytes record = fromHex(r.get<std::string>());
                    // Each record is padded with zeros or cut to "size" bytes first. For size 16
                    // and at 12, the CMAC covers bytes 0..11 and its first four bytes go into
                    // bytes 12..15.
                    record.resize(seal["size"].get<size_t>(), 0);
                    const Bytes mac = aesCmac(key, Bytes(record.begin(), record.begin() + static_cast<long>(at)));
                    std::copy(mac.begin(), mac.begin() + 4, record.begin() + static_cast<long>(at));
                    // The record is written back as upper-case hex without separators, whatever
                    // form it had before.
                    r = toHex(record);
                }
    return image;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened gives an empty text.
    text << in.rdbuf();
    return text.str();
}

} // namespace

json loadTestJson(const std::string& rel)
{
    // The path is relative to the source tree's tests directory. A missing file gives null, while
    // malformed JSON gives a discarded value instead of null.
    std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/tests/" + rel);
    if (!in)
        return json();
    return json::parse(in, nullptr, false);
}

json loadRow(const std::string& templateName)
{
    return loadTestJson("acceptance/templates/" + templateName + ".json");
}

json goldenAsAnswer(const json& typed)
{
    static const std::map<std::string, Variant::Type> types = {
        {"Null", Variant::Type::Null}, {"String", Variant::Type::String}, {"Int", Variant::Type::Int},
        {"UInt", Variant::Type::UInt}, {"Double", Variant::Type::Double}, {"Bool", Variant::Type::Bool},
        {"Map", Variant::Type::Map}};
    VariantMap map;
    for (auto it = typed.begin(); it != typed.end(); ++it) {
        // Each value is a pair ["Type", "text"]. types.at throws std::out_of_range for a type name
        // that is not in the table.
        const std::string type = it.value()[0].get<std::string>();
        const std::string text = it.value()[1].get<std::string>();
        // Map text is itself parsed as JSON and becomes a nested VariantMap, so the answer nests
        // objects instead of holding a string.
        if (type == "Map")
            map[it.key()] = Variant(VariantMap().fromJson(json::parse(text)));
        else
            map[it.key()] = Variant(text, types.at(type));
    }
    return map.toJson();
}

json withoutDerived(const json& row, json data)
{
    for (const json& key : row.value("derived", json::array())) {
        // Each derived name is a slash path from the root, such as "usage/0/raw". Paths that are
        // absent are skipped, and the last token is erased from its parent.
        const json::json_pointer at("/" + key.get<std::string>());
        if (data.contains(at))
            data[at.parent_pointer()].erase(at.back());
    }
    return data;
}

json changed(const json& data, const json& change)
{
    json out = data;
    // The order is prepend, then remove, then set. Set paths therefore address the list after new
    // elements have gone in front: with "prepend", "usageLog/0" is the new copy.
    for (const json& p : change.value("prepend", json::array())) {
        json& list = out[json::json_pointer("/" + p["list"].get<std::string>())];
        // The template is a copy of the current first element, or an empty object for an empty
        // list. With [{a:1,b:2}] and set {b:5}, the result is [{a:1,b:5},{a:1,b:2}].
        json fresh = list.empty() ? json::object() : list[0];
        for (auto it = p["set"].begin(); it != p["set"].end(); ++it)
            fresh[it.key()] = it.value();
        list.insert(list.begin(), fresh);
    }
    for (const json& key : change.value("remove", json::array())) {
        const json::json_pointer at("/" + key.get<std::string>());
        if (out.contains(at))
            out[at.parent_pointer()].erase(at.back());
    }
    const json set = change.value("set", json::object());
    for (auto it = set.begin(); it != set.end(); ++it)
        out[json::json_pointer("/" + it.key())] = it.value();
    return out;
}

bool sameTorn(const json& row, const json& a, const json& b)
{
    json pa = withoutDerived(row, a), pb = withoutDerived(row, b);
    // The counter is removed from both sides, so images that differ only by a counter of 7 against
    // 8 still compare equal.
    if (row.contains("tornCounter")) {
        const json::json_pointer at("/" + row["tornCounter"].get<std::string>());
        for (json* p : {&pa, &pb})
            if (p->contains(at))
                (*p)[at.parent_pointer()].erase(at.back());
    }
    return pa == pb;
}

json withKeyNames(const json& row, const json& image)
{
    // A null image stays null, so a card without an image gets no substitution.
    if (!row.contains("keyNames") || image.is_null())
        return image;
    using Getter = const Bytes& (RFID::Secrets::*)() const;
    static const std::map<std::string, Getter> members = {
        {"quamPiccKey", &RFID::Secrets::quamPiccKey},
        {"quamApplicationKey", &RFID::Secrets::quamApplicationKey},
        {"vekPiccKey", &RFID::Secrets::vekPiccKey}};
    // Replacement works on the serialised text. A name therefore matches anywhere, including
    // object keys and inside longer strings. The text is parsed again afterwards.
    std::string text = image.dump();
    const json& names = row["keyNames"];
    for (auto it = names.begin(); it != names.end(); ++it) {
        // The key value comes from the program's current Secrets through a member pointer.
        // members.at throws for a getter name that is not in the map.
        const std::string value = toHex((RFID::Secrets::current().*members.at(it.value().get<std::string>()))());
        // Each pass replaces the first remaining occurrence, so every occurrence of the name is
        // replaced.
        for (size_t at; (at = text.find(it.key())) != std::string::npos;)
            text.replace(at, it.key().size(), value);
    }
    return json::parse(text);
}

std::vector<std::string> secretsOf(const json& row, const std::vector<json>& dumps)
{
    std::vector<std::string> out;
    collectKeys(row.value("sams", json::array()), out);
    for (const json& s : row.value("secrets", json::array()))
        out.push_back(toHex(fromHex(s.get<std::string>())));
    for (const json& d : dumps)
        collectKeys(d, out);
    // Sorting before unique removes duplicates that come from both the SAM entries and the dumps.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string secretInLog(const std::string& log, const std::vector<std::string>& secrets)
{
    // Both the log and each form are lowered, so the match ignores case. The returned form keeps
    // upper case for the report.
    const std::string text = lower(log);
    for (const std::string& s : secrets) {
        const Bytes b = fromHex(s);
        // The three forms are run together, space-separated and colon-separated: "0AFF", "0A FF"
        // and "0A:FF".
        for (const std::string& form : {toHex(b), toHex(b, " "), toHex(b, ":")})
            if (text.find(lower(form)) != std::string::npos)
                return form;
    }
    return "";
}

TemplateRun::TemplateRun(json row) : m_row(std::move(row))
{
    // Every topic of the run lives under "acc/<template>/rfid", with "x" used when the row names
    // no template.
    m_base = "acc/" + m_row.value("template", std::string("x")) + "/rfid";
}

TemplateRun::~TemplateRun() = default;

namespace {

// A card image given in the row or named by its file under tests/.
json imageOf(const json& card)
{
    const json& image = card["image"];
    // A string names a JSON file under tests/. Anything else is used as the inline image.
    return image.is_string() ? loadTestJson(image.get<std::string>()) : image;
}

} // namespace

json TemplateRun::scenario() const
{
    json cards = json::array();
    const json& card = m_row["card"];
    json golden = {{"name", "card"}, {"kind", card["kind"]}, {"uid", card["uid"]}};
    // Placeholders are filled before sealing, so the MACs are computed over the real key bytes.
    // The blank card is never sealed.
    if (card.contains("image"))
        golden["image"] = sealed(m_row, withKeyNames(m_row, imageOf(card)));
    cards.push_back(golden);
    if (m_row.contains("blank")) {
        const json& b = m_row["blank"];
        json blank = {{"name", "blank"}, {"kind", b["kind"]}, {"uid", b["uid"]}};
        if (b.contains("image"))
            blank["image"] = withKeyNames(m_row, imageOf(b));
        cards.push_back(blank);
    }
    return {{"mode", "binary-crc"}, {"cards", cards}, {"sams", m_row.value("sams", json::array())}};
}

std::string TemplateRun::start(bool debug, bool copyLogToStderr)
{
    // The subscription is made before the node starts, so the watch also holds events that varnel
    // publishes while it comes up.
    if (!m_broker.start())
        return "mosquitto did not start: " + m_broker.log();
    auto sub = m_broker.subscribe(m_base + "/#");
    if (!sub)
        return "no subscription";
    m_watch = std::make_unique<TopicWatch>(std::move(sub));
    m_client = std::make_unique<RpcClient>(m_broker, "host");
    if (!m_client->connected())
        return "the host did not connect";

    VarnelNode::Options options;
    options.base = m_base;
    options.debug = debug;
    options.copyLogToStderr = copyLogToStderr;
    options.scenario = scenario();
    options.rfid = m_row.value("rfid", json::object());
    options.tcp = m_row.value("tcp", json::object());
    // Key files the format takes only from the system's key directories.
    const json keyFiles = m_row.value("keyFiles", json::object());
    // Each key file is placed below pexo/keys in the node's /opt tree, which is the only place the
    // format reads them from.
    for (auto it = keyFiles.begin(); it != keyFiles.end(); ++it)
        options.optFiles["pexo/keys/" + it.key()] = it.value();
    m_node = std::make_unique<VarnelNode>(m_broker);
    if (!m_node->start(options))
        return m_node->why();

    // Each SAM announced; the MIFARE SAMs unlocked with the model's master key.
    for (const json& s : m_row.value("sams", json::array())) {
        const int slot = s["slot"].get<int>();
        // The test waits up to 90 s for a "sam/found" naming this slot. A payload without a slot
        // reads as -1 and never matches.
        if (m_watch->next(m_base + "/sam/found", 90000, [&](const json& j) { return j.value("slot", -1) == slot; })
                .topic.empty())
            return "no \"sam/found\" for slot " + std::to_string(slot);
        const std::string kind = s.value("kind", std::string());
        if (kind != "av2")
            continue;
        const json key = {{"position", 0}, {"version", 0}, {"data", std::string(32, '0')}};
        bool unlocked = false;
        // There are up to 100 attempts with a 300 ms pause between them. A null answer from a
        // timed-out call counts as a failure.
        for (int i = 0; i < 100 && !unlocked; ++i) {
            unlocked = call("sam/unlock", {{"slot", slot}, {"key", key}})["completed"] == true;
            if (!unlocked)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!unlocked)
            return "the SAM in slot " + std::to_string(slot) + " was not unlocked";
    }
    return "";
}

json TemplateRun::call(const std::string& command, const json& payload, int timeoutMs)
{
    // A call that times out gives null, and an answer that is not JSON gives a discarded value.
    return m_client->callJson(m_base + "/" + command, payload, timeoutMs);
}

json TemplateRun::dump(const std::string& card)
{
    // The counter gives each dump its own file: the first dump of "card" goes to
    // "<dir>/card.1.dump.json".
    const std::string path = m_node->dir() + "/" + card + "." + std::to_string(++m_dumps) + ".dump.json";
    if (m_node->control("dump " + card + " " + path).rfind("OK", 0) != 0)
        return json();
    // A file that cannot be read or parsed gives a discarded value, not null.
    return json::parse(readFile(path), nullptr, false);
}

std::string TemplateRun::compareImage(const json& dumped, const json& named) const
{
    const json expected = withKeyNames(m_row, named);
    const SimDESFireImage::Sams sams = samModels(m_row.value("sams", json::array()));
    try {
        // The card kind in the row chooses the model. Only the DESFire path seals the expected
        // image before comparing.
        if (isDesfire(m_row["card"]["kind"].get<std::string>())) {
            auto card = SimDESFireImage::make(dumped, sams);
            return SimDESFireImage::compare(*card, sealed(m_row, expected), sams);
        }
        auto card = SimUltralightImage::make(dumped, sams);
        return SimUltralightImage::compare(*card, expected, sams);
    } catch (const std::exception& e) {
        return e.what();
    }
}

void TemplateRun::drain(const std::string& event)
{
    // With a zero timeout, each next() call makes one pass over the messages and then returns. The
    // loop ends when no untaken message remains.
    while (!m_watch->next(m_base + "/" + event, 0).topic.empty()) {
    }
}

bool TemplateRun::put(const std::string& card, const std::string& uid)
{
    // Only a "card/found" after this put counts.
    drain("card/found");
    if (m_node->control("put " + card).rfind("OK", 0) != 0)
        return false;
    // The test waits up to 60 s for a "card/found" whose uid equals the given one. Events for
    // other cards stay untaken.
    return !m_watch->next(m_base + "/card/found", 60000, [&](const json& j) { return j.value("uid", "") == uid; })
                .topic.empty();
}

bool TemplateRun::hideKeyFiles(bool hidden)
{
    const json keyFiles = m_row.value("keyFiles", json::object());
    bool ok = true;
    for (auto it = keyFiles.begin(); it != keyFiles.end(); ++it) {
        const std::string path = m_node->dir() + "/opt/pexo/keys/" + it.key();
        const std::string away = path + ".hidden";
        // Putting "&& ok" after the rename means every file is still tried after one fails. The
        // result is true only when all renames succeed, so hiding twice in a row gives false.
        ok = std::rename(hidden ? path.c_str() : away.c_str(), hidden ? away.c_str() : path.c_str()) == 0 && ok;
    }
    return ok;
}

bool TemplateRun::remove(const std::string& card)
{
    // The control answer must start with "OK".
    return m_node->control("remove " + card).rfind("OK", 0) == 0;
}

} // namespace acceptance
