#pragma once

#include <mqtt/iclient_persistence.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The library's in-flight message store, kept in memory only: its entries
// last as long as the object and never longer than the process. Called by
// the library on its threads; each instance guards its own map.
class MQTTMemoryPersistence : virtual public mqtt::iclient_persistence
{
public:
    MQTTMemoryPersistence() = default;
    ~MQTTMemoryPersistence() override = default;

    // Nothing to open or close: the store lives in memory.
    void open(const std::string& clientId, const std::string& serverURI) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    // Every key in ascending byte order, as a fresh collection.
    mqtt::string_collection keys() const override;
    // Joins the buffers in order and stores them under the key (insert or
    // replace).
    void put(const std::string& key, const std::vector<mqtt::string_view>& bufs) override;
    // Throws mqtt::persistence_exception (code -2) for a missing key.
    std::string get(const std::string& key) const override;
    // Throws mqtt::persistence_exception (code -2) for a missing key.
    void remove(const std::string& key) override;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_entries;
};
