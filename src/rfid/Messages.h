#pragma once
// The command messages that cross from the command threads to the card
// manager's thread, each with its one-shot reply signal.

#include "Vastrel/Signal.h"
#include "Vastrel/VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"
#include "sam/SAM.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace RFID {

using CardReplySignal = Signal<const Error&, std::shared_ptr<Card>>;
using SamReplySignal = Signal<const Error&, std::shared_ptr<SAM>>;
using JsonReplySignal = Signal<const Error&, const nlohmann::json&>;

// The card reply channel; every copy of a message shares the caller's signal.
struct SignalMessage {
    std::shared_ptr<CardReplySignal> signal = std::make_shared<CardReplySignal>();
};

struct EnableRFMessage {
    SignalMessage reply;
    bool autoRead = false;
    unsigned long usageLogs = 0;
    unsigned long topupLogs = 0;
};

struct DisableRFMessage {
    SignalMessage reply;
};

struct CreateCardMessage {
    SignalMessage reply;
    std::string templateName;
    bool prePerso = false;
    VariantMap data;
};

struct ReadCardMessage {
    SignalMessage reply;
    std::string templateName;
    unsigned long usageLogs = 0;
    unsigned long topupLogs = 0;
};

struct WriteCardMessage {
    SignalMessage reply;
    std::string templateName;
    std::string uid;
    VariantMap data;
    // Set: the card is read first and change makes the data written from
    // the card read (data is not used).
    std::function<Error(Card&)> change;
};

struct UnlockSamMessage {
    int slot = 0;
    std::shared_ptr<Key> key;
    std::shared_ptr<SamReplySignal> signal = std::make_shared<SamReplySignal>();
};

struct SetSamEnableMessage {
    int slot = 0;
    std::shared_ptr<SamReplySignal> signal = std::make_shared<SamReplySignal>();
};

struct SetSamDisableMessage {
    int slot = 0;
    std::shared_ptr<SamReplySignal> signal = std::make_shared<SamReplySignal>();
};

struct SamCommandMessage {
    int slot = 0;
    int channel = 0;
    std::string command;
    nlohmann::json args;
    std::shared_ptr<JsonReplySignal> signal = std::make_shared<JsonReplySignal>();
};

struct BeepMessage {
    SignalMessage reply;
    int volume = 0;
    int frequency = 0;
    int onMs = 0;
    int offMs = 0;
};

// Ends the manager's loop after the messages queued before it.
struct StopMessage {
};

} // namespace RFID
