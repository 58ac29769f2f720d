#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/Executor.hpp"

namespace zavrino::runtime {

/// The armed timers of an executor, earliest first (timers due at the same time in the order
/// armed). Not thread-safe: the executor guards it. Jobs leave it by value, so the executor can
/// run or destroy them outside its lock.
class TimerQueue {
  public:
    using Job = Executor::Job;

    TimerId add(double at, Job job);
    /// The job of a timer still armed (empty when it fired or was cancelled already).
    Job remove(TimerId timer);
    /// Takes the earliest timer when it is due by `limit`.
    std::optional<std::pair<double, Job>> takeDueBy(double limit);
    /// Takes every armed timer.
    std::vector<Job> takeAll();

    std::optional<double> earliest() const;
    std::size_t size() const { return timers_.size(); }
    bool empty() const { return timers_.empty(); }

  private:
    std::map<std::pair<double, TimerId>, Job> timers_;
    std::map<TimerId, double> times_;
    TimerId next_ = 1;
};

}  // namespace zavrino::runtime
