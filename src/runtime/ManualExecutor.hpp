#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/Executor.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/TimerQueue.hpp"

namespace zavrino::runtime {

/// An executor for tests: nothing runs until the test drives it, and time moves only with
/// `advance`, so a two-hour countdown is tested in microseconds.
///
/// `post`, `schedule` and `cancel` are thread-safe, so real threads may resume tasks; the driving
/// calls (`advance`, `runUntilIdle`, `runPosted`) run jobs on the calling thread, which is the
/// executor's thread for as long as they run. Jobs that throw propagate out of the driving call.
class ManualExecutor final : public Executor {
  public:
    explicit ManualExecutor(ManualClock& clock);
    /// Destroys pending jobs and timers without running them, and every task that has not finished.
    ~ManualExecutor() override;

    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(Job job) override;
    TimerId schedule(double at, Job job) override;
    void cancel(TimerId timer) override;
    double continuousNow() const override;

    /// Moves the clock forward by `seconds`, stopping at each due timer in time order (the clock
    /// reads the timer's time while it runs) and running every posted job before and after each
    /// timer. Timers armed while advancing fire too when they fall within the interval.
    void advance(double seconds);
    /// Runs posted jobs and timers already due until there is nothing left to do now.
    void runUntilIdle();
    /// Runs the jobs posted so far (and those they post), but no timer. Returns how many ran.
    std::size_t runPosted();

    /// Timers armed and not yet fired or cancelled.
    std::size_t armedTimerCount() const;
    /// Every timer ever armed on this executor.
    std::size_t scheduledTimerCount() const;
    /// Jobs posted and not yet run.
    std::size_t pendingJobCount() const;
    /// Continuous time of the earliest armed timer, if any.
    std::optional<double> nextTimerTime() const;

  protected:
    void refuseWork() noexcept override;

  private:
    bool runOnePosted();
    bool runOneTimerDueBy(double limit);

    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::deque<Job> posted_;
    TimerQueue timers_;
    std::size_t scheduledCount_ = 0;
    bool refusing_ = false;
};

}  // namespace zavrino::runtime
