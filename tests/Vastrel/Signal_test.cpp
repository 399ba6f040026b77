// Concurrency test: also run under ThreadSanitizer by scripts/test.
#include "Vastrel/Signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Signal, SlotsRunInConnectionOrderOnTheEmittingThread)
{
    Signal<int> signal;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    auto record = [&](const char* name) {
        return [&, name](int value) {
            calls.push_back(std::string(name) + std::to_string(value));
            threads.push_back(std::this_thread::get_id());
        };
    };
    EXPECT_EQ(signal.connect(record("f")), 1);
    EXPECT_EQ(signal.connect(record("g")), 2);
    EXPECT_EQ(signal.connect(record("h")), 3);

    std::thread::id emitter;
    std::thread other([&] {
        emitter = std::this_thread::get_id();
        signal.emit(7);
    });
    other.join();
    signal.emit(8);

    EXPECT_EQ(calls, (std::vector<std::string>{"f7", "g7", "h7", "f8", "g8", "h8"}));
    ASSERT_EQ(threads.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(threads[i], emitter);
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(threads[i], std::this_thread::get_id());
}

TEST(Signal, DisconnectAllKeepsPostingAndIdCounting)
{
    Signal<> signal;
    int calls = 0;
    EXPECT_FALSE(signal.hasSlots());
    signal.connect([&] { ++calls; });
    signal.connect([&] { ++calls; });
    EXPECT_TRUE(signal.hasSlots());
    signal.disconnect_all();
    EXPECT_FALSE(signal.hasSlots());

    signal.emit();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(signal.semaphore().Wait(0));
    EXPECT_FALSE(signal.semaphore().Wait(0));
    EXPECT_EQ(signal.connect([] {}), 3);
}

TEST(Signal, SemaphoreCountsEveryEmission)
{
    Signal<> signal;
    for (int i = 0; i < 5; ++i)
        signal.emit();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(signal.semaphore().Wait(0)) << "take " << i;
    EXPECT_FALSE(signal.semaphore().Wait(0));
}

TEST(Signal, StandardExceptionEndsEmissionWithPlainExceptionAndPost)
{
    Signal<> signal;
    bool hCalled = false;
    signal.connect([] {});
    signal.connect([] { throw std::runtime_error("x"); });
    signal.connect([&] { hCalled = true; });

    bool woke = false;
    std::thread waiter([&] { woke = signal.semaphore().Wait(30000); });
    std::string text;
    try {
        signal.emit();
        ADD_FAILURE() << "emit did not throw";
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "the slot's own exception reached the emitter";
    } catch (const std::exception& e) {
        text = e.what();
    }
    waiter.join();
    EXPECT_FALSE(hCalled);
    EXPECT_NE(text, "x");
    EXPECT_TRUE(woke);
}

TEST(Signal, EmptyFunctionThrowsAtItsSlot)
{
    Signal<> signal;
    int calls = 0;
    signal.connect([&] { ++calls; });
    signal.connect(Signal<>::Function());
    signal.connect([&] { ++calls; });
    EXPECT_THROW(signal.emit(), std::exception);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(signal.semaphore().Wait(0));
}

TEST(Signal, OtherExceptionsPassThroughWithoutPost)
{
    Signal<> signal;
    bool hCalled = false;
    signal.connect([] { throw 42; });
    signal.connect([&] { hCalled = true; });
    try {
        signal.emit();
        ADD_FAILURE() << "emit did not throw";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    EXPECT_FALSE(hCalled);
    EXPECT_FALSE(signal.semaphore().Wait(0));
    // The mutex was released: the signal still works.
    signal.disconnect_all();
    signal.emit();
    EXPECT_TRUE(signal.semaphore().Wait(0));
}

TEST(Signal, EachSlotGetsItsOwnCopyOfAValueArgument)
{
    Signal<std::shared_ptr<int>> signal;
    std::vector<bool> sawValue;
    auto slot = [&](std::shared_ptr<int> p) {
        sawValue.push_back(p != nullptr && *p == 5);
        p.reset();
    };
    signal.connect(slot);
    signal.connect(slot);
    auto value = std::make_shared<int>(5);
    signal.emit(value);
    EXPECT_EQ(sawValue, (std::vector<bool>{true, true}));
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Signal, ReferenceArgumentsReachSlotsAsReferences)
{
    Signal<std::string const&, int&> signal;
    signal.connect([](std::string const& text, int& out) { out += static_cast<int>(text.size()); });
    signal.connect([](std::string const&, int& out) { out *= 10; });
    int out = 1;
    signal.emit("abc", out);
    EXPECT_EQ(out, 40);
}

struct Listener
{
    std::vector<int> seen;
    mutable int peeks = 0;
    void onValue(int value) { seen.push_back(value); }
    bool onText(const std::string& text)
    {
        seen.push_back(static_cast<int>(text.size()));
        return true;
    }
    void peek(int) const { ++peeks; }
};

TEST(Signal, ConnectMemberCallsTheObject)
{
    Signal<int> signal;
    Listener listener;
    EXPECT_EQ(signal.connect_member(&listener, &Listener::onValue), 1);
    const Listener& viewer = listener;
    EXPECT_EQ(signal.connect_member(&viewer, &Listener::peek), 2);
    signal.emit(3);
    signal.emit(4);
    EXPECT_EQ(listener.seen, (std::vector<int>{3, 4}));
    EXPECT_EQ(listener.peeks, 2);

    // A by-value signal argument may reach a member taking a reference.
    Signal<std::string> texts;
    texts.connect_member(&listener, &Listener::onText);
    texts.emit("abcde");
    EXPECT_EQ(listener.seen.back(), 5);
}

TEST(Signal, EmissionsFromManyThreadsRunOneAtATime)
{
    // The slot's counter is unguarded on purpose: only the signal's mutex
    // keeps the increments apart (ThreadSanitizer checks it).
    Signal<> signal;
    long counter = 0;
    signal.connect([&] { ++counter; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                signal.emit();
        });
    std::thread connector([&] {
        for (int i = 0; i < 50; ++i)
            signal.connect([] {});
    });
    for (auto& thread : threads)
        thread.join();
    connector.join();
    EXPECT_EQ(counter, 2000);
    int posts = 0;
    while (signal.semaphore().Wait(0))
        ++posts;
    EXPECT_EQ(posts, 2000);
}

TEST(Signal, OneShotReplyWakesTheWaitingThreadWithTheAnswer)
{
    struct Answer
    {
        int code = -1;
        std::string text;
    };
    auto reply = std::make_shared<Signal<int, std::string const&>>();
    Answer answer;
    reply->connect([&answer](int code, std::string const& text) {
        answer.code = code;
        answer.text = text;
    });

    std::thread responder([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply->emit(0, "done");
    });
    ASSERT_TRUE(reply->semaphore().Wait(-1));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.text, "done");
    responder.join();
}

TEST(Signal, AbandonedReplyFindsNoSlotAfterDisconnectAll)
{
    auto reply = std::make_shared<Signal<int>>();
    auto answer = std::make_shared<int>(-1);
    reply->connect([answer](int code) { *answer = code; });

    // The caller gives up (its wait returned false) and drops its slots; a
    // late answer then writes nothing.
    EXPECT_FALSE(reply->semaphore().Wait(10));
    reply->disconnect_all();
    std::thread late([reply] { reply->emit(7); });
    late.join();
    EXPECT_EQ(*answer, -1);
}

} // namespace
