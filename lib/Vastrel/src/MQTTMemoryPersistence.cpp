/*
 * Keeps MQTT client persistence entries in memory, keyed by string, with every access taken under
 * one mutex so several threads can share the store. put() joins the caller's buffers into one
 * string; get() and remove() throw a persistence_exception when the key is absent.
 */
#include "Vastrel/MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

namespace {
// The persistence error code of the C library.
constexpr int PersistenceError = -2;
} // namespace

// Opening and closing touch no data, so entries survive a close and reopen; only clear() or
// destruction drops them.
void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    mqtt::string_collection keys;
    for (const auto& entry : m_entries)
        keys.push_back(entry.first);
    return keys;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& bufs)
{
    // The buffers are joined before the lock is taken so the copy does not hold up other threads;
    // storing a key again keeps only the last value.
    std::string bytes;
    for (const auto& buf : bufs)
        bytes.append(buf.data(), buf.size());
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries[key] = std::move(bytes);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        throw mqtt::persistence_exception(PersistenceError,
                                          "MQTTMemoryPersistance::get(): Key not found.");
    // Returns a copy made under the lock, so the caller's string stays valid after another thread
    // removes or replaces the key.
    return it->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_entries.erase(key) == 0)
        throw mqtt::persistence_exception(PersistenceError);
}
