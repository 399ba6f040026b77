/*
 * Keeps the list of SAMs found in an NFC reader's slots, wraps each in a small record that has its
 * own lock, and reports changes through signals. probe() compares every slot with that list. It
 * powers on newly occupied slots, drops SAMs that vanished or whose slot is beyond the current
 * count, and only then, after releasing the manager lock, emits samRemoved and samFound. Enabling
 * and disabling look up the slot, set the record's flag and emit samChanged, and the JSON command
 * entry accepts only those two. A process-wide weak pointer records the manager that probed last.
 */
#include "rfid/SAMManagerStandIn.h"

#include "Vastrel/String.h"
#include "nfc/Reader.h"
#include "nfc/SAM.h"
#include "rfid/Config.h"

#include <algorithm>

namespace RFID {

namespace {
// Guards Latest. Latest is a weak pointer, so the registry never keeps a manager alive, and
// latest() yields null once that manager is gone.
std::mutex LatestMutex;
std::weak_ptr<SAMManager> Latest;
} // namespace

// Without a protocol object, type, atr and unlocked keep their Info defaults. With one, only a
// MIFARE SAM starts unlocked.
SAM::SAM(int slot, std::shared_ptr<NFC::SAM> nfcSam) : m_nfcSam(std::move(nfcSam))
{
    m_info.slot = slot;
    if (m_nfcSam) {
        m_info.type = static_cast<int>(m_nfcSam->type());
        m_info.atr = String::toHex(m_nfcSam->atr());
        m_info.unlocked = m_nfcSam->type() == NFC::SAM::MifareSAM;
    }
}

SAM::Info SAM::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

// A generic SAM is hidden here, so unlock() and other callers treat it as if no SAM were present.
std::shared_ptr<NFC::SAM> SAM::nfcSam() const
{
    if (m_nfcSam && m_nfcSam->type() != NFC::SAM::Generic)
        return m_nfcSam;
    return nullptr;
}

Error SAM::unlock(int channel, std::shared_ptr<Key> key)
{
    (void)channel;
    if (!nfcSam())
        return Error(Error::NoActiveSAM, "");
    if (!key || key->value().size() != 16)
        return Error(Error::InvalidKeySize, "");
    // Both checks run before the lock is taken, so a refused key never touches m_info.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.unlocked = true;
    return Error();
}

void SAM::setEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.enabled = enabled;
}

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config) : m_reader(std::move(reader))
{
    (void)config;
}

SAMManager::~SAMManager() = default;

std::shared_ptr<SAMManager> SAMManager::latest()
{
    std::lock_guard<std::mutex> lock(LatestMutex);
    return Latest.lock();
}

void SAMManager::probe()
{
    {
        std::lock_guard<std::mutex> lock(LatestMutex);
        // Registers before the sweep, so latest() already returns this manager while this probe's
        // signals fire. weak_from_this only gives a live pointer when the manager is owned by a
        // shared_ptr.
        Latest = weak_from_this();
    }
    int count = m_reader ? m_reader->numberOfSlots() : 0;
    std::vector<std::shared_ptr<SAM>> removed;
    std::vector<std::shared_ptr<SAM>> found;
    // The reader is queried without m_mutex held; sam() takes the lock per slot. A slot that is
    // known and occupied, or unknown and empty, is left alone.
    for (int slot = 0; slot < count; ++slot) {
        std::shared_ptr<SAM> known = sam(slot);
        bool empty = m_reader->isSlotEmpty(slot);
        if (known && empty) {
            removed.push_back(known);
        } else if (!known && !empty) {
            std::shared_ptr<NFC::SAM> nfc = m_reader->turnOnSam(slot);
            // A SAM that fails to power on is not added, and the next probe tries that slot again
            // because it is still unknown and occupied.
            if (nfc)
                found.push_back(std::make_shared<SAM>(slot, nfc));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slotCount = count;
        for (const auto& s : removed)
            m_sams.erase(std::remove(m_sams.begin(), m_sams.end(), s), m_sams.end());
        // Slots the device no longer has hold no SAM either.
        for (auto it = m_sams.begin(); it != m_sams.end();) {
            // Example: the reader had 4 slots and now reports 2. SAMs in slots 2 and 3 are dropped
            // here and reported through samRemoved like unplugged ones.
            if ((*it)->info().slot >= count) {
                removed.push_back(*it);
                it = m_sams.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& s : found)
            m_sams.push_back(s);
        // Found SAMs were appended at the end, so sorting by slot restores slot order.
        std::sort(m_sams.begin(), m_sams.end(),
                  [](const std::shared_ptr<SAM>& a, const std::shared_ptr<SAM>& b) {
                      return a->info().slot < b->info().slot;
                  });
    }
    // Signals fire after m_mutex is released, so handlers may call sams() or sam(). Removals are
    // reported before finds.
    for (const auto& s : removed)
        samRemoved.emit(s);
    for (const auto& s : found)
        samFound.emit(s);
}

std::vector<std::shared_ptr<SAM>> SAMManager::sams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sams;
}

std::vector<bool> SAMManager::slots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The vector is sized by the count from the last probe, so before any probe it is empty. A SAM
    // whose slot lies outside that count sets no flag.
    std::vector<bool> flags(static_cast<std::size_t>(m_slotCount), false);
    for (const auto& s : m_sams) {
        int slot = s->info().slot;
        if (slot >= 0 && slot < m_slotCount)
            flags[static_cast<std::size_t>(slot)] = true;
    }
    return flags;
}

std::shared_ptr<SAM> SAMManager::sam(int slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& s : m_sams)
        if (s->info().slot == slot)
            return s;
    return nullptr;
}

// The SAM is found under the manager lock, but its flag is set under its own lock. samChanged is
// emitted even when the flag already held the requested value.
Error SAMManager::setEnabled(int slot, bool enabled)
{
    std::shared_ptr<SAM> s = sam(slot);
    if (!s)
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    s->setEnabled(enabled);
    samChanged.emit(s);
    return Error();
}

Error SAMManager::enableSam(int slot)
{
    return setEnabled(slot, true);
}

Error SAMManager::disableSam(int slot)
{
    return setEnabled(slot, false);
}

Error SAMManager::executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                                    nlohmann::json& result)
{
    (void)channel;
    (void)args;
    if (!sam(slot))
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    if (command == "enable" || command == "disable") {
        Error e = setEnabled(slot, command == "enable");
        if (!e)
            result = {{"slot", slot}, {"enabled", command == "enable"}};
        return e;
    }
    return Error(Error::SAMCmdNotSupported, "");
}

} // namespace RFID
