// The SAM manager's remote half: SAMs of other validators, learnt from their
// retained status messages and used through adapters.

#include "sam/SAMManager.h"

#include "Vastrel/JsonLimit.h"
#include "Vastrel/MQTT/Client.h"
#include "Vastrel/Random.h"
#include "Vastrel/String.h"
#include "Vastrel/Utils.h"
#include "nfc/SAM.h"
#include "remote_sam/HarloMqttAdapter.h"
#include "remote_sam/MqttAdapter.h"
#include "remote_sam/RemoteSamRpc.h"
#include "rfid/Config.h"
#include "sam/RemoteSams.h"

namespace RFID {

using Level = Log::Level;
using json = nlohmann::json;

namespace {

// The topic up to the first occurrence of marker (the whole topic without one).
std::string prefixOf(const std::string& topic, const std::string& marker)
{
    return topic.substr(0, topic.find(marker));
}

// The MQTT levels of the message's quality of service and retained flag.
int qosLevel(const MQTT::Message& m)
{
    return m.qos == MQTT::QoS::AtMostOnce ? 0 : m.qos == MQTT::QoS::AtLeastOnce ? 1 : 2;
}
int retainedFlag(const MQTT::Message& m)
{
    return m.retained == MQTT::Retained::Yes ? 1 : 0;
}

bool isLocal(const std::shared_ptr<SAM>& sam)
{
    std::shared_ptr<NFC::SAM> nfc = sam ? sam->nfcSam() : nullptr;
    return nfc && nfc->iso7816();
}

// One cheap request for a remote SAM, asking whether its peer answers: a
// read that changes nothing on the SAM (for a MIFARE SAM the first one its
// reading sends), and where to record the outcome. False for a SAM that is
// not remote.
bool probeOf(const std::shared_ptr<SAM>& sam, std::string& target, std::string& payload,
             std::function<void(bool)>& answered)
{
    std::shared_ptr<NFC::SAM> nfc = sam->nfcSam();
    if (auto harlo = std::dynamic_pointer_cast<HarloMqttAdapter>(nfc)) {
        target = harlo->peerPrefix() + "/sam/command";
        payload = harlo->probeRequest().dump();
        answered = [harlo](bool yes) { harlo->setAnswering(yes); };
        return true;
    }
    if (auto mifare = std::dynamic_pointer_cast<MqttAdapter>(nfc)) {
        target = mifare->peerPrefix() + "/sam/command";
        payload = mifare->probeRequest().dump();
        answered = [mifare](bool yes) { mifare->setAnswering(yes); };
        return true;
    }
    return false;
}

// The name of the first text in the value longer than limit, with its
// length; empty when there is none.
std::string overlongText(const json& value, const std::string& name, size_t limit, size_t& length)
{
    if (value.is_string()) {
        length = value.get_ref<const std::string&>().size();
        return length > limit ? name : std::string();
    }
    if (value.is_object() || value.is_array()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string inner = overlongText(*it, value.is_object() ? it.key() : name, limit, length);
            if (!inner.empty())
                return inner;
        }
    }
    return std::string();
}

} // namespace

void SAMManager::initMqtt()
{
    const Config::SAMServer server = m_config.samServer();
    if (server.broker.empty() || (m_remote && m_remote->client().isRunning()))
        return;
    if (!m_remote) {
        RemoteSams::Hooks hooks;
        hooks.filterWanted = [this](const std::string& prefix) { return filterWanted(prefix); };
        hooks.retryRound = [this] { retrySetAsideRound(); };
        m_remote = std::make_unique<RemoteSams>(std::move(hooks));
        m_announcer = m_remote.get();
    }
    MQTT::Client& client = m_remote->client();
    MQTT::Config config("", "MQTT");
    config.setBase("");
    config.setUrl(server.broker);
    config.setUsername(server.username);
    config.setPassword(server.password);
    // A pid repeats across validators built from one image, and the broker
    // drops one of two clients with the same id: add random bytes.
    config.setClientId(Utils::getProcessId() + "_" + String::toHex(Random::generate(4)));
    config.setLogSubscriptions(false);
    config.setLogPayload(false);
    client.setConfig(config);
    client.start();
    for (const std::string& prefix : server.topics) {
        log(Level::Info, "Subscribing to : %s", (prefix + "/status").c_str());
        client.subscribeCommand(
            prefix + "/status", [this](const MQTT::Message& m) { handleRfidStatusMessage(m); }, true);
        log(Level::Info, "Subscribing to : %s", (prefix + "/sam/removed").c_str());
        client.subscribeCommand(
            prefix + "/sam/removed", [this](const MQTT::Message& m) { handleRfidRemovedMessage(m); }, true);
    }
}

MQTT::Client* SAMManager::mqttClient() const
{
    return m_remote ? &m_remote->client() : nullptr;
}

std::string SAMManager::remotePrefix(const std::shared_ptr<SAM>& sam) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_remotePrefixes.find(sam);
    return it == m_remotePrefixes.end() ? std::string() : it->second;
}

void SAMManager::handleRfidStatusMessage(const MQTT::Message& message)
{
    log(Level::Debug, "Received Message (qos=%d, retn=%d) : %s", qosLevel(message), retainedFlag(message),
        Log::cut(message.topic).c_str());
    const std::string prefix = prefixOf(message.topic, "/status");
    json status;
    try {
        status = JsonLimit::parse(message.payload);
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        return;
    }
    if (!status.is_object())
        return;
    // A peer's will carries no "device": its SAMs are gone with it.
    if (!status.contains("device") || status["device"].is_null()) {
        withdrawRemoteSAMs(prefix, {});
        return;
    }
    const json& device = status["device"];
    if (!device.is_object() || !device.contains("sams") || !device["sams"].is_array())
        return;

    // The status lists every SAM the peer has now: any other it announced
    // before is withdrawn, also one still being read.
    std::set<std::string> listed;
    for (const json& entry : device["sams"])
        if (entry.is_object() && entry.contains("uid") && entry["uid"].is_string())
            listed.insert(entry["uid"].get<std::string>());
    withdrawRemoteSAMs(prefix, listed);

    // One malformed entry is skipped; the others are still handled.
    size_t refused = 0;
    for (const json& entry : device["sams"]) {
        try {
            const int type = static_cast<int>(JsonLimit::integer(entry.at("type")));
            if (type != NFC::SAM::MifareSAM && type != NFC::SAM::Harlosam) {
                log(Level::Debug, "Found SAM is not a MIFARE/Harlo SAM. Skipping : %d", type);
                continue;
            }
            const std::string uid = entry.at("uid").get<std::string>();
            const bool enabled = entry.at("enabled").get<bool>();
            // Every text of the entry ends up in the SAM's description, which
            // goes into each status this validator publishes.
            size_t length = 0;
            const std::string overlong = overlongText(entry, std::string(), RemoteSams::MaxTextBytes, length);
            if (!overlong.empty()) {
                log(Level::Warning, "WARNING: Remote SAM %s (%s) refused: \"%s\" holds %zu bytes, at most %zu",
                    Log::cut(uid).c_str(), Log::cut(prefix).c_str(), Log::cut(overlong).c_str(), length,
                    RemoteSams::MaxTextBytes);
                continue;
            }
            if (findSAM(uid)) {
                log(Level::Debug, "Found SAM already exists. Skipping : %s", Log::cut(uid).c_str());
                checkUpdateRemoteStatus(prefix, uid, enabled);
                continue;
            }
            std::shared_ptr<NFC::SAM> adapter;
            if (type == NFC::SAM::Harlosam)
                adapter = std::make_shared<HarloMqttAdapter>(m_remote->client(), prefix, entry);
            else
                adapter = std::make_shared<MqttAdapter>(m_remote->client(), prefix, entry);
            if (retryAnnounced(prefix, uid, adapter->slot(), enabled))
                continue;
            std::shared_ptr<SAM> local = findSAM(adapter->slot());
            if (isLocal(local)) {
                log(Level::Warning, "WARNING: Remote SAM %s (%s) takes the slot number of a local SAM. Skipping : %d",
                    Log::cut(uid).c_str(), Log::cut(prefix).c_str(), adapter->slot());
                continue;
            }
            // Reading the SAM's information needs answers from the peer, which
            // this thread delivers: it is read on the remote thread. That
            // thread ends before the manager's other members go.
            SAMManager* manager = this;
            const bool queued = m_remote->queueAddition(
                prefix, adapter->slot(), uid, [manager, adapter, prefix, uid](const RemoteSams::Withdrawn& withdrawn) {
                    std::shared_ptr<SAM> sam;
                    try {
                        sam = std::make_shared<SAM>(adapter);
                    } catch (const std::exception& e) {
                        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
                    }
                    // The others of a peer that does not answer would cost a
                    // time-out each.
                    if (!adapter->check()) {
                        const size_t dropped = manager->m_remote->dropWaiting(prefix);
                        log(Level::Warning,
                            "WARNING: Remote SAM %s (%s) does not answer; %d other SAM(s) of it dropped",
                            Log::cut(uid).c_str(), Log::cut(prefix).c_str(), int(dropped));
                    }
                    if (sam && manager->addRemoteSAM(sam, prefix, *withdrawn)) {
                        log(Level::Info, "Found Remote SAM : %s (%s)", Log::cut(uid).c_str(),
                            Log::cut(prefix).c_str());
                        manager->announce(manager->samFound, sam, "samFound");
                    }
                });
            if (!queued)
                ++refused;
        } catch (const std::exception& e) {
            log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
        }
    }
    if (refused)
        log(Level::Debug, "%d SAM(s) of %s already waiting or not queued", int(refused), Log::cut(prefix).c_str());
}

bool SAMManager::addRemoteSAM(const std::shared_ptr<SAM>& sam, const std::string& prefix,
                              const std::atomic<bool>& withdrawn, bool retried)
{
    const SAM::Info info = sam->info();
    std::string displacedPrefix;
    // Whether a remote SAM under the slot number answers is asked with no
    // lock held (the check calls into the client, whose callbacks take
    // m_mutex), then found unchanged under the lock or asked again.
    std::shared_ptr<SAM> checked;
    bool checkedAnswers = false;
    for (bool stored = false; !stored;) {
        std::shared_ptr<SAM> holder = findSAM(info.slot);
        if (holder && holder != checked && !isLocal(holder)) {
            checked = holder;
            checkedAnswers = holder->check();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto held = m_sams.find(info.slot);
        if ((held == m_sams.end() ? nullptr : held->second) != holder)
            continue;
        // A SAM set aside comes back only while the peer still announces it.
        auto aside = m_setAside.find(std::make_pair(prefix, info.uid));
        const bool stillAside = aside != m_setAside.end() && aside->second == sam;
        if (aside != m_setAside.end())
            m_setAside.erase(aside);
        if (retried && !stillAside)
            return false;
        // Checked under the lock that a withdrawal takes to drop the
        // prefix's SAMs: a withdrawn SAM is either not stored or dropped.
        if (withdrawn) {
            log(Level::Debug, "Remote SAM withdrawn while it was read. Skipping : %s (%s)",
                Log::cut(info.uid).c_str(), Log::cut(prefix).c_str());
            return false;
        }
        if (holder && isLocal(holder)) {
            log(Level::Warning, "WARNING: Remote SAM %s (%s) takes the slot number of a local SAM. Skipping : %d",
                Log::cut(info.uid).c_str(), Log::cut(prefix).c_str(), info.slot);
            return false;
        }
        for (const auto& entry : m_sams)
            if (entry.second->info().uid == info.uid)
                return false;
        auto holderEntry = holder ? m_remotePrefixes.find(holder) : m_remotePrefixes.end();
        const std::string holderPrefix = holderEntry == m_remotePrefixes.end() ? std::string() : holderEntry->second;
        // The SAMs the peer and all peers keep, set aside ones included; a
        // SAM of the same peer that this one replaces does not count.
        size_t peerSams = 0;
        for (const auto& entry : m_remotePrefixes)
            peerSams += entry.second == prefix && entry.first != holder;
        for (auto it = m_setAside.lower_bound(std::make_pair(prefix, std::string()));
             it != m_setAside.end() && it->first.first == prefix; ++it)
            ++peerSams;
        const size_t allSams =
            m_remotePrefixes.size() - (holderPrefix.empty() ? 0 : 1) + m_setAside.size();
        if (peerSams >= RemoteSams::MaxWaitingPerPeer || allSams >= RemoteSams::MaxWaiting) {
            log(Level::Warning,
                "WARNING: Remote SAM %s (%s) refused: its peer keeps %d SAM(s), all peers %d (at most %d and %d)",
                Log::cut(info.uid).c_str(), Log::cut(prefix).c_str(), int(peerSams), int(allSams),
                int(RemoteSams::MaxWaitingPerPeer), int(RemoteSams::MaxWaiting));
            return false;
        }
        if (holder) {
            // Anyone on the broker may announce a SAM under a watched
            // prefix: a working SAM of another peer keeps its slot.
            if (holderPrefix != prefix && checkedAnswers) {
                log(Level::Warning,
                    "WARNING: Remote SAM %s (%s) takes the slot number of the SAM %s (%s), which answers. Skipping : %d",
                    Log::cut(info.uid).c_str(), Log::cut(prefix).c_str(), Log::cut(holder->info().uid).c_str(),
                    Log::cut(holderPrefix).c_str(), info.slot);
                return false;
            }
            log(Level::Warning, "SAM already exists. Overwritting.");
            displacedPrefix = holderPrefix;
            m_remotePrefixes.erase(holder);
        }
        log(Level::Info, "\n%s", info.toString().c_str());
        m_sams[info.slot] = sam;
        m_remotePrefixes[sam] = prefix;
        stored = true;
    }
    if (displacedPrefix != prefix)
        updateResponseFilter(displacedPrefix);
    updateResponseFilter(prefix);
    if (statusFlag(info.slot) == '0') {
        log(Level::Warning, "The SAM was found disabled ===> Update SAM status to 'disabled'");
        sam->setStatus(false);
    }
    return true;
}

void SAMManager::withdrawRemoteSAMs(const std::string& prefix, const std::set<std::string>& listed)
{
    // Pending additions first: one read meanwhile is then refused by
    // addRemoteSAM, or stored before the drop below.
    m_remote->withdraw(prefix, listed);
    std::vector<std::shared_ptr<SAM>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_setAside.lower_bound(std::make_pair(prefix, std::string()));
             it != m_setAside.end() && it->first.first == prefix;) {
            if (listed.count(it->first.second))
                ++it;
            else
                it = m_setAside.erase(it);
        }
        for (auto it = m_remotePrefixes.begin(); it != m_remotePrefixes.end();) {
            if (it->second != prefix || listed.count(it->first->info().uid)) {
                ++it;
                continue;
            }
            auto held = m_sams.find(it->first->info().slot);
            if (held != m_sams.end() && held->second == it->first) {
                m_sams.erase(held);
                dropped.push_back(it->first);
            }
            it = m_remotePrefixes.erase(it);
        }
    }
    updateResponseFilter(prefix);
    for (const auto& sam : dropped) {
        log(Level::Warning, "Removing the SAM : %s", Log::cut(sam->info().uid).c_str());
        announce(samRemoved, sam, "samRemoved");
    }
}

void SAMManager::updateResponseFilter(const std::string& prefix)
{
    if (!prefix.empty() && m_remote)
        m_remote->filterChanged(prefix);
}

bool SAMManager::filterWanted(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_remotePrefixes)
        if (entry.second == prefix)
            return true;
    return false;
}

void SAMManager::handleRfidRemovedMessage(const MQTT::Message& message)
{
    log(Level::Debug, "Received Message (qos=%d, retn=%d) : %s", qosLevel(message), retainedFlag(message),
        Log::cut(message.topic).c_str());
    const std::string prefix = prefixOf(message.topic, "/sam/removed");
    try {
        const json notice = JsonLimit::parse(message.payload);
        const int type = static_cast<int>(JsonLimit::integer(notice.at("type")));
        if (type != NFC::SAM::MifareSAM && type != NFC::SAM::Harlosam) {
            log(Level::Debug, "Found SAM is not a MIFARE/Harlo SAM. Skipping : %d", type);
            return;
        }
        const std::string uid = notice.at("uid").get<std::string>();
        // Only the peer that announced a SAM can take it away.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_setAside.erase(std::make_pair(prefix, uid));
        }
        std::shared_ptr<SAM> gone;
        for (const auto& sam : sams()) {
            if (sam->info().uid == uid && remotePrefix(sam) == prefix) {
                gone = sam;
                break;
            }
        }
        if (gone && removeSAM(gone)) {
            log(Level::Warning, "Removing the SAM : %s", Log::cut(uid).c_str());
            announce(samRemoved, gone, "samRemoved");
        } else {
            log(Level::Debug, "SAM already removed : %s", Log::cut(uid).c_str());
        }
    } catch (const std::exception& e) {
        log(Level::Error, "ERROR: %s", Log::cut(e.what()).c_str());
    }
}

bool SAMManager::dropSilentRemoteSAM(const std::shared_ptr<SAM>& sam)
{
    const SAM::Info info = sam->info();
    // Disconnected, every peer is silent: the retained statuses bring the
    // SAMs back after the reconnection.
    const bool connected = m_remote && m_remote->client().isConnected();
    std::string prefix;
    size_t peerAside = 0;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // In one step with the removal, so that a withdrawal is either seen
        // here or finds the SAM set aside.
        if (!eraseSAM(sam, prefix))
            return false;
        for (auto aside = m_setAside.lower_bound(std::make_pair(prefix, std::string()));
             aside != m_setAside.end() && aside->first.first == prefix; ++aside)
            ++peerAside;
        if (connected && !prefix.empty() && peerAside < RemoteSams::MaxWaitingPerPeer &&
            m_setAside.size() < RemoteSams::MaxWaiting) {
            m_setAside[std::make_pair(prefix, info.uid)] = sam;
            kept = true;
        }
    }
    updateResponseFilter(prefix);
    if (kept)
        log(Level::Warning, "WARNING: Remote SAM %s (%s) does not answer; set aside, tried again at every check",
            Log::cut(info.uid).c_str(), Log::cut(prefix).c_str());
    else if (connected)
        log(Level::Warning, "WARNING: Remote SAM %s (%s) does not answer; dropped, %d of its peer set aside already",
            Log::cut(info.uid).c_str(), Log::cut(prefix).c_str(), int(peerAside));
    return true;
}

void SAMManager::retrySetAsideSAMs()
{
    if (m_remote)
        m_remote->requestRound();
}

void SAMManager::retrySetAsideRound()
{
    std::vector<std::pair<std::string, std::shared_ptr<SAM>>> aside;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_setAside)
            aside.emplace_back(entry.first.first, entry.second);
    }
    if (aside.empty() || !m_remote->client().isConnected())
        return;
    // One request for each, all sent at once and awaited together: a peer
    // that stays silent costs the round one time-out, whatever the others.
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<std::function<void(bool)>> answered;
    std::vector<std::pair<std::string, std::shared_ptr<SAM>>> probed;
    for (const auto& entry : aside) {
        std::string target, payload;
        std::function<void(bool)> record;
        if (!probeOf(entry.second, target, payload, record))
            continue;
        requests.emplace_back(target, payload);
        answered.push_back(std::move(record));
        probed.push_back(entry);
    }
    const auto results = m_remote->client().rpcAll(requests, RemoteSamRpc::TimeoutMs);
    const std::atomic<bool> notWithdrawn{false};
    for (size_t i = 0; i < probed.size(); ++i) {
        const std::string& prefix = probed[i].first;
        const std::shared_ptr<SAM>& sam = probed[i].second;
        const std::string uid = sam->info().uid;
        if (!results[i].first) {
            const size_t dropped = m_remote->dropWaiting(prefix);
            log(Level::Debug, "Remote SAM %s (%s) still does not answer; %d other SAM(s) of it dropped",
                Log::cut(uid).c_str(), Log::cut(prefix).c_str(), int(dropped));
            continue;
        }
        answered[i](true);
        if (addRemoteSAM(sam, prefix, notWithdrawn, true)) {
            log(Level::Info, "Found Remote SAM : %s (%s), which answers again", Log::cut(uid).c_str(),
                Log::cut(prefix).c_str());
            announce(samFound, sam, "samFound");
        }
    }
}

bool SAMManager::retryAnnounced(const std::string& prefix, const std::string& uid, int slot, bool enabled)
{
    std::shared_ptr<SAM> sam;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_setAside.find(std::make_pair(prefix, uid));
        if (it == m_setAside.end())
            return false;
        // Moved to another slot of the peer: read anew.
        if (it->second->info().slot != slot) {
            m_setAside.erase(it);
            return false;
        }
        sam = it->second;
    }
    sam->setStatus(enabled);
    retrySetAsideSAMs();
    return true;
}

void SAMManager::checkUpdateRemoteStatus(const std::string& prefix, const std::string& uid, bool enabled)
{
    for (const auto& sam : sams()) {
        if (sam->info().uid != uid || remotePrefix(sam) != prefix || sam->isEnabled() == enabled)
            continue;
        sam->setStatus(enabled);
        announce(samChanged, sam, "samChanged");
    }
}

} // namespace RFID
