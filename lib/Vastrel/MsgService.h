#pragma once

#include "Vastrel/BaseMessage.h"
#include "Vastrel/Message.h"
#include "Vastrel/Queue.h"
#include "Vastrel/Service.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

// A service whose task is a message loop: it waits on its own queue of at
// most 100 messages for m_idleTimeout milliseconds, runs the handler of each
// message it takes, one at a time and in the order stored, and calls onIdle()
// whenever the wait runs out. S is the derived service; its messages are
// Message<T, S> whose handlers call S::onMessage(T).
//
// The Vastrel::Service part is not public: S re-exports what its users need
// (for instance `using MsgService<S>::run;`).
//
// A handler or idle hook that throws a std::exception is logged at level
// Error and the loop goes on with the next turn.
//
// S must stop and join the loop in its own destructor (stop(); waitStop();)
// when its handlers or hooks use its own members: by the time ~MsgService
// runs, the S part is gone.
template <typename S>
class MsgService : protected Vastrel::Service
{
public:
    static constexpr int Capacity = 100;

    explicit MsgService(const std::string& name)
        : Vastrel::Service(name), m_idleTimeout(100), m_queue(Capacity)
    {
    }

    // Stops a running loop, joins its thread and deletes every message still
    // queued without handling it.
    ~MsgService() override
    {
        MsgService::stop();
        waitStop();
        m_queue.drain();
    }

    // Queues a copy of the message for the loop; callable from any thread,
    // never blocks for long. Returns false when the message was not queued:
    // the service is not running (dropped silently) or 100 messages are
    // waiting (logged as "Failed to store message in queue").
    bool storeMsg(BaseMessage&& message)
    {
        if (!isRunning())
            return false;
        std::unique_ptr<BaseMessage> copy = message.clone();
        if (!m_queue.push(copy)) {
            copy.reset();
            log(Log::Level::Error, std::string("Failed to store message in queue"));
            return false;
        }
        return true;
    }

    // Builds a Message<T, S> with the empty name, a new id and a copy of the
    // payload for this service, and stores it as storeMsg() does.
    template <typename T>
    bool sendMsg(const T& payload)
    {
        return storeMsg(Message<T, S>("", payload, static_cast<S*>(this)));
    }

    // Also ends a loop that is waiting for a message at once.
    void stop() override
    {
        Vastrel::Service::stop();
        m_queue.wake();
    }

protected:
    void task() override
    {
        while (isRunning()) {
            std::unique_ptr<BaseMessage> message;
            if (m_queue.take(m_idleTimeout.load(), message)) {
                runGuarded("Message handler", [&] { message->handler(); });
                message.reset();
            } else if (isRunning() && m_idleTimeout.load() >= 0) {
                runGuarded("Idle hook", [this] { onIdle(); });
            }
        }
    }

    // Called on the service thread whenever the wait for a message ran out.
    virtual void onIdle() {}

    // True while messages wait in the queue (any thread).
    bool hasMessages() const { return m_queue.size() != 0; }

    // Milliseconds the loop waits for a message before it calls onIdle(),
    // read anew on every turn: 0 never sleeps, negative waits without limit
    // (onIdle() is then never called). 100 at construction.
    std::atomic<int> m_idleTimeout;

private:
    template <typename F>
    void runGuarded(const char* what, F&& fn)
    {
        try {
            fn();
        } catch (const std::exception& e) {
            log(Log::Level::Error, "%s failed: %s", what, e.what());
        }
    }

    Queue<std::unique_ptr<BaseMessage>> m_queue;
};
