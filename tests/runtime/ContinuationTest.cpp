/*
 * Checks how a task suspended in withContinuation is woken: by a value, an error, a dropped
 * continuation, a time-out or a cancellation, with the first of them winning. The usual path is to
 * spawn a task, drain the executor so that the task reaches its await and a PendingReply holds the
 * continuation, resume it, then drain again so that the task writes down its result. The second
 * drain is needed because a resume only posts a job. Tests share the fixture's clock and executor,
 * and its TearDown checks that no counted frame is left.
 */
#include "runtime/Continuation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LiveCounter.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::runtime {
namespace {

using testing::LiveCounter;

/// Stands in for a callback-based service: it keeps the continuation it is handed.
template <class T>
struct PendingReply {
    // Empty until the task has run as far as its await, so the tests drain the executor before
    // they dereference it.
    std::optional<Continuation<T>> continuation;
    std::function<void(Continuation<T>)> starter() {
        // Captures this, so the PendingReply must stay where it is until the start function has
        // run.
        return [this](Continuation<T> c) { continuation = std::move(c); };
    }
};

// The task writes here through a raw pointer, so an Outcome must outlive the last run of its task.
// Value stays empty when the await throws, and error stays empty when it returns.
struct Outcome {
    std::optional<int> value;
    std::string error;
    std::thread::id resumedOn;
};

Task<void> awaitReply(PendingReply<int>* reply, Outcome* outcome, LiveCounter) {
    // Catching std::exception covers both the runtime's Error and the std::logic_error that a
    // dropped continuation brings.
    try {
        outcome->value = co_await withContinuation<int>(reply->starter());
    } catch (const std::exception& e) {
        outcome->error = e.what();
    }
    // Stands after the try block so that the thread is noted whether the await returned or threw.
    outcome->resumedOn = std::this_thread::get_id();
}

class ContinuationTest : public ::testing::Test {
  protected:
    void SetUp() override { LiveCounter::live = 0; }
    void TearDown() override {
        // Lets jobs still queued finish and release their frames before the count is read. The
        // test body's locals are already gone here, so a test must bring its task to an end before
        // it returns.
        executor.runUntilIdle();
        EXPECT_EQ(LiveCounter::live, 0) << "a frame outlived its task";
    }

    // Declared before the executor, which is built on it and reads the time from it; members are
    // destroyed in reverse order, so the clock also goes last.
    ManualClock clock{10.0};
    ManualExecutor executor{clock};
};

TEST_F(ContinuationTest, ResumedFromAnotherThreadTheTaskContinuesOnTheExecutor) {
    PendingReply<int> reply;
    Outcome outcome;
    auto handle = spawn(executor, awaitReply(&reply, &outcome, LiveCounter()));
    executor.runUntilIdle();
    ASSERT_TRUE(reply.continuation);

    std::thread replier([&] { reply.continuation->resume(7); });
    // Joining first makes the checks below certain: the resume has finished, and what it left
    // behind is one queued job, not a value.
    replier.join();
    EXPECT_FALSE(outcome.value) << "the resuming thread never runs the task";
    EXPECT_EQ(executor.pendingJobCount(), 1u);

    executor.runUntilIdle();
    EXPECT_EQ(outcome.value, 7);
    EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id());
    EXPECT_TRUE(handle.isDone());
}

TEST_F(ContinuationTest, ATaskStillWaitingGoesWithItsExecutorAndALateResumeChangesNothing) {
    PendingReply<int> reply;
    Outcome outcome;
    {
        // The inner block ends the executor and its clock while reply and outcome, declared
        // outside, live on to be examined.
        ManualClock shortClock;
        ManualExecutor shortLived(shortClock);
        auto handle = spawn(shortLived, awaitReply(&reply, &outcome, LiveCounter()));
        shortLived.runUntilIdle();
        ASSERT_TRUE(reply.continuation);
    }
    EXPECT_EQ(LiveCounter::live, 0) << "destroyed with its executor, although the continuation is still held";
    // This is the first resume of this continuation, so it must not throw even though the executor
    // is gone; an exception leaving the thread function would end the whole test program.
    std::thread late([&] { reply.continuation->resume(1); });
    late.join();
    reply.continuation.reset();
    EXPECT_FALSE(outcome.value);
    // Value and error both empty show that the frame was destroyed at its await: neither the
    // assignment nor the catch block ran.
    EXPECT_TRUE(outcome.error.empty());
}

TEST_F(ContinuationTest, SecondResumeIsRejectedAndChangesNothing) {
    struct Case {
        const char* name;
        // Takes the continuation by reference so that the second attempt acts on the very one that
        // was already resumed.
        std::function<void(Continuation<int>&)> second;
    };
    const std::vector<Case> cases = {
        {"resume", [](Continuation<int>& c) { c.resume(2); }},
        {"resumeThrowing", [](Continuation<int>& c) { c.resumeThrowing(std::runtime_error("late")); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PendingReply<int> reply;
        Outcome outcome;
        auto handle = spawn(executor, awaitReply(&reply, &outcome, LiveCounter()));
        executor.runUntilIdle();
        reply.continuation->resume(1);
        // The second attempt comes before the drain, so it is the first resume that uses up the
        // continuation, not the task going on. The throwing forms report this with
        // std::logic_error, tryResume with false.
        EXPECT_THROW(testCase.second(*reply.continuation), std::logic_error);
        EXPECT_FALSE(reply.continuation->tryResume(3));
        EXPECT_TRUE(reply.continuation->isResumed());
        executor.runUntilIdle();
        EXPECT_EQ(outcome.value, 1);
        EXPECT_EQ(outcome.error, "");
        reply.continuation.reset();
    }
}

TEST_F(ContinuationTest, OnlyOneOfManyRacingThreadsResumes) {
    PendingReply<int> reply;
    Outcome outcome;
    auto handle = spawn(executor, awaitReply(&reply, &outcome, LiveCounter()));
    executor.runUntilIdle();

    std::atomic<int> winners{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&, i] {
            // Each racer offers its own index, so the value that arrives depends on the
            // scheduling; the test checks that there is one, not which.
            if (reply.continuation->tryResume(i))
                ++winners;
        });
    for (auto& racer : racers)
        racer.join();
    EXPECT_EQ(winners.load(), 1);
    executor.runUntilIdle();
    ASSERT_TRUE(outcome.value);
    EXPECT_TRUE(handle.isDone());
}

TEST_F(ContinuationTest, ResumingWithAnErrorThrowsFromTheAwait) {
    PendingReply<int> reply;
    Outcome outcome;
    auto handle = spawn(executor, awaitReply(&reply, &outcome, LiveCounter()));
    executor.runUntilIdle();
    // The error leaves the co_await in awaitReply before the assignment, so value stays empty and
    // the catch block keeps the text.
    reply.continuation->resumeThrowing(Error("connection interrupted"));
    executor.runUntilIdle();
    EXPECT_FALSE(outcome.value);
    EXPECT_EQ(outcome.error, "connection interrupted");
}

TEST_F(ContinuationTest, DroppingTheContinuationResumesWithALogicError) {
    PendingReply<int> reply;
    Outcome outcome;
    auto handle = spawn(executor, awaitReply(&reply, &outcome, LiveCounter()));
    executor.runUntilIdle();
    // The start function moved its argument in here, so this reset gives up the continuation the
    // test holds. That queues the error, and the task sees it on the next drain.
    reply.continuation.reset();
    executor.runUntilIdle();
    EXPECT_EQ(outcome.error, "continuation dropped without being resumed");
    EXPECT_TRUE(handle.isDone());
}

Task<void> startThatThrows(Outcome* outcome) {
    try {
        // The continuation parameter is destroyed unused while the exception leaves the lambda,
        // yet the await must throw "refused" and not the error for a dropped continuation.
        outcome->value = co_await withContinuation<int>([](Continuation<int>) { throw Error("refused"); });
    } catch (const Error& e) {
        outcome->error = e.description();
    }
}

Task<void> startThatResumesAtOnce(Outcome* outcome) {
    // The resume happens before the start function has returned, so the value must be kept until
    // the await can deliver it.
    outcome->value = co_await withContinuation<int>([](Continuation<int> c) { c.resume(11); });
}

TEST_F(ContinuationTest, StartMayResumeAtOnceOrThrow) {
    Outcome resumed;
    Outcome thrown;
    auto a = spawn(executor, startThatResumesAtOnce(&resumed));
    auto b = spawn(executor, startThatThrows(&thrown));
    executor.runUntilIdle();
    EXPECT_EQ(resumed.value, 11);
    EXPECT_EQ(thrown.error, "refused");
    EXPECT_FALSE(thrown.value);
}

// Deriving from Error lets the single catch in requestWithTimeout take it together with
// CancellationError and errors from the reply.
struct TimedOut : Error {
    TimedOut() : Error("timed out") {}
};

/// The shape of a request with a time-out: the reply, an error and the time-out race, and the
/// first one wins; the cancellation of the waiting task ends the wait too.
Task<void> requestWithTimeout(PendingReply<std::string>* reply, Outcome* outcome, double timeout,
                              LiveCounter) {
    Executor* executor = &TaskContext::current()->executor();
    // Lives in the coroutine frame: the start function fills it in by reference, and the code
    // after the await reads it.
    TimerId timer = 0;
    try {
        std::string text = co_await withContinuation<std::string>(
            [reply, executor, timeout, &timer](Continuation<std::string> c) {
                // The copies held by the reply, the timer and the cancellation handler all stand
                // for one wait. Only the first to resume succeeds, so the other contenders use the
                // try forms, which return false where resume would throw.
                reply->continuation = c;
                // schedule takes a point in time, not a delay: with the clock at 10.0 and a
                // timeout of 3.0 the timer is due at 13.0.
                timer = executor->schedule(executor->continuousNow() + timeout,
                                           [c]() mutable { c.tryResumeThrowing(TimedOut()); });
            },
            [](Continuation<std::string> c) { c.tryResumeThrowing(CancellationError()); });
        outcome->value = static_cast<int>(text.size());
    } catch (const Error& e) {
        outcome->error = e.description();
    }
    // Reached after a reply, an error or a cancellation alike; without it a timer that lost the
    // race would stay armed until its time came. Cancelling one that has fired is ignored.
    executor->cancel(timer);
}

TEST_F(ContinuationTest, FirstOfReplyTimeOutAndCancellationWins) {
    enum class First { reply, timeout, cancellation };
    struct Case {
        const char* name;
        First first;
        std::optional<int> value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"reply", First::reply, 5, ""},
        {"time-out", First::timeout, std::nullopt, "timed out"},
        {"cancellation", First::cancellation, std::nullopt, "CancellationError()"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PendingReply<std::string> reply;
        Outcome outcome;
        auto handle = spawn(executor, requestWithTimeout(&reply, &outcome, 3.0, LiveCounter()));
        executor.runUntilIdle();
        switch (testCase.first) {
            case First::reply:
                EXPECT_TRUE(reply.continuation->tryResume("hello"));
                break;
            case First::timeout:
                // Moves the clock exactly to the deadline, which is enough for the timer to fire.
                executor.advance(3.0);
                break;
            case First::cancellation:
                handle.cancel();
                break;
        }
        executor.runUntilIdle();
        // Whichever contender won, the wait is over and a further reply is refused.
        EXPECT_FALSE(reply.continuation->tryResume("too late"));
        // Goes well past the 3 second timeout, so a timer that could still change the outcome
        // would have done so before the checks.
        executor.advance(10.0);
        EXPECT_EQ(outcome.value, testCase.value);
        EXPECT_EQ(outcome.error, testCase.error);
        EXPECT_TRUE(handle.isDone());
        EXPECT_EQ(executor.armedTimerCount(), 0u);
    }
}

Task<void> waitForSignal(PendingReply<void>* reply, std::vector<std::string>* events, bool withHandler) {
    // Left empty, it is passed on as it is and means that the wait has no cancellation handler.
    std::function<void(Continuation<void>)> onCancel;
    if (withHandler)
        onCancel = [events](Continuation<void> c) {
            events->push_back("handler");
            c.tryResumeThrowing(CancellationError());
        };
    try {
        co_await withContinuation<void>(reply->starter(), onCancel);
        // Tells a normal wake-up from one in a task that was cancelled meanwhile; without a
        // handler the cancellation shows up only here.
        events->push_back(isCancelled() ? "signalled while cancelled" : "signalled");
    } catch (const CancellationError&) {
        events->push_back("ended by cancellation");
    }
}

TEST_F(ContinuationTest, WithoutAHandlerCancellationDoesNotEndTheWait) {
    PendingReply<void> reply;
    std::vector<std::string> events;
    auto handle = spawn(executor, waitForSignal(&reply, &events, false));
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    // The drain after the cancel woke nothing: the task still waits, and only the resume below
    // ends it.
    EXPECT_TRUE(events.empty());
    reply.continuation->resume();
    executor.runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"signalled while cancelled"});
}

TEST_F(ContinuationTest, HandlerRunsAtOnceWhenTheTaskWasCancelledBeforeTheWait) {
    PendingReply<void> reply;
    std::vector<std::string> events;
    auto handle = spawn(executor, waitForSignal(&reply, &events, true));
    // Cancelled before the first drain, so the coroutine has not begun. It still runs up to the
    // await, and its start function still stores the continuation, which the last check relies on.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"handler", "ended by cancellation"}));
    EXPECT_FALSE(reply.continuation->tryResume());
}

TEST_F(ContinuationTest, HandlerIsNotCalledAfterTheWaitEnded) {
    PendingReply<void> reply;
    std::vector<std::string> events;
    auto handle = spawn(executor, waitForSignal(&reply, &events, true));
    executor.runUntilIdle();
    reply.continuation->resume();
    executor.runUntilIdle();
    // The task has already finished, so a handler kept beyond its wait would show up as an extra
    // "handler" event.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"signalled"});
}

}  // namespace
}  // namespace zavrino::runtime
