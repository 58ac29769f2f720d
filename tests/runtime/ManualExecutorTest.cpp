/*
 * Checks the order in which ManualExecutor runs jobs and timers against a ManualClock that moves
 * only when told to. Posting and scheduling just queue work; nothing runs until advance or
 * runUntilIdle is called. advance steps the clock from timer to timer up to its target, while
 * runUntilIdle runs what is due without moving the time. Callbacks write into locals of the test,
 * which are then compared, and the last test covers the clock alone.
 */
#include "runtime/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/ManualClock.hpp"

namespace zavrino::runtime {
namespace {

struct Fired {
    std::string name;
    double at;
};

TEST(ManualExecutorTest, TimersFireInTimeOrderWithTheClockAtTheirTime) {
    ManualClock clock(100.0);
    ManualExecutor executor(clock);
    std::vector<Fired> fired;
    // Builds a callback with its own copy of the name; the clock is read when the timer fires, not
    // when it is armed.
    auto record = [&](std::string name) {
        return [&fired, &clock, name] { fired.push_back({name, clock.continuousNow()}); };
    };
    executor.schedule(105.0, record("c"));
    executor.schedule(101.0, record("a"));
    executor.schedule(103.0, record("b"));
    executor.schedule(103.0, record("b2"));  // same time: in the order armed
    executor.schedule(111.0, record("late"));

    executor.advance(10.0);

    ASSERT_EQ(fired.size(), 4u);
    const std::vector<Fired> expected = {{"a", 101.0}, {"b", 103.0}, {"b2", 103.0}, {"c", 105.0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fired[i].name, expected[i].name);
        EXPECT_DOUBLE_EQ(fired[i].at, expected[i].at);
    }
    // The last timer fired at 105, but the clock goes on to the full target, 100 + 10. The timer
    // at 111 stays armed, while the scheduled count still includes the four that fired.
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 110.0);
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    EXPECT_EQ(executor.scheduledTimerCount(), 5u);
}

TEST(ManualExecutorTest, TimerArmedByATimerFiresWithinTheSameAdvance) {
    ManualClock clock(0.0);
    ManualExecutor executor(clock);
    std::vector<double> fired;
    executor.schedule(1.0, [&] {
        fired.push_back(clock.continuousNow());
        // Armed while the clock stands at 1.0, so it is due at 3.0, inside the advance to 5.0; the
        // next one is due at 21.0 and stays armed.
        executor.schedule(clock.continuousNow() + 2.0, [&] { fired.push_back(clock.continuousNow()); });
        executor.schedule(clock.continuousNow() + 20.0, [&] { fired.push_back(clock.continuousNow()); });
    });
    executor.advance(5.0);
    EXPECT_EQ(fired, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(executor.nextTimerTime(), 21.0);
}

TEST(ManualExecutorTest, PostedJobsRunInOrderBeforeLaterTimers) {
    ManualClock clock(0.0);
    ManualExecutor executor(clock);
    std::vector<std::string> ran;
    executor.schedule(1.0, [&] {
        ran.push_back("timer1");
        // Queued at time 1.0, it must run before the clock moves on to timer2 at 2.0, so jobs are
        // drained between timers.
        executor.post([&] { ran.push_back("posted by timer1"); });
    });
    executor.schedule(2.0, [&] { ran.push_back("timer2"); });
    executor.post([&] { ran.push_back("posted"); });
    EXPECT_TRUE(ran.empty());
    executor.advance(2.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "timer1", "posted by timer1", "timer2"}));
}

TEST(ManualExecutorTest, CancelledTimerNeverFiresAndIsNotCountedAsArmed) {
    ManualClock clock(0.0);
    ManualExecutor executor(clock);
    int fired = 0;
    TimerId keep = executor.schedule(1.0, [&] { ++fired; });
    // Adds 10 instead of 1, so a wrong firing would show in the total as 11.
    TimerId drop = executor.schedule(2.0, [&] { fired += 10; });
    EXPECT_NE(keep, drop);
    executor.cancel(drop);
    executor.cancel(drop);  // twice is harmless
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    executor.advance(5.0);
    EXPECT_EQ(fired, 1);
    executor.cancel(keep);  // already fired: ignored
    EXPECT_EQ(executor.armedTimerCount(), 0u);
    EXPECT_EQ(executor.scheduledTimerCount(), 2u);
}

TEST(ManualExecutorTest, RunUntilIdleRunsOnlyWhatIsDueNow) {
    ManualClock clock(10.0);
    ManualExecutor executor(clock);
    std::vector<std::string> ran;
    // A time already past is accepted: the timer runs on the next drain and the clock stays at
    // 10.0.
    executor.schedule(5.0, [&] { ran.push_back("past"); });
    executor.schedule(10.0, [&] { ran.push_back("now"); });
    executor.schedule(10.5, [&] { ran.push_back("future"); });
    executor.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"past", "now"}));
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 10.0);
    clock.advance(1.0);  // the clock moved by itself: due timers run on the next drain
    executor.runUntilIdle();
    EXPECT_EQ(ran.back(), "future");
}

TEST(ManualExecutorTest, PostFromOtherThreadsIsSafe) {
    ManualClock clock;
    ManualExecutor executor(clock);
    // A plain int is enough: the posting threads only queue the increments, and all of them run in
    // runUntilIdle on this thread after the joins.
    int ran = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                executor.post([&] { ++ran; });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(executor.pendingJobCount(), 4000u);
    executor.runUntilIdle();
    EXPECT_EQ(ran, 4000);
}

TEST(ManualClockTest, AdvanceMovesBothClocksAndAJumpOnlyTheWallClock) {
    ManualClock clock(50.0, Date::fromReferenceSeconds(1000.0));
    clock.advance(10.0);
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 60.0);
    EXPECT_DOUBLE_EQ(clock.now().referenceSeconds(), 1010.0);
    clock.jumpWallClock(-3600.0);
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 60.0);
    // 1010 - 3600 = -2590: the wall clock may go back, even below zero, while the continuous clock
    // keeps its 60.
    EXPECT_DOUBLE_EQ(clock.now().referenceSeconds(), -2590.0);
    clock.advance(-5.0);  // time never runs backwards
    EXPECT_DOUBLE_EQ(clock.continuousNow(), 60.0);
}

}  // namespace
}  // namespace zavrino::runtime
