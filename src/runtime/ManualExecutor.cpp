/*
 * Runs posted jobs and timers on whichever thread calls the run methods, with time taken from a
 * clock that is moved by hand. post and schedule only queue under the mutex; runPosted,
 * runUntilIdle and advance take jobs out one by one and run them unlocked, so a job may itself
 * post, schedule or cancel.
 */
#include "runtime/ManualExecutor.hpp"

namespace zavrino::runtime {

ManualExecutor::ManualExecutor(ManualClock& clock) : clock_(clock) {}

ManualExecutor::~ManualExecutor() {
    // Must be called here: refuseWork is virtual and empties this class's queues, which are gone
    // once the base destructor runs.
    shutDown();
}

void ManualExecutor::refuseWork() noexcept {
    std::deque<Job> posted;
    std::vector<Job> timers;
    {
        std::lock_guard lock(mutex_);
        refusing_ = true;
        posted.swap(posted_);
        timers = timers_.takeAll();
    }
    // Destroyed here, outside the lock: a job may hold the last reference of a task, whose frame
    // may post or cancel on the way out.
}

void ManualExecutor::post(Job job) {
    std::unique_lock lock(mutex_);
    if (refusing_) {
        lock.unlock();
        return;  // `job` is destroyed outside the lock
    }
    posted_.push_back(std::move(job));
}

TimerId ManualExecutor::schedule(double at, Job job) {
    std::unique_lock lock(mutex_);
    // Counted before the refusal check, so a call that arms nothing still counts.
    ++scheduledCount_;
    if (refusing_) {
        lock.unlock();
        return 0;  // `job` is destroyed outside the lock; cancelling timer 0 changes nothing
    }
    return timers_.add(at, std::move(job));
}

void ManualExecutor::cancel(TimerId timer) {
    Job discarded;
    std::lock_guard lock(mutex_);
    discarded = timers_.remove(timer);
    // `discarded` is destroyed after the lock is released (declared before the guard).
}

double ManualExecutor::continuousNow() const {
    return clock_.continuousNow();
}

bool ManualExecutor::runOnePosted() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
            return false;
        job = std::move(posted_.front());
        posted_.pop_front();
    }
    job();
    return true;
}

bool ManualExecutor::runOneTimerDueBy(double limit) {
    std::optional<std::pair<double, Job>> due;
    {
        std::lock_guard lock(mutex_);
        due = timers_.takeDueBy(limit);
    }
    if (!due)
        return false;
    double now = clock_.continuousNow();
    // The clock reaches the timer's time before its job runs; for an overdue timer it stays where
    // it is.
    if (due->first > now)
        clock_.advance(due->first - now);
    due->second();
    return true;
}

std::size_t ManualExecutor::runPosted() {
    std::size_t count = 0;
    while (runOnePosted())
        ++count;
    return count;
}

void ManualExecutor::runUntilIdle() {
    for (;;) {
        runPosted();
        if (!runOneTimerDueBy(clock_.continuousNow()))
            break;
    }
}

void ManualExecutor::advance(double seconds) {
    double target = clock_.continuousNow() + (seconds > 0 ? seconds : 0);
    // From 1000, advance(10) with timers at 1003 and 1012 runs the first with the clock at 1003,
    // then moves on to 1010; the second stays armed.
    for (;;) {
        runPosted();
        if (!runOneTimerDueBy(target))
            break;
    }
    double now = clock_.continuousNow();
    if (target > now)
        clock_.advance(target - now);
    // A job may itself have moved the clock past the target; timers due by that later time run
    // here.
    runUntilIdle();
}

std::size_t ManualExecutor::armedTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t ManualExecutor::scheduledTimerCount() const {
    std::lock_guard lock(mutex_);
    return scheduledCount_;
}

std::size_t ManualExecutor::pendingJobCount() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
}

std::optional<double> ManualExecutor::nextTimerTime() const {
    std::lock_guard lock(mutex_);
    return timers_.earliest();
}

}  // namespace zavrino::runtime
