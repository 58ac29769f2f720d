#include "platform/xpc/FairWorkPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
    FairWorkPool pool(2);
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
        FairWorkPool pool(1);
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

}  // namespace
}  // namespace zavrino::platform
