// Starts, stops and joins race here: also run under ThreadSanitizer.

#include "Vastrel/Thread.h"

#include "Vastrel/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// State that a test task writes into while the test reads it; calls is atomic for that reason. The
// tests rely on release holding nothing at first, so Wait blocks until a Post.
struct Shared
{
    std::atomic<int> calls{0};
    void* seenArg = nullptr;
    Semaphore release{"", 0, 1};
};

// Records the pointer it got and counts the call, so a test can tell which argument reached the
// task and how often it ran.
void countCall(void* arg)
{
    auto* shared = static_cast<Shared*>(arg);
    shared->seenArg = arg;
    ++shared->calls;
}

// Counts the call before blocking, so the thread stays running until the test posts release.
void holdUntilReleased(void* arg)
{
    auto* shared = static_cast<Shared*>(arg);
    ++shared->calls;
    shared->release.Wait(-1);
}

TEST(Thread, RunsFunctionWithArgumentAndJoinsOnce)
{
    Shared shared;
    Thread thread(countCall, &shared);
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    // The first join already ended this run, so a second join returns false.
    EXPECT_FALSE(thread.join());
    EXPECT_EQ(shared.calls.load(), 1);
    EXPECT_EQ(shared.seenArg, &shared);
    EXPECT_FALSE(thread.running());
}

TEST(Thread, StoredArgumentWinsOverRunArgument)
{
    Shared stored;
    Shared given;
    // The Thread was built with &stored, so the function gets &stored even though run is given
    // &given.
    Thread withArg(countCall, &stored);
    ASSERT_TRUE(withArg.run(&given));
    withArg.join();
    EXPECT_EQ(stored.calls.load(), 1);
    EXPECT_EQ(given.calls.load(), 0);

    // With a null stored argument, the argument given to run reaches the function.
    Thread withoutArg(countCall, nullptr);
    ASSERT_TRUE(withoutArg.run(&given));
    withoutArg.join();
    EXPECT_EQ(given.calls.load(), 1);
}

TEST(Thread, RunRefusedWhileRunningAndAllowedAfterJoin)
{
    Shared shared;
    Thread thread(holdUntilReleased, &shared);
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.running());
    // run refuses a second start while the first run still blocks in Wait.
    EXPECT_FALSE(thread.run());
    shared.release.Post(1);
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.running());
    // Posted before the second run, so its Wait returns at once and the join below does not block;
    // calls ends at 2, one per run.
    shared.release.Post(1);
    EXPECT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(shared.calls.load(), 2);
}

// Built without a function, so run falls back to task and passes it run's argument.
class Worker : public Thread
{
public:
    std::atomic<int> ran{0};
    void* seenArg = nullptr;

    void task(void* arg) override
    {
        seenArg = arg;
        ++ran;
    }
};

TEST(Thread, SubclassTaskRunsWhenNoFunctionGiven)
{
    Worker worker;
    int marker = 0;
    ASSERT_TRUE(worker.run(&marker));
    EXPECT_TRUE(worker.join());
    EXPECT_EQ(worker.ran.load(), 1);
    EXPECT_EQ(worker.seenArg, &marker);
}

TEST(Thread, WithoutFunctionOrTaskEndsAtOnce)
{
    // With neither a function nor a task override, run still succeeds and the thread ends at once.
    Thread thread;
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.running());
}

// The thread pointer is set before run, ready holds the task until run has returned, and result
// stays -1 until the inner join has answered.
struct SelfJoin
{
    Thread* thread = nullptr;
    Semaphore ready{"", 0, 1};
    std::atomic<int> result{-1};
};

void joinSelf(void* arg)
{
    auto* s = static_cast<SelfJoin*>(arg);
    // Joins its own Thread from inside the task; 0 in result means that join was refused.
    s->ready.Wait(-1);
    s->result = s->thread->join() ? 1 : 0;
}

TEST(Thread, JoinFromItsOwnThreadIsRefused)
{
    SelfJoin s;
    Thread thread(joinSelf, &s);
    s.thread = &thread;
    ASSERT_TRUE(thread.run());
    s.ready.Post(1);
    // The outside join still works afterwards.
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(s.result.load(), 0);
}

TEST(Thread, JoinAndDetachNeedAJoinableThread)
{
    Thread idle;
    // A Thread that never started can neither be joined nor detached.
    EXPECT_FALSE(idle.join());
    EXPECT_FALSE(idle.detach());

    Shared shared;
    {
        Thread thread(holdUntilReleased, &shared);
        ASSERT_TRUE(thread.run());
        EXPECT_TRUE(thread.detach());
        // After detach the thread is no longer joinable, so a second detach and a join both fail.
        EXPECT_FALSE(thread.detach());
        EXPECT_FALSE(thread.join());
        shared.release.Post(1);
        // With no join left, poll until the task has returned, so thread and shared are not
        // destroyed while the detached task still uses them.
        while (thread.running())
            Thread::sleep(1);
    }
    EXPECT_EQ(shared.calls.load(), 1);
}

TEST(Thread, StopRequestsAreTakenOncePerTerminate)
{
    Thread thread;
    // With no request pending, terminated(0) returns false at once, even on a thread that never
    // ran.
    EXPECT_FALSE(thread.terminated(0));
    EXPECT_TRUE(thread.terminate());
    // Each true answer takes one request, so the call right after sees none.
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(0));
    // Requests add up: two terminates let terminated answer true twice before it turns false
    // again.
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(0));
    double start = Clock::monotonicMillis();
    // With no request pending, terminated waits out its whole 30 ms before returning false; 29
    // leaves room for clock rounding.
    EXPECT_FALSE(thread.terminated(30));
    EXPECT_GE(Clock::elapsedMonotonicMillis(start), 29.0);
}

class Loop : public Thread
{
public:
    std::atomic<int> rounds{0};
    void task(void*) override
    {
        // Each round waits up to 10 ms for a stop request, so the loop ends about 10 ms after
        // terminate at most.
        while (!terminated(10))
            ++rounds;
    }
};

TEST(Thread, TaskEndsOnTerminateFromOutside)
{
    Loop loop;
    ASSERT_TRUE(loop.run());
    Thread::sleep(30);
    EXPECT_TRUE(loop.terminate());
    EXPECT_TRUE(loop.join());
    EXPECT_FALSE(loop.running());
}

TEST(Thread, SleepWaitsAtLeastItsTime)
{
    // 0 and -5 only need a non-negative elapsed time, 1 and 40 get one millisecond of slack, and
    // the 5000 ms bound means every value must return rather than wait long.
    for (int ms : {0, -5, 1, 40}) {
        SCOPED_TRACE(ms);
        double start = Clock::monotonicMillis();
        Thread::sleep(ms);
        double elapsed = Clock::elapsedMonotonicMillis(start);
        EXPECT_GE(elapsed, ms > 0 ? ms - 1.0 : 0.0);
        EXPECT_LT(elapsed, 5000.0);
    }
    EXPECT_TRUE(Thread::yield());
}

void onSignal(int) {}

TEST(Thread, SleepIsNotCutShortBySignals)
{
    // sa_flags stays zero, so SA_RESTART is not set and each signal interrupts a blocking sleep
    // call with EINTR; sleep must resume for the time left.
    struct sigaction sa = {};
    struct sigaction old;
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    pthread_t sleeper = pthread_self();
    // Sends SIGUSR2 to the test thread at about 30, 60 and 90 ms, all inside the 150 ms sleep.
    std::thread interrupter([&] {
        for (int i = 0; i < 3; ++i) {
            Thread::sleep(30);
            pthread_kill(sleeper, SIGUSR2);
        }
    });
    double start = Clock::monotonicMillis();
    Thread::sleep(150);
    double elapsed = Clock::elapsedMonotonicMillis(start);
    interrupter.join();
    // Puts the previous SIGUSR2 handler back for later tests.
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GE(elapsed, 149.0);
}

TEST(Clock, WallClockMatchesCalendarTime)
{
    double ms = Clock::millis();
    long s = Clock::seconds();
    // The two clocks are read one after the other, so a 2 second margin covers a tick between the
    // reads.
    EXPECT_NEAR(ms / 1000.0, static_cast<double>(s), 2.0);
    EXPECT_GE(Clock::elapsedMillis(ms), 0.0);
    EXPECT_LE(Clock::elapsedSeconds(s), 2);
    EXPECT_EQ(Clock::elapsedSeconds(s - 100) >= 100, true);
    // A start in the future gives a negative elapsed time.
    EXPECT_LT(Clock::elapsedMillis(ms + 60000.0), 0.0);
}

TEST(Clock, MonotonicClockMovesForward)
{
    double a = Clock::monotonicMillis();
    Thread::sleep(5);
    double b = Clock::monotonicMillis();
    EXPECT_GT(b, a);
    // elapsedMonotonicMillis reads the clock after b was taken, so it is at least b - a.
    EXPECT_GE(Clock::elapsedMonotonicMillis(a), b - a);
}

TEST(Clock, LocalAndUtcBreakdownsDifferByZoneOffset)
{
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // Berlin is UTC+1 in winter and UTC+2 in summer, so the difference is 60 or 120 minutes; 59
    // and 119 allow for the minute turning between the two reads.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct tm local = Clock::getTime();
    struct tm utc = Clock::getTimeUTC();
    // Adding 24 keeps the hour difference non-negative across midnight: local 00:30 and UTC 23:30
    // give ((0 - 23 + 24) % 24) * 60 + 0 = 60.
    int diffMinutes = ((local.tm_hour - utc.tm_hour + 24) % 24) * 60 + local.tm_min - utc.tm_min;
    EXPECT_TRUE(diffMinutes == 60 || diffMinutes == 120 || diffMinutes == 59 || diffMinutes == 119)
        << diffMinutes;
    // Restore TZ, or remove it if it was unset, then call tzset so later tests use the first zone
    // again.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Clock, OffsetFromUtcIsStored)
{
    Clock::setOffsetFromUTC(120);
    EXPECT_EQ(Clock::offsetFromUTC(), 120);
    // Back to 0 so other tests don't see the 120 set here.
    Clock::setOffsetFromUTC(0);
}

TEST(Clock, RefusedSetTimeIsReportedOnStandardError)
{
    // Run in a child without CAP_SYS_TIME, so the clock of the machine is
    // never touched; the child reports what it wrote to stderr.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With version 3 the kernel fills two data words; CAP_SYS_TIME is below 32, so its bit
        // lies in the first.
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            _exit(2);
        // Dropping it from permitted as well as effective keeps the child from raising it again.
        data[0].effective &= ~(1u << CAP_SYS_TIME);
        data[0].permitted &= ~(1u << CAP_SYS_TIME);
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(2);
        struct __user_cap_data_struct check[2] = {};
        // Checks that the drop took effect; exit code 2 means it could not be done, and the parent
        // turns that into a skip.
        if (syscall(SYS_capget, &header, check) != 0 ||
            (check[0].effective & (1u << CAP_SYS_TIME)) != 0)
            _exit(2);
        // stderr now writes into the pipe; the child closes the read end because only the parent
        // reads.
        dup2(out[1], 2);
        close(out[0]);
        Clock::setTime(Clock::getTime());
        // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
        _exit(0);
    }
    // The parent closes its write end so read returns 0 once the child has exited.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot drop CAP_SYS_TIME here";
    EXPECT_EQ(text, "ERROR: Clock::setTime() failed : Operation not permitted\n");
}

} // namespace
