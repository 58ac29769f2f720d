/*
 * Checks that the queue runs one operation at a time, in arrival order, and passes on after
 * failures and cancellations. One operation is parked inside the queue while further callers line
 * up behind it from their own threads. The tests wait for the queue's own count of waiters before
 * adding the next caller, which fixes the arrival order without relying on thread timing. Once the
 * parked operation is let go, a shared journal shows what ran and in which order.
 */
#include "helper/runtime/SerialOperationQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTable.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

using ::testing::ElementsAre;
using testing::eventually;

/// What the operations did, in the order they did it; written from several threads.
class Journal {
  public:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        // Reading takes the same lock as writing, hence the mutable mutex; the copy returned stays
        // valid while other threads go on noting.
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

/// Submits an operation from its own thread and keeps its outcome.
class Caller {
  public:
    // The queue and journal are captured by reference and must outlive the thread, while name and
    // token are copied. The future comes from std::async, so its destructor waits for the thread
    // to finish. Tests declare the queue and journal first, so they are destroyed last.
    Caller(SerialOperationQueue& queue, Journal& journal, std::string name, CancellationToken token = {})
        : outcome_(std::async(std::launch::async, [&queue, &journal, name, token] {
              queue.run(
                  [&journal, name] {
                      journal.note(name + " start");
                      journal.note(name + " end");
                  },
                  token);
          })) {}

    /// Waits for the caller and rethrows what its run threw.
    void finish() { outcome_.get(); }

  private:
    std::future<void> outcome_;
};

/// An operation that holds the queue until it is let go, the way an operation waiting for a command does.
class HoldingOperation {
  public:
    // The constructor returns only once the operation is inside the queue, so a caller created
    // afterwards is certain to find it occupied. The thread keeps a pointer to this object, which
    // must therefore stay where it is.
    HoldingOperation(SerialOperationQueue& queue, Journal& journal, bool fail = false)
        : outcome_(std::async(std::launch::async, [this, &queue, &journal, fail] {
              queue.run([this, &journal, fail] {
                  journal.note("A start");
                  started_.set_value();
                  letGo_.get_future().wait();
                  journal.note("A end");
                  // The failure is thrown after "A end" is noted, so the journal looks the same
                  // whether or not the operation fails.
                  if (fail)
                      throw std::runtime_error("A failed");
              });
          })) {
        started_.get_future().wait();
    }

    // May be called once per object, as a second set_value on the same promise throws.
    void letGo() { letGo_.set_value(); }
    void finish() { outcome_.get(); }

  private:
    std::promise<void> started_;
    std::promise<void> letGo_;
    // Declared last on purpose: both promises exist before the thread starts using them, and on
    // destruction this future waits for the thread before they go away.
    std::future<void> outcome_;
};

// Counts only callers still in line, not the operation that is running: with A inside and B behind
// it the count is 1.
bool waitingCallers(const SerialOperationQueue& queue, std::size_t count) {
    return eventually([&] { return queue.waiting() == count; });
}

TEST(SerialOperationQueueTest, AnIdleQueueRunsAtOnceAndIsLeftUnoccupied) {
    SerialOperationQueue queue;
    bool occupiedInside = false;
    // The result is a move-only pointer, so this also requires run to hand results back without
    // copying them.
    const auto result = queue.run([&] {
        occupiedInside = queue.occupied();
        return std::make_unique<int>(7);
    });
    EXPECT_EQ(*result, 7);
    EXPECT_TRUE(occupiedInside);
    EXPECT_FALSE(queue.occupied());
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(SerialOperationQueueTest, RunsWholeOperationsInArrivalOrderAcrossWaits) {
    SerialOperationQueue queue;
    Journal journal;
    HoldingOperation a(queue, journal);
    Caller b(queue, journal, "B");
    // C may be created only after B is seen waiting; otherwise the two threads could arrive in
    // either order and the expected journal would not be certain.
    ASSERT_TRUE(waitingCallers(queue, 1));
    Caller c(queue, journal, "C");
    ASSERT_TRUE(waitingCallers(queue, 2));
    a.letGo();
    a.finish();
    b.finish();
    c.finish();
    EXPECT_THAT(journal.events(), ElementsAre("A start", "A end", "B start", "B end", "C start", "C end"));
    EXPECT_FALSE(queue.occupied());
}

TEST(SerialOperationQueueTest, AFailingOperationPassesTheQueueOn) {
    SerialOperationQueue queue;
    Journal journal;
    HoldingOperation a(queue, journal, /*fail=*/true);
    Caller b(queue, journal, "B");
    ASSERT_TRUE(waitingCallers(queue, 1));
    a.letGo();
    // The exception reaches the caller whose operation threw it, and B still runs to its end
    // afterwards.
    EXPECT_THROW(a.finish(), std::runtime_error);
    b.finish();
    EXPECT_THAT(journal.events(), ElementsAre("A start", "A end", "B start", "B end"));
    EXPECT_FALSE(queue.occupied());
}

TEST(SerialOperationQueueTest, ACallerCancelledWhileWaitingFailsAtItsTurnAndTheNextRuns) {
    SerialOperationQueue queue;
    Journal journal;
    CancellationSource cancelB;
    HoldingOperation a(queue, journal);
    Caller b(queue, journal, "B", cancelB.token());
    ASSERT_TRUE(waitingCallers(queue, 1));
    Caller c(queue, journal, "C");
    ASSERT_TRUE(waitingCallers(queue, 2));
    cancelB.cancel();
    // Cancellation does not end the wait: B leaves only when its turn comes.
    EXPECT_EQ(queue.waiting(), 2u);
    a.letGo();
    a.finish();
    EXPECT_THROW(b.finish(), runtime::CancellationError);
    c.finish();
    // B left no entry at all, so its operation was never entered, and C still got its turn.
    EXPECT_THAT(journal.events(), ElementsAre("A start", "A end", "C start", "C end"));
    EXPECT_FALSE(queue.occupied());
}

TEST(SerialOperationQueueTest, ACallerCancelledBeforeItArrivesRunsNothingAndLeavesTheQueueFree) {
    SerialOperationQueue queue;
    CancellationSource source;
    source.cancel();
    bool ran = false;
    // The queue is idle here, so the token is honoured even when there is no wait to go through.
    EXPECT_THROW(queue.run([&] { ran = true; }, source.token()), runtime::CancellationError);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(queue.occupied());
    // A further run proves that the refused call did not leave the queue held.
    EXPECT_EQ(queue.run([] { return 1; }), 1);
}

}  // namespace
}  // namespace zavrino
