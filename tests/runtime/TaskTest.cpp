/*
 * Checks coroutine tasks and their handles on a manual clock and executor, so that time moves and
 * jobs run only when a test says so. Test coroutines record what happened in a log reached by
 * pointer, and many take a LiveCounter by value so that the live count shows whether their frames
 * were freed. The usual path is to spawn a task, turn the executor with runUntilIdle or advance,
 * and then compare the events and the state of the handle.
 */
#include "runtime/Task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LiveCounter.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::runtime {
namespace {

using testing::LiveCounter;

/// Where a test task writes down what happened to it.
struct Log {
    std::vector<std::string> events;
    void add(std::string event) { events.push_back(std::move(event)); }
};

class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The count is shared by the whole process, so each test starts it from zero for the
        // comparison in TearDown.
        LiveCounter::live = 0;
        executor.setUnhandledErrorHandler([this](const std::string& text) { unhandled.push_back(text); });
    }
    void TearDown() override {
        // Lets queued steps finish, so that a frame about to end is not counted as left over. No
        // time passes here, so a test that leaves a counted task asleep fails the check below.
        executor.runUntilIdle();
        EXPECT_EQ(LiveCounter::live, 0) << "a frame outlived its task";
    }

    // Starting at 100 rather than 0 means absolute times carry that offset: 130 is 30 seconds into
    // a test.
    ManualClock clock{100.0};
    ManualExecutor executor{clock};
    std::vector<std::string> unhandled;
};

// The unnamed parameter exists to sit in the frame and be counted for as long as the frame lives.
Task<int> answer(LiveCounter) {
    co_return 42;
}

Task<void> recordAnswer(Log* log, LiveCounter counter) {
    // Passing a copy gives the child frame a counter of its own, so a leak of either frame shows.
    int value = co_await answer(counter);
    log->add("answer " + std::to_string(value));
}

TEST_F(TaskTest, SpawnedTaskStartsOnALaterTurnNeverInline) {
    Log log;
    TaskHandle handle = spawn(executor, recordAnswer(&log, LiveCounter()));
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(handle.isDone());
    EXPECT_EQ(executor.pendingJobCount(), 1u);
    executor.runUntilIdle();
    EXPECT_EQ(log.events, std::vector<std::string>{"answer 42"});
    EXPECT_TRUE(handle.isDone());
}

Task<void> sleeper(Log* log, double seconds, LiveCounter) {
    try {
        co_await sleepFor(seconds);
        log->add("woke");
    } catch (const CancellationError&) {
        log->add("cancelled");
    }
}

TEST_F(TaskTest, SleepEndsWhenTheClockReachesItsTime) {
    Log log;
    TaskHandle handle = spawn(executor, sleeper(&log, 10.0, LiveCounter()));
    // The task's start runs before time moves, so its sleep is due at 110 and a clock at 109.9
    // falls just short.
    executor.advance(9.9);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    executor.advance(0.1);
    EXPECT_EQ(log.events, std::vector<std::string>{"woke"});
    EXPECT_TRUE(handle.isDone());
}

// The time given is an absolute point on the continuous clock, not a delay. The logged time is cut
// to a whole number.
Task<void> sleepUntilTime(Log* log, ManualClock* clock, double at) {
    co_await sleepUntil(at);
    log->add("woke at " + std::to_string(static_cast<int>(clock->continuousNow())));
}

TEST_F(TaskTest, SleepUntilUsesTheContinuousClockNotTheWallClock) {
    Log log;
    auto handle = spawn(executor, sleepUntilTime(&log, &clock, 130.0));
    executor.runUntilIdle();
    // Moves the wall clock alone. A sleep measured on it would end an hour early, while the
    // continuous clock goes from 100 to 129 and is still one second short.
    clock.jumpWallClock(3600.0);
    executor.advance(29.0);
    EXPECT_TRUE(log.events.empty());
    executor.advance(1.0);
    EXPECT_EQ(log.events, std::vector<std::string>{"woke at 130"});
}

TEST_F(TaskTest, CancelledSleepEndsAtOnceAndDisarmsItsTimer) {
    Log log;
    TaskHandle handle = spawn(executor, sleeper(&log, 3600.0, LiveCounter()));
    executor.runUntilIdle();
    ASSERT_EQ(executor.armedTimerCount(), 1u);

    handle.cancel();
    // The timer goes inside cancel() itself; the exception reaches the coroutine on a later turn.
    EXPECT_EQ(executor.armedTimerCount(), 0u);
    EXPECT_TRUE(log.events.empty()) << "the wake-up is posted, never run inline in cancel()";
    executor.runUntilIdle();  // no time passes
    EXPECT_EQ(log.events, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.isCancelled());
    // The clock still stands at its start, so the sleep was ended by cancel() and not by time.
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 100.0);
}

TEST_F(TaskTest, SleepInATaskCancelledBeforeItStartedThrowsWithoutArmingATimer) {
    Log log;
    TaskHandle handle = spawn(executor, sleeper(&log, 5.0, LiveCounter()));
    // Cancelling before the first turn does not discard the task: its body still starts, and
    // sleepFor throws inside it, which is how the catch comes to log the event.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(log.events, std::vector<std::string>{"cancelled"});
    EXPECT_EQ(executor.scheduledTimerCount(), 0u);
}

// Has no catch of its own, so a cancelled sleep leaves it as an exception that the parent's
// co_await rethrows.
Task<int> sleepingChild(Log* log, LiveCounter) {
    co_await sleepFor(60.0);
    log->add("child woke");
    co_return 1;
}

Task<void> parentOfSleeper(Log* log, LiveCounter counter) {
    try {
        int value = co_await sleepingChild(log, counter);
        log->add("child returned " + std::to_string(value));
    } catch (const CancellationError&) {
        log->add("parent saw cancellation");
    }
    // Catching the error does not clear the cancellation; the task still counts as cancelled
    // afterwards.
    log->add(isCancelled() ? "parent is cancelled" : "parent is not cancelled");
}

TEST_F(TaskTest, CancellationReachesAnAwaitedChild) {
    Log log;
    TaskHandle handle = spawn(executor, parentOfSleeper(&log, LiveCounter()));
    executor.advance(1.0);
    // The handle refers to the parent, yet the sleep that has to end is the one in the child it
    // awaits.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(log.events, (std::vector<std::string>{"parent saw cancellation", "parent is cancelled"}));
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

TEST_F(TaskTest, UncancelledChildReturnsItsValue) {
    Log log;
    TaskHandle handle = spawn(executor, parentOfSleeper(&log, LiveCounter()));
    executor.advance(60.0);
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"child woke", "child returned 1", "parent is not cancelled"}));
}

// A type of its own, so that catching Boom proves the exact type crosses co_await and not just its
// Error base.
struct Boom : Error {
    Boom() : Error("boom") {}
};

Task<int> throwsAfterSleeping(LiveCounter) {
    co_await sleepFor(1.0);
    throw Boom();
}

// The co_return is not reached, but it makes this function a coroutine. Without it the throw would
// happen in the plain call, before there was a task to await.
Task<int> throwsAtOnce(LiveCounter) {
    throw Boom();
    co_return 0;
}

Task<void> catchesChildError(Log* log, bool sleepFirst, LiveCounter counter) {
    try {
        int value = 0;
        if (sleepFirst)
            value = co_await throwsAfterSleeping(counter);
        else
            value = co_await throwsAtOnce(counter);
        log->add("value " + std::to_string(value));
    } catch (const Boom& e) {
        log->add(std::string("caught ") + e.what());
    }
}

TEST_F(TaskTest, ExceptionCrossesCoAwait) {
    for (bool sleepFirst : {false, true}) {
        SCOPED_TRACE(sleepFirst ? "after a suspension" : "synchronously");
        Log log;
        auto handle = spawn(executor, catchesChildError(&log, sleepFirst, LiveCounter()));
        // Serves both rounds: the first child throws during the start, the second when its
        // one-second sleep ends.
        executor.advance(1.0);
        EXPECT_EQ(log.events, std::vector<std::string>{"caught boom"});
        EXPECT_TRUE(handle.isDone());
    }
    EXPECT_TRUE(unhandled.empty());
}

Task<void> throwsOut(LiveCounter counter) {
    co_await throwsAfterSleeping(counter);
}

Task<void> endsOnCancellation(LiveCounter) {
    co_await sleepFor(100.0);
}

TEST_F(TaskTest, ErrorEscapingASpawnedTaskIsReportedButCancellationIsNot) {
    auto failing = spawn(executor, throwsOut(LiveCounter()));
    auto cancelled = spawn(executor, endsOnCancellation(LiveCounter()));
    // Brings both tasks to their sleeps, so that the cancel below meets a task already waiting.
    executor.runUntilIdle();
    cancelled.cancel();
    // One second is enough for the failing task to throw. The other is 99 seconds short of waking,
    // so cancellation is what finishes it.
    executor.advance(1.0);
    EXPECT_TRUE(failing.isDone());
    EXPECT_TRUE(cancelled.isDone());
    EXPECT_EQ(unhandled, std::vector<std::string>{"boom"});
}

Task<void> checkpoint(Log* log, TaskHandle* self) {
    log->add(isCancelled() ? "cancelled" : "running");
    // Cancelling from within does not interrupt the running code. It takes effect where the task
    // asks, through isCancelled() or checkCancellation().
    self->cancel();
    log->add(isCancelled() ? "cancelled" : "running");
    try {
        checkCancellation();
        log->add("not thrown");
    } catch (const CancellationError&) {
        log->add("thrown");
    }
    co_return;
}

TEST_F(TaskTest, IsCancelledAndCheckCancellationSeeTheRunningTask) {
    Log log;
    TaskHandle handle;
    // The address of handle is passed before handle is assigned. That works because the body first
    // runs in runUntilIdle, after the assignment; a task started inline would cancel an empty
    // handle.
    handle = spawn(executor, checkpoint(&log, &handle));
    executor.runUntilIdle();
    EXPECT_EQ(log.events, (std::vector<std::string>{"running", "cancelled", "thrown"}));
    EXPECT_FALSE(isCancelled()) << "outside any task";
}

/// A countdown that, on reaching zero, stops its own session: it cancels the handle that refers to
/// it and drops it, while it is still running.
struct Session {
    // Held by pointer so that the running countdown can destroy its own handle through the
    // session.
    std::unique_ptr<TaskHandle> countdown;
    std::vector<std::string> events;
};

Task<void> countdown(Session* session, LiveCounter) {
    // A local that is read again after the handle is gone. If dropping the handle freed the frame,
    // those later reads would touch destroyed memory.
    std::string label = "countdown";
    co_await sleepFor(5.0);
    session->countdown->cancel();
    session->countdown.reset();  // the only handle
    session->events.push_back(label + " stopped its session");
    try {
        // The task is already cancelled, so this sleep throws without a timer, and the test sees
        // the end without advancing another five seconds.
        co_await sleepFor(5.0);
        session->events.push_back("slept after stopping");
    } catch (const CancellationError&) {
        session->events.push_back(label + " ended");
    }
}

TEST_F(TaskTest, TaskThatCancelsAndDropsItsOwnHandleFinishesCleanly) {
    Session session;
    session.countdown = std::make_unique<TaskHandle>(spawn(executor, countdown(&session, LiveCounter())));
    executor.advance(5.0);
    EXPECT_EQ(session.events, (std::vector<std::string>{"countdown stopped its session", "countdown ended"}));
    EXPECT_EQ(LiveCounter::live, 0);
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

// Takes the handle by value, so each waiter has its own copy and several can await the same task.
Task<void> waitFor(Log* log, TaskHandle other, std::string name) {
    co_await other;
    log->add(name + " saw it finish");
}

TEST_F(TaskTest, SeveralTasksCanWaitForOneHandle) {
    Log log;
    TaskHandle target = spawn(executor, sleeper(&log, 10.0, LiveCounter()));
    auto first = spawn(executor, waitFor(&log, target, "first"));
    auto second = spawn(executor, waitFor(&log, target, "second"));
    executor.advance(5.0);
    EXPECT_TRUE(log.events.empty());
    executor.advance(5.0);
    // The sleeper logs first, then the waiters resume in the order in which they began to wait.
    EXPECT_EQ(log.events, (std::vector<std::string>{"woke", "first saw it finish", "second saw it finish"}));

    auto late = spawn(executor, waitFor(&log, target, "late"));  // already finished
    // No time needs to pass, because awaiting a finished task completes straight away.
    executor.runUntilIdle();
    EXPECT_EQ(log.events.back(), "late saw it finish");
}

TEST_F(TaskTest, FireAndForgetTaskKeepsRunningWithoutAHandle) {
    Log log;
    (void)spawn(executor, sleeper(&log, 1.0, LiveCounter()));
    executor.advance(1.0);
    EXPECT_EQ(log.events, std::vector<std::string>{"woke"});
}

TEST_F(TaskTest, PendingTasksAreDestroyedWithTheirExecutor) {
    Log log;
    {
        ManualClock otherClock;
        ManualExecutor other(otherClock);
        (void)spawn(other, sleeper(&log, 10.0, LiveCounter()));  // never started
        auto sleeping = spawn(other, sleeper(&log, 10.0, LiveCounter()));
        other.runUntilIdle();
        // One counter for each of the two frames, both still unfinished because otherClock has not
        // moved.
        EXPECT_EQ(LiveCounter::live, 2);
    }
    EXPECT_EQ(LiveCounter::live, 0);
    // The frames were destroyed, not resumed: resuming them would have logged woke or cancelled.
    EXPECT_TRUE(log.events.empty());
}

Task<int> immediate(int value) {
    co_return value;
}

Task<void> longSynchronousChain(long* total) {
    // Each child finishes without suspending. If every completion nested one more resume on the
    // stack, 200,000 of them would be likely to overflow it; the total shows that each turn of the
    // loop ran.
    for (int i = 0; i < 200000; ++i)
        *total += co_await immediate(1);
}

TEST_F(TaskTest, LongChainOfSynchronousCompletionsDoesNotGrowTheStack) {
    long total = 0;
    auto handle = spawn(executor, longSynchronousChain(&total));
    executor.runUntilIdle();
    EXPECT_EQ(total, 200000);
}

// A unique_ptr cannot be copied, so this compiles only if the result is moved all the way from
// co_return to the awaiting caller.
Task<std::unique_ptr<int>> moveOnlyResult() {
    co_return std::make_unique<int>(7);
}

Task<void> takesMoveOnly(Log* log) {
    auto value = co_await moveOnlyResult();
    log->add("got " + std::to_string(*value));
}

TEST_F(TaskTest, TaskCanReturnAMoveOnlyValue) {
    Log log;
    auto handle = spawn(executor, takesMoveOnly(&log));
    executor.runUntilIdle();
    EXPECT_EQ(log.events, std::vector<std::string>{"got 7"});
}

TEST_F(TaskTest, UnawaitedTaskDestroysItsFrame) {
    {
        // Calling the coroutine creates a frame with its own counter. With no await or spawn, the
        // Task object alone is left to free it at the end of the scope.
        Task<int> never = answer(LiveCounter());
        EXPECT_GE(LiveCounter::live, 1);
    }
    EXPECT_EQ(LiveCounter::live, 0);
}

}  // namespace
}  // namespace zavrino::runtime
