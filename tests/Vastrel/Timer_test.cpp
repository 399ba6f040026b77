// Concurrency test: also run under ThreadSanitizer by scripts/test.
#include "Vastrel/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what a timer emits, when and on which thread, and lets the test
// wait for a number of events. The slots share the record, so they stay
// safe when the recorder goes before the timer.
class Recorder
{
public:
    // The lambdas capture a copy of the shared_ptr, so State lives as long as the timer holds its
    // slots, even if the Recorder is destroyed first.
    explicit Recorder(Timer& timer) : m_state(std::make_shared<State>())
    {
        auto state = m_state;
        timer.onTimeout.connect([state] { state->add("timeout"); });
        timer.onFinished.connect([state] { state->add("finished"); });
    }

    // Waits until `what` has been seen n times; false after the limit.
    bool waitFor(const std::string& what, int n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // The predicate is checked under the lock before waiting and after each wakeup, so events
        // recorded before the call count and spurious wakeups are ignored.
        return m_state->cv.wait_for(lock, limit, [&] { return m_state->count(what) >= n; });
    }

    int count(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->count(what);
    }

    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::vector<std::string> result;
        for (const auto& e : m_state->events)
            result.push_back(e.what);
        return result;
    }

    // Time of the first event with this name, or time_point::max() when it was never seen.
    Clock::time_point first(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (const auto& e : m_state->events)
            if (e.what == what)
                return e.at;
        return Clock::time_point::max();
    }

    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::vector<std::thread::id> result;
        for (const auto& e : m_state->events)
            result.push_back(e.thread);
        return result;
    }

private:
    struct Event
    {
        std::string what;
        Clock::time_point at;
        std::thread::id thread;
    };

    struct State
    {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Event> events;

        // Stamps each event with the emitting thread and the time under the lock, then wakes every
        // waiting waitFor.
        void add(const std::string& what)
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({what, Clock::now(), std::this_thread::get_id()});
            cv.notify_all();
        }

        // Reads events without locking; the callers already hold mutex.
        int count(const std::string& what) const
        {
            int n = 0;
            for (const auto& e : events)
                n += e.what == what;
            return n;
        }
    };

    std::shared_ptr<State> m_state;
};

// Polls `done` until it holds; false after the limit.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = 5s)
{
    // The deadline is fixed once, so the limit covers the whole wait rather than each poll.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Timer, SingleShotExpiresOnceThenFinishes)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.type(), Timer::Type::SingleShot);

    const auto started = Clock::now();
    timer.start(200);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(timer.interval(), 200);
    ASSERT_TRUE(recorder.waitFor("finished", 1));
    // 190 ms leaves 10 ms of slack on the 200 ms interval; the timeout must come before finished.
    EXPECT_GE(recorder.first("timeout") - started, 190ms);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"timeout", "finished"}));
    EXPECT_FALSE(timer.running());
    // Slots run on the timer's own thread, never on the thread that started it.
    for (auto id : recorder.threads())
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Timer, RestartCountsFromTheNewStart)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    // The first run is far longer than the pause, so a slow machine cannot
    // let it expire before the restart.
    timer.start(1000);
    std::this_thread::sleep_for(100ms);
    const auto restarted = Clock::now();
    // Starting a running timer again restarts its countdown: the timeout comes a full second after
    // the second start, and only once.
    timer.start(1000);
    ASSERT_TRUE(recorder.waitFor("finished", 1));
    EXPECT_GE(recorder.first("timeout") - restarted, 990ms);
    EXPECT_EQ(recorder.count("timeout"), 1);
}

TEST(Timer, StopFinishesAtOnceWithoutTimeout)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    timer.start(7000);
    std::this_thread::sleep_for(50ms);
    const auto stopped = Clock::now();
    // stop ends the run at once: running turns false, finished follows well before the 7000 ms
    // would have passed, and no timeout is emitted.
    timer.stop();
    EXPECT_FALSE(timer.running());
    ASSERT_TRUE(recorder.waitFor("finished", 1, 2s));
    EXPECT_LT(recorder.first("finished") - stopped, 1s);
    EXPECT_EQ(recorder.count("timeout"), 0);
    timer.stop(); // not running: nothing happens
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.count("finished"), 1);
}

TEST(Timer, PeriodicKeepsExpiringUntilStopped)
{
    Timer timer(Timer::Type::Periodic);
    Recorder recorder(timer);
    timer.start(20);
    // At 20 ms per period, five timeouts take about 100 ms.
    ASSERT_TRUE(recorder.waitFor("timeout", 5));
    EXPECT_TRUE(timer.running());
    timer.stop();
    ASSERT_TRUE(recorder.waitFor("finished", 1));
    const int timeouts = recorder.count("timeout");
    // Three more periods pass after finished without another timeout.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(recorder.count("timeout"), timeouts);
    EXPECT_EQ(recorder.names().back(), "finished");
    // One thread served every period.
    auto threads = recorder.threads();
    for (auto id : threads)
        EXPECT_EQ(id, threads.front());
}

TEST(Timer, ZeroExpiresAtOnceAndNegativeNeverExpires)
{
    {
        Timer timer(Timer::Type::SingleShot);
        Recorder recorder(timer);
        // An interval of 0 expires at once and finishes; a negative one keeps the timer running
        // without ever expiring until stop, which still emits finished.
        timer.start(0);
        ASSERT_TRUE(recorder.waitFor("finished", 1));
        EXPECT_EQ(recorder.count("timeout"), 1);
    }
    {
        Timer timer(Timer::Type::Periodic);
        Recorder recorder(timer);
        timer.start(-1);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.count("timeout"), 0);
        EXPECT_TRUE(timer.running());
        timer.stop();
        ASSERT_TRUE(recorder.waitFor("finished", 1));
        EXPECT_EQ(recorder.count("timeout"), 0);
    }
}

TEST(Timer, ATimeoutSlotThatRestartsGetsASecondExpiryBeforeFinished)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    std::atomic<int> restarts{0};
    // The first timeout restarts the single-shot timer from inside its own slot, so a second
    // expiry 100 ms later comes before finished; 140 ms leaves 10 ms of slack on 50 + 100 ms.
    timer.onTimeout.connect([&] {
        if (restarts++ == 0)
            timer.start(100);
    });
    const auto started = Clock::now();
    timer.start(50);
    ASSERT_TRUE(recorder.waitFor("finished", 1));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"timeout", "timeout", "finished"}));
    EXPECT_GE(Clock::now() - started, 140ms);
}

struct CallbackLog
{
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};

void plainCallback(void* arg)
{
    static_cast<CallbackLog*>(arg)->add("callback");
}

TEST(Timer, PlainCallbackFollowsEachTimeout)
{
    CallbackLog log;
    {
        // The plain function receives the pointer given here as its argument.
        Timer timer(Timer::Type::Periodic, plainCallback, &log);
        timer.onTimeout.connect([&] { log.add("timeout"); });
        timer.start(10);
        while (true) {
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                // Six entries are three timeout and callback pairs.
                if (log.events.size() >= 6)
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        timer.stop();
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    // Entries come in pairs with the slot before the callback; the loop bound skips an unpaired
    // last entry.
    for (std::size_t i = 0; i + 1 < log.events.size(); i += 2) {
        EXPECT_EQ(log.events[i], "timeout") << i;
        EXPECT_EQ(log.events[i + 1], "callback") << i;
    }
}

TEST(Timer, FunctionConstructorConnectsBothSignals)
{
    std::atomic<int> timeouts{0};
    std::atomic<int> finished{0};
    Timer timer(
        Timer::Type::SingleShot, [&] { ++timeouts; }, [&] { ++finished; });
    timer.start(10);
    ASSERT_TRUE(waitUntil([&] { return finished.load() != 0; }));
    EXPECT_EQ(timeouts.load(), 1);
    EXPECT_EQ(finished.load(), 1);
}

TEST(Timer, NotifyEmitsOnTheCallingThread)
{
    CallbackLog log;
    Timer timer(Timer::Type::SingleShot, plainCallback, &log);
    std::thread::id slotThread;
    timer.onTimeout.connect([&] { slotThread = std::this_thread::get_id(); });
    // notify emits onTimeout and calls the plain callback synchronously on the caller's thread,
    // without starting the timer.
    timer.notify();
    EXPECT_EQ(slotThread, std::this_thread::get_id());
    EXPECT_EQ(log.events, std::vector<std::string>{"callback"});
    EXPECT_FALSE(timer.running());
}

TEST(Timer, DestroyingARunningTimerWaitsForItsThread)
{
    // The slots write into state that dies right after the timer; under
    // AddressSanitizer a thread that outlived its timer would be caught.
    for (int round = 0; round < 20; ++round) {
        auto events = std::make_unique<std::vector<std::string>>();
        {
            // Rounds vary the type, a 0 or 5 ms interval and a 0 to 3 ms pause, so destruction
            // meets the run at different points.
            Timer timer(round % 2 ? Timer::Type::Periodic : Timer::Type::SingleShot);
            timer.onTimeout.connect([&] { events->push_back("timeout"); });
            timer.onFinished.connect([&] { events->push_back("finished"); });
            timer.start(round % 3 == 0 ? 0 : 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        }
        // The destructor ends the run with finished before it returns, so the vector is complete
        // here.
        ASSERT_FALSE(events->empty());
        EXPECT_EQ(events->back(), "finished") << "round " << round;
    }
}

TEST(Timer, StopOrDestructionBeforeTheThreadRunsEndsTheRun)
{
    // The stop may reach the timer before its new thread has looked at it;
    // a periodic timer must still end (and not expire for ever).
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> finished{0};
        {
            Timer timer(Timer::Type::Periodic);
            timer.onFinished.connect([&] { ++finished; });
            // The interval is 0 or 1 ms; every third round stops explicitly and the rest leave it
            // to the destructor, and either way finished must come exactly once.
            timer.start(round % 2);
            if (round % 3 == 0)
                timer.stop();
        }
        EXPECT_EQ(finished.load(), 1) << "round " << round;
    }
}

TEST(Timer, DestroyingWhileASlotRunsWaitsForTheSlot)
{
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    {
        Timer timer(Timer::Type::SingleShot);
        timer.onTimeout.connect([&] {
            inSlot = true;
            std::this_thread::sleep_for(100ms);
            slotDone = true;
        });
        timer.start(0);
        // Spins until the slot has begun, so destruction starts while the slot is still sleeping.
        while (!inSlot)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(slotDone.load());
}

TEST(Timer, StartRightAfterStopIsServedByOneThread)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // inside counts the threads currently in a slot; a nonzero value on entry means another thread
    // is already in one.
    auto guard = [&] {
        if (inside++ != 0)
            ++overlaps;
        std::this_thread::yield();
        --inside;
    };
    timer.onTimeout.connect(guard);
    timer.onFinished.connect(guard);

    // Each 1000 ms run is stopped long before it could expire, so only the last start may emit a
    // timeout.
    for (int i = 0; i < 200; ++i) {
        timer.start(1000);
        timer.stop();
    }
    timer.start(30);
    // Only the last run may expire, once; no two threads ever ran slots of
    // this timer at the same time.
    ASSERT_TRUE(recorder.waitFor("timeout", 1));
    // Both must hold: running is false and finished is the last recorded event.
    ASSERT_TRUE(waitUntil([&] { return !timer.running() && recorder.names().back() == "finished"; }));
    // Leaves 50 ms for any late event from an earlier run to show up before the counts are
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.count("timeout"), 1);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(recorder.names().back(), "finished");
}

TEST(Timer, ARestartedFinishedTimerRunsAgain)
{
    Timer timer(Timer::Type::SingleShot);
    Recorder recorder(timer);
    timer.start(10);
    ASSERT_TRUE(recorder.waitFor("finished", 1));
    // A timer that has finished can be started again and emits the same pair once more.
    timer.start(10);
    ASSERT_TRUE(recorder.waitFor("finished", 2));
    EXPECT_EQ(recorder.names(),
              (std::vector<std::string>{"timeout", "finished", "timeout", "finished"}));
}

} // namespace
