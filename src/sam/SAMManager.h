#pragma once
// RFID::SAMManager: the SAMs the system can use, found in the reader's slots.

#include "Vastrel/Log.h"
#include "Vastrel/Signal.h"
#include "rfid/Error.h"
#include "sam/Key.h"
#include "sam/KeyStore.h"
#include "sam/SAM.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace NFC {
class Reader;
} // namespace NFC

namespace MQTT {
class Client;
struct Message;
} // namespace MQTT

namespace RFID {

class Config;
class RemoteSams;

// Owns the SAMs by slot number, brings up the SAMs of the reader's contact
// slots (power-up, automatic personalisation from key store files, unlock
// with the key cache "ks.dat"), keeps an enabled flag per slot in the file
// "SAMstatuses" (only with local SAMs, that is an empty "samServer" topic
// list), and reports every change through samFound, samRemoved and
// samChanged.
//
// Threads: the card manager's thread constructs the manager and calls
// probe(), enableSam(), disableSam(), executeSamCommand() and the operations
// they use; it is the only thread that sends commands to local SAMs. sams(),
// slots(), sam() and findSAM() may be called from any thread. The map of
// SAMs and the enabled flags have locks of their own, never held while a
// signal is emitted, so a slot connected to a signal may call back into the
// manager. The key cache belongs to the card manager's thread.
class SAMManager : public std::enable_shared_from_this<SAMManager>
{
public:
    // Slots with an enabled flag: 0 to MaxStatusSlots - 1.
    static constexpr int MaxStatusSlots = 10;
    // The attempts of each unlock.
    static constexpr int UnlockAttempts = 3;
    // How often a slot emptied by checkFailedSlots is tried again.
    static constexpr int SlotRetryMs = 1000;

    // Loads the key cache and the built-in unlock keys, reads the enabled
    // flags ("SAMstatuses"; the first manager of the process also creates or
    // repairs the file with local SAMs) and logs the slot table. Sends no SAM
    // command. config must outlive the manager.
    SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config);
    ~SAMManager();

    SAMManager(const SAMManager&) = delete;
    SAMManager& operator=(const SAMManager&) = delete;

    // Emitted with a SAM just added, just removed, or whose enabled flag or
    // unlocked state an operation has just changed, in that order: on the
    // thread that made the change, or, once the first probe has started the
    // client for peers' SAMs, on a thread of the manager's own (never the
    // client's callback thread).
    Signal<std::shared_ptr<SAM>> samFound;
    Signal<std::shared_ptr<SAM>> samRemoved;
    Signal<std::shared_ptr<SAM>> samChanged;

    // One sweep: SAMs that no longer answer are removed (samRemoved), every
    // reader slot without a known SAM is brought up (initializeSAM) and a
    // SAM it gives is added (samFound), locked or not. Blocks for the SAM
    // traffic, a key server download included.
    void probe();
    // The early check, for every pass of the card manager: a local SAM whose
    // last command did not reach it (no answer, slot empty) is checked now
    // rather than at the next probe. One that fails the check is removed
    // (samRemoved) and its slot is tried again at once and then every
    // SlotRetryMs until a SAM is back there (brought up as by probe,
    // samFound). A SAM that passes the check stays. True when a SAM was
    // removed or found.
    bool checkFailedSlots();

    // Every known SAM by ascending slot number (a copy).
    std::vector<std::shared_ptr<SAM>> sams() const;
    // findSAM(slot).
    std::shared_ptr<SAM> sam(int slot) const;
    // The SAM under that slot number, or empty.
    std::shared_ptr<SAM> findSAM(int slot) const;
    // The first SAM by slot number whose "uid" is exactly uid, or empty.
    std::shared_ptr<SAM> findSAM(const std::string& uid) const;
    // One flag per reader slot: a SAM is known under that number.
    std::vector<bool> slots() const;

    // Stores the SAM under its slot number, replacing a SAM there (logged,
    // no signal), and applies the slot's disabled flag.
    void addSAM(std::shared_ptr<SAM> sam);
    // Erases the SAM's slot entry when it still holds this very SAM; false
    // (nothing changed) when the entry is empty or holds another SAM.
    bool removeSAM(std::shared_ptr<SAM> sam);
    // Powers the slot up; a new SAM record for the SAM it gives, else empty
    // (the reader logs why). Blocks for the power-up and identification.
    std::shared_ptr<SAM> turnOnSAM(int slot);

    // 301 "SAM in requested slot, is not initialized" for an unknown slot
    // number; 100 "Internal Error" when "SAMstatuses" cannot be updated.
    // Code 0 also when the SAM already had that state, and without local
    // SAMs, where no flag is kept and nothing is done (a warning is logged).
    // On failure nothing changes and nothing is emitted.
    Error enableSam(int slot);
    Error disableSam(int slot);
    // Sets the flag in "SAMstatuses", in memory and on the SAM, then emits
    // samChanged; true when the SAM already had it, and without local SAMs
    // (no flag kept, nothing done). False when the file update fails.
    bool handleEnableStatus(std::shared_ptr<SAM> sam);
    bool handleDisableStatus(std::shared_ptr<SAM> sam);
    // True when the "samServer" topic list is empty.
    bool isLocalSAM() const;

    // Rewrites one flag of "SAMstatuses" from the file's own content (slot
    // below MaxStatusSlots); false, logged, when the slot is out of range or
    // the file cannot be read or written (the file then keeps its contents).
    bool UpdateStatusFile(int slot, bool enabled);
    // Start-up handling of "SAMstatuses".
    void checkReadStatusFile();
    // Reads the flags from the file's first line; false (all flags enabled,
    // logged) unless exactly ten characters were read.
    bool loadStatusFromFile(FILE* file);
    // Writes "SAMstatuses" with every slot enabled; failures are logged.
    void initStatusFile();
    // The in-memory flags, ten characters ('0' disabled).
    std::string statuses() const;

    bool isSamPresent(int slot) const;
    // The SAM that unlockSAM unlocked last, while it is known; else empty.
    std::shared_ptr<SAM> activeSam() const;
    int numberOfSlots() const;
    // Logs the slot table.
    void probeSlots();

    // Powers the slot up, personalises a SAM that needs it, and unlocks it
    // with the slot's cached key, then with every cached key by id. The SAM
    // whether or not it ended unlocked; empty when the slot gives no SAM.
    std::shared_ptr<SAM> initializeSAM(int slot);
    // Up to attempts unlocks with the key on channel 0, without pause. On
    // success the key is cached under the slot number and "ks.dat" saved.
    // The last attempt's error otherwise (307, 304, 301).
    Error unlockSAM(std::shared_ptr<SAM> sam, std::shared_ptr<Key> key, int attempts);
    // A MIFARE SAM in AV1 mode, an AV2 SAM without template, or an AV2 SAM
    // whose template differs from a non-empty "hsm" "template" setting.
    bool isPersonalizationRequired(std::shared_ptr<SAM> sam);
    // Downloads key stores (when a key server is set), then personalises the
    // SAM with each "*.dat" file of the key store directory but "ks.dat"; a
    // file that personalised the SAM is deleted and its "SUK*" keys cached.
    // Code 0 when a file personalised the SAM or none was tried; otherwise
    // the last failure.
    Error handleAutoPersonalize(std::shared_ptr<SAM> sam);
    // Lists "*<template>.dat" on the key server and downloads each file into
    // localDir. A download replaces a local file only when it loads as a key
    // store whose key values have the right lengths; a refused one is logged
    // and dropped. True when every listed file was downloaded and accepted;
    // false, logged, when the key server is not set, the listing or a
    // transfer fails (files already accepted stay) or a file was refused.
    // The transfer trace ("verbose") is switched on only for a login
    // without a password, since libcurl's trace shows it. Blocks for the
    // transfers.
    bool downloadFromHsm(const std::string& localDir);
    // Adds the built-in unlock keys (the process's secrets) to the key cache.
    void loadKeys();

    // Runs "unlock", "personalize", "enable" or "disable" on the SAM of the
    // slot, and hands any other command to the remote SAM command handler of
    // a MIFARE SAM (RFID::MqttHandler), which may fill response. 301 for an
    // unknown slot number, 306 for missing or unreadable arguments (an
    // exception of the handler included, its text as the message), 305 for
    // a name the handler lacks and for a SAM without a handler, else the
    // operation's error.
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                            nlohmann::json& response);
    // "keys": a key store file name inside the key store directory, or a key
    // store in JSON form. 306 when no usable store results (with the
    // reason), else the personalisation's result.
    Error handlePersonalizeCmd(std::shared_ptr<SAM> sam, const nlohmann::json& args, nlohmann::json& response);

    // The key cache (card manager's thread only).
    const KeyStore& keyCache() const { return m_keyCache; }

    // "[SAMManager] " and the text, through Log.
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void log(Log::Level level, const std::string& text);

    // The manager that probed last in this process, while it lives.
    static std::shared_ptr<SAMManager> latest();
    // Makes the next manager behave as the first of the process (tests).
    static void setAfterRestart(bool afterRestart);

    static constexpr const char* KeyCacheFile = "ks.dat";
    static constexpr const char* StatusFile = "SAMstatuses";

    // Remote SAMs (SAMManagerRemote.cpp). The SAMs that peers announce in
    // their retained status under a "samServer" topic prefix are used
    // through adapters; they never take the slot number of a local SAM nor
    // of another peer's SAM that still answers, and only the peer that
    // announced one can disable or remove it.
    //
    // Starts the manager's own MQTT client when "samServer" "broker" is set
    // and it is not running, and subscribes "<prefix>/status" and
    // "<prefix>/sam/removed" for every prefix. Called by probe().
    void initMqtt();
    // On the client's thread. A new SAM is read (through its peer) and
    // added on the manager's remote thread, then announced (samFound). A
    // status without "device" (a peer's will) drops that peer's SAMs; one
    // with a SAM list drops those of the peer's SAMs it does not list, also
    // those still waiting, being read or set aside. A SAM set aside that the
    // status lists again is tried again at once.
    //
    // A remote SAM that probe drops because its peer did not answer (while
    // the client is connected) is set aside, not forgotten: every probe
    // asks for a round that sends one cheap request for each SAM set aside
    // to its peer, all at once, on the remote service thread, and stores
    // again (samFound) those whose peers answered within the one time-out.
    // Card commands never wait for those requests.
    //
    // A peer keeps at most RemoteSams::MaxWaitingPerPeer SAMs (stored and
    // set aside) and all peers RemoteSams::MaxWaiting; an entry with a text
    // over RemoteSams::MaxTextBytes is refused.
    void handleRfidStatusMessage(const MQTT::Message& message);
    void handleRfidRemovedMessage(const MQTT::Message& message);
    // Applies the flag to the remote SAM of that uid announced under prefix
    // (samChanged when it changes).
    void checkUpdateRemoteStatus(const std::string& prefix, const std::string& uid, bool enabled);
    // The prefix of the peer that announced the SAM; empty for a local SAM.
    std::string remotePrefix(const std::shared_ptr<SAM>& sam) const;
    // The manager's MQTT client; empty until initMqtt() starts it.
    MQTT::Client* mqttClient() const;

private:
    // initializeSAM after the power-up: personalisation and unlock.
    std::shared_ptr<SAM> prepareSAM(int slot, std::shared_ptr<SAM> sam);
    bool setEnabledStatus(const std::shared_ptr<SAM>& sam, bool enabled);
    Error setSamStatus(int slot, bool enabled);
    char statusFlag(int slot) const;
    void setStatusFlag(int slot, char flag);
    void saveKeyCache();
    // Emits, on the announcing thread of m_remote once it is set (see the
    // signals); a connected function that throws is logged.
    void announce(Signal<std::shared_ptr<SAM>>& signal, const std::shared_ptr<SAM>& sam, const char* name);
    void emit(Signal<std::shared_ptr<SAM>>& signal, const std::shared_ptr<SAM>& sam, const char* name);
    // A copy of the key, cached under id.
    void cacheKey(const std::string& id, const std::shared_ptr<Key>& key);

    std::shared_ptr<NFC::Reader> m_reader;
    KeyStore m_keyCache;
    std::map<int, std::shared_ptr<SAM>> m_sams;
    std::atomic<int> m_activeSlot{-1};
    Config& m_config;
    mutable std::mutex m_mutex; // guards m_sams
    mutable std::mutex m_statusMutex; // guards m_statuses
    std::string m_statuses;
    // Slots whose SAM stopped answering, with the time (monotonic ms) of the
    // next power-up try; card manager's thread only.
    std::map<int, double> m_failedSlots;

    // Remote SAMs: the announcing peer's prefix of each (under m_mutex), and
    // the client and thread that serve them (destroyed first).
    std::map<std::shared_ptr<SAM>, std::string> m_remotePrefixes;
    // Stores a remote SAM unless its announcement was withdrawn meanwhile,
    // a local SAM holds its slot number, its uid is known, or another
    // peer's SAM that still answers holds the slot; false when it was not
    // stored. The SAM set aside under its prefix and uid is let go either
    // way; a retried one is stored only while it is still the one set
    // aside.
    bool addRemoteSAM(const std::shared_ptr<SAM>& sam, const std::string& prefix, const std::atomic<bool>& withdrawn,
                      bool retried = false);
    // Erases the SAM's slot entry when it still holds this very SAM (false
    // otherwise), and its peer's prefix, given in prefix (m_mutex held).
    bool eraseSAM(const std::shared_ptr<SAM>& sam, std::string& prefix);
    // Removes a remote SAM whose check failed and, while the client is
    // connected (its peer then did not answer), sets it aside; false when
    // its slot entry no longer holds it.
    bool dropSilentRemoteSAM(const std::shared_ptr<SAM>& sam);
    // Asks for a retry round of the SAMs set aside; returns at once.
    void retrySetAsideSAMs();
    // The round, on the remote service thread: one request for each SAM set
    // aside, awaited together; a SAM whose peer answered is stored again.
    void retrySetAsideRound();
    // The SAM set aside under the prefix and uid, with the same slot number,
    // gets the enabled flag and is tried again; false when there is none
    // (one with another slot number is let go).
    bool retryAnnounced(const std::string& prefix, const std::string& uid, int slot, bool enabled);
    // The prefix's peer has only the listed SAMs (none after its will): its
    // other SAMs are removed (samRemoved each), also those waiting or being
    // read.
    void withdrawRemoteSAMs(const std::string& prefix, const std::set<std::string>& listed);
    // Keeps the answers of the prefix's peer subscribed while one of its SAMs
    // is stored, so that a SAM command is one request and one answer on the
    // wire; withdraws them with its last SAM. Only marks the prefix: the
    // remote service thread calls the client, after the change that called
    // this, so the last call matches the SAMs stored.
    void updateResponseFilter(const std::string& prefix);
    // Whether a SAM of the prefix is stored (takes m_mutex).
    bool filterWanted(const std::string& prefix) const;
    // Remote SAMs set aside by prefix and uid (under m_mutex); at most
    // RemoteSams::MaxWaitingPerPeer per prefix and RemoteSams::MaxWaiting
    // in all.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<SAM>> m_setAside;
    // m_remote once made; read by every thread that raises an event.
    std::atomic<RemoteSams*> m_announcer{nullptr};
    std::unique_ptr<RemoteSams> m_remote;
};

} // namespace RFID
