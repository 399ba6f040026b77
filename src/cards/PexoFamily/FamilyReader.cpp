/*
 * Shared base for the Pexo DESFire readers: it creates the card and its application from a layout,
 * reads under key 1, and writes through prepared data sections, value files and cyclic logs.
 * Creation tells a fresh card from a card already taken over, which it formats, and from an
 * application a torn create left behind, which it finishes. Key 0 is changed last, so its state
 * shows how far creation got. A full read stores the result as m_activeCard, which writes rely on
 * to tell changed sections, credit from debit and new log entries. After a commit, finishWrite
 * merges the written keys into the active card; any failure drops it.
 */
#include "cards/PexoFamily/FamilyReader.h"

#include "cards/Vek/CardReader.h"

#include "cards/DESFireKeySettings.h"

#include "cards/PexoFamily/Fields.h"

#include "Vastrel/Clock.h"
#include "Vastrel/String.h"

#include <algorithm>
#include <stdexcept>

namespace Pexo {

using Level = Log::Level;
using NFC::DESFire;

FamilyReader::FamilyReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                           uint32_t aid, std::vector<FileEntry> layout)
    : DESFireCardReader(name, std::move(tag), std::move(sam)), m_aid(aid), m_layout(std::move(layout))
{
}

// Without a SAM nothing can be diversified, so creation stops before any card command.
std::shared_ptr<RFID::Card> FamilyReader::createCard(bool vekTest)
{
    log(Level::Info, "Creating Card.");
    const double start = Clock::millis();
    if (!m_sam) {
        setError("create", "No active SAM");
        return nullptr;
    }
    clearCache();

    // On a Vek card the other application stays; only ours is created or finished, and the card
    // master settings are repaired if a torn create left them.
    if (vekTest && Vek::CardReader::identify(m_desfire)) {
        log(Level::Warning, "WARN: Vek card detected");
        if (findApplicationId(m_aid)) {
            // Present after a create that was torn: finished here, or
            // proved whole before the create answers success.
            if (!finishApplication())
                return nullptr;
            logDuration(start);
            // A create ends with a read of no log records, which also makes the new card the
            // active one.
            return read(0, 0);
        }
        // A create torn before the card master settings leaves our master
        // key on a card that still lets anyone create applications.
        if (wantedPiccSettings() && selectApplication(0) &&
            authenticate(0, PiccEntry, true, Diversified, false, 0) && !finishPiccSettings())
            return nullptr;
    } else {
        // The default-key test runs at the card level, whatever application
        // a read before left selected (identify selected it already).
        if (!vekTest && !selectApplication(0))
            return nullptr;
        // Authentication with the default key at card level works only on a card not yet taken
        // over.
        if (authenticate(0, Bytes())) {
            log(Level::Info, "New card detected. Writing card master settings.");
            if (!writeMasterSettings())
                return nullptr;
        } else {
            log(Level::Info, "WARN: Card already initialized. Formatting card.");
            // A card already taken over is authenticated with the diversified PICC key, given the
            // wanted settings, then formatted before the application is written again.
            if (!selectApplication(0) || !authenticate(0, PiccEntry, true, Diversified, false, 0) ||
                !finishPiccSettings() || !format())
                return nullptr;
        }
    }
    if (!writeApplication())
        return nullptr;
    logDuration(start);
    return read(0, 0);
}

// The card becomes active only when selection, authentication and the whole body succeed; the
// caller gets a clone, and m_activeCard keeps its own copy.
std::shared_ptr<RFID::Card> FamilyReader::readCard(uint8_t usageFile, unsigned int usageLogs, uint8_t topupFile,
                                                   unsigned int topupLogs, const ReadBody& body)
{
    auto card = RFID::Card::make(m_tag, m_name);
    log(Level::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid))
        return nullptr;
    // Log counts are capped at the records present, so readLogRecords is never asked for more than
    // the file holds. For example, 32 wanted with 7 held reads 7.
    const unsigned long usage = recordsHeld(usageFile, usageLogs);
    const unsigned long topup = recordsHeld(topupFile, topupLogs);
    if (!authenticateKey(1) || !body(card->data(), usage, topup))
        return nullptr;

    logDuration(start);
    m_activeCard = card;
    return card->clone();
}

// A write needs an active card to compare with, so without one a full read without logs runs
// first. If that fails, nothing is written.
bool FamilyReader::beginWrite(double& start)
{
    if (!m_activeCard && !read(0, 0))
        return false;
    log(Level::Info, "Writing Card.");
    start = Clock::millis();
    return true;
}

std::shared_ptr<RFID::Card> FamilyReader::finishWrite(bool ok, double start, const VariantMap& data,
                                                      const std::vector<std::string>& sections,
                                                      const std::function<void(VariantMap&)>& adjust)
{
    if (!ok || !commitTransaction()) {
        // What reached the card before the failure is not known here.
        dropActiveCard();
        return nullptr;
    }

    logDuration(start);
    // Starts from the active card's data and replaces only the written sections; adjust may then
    // change the merged map.
    VariantMap next = afterWrite(data, sections);
    if (adjust)
        adjust(next);
    m_activeCard->setData(next);
    return m_activeCard->clone();
}

// Authenticates with the factory key, changes the card master key to the diversified PICC entry,
// then reselects and authenticates with the new key, since the change ends the old session.
bool FamilyReader::takeOverPicc()
{
    if (!authenticate(0, FactoryEntry, true, 0x00, false, 0))
        return false;
    if (!changeKeyPICC(0x23, 0, true, FactoryEntry, 0, PiccEntry, 0))
        return false;
    return selectApplication(0) && authenticate(0, PiccEntry, true, Diversified, false, 0);
}

// An empty result means the card master settings are left alone; finishPiccSettings then succeeds
// without a command.
std::optional<DESFire::KeySettings1> FamilyReader::wantedPiccSettings() const
{
    return RFID::desfireKeySettings(false);
}

bool FamilyReader::writeMasterSettings()
{
    if (!takeOverPicc())
        return false;
    DESFire::KeySettings1 settings = *wantedPiccSettings();
    return changeKeySettings(settings);
}

bool FamilyReader::finishPiccSettings()
{
    const std::optional<DESFire::KeySettings1> wanted = wantedPiccSettings();
    return !wanted || settleKeySettings(*wanted);
}

// Every file is created enciphered with the layout's access word; a kind outside the four leaves
// it uncreated and fails.
bool FamilyReader::createFile(const FileEntry& f)
{
    const auto comm = DESFire::Enciphered;
    switch (f.kind) {
    case FileEntry::Standard:
        return createDataFile(f.no, f.size, comm, f.access);
    case FileEntry::Backup:
        return createBackupDataFile(f.no, f.size, comm, f.access);
    case FileEntry::Value:
        return createValueFile(f.no, f.initial, f.lower, f.upper, comm, f.access, false, false);
    case FileEntry::Cyclic:
        return createCyclicRecordFile(f.no, f.size, f.maxRecords, comm, f.access);
    }
    return false;
}

// Created with the default key 0, so the files are made under it before changeApplicationKeys
// replaces the keys and writeInitialContent fills them.
bool FamilyReader::writeApplication()
{
    if (!createApplication(m_aid, 3, false) || !selectApplication(m_aid) || !authenticate(0, Bytes()))
        return false;
    for (const FileEntry& f : m_layout)
        if (!createFile(f))
            return false;
    return changeApplicationKeys(false) && writeInitialContent();
}

bool FamilyReader::changeApplicationKeys(bool resumed)
{
    // The application's keys are still the factory key; the authenticated
    // key 0 is changed last. A create taken up again finds some changed.
    if (!authenticate(0, FactoryEntry, true, 0x00, false, 0))
        return false;
    for (uint8_t n = 1; n <= 2; ++n) {
        const uint8_t entry = static_cast<uint8_t>(AppKeyEntry + n);
        // Authenticating key n with its diversified entry shows whether an earlier create already
        // changed it. Either way the session is left, so the application is reselected and key 0
        // authenticated again before any change.
        if (resumed) {
            const bool changed = authenticate(n, entry, true, Diversified, false, 0);
            if (!selectApplication(m_aid) || !authenticate(0, FactoryEntry, true, 0x00, false, 0))
                return false;
            if (changed)
                continue;
        }
        if (!changeKeyPICC(0x22, n, false, FactoryEntry, 0, entry, 0))
            return false;
    }
    // Changing key 0 last means an application whose key 0 is still the factory key may lack files
    // or keys, which finishApplication relies on.
    if (!changeKeyPICC(0x23, 0, false, FactoryEntry, 0, AppKeyEntry, 0))
        return false;
    // Reselecting ends the session of the old key 0 before the new keys are proved.
    if (!selectApplication(m_aid))
        return false;
    return proveApplicationKeys();
}

// Succeeds only if keys 0, 1 and 2 all authenticate with their diversified entries, leaving key 2
// as the authenticated key.
bool FamilyReader::proveApplicationKeys()
{
    return authenticate(0, AppKeyEntry, true, Diversified, false, 0) &&
           authenticate(1, AppKeyEntry + 1, true, Diversified, false, 0) &&
           authenticate(2, AppKeyEntry + 2, true, Diversified, false, 0);
}

bool FamilyReader::finishApplication()
{
    // Key 0 changes last: under its own key the files and the other keys
    // are made, and only the content may be missing.
    if (!selectApplication(m_aid))
        return false;
    // A diversified key 0 means files and keys are done, so only the initial content can be
    // missing.
    if (authenticate(0, AppKeyEntry, true, Diversified, false, 0)) {
        if (!proveApplicationKeys())
            return false;
        bool missing = false;
        if (!initialContentMissing(missing))
            return false;
        if (!missing) {
            log(Level::Warning, "WARN: Application already present. Skipping creation.");
            return true;
        }
        log(Level::Warning, "WARN: Application already present without its initial content. Writing it.");
        return writeInitialContent();
    }
    log(Level::Warning, "WARN: Application already present, not finished by an earlier create. Finishing it.");
    // Key 0 still the factory key: missing layout files are created, then each key is changed
    // unless it already authenticates as diversified.
    if (!selectApplication(m_aid) || !authenticate(0, FactoryEntry, true, 0x00, false, 0))
        return false;
    Bytes ids;
    if (!getFileIds(ids))
        return false;
    for (const FileEntry& f : m_layout)
        if (std::find(ids.begin(), ids.end(), f.no) == ids.end() && !createFile(f))
            return false;
    return changeApplicationKeys(true) && writeInitialContent();
}

bool FamilyReader::finishPresentApplication(bool& stateBlank)
{
    clearCache();
    // Key 2 reads the state file as well as key 1, and proving the keys
    // ends with it.
    return finishApplication() && authenticateKey(2) && stateFileBlank(stateBlank);
}

// Blank only if the read returned the whole state file and every byte is zero; a short read counts
// as not blank. A layout without file 0 is an error.
bool FamilyReader::stateFileBlank(bool& blank)
{
    const auto state = std::find_if(m_layout.begin(), m_layout.end(), [](const FileEntry& f) { return f.no == 0; });
    if (state == m_layout.end()) {
        setError("readCardState", "No state file in the layout");
        return false;
    }
    Bytes bytes;
    if (!readDataFile(0, state->size, bytes, 0, true))
        return false;
    blank = bytes.size() == state->size && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    return true;
}

// Application key n uses SAM entry AppKeyEntry + n, the same pairing proveApplicationKeys uses.
bool FamilyReader::authenticateKey(uint8_t key)
{
    return authenticate(key, static_cast<uint8_t>(AppKeyEntry + key), false, Diversified, false, 0);
}

// Zero wanted sends no card command. A failed settings query also gives 0, so the log is simply
// not read and the read does not fail.
unsigned long FamilyReader::recordsHeld(uint8_t file, unsigned long wanted)
{
    if (wanted == 0)
        return 0;
    DESFire::FileSettings settings;
    if (!getFileSettings(file, settings))
        return 0;
    return std::min<unsigned long>(wanted, settings.currentRecords);
}

// The decoded map is stored at "section/index", for example "usageLog/3". An empty record or a
// decoder exception fails with the operation's name.
bool FamilyReader::readLogRecord(VariantMap& data, uint8_t file, const std::string& section, unsigned long index,
                                 const RecordDecoder& decode, const std::string& operation, unsigned long recordSize)
{
    Bytes record;
    if (!readRecord(file, index, recordSize, record, true))
        return false;
    // The card does not hold that record: nothing to decode.
    if (record.empty()) {
        setError(operation, String::format("No record %lu in file %u", index, file));
        return false;
    }
    try {
        data.set(section + "/" + std::to_string(index), decode(record));
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    return true;
}

bool FamilyReader::readLogRecords(VariantMap& data, uint8_t file, const std::string& section,
                                  unsigned long count, const RecordDecoder& decode, const std::string& operation,
                                  unsigned long recordSize)
{
    // With no records asked for, no "_size" is written, which activeRecords treats as nothing
    // known.
    if (count == 0)
        return true;
    for (unsigned long i = 0; i < count; ++i)
        if (!readLogRecord(data, file, section, i, decode, operation, recordSize))
            return false;
    // "_size" is set only after every record has been read, so a failed read leaves no count.
    data[section + "/_size"] = Variant(count);
    return true;
}

// Adds nothing and succeeds when the section is unchanged or absent; an encoder exception becomes
// the section's error before any card command.
bool FamilyReader::prepareSection(const DataSection& section, const VariantMap& data, std::vector<FileWrite>& out)
{
    if (!dataChanged(section.file, section.size, section.key, data))
        return true;
    FileWrite w;
    w.section = &section;
    try {
        w.bytes = section.encode(data);
    } catch (const std::exception& e) {
        setError(section.operation, e.what());
        return false;
    }
    out.push_back(std::move(w));
    return true;
}

bool FamilyReader::applySection(const FileWrite& w)
{
    const DataSection& s = *w.section;
    // CurrentKey writes under whatever key is authenticated at that moment.
    if (s.writeKey != CurrentKey && !authenticateKey(static_cast<uint8_t>(s.writeKey)))
        return false;
    return writeDataFile(s.file, s.size, w.bytes, 0, true, false, Bytes());
}

bool FamilyReader::writeDataSection(const DataSection& section, const VariantMap& data)
{
    std::vector<FileWrite> w;
    if (!prepareSection(section, data, w))
        return false;
    return w.empty() || applySection(w.front());
}

// The key follows the direction from the active card's balance, or from 0 without one. For
// example, 500 to 300 is a change of -200 and a debit under key 1, while 300 to 500 is a credit
// under key 2. The difference is taken as unsigned and cast, which keeps its sign for values up to
// 0x7FFFFFFF.
bool FamilyReader::writeBalance(uint8_t file, uint32_t value)
{
    const uint32_t current = m_activeCard ? static_cast<uint32_t>(m_activeCard->data().get("balance").toUInt()) : 0;
    const int32_t change = static_cast<int32_t>(value - current);
    if (change == 0)
        return true;
    return authenticateKey(change < 0 ? 1 : 2) && writeValueFile(file, value);
}

// An absent key leaves out empty and succeeds; a value the 32-bit number cannot take becomes the
// operation's error.
bool FamilyReader::prepareValue(const char* operation, const std::string& key, uint8_t file, const VariantMap& data,
                                std::optional<uint32_t>& out)
{
    out.reset();
    if (!data.exists(key)) {
        log(Level::Info, "Skipping file          : id=%02x", file);
        return true;
    }
    try {
        out = Fields::number(data, key, 32);
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return false;
    }
    return true;
}

// Only Int or UInt entries count; anything else gives nullopt, which checkValueChange treats as
// nothing to compare.
std::optional<uint32_t> FamilyReader::activeValue(const std::string& key) const
{
    if (!m_activeCard || !m_activeCard->data().exists(key))
        return std::nullopt;
    const Variant& v = m_activeCard->data()[key];
    if (v.type() != Variant::Type::Int && v.type() != Variant::Type::UInt)
        return std::nullopt;
    return static_cast<uint32_t>(v.toUInt());
}

namespace {

// Whether an access nibble of a DESFire access word lets key through (0xE:
// free; 0xF: never).
bool rightAllows(unsigned right, int key)
{
    return right == 0xE || right == static_cast<unsigned>(key);
}

// Whether the access word lets key credit or debit the file; CurrentKey
// stands for key 1 or 2, whichever the write has authenticated then.
bool keyMay(uint16_t access, bool credit, int key)
{
    // An unknown key must work either way, so both key 1 and key 2 need the right.
    if (key == FamilyReader::CurrentKey)
        return keyMay(access, credit, 1) && keyMay(access, credit, 2);
    const unsigned read = access >> 12 & 0xF, write = access >> 8 & 0xF, readWrite = access >> 4 & 0xF;
    // DESFire: a credit needs the read-and-write right, a debit any of the
    // read, write and read-and-write rights.
    if (credit)
        return rightAllows(readWrite, key);
    return rightAllows(read, key) || rightAllows(write, key) || rightAllows(readWrite, key);
}

} // namespace

bool FamilyReader::checkValue(const char* operation, const std::string& key, const std::string& given, uint8_t file,
                              std::optional<uint32_t> current, uint32_t value, int debitKey, int creditKey)
{
    const FileEntry* f = layoutEntry(file);
    // A file outside the layout skips the bounds check. For example, 0x80000000 for a file bounded
    // by 0x7FFFFFFF fails here.
    if (f && (value < f->lower || value > f->upper)) {
        setError(operation, String::format("Invalid value for '%s': %s (file %u holds %u to %u)", key.c_str(),
                                           Log::cut(given).c_str(), static_cast<unsigned>(file), f->lower, f->upper));
        return false;
    }
    return checkValueChange(operation, key, given, file, current, value, debitKey, creditKey);
}

bool FamilyReader::checkValueChange(const char* operation, const std::string& key, const std::string& given,
                                    uint8_t file, std::optional<uint32_t> current, uint32_t value, int debitKey,
                                    int creditKey)
{
    const FileEntry* f = layoutEntry(file);
    // An unknown current value or an unchanged one needs no right.
    if (!f || !current || *current == value)
        return true;
    const bool credit = value > *current;
    const int k = credit ? creditKey : debitKey;
    // For example, raising a value file with access 0x1FF0 fails: its read-and-write nibble is
    // 0xF.
    if (keyMay(f->access, credit, k))
        return true;
    setError(operation, String::format("Invalid value for '%s': %s (a %s of file %u, which its access rights refuse)",
                                       key.c_str(), Log::cut(given).c_str(), credit ? "credit" : "debit",
                                       static_cast<unsigned>(file)));
    return false;
}

// First entry with that number, or null when the layout has none.
const FileEntry* FamilyReader::layoutEntry(uint8_t file) const
{
    for (const FileEntry& f : m_layout)
        if (f.no == file)
            return &f;
    return nullptr;
}

// No "_size" means the log is left alone and succeeds with no records. Records are encoded highest
// index first, and empty entries are skipped.
bool FamilyReader::prepareLog(const LogFormat& logFormat, const VariantMap& data, LogEntries& out)
{
    const std::string section = logFormat.section;
    out.logFormat = &logFormat;
    out.records.clear();
    if (!data.exists(section + "/_size"))
        return true;
    try {
        const uint32_t count = Fields::number(data, section + "/_size", 32);
        // A map read back holds the records the file holds, and a write adds
        // at most as many again: a longer list is no host's.
        const unsigned long held = recordsFileHolds(logFormat.file);
        // For example, a 10-record cyclic file holds 9, so up to 18 entries pass. A file that is
        // not cyclic holds 0, so any nonzero count fails.
        if (count > 2 * held)
            throw std::invalid_argument(String::format(
                "Invalid value for '%s/_size': %s (a write gives at most %lu entries: the %lu records the log holds "
                "and as many new ones)",
                section.c_str(), data[section + "/_size"].toString().c_str(), 2 * held, held));
        // Highest index first: entry 0 ends as the newest record.
        for (uint32_t i = count; i-- > 0;) {
            const VariantMap entry = data.get(section + "/" + std::to_string(i)).toMap();
            if (entry.empty()) {
                log(Level::Info, "Skipping file          : id=%02x", logFormat.file);
                continue;
            }
            out.records.push_back(logFormat.encode(entry));
        }
    } catch (const std::exception& e) {
        setError(logFormat.operation, e.what());
        return false;
    }
    // The records the active card shows tell before the first card command
    // which entries are new; settleLog asks the card when it shows none.
    std::vector<Bytes> held;
    // Kept as text only for the error message in checkAppended.
    out.size = data[section + "/_size"].toString();
    out.fresh.clear();
    out.settled = false;
    // Without held records from the active card, settled stays false and settleLog asks the card;
    // otherwise the new entries and their count are checked now.
    return !activeRecords(logFormat, held) || settleAgainst(out, held);
}

// Appends the new entries to fresh and checks there are no more than the file holds.
bool FamilyReader::settleAgainst(LogEntries& entries, const std::vector<Bytes>& held)
{
    for (const Bytes* r : freshEntries(entries.records, held))
        entries.fresh.push_back(*r);
    entries.settled = true;
    return checkAppended(entries, entries.fresh.size());
}

// False when the active card shows no records; an entry its encoder rejects is left out of held.
bool FamilyReader::activeRecords(const LogFormat& logFormat, std::vector<Bytes>& held) const
{
    const std::string section = logFormat.section;
    held.clear();
    // A count of 0 says nothing: a read may have asked for no records.
    if (!m_activeCard || !m_activeCard->data().exists(section + "/_size") ||
        m_activeCard->data()[section + "/_size"].toUInt() == 0)
        return false;
    const VariantMap& active = m_activeCard->data();
    const uint64_t count = active[section + "/_size"].toUInt();
    for (uint64_t i = 0; i < count; ++i) {
        try {
            held.push_back(logFormat.encode(active.get(section + "/" + std::to_string(i)).toMap()));
        } catch (const std::exception&) {
            // Not a record this reader could have read: nothing to compare.
        }
    }
    return true;
}

// Returned pointers point into records, so records must outlive the result. Two equal entries
// missing from held are both kept.
std::vector<const FamilyReader::Bytes*> FamilyReader::freshEntries(const std::vector<Bytes>& records,
                                                                   const std::vector<Bytes>& held)
{
    std::vector<const Bytes*> fresh;
    for (const Bytes& r : records)
        if (std::find(held.begin(), held.end(), r) == held.end())
            fresh.push_back(&r);
    return fresh;
}

// For example, 12 new records for a log holding 9 fail before anything is appended.
bool FamilyReader::checkAppended(const LogEntries& entries, size_t fresh)
{
    const LogFormat& logFormat = *entries.logFormat;
    // More new records than the file holds would push the first of them out
    // again, one card command each.
    const unsigned long held = recordsFileHolds(logFormat.file);
    if (fresh <= held)
        return true;
    const std::string section = logFormat.section;
    setError(logFormat.operation,
             String::format("Invalid value for '%s/_size': %s (%zu new records, the log holds %lu)", section.c_str(),
                            entries.size.c_str(), fresh, held));
    return false;
}

// A cyclic file of maxRecords records keeps maxRecords - 1. A file that is not cyclic, or not in
// the layout, gives 0.
unsigned long FamilyReader::recordsFileHolds(uint8_t file) const
{
    for (const FileEntry& f : m_layout)
        if (f.no == file && f.kind == FileEntry::Cyclic)
            // A cyclic record file keeps one of its records free for the next write.
            return f.maxRecords > 0 ? f.maxRecords - 1 : 0;
    return 0;
}

// Goes through the card's transaction like the other writes; nothing is committed here.
bool FamilyReader::appendRecord(const LogFormat& logFormat, const Bytes& record)
{
    if (logFormat.key != CurrentKey && !authenticateKey(static_cast<uint8_t>(logFormat.key)))
        return false;
    return writeRecord(logFormat.file, logFormat.recordSize, record, true, false);
}

// Nothing to do when prepareLog already compared against the active card or there are no entries.
bool FamilyReader::settleLog(LogEntries& entries)
{
    if (entries.settled || entries.records.empty())
        return true;
    const LogFormat& logFormat = *entries.logFormat;
    // An entry equal to a record the card holds is one a read gave and is
    // not appended again.
    std::vector<Bytes> held;
    // Up to 32 records are read back; the key is authenticated only when at least one is there.
    const unsigned long count = recordsHeld(logFormat.file, 32);
    if (count && logFormat.key != CurrentKey && !authenticateKey(static_cast<uint8_t>(logFormat.key)))
        return false;
    for (unsigned long i = 0; i < count; ++i) {
        Bytes r;
        if (!readRecord(logFormat.file, i, logFormat.recordSize, r, true))
            return false;
        if (!r.empty())
            held.push_back(r);
    }
    entries.fresh.clear();
    return settleAgainst(entries, held);
}

bool FamilyReader::appendLog(LogEntries& entries)
{
    if (!settleLog(entries))
        return false;
    const LogFormat& logFormat = *entries.logFormat;
    for (size_t i = 0; i < entries.fresh.size(); ++i) {
        if (!appendRecord(logFormat, entries.fresh[i]))
            return false;
        // The last record goes with the write's own commit.
        if (i + 1 < entries.fresh.size() && !commitTransaction())
            return false;
    }
    return true;
}

bool FamilyReader::writeLogEntries(const LogFormat& logFormat, const VariantMap& data)
{
    LogEntries e;
    return prepareLog(logFormat, data, e) && appendLog(e);
}

// The entry is copied to index 0 of a one-entry map and encoded through prepareLog. The encoded
// record from records is appended, with no commit here.
bool FamilyReader::writeLogEntry(const LogFormat& logFormat, const VariantMap& data, unsigned long index)
{
    const std::string section = logFormat.section;
    VariantMap one;
    one.set(section + "/0", data.get(section + "/" + std::to_string(index)));
    one[section + "/_size"] = Variant(1u);
    LogEntries e;
    if (!prepareLog(logFormat, one, e))
        return false;
    return e.records.empty() || appendRecord(logFormat, e.records.front());
}

// A section that is null in data keeps the active card's content. Otherwise every key of data
// equal to the section key or starting with it and a slash replaces the active entry; for example,
// "product0" brings "product0/status".
VariantMap FamilyReader::afterWrite(const VariantMap& data, const std::vector<std::string>& sections) const
{
    VariantMap next = m_activeCard->data();
    for (const std::string& key : sections) {
        if (data.get(key).isNull())
            continue; // the map held nothing: the card kept its own
        next.erase(key);
        for (const std::string& k : data.keys())
            if (k == key || k.compare(0, key.size() + 1, key + "/") == 0)
                next[k] = data[k];
    }
    return next;
}

// Stored as unsigned int; the value file is read with the same flag as the data reads.
bool FamilyReader::readValue(uint8_t file, const std::string& key, VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(file, value, true))
        return false;
    data[key] = Variant(static_cast<unsigned int>(value));
    return true;
}

// Empty text or text not ten characters long becomes the epoch with a warning, as does a year
// before 1900. Ten characters that fail to parse throw, and encode's caller records that as the
// writer's error.
Date FamilyReader::extractBirthdate(const std::string& text) const
{
    const Date epoch(1900, 1, 1);
    const std::string epochText = epoch.toString(Fields::DateFormat);
    if (text.empty()) {
        log(Level::Warning, "Birthdate is empty. Setting to %s", epochText.c_str());
        return epoch;
    }
    if (text.size() != 10) {
        log(Level::Warning, "Birthdate is invalid. Setting to %s", epochText.c_str());
        return epoch;
    }
    Date date;
    if (!date.tryFromString(text, Fields::DateFormat))
        throw std::invalid_argument("Invalid value for 'info/passengerBirthDate': " + Log::cut(text));
    if (date.year() < 1900) {
        log(Level::Warning, "Birthdate is less than epoch. Setting to %s", epochText.c_str());
        return epoch;
    }
    return date;
}

void FamilyReader::logDuration(double start) const
{
    log(Level::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

} // namespace Pexo
