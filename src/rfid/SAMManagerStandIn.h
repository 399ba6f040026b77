#pragma once
// Stand-in for the SAM layer (RFID::Key, RFID::SAM, RFID::SAMManager): the
// least the card manager needs, until the SAM manager with discovery,
// unlock, personalisation and remote SAMs replaces this file.

#include "Vastrel/Signal.h"
#include "rfid/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NFC {
class Reader;
class SAM;
} // namespace NFC

namespace RFID {

class Config;

// A SAM key, passed unchanged from the caller to RFID::SAM::unlock.
class Key
{
public:
    Key(int position, int version, const std::vector<uint8_t>& value)
        : m_position(position), m_version(version), m_value(value)
    {
    }
    int position() const { return m_position; }
    int version() const { return m_version; }
    const std::vector<uint8_t>& value() const { return m_value; }

private:
    int m_position;
    int m_version;
    std::vector<uint8_t> m_value;
};

// A SAM as the application sees it.
class SAM
{
public:
    struct Info {
        int slot = -1;
        int type = 0;
        bool unlocked = false;
        bool enabled = true;
        std::string atr;
    };

    SAM(int slot, std::shared_ptr<NFC::SAM> nfcSam);

    // A copy of the information.
    Info info() const;
    // The protocol object for card readers; empty for a generic SAM.
    std::shared_ptr<NFC::SAM> nfcSam() const;
    // 301 for a SAM without a command set, 307 for a key that is not 16
    // bytes; else the SAM counts as unlocked.
    Error unlock(int channel, std::shared_ptr<Key> key);
    void setEnabled(bool enabled);

private:
    mutable std::mutex m_mutex;
    Info m_info;
    std::shared_ptr<NFC::SAM> m_nfcSam;
};

// Owner of the SAMs in the reader's slots. A MIFARE SAM counts as unlocked
// when found (no host authentication here), any other kind as locked.
class SAMManager : public std::enable_shared_from_this<SAMManager>
{
public:
    SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config);
    ~SAMManager();

    // One sweep of the reader's slots: SAMs gone are removed (samRemoved),
    // new ones powered on and added (samFound).
    void probe();
    // Every known SAM in slot order; a copy taken under the lock.
    std::vector<std::shared_ptr<SAM>> sams() const;
    // One flag per reader slot: a SAM is known there.
    std::vector<bool> slots() const;
    std::shared_ptr<SAM> sam(int slot) const;
    // 0, or 301 "SAM in requested slot, is not initialized".
    Error enableSam(int slot);
    Error disableSam(int slot);
    // "enable" and "disable" as above with {"slot", "enabled"} as result;
    // 301 without a SAM, 305 for any other command.
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                            nlohmann::json& result);

    Signal<std::shared_ptr<SAM>> samFound;
    Signal<std::shared_ptr<SAM>> samRemoved;
    Signal<std::shared_ptr<SAM>> samChanged;

    // The SAM manager that probed last, for tests that play the remote-SAM
    // thread.
    static std::shared_ptr<SAMManager> latest();

private:
    Error setEnabled(int slot, bool enabled);

    std::shared_ptr<NFC::Reader> m_reader;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SAM>> m_sams;
    int m_slotCount = 0;
};

} // namespace RFID
