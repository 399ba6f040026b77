#pragma once
// RFID::SAM: one SAM as the application sees it: identity, unlock, personalisation.

#include "Vastrel/Date.h"
#include "Vastrel/Log.h"
#include "rfid/Error.h"
#include "sam/Key.h"
#include "sam/KeyStore.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NFC {
class SAM;
class MifareSAM;
class Harlosam;
} // namespace NFC

namespace RFID {

// Wraps one protocol object (a local or remote MIFARE SAM or Harlo SAM),
// reads its identity once when made and caches it. Unlock and
// personalisation send SAM commands and belong to the thread that owns the
// reader; info(), isEnabled() and the Info forms may be called from any
// thread and see either the old or the new identity, never a mix.
class SAM
{
public:
    // Unlock failure: its message is the SAM's own error text.
    static constexpr int UnlockFailed = 304;

    // The identity and state of a SAM; the SAM Info JSON.
    struct Info {
        int slot = 0;
        int type = 0;
        bool unlocked = false;
        std::string templateName; // "template"
        std::string uid;
        std::string atr;
        std::string vendor;
        std::string name;
        std::string version;
        Date production{1970, 1, 1};
        std::string batch;
        std::string mode;
        bool enabled = true;

        // The boxed table of sixteen lines (no ATR).
        std::string toString() const;
        // The thirteen members "atr", "batch", "enabled", "mode", "name",
        // "production" ("%Y-%m-%d"), "slot", "template", "type", "uid",
        // "unlocked", "vendor", "version".
        nlohmann::json toJson() const;
        // Reads all thirteen members; the JSON library's errors pass out and
        // the fields read before stay changed.
        void fromJson(const nlohmann::json& value);
    };

    // Wraps the SAM and reads its identity (sends commands to a local SAM).
    explicit SAM(std::shared_ptr<NFC::SAM> sam);
    virtual ~SAM();
    SAM(const SAM&) = delete;
    SAM& operator=(const SAM&) = delete;

    // The cached identity with "unlocked" as the protocol object reports it
    // now (false without one).
    Info info() const;
    // Whether the SAM still answers; false without a protocol object.
    bool check();
    // The object for card readers and SAM commands: the Harlo SAM, else the
    // MIFARE SAM, else empty.
    std::shared_ptr<NFC::SAM> nfcSam() const;
    void setStatus(bool enabled);
    bool isEnabled() const;

    // The ATR's historical bytes as text ("unknown" for an empty ATR); only
    // bytes that are present are read.
    static std::string historicalBytesFromAtr(const std::vector<uint8_t>& atr);
    Info readMifareSamInfo();
    Info readHarlosamInfo();
    // The template string of KUC entries 12..15: "Unknown" for a blank SAM,
    // "" when a read fails.
    std::string readTemplStr();

    // Unlocks on the logical channel with the key (MIFARE: LockUnlock for a
    // LockUnlock key entry, else host authentication; Harlo: application
    // selection). 307 for a key A of neither 16 nor 24 bytes (nothing
    // sent), 304 with the SAM's error text, 301 without a SAM object.
    Error unlock(int channel, std::shared_ptr<Key> key);
    int unlockMifareSAM(int channel, std::shared_ptr<Key> key);
    int unlockHarlosam();
    // Whether the SAM's key entry at the key's position is a LockUnlock key;
    // false when the entry cannot be read.
    bool isUnlockKey(std::shared_ptr<Key> key);
    static bool isValidKey(std::shared_ptr<Key> key);

    // Writes the store into a MIFARE SAM (AV1 is switched to AV2 and
    // locked; AV2 keeps its lock state; a fresh AV3 is activated and
    // locked). "cur/MSK" is the key the SAM holds now; it is never written.
    // 305 for a SAM that is not a MIFARE SAM, 306 for a missing master or
    // change key or a key without all three 16-byte values, else the failing
    // command's code. The identity is read again afterwards; the enabled flag
    // is kept.
    Error personalize(int channel, const KeyStore& store);
    Error personalizeAV2(int channel, const KeyStore& store, std::shared_ptr<Key> currentMSK);
    Error personalizeAV3(int channel, const KeyStore& store, std::shared_ptr<Key> currentMSK);
    // Writes every key of the store from the first position up, each after
    // an authentication with its change key (skipped when authKey already
    // has that position). authKey follows the authentications.
    Error changeKeys(const KeyStore& store, int firstPosition, std::shared_ptr<Key>& authKey);
    // Writes the store's name (16 characters, NUL-filled) into KUC entries
    // 12..15 after authenticating with "MSK" when needed; nothing for an
    // unnamed store.
    Error writeTemplStr(const KeyStore& store, std::shared_ptr<Key>& authKey);
    // Logs the key entries 0..127 of the SAM (no key values).
    void printKeySettings();

    // Whether the SAM should be personalised from key store files: a MIFARE
    // SAM in AV1 mode, an AV2 SAM without template ("Unknown"), or an AV2 SAM
    // whose template differs from a non-empty target. With an empty target
    // a personalised SAM is left alone, so it is not personalised again at
    // every start. Logs the reason.
    bool isPersonalizationRequired(const std::string& targetTemplate) const;

    // A log line prefixed "[SAM-<slot>] ".
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    // Host authentication with the key's A value, number and version.
    int authenticate(const std::shared_ptr<Key>& key);
    void setInfo(const Info& info);
    void setUnlockedFlag(bool unlocked);
    int slotForLog() const;

    mutable std::mutex m_mutex; // guards m_info only
    Info m_info;
    std::shared_ptr<NFC::MifareSAM> m_mifareSam;
    std::shared_ptr<NFC::Harlosam> m_harlosam;
    std::shared_ptr<NFC::SAM> m_sam; // the object as given
};

} // namespace RFID
