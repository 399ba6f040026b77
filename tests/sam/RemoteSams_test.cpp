// The queue of announced remote SAMs that wait to be read: one per peer and
// slot, bounded per peer, taken in turn from each peer, and withdrawn with
// their peer; and the queue of SAM events. The client is never started: no
// broker is needed.

#include "sam/RemoteSams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using RFID::RemoteSams;

// Records the uids whose reading ran, in order; the reading of `blocker`
// waits until release() so that the others stay queued meanwhile.
class Readings
{
public:
    explicit Readings(std::string blocker = "") : m_blocker(std::move(blocker)) {}

    std::function<void(const RemoteSams::Withdrawn&)> job(const std::string& uid)
    {
        return [this, uid](const RemoteSams::Withdrawn& withdrawn) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_started.push_back(uid);
            m_wake.notify_all();
            if (uid == m_blocker) {
                m_wake.wait(lock, [this] { return m_released; });
                m_blockerWithdrawn = *withdrawn;
            }
            m_done.push_back(uid);
            m_wake.notify_all();
        };
    }
    bool waitStarted(const std::string& uid)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(m_started.begin(), m_started.end(), uid) != m_started.end();
        });
    }
    bool waitDone(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_done.size() >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }
    std::vector<std::string> done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    bool blockerWithdrawn()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blockerWithdrawn;
    }

private:
    std::string m_blocker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_started, m_done;
    bool m_released = false;
    bool m_blockerWithdrawn = false;
};

// Peer "p"'s SAM "held" (slot 0) is being read while a test queues others.
class RemoteSamsQueue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sams->queueAddition("p", 0, "held", readings.job("held")));
        ASSERT_TRUE(readings.waitStarted("held"));
    }
    // A failed test may not have let "held" go; the thread must end.
    void TearDown() override { readings.release(); }

    Readings readings{"held"};
    std::unique_ptr<RemoteSams> sams = std::make_unique<RemoteSams>();
};

TEST_F(RemoteSamsQueue, OneWaitingAdditionPerPeerAndSlotBoundedPerPeer)
{

    EXPECT_FALSE(sams->queueAddition("p", 0, "held", readings.job("held"))) << "being read";
    EXPECT_TRUE(sams->queueAddition("p", 1, "first", readings.job("first")));
    EXPECT_TRUE(sams->queueAddition("p", 1, "second", readings.job("second"))) << "replaces the first";
    EXPECT_FALSE(sams->queueAddition("p", 1, "second", readings.job("second"))) << "already waiting";
    // More than the queue holds in all: one peer's flood must leave room for
    // the others.
    size_t accepted = 1;
    for (int slot = 2; slot < int(RemoteSams::MaxWaiting) + 10; ++slot)
        accepted += sams->queueAddition("p", slot, "p" + std::to_string(slot), readings.job("")) ? 1 : 0;
    EXPECT_EQ(RemoteSams::MaxWaitingPerPeer, accepted);
    EXPECT_TRUE(sams->queueAddition("q", 0, "other", readings.job("other"))) << "another peer still queues";

    // The thread takes the peers in turn: after p's, q's, then p's again.
    readings.release();
    ASSERT_TRUE(readings.waitDone(3));
    const std::vector<std::string> firstThree = readings.done();
    EXPECT_EQ("held", firstThree[0]);
    EXPECT_EQ("other", firstThree[1]);
    EXPECT_EQ("second", firstThree[2]);
    ASSERT_TRUE(readings.waitDone(RemoteSams::MaxWaitingPerPeer + 2));
    sams.reset();
    for (const std::string& uid : readings.done())
        EXPECT_NE("first", uid);
}

TEST_F(RemoteSamsQueue, AWithdrawalDropsWhatWaitsAndMarksWhatIsRead)
{
    ASSERT_TRUE(sams->queueAddition("p", 1, "kept", readings.job("kept")));
    ASSERT_TRUE(sams->queueAddition("p", 2, "gone", readings.job("gone")));
    ASSERT_TRUE(sams->queueAddition("q", 2, "elsewhere", readings.job("elsewhere")));

    // A status of p that lists "kept" only.
    sams->withdraw("p", {"kept"});
    readings.release();
    ASSERT_TRUE(readings.waitDone(3));
    EXPECT_TRUE(readings.blockerWithdrawn());
    sams.reset();
    const std::vector<std::string> done = readings.done();
    EXPECT_EQ((std::vector<std::string>{"held", "elsewhere", "kept"}), done);
}

TEST_F(RemoteSamsQueue, APeerThatDoesNotAnswerLosesWhatWaits)
{
    ASSERT_TRUE(sams->queueAddition("p", 1, "a", readings.job("a")));
    ASSERT_TRUE(sams->queueAddition("p", 2, "b", readings.job("b")));
    ASSERT_TRUE(sams->queueAddition("q", 1, "c", readings.job("c")));
    EXPECT_EQ(2u, sams->dropWaiting("p"));
    readings.release();
    ASSERT_TRUE(readings.waitDone(2));
    EXPECT_FALSE(readings.blockerWithdrawn());
    sams.reset();
    EXPECT_EQ((std::vector<std::string>{"held", "c"}), readings.done());
}

// SAM events wait for the announcing thread in order; a flood while the
// listener is held never makes the caller wait (it may be the client's
// callback thread), the pending ones stay bounded, and the last event is
// still announced last.
TEST(RemoteSamsAnnouncing, AFloodNeverWaitsAndTheLastEventStaysLast)
{
    RemoteSams sams;
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    std::vector<size_t> ran;
    auto event = [&](size_t n) {
        return [&, n] {
            std::unique_lock<std::mutex> lock(mutex);
            ran.push_back(n);
            wake.notify_all();
            if (n == 0) // a generous bound: a caller that waits fails, never hangs
                wake.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        };
    };
    sams.announce(event(0));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(30), [&] { return !ran.empty(); }));
    }
    const size_t flood = 3 * RemoteSams::MaxAnnouncements;
    for (size_t n = 1; n <= flood; ++n)
        sams.announce(event(n));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(1u, ran.size()) << "announcing waited for the listener";
        released = true;
        wake.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(30), [&] { return !ran.empty() && ran.back() == flood; }));
    EXPECT_EQ(RemoteSams::MaxAnnouncements + 1, ran.size());
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
    EXPECT_EQ(RemoteSams::MaxAnnouncements - 1, ran[ran.size() - 2]);
}

} // namespace
