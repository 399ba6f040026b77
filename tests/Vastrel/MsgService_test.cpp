// Concurrency test: also run under ThreadSanitizer by scripts/test.
#include "Vastrel/MsgService.h"

#include "Vastrel/Log.h"
#include "Vastrel/Signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Log lines reach standard error through the system log's copy option;
// gtest captures file descriptor 2 while a case looks at them.
class LogCapture
{
public:
    // Opening the log before capture starts means every line written from here until text() lands
    // in the captured buffer; each case builds at most one LogCapture and reads it once.
    LogCapture()
    {
        Log::open("varnel-test", true, false);
        testing::internal::CaptureStderr();
    }
    // GetCapturedStderr ends the capture, so text() is called once, after the lines a case looks
    // for were written.
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Counts overlapping matches, because each new search starts one past the last hit: "aaa" with
// "aa" gives 2. An empty `what` matches at every position, so it returns the text's size plus one.
int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A gate a handler can wait at until the test opens it.
class Gate
{
public:
    // The flag is never cleared, so a pass() already waiting wakes and any later pass() goes
    // straight through; a Gate is single-use.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Arrival is marked and announced before blocking, so waitArrived() wakes while the handler is
    // still held here. One condition variable serves both flags, which is why notify_all is used
    // rather than notify_one.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_open; });
    }
    // Returns at once if pass() already ran, since it waits on the flag and not on a notification.
    void waitArrived()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_arrived; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_arrived = false;
};

// Payloads count their live copies, so a test sees queued messages freed.
struct Counted
{
    // Shared by every Counted and atomic because copies are made and destroyed on both test and
    // service threads; the cases expect it back at zero once queued messages are destroyed.
    static std::atomic<int> live;
    Counted() { ++live; }
    // The user-declared copy constructor and destructor suppress the implicit move constructor, so
    // moves of a Command also go through this and every copy held in a queue is counted.
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};

// Each field steers the handler: gate blocks it, stop ends the loop, fail makes it throw, handled
// is the counter PlainService increments; value is what gets recorded.
struct Command : Counted
{
    int value = 0;
    Gate* gate = nullptr;
    bool stop = false;
    bool fail = false;
    std::atomic<int>* handled = nullptr;
};

// The shape of the command services: a MsgService fed from other threads.
class Worker : public MsgService<Worker>
{
public:
    explicit Worker(const std::string& name = "Worker") : MsgService<Worker>(name) {}
    // Stops and joins before Worker's own members are destroyed, since the service thread's
    // handler still uses mutex and the vectors below.
    ~Worker() override
    {
        stop();
        waitStop();
    }

    using MsgService<Worker>::run;
    using MsgService<Worker>::waitStop;
    using MsgService<Worker>::isRunning;
    using MsgService<Worker>::isStopped;
    using MsgService<Worker>::state;

    // Writes the base's m_idleTimeout directly; the cases set -1 before run so the loop wakes only
    // for messages.
    void setIdleTimeout(int ms) { m_idleTimeout = ms; }

    // The gate is passed before the lock is taken, so a held handler does not block handledSoFar()
    // on the test thread. A failing command throws before anything is recorded, so its value never
    // appears in handled.
    void onMessage(Command command)
    {
        if (command.gate)
            command.gate->pass();
        if (command.fail)
            throw std::runtime_error("bad command");
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back(command.value);
        threads.push_back(std::this_thread::get_id());
        if (command.stop)
            MsgService<Worker>::stop();
    }

    // Returns a copy made under the lock, so the caller can inspect it while the service thread
    // keeps appending.
    std::vector<int> handledSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return handled;
    }

    std::mutex mutex;
    std::vector<int> handled;
    std::vector<std::thread::id> threads;
    // Atomic because onStart and onStop bump them on the service thread while the test thread
    // reads them.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::thread::id serviceThread;

protected:
    // Runs on the loop's thread; serviceThread is set under the lock so the ordering case can
    // compare it with each handler's thread.
    void onStart() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        serviceThread = std::this_thread::get_id();
        ++starts;
    }
    void onStop() override { ++stops; }
};

// Polls every millisecond and returns false once the limit has passed, so a failed ASSERT ends the
// case instead of hanging. The condition is checked before the clock, so one already true returns
// at once.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Command command(int value)
{
    Command c;
    c.value = value;
    return c;
}

// b is made right after a on the same thread, so its id is exactly one higher; clones keep both id
// and name.
TEST(BaseMessage, IdsCountUpAndACloneKeepsTheId)
{
    BaseMessage a("");
    BaseMessage b("named");
    EXPECT_EQ(b.id(), a.id() + 1);
    EXPECT_EQ(b.name(), "named");
    auto copy = b.clone();
    EXPECT_EQ(copy->id(), b.id());
    EXPECT_EQ(copy->name(), "named");

    // This message has no target service and is only cloned, never delivered.
    Message<Command, Worker> message("", command(3), nullptr);
    auto messageCopy = message.clone();
    EXPECT_EQ(messageCopy->id(), message.id());
    using CommandMessage = Message<Command, Worker>;
    // clone() hands back the base type, so the copy is cast to the concrete message to reach its
    // payload.
    EXPECT_EQ(static_cast<CommandMessage&>(*messageCopy).payload().value, 3);
}

TEST(BaseMessage, TheFirstIdOfTheProcessIsOne)
{
    // Each case runs in a process of its own under ctest; when the whole
    // program runs, other cases may have taken ids first.
    const auto* info = testing::UnitTest::GetInstance();
    // test_to_run_count is one only when the filter selects just this case, the only time no other
    // message could have taken an id first.
    if (info->test_to_run_count() != 1)
        GTEST_SKIP() << "needs a process of its own";
    BaseMessage first("");
    EXPECT_EQ(first.id(), 1);
}

TEST(BaseMessage, IdsStayUniqueAcrossThreads)
{
    // Each thread fills its own list, so no vector is shared while writing. After sorting,
    // adjacent_find returns end only if all 4000 ids differ.
    std::vector<std::vector<int64_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i)
                list.push_back(BaseMessage("").id());
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<int64_t> all;
    for (auto& list : ids)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// run(false) starts a thread and returns; stop() leaves the state Stopping until waitStop() has
// seen the loop end.
TEST(Service, LifecycleOfAThreadedService)
{
    Worker worker;
    EXPECT_EQ(worker.state(), Vastrel::Service::State::Created);
    EXPECT_FALSE(worker.isRunning());
    ASSERT_TRUE(worker.run(false));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_TRUE(worker.run(false)); // a second run while running does nothing
    // Polled because onStart runs on the new thread and may not have happened yet when run
    // returns.
    ASSERT_TRUE(waitFor([&] { return worker.starts.load() == 1; }));

    worker.stop();
    EXPECT_EQ(worker.state(), Vastrel::Service::State::Stopping);
    worker.waitStop();
    EXPECT_TRUE(worker.isStopped());
    EXPECT_EQ(worker.starts.load(), 1);
    EXPECT_EQ(worker.stops.load(), 1);

    // A stopped service may run again.
    ASSERT_TRUE(worker.run(false));
    EXPECT_TRUE(worker.sendMsg(command(1)));
    ASSERT_TRUE(waitFor([&] { return worker.handledSoFar().size() == 1; }));
    worker.stop();
    worker.waitStop();
    EXPECT_EQ(worker.starts.load(), 2);
    EXPECT_EQ(worker.stops.load(), 2);
}

// The unnamed worker is never run yet still logs its initializing and terminated lines with an
// empty tag. The block ends first so both destructors have logged before the text is read.
TEST(Service, LogLinesCarryTheServiceTag)
{
    LogCapture capture;
    {
        Worker named("Varnel");
        Worker unnamed("");
        named.run(false);
        named.stop();
        named.waitStop();
    }
    const std::string text = capture.text();
    EXPECT_NE(text.find("[Varnel] Initializing service..."), std::string::npos) << text;
    EXPECT_NE(text.find("[Varnel] Running service in new thread..."), std::string::npos);
    EXPECT_NE(text.find("[Varnel] Thread started"), std::string::npos);
    EXPECT_NE(text.find("[Varnel] Stopping service..."), std::string::npos);
    EXPECT_NE(text.find("[Varnel] Service stopped"), std::string::npos);
    EXPECT_NE(text.find("[Varnel] Service terminated. Bye!"), std::string::npos);
    EXPECT_NE(text.find("[] Initializing service..."), std::string::npos);
    EXPECT_NE(text.find("[] Service terminated. Bye!"), std::string::npos);
    EXPECT_LT(text.find("[Varnel] Service stopped"), text.find("[Varnel] Service terminated. Bye!"));
}

TEST(MsgService, MessagesFromOtherThreadsAreHandledInOrderOnTheServiceThread)
{
    Worker worker;
    worker.setIdleTimeout(-1);
    ASSERT_TRUE(worker.run(false));

    // Three producers of 30 messages each give 90; values p*100+i let value/100 recover the
    // producer because i stays below 100.
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&worker, p] {
            for (int i = 0; i < 30; ++i)
                EXPECT_TRUE(worker.storeMsg(Message<Command, Worker>("", command(p * 100 + i), &worker)));
        });
    for (auto& producer : producers)
        producer.join();
    ASSERT_TRUE(waitFor([&] { return worker.handledSoFar().size() == 90; }));

    // Only each producer's own order is checked; how producers interleave is not fixed. The lock
    // orders these reads after the service thread's writes.
    std::lock_guard<std::mutex> lock(worker.mutex);
    // Each producer's messages keep their order.
    for (int p = 0; p < 3; ++p) {
        int last = -1;
        for (int value : worker.handled)
            if (value / 100 == p) {
                EXPECT_GT(value, last);
                last = value;
            }
    }
    for (auto id : worker.threads)
        EXPECT_EQ(id, worker.serviceThread);
    // Proves the handlers ran on a thread other than the test's.
    EXPECT_NE(worker.serviceThread, std::this_thread::get_id());
}

// The blocker sits in the handler, already off the queue, so 100 more wait and the 101st is
// refused with exactly one log line. Once the gate opens all 101 run in order: -1, then 0 to 99.
TEST(MsgService, TheHundredAndFirstWaitingMessageIsRefused)
{
    Worker worker("Varnel");
    worker.setIdleTimeout(-1);
    ASSERT_TRUE(worker.run(false));

    Gate gate;
    Command blocker = command(-1);
    blocker.gate = &gate;
    ASSERT_TRUE(worker.sendMsg(blocker));
    gate.waitArrived(); // the loop is now busy in a handler

    // Capture starts after the blocker arrived, so only the refusal's lines are counted.
    LogCapture capture;
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(worker.sendMsg(command(i))) << "message " << i;
    EXPECT_FALSE(worker.sendMsg(command(100)));
    const std::string text = capture.text();
    EXPECT_EQ(countOf(text, "[Varnel] Failed to store message in queue"), 1) << text;

    gate.open();
    ASSERT_TRUE(waitFor([&] { return worker.handledSoFar().size() == 101; }));
    std::vector<int> expected{-1};
    for (int i = 0; i < 100; ++i)
        expected.push_back(i);
    EXPECT_EQ(worker.handledSoFar(), expected);
}

// Before run and after stop, sendMsg returns false without the "Failed to store" line a full queue
// logs, and no refused payload stays alive.
TEST(MsgService, MessagesForAServiceThatIsNotRunningAreDroppedSilently)
{
    LogCapture capture;
    {
        Worker worker;
        EXPECT_FALSE(worker.sendMsg(command(1)));
        worker.run(false);
        worker.stop();
        worker.waitStop();
        EXPECT_FALSE(worker.sendMsg(command(2)));
        EXPECT_TRUE(worker.handledSoFar().empty());
    }
    const std::string text = capture.text();
    EXPECT_EQ(text.find("Failed to store"), std::string::npos) << text;
    EXPECT_EQ(Counted::live.load(), 0);
}

// A caller that waits for a reply learns at once when its command was not
// queued, instead of waiting for ever.
TEST(MsgService, OneShotReplyCrossesThreadsAndARefusedCommandDoesNotBlock)
{
    // readCard's slot writes into its own locals, so readCard does not return while the slot may
    // still run: it either waits on the semaphore or disconnects after a refused store.
    struct Error
    {
        int code = 0;
        std::string text;
    };
    struct Card
    {
        std::string uid;
    };
    using Reply = Signal<Error const&, std::shared_ptr<Card>>;
    struct ReadCard
    {
        // A shared_ptr, so the copies of ReadCard inside the message share the one signal the
        // caller connected and waits on.
        std::shared_ptr<Reply> reply = std::make_shared<Reply>();
        std::string templateName;
    };

    class Engine : public MsgService<Engine>
    {
    public:
        Engine() : MsgService<Engine>("Varnel") {}
        ~Engine() override
        {
            stop();
            waitStop();
        }
        using MsgService<Engine>::run;
        using MsgService<Engine>::waitStop;

        void onMessage(ReadCard command)
        {
            emitter = std::this_thread::get_id();
            auto card = std::make_shared<Card>();
            card->uid = "04A1B2C3" + command.templateName;
            // Emitted on the engine's thread; the case compares that thread with the caller's.
            command.reply->emit(Error(), card);
        }

        // The caller's side: blocks until the engine answers.
        Error readCard(const std::string& templateName, std::shared_ptr<Card>& card)
        {
            ReadCard command;
            command.templateName = templateName;
            Error error;
            command.reply->connect([&](Error const& e, std::shared_ptr<Card> c) {
                error = e;
                card = c;
            });
            // A refused store returns code 104 at once, so the caller never reaches the wait.
            if (!storeMsg(Message<ReadCard, Engine>("", command, this))) {
                command.reply->disconnect_all();
                return Error{104, "Command not queued"};
            }
            command.reply->semaphore().Wait(-1);
            return error;
        }

        std::thread::id emitter;
    };

    Engine engine;
    ASSERT_TRUE(engine.run(false));
    std::shared_ptr<Card> card;
    Error error{-1, ""};
    std::thread::id caller;
    // Called from a separate host thread so the engine's emitting thread can be compared with a
    // known caller thread.
    std::thread host([&] {
        caller = std::this_thread::get_id();
        error = engine.readCard("auto", card);
    });
    host.join();
    EXPECT_EQ(error.code, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->uid, "04A1B2C3auto");
    EXPECT_NE(engine.emitter, caller);

    // After stop the same call is refused: code 104 and card stays empty, because it was reset and
    // no slot ran.
    engine.stop();
    engine.waitStop();
    card.reset();
    error = engine.readCard("auto", card);
    EXPECT_EQ(error.code, 104);
    EXPECT_FALSE(card);
}

// Records the time of every onIdle call; hook lets a case act from inside onIdle on the loop
// thread.
class IdleService : public MsgService<IdleService>
{
public:
    IdleService() : MsgService<IdleService>("Idle") {}
    ~IdleService() override
    {
        stop();
        waitStop();
    }
    using MsgService<IdleService>::run;
    using MsgService<IdleService>::waitStop;

    void setIdleTimeout(int ms) { m_idleTimeout = ms; }
    void onMessage(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(value);
    }

    std::vector<int> messagesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    std::vector<std::chrono::steady_clock::time_point> idleCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::function<void(IdleService&, int)> hook;

protected:
    // The time is recorded under the lock, but hook runs after it is released, so a hook may call
    // idleCalls() or messagesSoFar() without deadlocking on the non-recursive mutex.
    void onIdle() override
    {
        int n;
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::chrono::steady_clock::now());
            n = static_cast<int>(calls.size());
        }
        if (hook)
            hook(*this, n);
    }

private:
    std::mutex mutex;
    std::vector<int> messages;
    std::vector<std::chrono::steady_clock::time_point> calls;
};

// Idle waits of 20ms; the third call raises the timeout to 400. calls[2] is that third call, so
// the gap before it stays short and the gap after it, calls[3]-calls[2], must show the new value
// already applied.
TEST(MsgService, AChangedIdleTimeoutTakesEffectAtTheNextWait)
{
    IdleService service;
    service.setIdleTimeout(20);
    service.hook = [](IdleService& s, int n) {
        if (n == 3)
            s.setIdleTimeout(400);
    };
    ASSERT_TRUE(service.run(false));
    ASSERT_TRUE(waitFor([&] { return service.idleCalls().size() >= 4; }));
    service.stop();
    service.waitStop();

    auto calls = service.idleCalls();
    // Short waits before the change, the long one right after it.
    EXPECT_LT(calls[2] - calls[1], 300ms);
    EXPECT_GE(calls[3] - calls[2], 350ms);
}

// With zero, onIdle keeps firing, at least 50 times before the message and 50 more after it, while
// the message is still handled once. With -1, onIdle is never called.
TEST(MsgService, ZeroIdleTimeoutAlternatesAndNegativeNeverCallsTheHook)
{
    {
        IdleService busy;
        busy.setIdleTimeout(0);
        ASSERT_TRUE(busy.run(false));
        ASSERT_TRUE(waitFor([&] { return busy.idleCalls().size() >= 50; }));
        EXPECT_TRUE(busy.sendMsg(5));
        ASSERT_TRUE(waitFor([&] { return !busy.messagesSoFar().empty(); }));
        const std::size_t before = busy.idleCalls().size();
        ASSERT_TRUE(waitFor([&] { return busy.idleCalls().size() >= before + 50; }));
        busy.stop();
        busy.waitStop();
        EXPECT_EQ(busy.messagesSoFar(), std::vector<int>{5});
    }
    {
        IdleService sleeper;
        sleeper.setIdleTimeout(-1);
        ASSERT_TRUE(sleeper.run(false));
        EXPECT_TRUE(sleeper.sendMsg(6));
        ASSERT_TRUE(waitFor([&] { return !sleeper.messagesSoFar().empty(); }));
        // stop() wakes a loop that waits without limit.
        sleeper.stop();
        sleeper.waitStop();
        EXPECT_TRUE(sleeper.idleCalls().empty());
        EXPECT_EQ(sleeper.messagesSoFar(), std::vector<int>{6});
    }
}

// run(true) runs the loop on the calling thread and returns only after it stops. onStart queues
// four messages before the loop begins; handling 1 stops it, leaving 2 and 3 queued until the
// engine is destroyed.
TEST(MsgService, AHandlerStopsABlockingServiceAndLeavesTheRestQueued)
{
    ASSERT_EQ(Counted::live.load(), 0);
    {
        class Engine : public MsgService<Engine>
        {
        public:
            Engine() : MsgService<Engine>("Varnel") {}
            using MsgService<Engine>::run;
            using MsgService<Engine>::isStopped;

            // No lock is needed: onStart, every handler and the test's checks all run on the test
            // thread.
            void onMessage(Command c)
            {
                handled.push_back(c.value);
                if (c.stop)
                    stop();
            }
            std::vector<int> handled;
            std::thread::id loopThread;

        protected:
            void onStart() override
            {
                loopThread = std::this_thread::get_id();
                Command first = command(1);
                first.stop = true;
                sendMsg(command(0));
                sendMsg(first);
                sendMsg(command(2));
                sendMsg(command(3));
            }
        };

        Engine engine;
        EXPECT_TRUE(engine.run(true));
        EXPECT_TRUE(engine.isStopped());
        EXPECT_EQ(engine.handled, (std::vector<int>{0, 1}));
        EXPECT_EQ(engine.loopThread, std::this_thread::get_id());
        EXPECT_EQ(Counted::live.load(), 2); // two messages still queued
    }
    EXPECT_EQ(Counted::live.load(), 0);
}

// Its handler touches nothing of the service (it counts through the
// payload), so the service may leave all the shutdown to MsgService's
// destructor even while a handler is still running.
class PlainService : public MsgService<PlainService>
{
public:
    // With -1 the loop waits for messages without limit.
    PlainService() : MsgService<PlainService>("Plain") { m_idleTimeout = -1; }
    using MsgService<PlainService>::run;
    void onMessage(Command c)
    {
        if (c.gate)
            c.gate->pass();
        ++*c.handled;
    }
};

// The blocker holds the handler while five more wait. The gate opens 50ms later from another
// thread while the destructor is under way, so the running handler finishes: only one is counted
// and the five queued are freed unhandled.
TEST(MsgService, DestroyingARunningServiceStopsJoinsAndFreesTheQueue)
{
    ASSERT_EQ(Counted::live.load(), 0);
    std::atomic<int> handled{0};
    Gate gate;
    std::thread opener;
    {
        PlainService service;
        ASSERT_TRUE(service.run(false));
        Command blocker = command(0);
        blocker.gate = &gate;
        blocker.handled = &handled;
        ASSERT_TRUE(service.sendMsg(blocker));
        gate.waitArrived();
        for (int i = 1; i <= 5; ++i) {
            Command queued = command(i);
            queued.handled = &handled;
            ASSERT_TRUE(service.sendMsg(queued));
        }
        // gate and handled live outside the block, and opener is joined after it, so both outlive
        // the service's destructor.
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(50ms);
            gate.open();
        });
    }
    opener.join();
    // The handler that was running finished; the five queued were freed.
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(Counted::live.load(), 0);
}

// The exception's text is logged under the worker's default tag and the loop goes on to the next
// message. Only 2 is recorded, because the failing command throws before recording.
TEST(MsgService, AThrowingHandlerIsLoggedAndTheLoopGoesOn)
{
    Worker worker;
    worker.setIdleTimeout(-1);
    ASSERT_TRUE(worker.run(false));
    LogCapture capture;
    Command bad = command(1);
    bad.fail = true;
    EXPECT_TRUE(worker.sendMsg(bad));
    EXPECT_TRUE(worker.sendMsg(command(2)));
    ASSERT_TRUE(waitFor([&] { return worker.handledSoFar().size() == 1; }));
    worker.stop();
    worker.waitStop();
    const std::string text = capture.text();
    EXPECT_NE(text.find("[Worker] Message handler failed: bad command"), std::string::npos) << text;
    EXPECT_EQ(worker.handledSoFar(), std::vector<int>{2});
}

} // namespace
