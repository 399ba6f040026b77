/*
 * Keeps the SAMs of one reader in a map by slot number, finds new ones and drops silent ones in
 * probe sweeps, and announces each change through the samFound, samRemoved and samChanged signals.
 * A SAM found in a slot is turned on, personalised from key store files when its mode or template
 * asks for it (after fetching files from the HSM host over FTP), and then unlocked with cached
 * keys; the key that works is cached under the slot number and saved. Each slot's enabled flag is
 * one character of a status string, mirrored in a status file that only the first manager of the
 * process creates or repairs, and only when SAMs are local. The map and its remote prefixes change
 * under m_mutex and the flags under m_statusMutex; where both are held, m_mutex is taken first.
 * Host requests go through executeSamCommand, which handles unlock, personalize, enable and
 * disable itself and hands every other command to a handler for the SAM's kind.
 */
#include "sam/SAMManager.h"

#include "Vastrel/Clock.h"
#include "Vastrel/FtpClient.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"
#include "nfc/ISO7816.h"
#include "nfc/Reader.h"
#include "nfc/SAM.h"
#include "rfid/Config.h"
#include "remote_sam/HarloMqttHandler.h"
#include "remote_sam/MqttHandler.h"
#include "sam/Harlosam.h"
#include "sam/RemoteSams.h"
#include "sam/Secrets.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <list>

namespace RFID {

namespace {

using Level = Log::Level;

// The first manager of the process handles the status file.
std::atomic<bool> AfterRestart{true};

// Guards Latest, which probe() sets and latest() reads from any thread.
std::mutex LatestMutex;
// Weak, so it never keeps a manager alive; latest() returns empty once that manager is gone.
std::weak_ptr<SAMManager> Latest;

// The default flags: every slot enabled ('1'). A disabled slot holds '0'.
const std::string AllEnabled(SAMManager::MaxStatusSlots, '1');

const char* presence(bool present) { return present ? "Present" : "Not Present"; }

// The first line of the file, at most MaxStatusSlots characters, the
// newline counting as one; false when nothing could be read.
bool readStatusLine(FILE* file, std::string& line)
{
    // fgets stores at most MaxStatusSlots characters plus the NUL. A line of exactly
    // MaxStatusSlots flags fills the buffer and leaves its newline unread; a shorter line keeps
    // its newline, and that newline counts toward the length.
    char buffer[SAMManager::MaxStatusSlots + 1] = {};
    if (!std::fgets(buffer, sizeof buffer, file))
        return false;
    // strlen stops at the first NUL, so a NUL byte in the file ends the line there.
    line.assign(buffer, std::strlen(buffer));
    return true;
}

// Writes the whole text through a temporary name and renames it over path,
// so a failed write keeps the old contents. 0, or 1 when the temporary file
// cannot be opened, 2 when writing or renaming fails.
int writeWholeFile(const std::string& path, const std::string& text)
{
    // The temporary file sits beside the target, so the rename stays within one directory.
    const std::string tmp = path + ".tmp";
    FILE* file = std::fopen(tmp.c_str(), "w");
    if (!file)
        return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose is checked separately: buffered data may only fail to reach the file on close.
    const bool closed = std::fclose(file) == 0;
    // The rename is attempted only after a complete write and close; on any failure the temporary
    // file is removed and the old file is left as it was.
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return 2;
    }
    return 0;
}

// A downloaded key store may replace a local one only when personalisation
// could use it: it loads whole, and every key it would write carries three
// 16-byte values (a current master key, only used to authenticate, a 16- or
// 24-byte key A).
bool checkKeyStoreFile(const std::string& path, std::string& why)
{
    // A throwaway store: it only checks the file, and nothing of it is kept.
    KeyStore store;
    if (!store.load(path)) {
        why = "not a readable key store";
        return false;
    }
    for (const auto& key : store.keys()) {
        bool good;
        // Only the length of the current master key's first value is checked, because it is used
        // only to authenticate. Every other key needs values 0, 1 and 2 of 16 bytes each, matching
        // the rule behind personalize's 306.
        if (key->id() == "cur/MSK") {
            good = key->data(0).size() == 16 || key->data(0).size() == 24;
        } else {
            good = true;
            for (int i = 0; i < 3; ++i)
                good = good && key->data(i).size() == 16;
        }
        if (!good) {
            why = String::format("key %s has a key value of the wrong length", key->id().c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- logging

void SAMManager::log(Level level, const char* format, ...)
{
    // The prefix is joined to the format itself, so the arguments still line up with the caller's
    // conversions.
    const std::string prefixed = std::string("[SAMManager] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void SAMManager::log(Level level, const std::string& text)
{
    Log::print(level, "[SAMManager] " + text);
}

// ---------------------------------------------------------------- construction

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config)
    : m_reader(std::move(reader)), m_config(config), m_statuses(AllEnabled)
{
    // The key cache file is read before the status file and the secrets. A partial load keeps the
    // keys it read, and their count is logged.
    if (Utils::fileExists(KeyCacheFile) && !m_keyCache.load(KeyCacheFile))
        log(Level::Error, "ERROR: Key cache '%s' not read completely; %d key(s) kept", KeyCacheFile,
            int(m_keyCache.size()));

    // exchange makes exactly one manager take this path, even when several are built on different
    // threads at once; setAfterRestart(true) lets the next manager take it again.
    if (AfterRestart.exchange(false)) {
        checkReadStatusFile();
    } else {
        // A later manager takes the flags the file holds now; only the first
        // one creates or repairs the file.
        FILE* file = std::fopen(StatusFile, "r");
        if (file) {
            loadStatusFromFile(file);
            std::fclose(file);
        }
    }

    // Adds the unlock keys from the secrets to the cache read above.
    loadKeys();
    // Only logs whether each slot is occupied; SAMs enter the map later, in probe().
    probeSlots();
}

SAMManager::~SAMManager()
{
    // Events raised while the remote threads wind down go out directly.
    m_announcer = nullptr;
    // Its handlers use this manager's members: they end before any goes.
    if (m_remote)
        m_remote->client().close();
}

std::shared_ptr<SAMManager> SAMManager::latest()
{
    std::lock_guard<std::mutex> lock(LatestMutex);
    return Latest.lock();
}

void SAMManager::setAfterRestart(bool afterRestart)
{
    AfterRestart = afterRestart;
}

int SAMManager::numberOfSlots() const
{
    // Without a reader there are no slots, so every loop over slots does nothing.
    return m_reader ? m_reader->numberOfSlots() : 0;
}

void SAMManager::probeSlots()
{
    const int count = numberOfSlots();
    log(Level::Info, "Number of Slots   : %d", count);
    for (int i = 0; i < count; ++i)
        log(Level::Info, "SAM Slot #%d       : %s", i, presence(!m_reader->isSlotEmpty(i)));
}

// ---------------------------------------------------------------- the map

std::vector<std::shared_ptr<SAM>> SAMManager::sams() const
{
    // Returns a copy, so callers can walk it without holding m_mutex and can still call findSAM or
    // removeSAM, which lock the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<SAM>> out;
    out.reserve(m_sams.size());
    for (const auto& entry : m_sams)
        out.push_back(entry.second);
    return out;
}

std::shared_ptr<SAM> SAMManager::sam(int slot) const
{
    return findSAM(slot);
}

std::shared_ptr<SAM> SAMManager::findSAM(int slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sams.find(slot);
    return it == m_sams.end() ? nullptr : it->second;
}

std::shared_ptr<SAM> SAMManager::findSAM(const std::string& uid) const
{
    // info() locks the SAM's own mutex while m_mutex is held, so the order is always the manager's
    // mutex, then the SAM's.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_sams)
        if (entry.second->info().uid == uid)
            return entry.second;
    return nullptr;
}

std::vector<bool> SAMManager::slots() const
{
    const int count = numberOfSlots();
    std::vector<bool> out;
    // A negative count from the reader is treated as zero.
    out.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        out.push_back(findSAM(i) != nullptr);
    return out;
}

bool SAMManager::isSamPresent(int slot) const
{
    return findSAM(slot) != nullptr;
}

std::shared_ptr<SAM> SAMManager::activeSam() const
{
    // A negative slot means no SAM has been unlocked yet. The slot may hold a SAM other than the
    // one unlocked if that one was replaced since.
    const int slot = m_activeSlot.load();
    return slot < 0 ? nullptr : findSAM(slot);
}

void SAMManager::addSAM(std::shared_ptr<SAM> sam)
{
    if (!sam)
        return;
    // Read before taking m_mutex; info() takes the SAM's own lock.
    const SAM::Info info = sam->info();
    std::string displacedPrefix;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sams.count(info.slot))
            log(Level::Warning, "SAM already exists. Overwritting.");
        log(Level::Info, "\n%s", info.toString().c_str());
        // operator[] leaves an empty pointer for a new slot, and looking that up finds no prefix.
        // For an occupied slot, the displaced SAM's remote prefix is dropped and kept so the
        // response filter can be updated once the lock is released.
        auto displaced = m_remotePrefixes.find(m_sams[info.slot]);
        if (displaced != m_remotePrefixes.end()) {
            displacedPrefix = displaced->second;
            m_remotePrefixes.erase(displaced);
        }
        m_sams[info.slot] = sam;
        // statusFlag takes m_statusMutex while m_mutex is held. A '0' flag disables the new SAM;
        // otherwise the SAM keeps its own enabled state.
        if (statusFlag(info.slot) == '0') {
            log(Level::Warning, "The SAM was found disabled ===> Update SAM status to 'disabled'");
            sam->setStatus(false);
        }
    }
    // Runs outside m_mutex, and gets an empty string when no remote SAM was displaced.
    updateResponseFilter(displacedPrefix);
}

bool SAMManager::removeSAM(std::shared_ptr<SAM> sam)
{
    if (!sam)
        return false;
    std::string prefix;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // eraseSAM expects m_mutex to be held by the caller.
        if (!eraseSAM(sam, prefix))
            return false;
    }
    updateResponseFilter(prefix);
    return true;
}

bool SAMManager::eraseSAM(const std::shared_ptr<SAM>& sam, std::string& prefix)
{
    // The SAM is matched by pointer identity in its slot, not by uid, so a SAM that replaced it
    // there is left in place.
    auto it = m_sams.find(sam->info().slot);
    // Another thread may have stored a new SAM there since the caller looked.
    if (it == m_sams.end() || it->second != sam)
        return false;
    m_sams.erase(it);
    auto remote = m_remotePrefixes.find(sam);
    if (remote != m_remotePrefixes.end()) {
        prefix = remote->second;
        m_remotePrefixes.erase(remote);
    }
    return true;
}

std::shared_ptr<SAM> SAMManager::turnOnSAM(int slot)
{
    if (!m_reader)
        return nullptr;
    std::shared_ptr<NFC::SAM> nfc = m_reader->turnOnSam(slot);
    if (!nfc)
        return nullptr;
    // Building the SAM reads its identity, which sends commands to a local SAM.
    return std::make_shared<SAM>(nfc);
}

void SAMManager::announce(Signal<std::shared_ptr<SAM>>& signal, const std::shared_ptr<SAM>& sam, const char* name)
{
    // Once peers are served, every event goes out on the announcing thread,
    // in order: many are raised on the client's callback thread, which must
    // not wait for the listeners.
    if (RemoteSams* remote = m_announcer.load()) {
        // sam is copied into the call, which keeps the SAM alive until it runs. The manager and
        // the signal are captured by reference and must outlive it; the destructor stops new
        // hand-offs and closes the client.
        remote->announce([this, &signal, sam, name] { emit(signal, sam, name); });
        return;
    }
    emit(signal, sam, name);
}

void SAMManager::emit(Signal<std::shared_ptr<SAM>>& signal, const std::shared_ptr<SAM>& sam, const char* name)
{
    try {
        // A throwing handler is logged, so it cannot end the sweep or the remote thread that
        // raised the event.
        signal.emit(sam);
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s handler failed: %s", name, e.what());
    }
}

// One sweep. It records itself as latest, removes known SAMs that no longer answer, starts or
// checks MQTT, retries the SAMs that were set aside, and then scans every reader slot for SAMs
// that are not yet in the map.
void SAMManager::probe()
{
    {
        std::lock_guard<std::mutex> lock(LatestMutex);
        Latest = weak_from_this();
    }

    for (const auto& known : sams()) {
        if (known->check())
            continue;
        // A local slot that lost its SAM is watched like one found by
        // checkFailedSlots; this sweep tries it first.
        std::shared_ptr<NFC::SAM> nfc = known->nfcSam();
        // A SAM with an ISO7816 link sits in a reader slot. It gets a retry time SlotRetryMs
        // ahead, so checkFailedSlots does not also turn it on before then.
        if (nfc && nfc->iso7816())
            m_failedSlots[known->info().slot] = Clock::monotonicMillis() + SlotRetryMs;
        // Remote SAMs carry a prefix and leave through dropSilentRemoteSAM; local ones are simply
        // erased.
        const bool removed = remotePrefix(known).empty() ? removeSAM(known) : dropSilentRemoteSAM(known);
        if (removed)
            announce(samRemoved, known, "samRemoved");
    }

    try {
        // A failure here is logged, and the sweep goes on with the local slots.
        initMqtt();
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
    }
    retrySetAsideSAMs();

    const int count = numberOfSlots();
    for (int slot = 0; slot < count; ++slot) {
        // A reader slot is probed also while a remote SAM has its number:
        // a SAM found there takes the number back.
        std::shared_ptr<SAM> known = findSAM(slot);
        // A slot that is empty, or held by a remote SAM, is probed.
        if (known && remotePrefix(known).empty())
            continue;
        std::shared_ptr<SAM> found;
        try {
            // initializeSAM returns a SAM whenever the slot turns on, even one that could not be
            // unlocked.
            found = initializeSAM(slot);
        } catch (const std::exception& e) {
            // Settings of the wrong type, say; the next sweep tries again.
            log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        }
        if (!found)
            continue;
        // The remote SAM holding this number is removed and announced before the found SAM takes
        // its place.
        if (known && removeSAM(known))
            announce(samRemoved, known, "samRemoved");
        // Back in its slot: no longer watched as a failed one.
        m_failedSlots.erase(slot);
        addSAM(found);
        announce(samFound, found, "samFound");
    }
}

// Watches slots whose local SAM stopped answering. Every known local SAM whose link reports
// failure is marked as due now. Each watched slot whose SAM still answers, or whose SAM is remote,
// is dropped from the watch; otherwise the silent SAM is removed and announced. When a slot's
// retry time has passed, a turn-on is tried, and a SAM that turns on is prepared, added and
// announced. Returns whether the map changed.
bool SAMManager::checkFailedSlots()
{
    for (const auto& known : sams()) {
        std::shared_ptr<NFC::SAM> nfc = known->nfcSam();
        std::shared_ptr<NFC::ISO7816> link = nfc ? nfc->iso7816() : nullptr;
        // count() keeps the retry time of a slot that is already watched, so a failed link does
        // not reset its wait.
        if (link && link->failed() && !m_failedSlots.count(known->info().slot))
            m_failedSlots[known->info().slot] = 0;
    }
    bool changed = false;
    for (auto it = m_failedSlots.begin(); it != m_failedSlots.end();) {
        const int slot = it->first;
        if (std::shared_ptr<SAM> known = findSAM(slot)) {
            std::shared_ptr<NFC::SAM> nfc = known->nfcSam();
            // A remote SAM under this number is not ours to check.
            if (!nfc || !nfc->iso7816() || known->check()) {
                it = m_failedSlots.erase(it);
                continue;
            }
            log(Level::Warning, "WARN: SAM in slot #%d does not answer", slot);
            if (removeSAM(known)) {
                announce(samRemoved, known, "samRemoved");
                changed = true;
            }
            // Zero makes the slot due at once, so the turn-on below runs in this same pass.
            it->second = 0;
        }
        // A retry time of 0 is always due; any other value waits until the monotonic clock reaches
        // it.
        if (Clock::monotonicMillis() < it->second) {
            ++it;
            continue;
        }
        // The next retry time is set before trying, so a failed turn-on waits a full SlotRetryMs.
        it->second = Clock::monotonicMillis() + SlotRetryMs;
        // Quietly: an empty slot is tried once a second.
        std::shared_ptr<SAM> found = turnOnSAM(slot);
        if (!found) {
            ++it;
            continue;
        }
        log(Level::Info, "SAM found again in slot #%d", slot);
        std::shared_ptr<SAM> ready;
        try {
            ready = prepareSAM(slot, found);
        } catch (const std::exception& e) {
            // Settings of the wrong type, say; the next try starts again.
            log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        }
        if (!ready) {
            ++it;
            continue;
        }
        // Erased before adding, so the slot is no longer watched once its SAM is back in the map.
        it = m_failedSlots.erase(it);
        addSAM(ready);
        announce(samFound, ready, "samFound");
        changed = true;
    }
    return changed;
}

// ---------------------------------------------------------------- enabled flags

bool SAMManager::isLocalSAM() const
{
    try {
        // SAMs are local when no samServer topics are configured.
        return m_config.samServer().topics.empty();
    } catch (const std::exception& e) {
        // A "samServer" of the wrong form: keep no flags rather than stop.
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        return false;
    }
}

char SAMManager::statusFlag(int slot) const
{
    // Slots outside the string read as enabled.
    if (slot < 0 || slot >= MaxStatusSlots)
        return '1';
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_statuses[size_t(slot)];
}

void SAMManager::setStatusFlag(int slot, char flag)
{
    // Slots outside the string are ignored.
    if (slot < 0 || slot >= MaxStatusSlots)
        return;
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_statuses[size_t(slot)] = flag;
}

std::string SAMManager::statuses() const
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_statuses;
}

// Takes the line only when its length is exactly MaxStatusSlots; anything else resets every flag
// to enabled and returns false. For example, a file holding two flags and a newline gives a
// three-character line, refused unless MaxStatusSlots is three.
bool SAMManager::loadStatusFromFile(FILE* file)
{
    std::string line;
    if (!file || !readStatusLine(file, line)) {
        log(Level::Error, "INTERNAL ERROR - FAILED TO READ statuses from 'SAMstatuses' FILE! ===> Starting with "
                          "deafult status 'enabled'");
    } else if (line.size() != size_t(MaxStatusSlots)) {
        log(Level::Error,
            "INTERNAL ERROR - statuses found in 'SAMstatuses' file was: %d. Should be: %d ===> Starting with deafult "
            "status 'enabled'",
            int(line.size()), MaxStatusSlots);
    } else {
        log(Level::Info, "'SAMstatuses' file successfully read: %s", line.c_str());
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_statuses = line;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_statuses = AllEnabled;
    return false;
}

void SAMManager::initStatusFile()
{
    // Writes the all-enabled string without a trailing newline.
    switch (writeWholeFile(StatusFile, AllEnabled)) {
    case 0:
        break;
    case 1:
        log(Level::Error, "INTERNAL ERROR - FAILED TO OPEN TO INIT 'SAMstatuses' FILE!");
        break;
    default:
        log(Level::Error, "INTERNAL ERROR - FAILED TO INIT 'SAMstatuses' FILE!");
        break;
    }
}

// Flags start all enabled and are replaced by the file's flags when the file is valid. The file is
// created or rewritten only when SAMs are local; with remote SAMs, a missing file is left for a
// reader with local SAMs to create.
void SAMManager::checkReadStatusFile()
{
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_statuses = AllEnabled;
    }
    FILE* file = std::fopen(StatusFile, "r");
    if (file) {
        const bool valid = loadStatusFromFile(file);
        std::fclose(file);
        // An invalid samServer setting makes isLocalSAM false, so the file is then left untouched.
        if (!valid && isLocalSAM())
            initStatusFile();
    } else if (isLocalSAM()) {
        initStatusFile();
    } else {
        log(Level::Info, "Status file will be initialized from reader with local SAMs");
    }
}

// Rewrites the whole status line with one flag changed. The in-memory flag follows only after the
// file write succeeds, so a failed write leaves both as they were.
bool SAMManager::UpdateStatusFile(int slot, bool enabled)
{
    if (slot < 0 || slot >= MaxStatusSlots) {
        log(Level::Error, "INTERNAL ERROR - Received slot: %d > MAX slots: %d", slot, MaxStatusSlots);
        return false;
    }
    FILE* file = std::fopen(StatusFile, "r");
    if (!file) {
        log(Level::Error, "INTERNAL ERROR - CAN NOT OPEN 'SAMstatuses' FILE!");
        return false;
    }
    std::string content;
    const bool read = readStatusLine(file, content);
    std::fclose(file);
    if (!read) {
        log(Level::Error, "INTERNAL ERROR - Can not read status values from 'SAMstatuses' file!");
        return false;
    }
    // A file cut short behind our back gets the missing slots enabled, so
    // that the flag lands at its own position.
    if (!content.empty() && content.back() == '\n' && content.size() <= size_t(slot))
        content.pop_back();
    if (content.size() <= size_t(slot))
        content.resize(size_t(slot) + 1, '1');
    const char flag = enabled ? '1' : '0';
    content[size_t(slot)] = flag;
    switch (writeWholeFile(StatusFile, content)) {
    case 0:
        break;
    case 1:
        log(Level::Error, "INTERNAL ERROR - CAN NOT OPEN 'SAMstatuses' FILE!");
        return false;
    default:
        log(Level::Error, "INTERNAL ERROR - Can not write status value to 'SAMstatuses' file!");
        return false;
    }
    setStatusFlag(slot, flag);
    return true;
}

bool SAMManager::setEnabledStatus(const std::shared_ptr<SAM>& sam, bool enabled)
{
    if (!sam)
        return false;
    // Without local SAMs no flag is kept: there is nothing to do.
    if (!isLocalSAM())
        return true;
    const int slot = sam->info().slot;
    // No change: no file write and no announcement, but still reported as a success.
    if (sam->isEnabled() == enabled) {
        log(Level::Info, enabled ? "SAM %d already enabled" : "SAM %d already disabled", slot);
        return true;
    }
    log(Level::Info, enabled ? "Enabling SAM %d" : "Disabling SAM %d", slot);
    if (!UpdateStatusFile(slot, enabled))
        return false;
    setStatusFlag(slot, enabled ? '1' : '0');
    sam->setStatus(enabled);
    // samChanged is announced only after the file and the SAM both hold the new state.
    announce(samChanged, sam, "samChanged");
    return true;
}

bool SAMManager::handleEnableStatus(std::shared_ptr<SAM> sam)
{
    return setEnabledStatus(sam, true);
}

bool SAMManager::handleDisableStatus(std::shared_ptr<SAM> sam)
{
    return setEnabledStatus(sam, false);
}

// NoActiveSAM when the slot is empty, DeviceIOError when the status file cannot be updated.
Error SAMManager::setSamStatus(int slot, bool enabled)
{
    std::shared_ptr<SAM> sam = findSAM(slot);
    if (!sam)
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    if (!isLocalSAM()) {
        // Succeeds without doing anything, as hosts expect; the log says why.
        log(Level::Warning, "WARN: SAM %d not %s: SAM statuses are kept only with local SAMs", slot,
            enabled ? "enabled" : "disabled");
        return Error();
    }
    if (!(enabled ? handleEnableStatus(sam) : handleDisableStatus(sam)))
        return Error(Error::DeviceIOError, "Internal Error");
    return Error();
}

Error SAMManager::enableSam(int slot)
{
    return setSamStatus(slot, true);
}

Error SAMManager::disableSam(int slot)
{
    return setSamStatus(slot, false);
}

// ---------------------------------------------------------------- keys and unlocking

void SAMManager::cacheKey(const std::string& id, const std::shared_ptr<Key>& key)
{
    // The cache renames what it stores; the caller's key keeps its own id.
    m_keyCache.add(id, std::make_shared<Key>(*key));
}

void SAMManager::saveKeyCache()
{
    // A failed save is logged by the store and keeps the old file.
    m_keyCache.save(KeyCacheFile);
}

void SAMManager::loadKeys()
{
    // Added in name order, whatever order the secrets return them in.
    std::vector<Secrets::UnlockKey> keys = Secrets::current().unlockKeys();
    std::sort(keys.begin(), keys.end(),
              [](const Secrets::UnlockKey& a, const Secrets::UnlockKey& b) { return a.name < b.name; });
    for (const auto& k : keys)
        m_keyCache.add(k.name, std::make_shared<Key>(k.position, k.version, k.value));
    log(Level::Info, "Cached Keys       : %d", int(m_keyCache.size()));
}

Error SAMManager::unlockSAM(std::shared_ptr<SAM> sam, std::shared_ptr<Key> key, int attempts)
{
    if (!sam)
        return Error(Error::NoActiveSAM, "");
    // Zero or a negative count still makes one attempt.
    attempts = std::max(attempts, 1);
    const int slot = sam->info().slot;
    Error last;
    for (int i = 1; i <= attempts; ++i) {
        log(Level::Info, "Unlocking SAM in slot #%d (attempt %d of %d)", slot, i, attempts);
        // Always on logical channel 0.
        last = sam->unlock(0, key);
        if (!last) {
            // Only a successful unlock changes the active slot.
            m_activeSlot = slot;
            log(Level::Info, "SAM unlocked. Adding key to cache for slot #%d", slot);
            // Cached under the slot number, so prepareSAM tries this key first the next time this
            // slot is prepared.
            cacheKey(std::to_string(slot), key);
            saveKeyCache();
            return Error();
        }
        log(Level::Error, "ERROR: %s", last.what().c_str());
    }
    // After every attempt fails, the error of the last attempt is returned.
    return last;
}

// Takes the target template from the configuration. A configuration error leaves the target empty,
// so an AV2 SAM with a known template is then left alone. Any mode other than AV1 or AV2 returns
// false.
bool SAMManager::isPersonalizationRequired(std::shared_ptr<SAM> sam)
{
    if (!sam)
        return false;
    const SAM::Info info = sam->info();
    if (info.mode == "AV1") {
        log(Level::Warning, "WARN: SAM is in AV1 mode. Attempting auto-personalize.");
        return true;
    }
    if (info.mode != "AV2")
        return false;
    if (info.templateName == "Unknown") {
        log(Level::Warning, "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize.");
        return true;
    }
    // Without a target template a personalised SAM is left as it is;
    // otherwise it would be personalised again at every start.
    std::string target;
    try {
        target = m_config.hsm().templateName;
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
    }
    if (!target.empty() && info.templateName != target) {
        log(Level::Warning, "WARN: SAM is in AV2 mode with mismatching template. Attempting auto-personalize.");
        log(Level::Info, "Current template : %s", info.templateName.c_str());
        log(Level::Info, "Target  template : %s", Log::cut(target).c_str());
        return true;
    }
    return false;
}

std::shared_ptr<SAM> SAMManager::initializeSAM(int slot)
{
    log(Level::Info, "Turning on SAM in slot #%d", slot);
    std::shared_ptr<SAM> sam = turnOnSAM(slot);
    if (!sam) {
        log(Level::Error, "ERROR: Could not turn on SAM in slot #%d", slot);
        return nullptr;
    }
    return prepareSAM(slot, sam);
}

// After the personalisation step, an unlocked SAM is returned as it is. Otherwise the key cached
// for this slot is tried, then every cached key in the order ids() gives, each for UnlockAttempts
// attempts, until one works. The SAM is returned even when it stays locked.
std::shared_ptr<SAM> SAMManager::prepareSAM(int slot, std::shared_ptr<SAM> sam)
{
    if (isPersonalizationRequired(sam) && handleAutoPersonalize(sam))
        return sam;

    if (sam->info().unlocked)
        return sam;

    const std::string slotId = std::to_string(slot);
    if (std::shared_ptr<Key> cached = m_keyCache.find(slotId)) {
        log(Level::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %d", slot, cached->position(),
            cached->version(), slot);
        // An empty Error means success, so this returns as soon as the slot's own key unlocks the
        // SAM.
        if (!unlockSAM(sam, cached, UnlockAttempts))
            return sam;
    }
    for (const std::string& id : m_keyCache.ids()) {
        std::shared_ptr<Key> key = m_keyCache.find(id);
        if (!key)
            continue;
        log(Level::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %s", slot, key->position(),
            key->version(), id.c_str());
        // Stops at the first key that unlocks the SAM.
        if (!unlockSAM(sam, key, UnlockAttempts))
            break;
    }
    return sam;
}

// ---------------------------------------------------------------- personalisation

Error SAMManager::handleAutoPersonalize(std::shared_ptr<SAM> sam)
{
    // The download result is not checked: files already in the directory are used either way.
    const std::string dir = m_config.samKeyStorePath();
    downloadFromHsm(dir);

    log(Level::Info, "Checking for key store files in : %s", dir.c_str());
    const std::list<std::string> files = Utils::listFiles(dir, "*.dat");
    log(Level::Info, "Found %d key store file(s)", int(files.size()));

    Error result;
    bool personalised = false;
    for (const std::string& path : files) {
        log(Level::Info, "Found key store file : %s", path.c_str());
        // Skips the file named KeyCacheFile, so the cache is never used as a store and never
        // deleted here.
        if (Utils::getFilenameFromFilepath(path) == KeyCacheFile) {
            log(Level::Warning, "WARN: Will not process : %s", path.c_str());
            continue;
        }
        KeyStore store;
        if (!store.load(path)) {
            log(Level::Error, "ERROR: Failed to load key store file");
            continue;
        }
        // Later files are still tried after a success, so each of them may personalise the SAM
        // again.
        result = sam->personalize(0, store);
        if (result) {
            log(Level::Error, "ERROR: Failed to personalize SAM");
            continue;
        }
        personalised = true;
        // Unlock keys are cached under their own ids, so prepareSAM can try them on later starts.
        for (const auto& key : store.findAny("SUK*").keys()) {
            log(Level::Info, "Adding unlock key to cache : %s", key->id().c_str());
            cacheKey(key->id(), key);
        }
        saveKeyCache();
        log(Level::Info, "SAM personalization success. Removing key store file : %s", path.c_str());
        // Only a file that personalised the SAM is deleted; the others stay for the next try.
        Utils::deleteFile(path);
    }
    // A later file that does not fit the SAM just personalised must not
    // undo that success.
    return personalised ? Error() : result;
}

// Returns false on a configuration error, an empty host, any refused file or any exception.
// Returns true when every listed file was accepted, including when the list is empty.
bool SAMManager::downloadFromHsm(const std::string& localDir)
{
    Config::HSM hsm;
    try {
        hsm = m_config.hsm();
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        return false;
    }
    if (hsm.host.empty()) {
        log(Level::Debug, "HSM Host is empty. Skipping download from HSM.");
        return false;
    }

    std::string pending; // a download not yet checked, removed on failure
    bool allAccepted = true;
    try {
        FtpClient ftp;
        ftp.setCredentials(hsm.user, hsm.pass);
        ftp.setMode(hsm.mode == "active" ? FtpClient::Mode::Active : FtpClient::Mode::Passive);
        ftp.setTLS(hsm.useTLS);
        ftp.setTLSVerifyPeer(hsm.verifyPeer);
        ftp.setTLSVerifyHost(hsm.verifyHost);
        if (!hsm.cert.empty())
            ftp.setTLSCACert(hsm.cert);
        // libcurl's trace shows the login in clear: only a login without
        // a password may be traced.
        if (hsm.verbose && !hsm.pass.empty())
            log(Level::Warning, "WARN: FTP trace not switched on: it would show the password");
        ftp.setVerboseMode(hsm.verbose && hsm.pass.empty());

        const std::string url = "ftp://" + Utils::combinePath(hsm.host, hsm.path);
        // Example: template "T1" gives the mask "*T1.dat".
        const std::string mask = "*" + hsm.templateName + ".dat";
        log(Level::Info, "Listing files from remote path (mask=%s) : %s", Log::cut(mask).c_str(),
            Log::cut(url).c_str());
        std::list<std::string> names;
        ftp.list(url, names, mask);
        log(Level::Info, "Found %d file(s)", int(names.size()));

        for (const std::string& name : names) {
            // The directory is made only when at least one file is listed.
            if (!Utils::pathExists(localDir))
                Utils::makePath(localDir);
            const std::string file = Utils::getFilenameFromFilepath(name);
            // A listed name that is not a plain file name is refused before any local path is
            // built from it.
            if (!Utils::isPlainFileName(file)) {
                log(Level::Error, "ERROR: Refusing remote file name : %s", Log::cut(file).c_str());
                allAccepted = false;
                continue;
            }
            log(Level::Info, "Downloading file : %s", Log::cut(file).c_str());
            // Hidden until checked, so the personalisation never sees it.
            pending = Utils::combinePath(localDir, "." + file);
            ftp.download(url, file, pending);
            std::string why;
            // The file is loaded and checked while it still has its hidden name.
            if (!checkKeyStoreFile(pending, why)) {
                log(Level::Error, "ERROR: Refusing downloaded key store %s: %s", Log::cut(file).c_str(), why.c_str());
                Utils::deleteFile(pending);
                pending.clear();
                allAccepted = false;
                continue;
            }
            // A failed move throws. The catch below deletes the pending file, still named, and the
            // remaining downloads are skipped.
            if (!Utils::moveFile(pending, Utils::combinePath(localDir, file)))
                throw std::runtime_error("Could not write file " + Utils::combinePath(localDir, file));
            pending.clear();
        }
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        if (!pending.empty())
            Utils::deleteFile(pending);
        return false;
    }
    return allAccepted;
}

// ---------------------------------------------------------------- SAM commands

Error SAMManager::handlePersonalizeCmd(std::shared_ptr<SAM> sam, const nlohmann::json& args, nlohmann::json& response)
{
    (void)response;
    // "keys" may be a file name in the key store directory or a key store in JSON; response is
    // left untouched.
    if (!args.is_object() || !args.contains("keys") || args.at("keys").is_null())
        return Error(Error::InvalidParameter, "");
    const nlohmann::json& keys = args.at("keys");

    KeyStore store;
    if (keys.is_string()) {
        // A name from outside opens a file of the key store directory only.
        const std::string name = keys.get<std::string>();
        if (!Utils::isPlainFileName(name)) {
            log(Level::Error, "ERROR: Key store must be a file name in the key store directory : %s",
                Log::cut(name).c_str());
            return Error(Error::InvalidParameter, "Key store must be a file name in the key store directory");
        }
        const std::string path = Utils::combinePath(m_config.samKeyStorePath(), name);
        if (!store.load(path)) {
            log(Level::Error, "ERROR: Failed to load key store file");
            return Error(Error::InvalidParameter, "Failed to load key store file");
        }
    } else {
        try {
            store.fromJson(keys);
        } catch (const std::exception& e) {
            log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
            return Error(Error::InvalidParameter, "");
        }
    }
    // An empty store is refused before any command reaches the SAM.
    if (store.empty()) {
        log(Level::Error, "ERROR: Empty key store; nothing to personalize");
        return Error(Error::InvalidParameter, "Empty key store");
    }
    // Personalises on channel 0.
    return sam->personalize(0, store);
}

Error SAMManager::executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                                    nlohmann::json& response)
{
    std::shared_ptr<SAM> sam = findSAM(slot);
    if (!sam)
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");

    // The channel argument is not used here: unlockSAM always works on channel 0.
    if (command == "unlock") {
        if (!args.is_object() || !args.contains("key"))
            return Error(Error::InvalidParameter, "");
        std::shared_ptr<Key> key;
        try {
            key = Key::fromJson(args.at("key"));
        } catch (const std::exception& e) {
            log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
            return Error(Error::InvalidParameter, "");
        }
        // A key JSON that yields no key is a bad parameter, not a failed unlock.
        if (!key)
            return Error(Error::InvalidParameter, "");
        Error e = unlockSAM(sam, key, UnlockAttempts);
        if (e)
            return e;
        log(Level::Info, "\n%s", sam->info().toString().c_str());
        // samChanged is raised only when the unlock succeeds.
        announce(samChanged, sam, "samChanged");
        return Error();
    }
    if (command == "personalize")
        return handlePersonalizeCmd(sam, args, response);
    // enable and disable take the same path as enableSam and disableSam.
    if (command == "enable")
        return setSamStatus(slot, true);
    if (command == "disable")
        return setSamStatus(slot, false);

    // Every other command belongs to the command handler of the SAM's kind.
    // A request from outside must not end the manager's thread: an argument
    // the handler cannot read is a bad parameter.
    std::shared_ptr<NFC::SAM> nfc = sam->nfcSam();
    try {
        // The Harlo SAM is matched first; a SAM object of neither kind falls through to "not
        // supported".
        if (auto harlo = std::dynamic_pointer_cast<NFC::Harlosam>(nfc))
            return HarloMqttHandler(harlo).command(channel, command, args, response);
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(nfc))
            return MqttHandler(mifare, m_config.samKeyStorePath()).command(channel, command, args, response);
    } catch (const std::exception& e) {
        // The request's own text may be quoted by the reader that refused it.
        const std::string what = Log::cut(e.what());
        log(Level::Error, "ERROR: SAM command %s failed : %s", Log::cut(command).c_str(), what.c_str());
        // Cleared, so a partial answer from the failed handler is never sent.
        response = nlohmann::json();
        return Error(Error::InvalidParameter, what);
    }
    // Reached when the SAM is of neither kind or has no protocol object.
    log(Level::Error, "ERROR: SAM command not supported for this SAM : %s", Log::cut(command).c_str());
    return Error(Error::SAMCmdNotSupported, "");
}

} // namespace RFID
