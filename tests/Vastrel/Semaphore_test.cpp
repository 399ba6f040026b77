// Waits, posts and thread ends race here: also run under ThreadSanitizer.

#include "Vastrel/Semaphore.h"

#include "Vastrel/Clock.h"
#include "Vastrel/Mutex.h"
#include "Vastrel/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

// Takes every count without blocking and returns how many there were.
unsigned drain(Semaphore& sem)
{
    unsigned n = 0;
    while (sem.Try())
        ++n;
    return n;
}

struct CountCase
{
    const char* name;
    unsigned initial;
    unsigned max;
    std::vector<unsigned> posts;
    unsigned expected;
};

TEST(Semaphore, CountsFollowInitialMaximumAndPosts)
{
    const CountCase cases[] = {
        {"initial above max is cut to max", 5, 1, {}, 1},
        {"posts are not capped by max", 5, 1, {1, 1, 1}, 4},
        {"Post(0) counts as one", 0, 10, {0}, 1},
        {"Post(n) raises n times", 0, 10, {3, 2}, 5},
        {"initial below max kept", 2, 10, {}, 2},
        {"zero max gives zero count", 3, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore sem("s", c.initial, c.max);
        for (unsigned p : c.posts)
            EXPECT_TRUE(sem.Post(p));
        EXPECT_EQ(drain(sem), c.expected);
        EXPECT_EQ(sem.GetMaxCount(), c.max);
        EXPECT_EQ(sem.GetName(), "s");
    }
}

TEST(Semaphore, WaitZeroTriesOnce)
{
    Semaphore sem("", 0, 1);
    EXPECT_FALSE(sem.Wait(0));
    sem.Post(1);
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_FALSE(sem.Wait(0));
}

TEST(Semaphore, TimedWaitOnEmptyRunsOutAfterItsTime)
{
    Semaphore sem("", 0, 1);
    double start = Clock::monotonicMillis();
    EXPECT_FALSE(sem.Wait(50));
    double elapsed = Clock::elapsedMonotonicMillis(start);
    EXPECT_GE(elapsed, 49.0);
    EXPECT_LT(elapsed, 5000.0);
}

TEST(Semaphore, PostFromAnotherThreadEndsWait)
{
    for (int ms : {-1, 5000}) {
        SCOPED_TRACE(ms);
        Semaphore sem("", 0, 1);
        std::thread poster([&] {
            Thread::sleep(30);
            sem.Post(1);
        });
        double start = Clock::monotonicMillis();
        EXPECT_TRUE(sem.Wait(ms));
        EXPECT_LT(Clock::elapsedMonotonicMillis(start), 4000.0);
        poster.join();
    }
}

TEST(Semaphore, CountsSurviveManyProducersAndConsumers)
{
    const int producers = 4;
    const int perProducer = 250;
    Semaphore sem("", 0, 100);
    std::atomic<int> taken(0);
    std::vector<std::thread> threads;
    const int total = producers * perProducer;
    const double start = Clock::monotonicMillis();
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            // The consumers stop once every count is taken; the time limit
            // only ends a run that lost counts.
            while (taken.load() < total && Clock::elapsedMonotonicMillis(start) < 60000.0)
                if (sem.Wait(50))
                    ++taken;
        });
    }
    for (int i = 0; i < producers; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < perProducer; ++j)
                sem.Post(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), total);
    EXPECT_FALSE(sem.Try());
}

// A handler without SA_RESTART makes blocking calls return EINTR.
void onSignal(int) {}

class SemaphoreSignal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &m_old), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &m_old, nullptr); }

    struct sigaction m_old;
};

TEST_F(SemaphoreSignal, TimedWaitResumesAfterSignalTowardsSameDeadline)
{
    Semaphore sem("", 0, 1);
    pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        Thread::sleep(40);
        pthread_kill(waiter, SIGUSR1);
    });
    double start = Clock::monotonicMillis();
    EXPECT_FALSE(sem.Wait(200));
    double elapsed = Clock::elapsedMonotonicMillis(start);
    interrupter.join();
    EXPECT_GE(elapsed, 199.0);
}

TEST_F(SemaphoreSignal, TimedWaitTakesPostAfterSignal)
{
    Semaphore sem("", 0, 1);
    pthread_t waiter = pthread_self();
    std::thread helper([&] {
        Thread::sleep(30);
        pthread_kill(waiter, SIGUSR1);
        Thread::sleep(30);
        sem.Post(1);
    });
    EXPECT_TRUE(sem.Wait(5000));
    helper.join();
}

TEST_F(SemaphoreSignal, BlockingWaitEndsFalseOnSignal)
{
    Semaphore sem("", 0, 1);
    pthread_t waiter = pthread_self();
    std::atomic<bool> done(false);
    std::thread interrupter([&] {
        // Repeat until the waiter has left its wait, in case the first signal
        // arrives before it blocks.
        while (!done.load()) {
            Thread::sleep(20);
            if (!done.load())
                pthread_kill(waiter, SIGUSR1);
        }
    });
    EXPECT_FALSE(sem.Wait(-1));
    done.store(true);
    interrupter.join();
    // The count is untouched.
    sem.Post(1);
    EXPECT_TRUE(sem.Try());
}

TEST(Mutex, ExcludesOtherThreadsUntilUnlocked)
{
    Mutex mutex;
    ASSERT_TRUE(mutex.lock());
    bool otherGot = true;
    std::thread([&] { otherGot = mutex.trylock(); }).join();
    EXPECT_FALSE(otherGot);
    EXPECT_TRUE(mutex.unlock());
    std::thread([&] {
        otherGot = mutex.trylock();
        if (otherGot)
            mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(Mutex, GuardsACounterAcrossThreads)
{
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) {
                mutex.lock();
                ++counter;
                mutex.unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

} // namespace
