/*
 * Builds a SimDESFire card from a JSON image, writes a card back out as JSON, and compares two
 * cards down to the first place where they part. make checks the top level, creates the card and
 * hands the PICC level (AID 0) and each application to readLevel. readLevel creates the level,
 * reads its files through readFile and then resolves its keys through SimKeySource against a
 * target that carries the UID, the factory key and the Harlo data found in file 2. dump walks the
 * card with dumpLevel and dumpFile. diff checks UID, PICC level and applications in that order,
 * and diffLevel and diffFile return at the first mismatch. A default Difference stands for
 * equality, while differ builds the unequal ones with a readable text.
 */
#include "sim/SimDESFireImage.h"

#include "sim/SimImageJson.h"

#include <algorithm>
#include <cstdio>

using namespace SimImageJson;

namespace {

using File = SimDESFire::File;
using KeyType = SimDESFire::KeyType;

// Indexed by File::type, so the order must stay 0 standard, 1 backup, 2 value, 3 linear, 4 cyclic:
// readFile takes the type from a name's position here, and dumpFile and diffFile print names from
// it.
const char* const FileKinds[] = {"standard", "backup", "value", "linear", "cyclic"};

// Inverse of keyType below; TDES breaks out of the switch to the shared final return, so the
// function returns a name on every path.
const char* keyTypeName(KeyType t)
{
    switch (t) {
    case KeyType::TK3DES:
        return "3K3DES";
    case KeyType::AES:
        return "AES";
    case KeyType::TDES:
        break;
    }
    return "TDES";
}

// Reads "keyType" with "TDES" as the default, so a level without the member is a TDES level; any
// other spelling goes to fail with the accepted names.
KeyType keyType(const json& level, const std::string& where)
{
    const std::string name = text(level, "keyType", where, "TDES");
    if (name == "TDES")
        return KeyType::TDES;
    if (name == "3K3DES")
        return KeyType::TK3DES;
    if (name == "AES")
        return KeyType::AES;
    fail(where + ".keyType", "unknown key type \"" + name + "\" (TDES, 3K3DES, AES)");
}

// Factory key length per key type: 24 bytes for 3K3DES, 16 for TDES and AES. It is the target's
// factory key for key resolution and the reference handed to describe when dumping.
SimDESFire::Bytes factoryKey(KeyType t)
{
    return SimDESFire::Bytes(t == KeyType::TK3DES ? 24 : 16, 0x00);
}

// Only 1 and 3 have their own names; every other comm value, 0 included, is written as "plain".
const char* commName(uint8_t comm)
{
    return comm == 1 ? "maced" : comm == 3 ? "enciphered" : "plain";
}

// Inverse of commName, with "plain" as the default; the numbers are the File::comm codes 0, 1 and
// 3.
uint8_t comm(const json& f, const std::string& where)
{
    const std::string name = text(f, "comm", where, "plain");
    if (name == "plain")
        return 0;
    if (name == "maced")
        return 1;
    if (name == "enciphered")
        return 3;
    fail(where + ".comm", "unknown communication \"" + name + "\" (plain, maced, enciphered)");
}

// Level name for difference texts, e.g. aid 0x123456 gives "application 0x123456" and aid 0 gives
// "PICC".
std::string aidName(uint32_t aid)
{
    if (aid == 0)
        return "PICC";
    char buf[32];
    std::snprintf(buf, sizeof buf, "application 0x%06X", aid);
    return buf;
}

// The six hex digits of the image's "aid" member, without prefix, e.g. 0x00A1B2 gives "00A1B2";
// the buffer holds six digits and the terminator.
std::string aidText(uint32_t aid)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06X", aid);
    return buf;
}

// "runs": {"<byte offset>": "<hex>", ...} over the data, for large files
// that hold a few bytes far apart.
void putRuns(const json& f, const std::string& where, SimDESFire::Bytes& data)
{
    // Runs are optional; without the member the data stays as "data" and the zero padding left it.
    if (!f.contains("runs"))
        return;
    const json& runs = f["runs"];
    if (!runs.is_object())
        fail(where + ".runs", "not an object of byte offsets");
    for (const auto& run : runs.items()) {
        const std::string at = where + ".runs." + run.key();
        // The member name is the offset and is checked against 0 to the data size, so an offset
        // equal to the size passes here and is caught below if any bytes follow.
        const int64_t offset = number(json(run.key()), at, 0, int64_t(data.size()));
        const SimDESFire::Bytes bytes = hex(run.value().is_string() ? run.value().get<std::string>() : "", at);
        // The whole run must fit: with a 32-byte file, offset 30 and three bytes give 33 > 32 and
        // fail.
        if (static_cast<size_t>(offset) + bytes.size() > data.size())
            fail(at, "runs past the file's size " + std::to_string(data.size()));
        std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    }
}

// Reads one file entry of an image. The "kind" default is no valid name, so a missing kind fails
// just as an unknown one does.
File readFile(const json& f, const std::string& where)
{
    File file;
    const std::string kind = text(f, "kind", where, "");
    const auto k = std::find_if(std::begin(FileKinds), std::end(FileKinds), [&](const char* n) { return kind == n; });
    if (k == std::end(FileKinds))
        fail(where + ".kind", "unknown file kind \"" + kind + "\" (standard, backup, value, linear, cyclic)");
    file.type = static_cast<uint8_t>(k - std::begin(FileKinds));
    file.comm = comm(f, where);
    // Access rights default to 0xEEEE, the same value as the File default.
    file.access = static_cast<uint16_t>(number(f, "access", where, 0, 0xFFFF, 0xEEEE));
    switch (file.type) {
    case 0:
    case 1: {
        // Each kind accepts only its own members, so a value file with "size" or a data file with
        // "records" is refused instead of ignored.
        onlyKeys(f, where, {"no", "kind", "comm", "access", "size", "data", "runs"});
        file.data = hexMember(f, "data", where);
        // The size defaults to the length of "data"; a given size may be larger, never smaller.
        const auto size = static_cast<size_t>(number(f, "size", where, 0, 0x1FFFFF, int64_t(file.data.size())));
        if (file.data.size() > size)
            fail(where + ".data", "longer than the file's size " + std::to_string(size));
        // Pads to the declared size, so data always has the full file length; putRuns relies on
        // this, since its bounds are the padded size.
        file.data.resize(size, 0x00);
        putRuns(f, where, file.data);
        break;
    }
    case 2:
        onlyKeys(f, where, {"no", "kind", "comm", "access", "lower", "upper", "value", "limitedCredit",
                            "limitedCreditValue", "freeGetValue"});
        file.lower = static_cast<int32_t>(number(f, "lower", where, INT32_MIN, INT32_MAX, 0));
        file.upper = static_cast<int32_t>(number(f, "upper", where, INT32_MIN, INT32_MAX, 0));
        file.value = static_cast<int32_t>(number(f, "value", where, INT32_MIN, INT32_MAX, 0));
        file.limitedCreditValue =
            static_cast<int32_t>(number(f, "limitedCreditValue", where, INT32_MIN, INT32_MAX, 0));
        file.limitedCreditEnabled = flag(f, "limitedCredit", where, false);
        file.freeGetValue = flag(f, "freeGetValue", where, false);
        // Needs lower <= value <= upper, e.g. lower 0, upper 100, value 150 fails.
        if (file.lower > file.upper || file.value < file.lower || file.value > file.upper)
            fail(where, "the value must lie within lower..upper");
        break;
    default: {
        onlyKeys(f, where, {"no", "kind", "comm", "access", "recordSize", "maxRecords", "records"});
        file.recordSize = static_cast<uint32_t>(number(f, "recordSize", where, 1, 0xFFFFFF, 0));
        // A cyclic file needs at least two records, a linear one at least one.
        file.maxRecords = static_cast<uint32_t>(number(f, "maxRecords", where, file.type == 4 ? 2 : 1, 0xFFFFFF, 0));
        // Both sizes are checked for presence after being read, as their defaults of 0 are no
        // usable file shape.
        if (!f.contains("recordSize") || !f.contains("maxRecords"))
            fail(where, "a record file needs \"recordSize\" and \"maxRecords\"");
        const json records = f.value("records", json::array());
        if (!records.is_array())
            fail(where + ".records", "a list of hex records, newest first, is needed");
        // A cyclic file keeps one record free, so a cyclic file with maxRecords 5 takes at most 4
        // image records, a linear one 5.
        const size_t usable = file.type == 4 ? file.maxRecords - 1 : file.maxRecords;
        if (records.size() > usable)
            fail(where + ".records", std::to_string(records.size()) + " records, the file holds " +
                                         std::to_string(usable));
        // The image lists the newest first; the model keeps the oldest first.
        for (size_t i = records.size(); i-- > 0;) {
            const std::string at = where + ".records[" + std::to_string(i) + "]";
            if (!records[i].is_string())
                fail(at, "hex text is needed");
            Bytes r = hex(records[i].get<std::string>(), at);
            if (r.size() > file.recordSize)
                fail(at, "longer than the record size " + std::to_string(file.recordSize));
            r.resize(file.recordSize, 0x00);
            file.records.push_back(r);
        }
        break;
    }
    }
    // Pending copies equal the committed state, so a freshly loaded card has no backup or value
    // change waiting for CommitTransaction.
    file.pendingData = file.data;
    file.pendingValue = file.value;
    return file;
}

// Keys, settings and files of one level (the PICC when aid is 0).
void readLevel(SimDESFire& card, uint32_t aid, const json& level, const std::string& where,
               const SimKeySource::Sams& sams)
{
    // Defaults for a level without members: TDES keys, key settings 0x0F and one key of source
    // "factory".
    const KeyType type = keyType(level, where);
    const auto settings = static_cast<uint8_t>(number(level, "keySettings", where, 0, 255, 0x0F));
    const json keys = level.value("keys", json::array({json{{"source", "factory"}}}));
    if (!keys.is_array() || keys.empty() || keys.size() > 14)
        fail(where + ".keys", "a list of 1 to 14 keys is needed");
    // The level must exist before files and keys are added to it; the key count fixes the size of
    // the key set that setKey fills below.
    card.addApplication(aid, settings, type, static_cast<int>(keys.size()));

    SimKeySource::Card target;
    target.uid = card.uid();
    target.factory = factoryKey(type);
    // Files are only read for applications; the PICC level's allowed members leave out "files".
    if (aid != 0) {
        const json files = level.value("files", json::array());
        if (!files.is_array())
            fail(where + ".files", "a list of files is needed");
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string at = where + ".files[" + std::to_string(i) + "]";
            if (!files[i].is_object() || !files[i].contains("no"))
                fail(at, "a file needs \"no\"");
            // File numbers run 0 to 31 and must be unique within the application.
            const auto no = static_cast<uint8_t>(number(files[i]["no"], at + ".no", 0, 31));
            if (card.application(aid).files.count(no))
                fail(at, "file " + std::to_string(no) + " appears twice");
            card.addFile(aid, no, readFile(files[i], at));
        }
        // The Harlo authentication takes key set, centre and diversification
        // input from file 2, as NFC::DESFire reads them.
        auto f2 = card.application(aid).files.find(2);
        // File 2 must hold at least 17 bytes, since the diversification input runs through byte
        // 16; with a shorter or missing file 2 the Harlo data stays unknown to key resolution.
        if (f2 != card.application(aid).files.end() && f2->second.data.size() >= 17) {
            const Bytes& d = f2->second.data;
            target.harlo.known = true;
            target.harlo.vkset = d[6];
            target.harlo.idCenter = d[7];
            target.harlo.div.assign(d.begin() + 9, d.begin() + 17);
        }
    }
    // Keys come after the files, so a key source can use the Harlo data from file 2; key i of the
    // list becomes key number i.
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string at = where + ".keys[" + std::to_string(i) + "]";
        const SimKeySource::Key k = SimKeySource::resolve(keys[i], at, target, sams);
        card.setKey(aid, static_cast<uint8_t>(i), k.value, k.version);
    }
}

json dumpFile(const File& f)
{
    // The index is clamped to 4, so a type above 4 is written as "cyclic" instead of reading past
    // the table.
    json j{{"kind", FileKinds[std::min<size_t>(f.type, 4)]},
           {"comm", commName(f.comm)},
           {"access", hexNumber(f.access, 4)}};
    switch (f.type) {
    case 0:
    case 1:
        // Only the committed bytes are written; pending backup data, pending values and pending
        // records are not part of the image.
        j["size"] = f.data.size();
        j["data"] = toHex(f.data);
        break;
    case 2:
        j["lower"] = f.lower;
        j["upper"] = f.upper;
        j["value"] = f.value;
        j["limitedCredit"] = f.limitedCreditEnabled;
        j["limitedCreditValue"] = f.limitedCreditValue;
        j["freeGetValue"] = f.freeGetValue;
        break;
    default: {
        j["recordSize"] = f.recordSize;
        j["maxRecords"] = f.maxRecords;
        json records = json::array();
        // Reverse order turns the model's oldest-first records into the image's newest-first list,
        // as readFile expects.
        for (auto it = f.records.rbegin(); it != f.records.rend(); ++it)
            records.push_back(toHex(*it));
        j["records"] = records;
        break;
    }
    }
    return j;
}

// Key settings, key type and keys of one level; dump adds "aid" and "files" for applications.
json dumpLevel(const SimDESFire::Application& app)
{
    json j{{"keySettings", hexNumber(app.settings, 2)}, {"keyType", keyTypeName(app.keyType)}};
    json keys = json::array();
    for (const auto& k : app.keys)
        keys.push_back(SimKeySource::describe(k.value, k.version, factoryKey(app.keyType)));
    j["keys"] = keys;
    return j;
}

std::string byteText(uint8_t a, uint8_t b)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, ": card 0x%02X, image 0x%02X", a, b);
    return buf;
}

template <class T>
std::string valueText(const T& a, const T& b)
{
    return ": card " + std::to_string(a) + ", image " + std::to_string(b);
}

// First differing byte of two byte strings, or -1; a length difference
// counts at the shorter one's end.
long firstDifference(const Bytes& a, const Bytes& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// A file of -1 means the level itself, e.g. aid 0x123456 with file 3 and text " size: card 32,
// image 16" reads "application 0x123456 file 3 size: card 32, image 16".
SimDESFireImage::Difference differ(uint32_t aid, int file, std::string text)
{
    SimDESFireImage::Difference d;
    d.equal = false;
    d.aid = aid;
    d.file = file;
    d.text = aidName(aid) + (file >= 0 ? " file " + std::to_string(file) : std::string()) + text;
    return d;
}

SimDESFireImage::Difference diffBytes(uint32_t aid, int file, int record, const Bytes& a, const Bytes& b)
{
    const long at = firstDifference(a, b);
    if (at < 0)
        return {};
    const std::string rec = record >= 0 ? " record " + std::to_string(record) : std::string();
    std::string what;
    // A byte inside both strings is shown with both values; a position at the end of one of them
    // means only the lengths differ, and the counts are shown instead.
    if (static_cast<size_t>(at) < a.size() && static_cast<size_t>(at) < b.size())
        what = rec + " byte " + std::to_string(at) + byteText(a[static_cast<size_t>(at)], b[static_cast<size_t>(at)]);
    else
        what = rec + " byte " + std::to_string(at) + ": card has " + std::to_string(a.size()) + " bytes, image " +
               std::to_string(b.size());
    auto d = differ(aid, file, what);
    d.record = record;
    d.byte = at;
    return d;
}

// Checks kind, communication and access first; only files of the same kind get compared member by
// member.
SimDESFireImage::Difference diffFile(uint32_t aid, int no, const File& a, const File& b)
{
    if (a.type != b.type)
        return differ(aid, no, std::string(" kind: card ") + FileKinds[std::min<size_t>(a.type, 4)] + ", image " +
                                   FileKinds[std::min<size_t>(b.type, 4)]);
    if (a.comm != b.comm)
        return differ(aid, no, std::string(" comm: card ") + commName(a.comm) + ", image " + commName(b.comm));
    if (a.access != b.access)
        return differ(aid, no, " access: card " + hexNumber(a.access, 4) + ", image " + hexNumber(b.access, 4));
    switch (a.type) {
    case 0:
    case 1:
        // Size is compared before the bytes, so the byte text of diffBytes only ever reports a
        // byte value mismatch for data files.
        if (a.data.size() != b.data.size())
            return differ(aid, no, " size" + valueText(a.data.size(), b.data.size()));
        return diffBytes(aid, no, -1, a.data, b.data);
    case 2:
        if (a.lower != b.lower)
            return differ(aid, no, " lower" + valueText(a.lower, b.lower));
        if (a.upper != b.upper)
            return differ(aid, no, " upper" + valueText(a.upper, b.upper));
        if (a.limitedCreditEnabled != b.limitedCreditEnabled)
            return differ(aid, no, " limitedCredit" + valueText(int(a.limitedCreditEnabled), int(b.limitedCreditEnabled)));
        if (a.freeGetValue != b.freeGetValue)
            return differ(aid, no, " freeGetValue" + valueText(int(a.freeGetValue), int(b.freeGetValue)));
        if (a.limitedCreditValue != b.limitedCreditValue)
            return differ(aid, no, " limitedCreditValue" + valueText(a.limitedCreditValue, b.limitedCreditValue));
        // The value comes last, after the limits and credit settings; pending values and debits
        // are not compared.
        if (a.value != b.value)
            return differ(aid, no, " value" + valueText(a.value, b.value));
        return {};
    default:
        if (a.recordSize != b.recordSize)
            return differ(aid, no, " recordSize" + valueText(a.recordSize, b.recordSize));
        if (a.maxRecords != b.maxRecords)
            return differ(aid, no, " maxRecords" + valueText(a.maxRecords, b.maxRecords));
        // Records are compared newest first, indexing from each list's end, so record 0 in the
        // text is the newest, as in the image; e.g. a card with three records and an image with
        // two compares the two newest and, if they match, reports "records: card 3, image 2".
        for (size_t i = 0; i < std::min(a.records.size(), b.records.size()); ++i) {
            auto d = diffBytes(aid, no, static_cast<int>(i), a.records[a.records.size() - 1 - i],
                               b.records[b.records.size() - 1 - i]);
            if (!d.equal)
                return d;
        }
        if (a.records.size() != b.records.size())
            return differ(aid, no, " records" + valueText(a.records.size(), b.records.size()));
        return {};
    }
}

SimDESFireImage::Difference diffLevel(uint32_t aid, const SimDESFire::Application& a,
                                      const SimDESFire::Application& b)
{
    // Order of checks: key settings, key type, key count, then each key's value before its
    // version, then files.
    if (a.settings != b.settings)
        return differ(aid, -1, " keySettings: card " + hexNumber(a.settings, 2) + ", image " + hexNumber(b.settings, 2));
    if (a.keyType != b.keyType)
        return differ(aid, -1, std::string(" keyType: card ") + keyTypeName(a.keyType) + ", image " +
                                   keyTypeName(b.keyType));
    if (a.keys.size() != b.keys.size())
        return differ(aid, -1, " keys" + valueText(a.keys.size(), b.keys.size()));
    for (size_t i = 0; i < a.keys.size(); ++i) {
        // Key bytes are not shown: which key it is matters, not its value.
        if (a.keys[i].value != b.keys[i].value)
            return differ(aid, -1, " key " + std::to_string(i) + ": the values differ");
        if (a.keys[i].version != b.keys[i].version)
            return differ(aid, -1, " key " + std::to_string(i) + " version" +
                                       valueText(int(a.keys[i].version), int(b.keys[i].version)));
    }
    // Files the image has and the card lacks are reported before files the card has beyond the
    // image; contents are compared in ascending file number, the map's order.
    for (const auto& f : b.files)
        if (!a.files.count(f.first))
            return differ(aid, f.first, ": missing on the card");
    for (const auto& f : a.files) {
        auto other = b.files.find(f.first);
        if (other == b.files.end())
            return differ(aid, f.first, ": not in the image");
        auto d = diffFile(aid, f.first, f.second, other->second);
        if (!d.equal)
            return d;
    }
    return {};
}

} // namespace

std::shared_ptr<SimDESFire> SimDESFireImage::make(const json& image, const Sams& sams)
{
    const std::string where = "image";
    // Unknown top-level members are refused; "comment" is accepted and never read.
    onlyKeys(image, where, {"card", "uid", "picc", "applications", "comment"});
    const std::string kind = text(image, "card", where, "desfireEV1");
    if (kind != "desfireEV1" && kind != "desfireEV2")
        fail(where + ".card", "unknown card \"" + kind + "\" (desfireEV1, desfireEV2)");
    Bytes uid = hexMember(image, "uid", where);
    // The UID member is read first and replaced by the default UID when absent; either way it must
    // be 7 bytes.
    if (!image.contains("uid"))
        uid = SimDESFire::DefaultUid;
    if (uid.size() != 7)
        fail(where + ".uid", "a UID has 7 bytes");
    auto card = std::make_shared<SimDESFire>(
        kind == "desfireEV2" ? SimDESFire::Generation::EV2 : SimDESFire::Generation::EV1, uid);

    // Without "picc" the PICC level gets readLevel's defaults.
    const json picc = image.value("picc", json::object());
    onlyKeys(picc, where + ".picc", {"keySettings", "keyType", "keys"});
    readLevel(*card, 0, picc, where + ".picc", sams);
    // readLevel allows up to 14 keys, so the single PICC key is checked after it.
    if (card->application(0).keys.size() != 1)
        fail(where + ".picc.keys", "the PICC level has one key");

    const json apps = image.value("applications", json::array());
    if (!apps.is_array())
        fail(where + ".applications", "a list of applications is needed");
    for (size_t i = 0; i < apps.size(); ++i) {
        const std::string at = where + ".applications[" + std::to_string(i) + "]";
        onlyKeys(apps[i], at, {"aid", "keySettings", "keyType", "keys", "files"});
        if (!apps[i].contains("aid") || !apps[i]["aid"].is_string())
            fail(at, "an application needs \"aid\" as hex text");
        const Bytes aidBytes = hex(apps[i]["aid"].get<std::string>(), at + ".aid");
        if (aidBytes.size() != 3)
            fail(at + ".aid", "an AID has 3 bytes");
        // AID bytes are taken most significant first, e.g. "123456" gives 0x123456.
        const uint32_t aid = static_cast<uint32_t>(aidBytes[0] << 16 | aidBytes[1] << 8 | aidBytes[2]);
        if (aid == 0)
            fail(at + ".aid", "AID 000000 is the PICC level");
        if (card->hasApplication(aid))
            fail(at + ".aid", "application " + aidText(aid) + " appears twice");
        // The ID list includes the PICC level, so with 28 applications already present it has 29
        // entries and the next application fails.
        if (card->applicationIds().size() > 28)
            fail(at, "a card holds 28 applications");
        readLevel(*card, aid, apps[i], at, sams);
    }
    return card;
}

std::shared_ptr<SimDESFire> SimDESFireImage::fromFile(const std::string& path, const Sams& sams)
{
    // The one-argument readFile loads the JSON from path; the two-argument readFile above reads
    // one file entry.
    return make(readFile(path), sams);
}

SimDESFireImage::json SimDESFireImage::dump(const SimDESFire& card)
{
    // The "picc" member carries no AID, and no "comment" member is written.
    json j{{"card", card.generation() == SimDESFire::Generation::EV2 ? "desfireEV2" : "desfireEV1"},
           {"uid", toHex(card.uid())},
           {"picc", dumpLevel(card.application(0))}};
    json apps = json::array();
    // applicationIds yields the PICC first, which is skipped here as it is already written;
    // applications follow in ascending AID order.
    for (uint32_t aid : card.applicationIds()) {
        if (aid == 0)
            continue;
        const SimDESFire::Application& app = card.application(aid);
        json a = dumpLevel(app);
        a["aid"] = aidText(aid);
        json files = json::array();
        for (const auto& f : app.files) {
            json fj = dumpFile(f.second);
            fj["no"] = f.first;
            files.push_back(fj);
        }
        a["files"] = files;
        apps.push_back(a);
    }
    j["applications"] = apps;
    return j;
}

void SimDESFireImage::save(const SimDESFire& card, const std::string& path)
{
    writeFile(path, dump(card));
}

SimDESFireImage::Difference SimDESFireImage::diff(const SimDESFire& card, const SimDESFire& expected)
{
    // The UID is compared first and reported without a level name.
    if (card.uid() != expected.uid()) {
        Difference d;
        d.equal = false;
        d.text = "UID: card " + toHex(card.uid()) + ", image " + toHex(expected.uid());
        return d;
    }
    Difference d = diffLevel(0, card.application(0), expected.application(0));
    if (!d.equal)
        return d;
    const auto mine = card.applicationIds(), theirs = expected.applicationIds();
    // This list includes AID 0; an application the card lacks is reported before one the image
    // lacks.
    for (uint32_t aid : theirs)
        if (!card.hasApplication(aid))
            return differ(aid, -1, ": missing on the card");
    for (uint32_t aid : mine) {
        if (aid == 0)
            continue;
        if (!expected.hasApplication(aid))
            return differ(aid, -1, ": not in the image");
        d = diffLevel(aid, card.application(aid), expected.application(aid));
        if (!d.equal)
            return d;
    }
    return {};
}

// Builds the expected card from the image after withUid has been applied with this card's UID,
// then compares the two cards.
SimDESFireImage::Difference SimDESFireImage::diff(const SimDESFire& card, const json& image, const Sams& sams)
{
    return diff(card, *make(withUid(image, card.uid()), sams));
}

// Returns only the text of the first difference found.
std::string SimDESFireImage::compare(const SimDESFire& card, const json& image, const Sams& sams)
{
    return diff(card, image, sams).text;
}
