#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LiveCounter.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::runtime {
namespace {

using testing::LiveCounter;

/// What the destructors of the test's frames did, in order.
struct Trail {
    std::vector<std::string> events;
};

/// A scope guard inside a frame, standing for a restore step: it writes down that it ran, and runs
/// `onExit` (which may post, resume or spawn) as it goes.
class Restore {
  public:
    Restore(Trail* trail, std::string name, std::function<void()> onExit = {})
        : trail_(trail), name_(std::move(name)), onExit_(std::move(onExit)) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() {
        trail_->events.push_back(name_);
        if (onExit_)
            onExit_();
    }

  private:
    Trail* trail_;
    std::string name_;
    std::function<void()> onExit_;
};

/// Keeps the continuations it is handed, as a connection's reply thread would.
struct Keeper {
    std::vector<Continuation<int>> kept;
    std::function<void(Continuation<int>)> starter() {
        return [this](Continuation<int> c) { kept.push_back(std::move(c)); };
    }
};

Task<int> waitForReply(Keeper* keeper, Trail* trail, LiveCounter) {
    const Restore restore(trail, "child restored");
    const int value = co_await withContinuation<int>(keeper->starter());
    trail->events.push_back("child resumed");
    co_return value;
}

Task<void> awaitChild(Keeper* keeper, Trail* trail, LiveCounter counter) {
    const Restore restore(trail, "parent restored");
    const int value = co_await waitForReply(keeper, trail, counter);
    trail->events.push_back("parent got " + std::to_string(value));
}

Task<void> sleepLong(Trail* trail, LiveCounter) {
    const Restore restore(trail, "sleeper restored");
    co_await sleepFor(3600);
    trail->events.push_back("sleeper woke");
}

Task<void> awaitTask(TaskHandle target, Trail* trail, LiveCounter) {
    const Restore restore(trail, "waiter restored");
    co_await target;
    trail->events.push_back("waiter went on");
}

/// An owner whose task holds it, as a worker holds its coordinator: the owner keeps the task's
/// handle, the task's frame keeps the owner.
struct Owner {
    TaskHandle worker;
    LiveCounter alive;
};

Task<void> ownedWork(std::shared_ptr<Owner> self, Keeper* keeper, Trail* trail) {
    const Restore restore(trail, "owner's work restored", [&self] { self->worker = {}; });
    const int value = co_await withContinuation<int>(keeper->starter());
    trail->events.push_back("owner's work got " + std::to_string(value));
}

class ExecutorShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override { LiveCounter::live = 0; }
    void TearDown() override { EXPECT_EQ(LiveCounter::live, 0) << "a frame outlived its executor"; }

    ManualClock clock{100.0};
    std::optional<ManualExecutor> executor{std::in_place, clock};
    Keeper keeper;
    Trail trail;
};

TEST_F(ExecutorShutdownTest, ATaskWaitingOnAContinuationKeptElsewhereIsDestroyedWithItsExecutor) {
    (void)spawn(*executor, awaitChild(&keeper, &trail, LiveCounter()));
    executor->runUntilIdle();
    ASSERT_EQ(keeper.kept.size(), 1u);
    ASSERT_GE(LiveCounter::live, 2);

    executor.reset();
    EXPECT_EQ(LiveCounter::live, 0) << "both frames, the awaited child's too";
    EXPECT_EQ(trail.events, (std::vector<std::string>{"child restored", "parent restored"}))
        << "each restore step ran once, the innermost first, and nothing was resumed";

    // The reply comes late, on another thread: it finds the task gone and resumes nothing.
    std::thread late([this] { keeper.kept[0].resume(7); });
    late.join();
    keeper.kept.clear();
    EXPECT_EQ(trail.events.size(), 2u);
}

TEST_F(ExecutorShutdownTest, ATaskThatHoldsItsOwnOwnerIsDestroyedAndReleasesIt) {
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watched = owner;
    owner->worker = spawn(*executor, ownedWork(owner, &keeper, &trail));
    owner.reset();
    executor->runUntilIdle();
    ASSERT_FALSE(watched.expired()) << "the task and its owner hold each other";

    executor.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(trail.events, std::vector<std::string>{"owner's work restored"});
    keeper.kept.clear();
}

TEST_F(ExecutorShutdownTest, EveryWayOfWaitingEndsWithTheExecutor) {
    // A sleep, a task waiting for another task, a task never started, and a resumption already
    // posted but not run.
    TaskHandle sleeping = spawn(*executor, sleepLong(&trail, LiveCounter()));
    (void)spawn(*executor, awaitTask(sleeping, &trail, LiveCounter()));
    executor->runUntilIdle();
    (void)spawn(*executor, sleepLong(&trail, LiveCounter()));
    (void)spawn(*executor, awaitChild(&keeper, &trail, LiveCounter()));
    executor->runUntilIdle();
    keeper.kept[0].resume(1);
    ASSERT_EQ(executor->pendingJobCount(), 1u);
    (void)spawn(*executor, sleepLong(&trail, LiveCounter()));

    executor.reset();
    EXPECT_EQ(LiveCounter::live, 0);
    EXPECT_TRUE(sleeping.isDone());
    std::sort(trail.events.begin(), trail.events.end());
    EXPECT_EQ(trail.events, (std::vector<std::string>{"child restored", "parent restored", "sleeper restored",
                                                      "sleeper restored", "waiter restored"}))
        << "the task never started restores nothing; no task went on";
    keeper.kept.clear();
}

TEST_F(ExecutorShutdownTest, RestoreStepsRunningAtShutdownFindNothingResumedAndNothingRun) {
    bool ran = false;
    Keeper other;
    (void)spawn(*executor, awaitChild(&other, &trail, LiveCounter()));
    executor->runUntilIdle();
    ASSERT_EQ(other.kept.size(), 1u);
    ManualExecutor* shuttingDown = &*executor;
    // The frame's restore step posts, arms a timer, resumes another task's continuation and starts a
    // new task on its way out.
    auto restoring = [](ManualExecutor* on, bool* ranFlag, Keeper* keeper, Keeper* otherKeeper,
                        Trail* trail) -> Task<void> {
        const Restore restore(trail, "restoring", [on, ranFlag, otherKeeper, trail] {
            on->post([ranFlag] { *ranFlag = true; });
            (void)on->schedule(0, [ranFlag] { *ranFlag = true; });
            otherKeeper->kept[0].resume(2);
            (void)spawn(*on, sleepLong(trail, LiveCounter()));
        });
        (void)co_await withContinuation<int>(keeper->starter());
    };
    (void)spawn(*executor, restoring(shuttingDown, &ran, &keeper, &other, &trail));
    executor->runUntilIdle();

    executor.reset();
    EXPECT_FALSE(ran) << "nothing handed to the executor on its way out runs";
    EXPECT_EQ(LiveCounter::live, 0) << "the task started on the way out went too";
    EXPECT_EQ(std::count(trail.events.begin(), trail.events.end(), "restoring"), 1);
    EXPECT_EQ(std::count(trail.events.begin(), trail.events.end(), "child resumed"), 0);
    keeper.kept.clear();
    other.kept.clear();
}

}  // namespace
}  // namespace zavrino::runtime
