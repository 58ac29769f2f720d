#include "platform/xpc/FairWorkPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace zavrino::platform {
namespace {

constexpr uid_t kAlice = 501, kBob = 502, kCarol = 503;

/// A job that runs until the test lets it end.
class HeldJob {
  public:
    FairWorkPool::Job job() {
        return [this] {
            started_.set_value();
            release_.get_future().wait();
        };
    }
    void waitUntilStarted() { started_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::promise<void> started_;
    std::promise<void> release_;
};

TEST(FairWorkPoolTest, OneUsersJobsRunOneAtATimeAndNeverAheadOfAnotherUsers) {
    FairWorkPool pool(2, 8);
    HeldJob slow;
    pool.submit(kAlice, slow.job());
    slow.waitUntilStarted();
    std::atomic<bool> aliceAgain = false;
    pool.submit(kAlice, [&] { aliceAgain = true; });
    std::promise<void> bob;
    pool.submit(kBob, [&] { bob.set_value(); });
    // Bob's job runs on the free thread while Alice's slow one holds the other; hers waits behind it.
    bob.get_future().wait();
    EXPECT_FALSE(aliceAgain);
    slow.release();
}

TEST(FairWorkPoolTest, AFreeThreadServesTheUsersInTurn) {
    std::vector<int> order;
    std::mutex mutex;
    std::promise<void> done;
    {
        FairWorkPool pool(1, 8);
        HeldJob first;
        pool.submit(kAlice, first.job());
        first.waitUntilStarted();
        const auto record = [&](int job) {
            return [&, job] {
                const std::lock_guard lock(mutex);
                order.push_back(job);
                if (order.size() == 4)
                    done.set_value();
            };
        };
        pool.submit(kAlice, record(1));
        pool.submit(kAlice, record(2));
        pool.submit(kCarol, record(3));
        pool.submit(kBob, record(4));
        first.release();
        done.get_future().wait();
    }
    // After Alice: Bob, Carol, then Alice's own again.
    EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 2}));
}

/// A job that says whether it ran and whether it has been destroyed, with every copy of it.
class WatchedJob {
  public:
    FairWorkPool::Job job() {
        return [this, held = held_] { ran_ = true; };
    }
    bool ran() const { return ran_; }
    /// No copy of the job is left.
    bool destroyed() const { return held_.use_count() == 1; }

  private:
    std::shared_ptr<int> held_ = std::make_shared<int>(0);
    std::atomic<bool> ran_ = false;
};

TEST(FairWorkPoolTest, AWithdrawnJobIsDestroyedAtOnceAndNeverRunsWhileItsUsersQueueWaits) {
    WatchedJob withdrawn, kept;
    FairWorkPool pool(2, 8);
    HeldJob slow;
    const auto running = pool.submit(kAlice, slow.job());
    ASSERT_TRUE(running);
    slow.waitUntilStarted();
    const auto ticket = pool.submit(kAlice, withdrawn.job());
    ASSERT_TRUE(ticket);
    std::promise<void> keptRan;
    ASSERT_TRUE(pool.submit(kAlice, [&, job = kept.job()] {
        job();
        keptRan.set_value();
    }));
    EXPECT_FALSE(withdrawn.destroyed());

    pool.withdraw(*ticket);
    // Behind the slow job still running, what the withdrawn one held is let go of already.
    EXPECT_TRUE(withdrawn.destroyed());
    // Withdrawing the running job, or one withdrawn already, changes nothing.
    pool.withdraw(*running);
    pool.withdraw(*ticket);
    slow.release();
    keptRan.get_future().wait();
    EXPECT_TRUE(kept.ran());
    EXPECT_FALSE(withdrawn.ran());
}

TEST(FairWorkPoolTest, AUserWithAsManyJobsWaitingAsItMayIsRefusedAndNoOtherUserIs) {
    WatchedJob first, second, refused, again;
    FairWorkPool pool(1, 2);
    HeldJob slow;
    ASSERT_TRUE(pool.submit(kAlice, slow.job()));
    slow.waitUntilStarted();
    const auto ticket = pool.submit(kAlice, first.job());
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(pool.submit(kAlice, second.job()));
    EXPECT_FALSE(pool.submit(kAlice, refused.job()));
    EXPECT_TRUE(refused.destroyed());
    std::promise<void> bobRan;
    ASSERT_TRUE(pool.submit(kBob, [&] { bobRan.set_value(); }));
    // A withdrawn job makes room again.
    pool.withdraw(*ticket);
    EXPECT_TRUE(pool.submit(kAlice, again.job()));
    slow.release();
    bobRan.get_future().wait();
}

}  // namespace
}  // namespace zavrino::platform
