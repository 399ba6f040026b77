#pragma once

#include "Vastrel/MQTTClientListener.h"

#include <string>

// A listener that ignores every report; a benchmark's client overrides the
// few it waits for.
class QuietListener : public MQTTClientListener
{
public:
    void onConnected() override {}
    void onDisconnected() override {}
    void onSubscribed(const std::string&) override {}
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string&, const std::string&, int, bool) override {}
    void onConnectFailed(const std::string&) override {}
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}
};
