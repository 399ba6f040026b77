// RFID::SAM: unlocking and personalisation.

#include "sam/SAM.h"

#include "Vastrel/Log.h"
#include "Vastrel/String.h"
#include "sam/Harlosam.h"
#include "sam/MifareSAM.h"
#include "sam/SAMChannelInitializer.h"

#include <openssl/crypto.h>

namespace RFID {

namespace {

using MS = NFC::MifareSAM;

// A 16-byte key used at position 0, version 0 for AV1-mode authentication and for AV3 activation
// and its first authentication; it is never written to the SAM.
const MS::Bytes FactoryKey(16, 0x00);

// A failed Harlo SAM selection is reported with this one code, whatever the
// SAM answered.
constexpr int SelectFailed = 0x6883;

// A MIFARE SAM has key entries 0 to 127; the key number goes out as one byte,
// so a larger position would land on another entry (256 on the master key).
constexpr int LastKeyEntry = 127;

// Keeps only the low byte, so 300 becomes 44; personalize rejects positions above LastKeyEntry
// before any key reaches this.
uint8_t low8(int v) { return static_cast<uint8_t>(v); }

// Wraps a SAM return code or an Error code with an empty message.
Error samError(int code) { return Error(code, std::string()); }

// ChangeKeyEntry carries three 16-byte values: a key without them cannot be
// written, and finding that out half way would leave a half-keyed SAM.
bool writable(const Key& key)
{
    // All three values must be exactly 16 bytes; a 24-byte first value, which isValidKey accepts
    // for unlocking, fails here.
    for (int i = 0; i < 3; ++i)
        if (key.data(i).size() != 16)
            return false;
    return true;
}

} // namespace

bool SAM::isValidKey(std::shared_ptr<Key> key)
{
    // A null key is rejected, and only the first value's length is checked: 16 or 24 bytes.
    return key && (key->data(0).size() == 16 || key->data(0).size() == 24);
}

int SAM::authenticate(const std::shared_ptr<Key>& key)
{
    // Sends the first value with the low bytes of position and version, and returns the SAM's code
    // as is; callers take 0 as success.
    return m_mifareSam->authenticateHost(key->data(0), low8(key->position()), low8(key->version()));
}

// ---------------------------------------------------------------- unlock

Error SAM::unlock(int channel, std::shared_ptr<Key> key)
{
    // The flag is cleared first so that every early return below leaves the SAM marked as locked;
    // it is set again only when one of the branches reports 0.
    setUnlockedFlag(false);
    if (!isValidKey(key))
        return samError(Error::InvalidKeySize);
    // When both a MIFARE SAM and a Harlo SAM are present, only the MIFARE one is unlocked.
    if (m_mifareSam) {
        const int rc = unlockMifareSAM(channel, key);
        if (rc != 0)
            return Error(UnlockFailed, MS::errorToStr(static_cast<MS::ErrorCode>(rc)));
    } else if (m_harlosam) {
        const int rc = unlockHarlosam();
        if (rc != 0)
            return Error(UnlockFailed, NFC::Harlosam::errorToStr(static_cast<NFC::Harlosam::ErrorCode>(rc)));
    } else {
        return samError(Error::NoActiveSAM);
    }
    setUnlockedFlag(true);
    return Error();
}

int SAM::unlockMifareSAM(int channel, std::shared_ptr<Key> key)
{
    log(Log::Level::Debug, "Unlocking SAM (cla=%d, keyPos=%d, keyVer=%d)", channel, key->position(), key->version());
    // The guard lives until the function returns, so the key-entry read in isUnlockKey and the
    // unlock command both run within it.
    SAMChannelInitializer guard(m_mifareSam, channel);
    // Entries with that SET bit go through LockUnlock. All other entries, and entries that cannot
    // be read, go through AuthenticateHost.
    if (isUnlockKey(key)) {
        log(Log::Level::Debug, "Sending LockUnlock");
        return m_mifareSam->lockUnlock(key->data(0), low8(key->position()), low8(key->version()), false, false);
    }
    log(Log::Level::Debug, "Sending AuthenticateHost");
    return authenticate(key);
}

bool SAM::isUnlockKey(std::shared_ptr<Key> key)
{
    MS::KeyEntry entry;
    // The full position goes to getKeyEntry here, not its low byte.
    if (m_mifareSam->getKeyEntry(key->position(), entry) != MS::Success) {
        log(Log::Level::Error, "ERROR: Could not read key entry : %d", key->position());
        return false;
    }
    return (entry.SET & 0x0400) != 0;
}

int SAM::unlockHarlosam()
{
    // If the application is already selected, the call succeeds without sending a select.
    if (m_harlosam->unlocked()) {
        log(Log::Level::Debug, "Harlo SAM application already selected!");
        return 0;
    }
    log(Log::Level::Debug, "Selecting Harlo SAM application...");
    NFC::Harlosam::SAMinfo fci;
    const int rc = m_harlosam->selectFile(fci);
    if (rc != 0) {
        log(Log::Level::Debug, "Harlo SAM application failed to be selected!");
        // Callers rely on the one code; the SAM's own answer goes to the log.
        log(Log::Level::Debug, "Harlo SAM select answer : %s",
            NFC::Harlosam::errorToStr(static_cast<NFC::Harlosam::ErrorCode>(rc)).c_str());
        // Every nonzero select answer becomes SelectFailed, which unlock then formats with the
        // Harlo error table.
        return SelectFailed;
    }
    log(Log::Level::Debug, "Harlo SAM application successfully selected!");
    return 0;
}

// ---------------------------------------------------------------- personalisation

Error SAM::personalize(int channel, const KeyStore& store)
{
    if (!m_mifareSam) {
        log(Log::Level::Error, "ERROR: Only MIFARE SAM can be personalized");
        return samError(Error::SAMCmdNotSupported);
    }
    // The work is done on a copy because "cur/MSK" is removed from it. That key is only used to
    // authenticate against a SAM whose master key is already set, and it is never written.
    KeyStore copy = store;
    std::shared_ptr<Key> currentMSK = copy.find("cur/MSK");
    if (currentMSK)
        copy.remove("cur/MSK");

    // This snapshot chooses the AV2 or AV3 path, and its enabled flag is restored after the
    // refresh below.
    const Info before = info();
    Error result;
    bool ready = true;
    // Every key is checked before any command is sent. A key named "X" at -1 is skipped. An "MSK"
    // at -1, or any key at 130, stops the loop with InvalidParameter.
    for (const auto& key : copy.keys()) {
        // Keys at negative positions are not written, the master key aside.
        if (key->position() < 0 && key->id() != "MSK")
            continue;
        if (key->position() < 0 || key->position() > LastKeyEntry) {
            log(Log::Level::Error, "ERROR: Key %s (pos=%d) is not a key entry of the SAM; nothing written",
                Log::cut(key->id()).c_str(), key->position());
            result = samError(Error::InvalidParameter);
            ready = false;
            break;
        }
        if (!writable(*key)) {
            log(Log::Level::Error, "ERROR: Key %s (pos=%d) lacks a 16-byte key value; nothing written",
                Log::cut(key->id()).c_str(), key->position());
            result = samError(Error::InvalidParameter);
            ready = false;
            break;
        }
    }
    // A rejected store skips personalisation, but the info refresh below still runs.
    if (ready) {
        if (before.mode == "AV3")
            result = personalizeAV3(channel, copy, currentMSK);
        else
            result = personalizeAV2(channel, copy, currentMSK);
    }
    // The SAM's own identity from now on; the slot's enabled flag is the
    // SAM manager's and stays as it was.
    Info after = readMifareSamInfo();
    after.enabled = before.enabled;
    setInfo(after);
    return result;
}

Error SAM::personalizeAV2(int channel, const KeyStore& store, std::shared_ptr<Key> currentMSK)
{
    SAMChannelInitializer guard(m_mifareSam, channel);
    // This is the mode from before personalisation; on an AV1 SAM, the setInfo in personalize is
    // what later reports the new mode.
    const std::string mode = info().mode;
    log(Log::Level::Info, "Personalizing SAM %s\n%s", mode.c_str(), store.toString().c_str());

    const std::shared_ptr<Key> msk = store.find("MSK");
    if (!msk) {
        log(Log::Level::Error, "ERROR: Master Key not found at position 0");
        return samError(Error::InvalidParameter);
    }
    std::shared_ptr<Key> authKey = currentMSK;
    int rc;

    // For an AV1 SAM, the code authenticates in AV1 mode with FactoryKey, writes the MSK entry
    // under that session key, and then switches to AV2 with the new MSK. The AV2 steps below then
    // authenticate with it.
    if (mode == "AV1") {
        log(Log::Level::Info, "Authenticating SAM in AV1 compatbility mode, with default key");
        MS::Bytes sessionKey;
        rc = m_mifareSam->authenticateHostAV1mode(FactoryKey, 0, 0, sessionKey);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication failed");
            return samError(rc);
        }
        log(Log::Level::Info, "Changing SAM Master Key");
        rc = m_mifareSam->changeKeyEntryAV1Mode(msk->position(), msk->entry(), sessionKey);
        // The session key is wiped whether or not the change succeeded.
        if (!sessionKey.empty())
            OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Changing the SAM Master Key failed");
            return samError(rc);
        }
        log(Log::Level::Info, "Switching to AV2 mode");
        rc = m_mifareSam->lockUnlock(msk->data(0), low8(msk->position()), low8(msk->version()), true, false);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Switching to AV2 mode failed");
            return samError(rc);
        }
        authKey = msk;
    }
    if (!authKey)
        authKey = msk;

    log(Log::Level::Info, "Authenticating host with SAM Master Key (AV2 mode) : %s", Log::cut(authKey->id()).c_str());
    rc = authenticate(authKey);
    if (rc != 0) {
        log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
        return samError(rc);
    }
    // The comparison is between pointers, not key bytes, so any supplied "cur/MSK" leads to the
    // MSK entry being rewritten and a fresh authentication with the new value.
    if (authKey != msk) {
        log(Log::Level::Info, "Changing SAM Master Key : %s", Log::cut(msk->id()).c_str());
        rc = m_mifareSam->changeKeyEntry(msk->position(), msk->entry());
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Failed to change key in position %d", msk->position());
            return samError(rc);
        }
        log(Log::Level::Info, "Authenticating host with new SAM Master Key (AV2 mode) : %s",
            Log::cut(msk->id()).c_str());
        rc = authenticate(msk);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(rc);
        }
        authKey = msk;
    }

    // Keys are written from position 1 upward, since the master key at position 0 is already in
    // place. authKey follows whichever key changeKeys last authenticated with.
    Error e = changeKeys(store, 1, authKey);
    if (e)
        return e;
    e = writeTemplStr(store, authKey);
    if (e)
        return e;
    // Only a SAM that started in AV1 goes on to the lock step.
    if (mode != "AV1")
        return Error(); // an AV2 SAM keeps its lock settings

    // changeKeys may have left another key's session open, and the lock needs the master key
    // session.
    if (authKey != msk) {
        log(Log::Level::Info, "Authenticating host with SAM Master Key (AV2 mode) : %s", Log::cut(msk->id()).c_str());
        rc = authenticate(msk);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(rc);
        }
        authKey = msk;
    }
    log(Log::Level::Info, "Locking SAM to overwrite factory lock settings");
    // The final flag pair (false, true) is used for the lock, while the AV2 switch above used
    // (true, false).
    rc = m_mifareSam->lockUnlock(msk->data(0), low8(msk->position()), low8(msk->version()), false, true);
    if (rc != 0) {
        log(Log::Level::Error, "ERROR: SAM lock failed");
        return samError(rc);
    }
    return Error();
}

Error SAM::personalizeAV3(int channel, const KeyStore& store, std::shared_ptr<Key> currentMSK)
{
    SAMChannelInitializer guard(m_mifareSam, channel);
    log(Log::Level::Info, "Personalizing SAM %s", info().mode.c_str());

    // The master key is taken as the store's position 0 entry here, not by its "MSK" id as in
    // personalizeAV2.
    const std::shared_ptr<Key> msk = store.at(0);
    if (!msk) {
        log(Log::Level::Error, "ERROR: Master Key not found at position 0");
        return samError(Error::InvalidParameter);
    }
    log(Log::Level::Info, "Activating SAM with default key");
    // Success means a fresh SAM that still has the factory key. Failure is taken to mean the SAM
    // was already activated, and the current or new master key is tried instead.
    int rc = m_mifareSam->lockUnlock(FactoryKey, 0, 0, true, false);
    const bool activated = rc == 0;
    if (!activated) {
        log(Log::Level::Warning, "WARN: SAM activation failed. Assuming already activated.");
        const std::shared_ptr<Key> key = currentMSK ? currentMSK : msk;
        log(Log::Level::Info, "Authenticating SAM with Master Key : %s", Log::cut(key->id()).c_str());
        rc = authenticate(key);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(rc);
        }
    } else {
        log(Log::Level::Info, "SAM activated. Authenticating with default key");
        rc = m_mifareSam->authenticateHost(FactoryKey, 0, 0);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with default key failed");
            return samError(rc);
        }
    }
    log(Log::Level::Info, "Changing SAM Master Key : %s", Log::cut(msk->id()).c_str());
    rc = m_mifareSam->changeKeyEntry(msk->position(), msk->entry());
    if (rc != 0) {
        log(Log::Level::Error, "ERROR: Changing the SAM Master Key failed");
        return samError(rc);
    }
    log(Log::Level::Info, "Authenticating host with SAM Master Key: %s", Log::cut(msk->id()).c_str());
    rc = authenticate(msk);
    if (rc != 0) {
        log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
        return samError(rc);
    }
    // authKey starts empty, so changeKeys authenticates with the first change key it needs, even
    // if that key is the MSK that is already authenticated.
    std::shared_ptr<Key> authKey;
    Error e = changeKeys(store, 1, authKey);
    if (e)
        return e;
    e = writeTemplStr(store, authKey);
    if (e)
        return e;
    // Only a SAM activated in this call gets its lock settings written.
    if (!activated)
        return Error(); // an activated SAM keeps its lock settings

    // If the template string was written, authKey is already the MSK here. Without a store name,
    // changeKeys may have left another key authenticated.
    if (authKey != msk) {
        log(Log::Level::Info, "Authenticating host with SAM Master Key: %s", Log::cut(msk->id()).c_str());
        rc = authenticate(msk);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(rc);
        }
    }
    log(Log::Level::Info, "Locking SAM to overwrite factory lock settings");
    rc = m_mifareSam->lockUnlock(msk->data(0), low8(msk->position()), low8(msk->version()), false, true);
    if (rc != 0) {
        log(Log::Level::Error, "ERROR: SAM lock failed");
        return samError(rc);
    }
    return Error();
}

Error SAM::changeKeys(const KeyStore& store, int firstPosition, std::shared_ptr<Key>& authKey)
{
    // Every key from the first position up, also when no key sits exactly
    // at that position: a gap must not leave the later keys unwritten.
    std::shared_ptr<Key> key;
    // The start is the first key in store order whose position is at least firstPosition. With
    // positions 0, 2 and 5 and a firstPosition of 1, the walk starts at 2 and then follows
    // store.next.
    for (const auto& k : store.keys())
        if (k->position() >= firstPosition) {
            key = k;
            break;
        }
    for (; key; key = store.next(key)) {
        MS::KeyEntry current;
        int rc = m_mifareSam->getKeyEntry(key->position(), current);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Failed to get KeyEntry at position %d", key->position());
            return samError(rc);
        }
        // The change key is the one the SAM names in the entry being replaced, so that key must be
        // in the store. The new key's own settings play no part in choosing it.
        const std::shared_ptr<Key> changeKey = store.at(current.keyNoCEK);
        if (!changeKey) {
            log(Log::Level::Error, "ERROR: Failed to find KeyNoCEK %d for Key %d in provided keys", current.keyNoCEK,
                key->position());
            return samError(Error::InvalidParameter);
        }
        // A session is reused while consecutive entries share a change key. For example, entries 2
        // and 5 both under key 0 need one authentication.
        if (!authKey || authKey->position() != changeKey->position()) {
            log(Log::Level::Info, "Authenicate host with key (pos=%02X) : %s", changeKey->position(),
                Log::cut(changeKey->id()).c_str());
            rc = authenticate(changeKey);
            if (rc != 0) {
                log(Log::Level::Error, "ERROR: Failed to authenticate with key : %s",
                    Log::cut(changeKey->id()).c_str());
                return samError(rc);
            }
            authKey = changeKey;
        }
        log(Log::Level::Info, "Changing key (pos=%02X, keyNoCEK=%02X) : %s", key->position(), current.keyNoCEK,
            Log::cut(key->id()).c_str());
        rc = m_mifareSam->changeKeyEntry(key->position(), key->entry());
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Failed to change key in position %d", key->position());
            return samError(rc);
        }
    }
    return Error();
}

Error SAM::writeTemplStr(const KeyStore& store, std::shared_ptr<Key>& authKey)
{
    // Without a store name, nothing is written and authKey keeps its value.
    if (store.name().empty())
        return Error();
    const std::shared_ptr<Key> msk = store.find("MSK");
    if (!msk) {
        log(Log::Level::Error, "ERROR: Master Key not found at position 0");
        return samError(Error::InvalidParameter);
    }
    if (authKey != msk) {
        log(Log::Level::Info, "Authenticating host with SAM Master Key (AV2 mode) : %s", Log::cut(msk->id()).c_str());
        const int rc = authenticate(msk);
        if (rc != 0) {
            log(Log::Level::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(rc);
        }
        authKey = msk;
    }
    // The name is cut or padded to exactly 16 bytes, so "ABC" becomes A, B, C followed by 13 zero
    // bytes. The log line then shows only the part before the first zero.
    std::string name = store.name().substr(0, 16);
    name.resize(16, '\0');
    log(Log::Level::Info, "Writing SAM template string : %s", name.c_str());
    // The 16 bytes fill KUC entries 12 to 15, four bytes each, stored in the limit field with the
    // lowest byte first. "ABCD" gives a limit of 0x44434241.
    for (int i = 0; i < 4; ++i) {
        MS::KUCEntry entry;
        entry.limit = 0;
        for (int b = 0; b < 4; ++b)
            entry.limit |= static_cast<uint32_t>(static_cast<uint8_t>(name[static_cast<size_t>(i * 4 + b)])) << (8 * b);
        // Both key fields are written as 0 for every entry.
        entry.keyNoCKUC = 0;
        entry.keyVCKUC = 0;
        const int kuc = 12 + i;
        const auto rc = m_mifareSam->changeKUCEntry(kuc, entry);
        if (rc != MS::Success) {
            log(Log::Level::Error, "ERROR: Could not write KUC#%d: %s", kuc, MS::errorToStr(rc).c_str());
            return samError(rc);
        }
    }
    return Error();
}

void SAM::printKeySettings()
{
    if (!m_mifareSam) {
        log(Log::Level::Error, "Not a MIFARE SAM");
        return;
    }
    // 123 dashes frame the header row and the table.
    const std::string dashes(123, '-');
    log(Log::Level::Info, "%s", dashes.c_str());
    log(Log::Level::Info, "%s",
        "   # | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET | Key Class     "
        "| Key Type       ");
    log(Log::Level::Info, "%s", dashes.c_str());
    // All 128 entries, 0 to 127, are read. An entry that cannot be read is logged and skipped, so
    // one bad entry does not end the listing.
    for (int n = 0; n < 128; ++n) {
        MS::KeyEntry e;
        const auto rc = m_mifareSam->getKeyEntry(n, e);
        if (rc != MS::Success) {
            log(Log::Level::Error, "ERROR: getGetEntry() : %s", MS::errorToStr(rc).c_str());
            continue;
        }
        // Entries with this SET bit are left out of the table.
        if (e.SET & 0x0002)
            continue;
        log(Log::Level::Info, " %3d | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | %-13s | %-15s",
            n, e.verA, e.verB, e.verC, static_cast<unsigned>(e.dfAID), e.dfKeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC,
            e.SET, e.extSET, e.keyClass().c_str(), e.keyType().c_str());
    }
    log(Log::Level::Info, "%s", dashes.c_str());
}

} // namespace RFID
