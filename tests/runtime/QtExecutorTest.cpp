/*
 * Checks the Qt-backed executor against a live event loop: jobs posted from another thread, timer
 * order and cancellation, errors escaping jobs, coroutine tasks that sleep or wait for a reply,
 * and teardown with work still outstanding. Work is queued on the executor and then driven by
 * processEventsUntil, because the tests expect queued jobs to wait for a turn of the loop. The
 * fixture's members are declared in order of dependency, application before executor, and must
 * stay that way.
 */
#include "platform/qt/QtExecutor.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LiveCounter.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::runtime {
namespace {

/// The Qt executor runs on a real event loop, so these tests wait for events (never sleep) with a
/// generous upper bound that only a broken executor reaches.
class QtExecutorTest : public ::testing::Test {
  protected:
    /// The application object exists before the executor, whose timer joins its event loop.
    std::unique_ptr<QCoreApplication> makeApplication() {
        // Qt allows one application object per process, so an existing instance is used as it is
        // and app stays null.
        if (QCoreApplication::instance())
            return nullptr;
        return std::make_unique<QCoreApplication>(argc, argv);
    }

    // Pumps the loop until done() holds, or returns false once ten seconds have passed. The
    // condition is tested before the deadline, so work that has already finished succeeds without
    // a turn.
    bool processEventsUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

    // QCoreApplication keeps using argc and argv for its whole life, so they are members declared
    // before app and destroyed after it.
    int argc = 1;
    char name[16] = "runtime_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app = makeApplication();
    QtExecutor executor;
};

TEST_F(QtExecutorTest, JobPostedFromAnotherThreadRunsOnTheLoopThread) {
    std::thread::id ranOn;
    bool ran = false;
    std::thread poster([&] {
        executor.post([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    // Joining first means the post has certainly happened, so a false ran shows the job was queued
    // rather than run on the poster's thread.
    poster.join();
    EXPECT_FALSE(ran) << "never inline";
    ASSERT_TRUE(processEventsUntil([&] { return ran; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(QtExecutorTest, TimersFireInTimeOrderNeverBeforeTheirTimeAndCancelledOnesNever) {
    struct Fired {
        std::string name;
        double at;
        double firedAt;
    };
    std::vector<Fired> fired;
    // One shared start time keeps the delays comparable, however long the arming itself takes.
    double start = executor.continuousNow();
    auto arm = [&](std::string timerName, double delay) {
        double at = start + delay;
        return executor.schedule(at, [&, timerName, at] {
            fired.push_back({timerName, at, executor.continuousNow()});
        });
    };
    arm("third", 0.06);
    arm("first", 0.02);
    TimerId cancelled = arm("cancelled", 0.03);
    arm("second", 0.04);
    // Due one second before start, so it should fire ahead of the others although it is armed
    // last.
    arm("overdue", -1.0);
    executor.cancel(cancelled);

    // Had the cancelled timer fired at 0.03, it would be among the first four entries and break
    // the order checked below.
    ASSERT_TRUE(processEventsUntil([&] { return fired.size() >= 4; }));
    std::vector<std::string> order;
    for (const auto& timer : fired) {
        order.push_back(timer.name);
        EXPECT_GE(timer.firedAt, timer.at) << timer.name;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"overdue", "first", "second", "third"}));
}

TEST_F(QtExecutorTest, ThrowingJobIsReportedAndTheLoopGoesOn) {
    std::vector<std::string> reported;
    executor.setUnhandledErrorHandler([&](const std::string& text) { reported.push_back(text); });
    bool after = false;
    executor.post([] { throw Error("job failed"); });
    // Queued behind the throwing job, so once after is true the error has already gone through the
    // handler.
    executor.post([&] { after = true; });
    ASSERT_TRUE(processEventsUntil([&] { return after; }));
    EXPECT_EQ(reported, std::vector<std::string>{"job failed"});
}

Task<void> sleepThenMark(double seconds, bool* woke, bool* cancelled) {
    try {
        co_await sleepFor(seconds);
        *woke = true;
    } catch (const CancellationError&) {
        *cancelled = true;
    }
}

TEST_F(QtExecutorTest, TasksSleepAndCancelOnTheLoop) {
    bool woke = false;
    bool wokeCancelled = false;
    bool cancelled = false;
    bool cancelledWoke = false;
    auto sleeper = spawn(executor, sleepThenMark(0.01, &woke, &wokeCancelled));
    // An hour cannot pass within the ten-second bound, so this task can finish in time only by
    // being cancelled.
    auto longSleeper = spawn(executor, sleepThenMark(3600.0, &cancelledWoke, &cancelled));
    ASSERT_TRUE(processEventsUntil([&] { return woke; }));
    longSleeper.cancel();
    ASSERT_TRUE(processEventsUntil([&] { return cancelled; }));
    EXPECT_FALSE(wokeCancelled);
    EXPECT_FALSE(cancelledWoke);
    EXPECT_TRUE(sleeper.isDone());
    EXPECT_TRUE(longSleeper.isDone());
}

/// A worker whose frame holds its owner while the owner keeps its handle.
struct Worker {
    TaskHandle task;
    // Filled in by waitForReply as it begins to wait, so a value here tells the test that the task
    // has got that far.
    std::optional<Continuation<int>> reply;
    testing::LiveCounter alive;
};

// Both parameters are held by value in the coroutine frame: self keeps the Worker alive during the
// wait, and the counter shows whether the frame was freed.
Task<void> waitForReply(std::shared_ptr<Worker> self, testing::LiveCounter) {
    Worker* worker = self.get();
    const int value = co_await withContinuation<int>([worker](Continuation<int> c) { worker->reply = c; });
    (void)value;
}

TEST_F(QtExecutorTest, ATaskStillWaitingWhenTheExecutorGoesIsDestroyedWithWhatItHolds) {
    testing::LiveCounter::live = 0;
    std::optional<QtExecutor> shortLived;
    shortLived.emplace();
    auto worker = std::make_shared<Worker>();
    std::weak_ptr<Worker> watched = worker;
    worker->task = spawn(*shortLived, waitForReply(worker, testing::LiveCounter()));
    ASSERT_TRUE(processEventsUntil([&] { return worker->reply.has_value(); }));
    // The reply's thread keeps the continuation; the worker goes only with the task.
    std::optional<Continuation<int>> reply = std::move(worker->reply);
    worker->reply.reset();
    // From here the frame's self is the last strong reference, so watched expires exactly when the
    // frame is destroyed.
    worker.reset();
    bool posted = false;
    // The loop is not turned again before the executor goes, so this job is still pending at that
    // point.
    shortLived->post([&posted] { posted = true; });
    const auto gate = shortLived->gate();

    shortLived.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(testing::LiveCounter::live, 0);
    // The frame is already gone, so this resume from another thread has nothing to continue and
    // must do no harm.
    std::thread late([&reply] { reply->resume(3); });
    late.join();
    EXPECT_FALSE(gate->post([&posted] { posted = true; }));
    // Gives a job that had slipped through a turn in which to run before posted is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace zavrino::runtime
