#pragma once
// IPC::MQTT::Service: the card manager on an MQTT broker.

#include "ipc/MQTT/Config.h"
#include "ipc/MQTT/Message.h"
#include "rfid/Manager.h"

#include "Vastrel/MQTTClient.h"
#include "Vastrel/MQTTClientListener.h"
#include "Vastrel/MsgService.h"
#include "Vastrel/Semaphore.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace IPC {
namespace MQTT {

// Receives commands under the configured topic base, runs them one at a
// time on the service thread through the card manager and publishes the
// replies; publishes each manager event on the thread that emits it.
//
// No command is run when it comes as a retained message (it would run again
// at every reconnection); it is answered with an error. "config/set" refuses
// a base that is not a plain topic prefix (wildcards, control characters,
// empty levels, a leading "$", over 200 bytes), a broker address the client
// cannot connect to, and a new broker or user without its own password, and
// then keeps the settings held. Secrets never reach the log or a published
// settings object.
class Service : public MQTTClientListener, public MsgService<Service>
{
public:
    using Handler = Message (Service::*)(const std::string& payload);
    using RpcHandler = Message (Service::*)(const std::string& command, const std::string& id,
                                            const std::string& payload);

    static const std::map<std::string, Handler> MessageHandlers;
    static const std::map<std::string, RpcHandler> RpcMessageHandlers;

    // Connects to the manager's signals; does not connect to the broker.
    // The manager must outlive the service. Throws the JSON library's
    // type_error when the url, user name, password or base is not a text.
    Service(const Config& config, RFID::Manager& manager);
    // Stops the loop, disconnects from the manager's signals and the broker,
    // then closes the broker connection (its callbacks and timer tasks end).
    ~Service() override;

    using MsgService<Service>::run;
    using MsgService<Service>::stop;

    // Waits for a connection to the broker: ms < 0 without limit, 0 only
    // tries. True when one was made since the last successful wait.
    bool waitConnected(int ms);

    // Publishes under the base held now; false (and logged) when the
    // transport refused.
    bool publish(const Message& message);
    void subscribe(const std::string& topic);
    std::string removeBase(const std::string& topic) const;

    // The settings held now (the password in clear).
    Config config() const;
    // The client id used at connection: unique for every start.
    const std::string& clientId() const { return m_clientId; }

    static bool matchTopic(const std::string& topic, const std::string& key);
    bool isRpc(const std::string& topic) const;
    static RpcHandler getRpcHandler(const std::string& topic);
    static std::string extractRpcCommand(const std::string& topic);
    static std::string extractRpcID(const std::string& topic);

    // Runs one received command (service thread).
    void onMessage(Message message);

    // MQTTClientListener (library threads).
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int id) override;
    void onMessageDelivered(int id) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int id) override;

    // Manager events (emitting thread).
    void onRFIDStateChanged(RFID::Manager::State state);
    void onRFIDInfoChanged(RFID::Info info);
    void onRFIDError(RFID::Error error);
    void onRFIDCardFound(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDSamFound(const RFID::SAM::Info& info);
    void onRFIDSamRemoved(const RFID::SAM::Info& info);
    void onRFIDSamChanged(const RFID::SAM::Info& info);
    void onRFIDResetRequired();
    void onRFIDUpdateProgress(int percent, int minutes, int seconds);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Plain command handlers.
    Message beepBuzzer(const std::string& payload);
    Message beepBuzzerInvalid(const std::string& payload);
    Message beepBuzzerValid(const std::string& payload);
    Message createCard(const std::string& payload);
    Message readCard(const std::string& payload);
    Message writeCard(const std::string& payload);
    Message getConfig(const std::string& payload);
    Message setConfig(const std::string& payload);
    Message disableRF(const std::string& payload);
    Message enableRF(const std::string& payload);
    Message getInfo(const std::string& payload);
    Message setLed(const std::string& payload);
    Message disableSAM(const std::string& payload);
    Message enableSAM(const std::string& payload);
    Message getStatus(const std::string& payload);

    // RPC command handlers.
    Message rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcReadCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcDisableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetInfo(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSetLed(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetStatus(const std::string& command, const std::string& id, const std::string& payload);

protected:
    void onStart() override;
    void onStop() override;

private:
    struct Gate;

    // Sleeps ms unless the service is being destroyed; false then.
    bool pause(int ms);
    bool closing();
    // Publishes an event; a payload that cannot be built is logged and
    // reported on "error" instead, never thrown into the manager.
    template <typename F>
    void publishEvent(const char* topic, F&& build);
    // The new settings of a "config/set" payload.
    Config newConfig(const std::string& payload) const;
    // The LED mask of a "led/set" payload, or an error text in what.
    bool ledMask(const std::string& payload, unsigned char& mask, std::string& what);
    std::string payloadForLog(const std::string& topic, const std::string& payload) const;
    // Answers a command that the full queue could not take.
    void refuseQueueFull(const Message& command);

    mutable std::mutex m_configLock;
    std::shared_ptr<const Config> m_config;
    RFID::Manager& m_manager;
    Semaphore m_connected;
    std::string m_clientId;
    std::shared_ptr<Gate> m_gate;

    std::mutex m_pauseLock;
    std::condition_variable m_pauseCond;
    bool m_closing = false;
    // Counts connections and losses: what was planned for one connection is
    // dropped in the next.
    std::atomic<unsigned> m_session{0};
    // Closed at the end of the destructor's body, so no callback or timer
    // task reaches members that are already gone.
    MQTTClient m_client;
};

} // namespace MQTT
} // namespace IPC
