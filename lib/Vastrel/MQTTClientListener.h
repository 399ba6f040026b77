#pragma once

#include <string>

// What an MQTTClient reports. Every call comes on a library thread, never on
// the thread that started the operation.
class MQTTClientListener
{
public:
    virtual ~MQTTClientListener() = default;

    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int id) = 0;
    virtual void onMessageDelivered(int id) = 0;
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                   bool retained) = 0;
    // reason: the text of the broker's CONNACK code, "Connection timeout" or
    // "Unknown reason".
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    virtual void onMessageSendFailed(int id) = 0;
};
