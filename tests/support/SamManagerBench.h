#pragma once
// Test helpers for the SAM manager: a private working directory (the manager
// keeps "ks.dat" and "SAMstatuses" in the working directory), the process's
// unlock keys for one test, a reader over the simulated driver, and MIFARE
// SAM keys and key stores for personalisation.

#include "nfc/Reader.h"
#include "sam/Key.h"
#include "sam/KeyStore.h"
#include "sam/SAM.h"
#include "sam/Secrets.h"
#include "sim/HarloSamModel.h"
#include "sim/SimDriver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace samtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under /tmp made the working directory; the old working
// directory comes back and the directory is removed on destruction.
class ScopedWorkDir
{
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_previous;
    std::string m_path;
};

// Installs these unlock keys as the process's built-in keys; the previous
// secrets come back on destruction.
class ScopedUnlockKeys
{
public:
    explicit ScopedUnlockKeys(const std::vector<RFID::Secrets::UnlockKey>& keys);
    ~ScopedUnlockKeys();
    ScopedUnlockKeys(const ScopedUnlockKeys&) = delete;
    ScopedUnlockKeys& operator=(const ScopedUnlockKeys&) = delete;

private:
    RFID::Secrets m_previous;
};

// A reader whose only device is the simulated driver, opened.
std::shared_ptr<NFC::Reader> openReader(std::shared_ptr<SimDriver> driver);

// A record of a Harlo SAM model put into the slot, over the slot's own
// link (the reader facade does not make Harlo SAMs yet).
std::shared_ptr<RFID::SAM> harloRecord(std::shared_ptr<SimDriver> driver, int slot,
                                       std::shared_ptr<Sim::HarloSamModel> model = Sim::HarloSamModel::make());

// 16 bytes first, first + 1, ...
Bytes seq16(uint8_t first);

// A MIFARE SAM key entry with three equal 16-byte AES values (versions 0,
// 1, 2), the given SET and change key.
RFID::Key::Entry aesEntry(const Bytes& value, uint16_t set, uint8_t keyNoCEK = 0);
std::shared_ptr<RFID::Key> aesKey(const std::string& id, int position, const Bytes& value, uint16_t set,
                                  uint8_t keyNoCEK = 0);

// SET of an AES key, and of an AES key that unlocks the SAM (LockUnlock).
constexpr uint16_t AesSet = 0x2000;
constexpr uint16_t AesUnlockSet = 0x2400;

// A store that personalises a SAM: "MSK" at entry 0 and the unlock key
// "SUK" at entry 1.
RFID::KeyStore personalisationStore(const Bytes& msk, const Bytes& suk);

} // namespace samtest
